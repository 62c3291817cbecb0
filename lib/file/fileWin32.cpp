/*
 * fileWin32.cpp --
 *
 *    File-system queries by path on Windows.
 */

#include <stdlib.h>
#include <string.h>
#include <string>
#include <windows.h>

#include "file.h"
#include "panic.h"
#include "util.h"

// Creates, removes, lists, measures and compares files and directories by path, each call going
// straight to the system and keeping no state between calls. File_IsSameFile relies on
// FileIdentity to see through different spellings of one file. Failures come back as false or -1.
bool
File_CreateDirectory(const char *path)
{
   VERIFY(path != NULL);
   return CreateDirectoryA(path, NULL);
}

bool
File_DeleteEmptyDirectory(const char *path)
{
   VERIFY(path != NULL);
   return RemoveDirectoryA(path);
}

int
File_ListDirectory(const char *path, char ***names)
{
   VERIFY(path != NULL && names != NULL);
   // The pattern "*.*" also matches names without a dot.
   std::string pattern = std::string(path) + "\\*.*";
   WIN32_FIND_DATAA entry;
   HANDLE search = FindFirstFileA(pattern.c_str(), &entry);
   if (search == INVALID_HANDLE_VALUE) {
      return -1;
   }
   char **list = NULL;
   int count = 0, room = 0;
   do {
      // In a do-while loop, continue goes to the condition, so the search still moves on to the
      // next entry.
      if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) {
         continue;
      }
      if (count == room) {
         // Room grows 16, 32, 64 and so on. A directory without entries gives a count of 0 and a
         // NULL list; otherwise the caller frees each name and the array.
         room = room == 0 ? 16 : room * 2;
         list = (char **)Util_SafeRealloc(list, room * sizeof *list);
      }
      list[count++] = UTIL_STRDUP(entry.cFileName);
   } while (FindNextFileA(search, &entry));
   FindClose(search);
   *names = list;
   return count;
}

int64_t
File_GetSize(const char *path)
{
   WIN32_FIND_DATAA entry;
   HANDLE search = path != NULL ? FindFirstFileA(path, &entry) : INVALID_HANDLE_VALUE;
   if (search == INVALID_HANDLE_VALUE) {
      return -1;
   }
   FindClose(search);
   // The high half is widened before the shift: high 1 and low 0 give 4294967296.
   return ((int64_t)entry.nFileSizeHigh << 32) | entry.nFileSizeLow;
}

/* The volume serial and file index of `path`; false when it cannot be opened. */
static bool
FileIdentity(const char *path, bool isDirectory, BY_HANDLE_FILE_INFORMATION *info)
{
   // Access 0 is enough to query attributes without the right to read the data, and full sharing
   // avoids clashing with other openers. A directory opens only with backup semantics.
   HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, OPEN_EXISTING,
                               isDirectory ? FILE_FLAG_BACKUP_SEMANTICS : 0, NULL);
   if (handle == INVALID_HANDLE_VALUE) {
      return false;
   }
   bool ok = GetFileInformationByHandle(handle, info);
   CloseHandle(handle);
   return ok;
}

bool
File_IsSameFile(const char *path1, const char *path2)
{
   // Equal spellings count as the same file without a look at the disk, even if nothing exists
   // there.
   if (strcmp(path1, path2) == 0) {
      return true;
   }
   DWORD a1 = GetFileAttributesA(path1), a2 = GetFileAttributesA(path2);
   if (a1 == INVALID_FILE_ATTRIBUTES || a2 == INVALID_FILE_ATTRIBUTES) {
      return false;
   }
   bool dir1 = (a1 & FILE_ATTRIBUTE_DIRECTORY) != 0, dir2 = (a2 & FILE_ATTRIBUTE_DIRECTORY) != 0;
   BY_HANDLE_FILE_INFORMATION i1, i2;
   // A file index is unique only within its volume, so the serial must match as well.
   return dir1 == dir2 && FileIdentity(path1, dir1, &i1) && FileIdentity(path2, dir2, &i2) &&
          i1.dwVolumeSerialNumber == i2.dwVolumeSerialNumber &&
          i1.nFileIndexHigh == i2.nFileIndexHigh && i1.nFileIndexLow == i2.nFileIndexLow;
}

bool
File_IsNtfsVolume(const char *path)
{
   char root[MAX_PATH + 1];
   char fsName[MAX_PATH + 1];
   // Network roots are turned away before their file system is asked for, so a share on an NTFS
   // disk gives false.
   if (path == NULL || !GetVolumePathNameA(path, root, sizeof root) ||
       strncmp(root, "\\\\", 2) == 0) {
      return false;
   }
   return GetVolumeInformationA(root, NULL, 0, NULL, NULL, NULL, fsName, sizeof fsName) &&
          _stricmp(fsName, "NTFS") == 0;
}

int
File_Unlink(const char *path)
{
   return _unlink(path) == 0 ? 0 : -1;
}
