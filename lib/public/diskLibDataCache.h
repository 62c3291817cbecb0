/*
 * diskLibDataCache.h --
 *
 *    The data cache of one open disk: a read cache of fixed-size pages with
 *    read-ahead that grows while a reader moves sequentially.  Writes go to
 *    the chain at once; pages a write covers are updated or dropped, so the
 *    cache never holds data the chain does not.  The disk library's request
 *    path hands every request of a handle that has a cache to
 *    DataCache_RWv instead of the chain.
 */
#pragma once

#include <stdint.h>

#include "diskLib.h"
#include "diskLibCompletion.h"
#include "iovector.h"

/* Sizes in 512-byte sectors; each field has its library option. */
typedef struct DataCacheParams {
   uint64_t maxSize;            /* demand queue; 0: no cache */
   uint32_t pageSize;           /* a power of two from 2 to 128 */
   uint32_t minReadAhead;
   uint32_t maxReadAhead;       /* 0: no read-ahead */
   uint32_t maxSeqReadAhead;
   uint32_t maxReadAheadBusy;
   uint32_t seqThreshold;
   uint32_t useExtraReadAhead;
   uint32_t updateFrequency;
} DataCacheParams;

/* The parameters the library's options give ("diskLib.dataCache*"). */
void DataCache_ParamsFromOptions(const DiskLibOptions *options, DataCacheParams *params);
/* Builds the cache of `handle` (which has none yet); may lower
 * params->pageSize to the grain size and raise maxReadAheadBusy 0 to 1. */
DiskLibError DataCache_Init(DiskLibHandle handle, DataCacheParams *params);
/* Ends the cache and leaves handle->dataCache empty. */
void DataCache_Exit(DiskLibHandle handle);
/* A read or write of at least one sector; answers ASYNC and completes
 * through `completion`, possibly before it returns. */
DiskLibError DataCache_RWv(DiskLibHandle handle, IOVector *vector,
                           struct DiskLibCompletion *completion);

/* The cache's copy of its parameters (after Init's corrections), so that a
 * cache can be started again with them after the chain changes. */
void DataCache_GetParams(DiskLibHandle handle, DataCacheParams *params);

/* A snapshot of a cache's sizes and read-ahead state, for tests and logs. */
typedef struct DataCacheStats {
   DataCacheParams params;      /* the cache's copy, after its corrections */
   uint32_t pageShift;
   uint64_t numPages;
   uint64_t grainPages;
   uint64_t demandPages;
   uint64_t demandLimit;
   uint64_t readAheadPages;
   uint64_t readAheadLimit;
   uint64_t pendingPages;       /* chosen for read-ahead, read not issued */
   uint64_t freePages;          /* page records held for reuse */
   uint32_t numBuckets;
   uint32_t maxRAPages;         /* 0: read-ahead off */
   uint32_t minRAPages;
   uint32_t stepPages;
   uint32_t runPages;           /* longest read-ahead run */
   uint64_t quarter;            /* growth of the read-ahead queue's limit */
   uint64_t queueCeiling;
   uint32_t raSize;             /* current read-ahead, in pages */
   uint32_t window;
   uint64_t windowStart;
   uint64_t windowEnd;
   uint32_t readAheadInFlight;
   uint64_t numReads;
} DataCacheStats;

/* The handle must have a cache. */
void DataCache_GetStats(DiskLibHandle handle, DataCacheStats *stats);
