/*
 * dataCacheInt.h --
 *
 *    The insides of the data cache: pages, waiters, the five lists and the
 *    read-ahead state.  All lists are circular and doubly linked through a
 *    sentinel, and carry a count and a limit.  A page record lies in at
 *    most one of demandQueue, readAheadQueue and freePages (queueLink), in
 *    at most one hash bucket (hashLink) and in at most one of pendingList
 *    and a local list of pages to read (listLink).
 *
 *    Ownership.  The cache owns its pages and waiters; a request's vector
 *    and completion stay the caller's.  A read request's outstanding bytes
 *    are counted down in its vector's numBytes while pages give it data;
 *    the count is restored to the request's size before the request is
 *    completed, so the caller gets its vector back as it gave it.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "diskLibChain.h"
#include "diskLibCompletion.h"
#include "diskLibDataCache.h"
#include "iovector.h"
#include "poolCtx.h"

#define DATACACHE_SECTOR_SHIFT 9
#define DATACACHE_FREE_LIMIT 64

enum {
   DATACACHE_CACHED = 0x01,
   DATACACHE_HASHED = 0x02,
   DATACACHE_BUSY = 0x04,
   DATACACHE_VALID = 0x08,
   DATACACHE_READAHEAD = 0x10,
   DATACACHE_F = 0x20,
   DATACACHE_QUEUED = 0x40,
   DATACACHE_RUNHEAD = 0x80,
};

typedef struct DataCacheLink {
   struct DataCacheLink *next;
   struct DataCacheLink *prev;
} DataCacheLink;

typedef struct DataCacheList {
   DataCacheLink head;
   uint64_t count;
   uint64_t limit;
} DataCacheList;

typedef struct DataCachePage {
   uint64_t pageNo;
   uint32_t bytes;
   uint32_t flags;
   IOVector vector;
   struct iovec entry;
   uint8_t *buffer;
   DataCacheLink queueLink;
   DataCacheLink hashLink;
   DataCacheLink listLink;
   DataCacheLink waiters;        /* sentinel of DataCacheWaiter.link */
} DataCachePage;

typedef struct DataCacheWaiter {
   IOVector *request;            /* NULL: a write that completed while the page was read */
   IOVector *privateCopy;
   DiskLibCompletion *completion;
   uint64_t requestBytes;
   uint64_t pageBytes;
   DiskLibError result;
   bool write;
   DataCacheLink link;
} DataCacheWaiter;

/* The record of one of the cache's own chain requests (from requestPool). */
typedef struct DataCacheIO {
   IOVector *vector;
   struct DiskLibDataCache *cache;
   DiskLibCompletion *writeCompletion;
   DiskLibCompletion completion;
} DataCacheIO;

struct DiskLibDataCache {
   char *name;
   DiskLibHandle handle;
   DataCacheList demandQueue;
   DataCacheList pendingList;
   DataCacheList freePages;
   DataCacheList freeWaiters;
   DataCacheLink *buckets;
   uint32_t numBuckets;
   uint32_t pageShift;
   uint64_t grainPages;
   uint64_t capacity;
   uint64_t numPages;

   /* Read-ahead state. */
   uint64_t windowStart;
   uint64_t windowEnd;
   uint64_t prevStart;
   uint64_t prevSectors;
   uint64_t prevBytes;
   uint32_t raSize;
   uint32_t window;
   uint32_t nearPages;
   uint32_t runPages;
   uint32_t extraLeft;

   /* Read-ahead settings. */
   uint64_t quarter;
   uint64_t queueFloor;
   uint64_t queueCeiling;
   uint32_t minRAPages;
   uint32_t maxRAPages;
   uint32_t seqThresholdPages;
   uint32_t stepPages;
   uint32_t extraPasses;
   uint32_t smallRequest;

   DataCacheList readAheadQueue;
   DataCacheParams params;
   uint64_t numReads;
   uint32_t readAheadInFlight;
   bool exiting;                 /* no new read-ahead while the chain drains */
   PoolCtx requestPool;
};

typedef struct DiskLibDataCache DataCache;

/* Lists (dataCachePages.cpp). */
void DataCacheList_Init(DataCacheList *list, uint64_t limit);
bool DataCacheList_IsEmpty(const DataCacheList *list);
void DataCacheList_AddTail(DataCacheList *list, DataCacheLink *link);
void DataCacheList_InsertBefore(DataCacheList *list, DataCacheLink *before, DataCacheLink *link);
void DataCacheList_Remove(DataCacheList *list, DataCacheLink *link);
void DataCacheLink_Remove(DataCacheLink *link);

#define DATACACHE_ENTRY(ptr, type, member) \
   ((type *)((char *)(ptr) - offsetof(type, member)))

static inline DataCachePage *
DataCachePageOfQueue(DataCacheLink *l)
{
   return DATACACHE_ENTRY(l, DataCachePage, queueLink);
}

static inline DataCachePage *
DataCachePageOfList(DataCacheLink *l)
{
   return DATACACHE_ENTRY(l, DataCachePage, listLink);
}

static inline DataCacheWaiter *
DataCacheWaiterOf(DataCacheLink *l)
{
   return DATACACHE_ENTRY(l, DataCacheWaiter, link);
}

static inline bool
DataCacheReadAheadOn(const DataCache *cache)
{
   return cache->maxRAPages != 0;
}

static inline uint64_t
DataCacheRequestBytes(const IOVector *request)
{
   return request->numSectors << DATACACHE_SECTOR_SHIFT;
}

/* Requests collected for completion: a list of waiters. */
typedef struct DataCacheDone {
   DataCacheList waiters;
   bool split;
   bool merged;
} DataCacheDone;

void DataCacheDone_Init(DataCacheDone *done);
/* Completes every collected request (the list is emptied first). */
void DataCacheDone_Complete(DataCache *cache, DataCacheDone *done);
/* Completes a request that has no waiter: its vector's size is restored. */
void DataCacheCompleteRequest(IOVector *request, DiskLibCompletion *completion,
                              DiskLibError result);

/* Pages and waiters (dataCachePages.cpp). */
DataCachePage *DataCacheLookup(DataCache *cache, uint64_t pageNo);
DataCachePage *DataCacheGetPage(DataCache *cache, uint64_t pageNo, uint32_t queueFlag);
bool DataCacheRetire(DataCache *cache, DataCachePage *page, DataCacheDone *done);
void DataCacheRelease(DataCache *cache, DataCachePage *page, DiskLibError error,
                      DataCacheDone *done);
void DataCacheFreePage(DataCachePage *page);
void DataCacheTouch(DataCache *cache, DataCachePage *page, uint32_t queueFlag);
void DataCacheTrim(DataCache *cache, DataCacheList *queue, DataCacheDone *done);
DataCacheWaiter *DataCacheAddWaiter(DataCache *cache, DataCachePage *page, IOVector *request,
                                    DiskLibCompletion *completion);
void DataCacheFreeWaiter(DataCache *cache, DataCacheWaiter *waiter);
DataCacheWaiter *DataCacheFindWaiter(DataCachePage *page, const IOVector *request);
/* Whether a write older than `upTo` (NULL: any) overlapping `request` waits on the page. */
bool DataCacheEarlierWrite(DataCachePage *page, const IOVector *request,
                           const DataCacheWaiter *upTo);
/* Copies the page's overlap into a read request; the bytes copied. */
uint64_t DataCacheCopyToRequest(DataCachePage *page, IOVector *request);
void DataCacheDumpPage(DataCache *cache, int place, const char *reason, DataCachePage *page,
                       const DataCacheWaiter *reported);
void DataCacheNotTested(bool *once, const char *file, int line);
#define DATACACHE_NOT_TESTED()                                    \
   do {                                                           \
      static bool dataCacheNotTestedOnce;                         \
      DataCacheNotTested(&dataCacheNotTestedOnce, __FILE__, __LINE__); \
   } while (0)

/* The pending read-ahead list (dataCachePending.cpp). */
void DataCacheQueueAddList(DataCache *cache, DataCacheList *pages);
void DataCacheQueueDelList(DataCache *cache, DataCachePage *start, DataCachePage *stop,
                           uint32_t newFlag, DataCacheList *out);
void DataCacheQueueDiscard(DataCache *cache, uint64_t first, uint64_t last);

/* Read-ahead (dataCacheReadAhead.cpp). */
void DataCacheResetState(DataCache *cache, uint32_t size);
uint64_t DataCacheDecide(DataCache *cache, const IOVector *request, uint64_t first,
                         uint64_t last);
uint64_t DataCacheChoose(DataCache *cache, uint64_t after, uint64_t count);
void DataCacheIssuePending(DataCache *cache);
void DataCacheExtraReadAhead(DataCache *cache);

/* The chain requests (dataCacheIO.cpp). */
void DataCacheIssueRuns(DataCache *cache, DataCacheList *pages);
