/*
 * utilTmp.cpp --
 *
 *    The private per-user temporary directory, private temporary files and
 *    directories that must exist.
 *
 *    The directory lives in a shared temporary directory where anyone may
 *    have created the name first: a name is only taken over when it is a real
 *    directory (not a link) owned by this user with exactly mode 0700.
 *    Otherwise a fresh random name is tried.
 */

#include <atomic>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "panic.h"
#include "str.h"
#include "util.h"

#define SAFE_TMP_PREFIX "tamric"
#define SAFE_TMP_ATTEMPTS 250

bool
Util_MakeSureDirExists(const char *path, int mode)
{
   char *expanded = Util_ExpandString(path);
   if (expanded == NULL) {
      return false;
   }

   bool ok = false;
   struct stat st;
   if (stat(expanded, &st) != 0) {
      if (mkdir(expanded, (mode_t)mode) != 0) {
         Msg_Append("@&!*@*@(msg.util.msde.mkdir)Cannot create directory \"%s\": %s.\n",
                    expanded, Err_ErrString());
         goto out;
      }
   } else if (!S_ISDIR(st.st_mode)) {
      Msg_Append("@&!*@*@(msg.util.msde.notDir)"
                 "The path \"%s\" exists, but it is not a directory.\n", expanded);
      goto out;
   }
   if (FileIO_Access(expanded, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE |
                               FILEIO_ACCESS_EXEC) != FILEIO_SUCCESS) {
      Msg_Append("@&!*@*@(msg.util.msde.noAccess)Directory \"%s\" is not accessible: %s.\n",
                 expanded, Err_ErrString());
      goto out;
   }
   ok = true;

out:
   free(expanded);
   return ok;
}

/*
 * Creates `path` as a private directory, or takes it over when it already is
 * one of ours.
 */
static bool
TakePrivateDir(const char *path)
{
   struct stat st;
   if (mkdir(path, 0700) == 0) {
      // The process's mask may have taken bits away; we want exactly 0700.
      return chmod(path, 0700) == 0;
   }
   if (errno != EEXIST || lstat(path, &st) != 0) {
      return false;
   }
   return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

char *
Util_GetSafeTmpDir(bool usePreference)
{
   static std::atomic<char *> remembered{NULL};

   char *known = remembered.load();
   if (known != NULL) {
      return UTIL_STRDUP(known);
   }

   char *base = File_GetTmpDir(usePreference);
   if (base == NULL) {
      Warning("Util_GetSafeTmpDir: File_GetUnsafeTmpDir failed.\n");
      return NULL;
   }
   char *user = UtilGetUserName(geteuid());
   if (user == NULL) {
      Warning("Util_GetSafeTmpDir: UtilGetUserName failed.\n");
      free(base);
      return NULL;
   }

   char *dir = Str_Asprintf(NULL, "%s/%s-%s", base, SAFE_TMP_PREFIX, user);
   for (int attempt = 0; dir != NULL && !TakePrivateDir(dir); attempt++) {
      free(dir);
      dir = NULL;
      if (attempt == SAFE_TMP_ATTEMPTS) {
         Warning("Util_GetSafeTmpDir: Failed to create a safe temporary directory, "
                 "path \"%s/%s-%s\". The maximum number of attempts was exceeded.\n",
                 base, SAFE_TMP_PREFIX, user);
         break;
      }
      uint32_t suffix;
      if (getrandom(&suffix, sizeof suffix, 0) != (ssize_t)sizeof suffix) {
         Warning("Util_GetSafeTmpDir: Call to Random_Crypto failed.\n");
         break;
      }
      dir = Str_Asprintf(NULL, "%s/%s-%s-%u", base, SAFE_TMP_PREFIX, user, suffix);
      if (dir == NULL) {
         Warning("Util_GetSafeTmpDir: Out of memory error.\n");
      }
   }
   free(base);
   free(user);
   if (dir == NULL) {
      return NULL;
   }

   // Keep the first directory any thread settled on; a loser uses the
   // winner's and leaves its own empty directory behind.
   char *expected = NULL;
   if (!remembered.compare_exchange_strong(expected, dir)) {
      free(dir);
      return UTIL_STRDUP(expected);
   }
   return UTIL_STRDUP(dir);
}

int
Util_MakeSafeTemp(const char *name, char **tempName)
{
   *tempName = NULL;
   if (name != NULL && File_IsFullPath(name)) {
      char *dir = NULL, *base = NULL;
      File_GetPathName(name, &dir, &base);
      int fd = File_CreateTempIn(*dir == '\0' ? "/" : dir, base, tempName);
      free(dir);
      free(base);
      return fd;
   }

   char *dir = Util_GetSafeTmpDir(true);
   if (dir == NULL) {
      return -1;
   }
   int fd = File_CreateTempIn(dir, name != NULL ? name : SAFE_TMP_PREFIX, tempName);
   free(dir);
   return fd;
}
