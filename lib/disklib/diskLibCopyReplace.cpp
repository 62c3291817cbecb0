/*
 * diskLibCopyReplace.cpp --
 *
 *    Replacing a one-file sparse disk by a copy of it (larger, for a
 *    grow).  The copy is built beside the disk, in its own directory under
 *    the temporary-copy suffix, and takes the disk's name by one rename
 *    within that directory.  Until that rename the disk's file is the
 *    original, untouched; from it on, the complete copy.  A failed copy
 *    is deleted and the original stays.
 *
 *    The copy's name is claimed under the disk's lock (diskLibTempCopy.h),
 *    held until the copy has replaced the disk.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "diskLibApiInt.h"
#include "diskLibMaintain.h"
#include "diskLibTempCopy.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace {

/* DiskLib_CopyAndReplace under the disk's lock: the handle is closed on every path. */
DiskLibError
ReplaceByCopy(DiskLibHandle handle, uint32_t adapterType, uint64_t newCapacity,
              uint64_t fileBytes, const char *fileName, const std::string &copyName,
              uint32_t grainSize, DiskLibProgressFunc progress, void *progressData)
{
   const DiskLibOptions *options = DiskLib_Options();
   const uint64_t need = fileBytes + options->createSpaceSafetyMargin * DISKLIB_SECTOR_SIZE;
   int64_t have = File_GetFreeSpace(copyName.c_str());
   if (have < 0 || (uint64_t)have < need) {
      Log("DISKLIB-LIB   : Not enough space to copy '%s': %Ld bytes free, %Ld needed.\n",
          fileName, (long long)have, (long long)need);
      uint64_t missing = have < 0 ? need : need - (uint64_t)have;
      uint64_t units = (missing + 0xFFFF) >> 16;
      DiskLib_Close(handle);
      return DiskLib_MakeError(DISKLIBERR_NOSPACE,
                               (uint32_t)(units > 0xFFFFFF ? 0xFFFFFF : units));
   }

   DiskLibCreateParam params = {};
   params.adapterType = adapterType;
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.encryption = NULL;
   params.fileName = copyName.c_str();
   params.capacity = newCapacity;
   params.grainSize = grainSize;
   DiskLibError err = DiskLib_CloneKeepCapacity(handle, &params, progress, progressData);
   /* The original was only read: the copy holds all of it whatever its close says. */
   DiskLibError closeErr = DiskLib_Close(handle);
   if (DISKLIB_FAILED(closeErr)) {
      Log("DISKLIB-LIB   : Closing '%s' after its copy: %s (%d).\n", fileName,
          DiskLib_Err2String(closeErr), (int)closeErr);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   /*
    * The copy's descriptor is embedded, so the file is the whole disk:
    * one rename in one directory swaps it in, and the original is gone
    * only with that rename.
    */
   if (rename(copyName.c_str(), fileName) != 0) {
      err = DiskLib_ErrnoToError(errno);
      Log("DISKLIB-LIB   : Failed to renamed temporary disk: %s (%d).\n",
          DiskLib_Err2String(err), (int)err);
      File_UnlinkIfExists(copyName.c_str());
      return err;
   }
   File_SyncParentDirectory(fileName);
   return DISKLIBERR_SUCCESS;
}

}  // namespace

DiskLibError
DiskLib_CopyAndReplace(DiskLibHandle handle, uint32_t adapterType, uint64_t newCapacity,
                       uint64_t fileBytes, const char *fileName, uint32_t grainSize,
                       KeySafeUserRing *keyRing, DiskLibProgressFunc progress,
                       void *progressData)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle) || fileName == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   (void)keyRing;
   if (DiskLib_GetDataCipher(handle) != NULL) {
      /* The copy is made without encryption: the data would land in clear. */
      Log("DISKLIB-LIB   : An encrypted disk is not replaced by a copy.\n");
      DiskLib_Close(handle);
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   const DiskLibOptions *options = DiskLib_Options();
   const char *suffix =
      options->tmpShrinkDefragExtension != NULL ? options->tmpShrinkDefragExtension
                                                : ".dfgshkgrw-tmp";
   const std::string copyName = std::string(fileName) + suffix;

   bool locked = false;
   DiskLibError err = DiskLibTempCopy_Claim(fileName, copyName.c_str(), &locked);
   if (DISKLIB_FAILED(err)) {
      DiskLib_Close(handle);
      return err;
   }
   err = ReplaceByCopy(handle, adapterType, newCapacity, fileBytes, fileName, copyName,
                       grainSize, progress, progressData);
   DiskLibTempCopy_Release(fileName, locked);
   return err;
}
