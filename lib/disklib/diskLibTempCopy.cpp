/*
 * diskLibTempCopy.cpp --
 *
 *    Claiming the name of the temporary copy a grow or a shrink builds
 *    beside a disk's file: under the disk's lock, a copy already there is
 *    a dead run's and goes.
 */

#include "diskLibTempCopy.h"
#include "file.h"
#include "fileIO.h"
#include "fileLock.h"
#include "runtimeHooks.h"

DiskLibError
DiskLibTempCopy_Claim(const char *fileName, const char *copyName, bool lockHeld, bool *locked)
{
   *locked = false;
   if (!lockHeld && DiskLib_Options()->diskLocking) {
      if (FileLock_Lock(fileName, false) != 1) {
         Log("DISKLIB-LIB   : '%s' is in use: no copy of it is made.\n", fileName);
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
