/*
 * fileVolumeWin32.cpp --
 *
 *    The volume that holds a path on Windows: its root, free space, identity
 *    and sector size.  A root is "X:\" for a drive path and "\\server\share\"
 *    for a network path.
 */

#include <stdlib.h>
#include <string.h>
#include <string>
#include <windows.h>

#include "file.h"
#include "fileIO.h"
#include "panic.h"
#include "util.h"

// Finds the volume behind a path and asks the system about it. File_GetVolumeRoot supplies the
// root for the space and identity queries, using the system's own lookup first and RootBySpelling
// when that yields nothing. The sector size query works from the spelled root instead. Roots end
// in a backslash, which the volume calls expect, and the root string belongs to the caller.
typedef BOOL (WINAPI *GetVolumePathNameFn)(LPCSTR, LPSTR, DWORD);

/* The root of a full path by its spelling; false for a network path
 * without the backslash after its server. */
static bool
RootBySpelling(const char *full, std::string *root)
{
   size_t len = strlen(full);
   VERIFY(len >= 2);
   if (full[0] == '\\' && full[1] == '\\') {
      // Skips the two leading backslashes, so "\\srv\share\d" finds the one after "srv" and then
      // the one after "share", giving "\\srv\share\". If the share ends the path, the backslash is
      // added.
      const char *server = strchr(full + 2, '\\');
      if (server == NULL) {
         Warning("No third backslash in file %s\n", full);
         return false;
      }
      const char *share = strchr(server + 1, '\\');
      *root = share != NULL ? std::string(full, (size_t)(share - full) + 1)
                            : std::string(full) + "\\";
      return true;
   }
   // A path that is neither a network nor a drive path fails this check instead of returning
   // false, so callers must pass a full path.
   VERIFY(len >= 3 && full[1] == ':' && full[2] == '\\');
   *root = std::string(full, 3);
   return true;
}

char *
File_GetVolumeRoot(const char *path)
{
   // Looked up on the first call and kept in the static; if the export is absent, the root comes
   // from the spelling.
   static GetVolumePathNameFn getVolumePathName = (GetVolumePathNameFn)GetProcAddress(
      GetModuleHandleA("kernel32.dll"), "GetVolumePathNameA");
   if (getVolumePathName != NULL) {
      char root[MAX_PATH + 1];
      if (getVolumePathName(path, root, sizeof root)) {
         return UTIL_STRDUP(root);
      }
   }
   char *full = File_FullPath(path);
   if (full == NULL) {
      return NULL;
   }
   std::string root;
   bool ok = RootBySpelling(full, &root);
   free(full);
   return ok ? UTIL_STRDUP(root.c_str()) : NULL;
}

bool
File_GetFreeSpaceEx(const char *path, uint64_t *freeToCaller, uint64_t *total,
                    uint64_t *totalFree)
{
   // All three results are required. On failure each is set to the all-ones value, which the
   // signed callers below return as -1.
   VERIFY(freeToCaller != NULL && total != NULL && totalFree != NULL);
   char *root = File_GetVolumeRoot(path);
   ULARGE_INTEGER caller, all, free_;
   bool ok = root != NULL && GetDiskFreeSpaceExA(root, &caller, &all, &free_);
   free(root);
   *freeToCaller = ok ? caller.QuadPart : (uint64_t)-1;
   *total = ok ? all.QuadPart : (uint64_t)-1;
   *totalFree = ok ? free_.QuadPart : (uint64_t)-1;
   return ok;
}

int64_t
File_GetFreeSpace(const char *path)
{
   uint64_t caller, total, totalFree;
   File_GetFreeSpaceEx(path, &caller, &total, &totalFree);
   return (int64_t)caller;
}

int64_t
File_GetCapacity(const char *path)
{
   uint64_t caller, total, totalFree;
   File_GetFreeSpaceEx(path, &caller, &total, &totalFree);
   return (int64_t)total;
}

char *
File_GetVolumeId(const char *path)
{
   char *root = File_GetVolumeRoot(path);
   if (root == NULL || (root[0] == '\\' && root[1] == '\\')) {
      return root;   // a network volume is known by its root
   }
   DWORD serial = 0;
   bool ok = GetVolumeInformationA(root, NULL, 0, &serial, NULL, NULL, NULL, 0);
   free(root);
   if (!ok) {
      return NULL;
   }
   char text[16];
   // The serial is printed as a signed number: 0xFFFFFFFE becomes "-2". The longest text,
   // "-2147483648", fits with its terminator.
   snprintf(text, sizeof text, "%d", (int)serial);
   return UTIL_STRDUP(text);
}

bool
FileIO_GetSectorSize(const char *path, uint32_t *bytesPerSector)
{
   char *full = File_FullPath(path);
   if (full == NULL) {
      return false;
   }
   std::string typed = full;
   if (typed.back() != '\\') {
      typed += '\\';
   }
   // Optical and removable drives get a fixed answer here, without a query that could depend on a
   // medium being present.
   switch (GetDriveTypeA(typed.c_str())) {
   case DRIVE_CDROM:
      free(full);
      *bytesPerSector = 2048;
      return true;
   case DRIVE_REMOVABLE:
      free(full);
      *bytesPerSector = 512;
      return true;
   default:
      break;
   }
   if (strncmp(full, "\\\\.\\", 4) == 0) {
      // A device path has no folder of its own: the current one's volume.
      free(full);
      full = File_FullPath(NULL);
      if (full == NULL) {
         return false;
      }
   }
   std::string root;
   // Tests the shape before calling RootBySpelling, whose checks would otherwise stop the program
   // on an unusual path. Once ok is true that call cannot return false, so its result is not
   // needed.
   bool network = full[0] == '\\' && full[1] == '\\';
   bool ok = network ? strchr(full + 2, '\\') != NULL
                     : strlen(full) >= 3 && full[1] == ':' && full[2] == '\\';
   if (ok) {
      RootBySpelling(full, &root);
   }
   free(full);
   DWORD sectorsPerCluster, bytes, freeClusters, clusters;
   if (!ok || !GetDiskFreeSpaceA(root.c_str(), &sectorsPerCluster, &bytes, &freeClusters,
                                 &clusters)) {
      return false;
   }
   *bytesPerSector = bytes;
   return true;
}
