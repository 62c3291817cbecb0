/*
 * undopointState.cpp --
 *
 *    What the host services publish and list of an undo point: its file
 *    names, whether it exists, its state, the numbers of the undo points
 *    a machine keeps and the legacy mode its disks add up to.
 */

#include <stdlib.h>
#include <string.h>

#include "file.h"
#include "runtimeHooks.h"
#include "str.h"
#include "undopointInt.h"
#include "util.h"

namespace {

// Derives the undo point's file names from the configuration path, the working directory and a few
// settings, and answers questions by testing which of those files exist. The name functions return
// allocated strings that the caller frees, and UndopointExistsFree joins the test and the free in
// one step. State, listing and legacy mode are worked out from the info's disk rows, its seqNum
// and these files. Apart from the rename of an outdated saved state, the code only reads.
const uint32_t kMaxListed = 100000;

// The length test comes first: without it a string shorter than the suffix would make s + n - m
// point before its start.
bool
HasSuffix(const char *s, const char *suffix)
{
   size_t n = strlen(s);
   size_t m = strlen(suffix);
   return n >= m && strcmp(s + n - m, suffix) == 0;
}

// The table is indexed by the enum's value, so its order must follow the enum. Values outside 1 to
// 5 give an empty string, which keeps a bad mode from reading past the table.
const char *
ModeWord(UndopointDiskMode mode)
{
   static const char *const words[] = {"", "persistent", "nonpersistent", "undoable",
                                       "independent-persistent", "independent-nonpersistent"};
   return mode >= 1 && mode <= 5 ? words[mode] : "";
}

}  // namespace

// Takes ownership of path and frees it, so a freshly built name can be passed straight in. NULL
// counts as a file that does not exist.
bool
UndopointExistsFree(char *path)
{
   bool exists = path != NULL && File_Exists(path);
   free(path);
   return exists;
}

// The configuration's file name without directory and known extension; the caller frees it. Both
// extensions are four characters long, so cutting four turns "box.cfg" into "box". The match is
// case-sensitive, and a name with another extension is kept whole.
char *
UndopointConfigBase(UndopointInfo *info)
{
   char *dir = NULL;
   char *base = NULL;
   File_GetPathName(info->path, &dir, &base);
   free(dir);
   if (HasSuffix(base, ".cfg") || HasSuffix(base, ".ruk")) {
      base[strlen(base) - 4] = '\0';
   }
   return base;
}

// The redo log directory when one is set, otherwise "."; either is resolved through
// UndopointAbsolutePath. Files named through InWorkingDir therefore move with that setting.
char *
UndopointWorkingDir(UndopointInfo *info)
{
   return UndopointAbsolutePath(info, info->redoLogDir != NULL ? info->redoLogDir : ".");
}

// Joins the parts with one slash: directory "/vm/redo", name "box" and extension ".rksn" give
// "/vm/redo/box.rksn".
static char *
InWorkingDir(UndopointInfo *info, const char *name, const char *extension)
{
   char *dir = UndopointWorkingDir(info);
   char *path = Str_Asprintf(NULL, "%s%s%s%s", dir, "/", name, extension);
   free(dir);
   return path;
}

static char *
BaseInWorkingDir(UndopointInfo *info, const char *extension)
{
   char *base = UndopointConfigBase(info);
   char *path = InWorkingDir(info, base, extension);
   free(base);
   return path;
}

// Appends to the full configuration path, extension included, so "box.cfg" has its backup in
// "box.cfg.sav" beside it and not in the working directory.
char *
Undopoint_ConfigBackupName(UndopointInfo *info)
{
   return Str_Asprintf(NULL, "%s%s", info->path, ".sav");
}

// Uses the "nvram" setting, with the same word as the fallback name, and resolves it through
// UndopointAbsolutePath rather than the working directory.
char *
Undopoint_NvramName(UndopointInfo *info)
{
   char *nvram = UndopointGetString(info, "nvram", "nvram");
   char *path = UndopointAbsolutePath(info, nvram != NULL ? nvram : "nvram");
   free(nvram);
   return path;
}

char *
Undopoint_ScreenshotName(UndopointInfo *info, bool backup)
{
   return BaseInWorkingDir(info, backup ? ".png.sav" : ".png");
}

char *
Undopoint_SavedStateName(UndopointInfo *info)
{
   return BaseInWorkingDir(info, ".rksn");
}

char *
Undopoint_OutdatedStateName(UndopointInfo *info)
{
   return BaseInWorkingDir(info, ".cpt");
}

// The value "RKSN" stands for no name of its own and selects the configuration's base name.
// Another value becomes the file name itself: "other" gives "other.rkss" in the working directory.
char *
Undopoint_SuspendFileName(UndopointInfo *info)
{
   char *name = UndopointGetString(info, "RKSN", "checkpoint.cptConfigName");
   char *path;
   if (name == NULL || strcmp(name, "RKSN") == 0) {
      path = BaseInWorkingDir(info, ".rkss");
   } else {
      path = InWorkingDir(info, name, ".rkss");
   }
   free(name);
   return path;
}

// A single nonpersistent or undoable disk is enough, with no file looked at; otherwise the
// configuration backup decides.
bool
Undopoint_Exists(UndopointInfo *info)
{
   for (uint32_t i = 0; i < info->numDisks; i++) {
      if (info->disks[i].mode == UNDOPOINT_DISK_NONPERSISTENT ||
          info->disks[i].mode == UNDOPOINT_DISK_UNDOABLE) {
         return true;
      }
   }
   return UndopointExistsFree(Undopoint_ConfigBackupName(info));
}

// The caller sets state->mask first, and only the fields whose bits are set are written; the
// others keep what they held.
void
Undopoint_GetState(UndopointInfo *info, UndopointState *state)
{
   uint32_t mask = state->mask;
   // Tested whatever the mask says, because both the suspend state and hasFiles depend on it.
   bool suspendFile = UndopointExistsFree(Undopoint_SuspendFileName(info));
   if (mask & UNDOPOINT_STATE_SUSPEND) {
      if (suspendFile) {
         // An existing suspend file wins. The saved state counts only when the file is there and
         // undopoint.restoreFromCheckpoint is also on.
         state->suspendState = UNDOPOINT_SUSPEND_FILE;
      } else if (UndopointExistsFree(Undopoint_SavedStateName(info)) &&
                 UndopointGetBool(info, false, "undopoint.restoreFromCheckpoint")) {
         state->suspendState = UNDOPOINT_SUSPEND_IN_UNDOPOINT;
      } else {
         state->suspendState = UNDOPOINT_SUSPEND_NONE;
      }
   }
   if (mask & UNDOPOINT_STATE_HAS_FILES) {
      bool any = suspendFile;
      for (uint32_t i = 0; i < info->numDisks && !any; i++) {
         any = info->disks[i].redoName != NULL && File_Exists(info->disks[i].redoName);
      }
      state->hasFiles = any;
   }
   if (mask & UNDOPOINT_STATE_REDO_LOGS_PRESENT) {
      // Starts true and is cleared only by an undoable disk whose redo log is missing, so a
      // machine without undoable disks reports true.
      bool all = true;
      for (uint32_t i = 0; i < info->numDisks; i++) {
         const UndopointDisk *row = &info->disks[i];
         if (row->mode == UNDOPOINT_DISK_UNDOABLE &&
             (row->redoName == NULL || !File_Exists(row->redoName))) {
            all = false;
         }
      }
      state->redoLogsPresent = all;
   }
   if (mask & UNDOPOINT_STATE_INDEPENDENT_DISKS) {
      bool any = false;
      for (uint32_t i = 0; i < info->numDisks; i++) {
         any = any || info->disks[i].mode == UNDOPOINT_DISK_INDEPENDENT_PERSISTENT ||
               info->disks[i].mode == UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT;
      }
      state->hasIndependentDisks = any;
   }
   if (mask & UNDOPOINT_STATE_AUTOREVERT) {
      state->autoRevert = Undopoint_IsAutoRevert(info);
   }
   if (mask & UNDOPOINT_STATE_BACKUP_TIME) {
      state->backupTime[0] = '\0';
      char *backup = Undopoint_ConfigBackupName(info);
      char *when = File_Exists(backup) ? File_GetModTimeString(backup) : NULL;
      // A missing backup, or a time text that does not fit, leaves an empty string rather than a
      // cut-off time.
      if (when != NULL && Str_Snprintf(state->backupTime, sizeof state->backupTime, "%s",
                                       when) < 0) {
         state->backupTime[0] = '\0';
      }
      free(when);
      free(backup);
   }
}

// Lists the existing undo points in rising order, the current one last as seqNum + 1. With seqNum
// 3 and files for 1 and 3 the result is 1, 3, 4. On success the caller frees the array; with no
// undo point it is NULL, the count is 0 and the result is still true.
bool
Undopoint_List(UndopointInfo *info, int32_t **numbers, uint32_t *count)
{
   *numbers = NULL;
   *count = 0;
   if (info == NULL || !File_Exists(info->path)) {
      Warning("Invalid undopoint info.\n");
      return false;
   }
   int32_t *list = NULL;
   uint32_t n = 0;
   uint32_t capacity = 0;
   auto append = [&](int32_t number) {
      // Room grows from 8 by doubling, so 9 entries lead to a capacity of 16. Both n and capacity
      // are captured by reference and shared with the code below.
      if (n == capacity) {
         capacity = capacity == 0 ? 8 : capacity * 2;
         list = (int32_t *)Util_SafeRealloc(list, capacity * sizeof *list);
      }
      list[n++] = number;
   };
   for (int32_t number = 1; number <= info->seqNum; number++) {
      if (!UndopointExistsFree(Undopoint_NumberedFileName(info->path, number))) {
         continue;
      }
      // Tested only once another existing undo point is found, so exactly kMaxListed numbered ones
      // still pass. The list is freed here because the caller gets none on failure.
      if (n >= kMaxListed) {
         Warning("Exceeded maximum of %d undopoints\n", (int)kMaxListed);
         free(list);
         return false;
      }
      append(number);
   }
   // One older undo point is enough for the current number to be listed; Undopoint_Exists is asked
   // only when there are none.
   if (n > 0 || Undopoint_Exists(info)) {
      append(info->seqNum + 1);
   }
   *numbers = list;
   *count = n;
   return true;
}

// Sums up the disks' modes in one value, which Undopoint_MigrateInfo uses to choose its steps. The
// checks for a non-legacy machine and for zero disks come first, so reading disks[0] below is
// valid.
UndopointLegacyMode
Undopoint_GetLegacyMode(UndopointInfo *info)
{
   if (!Undopoint_IsLegacy(info)) {
      return UNDOPOINT_LEGACY_NOT_LEGACY;
   }
   if (info->numDisks == 0) {
      return UNDOPOINT_LEGACY_NO_DISKS;
   }
   if (info->numDisks > 99) {
      return UNDOPOINT_LEGACY_INVALID;
   }
   UndopointDiskMode first = info->disks[0].mode;
   bool mixed = false;
   for (uint32_t i = 1; i < info->numDisks; i++) {
      const UndopointDisk *row = &info->disks[i];
      if (row->mode == UNDOPOINT_DISK_INDEPENDENT_PERSISTENT ||
          row->mode == UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT) {
         Warning("Undo: %s has illegal mode \"%s\" for legacy vm\n", row->fileName,
                 ModeWord(row->mode));
         return UNDOPOINT_LEGACY_INVALID;
      }
      // Each later disk is compared with the first, which is enough to find a difference:
      // persistent, persistent, undoable is mixed, while a single disk never is.
      mixed = mixed || row->mode != first;
   }
   if (mixed) {
      return UNDOPOINT_LEGACY_MIXED;
   }
   switch (first) {
   case UNDOPOINT_DISK_PERSISTENT:
      return UNDOPOINT_LEGACY_PERSISTENT;
   case UNDOPOINT_DISK_NONPERSISTENT:
      return UNDOPOINT_LEGACY_NONPERSISTENT;
   case UNDOPOINT_DISK_UNDOABLE:
      return UNDOPOINT_LEGACY_UNDOABLE;
   default:
      Warning("Undo: Undopoint_GetLegacyMode: invalid DiskMode %d\n", (int)first);
      return UNDOPOINT_LEGACY_INVALID;
   }
}

// Gives a saved state with the old ".cpt" extension the ".rksn" name that Undopoint_SavedStateName
// builds, so the other functions find it. Nothing happens when no such file exists, and a failed
// rename is only logged.
void
Undopoint_RenameOutdatedCheckpoint(UndopointInfo *info)
{
   char *outdated = Undopoint_OutdatedStateName(info);
   if (File_Exists(outdated)) {
      char *current = Undopoint_SavedStateName(info);
      if (File_Rename(outdated, current)) {
         Log("Undo: Renamed outdated %s to %s.\n", outdated, current);
      } else {
         Log("Undo: Failed to renamed outdated %s to %s.\n", outdated, current);
      }
      free(current);
   }
   free(outdated);
}
