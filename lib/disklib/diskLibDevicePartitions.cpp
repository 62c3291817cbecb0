/*
 * diskLibDevicePartitions.cpp --
 *
 *    The partition lists of host devices and of virtual disks, the list a
 *    partitioned-device disk's information carries, and the check that
 *    such a disk still matches its device.
 */

#include <inttypes.h>
#include <stdlib.h>
#include <strings.h>

#include "diskLibCreate.h"
#include "diskLibDeviceInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

const char kHiddenTypeName[] = "Tamric Hidden";

// The path is duplicated twice because the list and its facts each own and free a copy. A null
// path, used for virtual disks, leaves both null.
DevicePartitionList *
NewList(const char *devicePath)
{
   DevicePartitionList *list = (DevicePartitionList *)Util_SafeCalloc(1, sizeof *list);
   list->devicePath = devicePath != NULL ? UTIL_STRDUP(devicePath) : NULL;
   list->facts = (DeviceFacts *)Util_SafeCalloc(1, sizeof *list->facts);
   list->facts->devicePath = devicePath != NULL ? UTIL_STRDUP(devicePath) : NULL;
   return list;
}

// Grows the array by one for each table found; the first call works because the zeroed facts start
// with a null array and a count of zero.
void
AddTableOffset(DeviceFacts *facts, uint64_t sector)
{
   facts->tableOffsets = (uint64_t *)Util_SafeRealloc(
      facts->tableOffsets, (size_t)(facts->numTables + 1) * sizeof *facts->tableOffsets);
   facts->tableOffsets[facts->numTables++] = sector;
}

/* Reads the tables through `read` and offers the partitions a disk may map. */
DiskLibError
BuildPartitions(DevicePartitionList *list, PartitionReadFn read, void *data)
{
   // The capacity must be set in the facts before this runs. On an error the list stays partly
   // filled, and the caller releases it.
   DeviceFacts *facts = list->facts;
   PartitionTable *table = Partition_ReadTable(read, data);
   if (table == NULL) {
      Warning("DEVCREAT: Unable to read partitions from device\n");
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   }
   // Handing the table to the facts at once means that a later error return leaves it to
   // DevicePartitionList_Free.
   facts->partitionTables = table;
   AddTableOffset(facts, 0);

   uint64_t capacity = facts->capacity;
   // Counts all entries, including those skipped below, so the array is an upper bound;
   // numPartitions tells how many slots are really in use.
   uint32_t count = 0;
   for (const PartitionEntry *e = table->entries; e != NULL; e = e->next) {
      count++;
   }
   list->partitions = (DevicePartition *)Util_SafeCalloc(count, sizeof *list->partitions);

   for (const PartitionEntry *e = table->entries; e != NULL; e = e->next) {
      // A container holds further partitions and is not one to map, so just the position of its
      // table is recorded.
      if (e->tableKind == PARTITION_KIND_BIOS && Partition_IsContainer(e->tableKind, e->typeId)) {
         AddTableOffset(facts, e->start);
         continue;
      }
      // Skipping is not an error: a disk with nothing but such entries yields a successful, empty
      // list.
      if (e->tableKind != PARTITION_KIND_BIOS) {
         Log("DEVCREAT: Non-BIOS partition type encountered. Skipping.\n");
         continue;
      }
      if (e->size == 0) {
         Log("DEVCREAT: Zero size partition encountered. Skipping.\n");
         continue;
      }
      if (e->start == 0) {
         Log("DEVCREAT: Start sector 0 partition encountered. Skipping.\n");
         continue;
      }
      // Unlike the skipped entries above, a wrong active flag condemns the whole table, since it
      // suggests that the sector does not hold a partition table.
      if (e->bootIndicator != 0x80 && e->bootIndicator != 0) {
         Log("DEVCREAT: Bogus partition table detected. Invalid active flag.\n");
         return DiskLib_MakeError(DISKLIBERR_INVALIDPARTITIONTABLE, 0);
      }
      // The range test applies to capacities below 2^32 sectors. The end is computed in 64 bits so
      // it cannot wrap at 32. With a capacity of 1000, a start of 900 and a size of 100 fit
      // exactly, while a size of 101 ends at 1001 and is refused.
      if (capacity < (1ull << 32) &&
          (e->start >= capacity || e->size > capacity ||
           (uint64_t)e->start + e->size > capacity)) {
         Log("DEVCREAT: Bogus partition table detected. Invalid start/size.\n");
         return DiskLib_MakeError(DISKLIBERR_INVALIDPARTITIONTABLE, 0);
      }
      DevicePartition *p = &list->partitions[list->numPartitions++];
      p->accessible = false;
      p->start = e->start;
      p->size = e->size;
      p->typeName = UTIL_STRDUP(Partition_GetTypeName(e->tableKind, e->typeId));
      // Borrowed from the table held in the facts, so it is valid until the list is freed and must
      // not be freed by itself.
      p->entry = e;
   }

   Log("DEVCREAT: PartitionTables : %d\n", (int)facts->numTables);
   for (int32_t i = 0; i < facts->numTables; i++) {
      Log("DEVCREAT: At %" PRIu64 "\n", facts->tableOffsets[i]);
   }
   return DISKLIBERR_SUCCESS;
}

/* The first extent that is a block device names the device. */
DiskLibError
FindDevice(const DeviceExtentView *extents, uint32_t numExtents, const char **device)
{
   // The device is the borrowed name from the view, not a copy. The test goes through the
   // installed table, so with the file table a regular file qualifies too. No extents, or none
   // that qualifies, is a partition mismatch.
   for (uint32_t i = 0; i < numExtents; i++) {
      if (extents[i].fileName != NULL && DeviceIsBlockDevice(extents[i].fileName)) {
         *device = extents[i].fileName;
         Log("DEVCREAT: Found a device: %s\n", *device);
         return DISKLIBERR_SUCCESS;
      }
   }
   Log("DEVCREAT: Your disk doesn't have a single partition selected.  Please regenerate.\n");
   return DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
}

// Walks extents and partitions together, adding up extent sizes until they reach the partition's
// start. With a FLAT extent of 63 sectors, a FLAT one of 1000 and a third that is not FLAT, a
// partition at 63 meets the second extent and is accessible, while one at 1063 meets the third and
// is not.
DiskLibError
MarkAccessible(DevicePartitionList *list, const DeviceExtentView *extents, uint32_t numExtents)
{
   uint64_t running = 0;
   uint32_t next = 0;
   for (int32_t i = 0; i < list->numPartitions; i++) {
      DevicePartition *p = &list->partitions[i];
      while (next < numExtents && running < p->start) {
         running += extents[next++].numSectors;
      }
      // A start that falls inside an extent, or beyond the last one, ends up here. So does a
      // partition listed out of order, because running never goes back.
      if (running != p->start) {
         Log("DEVCREAT: Partition mismatch!\n");
         return DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
      }
      // The extent that begins at the partition's start decides alone. If the extents end exactly
      // there, next is past the array and the partition is not accessible.
      p->accessible = next < numExtents && extents[next].type == DISK_EXTENT_FLAT;
   }
   return DISKLIBERR_SUCCESS;
}

// Partitions are matched by index, so both lists must come in the same order. Start and size must
// be equal; type names are compared without regard to case.
DiskLibError
ComparePartitions(const DevicePartitionList *device, const DevicePartitionList *disk)
{
   if (device->numPartitions != disk->numPartitions) {
      Log("DEVCREAT: num Partition mismatch!\n");
      return DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
   }
   for (int32_t i = 0; i < device->numPartitions; i++) {
      const DevicePartition &a = device->partitions[i];
      const DevicePartition &b = disk->partitions[i];
      if (a.start != b.start || a.size != b.size) {
         Log("DEVCREAT: Partition start or size mismatch\n");
         return DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
      }
      // The hidden name is accepted on the disk side only: a disk may hide the type of a device's
      // partition, but the reverse is a mismatch.
      if (strcasecmp(a.typeName, b.typeName) != 0 &&
          strcasecmp(b.typeName, kHiddenTypeName) != 0) {
         Log("DEVCREAT: Partition type mismatch\n");
         return DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
      }
   }
   return DISKLIBERR_SUCCESS;
}

} // namespace

DiskLibError
DeviceGetPartitionList(const char *devicePath, DevicePartitionList **list)
{
   ASSERT(devicePath != NULL && list != NULL);
   *list = NULL;
   if (!DeviceIsBlockDevice(devicePath)) {
      Log("DEVCREAT: '%s' does not appear to be a device\n", devicePath);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   }
   AIOMgrHandle *handle = NULL;
   AIOMgrError result = DeviceOpen(devicePath, &handle);
   DiskLibError err = DISKLIBERR_SUCCESS;
   DevicePartitionList *l = NULL;
   if (AIOMGR_ERROR_KIND(result) != AIOMGR_KIND_SUCCESS) {
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, result);
   } else {
      l = NewList(devicePath);
      DeviceFacts *f = l->facts;
      // DeviceGetFacts opens and closes the device on its own; the handle opened above serves the
      // table reads.
      err = DeviceGetFacts(devicePath, &f->capacity, &f->physical, &f->bios, &f->isIDE);
      if (err != DISKLIBERR_SUCCESS) {
         free(f->devicePath);
         free(f);
         // Clearing the pointer keeps DevicePartitionList_Free below from freeing the facts a
         // second time. At this point the path is the one thing they own.
         l->facts = NULL;
      } else {
         err = BuildPartitions(l, DeviceReadSectors, handle);
      }
      AIOMgr_Close(handle);
   }
   if (err != DISKLIBERR_SUCCESS) {
      Log("DEVCREAT: Failed to get partition list of '%s': %s (%d).\n", devicePath,
          DiskLib_Err2String(err), (int)err);
      // l is still null when the open failed, which the free function accepts.
      DevicePartitionList_Free(l);
      return err;
   }
   *list = l;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DeviceReadPartitionList(uint64_t capacity, PartitionReadFn read, void *data,
                        DevicePartitionList **list)
{
   ASSERT(read != NULL && list != NULL);
   *list = NULL;
   // There is no device to ask here, so the capacity comes from the caller and the other facts
   // stay zeroed.
   DevicePartitionList *l = NewList(NULL);
   l->facts->capacity = capacity;
   DiskLibError err = BuildPartitions(l, read, data);
   if (err != DISKLIBERR_SUCCESS) {
      DevicePartitionList_Free(l);
      return err;
   }
   *list = l;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DeviceGetExtentPartitions(const DeviceExtentView *extents, uint32_t numExtents,
                          DevicePartitionList **list)
{
   ASSERT(list != NULL && (extents != NULL || numExtents == 0));
   *list = NULL;
   const char *device = NULL;
   DevicePartitionList *l = NULL;
   DiskLibError err = FindDevice(extents, numExtents, &device);
   if (err == DISKLIBERR_SUCCESS) {
      // Each step runs only if the one before succeeded, so MarkAccessible never sees a null list,
      // and a failure anywhere falls through to the one cleanup below.
      err = DeviceGetPartitionList(device, &l);
   }
   if (err == DISKLIBERR_SUCCESS) {
      err = MarkAccessible(l, extents, numExtents);
   }
   if (err != DISKLIBERR_SUCCESS) {
      Log("DEVCREAT: GetPartitionList failed: %s (%d).\n", DiskLib_Err2String(err), (int)err);
      DevicePartitionList_Free(l);
      return err;
   }
   *list = l;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DeviceCheckExtentPartitions(const DeviceExtentView *extents, uint32_t numExtents,
                            uint64_t capacity, PartitionReadFn read, void *data)
{
   ASSERT(read != NULL && (extents != NULL || numExtents == 0));
   const char *device = NULL;
   DiskLibError err = FindDevice(extents, numExtents, &device);
   if (err != DISKLIBERR_SUCCESS) {
      return err;
   }
   DevicePartitionList *onDevice = NULL;
   DevicePartitionList *onDisk = NULL;
   err = DeviceGetPartitionList(device, &onDevice);
   if (err == DISKLIBERR_SUCCESS) {
      // The disk's table is checked against the capacity of the disk, the device's against that of
      // the device, so each must be valid by itself before the two are compared.
      err = DeviceReadPartitionList(capacity, read, data, &onDisk);
   }
   if (err == DISKLIBERR_SUCCESS) {
      err = ComparePartitions(onDevice, onDisk);
   }
   // Both lists served the comparison alone. Either may still be null if an earlier step failed.
   DevicePartitionList_Free(onDevice);
   DevicePartitionList_Free(onDisk);
   return err;
}

// Accepts null and partly built lists: numPartitions covers filled slots alone, and facts may
// already be gone. The entries' pointers need no freeing of their own, since they lead into the
// table freed with the facts.
void
DevicePartitionList_Free(DevicePartitionList *list)
{
   if (list == NULL) {
      return;
   }
   for (int32_t i = 0; i < list->numPartitions; i++) {
      free(list->partitions[i].typeName);
   }
   free(list->partitions);
   if (list->facts != NULL) {
      free(list->facts->devicePath);
      free(list->facts->tableOffsets);
      Partition_FreeTable(list->facts->partitionTables);
      free(list->facts);
   }
   free(list->devicePath);
   free(list);
}
