/*
 * snapshotConsolidate.cpp --
 *
 *    Merging the disks no record uses any more.  Each run of unused,
 *    unbranched disks is combined into its topmost disk; what hung below
 *    the run hangs below that disk afterwards and the merged files go.
 *
 *    Order of one run, so that a process stopped between any two steps
 *    leaves every record's disks reading what they read before: combine
 *    (the top disk takes the run's data while the files below it still
 *    hold theirs); join the run's first file to the top disk's new content
 *    id (the combine gives the top disk the id of the run's bottom, which
 *    its first child was not made over); write the configuration naming
 *    the top disk; re-parent the disks below the run onto it; and only
 *    then delete the merged files.  Only a stop between the combine's end
 *    and the join leaves the disks below the run unopenable: the next
 *    consolidation finds that run combined already (its top carries its
 *    bottom's content id, which its first child was not made over) and
 *    finishes it without combining again.
 *    Only disks in the machine's directory or its working directory are
 *    merged into or deleted.
 */

#include <stdlib.h>
#include <string.h>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibMaintain.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotDiskTree.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

// Tells whether a run can go on from this disk into its child. The disk must have a file, belong
// to no record and have exactly one child, since a second branch would still need the old content.
// A child whose record has clones is refused too, because ending the run there would remove a file
// those clones depend on. The child may belong to a record without clones; that record is renamed
// to the top disk later.
bool
ContinuesRun(const SnapshotDiskTreeNode *node)
{
   const SnapshotDiskTreeNode *child = node->firstChild;
   return node->fileName != NULL && node->snapshot == NULL && child != NULL &&
          child->nextSibling == NULL && (child->snapshot == NULL || child->snapshot->clones == NULL);
}

/* The run from the ancestor's first child down to the descendant. */
std::vector<SnapshotDiskTreeNode *>
RunBelow(SnapshotDiskTreeNode *descendant, SnapshotDiskTreeNode *ancestor)
{
   // The ancestor itself is left out, which lets the cleanup delete everything returned. Following
   // first children is enough because disks above the end of a run have one child; the descendant
   // must lie on that line.
   std::vector<SnapshotDiskTreeNode *> run;
   for (SnapshotDiskTreeNode *n = ancestor->firstChild; n != NULL; n = n->firstChild) {
      run.push_back(n);
      if (n == descendant) {
         break;
      }
   }
   return run;
}

/* Makes the disk's link to its parent carry that content id. */
DiskLibError
SetParentCID(const char *fileName, uint32_t parentCID)
{
   DiskLibHandle handle = NULL;
   DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY, NULL, &handle);
   DiskLibInfo *info = NULL;
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetInfo(handle, &info);
   }
   // A link that already carries the id is not rewritten, so repeating the join after an
   // interruption does no harm.
   if (DISKLIB_SUCCEEDED(err) && info->parentCID != parentCID) {
      info->parentCID = parentCID;
      err = DiskLib_SetInfo(handle, info);
   }
   DiskLib_FreeInfo(info);
   if (handle != NULL) {
      DiskLibError closeErr = DiskLib_Close(handle);
      // The earlier error wins; a close failure is reported only when everything before it
      // succeeded.
      err = DISKLIB_SUCCEEDED(err) ? closeErr : err;
   }
   return err;
}

/* The combine of this run finished before (see above). */
bool
AlreadyCombined(SnapshotDiskTreeNode *descendant, SnapshotDiskTreeNode *ancestor)
{
   uint32_t ancCID, ancParent, topCID, topParent, descCID, descParent;
   // Ids that cannot be read count as not combined, so the caller goes on to the combine and gets
   // the real error from opening the disks.
   if (ancestor->firstChild == NULL ||
       !SnapshotDiskIds(ancestor->fileName, &ancCID, &ancParent) ||
       !SnapshotDiskIds(ancestor->firstChild->fileName, &topCID, &topParent) ||
       !SnapshotDiskIds(descendant->fileName, &descCID, &descParent)) {
      return false;
   }
   // Say the top has id 5, its first child links to 5 and the bottom has id 9: not combined. After
   // the combine the top has 9 while the child still links to 5, so this is true. Once joined, the
   // link is 9 and it is false again.
   return topParent != ancCID && ancCID == descCID;
}

}  // namespace

// Collects one pair of bottom and top disk for each run. Each stack entry holds a disk and the top
// of the run it continues, or NULL if none is open. For A, B and C in line, with only C in a
// record, the entries are (A, NULL), (B, A), (C, A), and the pair {C, A} results. Runs never share
// a disk, because whatever hangs below a run's end starts afresh.
SnapshotError
SnapshotConsolidateFillArray(SnapshotConfigInfo *info, SnapshotDiskTreeNode *node,
                             SnapshotDiskTreeNode *top, std::vector<SnapshotConsolidatePair> *pairs)
{
   (void)info;
   // The walk of the recursive definition, with a stack of its own.
   std::vector<std::pair<SnapshotDiskTreeNode *, SnapshotDiskTreeNode *>> stack;
   if (node != NULL) {
      stack.push_back({node, top});
   }
   while (!stack.empty()) {
      SnapshotDiskTreeNode *n = stack.back().first;
      SnapshotDiskTreeNode *t = stack.back().second;
      stack.pop_back();
      // A sibling begins without a top, since its parent has several children and so cannot be
      // part of a run reaching it.
      if (n->nextSibling != NULL) {
         stack.push_back({n->nextSibling, NULL});
      }
      if (ContinuesRun(n)) {
         stack.push_back({n->firstChild, t != NULL ? t : n});
      } else {
         // A top is set only by a disk above that continued, so a pair always names two different
         // disks.
         if (t != NULL) {
            pairs->push_back({n, t});
         }
         if (n->firstChild != NULL) {
            stack.push_back({n->firstChild, NULL});
         }
      }
   }
   return SnapshotMakeSuccess();
}

SnapshotError
SnapshotCombineDisks(SnapshotConfigInfo *info, SnapshotDiskTreeNode *descendant,
                     SnapshotDiskTreeNode *ancestor, SnapshotProgress *progress)
{
   ASSERT(descendant != NULL && ancestor != NULL);
   (void)info;
   Log("Consolidating from %s to %s\n", descendant->fileName, ancestor->fileName);
   if (AlreadyCombined(descendant, ancestor)) {
      Log("SNAPSHOT: %s holds the data of %s already.\n", ancestor->fileName,
          descendant->fileName);
      return SnapshotMakeSuccess();
   }
   // Ordered from the ancestor down, as the attach loop needs each parent open before its child.
   std::vector<SnapshotDiskTreeNode *> run = RunBelow(descendant, ancestor);
   run.insert(run.begin(), ancestor);
   DiskLibHandle chain = NULL;
   SnapshotError err = SnapshotMakeSuccess();
   uint32_t count = 0;
   for (SnapshotDiskTreeNode *n : run) {
      DiskLibHandle handle = NULL;
      DiskLibError code =
         DiskLib_Open(n->fileName, DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_LOCK, NULL, &handle);
      if (DISKLIB_FAILED(code)) {
         err = SnapshotDiskError(code);
         break;
      }
      // The chain so far is the parent side and the new disk its child. Once attached, the new
      // handle stands for the whole chain and is the only one to close; if attaching fails, the
      // new handle is still separate and is closed on its own.
      if (chain != NULL) {
         code = DiskLib_Attach(chain, handle);
         if (DISKLIB_FAILED(code)) {
            DiskLib_Close(handle);
            err = SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
            break;
         }
      }
      chain = handle;
      count++;
   }
   if (Snapshot_IsSuccess(err)) {
      // The range starts at link 0 and covers every disk opened, so a run of A, B and C passes a
      // count of 3.
      DiskLibError code = DiskLib_Combine(chain, 0, count,
                                          progress != NULL ? SnapshotProgressUpdate : NULL,
                                          progress, NULL, NULL);
      if (DISKLIB_FAILED(code)) {
         Log("Combine error: %s.\n", DiskLib_Err2String(code));
         err = SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
      }
   }
   if (chain != NULL) {
      DiskLib_Close(chain);
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotCombineDisks failed %d\n", (int)err.type);
   }
   return err;
}

// Must follow a finished combine of the same run, whether done by SnapshotCombineDisks or by the
// holder of a work item. The tree nodes are not updated, so they keep describing the chain as it
// was before the merge.
SnapshotError
SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info, SnapshotDiskTreeNode *descendant,
                             SnapshotDiskTreeNode *ancestor)
{
   ASSERT(descendant != NULL && ancestor != NULL);
   uint32_t ancCID = 0, ancParent = 0;
   SnapshotError err = SnapshotMakeSuccess();
   // The id is read from the file again, because the combine has just changed it.
   if (!SnapshotDiskIds(ancestor->fileName, &ancCID, &ancParent)) {
      err = SnapshotErr(SNAPSHOT_ERR_DISKLIB, DiskLib_MakeError(DISKLIBERR_INVAL, 0));
   } else if (ancestor->firstChild != NULL) {
      DiskLibError code = SetParentCID(ancestor->firstChild->fileName, ancCID);
      if (DISKLIB_FAILED(code)) {
         err = SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
      }
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotFixDisksAfterCombine failed %d\n", (int)err.type);
      return err;
   }
   SnapshotStep("consolidate.joined");
   SnapshotConfigNode *owner = descendant->snapshot;
   // No record owns the bottom when the run ended at an unused leaf or branching disk; then no
   // name needs changing. Otherwise the record's disk entry is switched to the ancestor's file.
   if (owner != NULL) {
      for (int32_t i = 0; i < owner->numDisks; i++) {
         SnapshotConfigDisk *disk = &owner->disks[i];
         // The plain comparison settles the usual case; the file comparison catches the same disk
         // under a different spelling.
         if (disk->fileName != NULL && (strcmp(disk->fileName, descendant->fileName) == 0 ||
                                        File_IsSameFile(disk->fileName, descendant->fileName))) {
            free(disk->fileName);
            disk->fileName = UTIL_STRDUP(ancestor->fileName);
         }
      }
   }
   err = SnapshotWriteOrRestore(info);
   if (Snapshot_IsSuccess(err)) {
      SnapshotStep("consolidate.written");
      // The run's bottom may have several children, and each has to point at the ancestor before
      // the files between them can go.
      for (SnapshotDiskTreeNode *c = descendant->firstChild; c != NULL; c = c->nextSibling) {
         DiskLibError code = DiskLib_Reparent(c->fileName, ancestor->fileName, NULL);
         if (DISKLIB_FAILED(code)) {
            err = SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
            break;
         }
      }
   }
   if (!Snapshot_IsSuccess(err)) {
      // The merged files stay: a disk below may still lead through them.
      Log("SNAPSHOT:SnapshotFixDisksAfterCombine failed %d\n", (int)err.type);
      return err;
   }
   SnapshotStep("consolidate.reparented");
   // The ancestor is not in this list, so the disk now holding the data survives. Unlink results
   // are ignored: nothing refers to these files any longer, and a leftover does not fail the
   // merge.
   for (SnapshotDiskTreeNode *n : RunBelow(descendant, ancestor)) {
      if (SnapshotIsOwnFile(info, n->fileName)) {
         DiskLib_Unlink(n->fileName, NULL);
      }
   }
   return err;
}

// One tree serves all the pairs, since their runs do not overlap. The first failure stops the loop
// and leaves later runs untouched.
SnapshotError
SnapshotConsolidate(SnapshotConfigInfo *info, SnapshotProgressFn fn, void *clientData)
{
   SnapshotDiskTreeNode *tree = NULL;
   SnapshotError err = SnapshotDiskTreeGet(info, &tree);
   std::vector<SnapshotConsolidatePair> pairs;
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConsolidateFillArray(info, tree, NULL, &pairs);
   }
   SnapshotProgress progress = {fn, clientData, (int32_t)pairs.size(), 0};
   for (size_t i = 0; Snapshot_IsSuccess(err) && i < pairs.size(); i++) {
      SnapshotConsolidatePair &pair = pairs[i];
      if (!SnapshotIsOwnFile(info, pair.ancestor->fileName)) {
         // Another machine's disk is never merged into.
         Log("SNAPSHOT: Leaving %s alone: it is not in the machine's directories.\n",
             pair.ancestor->fileName);
         continue;
      }
      // Steps follow the pair index, so a skipped run still counts towards the total given to the
      // progress record.
      progress.step = (int32_t)i;
      err = SnapshotCombineDisks(info, pair.descendant, pair.ancestor,
                                 fn != NULL ? &progress : NULL);
      if (Snapshot_IsSuccess(err)) {
         SnapshotStep("consolidate.combined");
         err = SnapshotFixDisksAfterCombine(info, pair.descendant, pair.ancestor);
      }
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotConsolidate failed %d\n", (int)err.type);
   }
   if (tree != NULL) {
      SnapshotDiskTreeRelease(info, tree);
   }
   return err;
}

SnapshotError
Snapshot_Consolidate(const char *cfgPath, SnapshotProgressFn fn, void *clientData)
{
   SnapshotConfigInfo *info = NULL;
   // A NULL path keeps this error and leaves through the common exit below.
   SnapshotError err = SnapshotErr(SNAPSHOT_ERR_INVAL);
   if (cfgPath != NULL) {
      err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConsolidate(info, fn, clientData);
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:Consolidate failed %d\n", (int)err.type);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

void
Snapshot_FreeConsolidateList(SnapshotConsolidateItem *item)
{
   if (item == NULL) {
      return;
   }
   // Works on a partly filled item as well, since the item starts zeroed and numFiles counts only
   // names already stored.
   for (int32_t i = 0; i < item->numFiles; i++) {
      free(item->files[i]);
   }
   free(item->files);
   free(item->cfgPath);
   free(item->diskNode);
   free(item);
}

namespace {

void
AddFile(SnapshotConsolidateItem *item, const char *fileName)
{
   item->files = static_cast<char **>(
      Util_SafeRealloc(item->files, (size_t)(item->numFiles + 1) * sizeof *item->files));
   item->files[item->numFiles++] = UTIL_STRDUP(fileName);
}

}  // namespace

// Describes only the first run, for a caller that does the combine itself and then calls
// Snapshot_ConsolidateWorkItemDone. With nothing to merge it succeeds with an item whose valid
// flag is false. The caller releases the item with Snapshot_FreeConsolidateList.
SnapshotError
Snapshot_GetConsolidateList(const char *cfgPath, SnapshotConsolidateItem **result)
{
   if (result != NULL) {
      *result = NULL;
   }
   SnapshotConsolidateItem *item =
      static_cast<SnapshotConsolidateItem *>(Util_SafeCalloc(1, sizeof *item));
   SnapshotConfigInfo *info = NULL;
   SnapshotDiskTreeNode *tree = NULL;
   std::vector<SnapshotConsolidatePair> pairs;
   SnapshotError err = SnapshotErr(SNAPSHOT_ERR_INVAL);
   if (cfgPath != NULL && result != NULL) {
      err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotDiskTreeGet(info, &tree);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConsolidateFillArray(info, tree, NULL, &pairs);
   }
   if (Snapshot_IsSuccess(err) && !pairs.empty()) {
      SnapshotDiskTreeNode *descendant = pairs[0].descendant;
      SnapshotDiskTreeNode *ancestor = pairs[0].ancestor;
      item->valid = true;
      item->cfgPath = UTIL_STRDUP(cfgPath);
      SnapshotDiskTreeNode *start = descendant;
      SnapshotConfigNode *cs = info->currentState;
      // Looks for a current disk that reads through the run, climbing from each one towards the
      // root. The steps taken become the index of the run's bottom in the file list.
      for (int32_t i = 0; i < cs->numDisks && !item->underCurrent; i++) {
         int32_t steps = 0;
         for (SnapshotDiskTreeNode *n = cs->disks[i].diskTreeNode; n != NULL; n = n->parent) {
            if (n == descendant) {
               item->underCurrent = true;
               item->diskNode = cs->disks[i].node != NULL ? UTIL_STRDUP(cs->disks[i].node) : NULL;
               item->currentDistance = steps;
               start = cs->disks[i].diskTreeNode;
               break;
            }
            steps++;
         }
      }
      bool counting = false;
      // Lists files from the bottom up, ending at the ancestor. With A and B unused, C in a record
      // and D current above nothing else, the list is D, C, B, A, currentDistance is 1 and
      // runLength is 3, as D lies outside the run.
      for (SnapshotDiskTreeNode *n = start; n != NULL && n->fileName != NULL; n = n->parent) {
         AddFile(item, n->fileName);
         counting = counting || n == descendant;
         item->runLength += counting ? 1 : 0;
         if (n == ancestor) {
            break;
         }
      }
   }
   // The item holds its own copies of the names, so the tree and configuration can be released
   // before it is returned.
   if (tree != NULL) {
      SnapshotDiskTreeRelease(info, tree);
   }
   SnapshotConfigInfoFree(info);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:GetConsolidateList failed %d\n", (int)err.type);
      Snapshot_FreeConsolidateList(item);
      return err;
   }
   *result = item;
   return err;
}

// Finishes a run whose combine the caller has completed. The tree is built anew, and the item's
// file names are used to find the run's two ends in it.
SnapshotError
Snapshot_ConsolidateWorkItemDone(const SnapshotConsolidateItem *item)
{
   SnapshotConfigInfo *info = NULL;
   SnapshotDiskTreeNode *tree = NULL;
   SnapshotError err = SnapshotErr(SNAPSHOT_ERR_INVAL);
   if (item != NULL && item->cfgPath != NULL && item->numFiles > 0) {
      err = SnapshotConfigInfoGet(item->cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotDiskTreeGet(info, &tree);
   }
   if (Snapshot_IsSuccess(err)) {
      // The list may begin with current disks below the run, so its bottom sits at
      // currentDistance; otherwise it is the first entry. The ancestor is always the last, e.g.
      // entries 1 and 3 of D, C, B, A.
      int32_t index = item->underCurrent ? item->currentDistance : 0;
      SnapshotDiskTreeNode *descendant = NULL;
      if (index >= 0 && index < item->numFiles) {
         descendant = SnapshotDiskTreeFind(tree, item->files[index]);
      }
      SnapshotDiskTreeNode *ancestor = SnapshotDiskTreeFind(tree, item->files[item->numFiles - 1]);
      if (descendant == NULL || ancestor == NULL) {
         err = SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
      } else {
         err = SnapshotFixDisksAfterCombine(info, descendant, ancestor);
      }
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:ConsolidateWorkItemDone failed %d\n", (int)err.type);
   }
   if (tree != NULL) {
      SnapshotDiskTreeRelease(info, tree);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

// Opens the item's files as one chain and returns the handle of the first, bottommost file, which
// the caller must close. An item without files gives success and a NULL handle.
uint32_t
SnapshotConsolidateOpenDisks(const SnapshotConsolidateItem *item, uint32_t flags,
                             DiskLibHandle *result)
{
   ASSERT(item != NULL && result != NULL);
   *result = NULL;
   // Refused because the chain flag is set here for the last file alone; the others are opened
   // singly and attached by hand.
   if ((flags & DISKLIB_OPEN_CHAIN) != 0) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibHandle chain = NULL;
   DiskLibError code = DISKLIBERR_SUCCESS;
   for (int32_t i = 0; i < item->numFiles; i++) {
      uint32_t f = flags;
      // The ancestor receives the merged data, so read-only is cleared for it whatever the caller
      // asked. Files in between are only read, and the first keeps the caller's flags. With a
      // single file, this case wins.
      if (i == item->numFiles - 1) {
         f = (flags & ~(uint32_t)DISKLIB_OPEN_READ_ONLY) | DISKLIB_OPEN_CHAIN;
      } else if (i > 0) {
         f = flags | DISKLIB_OPEN_READ_ONLY;
      }
      DiskLibHandle handle = NULL;
      code = DiskLib_Open(item->files[i], f, NULL, &handle);
      if (DISKLIB_SUCCEEDED(code) && chain != NULL) {
         // The files come bottom up, so the newly opened one is the parent here, the reverse of
         // SnapshotCombineDisks. The chain therefore stays at the first handle.
         code = DiskLib_Attach(handle, chain);
         if (DISKLIB_FAILED(code)) {
            DiskLib_Close(handle);
         }
      }
      if (DISKLIB_FAILED(code)) {
         break;
      }
      if (chain == NULL) {
         chain = handle;
      }
   }
   if (DISKLIB_FAILED(code)) {
      Log("SnapshotConsolidateOpenDisks failed: %s.\n", DiskLib_Err2String(code));
      if (chain != NULL) {
         DiskLib_Close(chain);
      }
      return code;
   }
   *result = chain;
   return code;
}
