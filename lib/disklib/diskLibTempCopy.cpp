/*
 * diskLibTempCopy.cpp --
 *
 *    Claiming the name of the temporary copy a grow or a shrink builds
 *    beside a disk's file: under the disk's lock, a copy already there is
 *    a dead run's and goes.  The write locks this process's opens hold are
 *    kept by full path, because the lock file alone cannot tell this
 *    process from another live holder.
 */

#include <stdlib.h>

#include <mutex>
#include <set>
#include <string>

#include "diskLibTempCopy.h"
#include "file.h"
#include "fileIO.h"
#include "fileLock.h"
#include "runtimeHooks.h"

namespace {

std::mutex gOpenLocksMutex;
std::multiset<std::string> gOpenLocks;

std::string
FullPath(const char *fileName)
{
   char *full = File_FullPath(fileName);
   std::string path = full != NULL ? full : fileName;
   free(full);
   return path;
}

bool
HeldByAnOpen(const char *fileName)
{
   std::string path = FullPath(fileName);
   std::lock_guard<std::mutex> hold(gOpenLocksMutex);
   return gOpenLocks.count(path) != 0;
}

}  // namespace

void
DiskLibTempCopy_NoteOpenLock(const char *fileName, bool held)
{
   std::string path = FullPath(fileName);
   std::lock_guard<std::mutex> hold(gOpenLocksMutex);
   if (held) {
      gOpenLocks.insert(path);
   } else {
      auto it = gOpenLocks.find(path);
      if (it != gOpenLocks.end()) {
         gOpenLocks.erase(it);
      }
   }
}

DiskLibError
DiskLibTempCopy_Claim(const char *fileName, const char *copyName, bool *locked)
{
   *locked = false;
   if (DiskLib_Options()->diskLocking && !HeldByAnOpen(fileName)) {
      int got = FileLock_Lock(fileName, false);
      if (got != 1) {
         Log(got == 0 ? "DISKLIB-LIB   : '%s' is in use: no copy of it is made.\n"
                      : "DISKLIB-LIB   : '%s' cannot be locked: no copy of it is made.\n",
             fileName);
         return DiskLib_FileIOErrorToError(FILEIO_LOCK_FAILED);
      }
      *locked = true;
   }
   if (File_Exists(copyName)) {
      Log("DISKLIB-LIB   : Removing '%s', left by a grow or shrink that did not finish.\n",
          copyName);
      if (File_UnlinkIfExists(copyName) != 0) {
         DiskLibTempCopy_Release(fileName, *locked);
         *locked = false;
         return DiskLib_MakeError(DISKLIBERR_FILEEXISTS, 0);
      }
   }
   return DISKLIBERR_SUCCESS;
}

void
DiskLibTempCopy_Release(const char *fileName, bool locked)
{
   if (locked) {
      FileLock_Unlock(fileName, false);
   }
}
