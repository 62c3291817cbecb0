/*
 * snapshot.cpp --
 *
 *    The snapshot library's small public operations: the tree as callers
 *    see it, names and descriptions, the most-recently-used list, the
 *    working directory, progress and the in-machine switch.
 */

#include <stdlib.h>
#include <string.h>
#include <vector>

#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

// Serves callers outside the library by loading a machine's snapshot configuration, then either
// copying parts of it out or changing it and writing it back. Tree reading turns the linked nodes
// into one flat array whose entries refer to each other by index. The two setters share one read,
// change and write sequence, so a change that fails is never written. The configuration object is
// freed before each of these calls returns, so results are copied or moved out of it first. The
// in-machine flag is separate, process-wide state.
bool gInVM = false;

bool
HasIndependentDisks(const SnapshotConfigNode *node)
{
   // Every mode other than persistent counts as independent; a node without disks gives false.
   for (int32_t i = 0; i < node->numDisks; i++) {
      if (node->disks[i].mode != SNAPSHOT_DISK_PERSISTENT) {
         return true;
      }
   }
   return false;
}

/* A stored snapshot (not a pseudo-node) of that uid. */
bool
SnapshotExists(SnapshotConfigInfo *info, uint32_t uid)
{
   // Uid 0 marks an unused slot in the most-recently-used list, and a value above INT32_MAX would
   // turn negative in the cast below.
   if (uid == 0 || uid > INT32_MAX) {
      return false;
   }
   SnapshotConfigNode *node = SnapshotConfigFindNode(info->root, (int32_t)uid);
   return node != NULL && node->filename != NULL;
}

SnapshotError
CountNode(SnapshotConfigNode *node, void *data)
{
   // This test must stay the same as the one in FillEntries, since the count sizes the array
   // filled there.
   if (node->filename != NULL) {
      (*static_cast<int32_t *>(data))++;
   }
   return SnapshotMakeSuccess();
}

/* Fills the entries in pre-order: a snapshot, its first child's subtree,
 * then its next sibling's.  A node without a state file takes no entry and
 * its children attach to its own parent's entry. */
int32_t
FillEntries(SnapshotConfigInfo *info, SnapshotTree *tree)
{
   struct Item {
      SnapshotConfigNode *node;
      int32_t parent;
   };
   // An explicit stack replaces recursion, so a long chain of snapshots does not deepen the call
   // stack.
   std::vector<Item> stack;
   // lastChild[parent + 1]: the newest entry under that parent, -1 for none.
   std::vector<int32_t> lastChild((size_t)tree->count + 1, -1);
   int32_t next = 0;
   // The walk starts below the root, so the root itself never becomes an entry; -1 stands for no
   // parent.
   if (info->root->firstChild != NULL) {
      stack.push_back({info->root->firstChild, -1});
   }
   while (!stack.empty()) {
      Item item = stack.back();
      stack.pop_back();
      SnapshotConfigNode *node = item.node;
      int32_t childParent = item.parent;
      if (node->filename != NULL) {
         ASSERT(next < tree->count);
         int32_t index = next++;
         SnapshotTreeNode *e = &tree->entries[index];
         e->uid = (uint32_t)node->uid;
         e->fileName = UTIL_STRDUP(node->filename);
         e->displayName = node->displayName != NULL ? UTIL_STRDUP(node->displayName) : NULL;
         e->description = node->description != NULL ? UTIL_STRDUP(node->description) : NULL;
         // The clone list is moved, not copied. Clearing the node's pointer leaves the tree as its
         // only owner when the configuration is freed.
         e->clones = node->clones;
         node->clones = NULL;
         e->type = (uint32_t)node->type;
         e->createTime = node->createTime;
         e->hasIndependentDisks = HasIndependentDisks(node);
         e->parent = item.parent;
         e->nextSibling = -1;
         e->firstChild = -1;
         if (node == info->current) {
            tree->current = index;
         }
         // For A with children B and C, the indices are 0, 1 and 2. B finds lastChild[1] at -1 and
         // becomes A's firstChild; C then finds 1 there and becomes B's nextSibling.
         int32_t &last = lastChild[(size_t)(item.parent + 1)];
         if (last < 0) {
            if (item.parent >= 0) {
               tree->entries[item.parent].firstChild = index;
            }
         } else {
            tree->entries[last].nextSibling = index;
         }
         last = index;
         childParent = index;
      }
      // The sibling goes on the stack before the child, so the child's whole subtree is popped
      // first; swapping the two pushes would break the pre-order.
      if (node->nextSibling != NULL) {
         stack.push_back({node->nextSibling, item.parent});
      }
      if (node->firstChild != NULL) {
         stack.push_back({node->firstChild, childParent});
      }
   }
   return next;
}

// Strips the clone lists and cloneOf from info, so info must not be written back afterwards.
SnapshotTree *
BuildTree(SnapshotConfigInfo *info)
{
   int32_t count = 0;
   SnapshotConfigForEachNode(info->root, CountNode, &count);
   // Header and entries share one zeroed block, so a single free releases both.
   SnapshotTree *tree = static_cast<SnapshotTree *>(
      Util_SafeCalloc(1, sizeof *tree + (size_t)count * sizeof tree->entries[0]));
   tree->current = -1;
   tree->count = count;
   tree->cloneOf = info->cloneOf;
   info->cloneOf = NULL;
   tree->suspended = info->vmState != NULL;
   tree->hasIndependentDisks = HasIndependentDisks(info->currentState);
   tree->mruMax = info->mruMax;
   if (info->mruMax > 0) {
      tree->mru = static_cast<uint32_t *>(Util_SafeCalloc((size_t)info->mruMax, sizeof *tree->mru));
      for (int32_t i = 0; i < info->mruMax; i++) {
         tree->mru[i] = (uint32_t)info->mru[i];
      }
      // Pruning works on the tree's own copy and leaves info->mru as it was read.
      SnapshotPruneMRU(info, info->mruMax, tree->mru);
   }
   int32_t filled = FillEntries(info, tree);
   // The counting walk and the filling walk must agree, or the array would hold unfilled entries.
   VERIFY(filled == count);
   return tree;
}

}  // namespace

// Compacts the list in place, keeping order and duplicates, and zeroes the tail. With 9 no longer
// stored, {5, 9, 2, 0} becomes {5, 2, 0, 0}. The write position never passes the read position, so
// no unread id is lost.
void
SnapshotPruneMRU(SnapshotConfigInfo *info, int32_t maximum, uint32_t *ids)
{
   int32_t kept = 0;
   for (int32_t i = 0; i < maximum; i++) {
      if (SnapshotExists(info, ids[i])) {
         ids[kept++] = ids[i];
      }
   }
   for (int32_t i = kept; i < maximum; i++) {
      ids[i] = 0;
   }
}

SnapshotError
Snapshot_GetTree(const char *cfgPath, SnapshotTree **tree)
{
   if (tree != NULL) {
      *tree = NULL;
   }
   if (cfgPath == NULL || tree == NULL) {
      return Snapshot_MakeError(SNAPSHOT_ERR_INVAL, 0);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, &info);
   if (Snapshot_IsSuccess(err)) {
      // This comes before BuildTree, which reads vmState to decide whether the machine is
      // suspended.
      SnapshotConfigExpandVMState(info);
      *tree = BuildTree(info);
   } else {
      Log("SNAPSHOT:GetTree failed %d\n", (int)err.type);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

// Releases what BuildTree allocated and the lists it took over. Accepts NULL. The entries lie
// inside the tree's block, so their strings must go before the block does.
void
Snapshot_FreeTree(SnapshotTree *tree)
{
   if (tree == NULL) {
      return;
   }
   for (int32_t i = 0; i < tree->count; i++) {
      SnapshotTreeNode *e = &tree->entries[i];
      free(e->fileName);
      free(e->displayName);
      free(e->description);
      SnapshotStringList_Free(e->clones);
   }
   SnapshotStringList_Free(tree->cloneOf);
   free(tree->mru);
   free(tree);
}

namespace {

/*
 * Reads the configuration for writing (when the arguments are valid),
 * applies `change` and writes what changed; a failure is logged with the
 * operation's name.
 */
template <typename Change>
SnapshotError
ChangeConfig(const char *cfgPath, bool argsValid, const char *operation, Change change)
{
   SnapshotConfigInfo *info = NULL;
   // Starting from the invalid-argument error lets bad arguments skip every step and still reach
   // the shared logging and cleanup.
   SnapshotError err = Snapshot_MakeError(SNAPSHOT_ERR_INVAL, 0);
   if (cfgPath != NULL && argsValid) {
      err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   }
   if (Snapshot_IsSuccess(err)) {
      err = change(info);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigInfoWrite(info);
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:%s failed %d\n", operation, (int)err.type);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

}  // namespace

// Replaces both texts together: passing NULL for one removes it rather than leaving it unchanged.
SnapshotError
Snapshot_SetInfo(const char *cfgPath, uint32_t uid, const char *displayName,
                 const char *description)
{
   return ChangeConfig(cfgPath, uid != 0, "SetInfo",
                       [&](SnapshotConfigInfo *info) {
      if (!SnapshotExists(info, uid)) {
         return Snapshot_MakeError(SNAPSHOT_ERR_NOTFOUND, 0);
      }
      SnapshotConfigNode *node = SnapshotConfigFindNode(info->root, (int32_t)uid);
      free(node->displayName);
      free(node->description);
      node->displayName = displayName != NULL ? UTIL_STRDUP(displayName) : NULL;
      node->description = description != NULL ? UTIL_STRDUP(description) : NULL;
      return SnapshotMakeSuccess();
   });
}

// The caller's ids array is pruned in place too, so it shows what was stored. A maximum of 0 drops
// the list, and ids may then be NULL.
SnapshotError
Snapshot_SetMRU(const char *cfgPath, int32_t maximum, uint32_t *ids)
{
   // A list longer than the reader accepts would make the file unreadable.
   bool valid = maximum >= 0 && maximum <= SNAPSHOT_CONFIG_MAX_MRU && (maximum == 0 || ids != NULL);
   return ChangeConfig(cfgPath, valid, "SetMRU",
                       [&](SnapshotConfigInfo *info) {
      free(info->mru);
      info->mru = NULL;
      info->mruMax = maximum;
      if (maximum > 0) {
         SnapshotPruneMRU(info, maximum, ids);
         info->mru = static_cast<int32_t *>(Util_SafeCalloc((size_t)maximum, sizeof *info->mru));
         for (int32_t i = 0; i < maximum; i++) {
            // The cast cannot go negative, because pruning has removed ids above INT32_MAX.
            info->mru[i] = (int32_t)ids[i];
         }
      }
      return SnapshotMakeSuccess();
   });
}

// Success with a NULL result means that no working directory is configured. Otherwise the caller
// owns the returned string.
SnapshotError
Snapshot_GetWorkingDirectory(const char *cfgPath, char **workingDir)
{
   if (workingDir != NULL) {
      *workingDir = NULL;
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = Snapshot_MakeError(SNAPSHOT_ERR_INVAL, 0);
   if (cfgPath != NULL && workingDir != NULL) {
      err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, &info);
   }
   if (Snapshot_IsSuccess(err)) {
      *workingDir = info->workingDir != NULL ? UTIL_STRDUP(info->workingDir) : NULL;
   } else {
      Warning("Snapshot_GetWorkingDirectory: %d\n", (int)err.type);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

bool
SnapshotProgressUpdate(void *data, uint64_t done, uint64_t total)
{
   SnapshotProgress *progress = static_cast<SnapshotProgress *>(data);
   ASSERT(progress != NULL && progress->numSteps > 0 && progress->step >= 0);
   uint64_t stepPercent = total == 0 ? 0 : done * 100 / total;
   // Each step takes an equal share, and step counts from 0. With step 1 of 4 at 50 of 200 units,
   // stepPercent is 25 and the total is (25 + 100) / 4 = 31. The last step when complete gives
   // (100 + 300) / 4 = 100.
   uint64_t percent = (stepPercent + (uint64_t)progress->step * 100) / (uint64_t)progress->numSteps;
   ASSERT(percent <= 100);
   return progress->fn(progress->clientData, (int)percent);
}

void
Snapshot_FreeMissingFile(SnapshotMissingFile *missing)
{
   if (missing != NULL) {
      free(missing->fileName);
      free(missing);
   }
}

void
Snapshot_SetInVM(bool inVM)
{
   gInVM = inVM;
}

bool
Snapshot_IsInVM(void)
{
   return gInVM;
}
