/*
 * diskLibCreate.h --
 *
 *    The vocabulary every level of the disk library shares: create types
 *    (how a disk's files are laid out; the word is stored in every
 *    descriptor), adapter types (the word is the disk database's
 *    "adapterType"), open flags, the create request and its per-extent
 *    records, the values legacy and foreign extents keep in their own
 *    headers, the list of space that new files need per file system, and
 *    the names of a disk's extent files.
 *
 *    Extent file names, from the disk's name and an index i:
 *      split    "<base>-<word><extension>" without an index,
 *               "<base>-<word>%03d<extension>" with i + 1, the extension
 *               being the file part's last "." onwards (vm.rkdk split
 *               sparse: vm-s001.rkdk, vm-s002.rkdk, ...);
 *      legacy   the name itself for i = 0, else "<base>-%02d<extension>"
 *               with i + 1, where an extension of exactly ".REDO" takes
 *               the "." before it too (a.rkdk.REDO: a-02.rkdk.REDO).
 *    Only the file part of a name is ever split: a dot in a directory
 *    never moves a piece into another directory.
 *
 *    Encryption records and partition lists belong to the encryption and
 *    raw-device code; a create request only carries them.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "diskLib.h"
#include "diskLibLevels.h"

typedef enum DiskCreateType {
   DISK_CREATETYPE_INVALID = 0,   /* what an unknown word yields */
   DISK_CREATETYPE_CUSTOM = 1,
   DISK_CREATETYPE_MONOLITHIC_SPARSE = 2,
   DISK_CREATETYPE_MONOLITHIC_FLAT = 3,
   DISK_CREATETYPE_LEGACY_SPARSE = 4,
   DISK_CREATETYPE_LEGACY_PLAIN = 5,
   DISK_CREATETYPE_LEGACY_SAFE_RAW = 6,
   DISK_CREATETYPE_SPLIT_SPARSE = 7,
   DISK_CREATETYPE_SPLIT_FLAT = 8,
   DISK_CREATETYPE_FULL_DEVICE = 9,
   DISK_CREATETYPE_PARTITIONED_DEVICE = 10,
   DISK_CREATETYPE_SANFS = 11,
   DISK_CREATETYPE_SANFS_SPARSE = 12,
   DISK_CREATETYPE_SANFS_LEGACY = 13,
   DISK_CREATETYPE_LAST = 13,
} DiskCreateType;

/* The properties of one create type. */
typedef struct DiskCreateTypeInfo {
   const char *word;
   bool legacy;           /* a legacy child only on a legacy parent */
   bool childType;        /* may be the type of a child disk */
   bool grainedSparse;    /* data in grains */
   bool growable;
   bool ownsExtentFiles;  /* deleting the disk deletes its extent files */
   bool monolithic;       /* one data file */
   bool preallocated;     /* flat data files */
   bool sanfs;            /* always copied by reading and writing */
   bool noContentId;      /* its links report content identifier 0 */
} DiskCreateTypeInfo;

typedef enum DiskAdapterType {
   DISK_ADAPTER_INVALID = 0,   /* what an unknown word yields */
   DISK_ADAPTER_IDE = 1,
   DISK_ADAPTER_BUSLOGIC = 2,
   DISK_ADAPTER_LSILOGIC = 3,
   DISK_ADAPTER_LEGACY_DUNMORE = 4,
   DISK_ADAPTER_LAST = 4,
} DiskAdapterType;

/* Open flags, passed from the library through the chain to every extent. */
enum {
   DISKLIB_OPEN_INFO_ONLY = 0x1,     /* no I/O: extents open their headers only */
   DISKLIB_OPEN_CHAIN = 0x2,         /* follow parent names; parents open read only */
   DISKLIB_OPEN_READ_ONLY = 0x4,
   DISKLIB_OPEN_LOCK = 0x8,          /* take the descriptor's lock file */
   DISKLIB_OPEN_BUFFERED = 0x10,     /* the buffered back end of the I/O manager */
   DISKLIB_OPEN_SYNC_WRITES = 0x20,
};

/* DiskExtentAccess. */
enum {
   DISK_EXTENT_ACCESS_READ_ONLY = 1,
   DISK_EXTENT_ACCESS_READ_WRITE = 2,
   DISK_EXTENT_ACCESS_NONE = 3,
};

/* DiskExtentType. */
enum {
   DISK_EXTENT_SPARSE = 0,
   DISK_EXTENT_FLAT = 1,
   DISK_EXTENT_ZERO = 2,
   DISK_EXTENT_SANFS = 3,
   DISK_EXTENT_VPC_SPARSE = 4,
   DISK_EXTENT_NBD = 5,
   DISK_EXTENT_VPC_FLAT = 6,
   DISK_EXTENT_LEGACY_SANFS = 7,
   DISK_EXTENT_SANFS_SPARSE = 8,
   DISK_EXTENT_BLKLST = 9,
};

/* sparseLegacyType. */
enum {
   DISK_SPARSE_NEW = 1,      /* hosted sparse */
   DISK_SPARSE_LEGACY = 2,   /* legacy copy-on-write */
};

typedef struct DiskLibEncryptionInfo DiskLibEncryptionInfo;
typedef struct DevicePartitionList DevicePartitionList;

/* The header values of a new legacy copy-on-write extent. */
typedef struct DiskLibLegacyMagic {
   uint8_t isRoot;
   const char *driveType;   /* "ide" or "scsi" */
   uint32_t virtualHWVersion;
   uint32_t toolsVersion;
   uint32_t generation;
   union {
      struct {
         uint32_t totalCylinders;
         uint32_t totalHeads;
         uint32_t totalSectors;
      } root;
      struct {
         uint32_t parentGeneration;
         char parentFileName[1024];
      } child;
   };
   uint32_t diskNum;
   uint32_t numDisks;
   uint32_t totalCapacity;
   uint32_t singleCOWDiskSize;
} DiskLibLegacyMagic;

/* One extent of a new or grown disk; `type` says which half counts. */
struct DiskLibExtentCreateParam {
   const char *backingFile;
   uint32_t perm;     /* DISK_EXTENT_ACCESS_* */
   uint64_t length;   /* sectors */
   uint32_t type;     /* DISK_EXTENT_* */
   union {
      struct {
         uint64_t grainSize;
         uint64_t embeddedDescSize;   /* 0: no embedded descriptor */
         uint32_t sparseLegacyType;   /* DISK_SPARSE_* */
         DiskLibLegacyMagic *legacyMagic;
         uint8_t dynamicAllocGT;
      } sparse;
      struct {
         uint8_t allocate;            /* write the data area out */
         uint8_t create;              /* clear: an existing file or device */
         uint64_t backingFileOffset;  /* sectors */
      } flat;
   };
};

/* A create request; which fields count depends on the create type. */
struct DiskLibCreateParam {
   uint32_t adapterType;                /* DiskAdapterType */
   uint32_t createType;                 /* DiskCreateType */
   DiskLibEncryptionInfo *encryption;   /* NULL: not encrypted */
   const char *fileName;                /* the descriptor file */
   union {
      struct {
         uint32_t numExtents;
         DiskLibExtentCreateParam *extents;
      } custom;                            /* custom */
      const char *fullDevicePath;          /* fullDevice */
      DevicePartitionList *partitions;     /* partitionedDevice */
      uint64_t capacity;                   /* every other type, sectors */
   };
   union {
      uint64_t grainSize;       /* monolithicSparse, twoGbMaxExtentSparse */
      uint8_t allocate;         /* monolithicFlat, twoGbMaxExtentFlat */
      uint8_t dynamicAllocGT;   /* legacySparse */
   };
   uint8_t useDeviceSize;   /* sanfs: capacity from the device at devicePath */
   uint8_t rdm;
   uint8_t rawFlat;
   uint8_t sanfsFlag;
   uint32_t sanfsValue;
   const char *devicePath;
};

/*
 * The values a legacy or foreign extent keeps in its own header, turned
 * into a descriptor by the descriptor code.  Allocated by `getDDB`, freed
 * by its receiver with DiskLib_FreeLegacyDiskValues.
 */
struct LegacyDiskValues {
   uint32_t numDisks;
   uint32_t diskNum;
   uint64_t capacity;         /* sectors */
   uint64_t singleFileSize;   /* sectors */
   uint32_t generation;
   uint32_t toolsVersion;
   uint32_t virtualHWVersion;
   uint32_t adapterType;      /* 1 ide, 2 buslogic, 3 lsilogic */
   uint8_t isChild;
   union {
      uint32_t cylinders;
      uint32_t parentGeneration;   /* child */
   };
   union {
      uint32_t heads;
      char *parentFileName;        /* child; owned */
   };
   uint32_t sectors;
};

void DiskLib_FreeLegacyDiskValues(LegacyDiskValues *values);

/* The space new files need on one file system. */
struct DiskLibSpaceNeeded {
   char *fileSystemId;
   char *fileName;   /* one file on it */
   uint64_t sectors;
   DiskLibSpaceNeeded *next;
};

/* The record of a create type (1-13); NULL for any other value. */
const DiskCreateTypeInfo *DiskLib_CreateTypeInfo(uint32_t createType);

/* DISK_CREATETYPE_INVALID / DISK_ADAPTER_INVALID for an unknown word. */
DiskCreateType DiskLib_CreateTypeFromString(const char *word);
DiskAdapterType DiskLib_AdapterTypeFromString(const char *word);
/* A new copy of the word; a value outside the table is a programming error. */
char *DiskLib_CreateTypeToString(uint32_t createType);
char *DiskLib_AdapterTypeToString(uint32_t adapterType);

/* Adds a new file's sectors to the entry of its file system. */
void DiskLib_AddSpaceNeeded(DiskLibSpaceNeeded **list, const char *fileName, uint64_t sectors);
void DiskLib_FreeSpaceList(DiskLibSpaceNeeded *list);

/* New file names (the caller frees them). */
char *DiskLib_LegacyExtentName(const char *name, uint32_t index);
char *DiskLib_ExtentName(const char *name, const char *word, int32_t index);
/* DiskLib_ExtentName's index for a name without one. */
#define DISKLIB_EXTENT_NO_INDEX (-1)

void DiskLib_DumpCreateParams(const DiskLibCreateParam *params);
void DiskLib_DumpExtentCreateParams(const DiskLibExtentCreateParam *params);

/*
 * Creating and growing disks.  A create checks its request, the free space
 * of every file system it writes to (NOSPACE below the need plus the
 * safety margin option), makes the files through the chain and stamps the
 * new disk with its create type, a new CID, no parent, its geometry and
 * its adapter type (DiskLib_PostCreate).
 */
typedef struct DiskGeometry DiskGeometry;

DiskLibError DiskLib_Create(DiskLibCreateParam *params, DiskLibProgressFunc progress,
                            void *progressData);
DiskLibError DiskLib_Grow(const char *fileName, KeySafeUserRing *keyRing, uint64_t newCapacity,
                          DiskLibProgressFunc progress, void *progressData);
/* "geometry.cylinders" etc. (or the "geometry.bios*" keys) as decimal texts. */
DiskLibError DiskLib_SetGeometry(DiskLibHandle handle, const DiskGeometry *geometry,
                                 bool isBios);
/* biosGeometry NULL or with 0 cylinders: none is written. */
DiskLibError DiskLib_PostCreate(const char *fileName, uint32_t adapterType, uint64_t capacity,
                                const DiskGeometry *geometry, const DiskGeometry *biosGeometry,
                                uint32_t createType, KeySafeUserRing *keyRing);
DiskLibError DiskLib_CreateCustom(const DiskLibCreateParam *params, DiskLibProgressFunc progress,
                                  void *progressData);
DiskLibError DiskLib_CheckCreateSpace(const DiskLibCreateParam *params);
/* The partition-table file of a partitioned-device disk: 63 sectors per table. */
DiskLibError DiskLib_WritePartitionTableFile(const char *fileName,
                                             const DevicePartitionList *partitions);
