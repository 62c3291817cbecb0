/*
 * diskLibDevice.h --
 *
 *    What the disk library knows of a host disk that a virtual disk maps
 *    whole ("fullDevice") or in part ("partitionedDevice"): its facts
 *    (capacity in 512-byte sectors, the drive's and the BIOS's cylinder,
 *    head and sector geometry, IDE or not), its partitions as the
 *    partition service reads them (partition.h), and the check that a
 *    partitioned-device disk still matches its device.
 *
 *    Partition lists.  Entries come in the partition service's order
 *    (start sector ascending).  Extended partitions and the links of their
 *    chain are not offered; each adds its start to the facts' table
 *    offsets (0 for the master boot record first), so that there is one
 *    offset per saved table image.  BSD slices, empty entries and entries
 *    starting at sector 0 are skipped.  An active flag other than 0 or
 *    0x80, or (on a device of fewer than 2^32 sectors) an entry reaching
 *    past the device, refuses the whole device.  A list owns its path,
 *    its entries' type names and its facts, which own the path, the
 *    offsets and the tables that the entries' `entry` fields point into.
 *
 *    Device queries go through a small table (DeviceOps) so that tests and
 *    test tools can present regular files as devices.  The same table
 *    carries the node calls (open, fstat, stat, ioctl on a descriptor) that
 *    the host-device scans make, so one table installed by a test stands
 *    for the whole host; its node slots may be NULL, and then the host's
 *    own calls serve.  Its last slot, also optional, names where a device
 *    is opened, so that a test's devices are read from its own files while
 *    a disk's description still names the device as the host does.
 *    Device_FileOps
 *    answers, for a regular file, what a SCSI disk of the file's size
 *    would.  A device that answers neither the SCSI nor the IDE identity
 *    query (a virtio, NVMe or loop device) gets a computed geometry and
 *    counts as not IDE.
 *
 *    The operations on an open virtual disk take its extents and a sector
 *    reader through the disk, so that the disk's open and information code
 *    can call them with what it has.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>

#include "aiomgr.h"
#include "diskGeo.h"
#include "diskLib.h"
#include "partition.h"

typedef struct DeviceFacts {
   uint64_t capacity;        /* sectors */
   DiskGeometry physical;
   DiskGeometry bios;
   bool isIDE;
   char *devicePath;
   int32_t numTables;
   uint64_t *tableOffsets;   /* numTables sectors */
   PartitionTable *partitionTables;
} DeviceFacts;

typedef struct DevicePartition {
   bool accessible;   /* create: chosen by the caller; information: exposed */
   uint64_t start;    /* sectors */
   uint64_t size;     /* sectors */
   char *typeName;
   const PartitionEntry *entry;   /* in facts->partitionTables */
} DevicePartition;

typedef struct DevicePartitionList DevicePartitionList;
struct DevicePartitionList {
   char *devicePath;   /* NULL for a virtual disk's list */
   int32_t numPartitions;
   DevicePartition *partitions;
   DeviceFacts *facts;   /* a virtual disk's: capacity and tables only */
};

/* One extent of a virtual disk, as the partition checks need it. */
typedef struct DeviceExtentView {
   const char *fileName;
   uint64_t numSectors;
   uint32_t type;   /* DISK_EXTENT_* */
} DeviceExtentView;

/* How device facts are asked; the first three slots are required. */
typedef struct DeviceOps {
   const char *name;
   bool (*isBlockDevice)(const char *path);
   /* A device control request on an open device; the I/O manager's answer. */
   AIOMgrError (*ioctl)(AIOMgrHandle *handle, unsigned long request, void *argument);
   /* Device nodes, as open(2), fstat(2), stat(2) and ioctl(2) answer. */
   int (*open)(const char *path, int flags);
   int (*fstat)(int fd, struct stat *st);
   int (*stat)(const char *path, struct stat *st);
   int (*nodeIoctl)(int fd, unsigned long request, void *argument);
   /*
    * Where the device the host calls `path` is opened: writes the name to
    * `out` (`size` bytes) and answers true, or answers false for the path
    * itself.  Asked for every file the library opens as a device or a flat
    * extent.
    */
   bool (*openPath)(const char *path, char *out, size_t size);
} DeviceOps;

/* The host's devices: a status query and the I/O manager's control call. */
extern const DeviceOps Device_HostOps;
/* Block devices as the host has them; regular files as SCSI disks. */
extern const DeviceOps Device_FileOps;
/* Installs `ops` (NULL: the host's) and returns the table it replaced. */
const DeviceOps *Device_SetOps(const DeviceOps *ops);

bool DeviceIsBlockDevice(const char *path);
/* The name a file or device `path` is opened by: `buf` (`size` bytes) or `path`. */
const char *DeviceOpenName(const char *path, char *buf, size_t size);

/*
 * The host kernel's version (0 major, 1 minor, 2 patch) as drivers that
 * depend on it see it: Hostinfo_OSVersion's answer unless a test stands in
 * for another kernel with Device_SetOSVersion (a negative major restores
 * the host's).
 */
int Device_OSVersion(int part);
void Device_SetOSVersion(int major, int minor, int patch);

/* The node calls through the installed table (a descriptor is closed with close(2)). */
int Device_NodeOpen(const char *path, int flags);
int Device_NodeFstat(int fd, struct stat *st);
int Device_NodeStat(const char *path, struct stat *st);
int Device_NodeIoctl(int fd, unsigned long request, void *argument);

/* Every output is required and zeroed first. */
DiskLibError DeviceGetFacts(const char *devicePath, uint64_t *capacity, DiskGeometry *physical,
                            DiskGeometry *bios, bool *isIDE);

/* The facts and partitions of a host device; *list is NULL on failure. */
DiskLibError DeviceGetPartitionList(const char *devicePath, DevicePartitionList **list);
/* The same list for the disk library's users (host commands). */
DiskLibError DiskLib_GetDevicePartitions(const char *devicePath, DevicePartitionList **list);

/*
 * The partitions of a virtual disk of `capacity` sectors whose sectors
 * `read` reads; *list is NULL on failure.
 */
DiskLibError DeviceReadPartitionList(uint64_t capacity, PartitionReadFn read, void *data,
                                     DevicePartitionList **list);

/*
 * The partition list of a partitioned-device disk's information: the
 * device named by the first extent that is a block device, each partition
 * marked accessible when a FLAT extent begins at its start.  PARTMISMATCH
 * when no extent is a device or the extents do not meet a partition.
 */
DiskLibError DeviceGetExtentPartitions(const DeviceExtentView *extents, uint32_t numExtents,
                                       DevicePartitionList **list);

/*
 * The open-time check of a partitioned-device disk: the device's
 * partitions against the ones in the disk's own tables (read through
 * `read`).  A partition the disk hides ("Tamric Hidden") matches any type.
 */
DiskLibError DeviceCheckExtentPartitions(const DeviceExtentView *extents, uint32_t numExtents,
                                         uint64_t capacity, PartitionReadFn read, void *data);

/* NULL is allowed. */
void DevicePartitionList_Free(DevicePartitionList *list);

typedef struct DiskLinkInfo DiskLinkInfo;

/* The partitions of an open virtual disk, read through the disk. */
DiskLibError DeviceGetDiskPartitionList(DiskLibHandle disk, DevicePartitionList **list);
/*
 * The open-time check: a disk whose base link is "partitionedDevice" must
 * still match its device's partitions; any other disk passes.
 */
DiskLibError DeviceCheckPartitions(DiskLibHandle disk);
/* The partition list of a "partitionedDevice" link's information. */
DiskLibError DeviceGetInfoPartitions(const DiskLinkInfo *linkInfo, DevicePartitionList **list);
