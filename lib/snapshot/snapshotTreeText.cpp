/*
 * snapshotTreeText.cpp --
 *
 *    The snapshot tree drawn as text for the log: each line holds a node
 *    and the chain of its first children, one 8-character cell each; the
 *    other children of a chain's nodes follow on lines of their own, the
 *    deepest first, indented to their depth behind a "+------>" cell.
 */

#include <stdio.h>
#include <vector>

#include "dynbuf.h"
#include "panic.h"
#include "snapshotInt.h"
#include "str.h"

namespace {

void
AppendCell(DynBuf *out, const char *text)
{
   char cell[16];
   Str_Snprintf(cell, sizeof cell, "%-8.8s", text);
   VERIFY(DynBuf_Append(out, cell, 8));
}

void
AppendIdCell(DynBuf *out, int32_t uid)
{
   char id[16];
   Str_Snprintf(id, sizeof id, "%d", uid);
   AppendCell(out, id);
}

}  // namespace

char *
SnapshotTreeToText(SnapshotConfigInfo *info)
{
   struct Item {
      SnapshotConfigNode *node;
      int depth;
   };
   DynBuf out;
   DynBuf_Init(&out);
   // A stack in place of the recursion over siblings: a file decides how
   // deep that would go.
   std::vector<Item> stack = {{info->root, -1}};
   std::vector<Item> chain;
   while (!stack.empty()) {
      Item item = stack.back();
      stack.pop_back();
      for (int i = 0; i < item.depth - 1; i++) {
         AppendCell(&out, "");
      }
      if (item.depth > 0) {
         AppendCell(&out, "+------>");
      }
      if (item.node->filename != NULL) {
         AppendIdCell(&out, item.node->uid);
      }
      chain.clear();
      int depth = item.depth;
      for (SnapshotConfigNode *child = item.node->firstChild; child != NULL;
           child = child->firstChild) {
         AppendIdCell(&out, child->uid);
         chain.push_back({child, ++depth});
      }
      VERIFY(DynBuf_Append(&out, "\n", 1));
      // Popped deepest first, each node's siblings in their order.
      for (const Item &c : chain) {
         std::vector<SnapshotConfigNode *> siblings;
         for (SnapshotConfigNode *s = c.node->nextSibling; s != NULL; s = s->nextSibling) {
            siblings.push_back(s);
         }
         for (auto it = siblings.rbegin(); it != siblings.rend(); ++it) {
            stack.push_back({*it, c.depth});
         }
      }
   }
   VERIFY(DynBuf_Append(&out, "", 1));
   return static_cast<char *>(DynBuf_Detach(&out));
}
