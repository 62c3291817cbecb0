/*
 * undopointCommit.cpp --
 *
 *    Removing the undo point while keeping what the machine did since:
 *    the redo logs merge into their base disks, the disks become
 *    "persistent", a bound saved state goes back to the suspend file and
 *    the backups go.  The configuration is written only once every disk
 *    has merged, so a failed merge leaves the undo point describable.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "diskLib.h"
#include "diskLibMaintain.h"
#include "file.h"
#include "fileIO.h"
#include "msg.h"
#include "runtimeHooks.h"
#include "str.h"
#include "undopointInt.h"
#include "util.h"

namespace {

// Any result other than FILEIO_SUCCESS counts as refused, whatever the reason, so BackupRefused
// checks that the file exists before it asks here.
bool
WriteRefused(const char *path)
{
   return FileIO_Access(path, FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS;
}

/* A backup that exists (of an original that exists) and cannot be written. */
bool
BackupRefused(const char *backup, const char *original)
{
   // Passing NULL for the original skips this test, as the check of the configuration backup does.
   // Otherwise a backup whose original is gone raises no complaint, even when it is read-only.
   if (original != NULL && !File_Exists(original)) {
      return false;
   }
   return File_Exists(backup) && WriteRefused(backup);
}

}  // namespace

// The comparison ignores case and covers the whole word. NULL is not independent, so a disk
// without a mode word is treated like an ordinary one.
bool
UndopointIsIndependentWord(const char *word)
{
   return word != NULL && (strcasecmp(word, "independent-nonpersistent") == 0 ||
                           strcasecmp(word, "independent-persistent") == 0);
}

// Changes the configuration in memory; the caller still has to write it. The mode in each row of
// info->disks keeps the value read when the info was set up, so later code that tests row->mode
// does not see the new word.
void
UndopointSetNonIndependentModes(UndopointInfo *info, const char *mode)
{
   for (uint32_t i = 0; i < info->numDisks; i++) {
      const char *node = info->disks[i].node;
      // A missing mode reads as "persistent", so such a disk gets an explicit mode word here. The
      // independent modes are skipped because those disks take no part in the undo point.
      char *word = UndopointGetString(info, "persistent", "%s.mode", node);
      if (!UndopointIsIndependentWord(word)) {
         char *key = Str_Asprintf(NULL, "%s.mode", node);
         UndopointSetString(info, mode, key);
         free(key);
      }
      free(word);
   }
}

// Runs before anything is merged, while a refusal still leaves the disks as they were. A failed
// check clears ok but does not return, so one call appends a message for every file that stands in
// the way.
bool
UndopointVerifyFiles(UndopointInfo *info)
{
   bool ok = true;
   char *configBackup = Undopoint_ConfigBackupName(info);
   if (BackupRefused(configBackup, NULL)) {
      Msg_Append("@&!*@*@(msg.undopoint.verifyConfig)You do not have permission to write to the "
                 "file \"%s\". ", configBackup);
      ok = false;
   }
   free(configBackup);

   char *nvram = Undopoint_NvramName(info);
   char *nvramBackup = Str_Asprintf(NULL, "%s.sav", nvram);
   if (BackupRefused(nvramBackup, nvram)) {
      Msg_Append("@&!*@*@(msg.undopoint.verifyNvram)You do not have permission to write to the "
                 "file \"%s\". ", nvramBackup);
      ok = false;
   }
   free(nvram);
   free(nvramBackup);

   char *shot = Undopoint_ScreenshotName(info, false);
   char *shotBackup = Undopoint_ScreenshotName(info, true);
   if (BackupRefused(shotBackup, shot)) {
      Msg_Append("@&!*@*@(msg.undopoint.verifyScreenshot)You do not have permission to write to "
                 "the file \"%s\". ", shotBackup);
      ok = false;
   }
   free(shot);
   free(shotBackup);

   for (uint32_t i = 0; i < info->numDisks; i++) {
      const UndopointDisk *row = &info->disks[i];
      // Just the undoable disks are merged into, so no other disk has to open for the commit to go
      // ahead.
      if (row->mode != UNDOPOINT_DISK_UNDOABLE) {
         continue;
      }
      char *disk = UndopointAbsolutePath(info, row->fileName);
      DiskLibHandle handle;
      // The disk is opened and closed again at once; what counts is whether the open succeeds. The
      // handle is valid, and needs closing, on the success branch alone.
      DiskLibError err = DiskLib_Open(disk, 0, row->keyRing, &handle);
      if (DISKLIB_FAILED(err)) {
         Msg_Append("@&!*@*@(msg.undopoint.verifyDisk)Unable to open disk \"%s\" for writing: "
                    "%s.\n", disk, DiskLib_Err2String(err));
         ok = false;
      } else {
         DiskLib_Close(handle);
      }
      free(disk);
   }
   return ok;
}

// Maps the progress of one disk onto its slice of the whole. It returns true on every path, so the
// merge gets no sign of trouble from here.
bool
UndopointCombineProgress(void *data, uint64_t done, uint64_t total)
{
   UndopointProgressShare *share = (UndopointProgressShare *)data;
   // UndopointCombineUndo passes NULL when its own caller gave no progress function; the numbers
   // then go to the log.
   if (share == NULL) {
      Warning("\rCombineProgress : %10d of %10d.\n", (int32_t)done, (int32_t)total);
      return true;
   }
   // A total of zero would divide by zero, so nothing is reported for it. With a slice of 33 to 66
   // and half the work done, p is 50 and the report is 33 + 33 * 50 / 100 = 49.
   if (total > 0) {
      uint64_t p = done * 100 / total;
      share->progress(share->data, share->start + (int32_t)((share->end - share->start) * p / 100));
   }
   return true;
}

// Merges the redo logs one disk at a time, in table order, and stops at the first failure. Disks
// merged before that stay merged and their logs are already unlinked; the failing disk's log is
// not unlinked.
bool
UndopointCombineUndo(UndopointInfo *info, UndopointProgressFunc progress, void *data)
{
   // k is counted up front because each slice is a fraction of it. It cannot be zero in the
   // divisions below, since those are reached for an undoable disk, which has been counted.
   uint32_t k = 0;
   for (uint32_t i = 0; i < info->numDisks; i++) {
      k += info->disks[i].mode == UNDOPOINT_DISK_UNDOABLE;
   }
   uint32_t j = 0;
   bool mergedAny = false;
   for (uint32_t i = 0; i < info->numDisks; i++) {
      const UndopointDisk *row = &info->disks[i];
      if (row->mode != UNDOPOINT_DISK_UNDOABLE) {
         continue;
      }
      char *base = UndopointAbsolutePath(info, row->fileName);
      char *redo = UndopointAbsolutePath(info, row->redoName);
      // With three undoable disks the slices are 0 to 33, 33 to 66 and 66 to 100. Multiplying
      // before dividing keeps the end of one slice equal to the start of the next and the last end
      // at 100.
      UndopointProgressShare share = {progress, data, (int32_t)(j * 100 / k),
                                      (int32_t)((j + 1) * 100 / k)};
      j++;
      DiskLibHandle baseHandle = NULL;
      DiskLibHandle redoHandle = NULL;
      DiskLibError err = DiskLib_Open(base, 0x18, row->keyRing, &baseHandle);
      if (DISKLIB_FAILED(err)) {
         Log("Undo: UndopointCombineUndo failed to open '%s' : %s (%d).\n", base,
             DiskLib_Err2String(err), (int)err);
         // NULL marks a handle that must not be closed. The cleanup after the merge relies on
         // this, because it runs on success and on each kind of failure alike.
         baseHandle = NULL;
      } else {
         err = DiskLib_Open(redo, 0x18, row->keyRing, &redoHandle);
         if (DISKLIB_FAILED(err)) {
            Log("Undo: UndopointCombineUndo failed to open '%s' : %s (%d).\n", redo,
                DiskLib_Err2String(err), (int)err);
            redoHandle = NULL;
         } else {
            err = DiskLib_Attach(baseHandle, redoHandle);
            if (DISKLIB_FAILED(err)) {
               Log("Undo: UndopointCombineUndo failed to attach disks : %s (%d).\n",
                   DiskLib_Err2String(err), (int)err);
            } else {
               baseHandle = NULL;   // the redo handle closes both now
               err = DiskLib_Combine(redoHandle, 0, 2, UndopointCombineProgress,
                                     progress != NULL ? &share : NULL, NULL, NULL);
               if (DISKLIB_FAILED(err)) {
                  Log("Undo: UndopointCombineUndo failed to combine disks : %s (%d).\n",
                      DiskLib_Err2String(err), (int)err);
               }
            }
         }
      }
      // Both handles are closed before the log is unlinked below. After a successful attach just
      // the redo handle is left here; after a failed attach both are still separate and each is
      // closed.
      if (redoHandle != NULL) {
         DiskLib_Close(redoHandle);
      }
      if (baseHandle != NULL) {
         DiskLib_Close(baseHandle);
      }
      if (DISKLIB_FAILED(err)) {
         if (mergedAny) {
            Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
         }
         Msg_Append("@&!*@*@(msg.undopoint.combineDisksFailed)Failed to commit changes from the "
                    "redo log \"%s\" to virtual disk \"%s\"\n : %s.\n", redo, base,
                    DiskLib_Err2String(err));
         free(base);
         free(redo);
         return false;
      }
      // Reached after a successful combine, when the base disk holds the log's changes. Unlinking
      // any earlier would lose them if the merge failed.
      DiskLib_Unlink(redo, row->keyRing);
      mergedAny = true;
      free(base);
      free(redo);
   }
   return true;
}

// Removes the configuration, NVRAM and screenshot backups. A backup that does not exist is passed
// over, and one that cannot be deleted gives a warning without stopping the others, so the caller
// learns of no failure.
void
DeleteBackupFiles(UndopointInfo *info)
{
   char *nvram = Undopoint_NvramName(info);
   char *backups[3] = {Undopoint_ConfigBackupName(info), Str_Asprintf(NULL, "%s.sav", nvram),
                       Undopoint_ScreenshotName(info, true)};
   free(nvram);
   for (char *backup : backups) {
      if (File_Exists(backup) && File_Unlink(backup) != 0) {
         Warning("Undo: DeleteBackupFiles: failed to delete %s\n", backup);
      }
      free(backup);
   }
}

// The order matters: check the files, merge the disks, settle the saved state, change and write
// the configuration, then delete the backups. Each step that fails returns before the next one
// starts, so the backups are still there whenever this returns false.
bool
UndopointCommit(UndopointInfo *info, UndopointProgressFunc progress, void *data)
{
   // The commit works on the state with sequence number 0, which is also the value read when the
   // key is missing.
   if (info->seqNum != 0) {
      Log("Undo: Invalid sequence number %d. An error could have occurred.\n", info->seqNum);
      return false;
   }
   if (!UndopointVerifyFiles(info)) {
      return false;
   }
   UndopointState state = {};
   state.mask = UNDOPOINT_STATE_REDO_LOGS_PRESENT;
   Undopoint_GetState(info, &state);
   // Without redo logs there is nothing to merge, and the commit goes on to drop the saved state
   // and reset the modes.
   if (state.redoLogsPresent && !UndopointCombineUndo(info, progress, data)) {
      return false;
   }
   char *savedState = Undopoint_SavedStateName(info);
   bool ok = true;
   // The flag tells whether UndopointCreate turned a suspend file into the saved state. If so, the
   // file gets its suspend name back, so the machine can still resume; otherwise a saved state
   // left on disk is deleted.
   if (UndopointGetBool(info, false, "undopoint.restoreFromCheckpoint")) {
      char *suspend = Undopoint_SuspendFileName(info);
      if (!File_Rename(savedState, suspend)) {
         Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
         Msg_Append("@&!*@*@(msg.undopoint.renameCptFailed)Unable to rename \"%s\" to \"%s\".\n",
                    savedState, suspend);
         ok = false;
      }
      free(suspend);
   } else if (File_Exists(savedState)) {
      File_Unlink(savedState);
   }
   free(savedState);
   // Leaving here keeps the restore flag and the disk modes unchanged in the configuration,
   // because the setters come afterwards.
   if (!ok) {
      return false;
   }
   // These three calls change the dictionary alone. The file follows with WriteConfigForUndopoint,
   // so all the keys reach it in one write.
   UndopointSetBool(info, false, "undopoint.restoreFromCheckpoint");
   UndopointSetNonIndependentModes(info, "persistent");
   UndopointSetLong(info, 0, "undopoints.seqNum");
   /* A configuration that still says "undoable" would hide the merge just done. */
   if (!WriteConfigForUndopoint(info, 0)) {
      Warning("Undo: Could not write the configuration %s.\n", info->path);
      return false;
   }
   DeleteBackupFiles(info);
   return true;
}

bool
Undopoint_Delete(UndopointInfo *info, int number, UndopointProgressFunc progress, void *data)
{
   // There is a single undo point, numbered 1; any other number is refused before a file is
   // touched.
   if (number != 1) {
      Log("Undo: Only expecting one undo point.\n");
      return false;
   }
   if (!UndopointCommit(info, progress, data)) {
      Msg_Post(MSG_ERROR, "@&!*@*@(msg.undopoint.deleteUndopointFailed)An error occurred while "
                          "combining the previous snapshot.  Please correct the problem and try "
                          "again.\n");
      return false;
   }
   return true;
}
