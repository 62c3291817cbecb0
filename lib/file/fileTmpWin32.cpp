/*
 * fileTmpWin32.cpp --
 *
 *    Path names and temporary files on Windows: full paths and their parts,
 *    the temporary directory (the preference's, else the system's, each
 *    taken only when the user may write it) and numbered temporary files.
 */

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <windows.h>

#include "file.h"
#include "panic.h"
#include "util.h"

// Takes Windows path names apart by their spelling and creates numbered temporary files.
// File_GetPathName builds on File_SplitName and joins the volume to the folder again. A temporary
// file's request runs from File_CreateTemp to File_GetTmpDir, which tries directories through
// File_GetTmpCandidate, and ends in File_CreateTempIn, which finds an unused number. Strings
// handed out are heap copies for the caller to free; NULL or -1 reports a failure.
bool
File_IsFullPath(const char *path)
{
   ASSERT(path != NULL);
   return path[0] == '\\' ||
          (isalpha((unsigned char)path[0]) && path[1] == ':' && path[2] == '\\');
}

char *
File_FullPath(const char *path)
{
   // With a NULL buffer _fullpath allocates the result itself, so the length of 0 is not a limit
   // and the caller frees what comes back. A NULL or empty path gives the current directory.
   char *full = _fullpath(NULL, path != NULL && *path != '\0' ? path : ".", 0);
   if (full == NULL) {
      Warning("File_FullPath: Couldn't _fullpath\n");
   }
   return full;
}

// Cuts the path into three adjoining pieces that give the path again when joined. "C:\a\b.txt"
// becomes "C:", "\a\" and "b.txt"; "C:b" has an empty directory. A caller passes NULL for a piece
// it does not want.
void
File_SplitName(const char *path, char **volume, char **directory, char **base)
{
   ASSERT(path != NULL);
   size_t volumeLen = 0;
   if (isalpha((unsigned char)path[0]) && path[1] == ':') {
      volumeLen = 2;
   } else if ((path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
      // "\\server\share": up to the separator after the share, if any.
      const char *p = path + 2;
      // For "\\srv\share\dir\f" the first separator counted follows "srv" and the second follows
      // "share", so the volume is "\\srv\share". With fewer separators the whole path is the
      // volume.
      for (int separators = 0; *p != '\0'; p++) {
         if ((*p == '\\' || *p == '/') && ++separators == 2) {
            break;
         }
      }
      volumeLen = (size_t)(p - path);
   }
   const char *rest = path + volumeLen;
   const char *last = NULL;
   for (const char *p = rest; *p != '\0'; p++) {
      if (*p == '\\' || *p == '/') {
         last = p;
      }
   }
   size_t dirLen = last != NULL ? (size_t)(last - rest) + 1 : 0;
   if (volume != NULL) {
      *volume = Util_SafeStrndup(path, volumeLen);
   }
   if (directory != NULL) {
      *directory = Util_SafeStrndup(rest, dirLen);
   }
   if (base != NULL) {
      *base = UTIL_STRDUP(rest + dirLen);
   }
}

void
File_GetPathName(const char *path, char **directory, char **base)
{
   char *volume = NULL, *dir = NULL;
   File_SplitName(path, &volume, &dir, base);
   size_t len = strlen(dir);
   // The root keeps its separator; any other folder loses its last one.
   if (len > 1 && (dir[len - 1] == '\\' || dir[len - 1] == '/')) {
      dir[len - 1] = '\0';
   }
   std::string joined = std::string(volume) + dir;
   free(volume);
   free(dir);
   if (directory != NULL) {
      *directory = UTIL_STRDUP(joined.c_str());
   }
}

int
File_CreateTempIn(const char *dir, const char *base, char **fileName)
{
   std::string prefix = std::string(dir) + "\\" + base;
   for (unsigned n = 0;; n++) {
      std::string name = prefix + std::to_string(n);
      // _O_EXCL makes the test for an existing name and the creation one step, so two processes
      // cannot both get the same number. A taken name fails with EEXIST and the next number is
      // tried.
      int fd = _open(name.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
      if (fd >= 0) {
         if (fileName != NULL) {
            *fileName = UTIL_STRDUP(name.c_str());
         }
         return fd;
      }
      if (errno != EEXIST) {
         Msg_Append("@&!*@*@(msg.file.maketemp.openFailed)"
                    "Failed to create temporary file \"%s\": %s.\n",
                    name.c_str(), strerror(errno));
         return -1;
      }
   }
}

int
File_CreateTemp(const char *tag, char **fileName)
{
   // A full path as the tag names both the folder and the start of the file name: "C:\x\log" leads
   // to "C:\x\log0" if that is unused.
   if (tag != NULL && File_IsFullPath(tag)) {
      const char *slash = strrchr(tag, '\\');
      std::string dir(tag, (size_t)(slash - tag));
      return File_CreateTempIn(dir.c_str(), slash + 1, fileName);
   }
   char *dir = File_GetTmpDir(true);
   if (dir == NULL) {
      return -1;
   }
   int fd = File_CreateTempIn(dir, tag != NULL ? tag : "tamric", fileName);
   free(dir);
   return fd;
}

char *
File_GetTmpCandidate(const char *path)
{
   if (path == NULL || *path == '\0') {
      return NULL;
   }
   // Environment references ("%TEMP%") are the Windows form of expansion.
   char expanded[MAX_PATH + 1];
   DWORD n = ExpandEnvironmentStringsA(path, expanded, sizeof expanded);
   // The returned length counts the terminator, so a length equal to the buffer still fits; a
   // greater one means nothing usable was stored.
   if (n == 0 || n > sizeof expanded || File_IsWritableDir(expanded) != 1) {
      return NULL;
   }
   size_t len = strlen(expanded);
   if (len > 1 && expanded[len - 1] == '\\') {
      expanded[len - 1] = '\0';
   }
   return UTIL_STRDUP(expanded);
}

char *
File_GetTmpDir(bool usePreference)
{
   if (usePreference) {
      char *pref = Preference_GetString(NULL, "tmpDirectory");
      char *dir = File_GetTmpCandidate(pref);
      free(pref);
      if (dir != NULL) {
         return dir;
      }
   }
   // The system's path in wide characters, as the thread's code page spells it.
   wchar_t wide[MAX_PATH + 1];
   char system[MAX_PATH * 2 + 1];
   // On success the count leaves out the terminator; when the buffer is too small it is the size
   // needed, hence the upper bound. The -1 below converts the terminator too.
   DWORD n = GetTempPathW(MAX_PATH + 1, wide);
   int converted = n > 0 && n <= MAX_PATH
                      ? WideCharToMultiByte(CP_THREAD_ACP, 0, wide, -1, system, sizeof system,
                                            NULL, NULL)
                      : 0;
   if (converted == 0) {
      n = GetTempPathA(sizeof system, system);
      converted = n > 0 && n < sizeof system;
   }
   char *dir = converted != 0 ? File_GetTmpCandidate(system) : NULL;
   if (dir == NULL) {
      Warning("File_GetTmpDir: Couldn't get a temporary directory\n");
   }
   return dir;
}
