/*
 * snapshotMissing.cpp --
 *
 *    Files a machine names that are not where its configuration says: the
 *    first one is reported, and the caller supplies its new place, which
 *    goes in front of the search path (or replaces a parent machine's
 *    path).  Also defragmenting one disk chain of the machine.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <vector>

#include "diskLibMaintain.h"
#include "file.h"
#include "runtimeHooks.h"
#include "snapshotDiskTree.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

// Decides whether a recorded file name goes to the caller along with the error. Only errors that
// can be tied to one file qualify: not found, no permission, duplicate disk, or a disk library
// error of one of two matching kinds. The kind counts only when the type is SNAPSHOT_ERR_DISKLIB,
// so reading it from other errors does no harm.
bool
KeepsRecord(SnapshotError err)
{
   uint32_t kind = DISKLIB_ERROR_KIND(err.code);
   return err.type == SNAPSHOT_ERR_NOTFOUND || err.type == SNAPSHOT_ERR_NOPERM ||
          err.type == SNAPSHOT_ERR_DUPLICATEDISK ||
          (err.type == SNAPSHOT_ERR_DISKLIB &&
           (kind == DISKLIBERR_FILENOTFOUND || kind == DISKLIBERR_FILENOPERMISSION));
}

// Overwrites any earlier entry and frees its name, so the record holds one file at most. The
// record must start zeroed, or the first free would act on a stray pointer. It keeps its own copy
// of the name, which therefore outlives the configuration it came from.
void
Record(SnapshotMissingFile *missing, uint32_t kind, const char *name)
{
   free(missing->fileName);
   missing->kind = kind;
   missing->fileName = UTIL_STRDUP(name);
}

}  // namespace

// Runs the checks from cheap to costly: parent configurations, disk names, state files, then the
// full disk tree. Each stage runs only if the ones before it succeeded, so err and the record
// describe the first failure. On success *missing stays NULL; otherwise it is set only when a file
// name was recorded, and the record then belongs to the caller.
SnapshotError
Snapshot_CheckMissingFiles(const char *cfgPath, bool checkWrite, SnapshotMissingFile **missing)
{
   if (cfgPath == NULL || missing == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_INVAL);
   }
   *missing = NULL;
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, &info);
   // Zeroed so that fileName is NULL until a stage records something; the test before returning
   // relies on it.
   SnapshotMissingFile *record = (SnapshotMissingFile *)calloc(1, sizeof *record);
   if (Snapshot_IsSuccess(err)) {
      for (SnapshotStringList *l = info->cloneOf; l != NULL; l = l->next) {
         if (!File_Exists(l->string)) {
            Record(record, SNAPSHOT_MISSING_PARENT_CONFIG, l->string);
            err = SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
            break;
         }
      }
   }
   if (Snapshot_IsSuccess(err)) {
      // Gets the same record, so a disk that can't be found here is reported like the files
      // recorded directly above and below.
      err = SnapshotConfigInfoExpandDisks(info, false, record);
   }
   if (Snapshot_IsSuccess(err)) {
      SnapshotVisitNodes(info->root, [&](SnapshotConfigNode *n) {
         // The NULL argument means only the existence matters here; the full path isn't wanted.
         if (n->filename != NULL && !SnapshotFindFile(info, n->filename, NULL)) {
            Record(record, SNAPSHOT_MISSING_STATE, n->filename);
            err = SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
            return false;
         }
         return true;
      });
   }
   if (Snapshot_IsSuccess(err)) {
      SnapshotDiskTreeOptions options = {false, false, checkWrite, false, record};
      SnapshotDiskTreeNode *tree = NULL;
      err = SnapshotDiskTreeBuild(info, &options, &tree);
      // Done before info is freed, since the release needs info too, and also when the build
      // failed.
      SnapshotDiskTreeRelease(info, tree);
   }
   SnapshotConfigInfoFree(info);
   // Both conditions are needed: an error of a fitting type may come without a name, and a
   // recorded name may go with an error that isn't about a file.
   if (KeepsRecord(err) && record->fileName != NULL) {
      *missing = record;
   } else {
      Snapshot_FreeMissingFile(record);
   }
   return err;
}

// Only the directory of newPath is added to the search path, so a file other than a parent
// configuration is found there only under the name the machine already uses. A parent
// configuration is replaced by its full path, and its directory is added as well.
SnapshotError
Snapshot_SupplyMissingFile(const char *cfgPath, const SnapshotMissingFile *missing,
                           const char *newPath)
{
   if (cfgPath == NULL || missing == NULL || newPath == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_INVAL);
   }
   if (!File_IsFullPath(newPath) || !File_Exists(newPath)) {
      return SnapshotErr(SNAPSHOT_ERR_NOTPATH);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   if (Snapshot_IsSuccess(err)) {
      if (missing->kind == SNAPSHOT_MISSING_PARENT_CONFIG && missing->fileName != NULL) {
         for (SnapshotStringList *l = info->cloneOf; l != NULL; l = l->next) {
            // The comparison is exact, and the loop goes on after a match, so each entry with the
            // old name is changed. The flag marks the snapshot dictionary for writing along with
            // the configuration.
            if (strcmp(l->string, missing->fileName) == 0) {
               free(l->string);
               l->string = UTIL_STRDUP(newPath);
               info->rksdChanged = true;
            }
         }
      }
      char *dir = NULL;
      File_GetPathName(newPath, &dir, NULL);
      // The new string is built before the old one is freed because it is made from it. With
      // "/a;/b" and the directory "/b" the result is "/b;/a".
      char *search = SnapshotSearchPathPrepend(info->fileSearchPath, dir);
      free(dir);
      free(info->fileSearchPath);
      info->fileSearchPath = search;
      info->cfgChanged = true;
      err = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

// Works on one disk of the current state and its ancestors, in two passes: the first opens each
// file and measures it, the second defragments those above the threshold. Measuring first gives
// the progress its number of steps before any work starts.
SnapshotError
Snapshot_Defragment(const char *cfgPath, const char *diskNode, uint32_t threshold,
                    SnapshotProgressFn fn, void *clientData)
{
   if (cfgPath == NULL || diskNode == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotDiskTreeNode *tree = NULL;
   std::vector<DiskLibHandle> kept;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, &info);
   if (Snapshot_IsSuccess(err)) {
      SnapshotDiskTreeOptions options = {false, true, true, false, NULL};
      err = SnapshotDiskTreeBuild(info, &options, &tree);
   }
   SnapshotDiskTreeNode *node = NULL;
   if (Snapshot_IsSuccess(err)) {
      SnapshotConfigNode *cs = info->currentState;
      for (int32_t i = 0; i < cs->numDisks && node == NULL; i++) {
         // Device nodes are matched without regard to case, and the first match ends the loop.
         if (cs->disks[i].node != NULL && strcasecmp(cs->disks[i].node, diskNode) == 0) {
            node = cs->disks[i].diskTreeNode;
         }
      }
      if (node == NULL) {
         err = SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
      }
   }
   for (; Snapshot_IsSuccess(err) && node != NULL && node->fileName != NULL; node = node->parent) {
      DiskLibHandle h = NULL;
      DiskLibError code = DiskLib_Open(node->fileName, DISKLIB_OPEN_LOCK, NULL, &h);
      uint32_t percent = 0;
      if (DISKLIB_SUCCEEDED(code)) {
         code = DiskLib_GetFragmentation(h, &percent);
      }
      if (DISKLIB_FAILED(code)) {
         if (h != NULL) {
            DiskLib_Close(h);
         }
         err = SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
      } else if (percent > threshold) {
         kept.push_back(h);
      } else {
         DiskLib_Close(h);
      }
   }
   SnapshotProgress progress = {fn, clientData, (int32_t)kept.size(), 0};
   // The option is global to the disk library, so the old value is saved and put back whether or
   // not the work succeeds. It borrows info->workingDir, so it must be restored before info is
   // freed.
   const char *savedTmp = DiskLib_Options()->altTmpDirectory;
   if (Snapshot_IsSuccess(err)) {
      DiskLib_Options()->altTmpDirectory = info->workingDir;
   }
   for (size_t i = 0; Snapshot_IsSuccess(err) && i < kept.size(); i++) {
      progress.step = (int32_t)i;
      DiskLibError code = DiskLib_Defragment(kept[i], fn != NULL ? SnapshotProgressUpdate : NULL,
                                             fn != NULL ? &progress : NULL);
      if (DISKLIB_FAILED(code)) {
         Warning("Defragment error: %s.\n", DiskLib_Err2String(code));
         err = SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
      }
   }
   DiskLib_Options()->altTmpDirectory = savedTmp;
   // Closes the kept disks on failure too, including those the second pass never reached.
   for (DiskLibHandle h : kept) {
      DiskLib_Close(h);
   }
   SnapshotDiskTreeRelease(info, tree);
   SnapshotConfigInfoFree(info);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:Defragment failed %d\n", (int)err.type);
   }
   return err;
}
