/*
 * sparseExtentInt.h --
 *
 *    What the files of the "sparse" extent kind share: the open extent,
 *    its grain metadata and the write-back state of its grain tables.
 *
 *    Write order (what a crash may leave).  A new grain's data is written
 *    at the end of the file; only when that write has completed does the
 *    in-memory table name the grain.  No table is written while a grain it
 *    names has not been synced since its data write completed: every table
 *    write is preceded by a sync when grains are unsynced, and a sync is
 *    made at the latest after "diskLib.maxUnsyncedWrites" grains.  A big
 *    job (`setMode` 1: a clone, combine or shrink, whose policies hold the
 *    tables back to its end anyway) writes in batches instead: the data
 *    of up to "disklib.sparse.bigJobMaxDirtyGTEs" grains, one sync, then
 *    every table they changed, together, then the next batch.  Tables
 *    are written from a private copy, so a transfer the back end performs
 *    later never carries entries added after it was issued.  The clean
 *    header is written only after the tables are written and synced.  A
 *    table write that fails fails the request that caused it (under
 *    "noDelay"), or is kept and returned by `close` and `setMode`; the
 *    table stays dirty and is tried again at the next flush.
 *
 *    Legacy ("COWD") extents make a grain table when a write first needs
 *    it: the zeroed table is appended and synced before the directory that
 *    names it is written.  Their header records a clean close by
 *    savedGeneration == generation and a clear INCONSISTENT flag.
 *
 *    Metadata transfers (header, tables, syncs) are synchronous; grain
 *    data moves through the I/O manager with callbacks, so a back end may
 *    complete it later.  Requests that touch grains being allocated wait
 *    on that allocation and are issued again, in arrival order, when its
 *    data write completes.
 */
#pragma once

#include <stdint.h>

#include "diskLibCheck.h"
#include "diskLibEncrypt.h"
#include "diskLibExtent.h"
#include "diskLibLegacy.h"
#include "diskLibSparse.h"

/* Grain-table write policies ("noDelay" .. "periodic"). */
enum {
   SPARSE_POLICY_NODELAY = 0,
   SPARSE_POLICY_DELAY_TO_FLUSH = 1,
   SPARSE_POLICY_DELAY_TO_GT_CHANGE = 2,
   SPARSE_POLICY_DELAY_TO_N_CHANGES = 3,
   SPARSE_POLICY_PERIODIC = 4,
};

typedef struct SparseWaiter SparseWaiter;

/* Grains whose data write is in flight; requests touching them wait. */
typedef struct SparsePending {
   uint64_t start;    /* grain-aligned extent sector */
   uint64_t length;   /* sectors, whole grains */
   DiskChain *chain;  /* the chain whose reads fill the grains' rest */
   SparseWaiter *waiters;
   SparseWaiter **waitersTail;
   struct SparsePending *next;
} SparsePending;

/* One copy (primary or redundant) of the tables' write-back state. */
typedef struct SparseDirty {
   uint8_t *dirty;       /* one byte per table */
   uint32_t numDirty;
   uint32_t policy;
} SparseDirty;

typedef struct SparseGrainMeta {
   SparseMeta *sm;            /* header, geometry and the directory read at open */
   SparseGeometry geo;
   uint32_t gtBytes;
   const uint32_t *gd;        /* sm->gd */
   GTCache *gts;
   SparseDirty copies[2];     /* 0 primary, 1 redundant */
   int64_t lastGT;
   uint32_t numChanges;
   uint32_t maxChanges;
   uint32_t unsyncedGrains;   /* grains written since the last sync */
   bool bigJob;               /* batches of grains, then their tables (setMode 1) */
   SparsePending *pending;
   uint64_t allocationsFinished;   /* counts Finish, so a drain sees progress */
   uint64_t sectorsAllocated;
   DiskLibError tableError;   /* a deferred table write that failed, for close */
} SparseGrainMeta;

typedef struct SparseExtent {
   DiskLevelHeader header;
   char *fileName;
   char *directory;
   AIOMgrHandle *aio;
   uint64_t endSector;
   uint64_t startSector;
   SparseGrainMeta *meta;         /* NULL when opened for the header only */
   SparseExtentHeader *hosted;    /* meta->sm->hosted, or owned under a header-only open */
   COWDiskHeader *legacy;         /* the same for a legacy extent; one of the two is set */
   uint64_t capacity;             /* sectors the extent holds */
   uint32_t openFlags;
   bool unbuffered;
   bool drainingAllocations;      /* the chain's drain is running on our behalf */
   DiskLibDataKey *dataKey;
} SparseExtent;

SparseExtent *SparseExtentGet(DiskExtent *extent);
/* Syncs the file; IOMGR on failure. */
DiskLibError SparseExtentSync(SparseExtent *se);
bool SparseExtentRedundant(const SparseExtent *se);

/* Tables (sparseExtentTables.cpp). */
/* Takes `sm` (the header stays in it) and builds the caches. */
DiskLibError SparseExtentMetaInit(SparseExtent *se, SparseMeta *sm);
void SparseExtentMetaFree(SparseExtent *se);
/* Brings table `index` into the cache (a synchronous read); `forRead` shares a zero table. */
DiskLibError SparseExtentLoadGT(SparseExtent *se, uint32_t index, bool forRead);
/*
 * Grains were written: counted before their tables are committed, and
 * synced once too many are unsynced (outside a big job).
 */
DiskLibError SparseExtentGrainsWritten(SparseExtent *se, uint32_t grains);
/* After the commits: a big job's full batch is synced once and its tables written. */
DiskLibError SparseExtentEndBatchIfFull(SparseExtent *se);
/* Table `index` changed: written now or later as the policies say. */
DiskLibError SparseExtentCommitGT(SparseExtent *se, uint32_t index);
/*
 * Writes one copy (0 primary, 1 redundant) of table `index` as the cache
 * holds it, now, whatever the policies say.
 */
DiskLibError SparseExtentWriteTable(SparseExtent *se, int copy, uint32_t index);
/* Writes every dirty table (a sync first when grains are unsynced). */
DiskLibError SparseExtentFlush(SparseExtent *se);
void SparseExtentSetPolicies(SparseExtent *se, bool bigJob);
bool SparseExtentDelayed(const SparseExtent *se);

/* Legacy extents (legacyCowExtent.cpp). */
/* Reads the header for a header-only open: hosted, else legacy; INVALIDDISK for neither. */
DiskLibError LegacyExtentReadHeaderOnly(SparseExtent *se);
/* Runs the legacy checker on the extent (result may be NULL: a private one). */
DiskLibError LegacyExtentCheck(SparseExtent *se, DiskLibCheckResult *result,
                               LegacyCheckState **state);
DiskLibError LegacyExtentRepair(SparseExtent *se, LegacyCheckState *state);
/* Records at a writable open whether the check found problems; writes the header on change. */
void LegacyExtentMarkConsistency(SparseExtent *se, bool problems);
/* The header with freeSector = endSector, written and synced. */
DiskLibError LegacyExtentWriteHeader(SparseExtent *se);
/* Makes grain table `index` (its directory entry is 0) at the end of the file. */
DiskLibError LegacyExtentCreateTable(SparseExtent *se, uint32_t index);
/* The file's sectors that are not grains. */
uint64_t LegacyExtentMetadataSectors(const SparseExtent *se, uint64_t fileSectors);
/* Sectors in front of the first grain of a new legacy file. */
bool LegacyExtentCreateOverhead(const DiskLibExtentCreateParam *params, uint64_t *overhead);
DiskLibError LegacyExtentGetDDB(DiskExtent *extent, LegacyDiskValues **values);
DiskLibError LegacyExtentSetDDB(DiskExtent *extent, const LegacyDiskValues *values);

/* I/O (sparseExtentIO.cpp). */
DiskLibError SparseExtentAsyncIO(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                                 IOVector *iov, DiskLibCompletion *completion, void *hook);
DiskLibError SparseExtentDirectIO(DiskExtent *extent, DiskChain *chain, IOVector *iov,
                                  DiskLibCompletion *completion);
/*
 * Waits until no allocation is in flight: an allocation may wait on a read
 * of the disks beneath, whose answer queues this file's write, so the
 * chain and the file are drained in turn.  Stops when two rounds in a row
 * finish no allocation.  Whether any allocation finished.
 */
bool SparseExtentDrainAllocations(SparseExtent *se);

/* Space operations (sparseSpace.cpp, sparseShrink.cpp, sparseDefrag.cpp). */
/* Sees table `index` with its entries of grains below the capacity. */
typedef DiskLibError (*SparseTableFunc)(void *data, uint32_t index, const uint32_t *gt,
                                        uint32_t numEntries);
/* Every grain table in index order, loaded into the cache where absent. */
DiskLibError SparseExtentWalkTables(SparseExtent *se, SparseTableFunc fn, void *data);
/*
 * One whole grain at `fileSector`, synchronously, through the encryption
 * layer as the grain of extent sector `extentSector`.
 */
DiskLibError SparseExtentGrainIO(SparseExtent *se, bool write, uint64_t fileSector,
                                 uint64_t extentSector, void *grain);
bool SparseExtentGrainIsZero(const SparseExtent *se, void *grain);
DiskLibError SparseExtentGetFragmentation(DiskExtent *extent, uint64_t *fragmented,
                                          uint64_t *total);
DiskLibError SparseExtentGetAllocationBitmap(DiskExtent *extent, uint64_t unitSectors,
                                             BitVector *bitmap, uint64_t *overheadSectors);
DiskLibError SparseExtentDefragment(DiskExtent *extent, DiskLibCompletion *completion,
                                    DiskLibProgress *progress);
DiskLibError SparseExtentShrink(DiskExtent *extent, DiskLibCompletion *completion,
                                DiskLibProgress *progress, bool isChild, int mode);
/* The in-place shrink of a hosted root; the request's end is the caller's. */
DiskLibError SparseExtentShrinkInPlace(SparseExtent *se, DiskLibProgress *progress);
/* Rewrites the extent into a new file; `dropZeros` for a shrink. */
DiskLibError SparseExtentCopy(SparseExtent *se, DiskLibProgress *progress, bool dropZeros,
                              bool isChild);
