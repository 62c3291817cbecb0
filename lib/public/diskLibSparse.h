/*
 * diskLibSparse.h --
 *
 *    The on-disk form of sparse extents: one host file holding a range of
 *    a virtual disk in fixed-size grains that are allocated when first
 *    written.  Two variants:
 *
 *    Hosted ("KDKR", sector 0, 512 bytes):
 *        header | embedded descriptor (optional) | redundant directory and
 *        tables | directory and tables | zeros up to overHead | grains
 *    Legacy copy-on-write ("COWD", sectors 0-3, 2048 bytes):
 *        header | root directory at rootOffset | tables (512 entries each,
 *        preallocated or made on demand) | grains
 *
 *    Every offset and size is in 512-byte sectors from the start of the
 *    file; every integer is little-endian and unsigned.  A directory entry
 *    is the sector of its grain table (0 in the legacy form: the table is
 *    not allocated yet); a table entry is 0 (unallocated), 1 (a zeroed
 *    grain, hosted version 2 only) or the file sector of the grain.  The
 *    redundant table of table i lies at GD[i] + rgdOffset - gdOffset.
 *
 *    Loading.  Every header field is checked before anything is computed
 *    from it or read by it; a header that breaks a rule is INVALIDDISK
 *    with a "DISKLIB-SPARSE:" log line naming the field, never an
 *    assertion or a read outside the file.  The limits beyond the format's
 *    own rules exist so that no product overflows and one grain or table
 *    fits one transfer: a grain of at most SPARSE_MAX_GRAIN_SIZE sectors,
 *    a table of at most SPARSE_MAX_GTES_PER_GT entries.
 *
 *    All transfers go through the I/O manager, synchronously, with buffers
 *    aligned to 4096 bytes.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aiomgr.h"
#include "diskLib.h"
#include "diskLibCreate.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the sparse headers are laid over the file's little-endian bytes");

#define SPARSE_MAGICNUMBER 0x524B444Bu   /* "KDKR" in file order */
#define COWDISK_MAGICNUMBER 0x44574F43u  /* "COWD" in file order */

#define SPARSE_VERSION 1
#define SPARSE_VERSION_ZEROED_GRAINS 2
#define SPARSE_MAX_VERSION 2

/* Hosted header flags. */
enum {
   SPARSEFLAG_VALID_NEWLINE_DETECTOR = 0x1,
   SPARSEFLAG_USE_REDUNDANT = 0x2,
   SPARSEFLAG_ZEROED_GTE = 0x4,
};

/* Legacy header flags. */
enum {
   COWDISK_ROOT = 0x1,
   COWDISK_CHECKCAPABLE = 0x2,
   COWDISK_INCONSISTENT = 0x4,
   COWDISK_BIG = 0x8,
   COWDISK_VERSIONED = 0x10,
};

/* Table entry meaning "a grain of zeros that hides the parent". */
#define SPARSE_GTE_ZEROED 1u

#define SPARSE_HEADER_SECTORS 1
#define COWDISK_HEADER_SECTORS 4
#define COWDISK_VERSION 3
#define COWDISK_GTES_PER_GT 512
#define COWDISK_ROOT_OFFSET 4
#define COWDISK_DEFAULT_SINGLE_SIZE 0x3FF800u
#define COWDISK_MAX_PARENT_FNAME 1024
#define COWDISK_DRIVETYPE_SIZE 8

/* Largest grain: one grain is one transfer, below 4 GiB. */
#define SPARSE_MAX_GRAIN_SIZE (1ull << 22)
/* Largest table: 4 MiB of entries. */
#define SPARSE_MAX_GTES_PER_GT (1u << 20)
/* Capacity of one extent is below this many sectors. */
#define SPARSE_MAX_CAPACITY (1ull << 32)

#pragma pack(push, 1)

typedef struct SparseExtentHeader {
   uint32_t magicNumber;
   uint32_t version;
   uint32_t flags;
   uint64_t capacity;
   uint64_t grainSize;
   uint64_t descriptorOffset;
   uint64_t descriptorSize;
   uint32_t numGTEsPerGT;
   uint64_t rgdOffset;
   uint64_t gdOffset;
   uint64_t overHead;
   uint8_t uncleanShutdown;
   uint8_t lineEndCheck[4];   /* 0x0A 0x20 0x0D 0x0A */
   uint8_t reserved[435];
} SparseExtentHeader;

typedef struct COWDiskHeader {
   uint32_t magicNumber;
   uint32_t version;
   uint32_t flags;
   uint32_t numSectors;
   uint32_t grainSize;
   uint32_t rootOffset;
   uint32_t numRootEntries;
   uint32_t freeSector;
   union {
      struct {
         uint32_t cylinders;
         uint32_t heads;
         uint32_t sectors;
      } root;
      struct {
         char parentFileName[COWDISK_MAX_PARENT_FNAME];
         uint32_t parentGeneration;
      } child;
   } u;
   uint32_t generation;
   char name[60];
   char description[512];
   uint32_t savedGeneration;
   char driveType[COWDISK_DRIVETYPE_SIZE];
   uint32_t diskNum;
   uint32_t numDisks;
   uint32_t totalCylinders;
   uint32_t totalHeads;
   uint32_t totalSectors;
   uint32_t totalCapacity;
   uint32_t sequenceNumber;
   uint32_t singleCOWDiskSize;
   uint32_t virtualHWVersion;
   uint32_t toolsVersion;
   uint8_t reserved[360];
} COWDiskHeader;

#pragma pack(pop)

static_assert(sizeof(SparseExtentHeader) == 512, "hosted header is one sector");
static_assert(offsetof(SparseExtentHeader, numGTEsPerGT) == 44, "hosted header layout");
static_assert(offsetof(SparseExtentHeader, overHead) == 64, "hosted header layout");
static_assert(offsetof(SparseExtentHeader, lineEndCheck) == 73, "hosted header layout");
static_assert(sizeof(COWDiskHeader) == 2048, "legacy header is four sectors");
static_assert(offsetof(COWDiskHeader, u.child.parentGeneration) == 0x420, "legacy layout");
static_assert(offsetof(COWDiskHeader, generation) == 0x424, "legacy header layout");
static_assert(offsetof(COWDiskHeader, savedGeneration) == 0x664, "legacy header layout");
static_assert(offsetof(COWDiskHeader, toolsVersion) == 0x694, "legacy header layout");

/*
 * The arithmetic of one extent's tables.  Sizes in sectors; the directory
 * has numGTs entries.
 */
typedef struct SparseGeometry {
   uint64_t capacity;
   uint64_t grainSize;
   uint32_t numGTEsPerGT;
   uint32_t numGTs;
   uint32_t gdSectors;
   uint32_t gtSectors;
   uint64_t metadataSectors;   /* gdSectors alone when tables come on demand */
} SparseGeometry;

/*
 * Fills `geo`; false when the values break a rule (capacity not below
 * 2^32, grain size not a power of two within 1..SPARSE_MAX_GRAIN_SIZE,
 * entries per table not a power of two whose bytes are a multiple of 512,
 * or above SPARSE_MAX_GTES_PER_GT).
 */
bool SparseGeometry_Init(SparseGeometry *geo, uint64_t capacity, uint64_t grainSize,
                         uint32_t numGTEsPerGT, bool tablesOnDemand);
/* The directory and table index of extent sector `sector` (below capacity). */
uint32_t SparseGeometry_GDIndex(const SparseGeometry *geo, uint64_t sector);
uint32_t SparseGeometry_GTIndex(const SparseGeometry *geo, uint64_t sector);
/* The file sector of extent sector `sector` in the grain at `gte` (> 1). */
uint64_t SparseGeometry_FileSector(const SparseGeometry *geo, uint32_t gte, uint64_t sector);
/* Sectors in front of the first grain of a hosted create. */
uint64_t SparseGeometry_Overhead(const SparseGeometry *geo, uint64_t descriptorSize);

/*
 * One loaded extent: which header it has (exactly one of the two is set),
 * the geometry the header gives, where its directories lie, and its grain
 * directory as read and checked at load.
 */
typedef struct SparseMeta {
   uint32_t kind;                 /* DISK_SPARSE_NEW or DISK_SPARSE_LEGACY */
   SparseExtentHeader *hosted;
   COWDiskHeader *legacy;
   SparseGeometry geo;
   uint64_t gdOffset;             /* legacy: rootOffset */
   uint64_t rgdOffset;            /* legacy: 0 */
   uint64_t fileSectors;          /* whole sectors of the file at load */
   uint32_t *gd;                  /* geo.numGTs entries */
} SparseMeta;

/*
 * The hosted header at byte `offset`, in a new zeroed buffer the caller
 * frees.  INVAL (and no buffer) when the magic is not "KDKR"; IOMGR when
 * the read fails.
 */
DiskLibError SparseHeader_Read(AIOMgrHandle *handle, uint64_t offset,
                               SparseExtentHeader **header);
/*
 * The embedded descriptor of the hosted header at sector `headerSector`:
 * byte offset, byte size and the capacity; false when the header cannot
 * be read or its descriptor fields lie outside the file.
 */
bool SparseHeader_GetDescriptorInfo(AIOMgrHandle *handle, uint64_t headerSector,
                                    uint64_t *descOffset, uint64_t *descSize,
                                    uint64_t *capacity);
/*
 * The legacy header when the file holds at least 2048 bytes that begin
 * with "COWD"; success with *header NULL otherwise.  IOMGR when the size
 * query or the read fails.
 */
DiskLibError COWDHeader_Read(AIOMgrHandle *handle, COWDiskHeader **header);
/* diskNum and numDisks of the legacy header in the file; false when none. */
bool COWDHeader_GetDiskNumbers(AIOMgrHandle *handle, uint32_t *diskNum, uint32_t *numDisks);
/*
 * The capacity of a legacy extent that starts at `startSector` within its
 * disk (BIG: the total less the start, capped at singleCOWDiskSize; else
 * the geometry or numSectors); false when the fields give none (a start
 * beyond the total, a geometry that does not fit 32 bits).
 */
bool COWDHeader_GetCapacity(const COWDiskHeader *header, uint64_t startSector,
                            uint64_t *capacity);

/*
 * Reads and checks the header of the file (hosted first, then legacy),
 * then the grain directory, as an open does.  `startSector` is where a
 * legacy extent starts within its disk.  INVALIDDISK for no header or a
 * field that breaks a rule, UNSUPPORTEDDISKVERSION for a hosted version
 * above 2, IOMGR for a failed transfer.  Free with SparseMeta_Free.
 */
DiskLibError SparseMeta_Load(AIOMgrHandle *handle, uint64_t startSector, SparseMeta **meta);
void SparseMeta_Free(SparseMeta *meta);

/*
 * Writes the header at sector 0 (512 or 2048 bytes); a legacy header's
 * freeSector takes the file's current end first.
 */
DiskLibError SparseHeader_Write(AIOMgrHandle *handle, SparseMeta *meta);
/* One grain table (numGTEsPerGT entries) at file sector `sector`. */
DiskLibError SparseGT_Read(AIOMgrHandle *handle, const SparseMeta *meta, uint64_t sector,
                           uint32_t *gt);
DiskLibError SparseGT_Write(AIOMgrHandle *handle, const SparseMeta *meta, uint64_t sector,
                            const uint32_t *gt);
/*
 * The directory (or the hosted form's redundant copy; INVAL for a legacy
 * extent) into a new array of numGTs entries.
 */
DiskLibError SparseGD_Read(AIOMgrHandle *handle, const SparseMeta *meta, bool redundant,
                           uint32_t **gd);

/* INVAL when a sparse create request breaks a rule, in the documented order. */
DiskLibError SparseCreate_CheckParams(const DiskLibExtentCreateParam *params);
/*
 * Writes the whole layout of a new extent into the empty file behind
 * `handle`: header, zeroed descriptor area, directories and zeroed tables
 * (hosted: redundant copy first, then zeros up to overHead).  The zeroed
 * tables are not written: the file is extended past them, so they read
 * as zeros without costing a write.  The request
 * is checked first; `numGTEsPerGT` and `redundant` are the library's
 * options for the hosted kind.
 */
DiskLibError SparseCreate_WriteLayout(AIOMgrHandle *handle,
                                      const DiskLibExtentCreateParam *params,
                                      uint32_t numGTEsPerGT, bool redundant);

/* Synchronous transfers of whole buffers at a byte offset. */
DiskLibError Sparse_ReadBytes(AIOMgrHandle *handle, uint64_t offset, void *buffer,
                              size_t length);
DiskLibError Sparse_WriteBytes(AIOMgrHandle *handle, uint64_t offset, const void *buffer,
                               size_t length);
/* Writes `length` bytes of `data` (a header in memory) through an aligned copy. */
DiskLibError Sparse_WriteCopy(AIOMgrHandle *handle, uint64_t offset, const void *data,
                              size_t length);
/* A zeroed buffer aligned to 4096 bytes (free()); NULL only for length 0. */
void *Sparse_AllocAligned(size_t length);

/*
 * The caches of an open sparse extent.  Single-threaded: called only from
 * the thread that issues and completes the extent's I/O; nothing locks.
 *
 * GCache: `count` slots of `blockSize` bytes, indexed by number.  A slot
 * is empty, holds a private block, or holds the marker of the one shared
 * all-zero block.  Every block is zero-filled and aligned to 4096 bytes.
 * There is no eviction and no size limit: a present slot stays present
 * until the cache is destroyed (or, for a table whose read failed, until
 * GTCache_LoadFailed empties it).  Pin counts are 8 bits; a violated
 * precondition (loading a present slot, unpinning an unpinned one,
 * destroying with pins or waiters left) stops the process.
 */
typedef struct GCacheParams {
   uint32_t reserved;   /* 0 */
   uint32_t count;
   uint32_t blockSize;
} GCacheParams;

typedef struct GCache GCache;
/* Starts filling a newly loaded block; its result is GCache_Load's. */
typedef void *(*GCacheLoadFunc)(void *data, void *block);

GCache *GCache_Create(const GCacheParams *params);
void GCache_Destroy(GCache *cache);
/* A new zeroed block in the empty slot; callback(data, block), or the block without one. */
void *GCache_Load(GCache *cache, uint32_t index, GCacheLoadFunc callback, void *data);
/* The slot's block (the shared block for the marker), or NULL when empty. */
void *GCache_Get(GCache *cache, uint32_t index);
/* The slot's private block; a marker slot gets a zeroed private copy first. */
void *GCache_GetWritable(GCache *cache, uint32_t index);
bool GCache_IsPresent(const GCache *cache, uint32_t index);
uint8_t GCache_Pin(GCache *cache, uint32_t index);
uint8_t GCache_Unpin(GCache *cache, uint32_t index);
bool GCache_IsPinned(const GCache *cache, uint32_t index);
/* A private block of zeros is freed and the slot shares the zero block. */
void GCache_ReleaseIfZero(GCache *cache, uint32_t index);
/* Frees the slot's private block (unpinned); the slot is empty again. */
void GCache_Drop(GCache *cache, uint32_t index);

/*
 * GTCache: one GCache block per grain table (numGTEsPerGT entries), a
 * valid flag per table, and the requests waiting for a table being read.
 */
typedef struct GTCache GTCache;
typedef void (*GTCacheWaiterFunc)(void *data);

GTCache *GTCache_Create(const SparseGeometry *geo);
void GTCache_Destroy(GTCache *cache);
void *GTCache_Load(GTCache *cache, uint32_t index, GCacheLoadFunc callback, void *data);
/* A present, zero-filled block for a table made now or read in bulk. */
uint32_t *GTCache_New(GTCache *cache, uint32_t index);
bool GTCache_IsPresent(const GTCache *cache, uint32_t index);
bool GTCache_IsValid(const GTCache *cache, uint32_t index);
void GTCache_SetValid(GTCache *cache, uint32_t index);
void GTCache_ClearValid(GTCache *cache, uint32_t index);
uint8_t GTCache_Pin(GTCache *cache, uint32_t index);
uint8_t GTCache_Unpin(GTCache *cache, uint32_t index);
void GTCache_ReleaseIfZero(GTCache *cache, uint32_t index);
/* The table's writable block, to write it to disk. */
uint32_t *GTCache_GetBlock(GTCache *cache, uint32_t index);
uint32_t GTCache_GetGTE(GTCache *cache, uint32_t index, uint32_t gte);
void GTCache_SetGTE(GTCache *cache, uint32_t index, uint32_t gte, uint32_t value);
/* Only over an unallocated or zeroed entry. */
void GTCache_SetNewGTE(GTCache *cache, uint32_t index, uint32_t gte, uint32_t value);

enum {
   GTCACHE_LOOKUP_FOUND = 0,
   GTCACHE_LOOKUP_LOADING = 1,   /* present, not valid: being read */
   GTCACHE_LOOKUP_ABSENT = 2,
};
enum {
   GTCACHE_GRAIN_ALLOCATED = 0,
   GTCACHE_GRAIN_UNALLOCATED = 1,
   GTCACHE_GRAIN_ZEROED = 2,
};
/* Where extent sector `sector` stands; *state is set only when FOUND. */
int GTCache_Lookup(GTCache *cache, uint64_t sector, uint32_t *state);

void GTCache_AddWaiter(GTCache *cache, uint32_t index, GTCacheWaiterFunc callback, void *data);
bool GTCache_HasWaiters(const GTCache *cache, uint32_t index);
/* Only for a valid table: resumes its waiters, oldest first. */
void GTCache_WakeWaiters(GTCache *cache, uint32_t index);
/*
 * The read of table `index` failed: its block is dropped (never taken as
 * the table) and its waiters resume, oldest first; each finds the table
 * absent and reads it again.
 */
void GTCache_LoadFailed(GTCache *cache, uint32_t index);

/* GDCache: the grain directory as read at open. */
typedef struct GDCache {
   uint32_t numEntries;
   uint32_t *entries;
} GDCache;

DiskLibError GDCache_Create(AIOMgrHandle *handle, const SparseMeta *meta, GDCache **cache);
uint32_t GDCache_Get(const GDCache *cache, uint32_t index);
bool GDCache_IsPresent(const GDCache *cache, uint32_t index);
/* Only over an entry of 0 (legacy tables made on demand). */
void GDCache_Set(GDCache *cache, uint32_t index, uint32_t sector);
/* The sector of the redundant copy of the table at `gde`. */
uint32_t GDCache_RedundantSector(const SparseMeta *meta, uint32_t gde);
void GDCache_Destroy(GDCache *cache);

/*
 * Reads every grain table of the extent, in runs of up to 32 tables whose
 * directory entries follow each other on disk (entry k + 1 = entry k +
 * gtSectors), one vectored read per run.  With a cache, each table not
 * yet present is read into a new block of the cache and marked valid
 * (a table already present is used as it is); without one, into a
 * temporary buffer.  A legacy table whose directory entry is 0 is
 * presented as zeros.  `fn` sees every table in index order; its failure
 * stops the walk.  A failed read logs, drops the run's new blocks and
 * returns the error.
 */
typedef DiskLibError (*GTCacheTableFunc)(void *data, uint32_t index, const uint32_t *gt);
DiskLibError GTCache_ReadAll(AIOMgrHandle *handle, const SparseMeta *meta, const GDCache *gd,
                             GTCache *cache, GTCacheTableFunc fn, void *data);

/*
 * Tests: replaces the rename that puts a defragmented or shrunk copy in
 * place of its extent file (NULL restores File_Rename).
 */
void SparseExtent_SetRenameForTest(bool (*renameFn)(const char *from, const char *to));
