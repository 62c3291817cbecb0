/*
 * undopointCreate.cpp --
 *
 *    Taking the undo point: an existing one is committed first, the
 *    suspend file (when there is one) becomes the undo point's saved
 *    state, every non-independent disk goes "undoable" and the
 *    configuration, NVRAM and screenshot get their ".sav" backups.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "file.h"
#include "msg.h"
#include "runtimeHooks.h"
#include "str.h"
#include "undopointInt.h"
#include "util.h"

// The result depends on the configuration copy alone. A failed NVRAM or screenshot copy just gives
// a warning, and a machine that has neither file yet is no error. The copy is taken from the file
// and not from the dictionary, so changed keys must be written before this runs.
bool
CreateBackupFiles(UndopointInfo *info)
{
   char *backup = Undopoint_ConfigBackupName(info);
   bool ok = File_CopyFromNameToName(info->path, backup, FILE_PROMPT_OVERWRITE);
   if (!ok) {
      Warning("Undo: CreateBackupFiles: failed to copy from %s to %s.\n", info->path, backup);
      free(backup);
      return false;
   }
   free(backup);

   char *nvram = Undopoint_NvramName(info);
   if (File_Exists(nvram)) {
      char *nvramBackup = Str_Asprintf(NULL, "%s.sav", nvram);
      if (!File_CopyFromNameToName(nvram, nvramBackup, FILE_PROMPT_OVERWRITE)) {
         Warning("Undo: CreateBackupFiles: failed to copy from %s to %s\n", nvram, nvramBackup);
      }
      free(nvramBackup);
   }
   free(nvram);

   char *shot = Undopoint_ScreenshotName(info, false);
   if (File_Exists(shot)) {
      char *shotBackup = Undopoint_ScreenshotName(info, true);
      if (!File_CopyFromNameToName(shot, shotBackup, FILE_PROMPT_OVERWRITE)) {
         Warning("Undo: CreateBackupFiles: failed to copy from %s to %s: %d\n", shot, shotBackup,
                 errno);
      }
      free(shotBackup);
   }
   free(shot);
   return true;
}

// The caller picks files by passing an out pointer and NULL for the rest. Each result is either a
// path the caller frees or NULL when that backup does not exist.
void
UndopointGetBackupFiles(UndopointInfo *info, char **savedState, char **configBackup,
                        char **nvramBackup, char **screenshotBackup)
{
   struct {
      char **out;
      char *path;
   } files[] = {
      {savedState, savedState != NULL ? Undopoint_SavedStateName(info) : NULL},
      {configBackup, configBackup != NULL ? Undopoint_ConfigBackupName(info) : NULL},
      {nvramBackup, NULL},
      {screenshotBackup, screenshotBackup != NULL ? Undopoint_ScreenshotName(info, true) : NULL},
   };
   // Handled apart from the table because the backup name is built from the plain NVRAM name,
   // which has to be freed afterwards.
   if (nvramBackup != NULL) {
      char *nvram = Undopoint_NvramName(info);
      files[2].path = Str_Asprintf(NULL, "%s.sav", nvram);
      free(nvram);
   }
   for (auto &f : files) {
      if (f.out == NULL) {
         continue;
      }
      // Existence is tested here so that a returned path also tells the caller the backup is
      // there.
      if (f.path != NULL && !File_Exists(f.path)) {
         free(f.path);
         f.path = NULL;
      }
      *f.out = f.path;
   }
}

// Settles the saved state first, then sets the keys, writes the file and copies it as the backup.
// It does not look for an undo point already in place: UndopointTake commits that one beforehand.
// With discardState a suspend file is deleted instead of kept.
bool
UndopointCreate(UndopointInfo *info, bool discardState)
{
   if (info->seqNum != 0) {
      return false;
   }
   char *savedState = Undopoint_SavedStateName(info);
   // A saved state found at this point belongs to no undo point being made. It goes before the
   // suspend file is renamed to the same name.
   if (File_Exists(savedState)) {
      Log("Undo: Deleting unexpected file : '%s'.\n", savedState);
      File_Unlink(savedState);
   }
   bool bindsState = false;
   char *suspend = Undopoint_SuspendFileName(info);
   if (File_Exists(suspend)) {
      if (discardState) {
         Log("Undo: Deleting unexpected file: '%s'\n", suspend);
         File_Unlink(suspend);
      } else {
         (void)File_Rename(suspend, savedState);
         bindsState = true;
      }
   }
   free(suspend);
   free(savedState);

   // Recorded for the commit, which reads this flag to decide between renaming the saved state
   // back and deleting it. It is written as false too, so that an old value does not survive.
   UndopointSetBool(info, bindsState, "undopoint.restoreFromCheckpoint");
   UndopointSetBool(info, false, "undopoint.checkpointedOnline");
   UndopointSetNonIndependentModes(info, "undoable");
   if (discardState) {
      for (uint32_t i = 0; i < info->numDisks; i++) {
         const UndopointDisk *row = &info->disks[i];
         // A row has a redo name just when the log existed as the info was set up. Its absolute
         // path is stored under the disk's node, for example "scsi0:0.redo"; disks without a log
         // keep whatever the key said.
         if (row->redoName != NULL) {
            char *key = Str_Asprintf(NULL, "%s.redo", row->node);
            char *full = UndopointAbsolutePath(info, row->redoName);
            UndopointSetString(info, full, key);
            free(full);
            free(key);
         }
      }
   }
   // This key begins with "undopoints", unlike the "undopoint" keys above. Undopoint_InitInfo
   // reads the same spelling, so the two must stay in step.
   UndopointSetLong(info, 0, "undopoints.seqNum");
   /* Disks left "persistent" on file would run without a redo log. */
   if (!WriteConfigForUndopoint(info, 0)) {
      Warning("Undo: Could not write the configuration %s.\n", info->path);
      return false;
   }
   // Comes after the write, so the backup already holds the "undoable" modes and the restore flag.
   return CreateBackupFiles(info);
}

// Since one undo point is kept at a time, an existing one is merged away before the new one is
// made. If the commit fails, nothing new is created; if the creation fails after a commit, the
// earlier undo point is already gone.
bool
UndopointTake(UndopointInfo *info, UndopointProgressFunc progress, void *data)
{
   if (Undopoint_Exists(info) && !UndopointCommit(info, progress, data)) {
      Msg_Post(MSG_ERROR, "@&!*@*@(msg.undopoint.deleteUndopointFailed)An error occurred while "
                          "combining the previous snapshot.  Please correct the problem and try "
                          "again.\n");
      return false;
   }
   if (!UndopointCreate(info, false)) {
      Msg_Post(MSG_ERROR, "@&!*@*@(msg.undopoint.createUndopointFailed)An error occurred while "
                          "creating the snapshot.  Please correct the problem and try again.\n");
      return false;
   }
   CreateBackupFiles(info);
   return true;
}

bool
Undopoint_Create(UndopointInfo *info, UndopointProgressFunc progress, void *data)
{
   // A legacy machine with a suspend file is turned away before the old undo point is committed.
   // For other machines the suspend file is welcome and becomes the saved state in
   // UndopointCreate.
   if (Undopoint_IsLegacy(info)) {
      char *suspend = Undopoint_SuspendFileName(info);
      bool suspended = File_Exists(suspend);
      free(suspend);
      if (suspended) {
         Warning("Snapshot failed because an unexpected suspend file is found. In legacy "
                 "compatibility mode, a snapshot cannot be set when the VM is suspended. First "
                 "power off the virtual machine, or remove the suspend file if you are sure the "
                 "virtual machine was not previously suspended.\n");
         return false;
      }
   }
   return UndopointTake(info, progress, data);
}

// Works from a path alone: it builds a temporary info without a key ring and frees it whether or
// not the creation succeeds. It calls UndopointCreate directly, so no existing undo point is
// committed and no message is posted.
bool
Undopoint_CreateDiscardingState(const char *configPath)
{
   UndopointInfo *info = Undopoint_InitInfo(configPath, NULL);
   if (info == NULL) {
      return false;
   }
   bool ok = UndopointCreate(info, true);
   Undopoint_FreeInfo(info);
   return ok;
}

// The mask must be exactly the auto-revert flag; the same flag combined with another bit is
// refused.
bool
Undopoint_SetAction(UndopointInfo *info, uint32_t modeMask)
{
   if (modeMask != UNDOPOINT_FLAG_AUTOREVERT) {
      Warning("Undo: Don't know how to set mode %#x\n", modeMask);
      return false;
   }
   // The word is the one Undopoint_InitInfo looks for. Key and flag are set together so this info
   // and a later load agree, but the key stays in memory until the configuration is written.
   UndopointSetString(info, "autoRevert", "undopoint.action");
   info->flags |= UNDOPOINT_FLAG_AUTOREVERT;
   return true;
}
