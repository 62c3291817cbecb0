/*
 * snapshotTakeVM.cpp --
 *
 *    The steps of a take as a machine's own process would call them: it
 *    writes its checkpoint itself between Snapshot_BeginTake and
 *    Snapshot_EndTake.  Nothing in this system runs the library inside a
 *    machine's process, so the in-machine switch is off and the entry
 *    points that need it refuse.
 */

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotInt.h"
#include "util.h"

// Splits a take in two so that the caller can write the state file in between. Snapshot_BeginTake
// loads the configuration, adds a node in memory and returns the state path with a handle carrying
// both; Snapshot_EndTake branches the disks and writes the configuration, or drops it all. The
// handle must reach Snapshot_EndTake, and once more with commit false if branching failed. The
// remaining functions each load a configuration of their own and free it before returning.
struct SnapshotTakeHandle {
   SnapshotConfigInfo *info;
   SnapshotConfigNode *node;
};

// Outputs are cleared before the arguments are checked, so a failed call leaves NULL in those that
// were given. On success the state path belongs to the caller and is not freed with the handle.
SnapshotError
Snapshot_BeginTake(const char *cfgPath, const char *displayName, const char *description,
                   int32_t type, char **statePath, SnapshotTakeHandle **handle)
{
   if (statePath != NULL) {
      *statePath = NULL;
   }
   if (handle != NULL) {
      *handle = NULL;
   }
   if (!Snapshot_IsInVM() || cfgPath == NULL || statePath == NULL || handle == NULL) {
      return Snapshot_MakeError(SNAPSHOT_ERR_INVAL, 0);
   }
   SnapshotTakeHandle *h = static_cast<SnapshotTakeHandle *>(Util_SafeCalloc(1, sizeof *h));
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &h->info);
   if (Snapshot_IsSuccess(err)) {
      SnapshotRemoveLeftovers(h->info);
      err = SnapshotNewNode(h->info, displayName, description, type, &h->node);
   }
   if (Snapshot_IsSuccess(err)) {
      *statePath = SnapshotMakeFilePath(h->info->workingDir, h->info->directory, h->node->filename);
      if (*statePath == NULL || strlen(*statePath) >= PATH_MAX) {
         free(*statePath);
         *statePath = NULL;
         err = Snapshot_MakeError(SNAPSHOT_ERR_NAMETOOLONG, 0);
      }
   }
   if (!Snapshot_IsSuccess(err)) {
      SnapshotConfigInfoFree(h->info);
      free(h);
      return err;
   }
   *handle = h;
   return err;
}

// With commit false the handle is just freed: nothing is written, and a state file the caller has
// already made stays where it is. After a failed write the handle is gone, unlike after failed
// branching.
SnapshotError
Snapshot_EndTake(SnapshotTakeHandle *handle, bool commit, uint32_t *uid)
{
   if (handle == NULL) {
      return Snapshot_MakeError(SNAPSHOT_ERR_INVAL, 0);
   }
   SnapshotError err = SnapshotMakeSuccess();
   if (commit) {
      err = SnapshotTakeBranch(handle->info, handle->node, uid);
      if (!Snapshot_IsSuccess(err)) {
         return err;   // the handle stays the caller's
      }
      err = SnapshotWriteOrRestore(handle->info);
      if (!Snapshot_IsSuccess(err)) {
         // The node still holds the disk names from before branching, so it serves as the record
         // to go back to.
         SnapshotUnbranch(handle->info, handle->node);
      }
   }
   SnapshotConfigInfoFree(handle->info);
   free(handle);
   return err;
}

SnapshotError
Snapshot_SaveConfigData(const char *cfgPath, Dumper *dumper)
{
   if (!Snapshot_IsInVM() || cfgPath == NULL || dumper == NULL) {
      return Snapshot_MakeError(SNAPSHOT_ERR_INVAL, 0);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotConfigData *data = NULL;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_NONE, &info);
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigDataGet(info, &data);
   }
   if (Snapshot_IsSuccess(err)) {
      // Passing the dumper and no path leaves beginning and ending the file and its group to the
      // caller.
      err = SnapshotSaveConfigData(dumper, NULL, data, true);
   }
   SnapshotConfigDataFree(data);
   SnapshotConfigInfoFree(info);
   return err;
}

// Gives each persistent disk a child without recording a snapshot.
SnapshotError
Snapshot_BranchDisks(const char *cfgPath)
{
   if (cfgPath == NULL) {
      return Snapshot_MakeError(SNAPSHOT_ERR_INVAL, 0);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   if (Snapshot_IsSuccess(err)) {
      // The struct copy still shares its pointers with currentState, so disks gets an array of its
      // own; the extra element keeps the size above zero without disks. Only file names are filled
      // in, because SnapshotUnbranch takes the modes from currentState.
      SnapshotConfigNode before = *info->currentState;
      // What the children replace, to put back when the write fails.
      before.disks = static_cast<SnapshotConfigDisk *>(
         Util_SafeCalloc((size_t)before.numDisks + 1, sizeof *before.disks));
      for (int32_t i = 0; i < before.numDisks; i++) {
         before.disks[i].fileName = info->currentState->disks[i].fileName != NULL
                                       ? UTIL_STRDUP(info->currentState->disks[i].fileName)
                                       : NULL;
      }
      err = SnapshotBranch(info, false);
      if (Snapshot_IsSuccess(err)) {
         err = SnapshotWriteOrRestore(info);
         if (!Snapshot_IsSuccess(err)) {
            SnapshotUnbranch(info, &before);
         }
      }
      for (int32_t i = 0; i < before.numDisks; i++) {
         free(before.disks[i].fileName);
      }
      free(before.disks);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

// A NULL statePath clears the suspended state, after which SnapshotCreate treats the machine as
// powered off.
SnapshotError
Snapshot_SetVMState(const char *cfgPath, const char *statePath, bool readOnly)
{
   if (cfgPath == NULL) {
      return Snapshot_MakeError(SNAPSHOT_ERR_INVAL, 0);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   if (Snapshot_IsSuccess(err)) {
      free(info->vmState);
      info->vmState = statePath != NULL ? UTIL_STRDUP(statePath) : NULL;
      info->vmStateReadOnly = readOnly;
      err = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

// Success with a NULL *statePath means there is no suspended state. *readOnly is set only on
// success; the returned string is the caller's to free.
SnapshotError
Snapshot_GetVMState(const char *cfgPath, char **statePath, bool *readOnly)
{
   if (statePath != NULL) {
      *statePath = NULL;
   }
   if (cfgPath == NULL || statePath == NULL || readOnly == NULL) {
      return Snapshot_MakeError(SNAPSHOT_ERR_INVAL, 0);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, &info);
   if (Snapshot_IsSuccess(err)) {
      SnapshotConfigExpandVMState(info);
      *statePath = info->vmState != NULL ? UTIL_STRDUP(info->vmState) : NULL;
      *readOnly = info->vmStateReadOnly;
   }
   SnapshotConfigInfoFree(info);
   return err;
}
