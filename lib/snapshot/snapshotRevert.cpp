/*
 * snapshotRevert.cpp --
 *
 *    Reverting a machine to a snapshot: the snapshot's configuration and
 *    NVRAM are extracted beside the machine's, given fresh children of the
 *    snapshot's disks, and put in place of the machine's own; then what
 *    only the old current state used is removed.  Also the reads of a
 *    state file: its screenshot and its stored configuration.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotInt.h"
#include "str.h"
#include "util.h"

namespace {

// A path without a directory part refers to the current directory, so "." is tested in its place.
bool
DirectoryWritable(const char *path)
{
   char *dir = NULL;
   File_GetPathName(path, &dir, NULL);
   bool ok = FileIO_Access(dir != NULL && dir[0] != '\0' ? dir : ".", FILEIO_ACCESS_WRITE) ==
             FILEIO_SUCCESS;
   if (!ok) {
      Log("SNAPSHOT:SnapshotExtract: can't write to directory `%s'.\n", dir);
   }
   free(dir);
   return ok;
}

// A file that doesn't exist passes; whether it can be created is for DirectoryWritable to tell.
bool
FileWritableIfThere(const char *path)
{
   if (File_Exists(path) && FileIO_Access(path, FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
      Log("SNAPSHOT:SnapshotExtract: can't write to file `%s'.\n", path);
      return false;
   }
   return true;
}

/* The snapshot of that id and its state file's full path. */
SnapshotError
FindStateFile(SnapshotConfigInfo *info, uint32_t uid, SnapshotConfigNode **node, char **path)
{
   *node = uid == 0 || uid > INT32_MAX ? NULL : SnapshotConfigFindNode(info->root, (int32_t)uid);
   *path = NULL;
   // An id of 0 or above INT32_MAX has already become a NULL node, because ids are signed in the
   // tree and 2147483648 would turn negative in the cast. A node without a state file counts as
   // not found as well.
   if (*node == NULL || (*node)->filename == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
   }
   // On success the path belongs to the caller. On failure it is freed and reset, so callers can
   // free it in either case.
   if (!SnapshotFindFile(info, (*node)->filename, path) || *path == NULL) {
      free(*path);
      *path = NULL;
      return SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
   }
   return SnapshotMakeSuccess();
}

/* The whole item "imageData" of the group "MKSRUK". */
SnapshotError
ReadScreenshot(const char *path, void **image, uint64_t *size)
{
   *image = NULL;
   *size = 0;
   KeySafeUserRing *ring = NULL;
   if (!SnapshotGetCheckpointKey(&ring)) {
      return SnapshotErr(SNAPSHOT_ERR_DUMPER);
   }
   Dumper *dumper = Dumper_Allocate();
   bool ok = Dumper_IsSuccess(Dumper_BeginRestoreEx(dumper, path, false, true, ring)) &&
             Dumper_BeginRestoreGroup(dumper, "MKSRUK");
   if (ok) {
      ok = SnapshotDumpBlob(dumper, false, "imageData", image, size, 0);
      Dumper_EndRestoreGroup(dumper, "MKSRUK");
      // The restore is ended first and ok is tested second; the other way round, a failed read
      // would skip the call and leave the restore open.
      ok = Dumper_EndRestore(dumper, false) && ok;
   }
   Dumper_Free(dumper);
   if (!ok) {
      // A read may have stored a buffer before a later step failed, so the outputs are cleared
      // again and the caller has nothing to free.
      free(*image);
      *image = NULL;
      *size = 0;
      return SnapshotErr(SNAPSHOT_ERR_DUMPER);
   }
   return SnapshotMakeSuccess();
}

}  // namespace

// Writes the snapshot's stored NVRAM and configuration to the two new paths, then turns that
// configuration into one that fits this machine and gives it fresh child disks. The machine's own
// files are left alone; putting the new ones in place is up to the caller. On failure the new
// files may remain, and Snapshot_RevertToSnapshot removes them. On success the children are listed
// for the caller, who must unlink them if it gives up later.
SnapshotError
SnapshotExtract(SnapshotConfigInfo *info, uint32_t uid, const char *newCfgPath,
                const char *newNvramPath, uint32_t *type, std::vector<std::string> *children)
{
   SnapshotError err = SnapshotMakeSuccess();
   // Tested before anything is written, so that a lack of permission is found while there is
   // nothing to undo.
   if (!DirectoryWritable(newCfgPath) || !DirectoryWritable(newNvramPath) ||
       !FileWritableIfThere(newCfgPath) || !FileWritableIfThere(newNvramPath)) {
      err = SnapshotErr(SNAPSHOT_ERR_NOPERM);
   }
   SnapshotConfigNode *node = NULL;
   char *statePath = NULL;
   if (Snapshot_IsSuccess(err)) {
      err = FindStateFile(info, uid, &node, &statePath);
   }
   SnapshotConfigData data = {};
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotSaveConfigData(NULL, statePath, &data, false);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotWriteWholeFile(newNvramPath, data.nvramData, data.nvramSize);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotWriteWholeFile(newCfgPath, data.cfgData, data.cfgSize);
   }
   // data starts zeroed, so both pointers can be freed even when the state file was never read.
   free(data.cfgData);
   free(data.nvramData);

   SnapshotConfigInfo *extracted = NULL;
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigInfoRead(newCfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &extracted);
   }
   // Copied because extracted is freed before the file is removed.
   char *extractedRksd = extracted != NULL ? UTIL_STRDUP(extracted->rksdPath) : NULL;
   if (Snapshot_IsSuccess(err)) {
      // The search path, working directory and template flag come from the machine as it is now,
      // not from the time of the snapshot, since files may have been moved and the paths changed
      // since then. Any suspended state named in the stored configuration is dropped.
      free(extracted->fileSearchPath);
      free(extracted->workingDir);
      free(extracted->vmState);
      extracted->vmState = NULL;
      extracted->vmStateReadOnly = false;
      extracted->fileSearchPath =
         info->fileSearchPath != NULL ? UTIL_STRDUP(info->fileSearchPath) : NULL;
      extracted->workingDir = info->workingDir != NULL ? UTIL_STRDUP(info->workingDir) : NULL;
      extracted->templateVM = info->templateVM;
      SnapshotConfigNode *cs = extracted->currentState;
      for (int32_t i = 0; i < cs->numDisks; i++) {
         for (int32_t j = 0; j < node->numDisks; j++) {
            // Disks are paired by device node, ignoring case, and take the file name from the
            // snapshot's record. That record can be newer than the stored configuration text. A
            // disk without a partner keeps the name from the text.
            if (cs->disks[i].node != NULL && node->disks[j].node != NULL &&
                strcasecmp(cs->disks[i].node, node->disks[j].node) == 0) {
               free(cs->disks[i].fileName);
               cs->disks[i].fileName = UTIL_STRDUP(node->disks[j].fileName);
               break;
            }
         }
      }
      // Must follow the changes above, so that it works with the new file names and search path.
      err = SnapshotConfigInfoExpand(extracted);
   }
   if (Snapshot_IsSuccess(err)) {
      // A snapshot that wasn't powered off resumes from its own state file. The file still belongs
      // to the snapshot, so it is marked read-only; SnapshotDiscardCurrentState sees that mark and
      // leaves it in place at the next revert.
      if (node->type != SNAPSHOT_TYPE_POWERED_OFF) {
         extracted->vmState = UTIL_STRDUP(statePath);
         extracted->vmStateReadOnly = true;
      }
      err = SnapshotConfigCopyPreservedKeys(info, extracted);
   }
   // Remembers that child disks now exist. If the write below fails, err alone could not tell that
   // there is something to clean up.
   bool branched = false;
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotBranch(extracted, false);
      branched = Snapshot_IsSuccess(err);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigInfoWrite(extracted);
   }
   if (branched) {
      SnapshotConfigNode *cs = extracted->currentState;
      for (int32_t i = 0; i < cs->numDisks; i++) {
         // Only disks in persistent mode were given a child. Independent disks still name their
         // own file, which must not be unlinked or listed.
         bool isChild = cs->disks[i].mode == SNAPSHOT_DISK_PERSISTENT;
         if (isChild && !Snapshot_IsSuccess(err)) {
            DiskLib_Unlink(cs->disks[i].fileName, NULL);
         } else if (isChild && children != NULL) {
            children->push_back(cs->disks[i].fileName);
         }
      }
   }
   SnapshotConfigInfoFree(extracted);
   if (extractedRksd != NULL) {
      // The machine's own snapshot dictionary stays the one that counts.
      SnapshotRemoveFile(extractedRksd);
      free(extractedRksd);
   }
   // node belongs to info, not to extracted, so it is still valid here. The type is set only on
   // success.
   if (Snapshot_IsSuccess(err) && type != NULL) {
      *type = (uint32_t)node->type;
   }
   free(statePath);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotExtract failed %d\n", (int)err.type);
   }
   return err;
}

// Removes what belongs to the current state in info: disks that nothing else uses, the suspended
// state file and the memory file that goes with it. A read-only state file belongs to a snapshot
// and stays. Call it only once the machine's configuration no longer refers to these files.
void
SnapshotDiscardCurrentState(SnapshotConfigInfo *info)
{
   SnapshotDeleteUnusedDisks(info, info->currentState);
   if (info->vmState != NULL && !info->vmStateReadOnly) {
      SnapshotRemoveFile(info->vmState);
      char *memory = SnapshotMemoryFileName(info->vmState);
      SnapshotRemoveFile(memory);
      free(memory);
   }
}

// Works in three stages: extract to temporary files, rename them over the machine's own, then
// delete the old state and record the new current snapshot. *type is set by the extraction, so it
// may hold a value even when a later stage fails.
SnapshotError
Snapshot_RevertToSnapshot(const char *cfgPath, uint32_t uid, uint32_t *type)
{
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotErr(SNAPSHOT_ERR_INVAL);
   if (cfgPath != NULL && uid != 0 && type != NULL) {
      err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:RevertToSnapshot failed %d\n", (int)err.type);
      return err;
   }
   // For the directory "/vm" and the base name "a" these are "/vm/a.tmpRevert" and
   // "/vm/a.tmpRevert.nvram".
   char *tmpCfg = Str_Asprintf(NULL, "%s/%s.tmpRevert", info->directory, info->baseName);
   char *tmpNvram = Str_Asprintf(NULL, "%s/%s.tmpRevert.nvram", info->directory, info->baseName);
   std::vector<std::string> children;
   err = SnapshotExtract(info, uid, tmpCfg, tmpNvram, type, &children);
   if (Snapshot_IsSuccess(err)) {
      SnapshotStep("revert.extracted");
      const char *nvram = info->nvramPath;
      // No extracted NVRAM means the snapshot had none to give. The machine's file is then
      // removed, or it would go on with the NVRAM of the state being left.
      if (File_Exists(tmpNvram)) {
         if (nvram == NULL || !File_Rename(tmpNvram, nvram)) {
            err = SnapshotErr(SNAPSHOT_ERR_NOPERM);
         }
      } else if (nvram != NULL && !SnapshotRemoveFile(nvram)) {
         err = SnapshotErr(SNAPSHOT_ERR_NOPERM);
      }
   }
   if (Snapshot_IsSuccess(err)) {
      struct stat st;
      // Owner and mode are read before the rename, because the renamed file brings its own.
      // Without a file to read them from, the mode is 0755 and the owner is left as it is.
      bool stated = stat(info->path, &st) == 0;
      mode_t mode = stated ? (st.st_mode & 07777) : 0755;
      if (!File_Rename(tmpCfg, info->path)) {
         // chown comes before chmod because changing the owner can clear the set-user and
         // set-group bits, which the mask 07777 keeps in mode.
         err = SnapshotErr(SNAPSHOT_ERR_NOPERM);
      } else if ((stated && chown(info->path, st.st_uid, st.st_gid) != 0) ||
                 chmod(info->path, mode) != 0) {
         err = SnapshotErr(SNAPSHOT_ERR_NOPERM);
      }
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:RevertToSnapshot failed %d\n", (int)err.type);
      SnapshotRemoveFile(tmpCfg);
      SnapshotRemoveFile(tmpNvram);
      if (!File_IsSameFile(tmpCfg, info->path)) {
         // The extracted configuration was not put in place: its children
         // belong to nothing.
         for (const std::string &child : children) {
            DiskLib_Unlink(child.c_str(), NULL);
         }
      }
   }
   free(tmpCfg);
   free(tmpNvram);
   if (!Snapshot_IsSuccess(err)) {
      SnapshotConfigInfoFree(info);
      return err;
   }
   SnapshotStep("revert.replaced");
   // info still describes the old state, which is why it can say what to delete. This waits until
   // the new configuration is in place; earlier, a failed rename would leave the machine without
   // its disks.
   SnapshotDiscardCurrentState(info);
   char *path = UTIL_STRDUP(cfgPath);
   SnapshotConfigInfoFree(info);
   info = NULL;
   // The configuration on disk is now the extracted one, so it must be read again; writing the old
   // info would undo the revert. An error from here on is returned although the files have already
   // been replaced.
   err = SnapshotConfigInfoGet(path, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   free(path);
   if (Snapshot_IsSuccess(err)) {
      // Nodes of the old info were freed with it, so the snapshot is looked up again by its id
      // before it is made the current one.
      SnapshotConfigNode *node = SnapshotConfigFindNode(info->root, (int32_t)uid);
      if (node != NULL) {
         info->current = node;
      }
      err = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

// A powered-off snapshot is a success with a NULL image and size 0, so callers must check the
// image as well as the error. Otherwise the image belongs to the caller.
SnapshotError
Snapshot_GetSnapshotScreenshot(const char *cfgPath, uint32_t uid, void **image, uint64_t *size)
{
   if (image != NULL) {
      *image = NULL;
   }
   if (size != NULL) {
      *size = 0;
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotErr(SNAPSHOT_ERR_INVAL);
   if (cfgPath != NULL && uid != 0 && image != NULL && size != NULL) {
      err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, &info);
   }
   if (Snapshot_IsSuccess(err)) {
      // Looked up here before FindStateFile does the same, because the type must be known first: a
      // powered-off snapshot succeeds even if its state file can't be found.
      SnapshotConfigNode *node = uid > INT32_MAX ? NULL
                                                 : SnapshotConfigFindNode(info->root, (int32_t)uid);
      char *path = NULL;
      if (node == NULL || node->filename == NULL) {
         err = SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
      } else if (node->type != SNAPSHOT_TYPE_POWERED_OFF) {
         err = FindStateFile(info, uid, &node, &path);
         if (Snapshot_IsSuccess(err)) {
            err = ReadScreenshot(path, image, size);
         }
      }
      free(path);
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:GetSnapshotScreenshot failed %d\n", (int)err.type);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

// A machine that isn't suspended has no vmState; the result is then a success with a NULL image
// and size 0, as for a powered-off snapshot.
SnapshotError
Snapshot_GetSuspendedScreenshot(const char *cfgPath, void **image, uint64_t *size)
{
   if (image != NULL) {
      *image = NULL;
   }
   if (size != NULL) {
      *size = 0;
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotErr(SNAPSHOT_ERR_INVAL);
   if (cfgPath != NULL && image != NULL && size != NULL) {
      err = SnapshotConfigInfoRead(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, &info);
   }
   if (Snapshot_IsSuccess(err)) {
      // Must come before the test and the read, which use the expanded vmState.
      SnapshotConfigExpandVMState(info);
      if (info->vmState != NULL) {
         err = ReadScreenshot(info->vmState, image, size);
      }
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:GetSuspendedScreenshot failed %d\n", (int)err.type);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

// Returns the configuration text stored in the snapshot's state file as a string the caller frees.
// *text stays NULL on failure.
SnapshotError
Snapshot_GetConfig(const char *cfgPath, uint32_t uid, char **text)
{
   if (text != NULL) {
      *text = NULL;
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotErr(SNAPSHOT_ERR_INVAL);
   if (cfgPath != NULL && uid != 0 && text != NULL) {
      err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, &info);
   }
   SnapshotConfigNode *node = NULL;
   char *path = NULL;
   if (Snapshot_IsSuccess(err)) {
      err = FindStateFile(info, uid, &node, &path);
   }
   if (Snapshot_IsSuccess(err)) {
      SnapshotConfigData data = {};
      err = SnapshotSaveConfigData(NULL, path, &data, false);
      if (Snapshot_IsSuccess(err)) {
         *text = static_cast<char *>(Util_SafeMalloc((size_t)data.cfgSize + 1));
         // The stored data carries its length and no terminator, so one byte more is allocated: 5
         // bytes of text take 6.
         memcpy(*text, data.cfgData, (size_t)data.cfgSize);
         (*text)[data.cfgSize] = '\0';
      }
      free(data.cfgData);
      free(data.nvramData);
   }
   free(path);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:GetConfig failed %d\n", (int)err.type);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

// Replaces the configuration text inside the snapshot's state file. The machine's own
// configuration isn't written, so the new text takes effect only when the snapshot is next
// extracted.
SnapshotError
Snapshot_SetConfig(const char *cfgPath, uint32_t uid, const char *text)
{
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotErr(SNAPSHOT_ERR_INVAL);
   if (cfgPath != NULL && uid != 0 && text != NULL) {
      err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   }
   SnapshotConfigNode *node = NULL;
   char *path = NULL;
   if (Snapshot_IsSuccess(err)) {
      err = FindStateFile(info, uid, &node, &path);
   }
   if (Snapshot_IsSuccess(err)) {
      KeySafeUserRing *ring = NULL;
      Dumper *dumper = Dumper_Allocate();
      bool ok = SnapshotGetCheckpointKey(&ring) &&
                Dumper_IsSuccess(Dumper_BeginRestoreEx(dumper, path, true, false, ring)) &&
                Dumper_BeginRestoreGroup(dumper, "Snapshot");
      if (ok) {
         // The terminating zero isn't counted; Snapshot_GetConfig adds its own when it reads.
         ok = SnapshotUpdateBlob(dumper, "cfgFile", text, strlen(text));
         Dumper_EndRestoreGroup(dumper, "Snapshot");
         // As in ReadScreenshot, the restore is ended even if the update failed, and a failure of
         // either makes the call fail.
         ok = Dumper_EndRestore(dumper, false) && ok;
      }
      Dumper_Free(dumper);
      if (!ok) {
         err = SnapshotErr(SNAPSHOT_ERR_DUMPER);
      }
   }
   free(path);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SetConfig failed %d\n", (int)err.type);
   }
   SnapshotConfigInfoFree(info);
   return err;
}
