/*
 * snapshotConfigTree.cpp --
 *
 *    The nodes of a stored snapshot tree.  The visiting order is a node,
 *    then its next siblings' subtrees, then its first child's subtree; it is
 *    walked with a stack of its own, so a deep tree read from a file costs
 *    memory, never the thread's stack.
 */

#include <stdlib.h>

#include "panic.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

void
FreeNode(SnapshotConfigNode *node)
{
   free(node->filename);
   free(node->displayName);
   free(node->description);
   for (int32_t i = 0; i < node->numDisks; i++) {
      free(node->disks[i].node);
      free(node->disks[i].fileName);
   }
   free(node->disks);
   SnapshotStringList_Free(node->clones);
   free(node);
}


}  // namespace

SnapshotConfigNode *
SnapshotConfigFindNode(SnapshotConfigNode *first, int32_t uid)
{
   SnapshotConfigNode *found = NULL;
   SnapshotVisitNodes(first, [&](SnapshotConfigNode *node) {
      if (node->uid == uid) {
         found = node;
         return false;
      }
      return true;
   });
   return found;
}

SnapshotConfigNode *
SnapshotConfigNewNode(SnapshotConfigNode *parent)
{
   ASSERT(parent != NULL);
   SnapshotConfigNode *node =
      static_cast<SnapshotConfigNode *>(Util_SafeCalloc(1, sizeof *node));
   node->parent = parent;
   SnapshotConfigNode **link = &parent->firstChild;
   while (*link != NULL) {
      link = &(*link)->nextSibling;
   }
   *link = node;
   return node;
}

void
SnapshotConfigRemoveNode(SnapshotConfigNode *node)
{
   ASSERT(node != NULL && node->parent != NULL);
   SnapshotConfigNode *parent = node->parent;
   SnapshotConfigNode **link = &parent->firstChild;
   while (*link != node) {
      ASSERT(*link != NULL);
      link = &(*link)->nextSibling;
   }
   if (node->firstChild == NULL) {
      *link = node->nextSibling;
   } else {
      *link = node->firstChild;
      SnapshotConfigNode *last = NULL;
      for (SnapshotConfigNode *child = node->firstChild; child != NULL;
           child = child->nextSibling) {
         child->parent = parent;
         last = child;
      }
      last->nextSibling = node->nextSibling;
   }
   node->firstChild = NULL;
   node->nextSibling = NULL;
   FreeNode(node);
}

void
SnapshotConfigFreeNodes(SnapshotConfigNode *node)
{
   SnapshotVisitNodes(node, [](SnapshotConfigNode *n) {
      FreeNode(n);
      return true;
   });
}

SnapshotError
SnapshotConfigForEachNode(SnapshotConfigNode *first, SnapshotConfigNodeFn fn, void *data)
{
   SnapshotError err = SnapshotMakeSuccess();
   SnapshotVisitNodes(first, [&](SnapshotConfigNode *node) {
      err = fn(node, data);
      return Snapshot_IsSuccess(err);
   });
   return err;
}
