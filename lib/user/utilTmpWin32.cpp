/*
 * utilTmpWin32.cpp --
 *
 *    The per-user safe temporary directory on Windows and private temporary
 *    files in it.
 *
 *    The directory is "<temporary directory>\tamric-<user>": on a volume that
 *    keeps access lists it is taken only when it is safe (only the user and
 *    the administrators may use it) or newly made so; otherwise, or on any
 *    doubt, a fresh random suffix is tried, up to 251 names in all.  The
 *    first path found is kept for the process, installed once by
 *    compare-and-swap so that concurrent first callers agree.
 */

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <windows.h>

#include "file.h"
#include "panic.h"
#include "random.h"
#include "str.h"
#include "util.h"
#include "w32util.h"

#define SAFE_TMP_PREFIX "tamric"
#define SAFE_TMP_RETRIES 250

static std::atomic<char *> gSafeTmpDir{nullptr};

bool
W32Util_DoesVolumeSupportAcls(const char *path)
{
   VERIFY(path != NULL);
   char *volume = NULL;
   File_SplitName(path, &volume, NULL, NULL);
   std::string root = std::string(volume) + "\\";
   free(volume);
   DWORD flags = 0;
   if (!GetVolumeInformationA(root.c_str(), NULL, 0, NULL, NULL, &flags, NULL, 0)) {
      Log("W32Util_DoesVolumeSupportAcls: GetVolumeInformation failed: %lu\n", GetLastError());
      return false;
   }
   return (flags & FILE_PERSISTENT_ACLS) != 0;
}

static W32UtilVolumeAclCheck gVolumeSupportsAcls = W32Util_DoesVolumeSupportAcls;

void
W32Util_SetVolumeAclCheckForTest(W32UtilVolumeAclCheck check)
{
   gVolumeSupportsAcls = check != NULL ? check : W32Util_DoesVolumeSupportAcls;
}

/*
 * Without access lists an existing directory is taken as it is.  A file of
 * the name also makes CreateDirectory fail with ERROR_ALREADY_EXISTS; it is
 * no directory to make temporary files in, so the next name is tried.
 */
static bool
CandidateAccepted(const char *candidate, bool aclVolume)
{
   if (!aclVolume) {
      if (CreateDirectoryA(candidate, NULL)) {
         return true;
      }
      DWORD attributes = GetFileAttributesA(candidate);
      return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
   }
   if (GetFileAttributesA(candidate) != INVALID_FILE_ATTRIBUTES) {
      return W32Util_IsDirectorySafe(candidate);
   }
   return W32Util_MakeSafeDirectory(candidate);
}

char *
Util_GetSafeTmpDir(bool usePreference)
{
   char *cached = gSafeTmpDir.load(std::memory_order_acquire);
   if (cached != NULL) {
      return UTIL_STRDUP(cached);
   }
   char *tmp = File_GetTmpDir(usePreference);
   if (tmp == NULL) {
      Warning("Util_GetSafeTmpDir: File_GetUnsafeTmpDir failed.\n");
      return NULL;
   }
   bool aclVolume = gVolumeSupportsAcls(tmp);
   char user[257] = "";   // the longest user name and its terminator
   DWORD userSize = sizeof user;
   if (!GetUserNameA(user, &userSize)) {
      Warning("Util_GetSafeTmpDir: GetUserName failed.\n");
      user[0] = '\0';
   }
   char *candidate = Str_Asprintf(NULL, "%s\\%s-%s", tmp, SAFE_TMP_PREFIX, user);
   if (candidate == NULL) {
      Warning("Util_GetSafeTmpDir: Out of memory error.\n");
      free(tmp);
      return NULL;
   }
   for (int failures = 0; !CandidateAccepted(candidate, aclVolume);) {
      if (++failures > SAFE_TMP_RETRIES) {
         Warning("Util_GetSafeTmpDir: Failed to create a safe temporary directory, path "
                 "\"%s\". The maximum number of attempts was exceeded.\n", candidate);
         free(candidate);
         free(tmp);
         return NULL;
      }
      uint32_t suffix;
      free(candidate);
      candidate = NULL;
      if (!Random_Crypto(sizeof suffix, &suffix)) {
         Warning("Util_GetSafeTmpDir: Call to Random_Crypto failed.\n");
         free(tmp);
         return NULL;
      }
      candidate = Str_Asprintf(NULL, "%s\\%s-%s-%u", tmp, SAFE_TMP_PREFIX, user, suffix);
      if (candidate == NULL) {
         Warning("Util_GetSafeTmpDir: malloc failure.\n");
         free(tmp);
         return NULL;
      }
   }
   free(tmp);
   char *expected = NULL;
   if (!gSafeTmpDir.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
      // Another thread settled first: its path serves everyone; ours stays on disk.
      free(candidate);
      candidate = expected;
   }
   return UTIL_STRDUP(candidate);
}

void
Util_ForgetSafeTmpDirForTest(void)
{
   free(gSafeTmpDir.exchange(nullptr));
}

int
Util_MakeSafeTemp(const char *name, char **tempName)
{
   *tempName = NULL;
   std::string directory, base;
   if (name != NULL && File_IsFullPath(name)) {
      const char *slash = strrchr(name, '\\');
      directory.assign(name, (size_t)(slash - name));
      base = slash + 1;
   } else {
      char *safe = Util_GetSafeTmpDir(true);
      if (safe == NULL) {
         return -1;
      }
      directory = safe;
      free(safe);
      base = name != NULL ? name : SAFE_TMP_PREFIX;
   }
   return File_CreateTempIn(directory.c_str(), base.c_str(), tempName);
}
