/*
 * snapshotCloneParams.cpp --
 *
 *    The create request of a standalone copy of an open disk: the copy
 *    keeps the disk's layout where the target volume allows it and falls
 *    back to files of at most 2 GiB where it does not.
 */

#include <string.h>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotInt.h"

namespace {

const uint64_t kOneFileLimit = 0x400000;   // sectors: 2 GiB

}  // namespace

DiskLibError
SnapshotCloneCreateParams(DiskLibHandle disk, const char *newFileName, DiskLibCreateParam *params)
{
   ASSERT(newFileName != NULL && params != NULL);
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_GetInfo(disk, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   bool fitsOneFile =
      info->capacity <= kOneFileLimit || File_VolumeSupportsLargeFiles(newFileName);
   memset(params, 0, sizeof *params);
   params->fileName = newFileName;
   params->capacity = info->capacity;
   uint32_t type = info->createType;
   if ((type == DISK_CREATETYPE_MONOLITHIC_SPARSE || type == DISK_CREATETYPE_MONOLITHIC_FLAT) &&
       fitsOneFile) {
      params->createType = type;
   } else if (type == DISK_CREATETYPE_LEGACY_SPARSE || type == DISK_CREATETYPE_LEGACY_PLAIN ||
              type == DISK_CREATETYPE_LEGACY_SAFE_RAW) {
      params->createType = DISK_CREATETYPE_LEGACY_SPARSE;
   } else if (type == DISK_CREATETYPE_MONOLITHIC_FLAT || type == DISK_CREATETYPE_SPLIT_FLAT) {
      params->createType = DISK_CREATETYPE_SPLIT_FLAT;
      Log("SnapshotClone: cloned \"%s\" as a 2 GB plain disk\n", newFileName);
   } else {
      params->createType = DISK_CREATETYPE_SPLIT_SPARSE;
      Log("SnapshotClone: cloned \"%s\" as a 2 GB sparse disk\n", newFileName);
   }
   if (params->createType == DISK_CREATETYPE_MONOLITHIC_SPARSE ||
       params->createType == DISK_CREATETYPE_SPLIT_SPARSE) {
      params->grainSize = 128;
   }
   DiskLib_FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}
