/*
 * diskLibHostPartitions.cpp --
 *
 *    The partition list of a host device, for callers outside the disk
 *    library: the device facts and the partition reader already answer
 *    it, so this only names the question.
 */

#include "diskLibDevice.h"

DiskLibError
DiskLib_GetDevicePartitions(const char *devicePath, DevicePartitionList **list)
{
   if (list == NULL) {
      return DISKLIBERR_INVAL;
   }
   *list = NULL;
   if (devicePath == NULL || *devicePath == '\0') {
      return DISKLIBERR_INVAL;
   }
   return DeviceGetPartitionList(devicePath, list);
}
