/*
 * dataCacheStart.cpp --
 *
 *    Starting and ending a data cache: its parameters from the library's
 *    options, their checks, the sizes derived from them, and the drain and
 *    release at the end.
 */

#include <stdlib.h>
#include <string.h>

#include "dataCacheInt.h"
#include "diskLibCreate.h"
#include "log.h"
#include "panic.h"
#include "util.h"

void
DataCache_ParamsFromOptions(const DiskLibOptions *options, DataCacheParams *params)
{
   // Zeroed first, so that a field with no matching option reads as 0.
   memset(params, 0, sizeof *params);
   params->maxSize = options->dataCacheMaxSize;
   params->pageSize = options->dataCachePageSize;
   params->minReadAhead = options->dataCacheMinReadAheadSize;
   params->maxReadAhead = options->dataCacheMaxReadAheadSize;
   params->maxSeqReadAhead = options->dataCacheMaxSeqRA;
   params->maxReadAheadBusy = options->dataCacheMaxRABusyCnt;
   params->seqThreshold = options->dataCacheSeqThreshold;
   params->useExtraReadAhead = options->dataCacheUseExtraRA;
   params->updateFrequency = options->dataCacheUpdateFrequency;
}

// Clearing the lowest set bit leaves 0 only for a power of two: 64 & 63 is 0, 96 & 95 is 64. Zero
// itself is refused.
static bool
IsPowerOfTwo(uint64_t v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

// Rounds up, and is exact for powers of two: 128 gives 7.
static uint32_t
Log2(uint64_t v)
{
   uint32_t s = 0;
   while ((1ull << s) < v) {
      s++;
   }
   return s;
}

// Sizes are in sectors. The page size must be a power of two from 2 to 128, because page numbers
// are found by shifting.
static DiskLibError
CheckParams(const DataCacheParams *p)
{
   /* One-sector pages leave no room for a page to differ from a sector. */
   if (p->pageSize - 1 > 127 || p->pageSize < 2 || !IsPowerOfTwo(p->pageSize)) {
      Log("DISKLIB-CACHE :Init: invalid page size %d\n", (int)p->pageSize);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   if (p->maxSize < p->pageSize) {
      Log("DISKLIB-CACHE :Init: max cache size %lld must be at least page size %d or 0\n",
          (long long)p->maxSize, (int)p->pageSize);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // A maximum of 0 turns read-ahead off, and the check below then refuses any minimum other than
   // 0.
   if (p->maxReadAhead != 0 && (p->maxReadAhead < p->pageSize || p->maxReadAhead > p->maxSize)) {
      Log("DISKLIB-CACHE :Init: max read ahead size %d must be at least page size %d, at most "
          "cache size %lld - or 0\n",
          (int)p->maxReadAhead, (int)p->pageSize, (long long)p->maxSize);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // With 16-sector pages and a maximum of 512, a minimum of 64 passes and one of 8 fails.
   if (p->minReadAhead != 0 && (p->maxReadAhead == 0 || p->minReadAhead < p->pageSize ||
                                p->minReadAhead > p->maxReadAhead)) {
      Log("DISKLIB-CACHE :Init: min read ahead size %d must be between page size %d and max "
          "read ahead size %d - or 0\n",
          (int)p->minReadAhead, (int)p->pageSize, (int)p->maxReadAhead);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * The top link's name and capacity, and the smallest grain of the links'
 * first extents with the create type of the link that has it.
 */
static DiskLibError
ChainFacts(DiskChain *chain, char **name, uint64_t *capacity, uint64_t *grain,
           uint32_t *createType)
{
   // On failure the outputs stay as the caller set them. On success the caller owns `name`, which
   // is a copy because the chain's info is freed before returning.
   DiskLibChainInfo *info = NULL;
   DiskLibError err = DiskChain_Ops(chain)->getInfo(chain, &info);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-CACHE :Init: GetInfo error %d\n", (int)err);
      return err;
   }
   ASSERT(info->numLinks > 0);
   *name = UTIL_STRDUP(info->links[0]->fileName != NULL ? info->links[0]->fileName : "");
   *capacity = info->links[0]->capacity;
   *grain = 0;
   *createType = info->links[0]->createType;
   for (uint32_t i = 0; i < info->numLinks; i++) {
      const DiskLinkInfo *link = info->links[i];
      if (link->numExtents == 0 || link->extents[0]->type != DISK_EXTENT_SPARSE) {
         continue;
      }
      // Grains of 128, 0 and 64 give 64, with the create type of the third link. On a tie the
      // earlier link stays.
      uint64_t g = link->extents[0]->kindValue;
      if (g != 0 && (*grain == 0 || g < *grain)) {
         *grain = g;
         *createType = link->createType;
      }
   }
   DiskChain_Ops(chain)->freeInfo(info);
   return DISKLIBERR_SUCCESS;
}

// Checks the parameters, reads the chain's facts, derives the page counts and attaches the cache
// to the handle. `params` may be changed in place: the page size can shrink to the grain and the
// busy bound is at least 1. The handle gets its cache only at the very end, so a failed start
// leaves it without one.
DiskLibError
DataCache_Init(DiskLibHandle handle, DataCacheParams *params)
{
   ASSERT(handle != NULL && handle->chain != NULL && handle->dataCache == NULL);
   ASSERT(params != NULL && params->maxSize != 0);
   DiskLibError err = CheckParams(params);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   char *name = NULL;
   uint64_t capacity = 0;
   uint64_t grain = 0;
   uint32_t createType = 0;
   err = ChainFacts(handle->chain, &name, &capacity, &grain, &createType);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   /* Disk headers are outside input: an unusable geometry means no cache, not a crash. */
   if (capacity == 0) {
      Log("DISKLIB-CACHE :Init: '%s' has no sectors\n", name);
      free(name);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // A grained type without a grain from its extents gets a default one, in sectors.
   const DiskCreateTypeInfo *type = DiskLib_CreateTypeInfo(createType);
   if (grain == 0 && type != NULL && type->grainedSparse) {
      grain = createType == DISK_CREATETYPE_LEGACY_SPARSE ? 64 : 128;
   }
   // Pages are counted per grain by shifting, which needs a power of two. From here on each
   // failure must free `name`, until the cache takes it over.
   if (grain != 0 && (!IsPowerOfTwo(grain) || grain < 2)) {
      Log("DISKLIB-CACHE :Init: '%s' has an unusable grain size %llu\n", name,
          (unsigned long long)grain);
      free(name);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // A page must not span two grains: 128-sector pages on 64-sector grains become 64-sector pages.
   // Both are powers of two, so pages always fill a grain exactly.
   if (grain != 0 && grain < params->pageSize) {
      params->pageSize = (uint32_t)grain;
   }
   if (params->maxReadAheadBusy == 0) {
      // With 0, DataCacheIssuePending would never have room to start a read.
      params->maxReadAheadBusy = 1;
   }

   DataCache *cache = static_cast<DataCache *>(Util_SafeCalloc(1, sizeof *cache));
   cache->name = name;
   cache->handle = handle;
   cache->params = *params;
   cache->capacity = capacity;
   cache->pageShift = Log2(params->pageSize);
   // Uses the page size as adjusted above: 16384 sectors in 64-sector pages make 256 pages and,
   // below, 513 buckets.
   uint64_t demandLimit = params->maxSize >> cache->pageShift;
   DataCacheList_Init(&cache->demandQueue, demandLimit);
   DataCacheList_Init(&cache->pendingList, UINT64_MAX);
   DataCacheList_Init(&cache->freePages, DATACACHE_FREE_LIMIT);
   DataCacheList_Init(&cache->freeWaiters, DATACACHE_FREE_LIMIT);
   DataCacheList_Init(&cache->readAheadQueue, UINT64_MAX);
   cache->numBuckets = 2 * (uint32_t)demandLimit + 1;
   cache->buckets = static_cast<DataCacheLink *>(
      Util_SafeCalloc(cache->numBuckets, sizeof *cache->buckets));
   for (uint32_t i = 0; i < cache->numBuckets; i++) {
      cache->buckets[i].next = cache->buckets[i].prev = &cache->buckets[i];
   }
   // Stays 0 without a grain, which DataCacheIssuePending takes as no grain boundary.
   cache->grainPages = grain >> cache->pageShift;
   PoolCtx_Init(&cache->requestPool, sizeof(DataCacheIO));

   // Without read-ahead these fields keep the zeros from the allocation.
   if (params->maxReadAhead != 0) {
      cache->minRAPages = params->minReadAhead >> cache->pageShift;
      cache->maxRAPages = params->maxReadAhead >> cache->pageShift;
      if (cache->maxRAPages == 0) {
         cache->maxRAPages = 1;
      }
      // For example, 16-sector pages, a cache of 4096 sectors and read-ahead from 64 to 1024
      // sectors give 256 demand pages, minRAPages 4 and maxRAPages 64. Then quarter and floor are
      // 64, stepPages is 8, the ceiling is 256 and requests under 64 sectors count as small.
      uint64_t quarter = demandLimit / 4 > 0 ? demandLimit / 4 : 1;
      uint64_t floor = quarter;
      cache->stepPages = (128u >> cache->pageShift) < cache->maxRAPages ? 128u >> cache->pageShift
                                                                        : cache->maxRAPages;
      if (params->minReadAhead != 0) {
         quarter = quarter > cache->minRAPages ? quarter : cache->minRAPages;
         floor = quarter > 4ull * cache->minRAPages ? quarter : 4ull * cache->minRAPages;
         cache->stepPages = cache->stepPages > cache->minRAPages ? cache->stepPages
                                                                 : cache->minRAPages;
      }
      cache->quarter = quarter;
      cache->queueFloor = floor;
      cache->queueCeiling = 4ull * cache->maxRAPages > demandLimit ? 4ull * cache->maxRAPages
                                                                   : demandLimit;
      cache->seqThresholdPages = params->seqThreshold >> cache->pageShift;
      cache->extraPasses = params->useExtraReadAhead;
      cache->smallRequest = params->maxReadAhead / 16;
      // Must come last, as it copies the thresholds, floor and step set above into the working
      // state.
      DataCacheResetState(cache, 0);
   }
   // Rounded up so that a short last page counts: 1000 sectors in 64-sector pages make 16 pages.
   cache->numPages = (capacity + params->pageSize - 1) / params->pageSize;
   handle->dataCache = cache;
   return DISKLIBERR_SUCCESS;
}

// Empties one queue at the end of the cache. Each page must be valid and no longer busy or queued,
// which holds only after the chain has drained and the pending list was dropped.
static void
ReleaseQueue(DataCache *cache, DataCacheList *queue, uint32_t flag, uint32_t other)
{
   DataCacheDone done;
   DataCacheDone_Init(&done);
   while (!DataCacheList_IsEmpty(queue)) {
      DataCachePage *page = DataCachePageOfQueue(queue->head.next);
      uint32_t f = page->flags;
      ASSERT((f & (flag | DATACACHE_HASHED | DATACACHE_VALID)) ==
             (flag | DATACACHE_HASHED | DATACACHE_VALID));
      ASSERT(!(f & (other | DATACACHE_BUSY | DATACACHE_QUEUED)));
      // Makes DataCacheRetire free the page instead of keeping it for reuse.
      page->flags |= DATACACHE_F;
      DataCacheRelease(cache, page, DISKLIBERR_INVAL, &done);
   }
   // Reads still waiting on these pages end with INVAL, once the queue is empty.
   DataCacheDone_Complete(cache, &done);
}

// The order matters: drop what is pending, stop new read-ahead, let running reads finish, then
// release the pages, and free the buckets last because unlinking a page writes to them. Without a
// cache it does nothing.
void
DataCache_Exit(DiskLibHandle handle)
{
   ASSERT(handle != NULL);
   DataCache *cache = handle->dataCache;
   if (cache == NULL) {
      return;
   }
   // Each page number is below UINT64_MAX, so this drops the whole pending list before its reads
   // can start.
   DataCacheQueueDiscard(cache, UINT64_MAX, UINT64_MAX);
   /* Reads that complete while the chain drains bring in nothing more. */
   cache->exiting = true;
   DiskChain_Ops(handle->chain)->drain(handle->chain);
   // Drops anything queued before the drain ended; ReleaseQueue does not accept queued pages.
   DataCacheQueueDiscard(cache, UINT64_MAX, UINT64_MAX);
   // With both limits at 0, pages and waiters released from here on are freed rather than kept.
   cache->freePages.limit = 0;
   cache->freeWaiters.limit = 0;
   ReleaseQueue(cache, &cache->readAheadQueue, DATACACHE_READAHEAD, DATACACHE_CACHED);
   ReleaseQueue(cache, &cache->demandQueue, DATACACHE_CACHED, DATACACHE_READAHEAD);
   while (!DataCacheList_IsEmpty(&cache->freePages)) {
      DataCachePage *page = DataCachePageOfQueue(cache->freePages.head.next);
      DataCacheList_Remove(&cache->freePages, &page->queueLink);
      DataCacheFreePage(page);
   }
   while (!DataCacheList_IsEmpty(&cache->freeWaiters)) {
      DataCacheWaiter *w = DataCacheWaiterOf(cache->freeWaiters.head.next);
      DataCacheList_Remove(&cache->freeWaiters, &w->link);
      free(w);
   }
   PoolCtx_Reset(&cache->requestPool);
   free(cache->name);
   free(cache->buckets);
   free(cache);
   handle->dataCache = NULL;
}

// Gives the parameters in use, including the changes DataCache_Init made to them.
void
DataCache_GetParams(DiskLibHandle handle, DataCacheParams *params)
{
   ASSERT(handle != NULL && handle->dataCache != NULL && params != NULL);
   *params = handle->dataCache->params;
}

// Copies the current counts, limits and read-ahead state. The page counts come from the lists' own
// counters, so nothing is walked.
void
DataCache_GetStats(DiskLibHandle handle, DataCacheStats *stats)
{
   ASSERT(handle != NULL && handle->dataCache != NULL && stats != NULL);
   const DataCache *c = handle->dataCache;
   memset(stats, 0, sizeof *stats);
   stats->params = c->params;
   stats->pageShift = c->pageShift;
   stats->numPages = c->numPages;
   stats->grainPages = c->grainPages;
   stats->demandPages = c->demandQueue.count;
   stats->demandLimit = c->demandQueue.limit;
   stats->readAheadPages = c->readAheadQueue.count;
   stats->readAheadLimit = c->readAheadQueue.limit;
   stats->pendingPages = c->pendingList.count;
   stats->freePages = c->freePages.count;
   stats->numBuckets = c->numBuckets;
   stats->maxRAPages = c->maxRAPages;
   stats->minRAPages = c->minRAPages;
   stats->stepPages = c->stepPages;
   stats->runPages = c->runPages;
   stats->quarter = c->quarter;
   stats->queueCeiling = c->queueCeiling;
   stats->raSize = c->raSize;
   stats->window = c->window;
   stats->windowStart = c->windowStart;
   stats->windowEnd = c->windowEnd;
   stats->readAheadInFlight = c->readAheadInFlight;
   stats->numReads = c->numReads;
}
