/*
 * oldLogFiles.cpp --
 *
 *    Removal of earlier runs' UI logs.
 */
#include "lui/oldLogFiles.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fileLock.h"
#include "log.h"
#include "str.h"
#include "util.h"

namespace lui {

static const char LOG_SUFFIX[] = ".log";
static const size_t LOG_PATH_MAX = 4096;

/* The prefix, then ".log" at the end (at least four characters more). */
static bool
IsOldLogName(const char *name, const std::string &prefix)
{
   const size_t len = strlen(name);
   const size_t suffixLen = sizeof LOG_SUFFIX - 1;
   return len >= prefix.size() + suffixLen &&
          strncmp(name, prefix.c_str(), prefix.size()) == 0 &&
          strcmp(name + len - suffixLen, LOG_SUFFIX) == 0;
}

void
RemoveOldLogFiles(const std::string &prefix)
{
   char *dirName = Util_GetSafeTmpDir(false);
   if (dirName == NULL) {
      return;
   }
   DIR *dir = opendir(dirName);
   if (dir != NULL) {
      struct dirent *entry;
      while ((entry = readdir(dir)) != NULL) {
         if (!IsOldLogName(entry->d_name, prefix)) {
            continue;
         }
         char path[LOG_PATH_MAX];
         int n = Str_Snprintf(path, sizeof path, "%s/%s", dirName, entry->d_name);
         if (n < 0 || size_t(n) >= sizeof path) {
            continue;
         }
         // A lock we cannot take is held by a running console: its log stays.
         if (FileLock_Lock(path, false) == 0) {
            continue;
         }
         if (FileLock_Unlock(path, false) == 1) {
            unlink(path);
         }
      }
      closedir(dir);
   }
   free(dirName);
}

/* The log path whose lock this process holds, released at exit. */
static char *gHeldLog = NULL;

static void
ReleaseHeldLogFile()
{
   if (gHeldLog != NULL) {
      (void)FileLock_Unlock(gHeldLog, false);
      free(gHeldLog);
      gHeldLog = NULL;
   }
}

void
HoldCurrentLogFile()
{
   const char *name = Log_GetFileName();
   if (name == NULL || gHeldLog != NULL) {
      return;
   }
   if (FileLock_Lock(name, false) != 1) {
      Warning("Could not lock the log file %s; another console may remove it\n", name);
      return;
   }
   gHeldLog = strdup(name);
   atexit(ReleaseHeldLogFile);
}

} // namespace lui
