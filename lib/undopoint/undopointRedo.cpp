/*
 * undopointRedo.cpp --
 *
 *    Finding a disk's redo log: in the redo log directory, the entry
 *    named after the disk whose parent content identifier is the disk's;
 *    for a legacy machine without that directory, "<disk>.REDO" beside
 *    the disk.  A file that carries the name but was made on top of
 *    another disk is never taken.
 */

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "diskLib.h"
#include "file.h"
#include "runtimeHooks.h"
#include "str.h"
#include "undopointInt.h"
#include "util.h"

namespace {

/* Directory entries looked at in one scan; a redo log directory is small. */
const int kMaxScanEntries = 100000;

/* False (and an empty buffer) when the text does not fit. */
bool
SetBuffer(char *buffer, size_t size, const char *text)
{
   if (size == 0) {
      return false;
   }
   if (Str_Snprintf(buffer, size, "%s", text) < 0) {
      buffer[0] = '\0';
      return false;
   }
   return true;
}

/* Scans `directory` for the redo log of `disk`; false when the scan could not run. */
bool
ScanRedoLogDir(const char *directory, const char *disk, char *buffer, size_t size,
               KeySafeUserRing *keyRing, bool *found)
{
   uint32_t diskCID = 0;
   uint32_t unused = 0;
   if (!UndopointDiskCID(disk, 5, keyRing, &diskCID, &unused)) {
      return false;
   }
   DIR *dir = opendir(directory);
   if (dir == NULL) {
      Msg_Append("@&!*@*@(msg.disk.badredodir)Cannot open redo log directory \"%s\": %s.\n",
                 directory, strerror(errno));
      return false;
   }
   char *volume = NULL;
   char *dirPart = NULL;
   char *base = NULL;
   File_SplitName(disk, &volume, &dirPart, &base);
   char *prefix = Str_Asprintf(NULL, "%s.REDO", base);
   size_t prefixLen = strlen(prefix);
   int seen = 0;
   for (struct dirent *entry = readdir(dir); entry != NULL && seen < kMaxScanEntries;
        entry = readdir(dir), seen++) {
      if (strncmp(entry->d_name, prefix, prefixLen) != 0) {
         continue;
      }
      char *candidate = Str_Asprintf(NULL, "%s/%s", directory, entry->d_name);
      uint32_t parentCID = 0;
      if (UndopointDiskCID(candidate, 1, keyRing, &unused, &parentCID) && parentCID == diskCID) {
         *found = SetBuffer(buffer, size, candidate);
         free(candidate);
         break;
      }
      free(candidate);
   }
   closedir(dir);
   free(prefix);
   free(volume);
   free(dirPart);
   free(base);
   return true;
}

}  // namespace

bool
UndopointDiskCID(const char *path, uint32_t openFlags, KeySafeUserRing *keyRing, uint32_t *cid,
                 uint32_t *parentCID)
{
   DiskLibHandle handle;
   if (DiskLib_Open(path, openFlags, keyRing, &handle) != DISKLIBERR_SUCCESS) {
      return false;
   }
   DiskLibInfo *info = NULL;
   bool ok = DiskLib_GetInfo(handle, &info) == DISKLIBERR_SUCCESS;
   if (ok) {
      *cid = info->CID;
      *parentCID = info->parentCID;
      DiskLib_FreeInfo(info);
   }
   DiskLib_Close(handle);
   return ok;
}

bool
Undopoint_FindRedoLog(UndopointInfo *info, const char *diskPath, char *buffer, size_t size,
                      KeySafeUserRing *keyRing, bool *found)
{
   *found = false;
   SetBuffer(buffer, size, "");
   bool legacy = Undopoint_IsLegacy(info);
   char *dir = NULL;
   if (legacy) {
      dir = UndopointGetString(info, NULL, "redoLogDir");
      if (dir != NULL && dir[0] == '\0') {
         free(dir);
         dir = NULL;
      }
   } else {
      dir = Undopoint_GetRedoLogDir(info);
   }
   if (dir != NULL) {
      char *full = UndopointAbsolutePath(info, dir);
      bool ok = ScanRedoLogDir(full, diskPath, buffer, size, keyRing, found);
      free(full);
      free(dir);
      return ok;
   }

   char *candidate = Str_Asprintf(NULL, "%s.%s", diskPath, "REDO");
   if (File_Exists(candidate)) {
      uint32_t diskCID = 0;
      uint32_t parentCID = 0;
      uint32_t unused = 0;
      if (UndopointDiskCID(diskPath, 5, keyRing, &diskCID, &unused) &&
          UndopointDiskCID(candidate, 1, keyRing, &unused, &parentCID) && parentCID == diskCID) {
         *found = SetBuffer(buffer, size, candidate);
      } else {
         Log("Undo: %s does not belong to %s; left alone.\n", candidate, diskPath);
      }
   } else {
      /* The name is still reported: it is where the log will be made. */
      SetBuffer(buffer, size, candidate);
   }
   free(candidate);
   return true;
}
