/*
 * snapshotStringList.cpp --
 *
 *    Lists of owned strings: clone lists, parents of linked clones,
 *    sentinels.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "snapshot.h"
#include "util.h"

// Keeps singly linked lists in which each node owns a copy of its string. Adding puts the node at
// the head, so the newest entry comes first, and duplicates are kept. An empty list is a NULL
// pointer, which is why Add and Remove take the address of the caller's head.
void
SnapshotStringList_Add(SnapshotStringList **list, const char *string)
{
   ASSERT(list != NULL && string != NULL);
   SnapshotStringList *node =
      static_cast<SnapshotStringList *>(Util_SafeCalloc(1, sizeof *node));
   node->string = UTIL_STRDUP(string);
   node->next = *list;
   *list = node;
}

void
SnapshotStringList_Free(SnapshotStringList *list)
{
   while (list != NULL) {
      SnapshotStringList *next = list->next;
      free(list->string);
      free(list);
      list = next;
   }
}

// A NULL on either side matches nothing, not even another NULL.
static bool
Equal(const SnapshotStringList *node, const char *string)
{
   return node->string != NULL && string != NULL && strcmp(node->string, string) == 0;
}

bool
SnapshotStringList_Contains(const SnapshotStringList *list, const char *string)
{
   for (; list != NULL; list = list->next) {
      if (Equal(list, string)) {
         return true;
      }
   }
   return false;
}

// Walks the links rather than the nodes, so unlinking the head needs no special case. Only the
// first match goes, which among duplicates is the one added last.
bool
SnapshotStringList_Remove(SnapshotStringList **list, const char *string)
{
   ASSERT(list != NULL);
   for (SnapshotStringList **link = list; *link != NULL; link = &(*link)->next) {
      if (Equal(*link, string)) {
         SnapshotStringList *node = *link;
         *link = node->next;
         free(node->string);
         free(node);
         return true;
      }
   }
   return false;
}
