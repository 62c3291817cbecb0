/*
 * snapshotSearchPath.cpp --
 *
 *    The file search path of a machine (directories separated by ";") and
 *    the configuration's own name.
 */

#include <stdlib.h>
#include <string.h>
#include <string>

#include "file.h"
#include "panic.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

/* Calls fn(entry, length) for every ";"-separated entry, empty ones too. */
template <typename Fn>
void
ForEachEntry(const char *searchPath, Fn fn)
{
   // "a;;b" gives entries of length 1, 0 and 1, and an empty path gives one empty entry.
   const char *p = searchPath;
   for (;;) {
      const char *end = strchr(p, ';');
      size_t length = end != NULL ? (size_t)(end - p) : strlen(p);
      fn(p, length);
      if (end == NULL) {
         return;
      }
      p = end + 1;
   }
}

// The entry isn't terminated by a zero, so lengths are compared first and strcmp can't be used.
bool
EntryIs(const char *entry, size_t length, const char *directory)
{
   return length == strlen(directory) && memcmp(entry, directory, length) == 0;
}

}  // namespace

bool
SnapshotSearchPathContains(const char *searchPath, const char *directory)
{
   ASSERT(searchPath != NULL && directory != NULL);
   // An empty name, or one with a separator in it, is never reported as an entry.
   if (directory[0] == '\0' || strchr(directory, ';') != NULL) {
      return false;
   }
   bool found = false;
   ForEachEntry(searchPath, [&](const char *entry, size_t length) {
      found = found || EntryIs(entry, length, directory);
   });
   return found;
}

// Puts the directory first and drops its first earlier occurrence; later duplicates stay.
// "/a;/b;/b" with "/b" becomes "/b;/a;/b". The caller frees the result.
char *
SnapshotSearchPathPrepend(const char *searchPath, const char *directory)
{
   ASSERT(searchPath != NULL && directory != NULL);
   std::string result = directory;
   bool dropped = false;
   ForEachEntry(searchPath, [&](const char *entry, size_t length) {
      if (!dropped && EntryIs(entry, length, directory)) {
         dropped = true;
         return;
      }
      result += ';';
      result.append(entry, length);
   });
   return UTIL_STRDUP(result.c_str());
}

// Cuts the name in place at its last dot, and only for these two endings in lower case: "vm.cfg"
// becomes "vm", "vm.CFG" stays.
void
SnapshotStripConfigExtension(char *name)
{
   ASSERT(name != NULL);
   char *dot = strrchr(name, '.');
   if (dot != NULL && (strcmp(dot, ".cfg") == 0 || strcmp(dot, ".ruk") == 0)) {
      *dot = '\0';
   }
}

// fullPath may be NULL when only existence matters; otherwise the caller frees the path.
bool
SnapshotFindFile(SnapshotConfigInfo *info, const char *name, char **fullPath)
{
   ASSERT(info != NULL && name != NULL);
   return File_FindFileInSearchPath(name, info->fileSearchPath, info->directory, fullPath);
}
