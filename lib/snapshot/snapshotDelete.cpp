/*
 * snapshotDelete.cpp --
 *
 *    Deleting snapshots: the record, its state file and memory file go at
 *    once; its disks stay in the chain for the others that read through
 *    them, except the leaf disks only it used, which go with it.  Files
 *    are removed as names: a state file or disk extent that is a symbolic
 *    link loses the link, never the file it names.
 */

#include <stdlib.h>
#include <string.h>
#include <vector>

#include "diskLib.h"
#include "file.h"
#include "fileLock.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotDiskTree.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

bool
SameDirectory(const char *a, const char *b)
{
   return a != NULL && b != NULL && (strcmp(a, b) == 0 || File_IsSameFile(a, b));
}

/* Deletes a disk that lies in the machine's own directories. */
void
DeleteOwnDisk(SnapshotConfigInfo *info, const char *fileName)
{
   if (!SnapshotIsOwnFile(info, fileName)) {
      return;
   }
   Log("Deleting %s\n", fileName);
   DiskLibError err = DiskLib_Unlink(fileName, NULL);
   if (DISKLIB_FAILED(err)) {
      Log("SNAPSHOT: Cannot delete %s: %s\n", fileName, DiskLib_Err2String(err));
   }
}

struct DeleteContext {
   SnapshotConfigInfo *info;
   bool poweredOn;
};

/* Removes the state file and its memory file under the memory file's
 * lock, so that a process still using them makes this fail. */
SnapshotError
RemoveStateFiles(const char *statePath)
{
   char *memory = SnapshotMemoryFileName(statePath);
   int locked = FileLock_Lock(memory, false);
   SnapshotError err = SnapshotMakeSuccess();
   if (locked == 0) {
      err = SnapshotErr(SNAPSHOT_ERR_LOCKED);
   } else if (!SnapshotRemoveFile(statePath)) {
      err = SnapshotErr(SNAPSHOT_ERR_NOPERM);
   } else if (!SnapshotRemoveFile(memory)) {
      Log("SNAPSHOT:Failed to delete mainMem file %s\n", memory);
   }
   if (locked == 1) {
      FileLock_Unlock(memory, false);
   }
   free(memory);
   return err;
}

SnapshotError
DeleteOne(SnapshotConfigNode *node, DeleteContext *ctx)
{
   SnapshotConfigInfo *info = ctx->info;
   if (node->clones != NULL) {
      Warning("Deleting a snapshot with these depending clones:\n");
      for (SnapshotStringList *c = node->clones; c != NULL; c = c->next) {
         Warning("%s\n", c->string != NULL ? c->string : "");
      }
   }
   char *statePath = NULL;
   SnapshotError err = SnapshotMakeSuccess();
   if (SnapshotFindFile(info, node->filename, &statePath) && statePath != NULL) {
      if (!ctx->poweredOn && info->vmState != NULL && File_IsSameFile(info->vmState, statePath)) {
         // The machine is suspended at this snapshot: the state is its own now.
         info->vmStateReadOnly = false;
      } else {
         err = RemoveStateFiles(statePath);
      }
   }
   free(statePath);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotDelete failed %d\n", (int)err.type);
      return err;
   }
   if (node->firstChild == NULL && node != info->current) {
      err = SnapshotDeleteUnusedDisks(info, node);
      if (!Snapshot_IsSuccess(err)) {
         return err;
      }
   }
   if (node == info->current) {
      info->current = node->parent;
   }
   SnapshotConfigRemoveNode(node);
   return SnapshotWriteOrRestore(info);
}

}  // namespace

bool
SnapshotIsOwnFile(SnapshotConfigInfo *info, const char *fileName)
{
   char *dir = NULL;
   File_GetPathName(fileName, &dir, NULL);
   bool own = SameDirectory(dir, info->directory);
   if (!own && info->workingDir != NULL && info->workingDir[0] != '\0') {
      char *probe = SnapshotMakeFilePath(info->workingDir, info->directory, "x");
      char *working = NULL;
      File_GetPathName(probe, &working, NULL);
      own = SameDirectory(dir, working);
      free(working);
      free(probe);
   }
   free(dir);
   return own;
}

SnapshotError
SnapshotDeleteUnusedDisks(SnapshotConfigInfo *info, SnapshotConfigNode *record)
{
   SnapshotDiskTreeNode *tree = NULL;
   SnapshotError err = SnapshotDiskTreeGet(info, &tree);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotDeleteUnusedDisks failed %d\n", (int)err.type);
      return err;
   }
   for (int32_t i = 0; i < record->numDisks; i++) {
      SnapshotDiskTreeNode *node = record->disks[i].diskTreeNode;
      // A base disk, or one another record uses first, stays.
      if (node == NULL || node->firstChild != NULL || node->parent == NULL ||
          node->parent->fileName == NULL || node->snapshot != record || node->fileName == NULL) {
         continue;
      }
      record->disks[i].diskTreeNode = NULL;
      DeleteOwnDisk(info, node->fileName);
      SnapshotDiskTreeNode *child = node;
      SnapshotDiskTreeNode *parent = node->parent;
      while (parent->fileName != NULL && parent->snapshot == NULL &&
             parent->firstChild == child && child->nextSibling == NULL &&
             parent->parent != NULL && parent->parent->fileName != NULL) {
         DeleteOwnDisk(info, parent->fileName);
         child = parent;
         parent = parent->parent;
      }
   }
   SnapshotDiskTreeRelease(info, tree);
   return SnapshotMakeSuccess();
}

SnapshotError
Snapshot_Delete(const char *cfgPath, const uint32_t *ids, uint32_t count, bool deleteChildren,
                bool poweredOn)
{
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotErr(SNAPSHOT_ERR_INVAL);
   if (cfgPath != NULL && ids != NULL && count > 0) {
      err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   }
   if (Snapshot_IsSuccess(err) && info->templateVM) {
      err = SnapshotErr(SNAPSHOT_ERR_TEMPLATE);
   }
   for (uint32_t i = 0; Snapshot_IsSuccess(err) && i < count; i++) {
      if (ids[i] == 0 || ids[i] > INT32_MAX) {
         err = SnapshotErr(SNAPSHOT_ERR_INVAL);
      } else {
         SnapshotConfigNode *node = SnapshotConfigFindNode(info->root, (int32_t)ids[i]);
         if (node == NULL || node->filename == NULL) {
            err = SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
         }
      }
   }
   DeleteContext ctx = {info, poweredOn};
   for (uint32_t i = 0; Snapshot_IsSuccess(err) && i < count; i++) {
      SnapshotConfigNode *node = SnapshotConfigFindNode(info->root, (int32_t)ids[i]);
      if (node == NULL) {
         continue;   // gone with an earlier one's children
      }
      if (deleteChildren) {
         std::vector<SnapshotConfigNode *> subtree;
         SnapshotVisitNodes(node->firstChild, [&](SnapshotConfigNode *n) {
            subtree.push_back(n);
            return true;
         });
         for (size_t j = 0; j < subtree.size() && Snapshot_IsSuccess(err); j++) {
            err = DeleteOne(subtree[j], &ctx);
         }
      }
      if (Snapshot_IsSuccess(err)) {
         err = DeleteOne(node, &ctx);
      }
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:Delete failed %d\n", (int)err.type);
   }
   SnapshotConfigInfoFree(info);
   return err;
}
