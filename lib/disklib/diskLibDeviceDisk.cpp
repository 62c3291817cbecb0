/*
 * diskLibDeviceDisk.cpp --
 *
 *    The partition operations on an open virtual disk: its extents as the
 *    partition checks see them, and its sectors read through the disk.
 */

#include <stdlib.h>

#include "diskLibApiInt.h"
#include "diskLibDevice.h"
#include "diskLibExtent.h"
#include "panic.h"
#include "util.h"

namespace {

/* The views point into the link information, which must outlive them. */
DeviceExtentView *
ExtentViews(const DiskLinkInfo *link)
{
   // A link with no extents still gets an array of one zeroed element, so the caller has a block
   // to pass on and to free.
   DeviceExtentView *views = static_cast<DeviceExtentView *>(
      Util_SafeCalloc(link->numExtents != 0 ? link->numExtents : 1, sizeof *views));
   for (uint32_t i = 0; i < link->numExtents; i++) {
      views[i].fileName = link->extents[i]->fileName;
      views[i].numSectors = link->extents[i]->numSectors;
      views[i].type = link->extents[i]->type;
   }
   return views;
}

// Adapts DiskLib_Read to the reader the partition code calls: data carries the disk handle, and
// the error is reduced to a bool, so the caller learns that a read failed but not why.
bool
ReadThroughDisk(void *data, uint64_t firstSector, uint32_t count, void *buffer)
{
   DiskLibHandle disk = static_cast<DiskLibHandle>(data);
   return DISKLIB_SUCCEEDED(DiskLib_Read(disk, firstSector, count, buffer, NULL, NULL));
}

}  // namespace

DiskLibError
DeviceGetDiskPartitionList(DiskLibHandle disk, DevicePartitionList **list)
{
   ASSERT(list != NULL);
   *list = NULL;
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_GetInfo(disk, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = DeviceReadPartitionList(info->capacity, ReadThroughDisk, disk, list);
   // The capacity went in by value and the list holds nothing of info, so info is freed here on
   // success and failure alike.
   DiskLib_FreeInfo(info);
   return err;
}

DiskLibError
DeviceCheckPartitions(DiskLibHandle disk)
{
   DiskChain *chain = disk->chain;
   DiskLibChainInfo *info = NULL;
   DiskLibError err = DiskChain_Ops(chain)->getInfo(chain, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Needs at least one link, since the index would wrap at zero. When this link is not a
   // partitioned device, nothing is compared and the success from getInfo is returned.
   const DiskLinkInfo *bottom = info->links[info->numLinks - 1];
   if (bottom->createType == DISK_CREATETYPE_PARTITIONED_DEVICE) {
      DeviceExtentView *views = ExtentViews(bottom);
      err = DeviceCheckExtentPartitions(views, bottom->numExtents, chain->capacity,
                                        ReadThroughDisk, disk);
      free(views);
   }
   // The views borrowed their names from info, so it is released after the check is done with
   // them.
   DiskChain_Ops(chain)->freeInfo(info);
   return err;
}

DiskLibError
DeviceGetInfoPartitions(const DiskLinkInfo *linkInfo, DevicePartitionList **list)
{
   ASSERT(linkInfo != NULL && list != NULL);
   ASSERT(linkInfo->createType == DISK_CREATETYPE_PARTITIONED_DEVICE);
   DeviceExtentView *views = ExtentViews(linkInfo);
   DiskLibError err = DeviceGetExtentPartitions(views, linkInfo->numExtents, list);
   // Just the array goes; the names belong to linkInfo, and the list holds its own copy of the
   // device path.
   free(views);
   return err;
}
