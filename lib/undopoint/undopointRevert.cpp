/*
 * undopointRevert.cpp --
 *
 *    Reverting to the undo point: the backups come back, the suspend file
 *    and the redo logs go, and the undo point stays.  The settings the
 *    user changed since that only protect the machine survive the revert
 *    by being written into the backup first.  The configuration is
 *    restored by writing the backup's bytes beside it and renaming them
 *    over it, so a revert cut short leaves either configuration whole.
 *    Numbered undo points older than the current one are renumbered
 *    when a revert goes back past them.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "diskLib.h"
#include "dictionary.h"
#include "file.h"
#include "msg.h"
#include "runtimeHooks.h"
#include "str.h"
#include "undopointInt.h"
#include "util.h"

namespace {

/* A configuration is small; anything larger is not one. */
const long kMaxConfigBytes = 16L * 1024 * 1024;

/* Replaces `target` with the bytes of `source` in one rename; false with errno. */
bool
ReplaceWithCopy(const char *source, const char *target)
{
   FILE *in = fopen(source, "rb");
   if (in == NULL) {
      return false;
   }
   bool ok = false;
   char *bytes = NULL;
   long size = -1;
   if (fseek(in, 0, SEEK_END) == 0 && (size = ftell(in)) >= 0 && size <= kMaxConfigBytes &&
       fseek(in, 0, SEEK_SET) == 0) {
      bytes = (char *)Util_SafeMalloc(size > 0 ? size : 1);
      ok = fread(bytes, 1, size, in) == (size_t)size;
   } else if (size > kMaxConfigBytes) {
      errno = EFBIG;
   }
   fclose(in);
   ok = ok && File_ReplaceContents(target, bytes, size, FILE_REPLACE_KEEP_MODE) == FILE_REPLACE_OK;
   free(bytes);
   return ok;
}

}  // namespace

// Judges the whole undo point by its numbered configuration copy alone; saved state, suspend file
// and disks are not looked at. The name built here is freed by UndopointExistsFree.
bool
UndopointExistsNumbered(UndopointInfo *info, int n)
{
   return UndopointExistsFree(Undopoint_NumberedFileName(info->path, n));
}

// Builds the numbered name from path and n, then removes that file. A file that is already absent
// counts as success, so callers need not test for it first. A failed removal is logged and
// returned as false.
bool
UndopointDeleteFile(const char *path, KeySafeUserRing *keyRing, int n, bool isDisk)
{
   char *file = Undopoint_NumberedFileName(path, n);
   bool ok = true;
   if (File_Exists(file)) {
      // A disk goes through DiskLib, which takes the key ring; other files are plainly unlinked.
      // The two report success differently, so each result is turned into a bool here.
      ok = isDisk ? DISKLIB_SUCCEEDED(DiskLib_Unlink(file, keyRing)) : File_Unlink(file) == 0;
      if (!ok) {
         Warning("Undopoint delete file: '%s' failed.\n", file);
      }
   }
   free(file);
   return ok;
}

// Removes the files of undo point n: configuration, saved state, suspend file and one file for
// each disk. Results of the single removals are not collected, so one stubborn file does not keep
// the others from being tried, and the return value is true in every case.
bool
UndopointDeleteNumbered(UndopointInfo *info, int n)
{
   UndopointDeleteFile(info->path, NULL, n, false);
   char *savedState = Undopoint_SavedStateName(info);
   UndopointDeleteFile(savedState, NULL, n, false);
   free(savedState);
   char *suspend = Undopoint_SuspendFileName(info);
   UndopointDeleteFile(suspend, NULL, n, false);
   free(suspend);
   for (uint32_t i = 0; i < info->numDisks; i++) {
      char *disk = UndopointAbsolutePath(info, info->disks[i].fileName);
      UndopointDeleteFile(disk, NULL, n, true);
      free(disk);
   }
   return true;
}

// Moves the configuration, the saved state and the disk files from one number to another by
// renaming. The suspend file is not moved. Failures do not stop the loop, and the return value is
// true in every case.
bool
UndopointRenumber(UndopointInfo *info, int from, int to)
{
   if (from == to) {
      return true;
   }
   char *savedState = Undopoint_SavedStateName(info);
   const char *plain[] = {info->path, savedState};
   for (const char *path : plain) {
      char *source = Undopoint_NumberedFileName(path, from);
      char *target = Undopoint_NumberedFileName(path, to);
      // A source that does not exist is passed over silently, since an undo point may have no
      // saved state; only a rename that was tried and failed is logged.
      if (File_Exists(source) && rename(source, target) != 0) {
         Warning("Undo: Unable to rename %s -> %s: %s\n", source, target, strerror(errno));
      }
      free(source);
      free(target);
   }
   free(savedState);
   for (uint32_t i = 0; i < info->numDisks; i++) {
      char *disk = UndopointAbsolutePath(info, info->disks[i].fileName);
      char *source = Undopoint_NumberedFileName(disk, from);
      char *target = Undopoint_NumberedFileName(disk, to);
      (void)DiskLib_Rename(source, target, NULL);
      free(source);
      free(target);
      free(disk);
   }
   return true;
}

// Copies the action and two flags from the live configuration into the backup, so that they are
// still there once CleanCurrentUndopoint has put the backup in place. A backup that cannot be
// loaded is logged and answered with true, so the revert goes on; false means only that the
// changed backup could not be written.
bool
UndopointCarrySettings(UndopointInfo *info)
{
   char *backup = Undopoint_ConfigBackupName(info);
   Dictionary *saved = Dictionary_Create();
   if (!Dictionary_LoadAndUnlock(saved, backup, info->keyRing, NULL, 18)) {
      const char *messages = Msg_GetMessagesAndReset();   // kept by the message module
      Log("Undo: Could not open config file %s: %s\n", backup, messages != NULL ? messages : "");
      Dictionary_Free(saved);
      free(backup);
      return true;
   }
   bool changed = false;
   char *action = UndopointGetString(info, NULL, "undopoint.action");
   // An action of "default", in whatever case, is not carried over: the backup then keeps the
   // action it already had.
   if (action != NULL && strcasecmp(action, "default") != 0) {
      char *old = Dict_GetString(saved, NULL, "undopoint.action");
      // The old value must be read before Dict_SetString replaces it. The comparison is
      // case-sensitive, so a difference in case alone also leads to a write.
      changed = old == NULL || strcmp(old, action) != 0;
      free(old);
      Dict_SetString(saved, action, "undopoint.action");
   }
   free(action);
   const char *flags[] = {"undopoint.protected", "gui.restricted"};
   for (const char *key : flags) {
      bool value = UndopointGetBool(info, false, "%s", key);
      /* An unset key reads as the opposite and counts as a change. */
      changed = changed || Dict_GetBool(saved, !value, "%s", key) != value;
      Dict_SetBool(saved, value, "%s", key);
   }
   // With nothing changed the backup is left untouched, which also keeps its modification time,
   // the one Undopoint_GetState reports as the backup time.
   bool ok = !changed || Dictionary_Write(saved, backup);
   if (!ok) {
      Warning("Undo: Could not write the settings to %s.\n", backup);
   }
   Dictionary_Free(saved);
   free(backup);
   return ok;
}

// Brings back configuration, NVRAM and screenshot from their backups, and removes the suspend file
// and the redo logs. The backups themselves are copied, not moved, so the same undo point can be
// reverted to again. Failed copies are logged and the work goes on; only a redo log that cannot be
// deleted gives false.
bool
CleanCurrentUndopoint(UndopointInfo *info)
{
   char *backup = Undopoint_ConfigBackupName(info);
   if (File_Exists(backup)) {
      bool copied = ReplaceWithCopy(backup, info->path);
      Log("Undo: Copy %s -> %s %s.\n", backup, info->path, copied ? "succeeded" : "failed");
      if (!copied) {
         Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
      }
   } else if (!Undopoint_IsLegacy(info)) {
      Log("Undo: Missing %s\n", backup);
      Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
   }
   free(backup);

   char *suspend = Undopoint_SuspendFileName(info);
   UndopointDeleteFile(suspend, NULL, 0, false);
   free(suspend);

   char *nvram = Undopoint_NvramName(info);
   char *nvramBackup = Str_Asprintf(NULL, "%s.sav", nvram);
   // File_Exists is tested first so that a machine without an NVRAM backup keeps its present NVRAM
   // and logs no warning.
   if (File_Exists(nvramBackup) &&
       !File_CopyFromNameToName(nvramBackup, nvram, FILE_PROMPT_OVERWRITE)) {
      Warning("Undo: CleanCurrentUndopoint: failed to copy from  %s to %s\n", nvramBackup, nvram);
   }
   free(nvram);
   free(nvramBackup);

   char *shot = Undopoint_ScreenshotName(info, false);
   char *shotBackup = Undopoint_ScreenshotName(info, true);
   // With a screenshot backup the old picture returns. Without one the present picture is deleted,
   // because it was not part of the undo point.
   if (File_Exists(shotBackup)) {
      if (!File_CopyFromNameToName(shotBackup, shot, FILE_PROMPT_OVERWRITE)) {
         Warning("Undo: CleanCurrentUndopont: failed to copy from %s to %s: %d\n", shotBackup,
                 shot, errno);
      }
   } else if (File_Exists(shot)) {
      File_Unlink(shot);
   }
   free(shot);
   free(shotBackup);

   for (uint32_t i = 0; i < info->numDisks; i++) {
      const UndopointDisk *row = &info->disks[i];
      // Disks without a redo log name are skipped, and a log that is already gone counts as
      // deleted. The first real failure ends the loop and leaves the logs of later disks in place.
      if (row->redoName != NULL && !UndopointDeleteFile(row->redoName, row->keyRing, 0, true)) {
         return false;
      }
   }
   return true;
}

// Checks the number, saves the settings into the backup, restores the files, and then, for an
// older undo point, drops the newer ones and renumbers the chosen one. The range and existence
// checks come before the first change to a file, so a refused number leaves the machine as it was.
bool
Undopoint_Revert(UndopointInfo *info, int number)
{
   // Numbered undo points run from 1 to seqNum, and the current one counts as the next number.
   // With seqNum 3 the current one is 4, so 1 to 4 are accepted and 5 is out of bounds.
   int current = info->seqNum + 1;
   if (number < 1) {
      /* No undo point carries that number; reverting to it would only lose data. */
      Warning("Undopoint number %d does not exist or is incomplete.\n", number);
      return false;
   }
   if (number > current) {
      Warning("Undopoint number out of bounds: %d \n", number);
      return false;
   }
   // The current undo point is looked up under 0, not under its own number: with current 4, asking
   // for 4 tests 0, while asking for 2 tests 2.
   if (!UndopointExistsNumbered(info, number < current ? number : 0)) {
      Warning("Undopoint number %d does not exist or is incomplete.\n", number);
      return false;
   }
   // This must come before the clean-up, which overwrites the live configuration the settings are
   // read from. If they cannot be stored, the revert stops while that configuration is still
   // intact.
   if (!UndopointCarrySettings(info)) {
      return false;
   }
   (void)CleanCurrentUndopoint(info);
   if (number < current) {
      // Runs from newest to oldest and stops short of the chosen number. With current 4 and number
      // 2 it visits 4, handled as 0, and then 3; undo point 2 is kept.
      for (int n = current; n > number; n--) {
         int m = n == current ? 0 : n;
         if (UndopointExistsNumbered(info, m)) {
            UndopointDeleteNumbered(info, m);
         }
      }
      // The chosen undo point takes over position 0, which the loop's first pass dealt with, and
      // so becomes the current one. Lower numbers keep their places.
      UndopointRenumber(info, number, 0);
   }
   return true;
}
