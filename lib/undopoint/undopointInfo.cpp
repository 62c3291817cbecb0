/*
 * undopointInfo.cpp --
 *
 *    The undo point record: its configuration loaded (host mode), the
 *    table of its disks with their modes, redo logs and key rings, and
 *    the flags that a legacy machine's disk modes imply.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dictionary.h"
#include "file.h"
#include "keySafe.h"
#include "msg.h"
#include "runtimeHooks.h"
#include "str.h"
#include "undopointInt.h"
#include "util.h"
#include "vmEncryptor.h"

namespace {

// These bounds limit the walk to ide0:0 through ide1:1 and scsi0:0 through scsi3:15, that is 4 +
// 64 = 68 possible nodes.
const int kIdeControllers = 2;
const int kIdeUnits = 2;
const int kScsiControllers = 4;
const int kScsiUnits = 16;
const size_t kPathSize = 4096;

struct ModeWord {
   const char *word;
   UndopointDiskMode mode;
};

// Whole words are compared, so "independent-persistent" does not match "persistent" and the order
// of the rows has no effect.
const ModeWord kModeWords[] = {
   {"persistent", UNDOPOINT_DISK_PERSISTENT},
   {"nonpersistent", UNDOPOINT_DISK_NONPERSISTENT},
   {"undoable", UNDOPOINT_DISK_UNDOABLE},
   {"independent-persistent", UNDOPOINT_DISK_INDEPENDENT_PERSISTENT},
   {"independent-nonpersistent", UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT},
};

// The word must not be NULL. When nothing matches, *mode keeps what the caller put there.
bool
ModeFromWord(const char *word, UndopointDiskMode *mode)
{
   for (const ModeWord &m : kModeWords) {
      if (strcasecmp(word, m.word) == 0) {
         *mode = m.mode;
         return true;
      }
   }
   return false;
}

// The list ends with NULL, so a new type has to go before that entry. A NULL word matches nothing.
bool
IsOneOf(const char *word, const char *const *words)
{
   for (; *words != NULL; words++) {
      if (word != NULL && strcasecmp(word, *words) == 0) {
         return true;
      }
   }
   return false;
}

/* A unit of that kind counts as a disk. */
bool
UnitIsDisk(UndopointInfo *info, const char *node, const char *const *diskTypes)
{
   // Without a "present" key the unit is taken as absent. A present unit without a device type
   // defaults to "disk", which both type lists contain.
   if (!UndopointGetBool(info, false, "%s.present", node)) {
      return false;
   }
   char *type = UndopointGetString(info, "disk", "%s.deviceType", node);
   bool disk = IsOneOf(type, diskTypes);
   free(type);
   return disk;
}

/* Hands a counted unit with a file name to the callback. */
bool
VisitUnit(UndopointInfo *info, const char *node, UndopointDiskFunc callback, void *data)
{
   // A disk without a file name is passed over and the walk goes on; it is not an error.
   char *fileName = UndopointGetString(info, NULL, "%s.fileName", node);
   bool goOn = true;
   if (fileName != NULL) {
      goOn = callback(node, fileName, data);
   }
   free(fileName);
   return goOn;
}

// What the disk walk collects for Undopoint_InitInfo. allNonpersistent starts true and one disk of
// another mode clears it, so it also stays true when no disk is found.
struct TableBuild {
   UndopointInfo *info;
   bool failed;
   bool allNonpersistent;
};

// Fills the next free row and counts it as the last step. A disk that fails leaves numDisks
// unchanged, so FreeDiskRows deals with complete rows alone. Returning false ends the walk, and
// the failed flag tells Undopoint_InitInfo why.
bool
AddDiskRow(const char *node, const char *fileName, void *data)
{
   TableBuild *build = (TableBuild *)data;
   UndopointInfo *info = build->info;
   char *modeWord = UndopointGetString(info, "persistent", "%s.mode", node);
   if (modeWord == NULL || strcasecmp(modeWord, "nonpersistent") != 0) {
      build->allNonpersistent = false;
   }
   free(modeWord);
   // A machine with more disks than the table holds is rejected as a whole. Dropping the extra
   // disks would leave them out of the undo point.
   if (info->numDisks >= UNDOPOINT_MAX_DISKS) {
      build->failed = true;
      return false;
   }
   UndopointDisk *row = &info->disks[info->numDisks];
   char *redoName = NULL;
   KeySafeUserRing *ring = NULL;
   UndopointDiskMode mode;
   if (!Undopoint_GetDiskInfo(info, node, NULL, &redoName, &mode, &ring)) {
      build->failed = true;
      return false;
   }
   // Both strings must be copied: the node name sits in a buffer the walk reuses, and VisitUnit
   // frees the file name after this returns. The key ring is handed over to the row instead.
   row->node = UTIL_STRDUP(node);
   row->fileName = UTIL_STRDUP(fileName);
   row->mode = mode;
   row->keyRing = ring;
   // For a legacy machine the lookup can name a log that is not there yet. The row keeps existing
   // logs alone, so a NULL redoName means no log on disk.
   if (redoName != NULL && File_Exists(redoName)) {
      row->redoName = redoName;
   } else {
      free(redoName);
   }
   info->numDisks++;
   return true;
}

void
FreeDiskRows(UndopointInfo *info)
{
   for (uint32_t i = 0; i < info->numDisks; i++) {
      UndopointDisk *row = &info->disks[i];
      free(row->node);
      free(row->fileName);
      free(row->redoName);
      KeySafeUserRing_Destroy(row->keyRing);
      // Clearing the row leaves no old pointers behind, so the table can be filled or freed again.
      memset(row, 0, sizeof *row);
   }
   info->numDisks = 0;
}

/* The key ring stored for a device node, or NULL. */
KeySafeUserRing *
NodeKeyRing(UndopointInfo *info, const char *node)
{
   Dictionary *dict = Undopoint_GetHostMode() ? info->dictionary : NULL;
   KeySafeUserRing *ring = NULL;
   // A non-zero result counts as no key. A ring that is returned belongs to the caller, which
   // passes it on or destroys it.
   if (dict != NULL && VMEncryptor_GetDataFileKey(dict, node, NULL, &ring) != 0) {
      ring = NULL;
   }
   return ring;
}

}  // namespace

// Versions below 7 are legacy: "6" is, "7" is not. A missing version reads as "1", and text that
// atoi turns into 0 counts as legacy as well. Outside host mode the default always applies, so the
// answer is true.
bool
Undopoint_IsLegacy(UndopointInfo *info)
{
   char *version = UndopointGetString(info, "1", "config.version");
   bool legacy = version == NULL || atoi(version) < 7;
   free(version);
   return legacy;
}

bool
Undopoint_IsAutoRevert(UndopointInfo *info)
{
   return (info->flags & UNDOPOINT_FLAG_AUTOREVERT) != 0;
}

bool
Undopoint_IsCheckpointedOnline(UndopointInfo *info)
{
   return UndopointGetBool(info, false, "undopoint.checkpointedOnline");
}

// Visits the IDE units first and then the SCSI ones, so the disk table has that order. It returns
// false when the callback stopped the walk. The node name is valid during the callback alone.
bool
UndopointForEachDisk(UndopointInfo *info, UndopointDiskFunc callback, void *data)
{
   static const char *const ideTypes[] = {"disk", "ata-hardDisk", "plainDisk", "rawDisk", NULL};
   static const char *const scsiTypes[] = {"disk", "scsi-hardDisk", "plainDisk", "rawDisk",
                                           NULL};
   char node[32];
   for (int c = 0; c < kIdeControllers; c++) {
      for (int u = 0; u < kIdeUnits; u++) {
         Str_Snprintf(node, sizeof node, "ide%d:%d", c, u);
         if (UnitIsDisk(info, node, ideTypes) && !VisitUnit(info, node, callback, data)) {
            return false;
         }
      }
   }
   for (int c = 0; c < kScsiControllers; c++) {
      // An absent SCSI controller hides all its units, even those marked present. IDE controllers
      // have no such key checked here, just their units.
      if (!UndopointGetBool(info, false, "scsi%d.present", c)) {
         continue;
      }
      for (int u = 0; u < kScsiUnits; u++) {
         Str_Snprintf(node, sizeof node, "scsi%d:%d", c, u);
         if (UnitIsDisk(info, node, scsiTypes) && !VisitUnit(info, node, callback, data)) {
            return false;
         }
      }
   }
   return true;
}

// The caller frees the result. It is the directory as written in the configuration, possibly
// relative; UndopointWorkingDir is declared for the absolute form.
char *
Undopoint_GetRedoLogDir(UndopointInfo *info)
{
   if (info->redoLogDir != NULL) {
      return UTIL_STRDUP(info->redoLogDir);
   }
   // "workingDir" is tried before "redoLogDir". A value that is empty or names no directory is
   // passed over, and with neither usable the answer is ".".
   static const char *const keys[] = {"workingDir", "redoLogDir"};
   for (const char *key : keys) {
      char *dir = UndopointGetString(info, NULL, "%s", key);
      if (dir != NULL && dir[0] != '\0') {
         char *full = UndopointAbsolutePath(info, dir);
         bool isDir = File_IsDirectory(full);
         free(full);
         if (isDir) {
            return dir;
         }
      }
      free(dir);
   }
   return UTIL_STRDUP(".");
}

// Each out pointer may be NULL when its value is not wanted. On success the caller owns the names
// and the key ring; on failure the outs are left untouched, so callers should set them beforehand.
bool
Undopoint_GetDiskInfo(UndopointInfo *info, const char *node, char **fileNameOut,
                      char **redoNameOut, UndopointDiskMode *modeOut,
                      KeySafeUserRing **keyRingOut)
{
   char *stored = UndopointGetString(info, NULL, "%s.fileName", node);
   if (stored == NULL) {
      return false;
   }
   char *fileName = UndopointAbsolutePath(info, stored);
   free(stored);

   char *modeWord = UndopointGetString(info, NULL, "%s.mode", node);
   UndopointDiskMode mode = UNDOPOINT_DISK_PERSISTENT;
   // A missing mode means persistent, but an unknown word fails the whole lookup. Through
   // AddDiskRow that also makes Undopoint_InitInfo fail.
   if (modeWord != NULL && !ModeFromWord(modeWord, &mode)) {
      Warning("Undo: Got invalid disk mode '%s' for '%s'\n", modeWord, node);
      free(modeWord);
      free(fileName);
      return false;
   }
   free(modeWord);

   KeySafeUserRing *ring = NodeKeyRing(info, node);
   char *redoName = NULL;
   if (redoNameOut != NULL) {
      char *named = UndopointGetString(info, NULL, "%s.redo", node);
      char *full = named != NULL && named[0] != '\0' ? UndopointAbsolutePath(info, named) : NULL;
      free(named);
      // The log's parent identifier must equal the disk's own. If the disk has 7 and the log names
      // 7 as parent, the log is taken; if it names 5, it belongs to other contents and the search
      // below runs instead. The unused variable takes the identifiers that are not compared.
      uint32_t diskCID = 0;
      uint32_t parentCID = 0;
      uint32_t unused = 0;
      /* A log named in the configuration is ours only when it was made on top of this disk. */
      if (full != NULL && File_Exists(full) &&
          UndopointDiskCID(fileName, 5, ring, &diskCID, &unused) &&
          UndopointDiskCID(full, 1, ring, &unused, &parentCID) && parentCID == diskCID) {
         redoName = full;
      } else {
         free(full);
         char buffer[kPathSize];
         bool found = false;
         // Searches by the disk's name when the configured log is missing or does not fit. For a
         // legacy machine a name is accepted even if no log was found, as long as it is not empty.
         if (Undopoint_FindRedoLog(info, fileName, buffer, sizeof buffer, ring, &found)) {
            if (found || (Undopoint_IsLegacy(info) && buffer[0] != '\0')) {
               redoName = UTIL_STRDUP(buffer);
            }
         }
      }
   }

   if (fileNameOut != NULL) {
      *fileNameOut = fileName;
   } else {
      free(fileName);
   }
   if (redoNameOut != NULL) {
      *redoNameOut = redoName;
   }
   if (modeOut != NULL) {
      *modeOut = mode;
   }
   if (keyRingOut != NULL) {
      *keyRingOut = ring;
   } else {
      // A ring the caller did not ask for is destroyed here, after the identifier checks and the
      // log search that needed it.
      KeySafeUserRing_Destroy(ring);
   }
   return true;
}

// Returns a complete info or NULL, never a partly built one. The caller releases it with
// Undopoint_FreeInfo. The key ring is kept by pointer and not destroyed there, so it remains the
// caller's and must outlive any use through the info.
UndopointInfo *
Undopoint_InitInfo(const char *path, KeySafeUserRing *keyRing)
{
   if (path == NULL) {
      Warning("Undo: Unable to init undopoint info: config file is NULL\n");
      return NULL;
   }
   // The zeroed memory lets Undopoint_FreeInfo run on an info that is only partly filled, as the
   // failure paths below do.
   UndopointInfo *info = (UndopointInfo *)Util_SafeCalloc(1, sizeof *info);
   info->path = UTIL_STRDUP(path);
   info->keyRing = keyRing;
   char *full = File_FullPath(path);
   char *base = NULL;
   File_GetPathName(full != NULL ? full : path, &info->directory, &base);
   free(base);
   free(full);

   if (Undopoint_GetHostMode()) {
      info->dictionary = Dictionary_Create();
      if (!Dictionary_LoadAndUnlock(info->dictionary, path, keyRing, NULL, 18)) {
         const char *messages = Msg_GetMessagesAndReset();   // kept by the message module
         Warning("Undo:Could not open config file %s: %s\n", path,
                 messages != NULL ? messages : "");
         Undopoint_FreeInfo(info);
         return NULL;
      }
   }
   // Needs the directory and the dictionary, so it follows both. The field is still NULL during
   // this call, which makes the function read the keys; later calls return a copy of the stored
   // value.
   info->redoLogDir = Undopoint_GetRedoLogDir(info);
   info->seqNum = UndopointGetLong(info, 0, "undopoints.seqNum");

   TableBuild build = {info, false, true};
   UndopointForEachDisk(info, AddDiskRow, &build);
   // The result of the walk is not enough to rely on here; the failed flag covers both a full
   // table and a disk that could not be described.
   if (build.failed) {
      Undopoint_FreeInfo(info);
      return NULL;
   }

   // A legacy machine whose disks are all "nonpersistent" gets both flags without any undo point
   // key. One disk of another mode, or version 7 and up, leaves the decision to the keys.
   bool legacyAllNonpersistent = Undopoint_IsLegacy(info) && build.allNonpersistent;
   char *action = UndopointGetString(info, NULL, "undopoint.action");
   if ((action != NULL && strcasecmp(action, "autoRevert") == 0) || legacyAllNonpersistent) {
      info->flags |= UNDOPOINT_FLAG_AUTOREVERT;
   }
   free(action);
   if (UndopointGetBool(info, false, "undopoint.protected") || legacyAllNonpersistent) {
      info->flags |= UNDOPOINT_FLAG_PROTECTED;
   }
   return info;
}

// Accepts NULL. The disk rows go with their key rings, while info->keyRing is left alone because
// it came from the caller.
void
Undopoint_FreeInfo(UndopointInfo *info)
{
   if (info == NULL) {
      return;
   }
   FreeDiskRows(info);
   Dictionary_Free(info->dictionary);
   free(info->path);
   free(info->directory);
   free(info->redoLogDir);
   free(info);
}
