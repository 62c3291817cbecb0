/*
 * dataCacheReadAhead.cpp --
 *
 *    Adaptive read-ahead: how far ahead of a sequential reader to read,
 *    which pages that brings in, and issuing their reads in bounded runs.
 *    A random read shrinks the read-ahead back to its minimum; each
 *    sequential read grows it (by doubling) up to the window.
 */

#include "dataCacheInt.h"
#include "panic.h"

static uint64_t
Min64(uint64_t a, uint64_t b)
{
   return a < b ? a : b;
}

static uint64_t
Max64(uint64_t a, uint64_t b)
{
   return a > b ? a : b;
}

// Puts the tuning back to its starting values; a `size` of 0 selects the minimum read-ahead. The
// window's position and the pending pages are left alone.
void
DataCacheResetState(DataCache *cache, uint32_t size)
{
   cache->extraLeft = cache->extraPasses;
   cache->nearPages = cache->seqThresholdPages;
   cache->raSize = size != 0 ? size : cache->minRAPages;
   cache->readAheadQueue.limit = cache->queueFloor;
   cache->window = cache->maxRAPages;
   cache->runPages = (uint32_t)Min64(cache->stepPages, cache->maxRAPages);
}

/* The window follows the size of small requests, so that small readers do not read far ahead. */
static void
AdaptWindow(DataCache *cache, uint64_t sectors)
{
   // Larger requests get the full window back but keep the read-ahead size reached so far.
   if (sectors >= cache->smallRequest) {
      DataCacheResetState(cache, cache->raSize);
      return;
   }
   // The window covers sixteen such requests, within 2 and maxRAPages. With 16-sector pages,
   // 8-sector requests give 128 sectors, so 8 pages; runs are then at most 4 pages, and the queue
   // limit aims at 16 within its floor and ceiling.
   uint64_t k = Max64(Min64((sectors * 16) >> cache->pageShift, cache->maxRAPages), 2);
   if (k == cache->window) {
      return;
   }
   if (k == cache->maxRAPages) {
      DATACACHE_NOT_TESTED();
      DataCacheResetState(cache, cache->raSize);
      return;
   }
   cache->window = (uint32_t)k;
   cache->raSize = (uint32_t)Min64(cache->raSize, k);
   cache->runPages = (uint32_t)Min64(k / 2, cache->stepPages);
   cache->readAheadQueue.limit = Min64(Max64(2 * k, cache->queueFloor), cache->queueCeiling);
}

// Returns how many pages after `last` to read ahead, and moves the window to match. Pages `first`
// to `last` are those the request touches. The result never passes the end of the disk, which
// DataCacheChoose asserts.
uint64_t
DataCacheDecide(DataCache *cache, const IOVector *request, uint64_t first, uint64_t last)
{
   uint64_t next = last + 1;
   uint64_t remain = cache->numPages - next;
   uint64_t start = request->startSector << DATACACHE_SECTOR_SHIFT;
   uint64_t bytes = DataCacheRequestBytes(request);
   uint64_t prevStart = cache->prevStart << DATACACHE_SECTOR_SHIFT;
   bool firstRead = cache->numReads == 0;

   // A read inside the previous one says nothing new about direction. After sectors 100 to 163, a
   // read of 110 to 117 changes neither window nor read-ahead size.
   if (!firstRead && start >= prevStart && start + bytes <= prevStart + cache->prevBytes) {
      cache->prevStart = request->startSector;
      cache->prevSectors = request->numSectors;
      cache->prevBytes = bytes;
      return 0;
   }
   if (request->numSectors != cache->prevSectors &&
       Min64(request->numSectors, cache->prevSectors) < cache->smallRequest) {
      AdaptWindow(cache, request->numSectors);
   }

   uint64_t newEnd;
   // Both orders are handled because the page numbers are unsigned.
   uint64_t distance = first > cache->windowStart ? first - cache->windowStart
                                                  : cache->windowStart - first;
   bool outside = first < cache->windowStart || first > cache->windowEnd;
   // Being outside the window is not enough to count as random: a read within nearPages of its
   // start still counts as sequential.
   if (firstRead || remain == 0 || (outside && distance > cache->nearPages)) {
      cache->window = cache->maxRAPages;
      if (cache->raSize > cache->minRAPages) {
         cache->raSize = cache->minRAPages;
         DataCacheQueueDiscard(cache, first, next + cache->maxRAPages);
      }
      newEnd = next + cache->raSize;
      cache->windowStart = next;
   } else {
      uint64_t count = next - first;
      // The tolerance for the next read follows the size of this one, in pages.
      cache->nearPages = (uint32_t)count;
      if (cache->raSize == cache->minRAPages && count < cache->runPages) {
         cache->raSize++;
      } else if (cache->raSize < cache->window) {
         // The extra 1 lets growth start when the minimum is 0, which doubling would leave at 0.
         // From a minimum of 4 with a 16-page request and a window of 32, size goes 5, 10, 20 and
         // stops, and the queue limit grows by a quarter for each doubling while below its
         // ceiling.
         uint64_t size = cache->raSize + (cache->raSize == cache->minRAPages ? 1 : 0);
         uint64_t target = Min64(cache->window, count);
         do {
            size = Min64(size * 2, cache->window);
            if (cache->readAheadQueue.limit < cache->queueCeiling) {
               cache->readAheadQueue.limit += cache->quarter;
            }
         } while (size < target);
         cache->raSize = (uint32_t)size;
      }
      newEnd = Max64(next + cache->raSize - 1, cache->windowEnd);
      if (!DataCacheList_IsEmpty(&cache->pendingList)) {
         // Pending pages well behind the reader are dropped: with `first` 20 and runs of 8, those
         // below 13. The test keeps the subtraction from wrapping near the start of the disk.
         if (first + 1 > cache->runPages) {
            DataCacheQueueDiscard(cache, first - cache->runPages + 1, UINT64_MAX);
         }
      }
      // Checked again because the discard may have emptied the list.
      if (!DataCacheList_IsEmpty(&cache->pendingList)) {
         uint64_t firstPending = DataCachePageOfList(cache->pendingList.head.next)->pageNo;
         cache->windowStart = Min64(firstPending + 1, next);
      } else {
         cache->windowStart = next;
      }
   }
   cache->windowEnd = Min64(newEnd, cache->numPages);
   cache->prevStart = request->startSector;
   cache->prevSectors = request->numSectors;
   cache->prevBytes = bytes;
   return Min64(remain, cache->raSize);
}

// Queues the missing pages among the `count` pages after `after`. The result counts new pages and
// those already queued, but not pages being read, already read or held for demand.
uint64_t
DataCacheChoose(DataCache *cache, uint64_t after, uint64_t count)
{
   DataCacheList collected;
   DataCacheList_Init(&collected, 0);
   uint64_t chosen = 0;
   for (uint64_t p = after + 1; p <= after + count; p++) {
      ASSERT(p < cache->numPages);
      DataCachePage *page = DataCacheLookup(cache, p);
      if (page == NULL) {
         page = DataCacheGetPage(cache, p, DATACACHE_READAHEAD);
         // DataCacheGetPage marks the page BUSY, but no read is under way yet, so it becomes
         // QUEUED.
         page->flags = (page->flags & ~DATACACHE_BUSY) | DATACACHE_QUEUED;
         DataCacheList_AddTail(&collected, &page->listLink);
      } else if (page->flags & DATACACHE_READAHEAD) {
         // Becomes the newest again, so that trimming reaches it last.
         DataCacheTouch(cache, page, DATACACHE_READAHEAD);
         chosen += (page->flags & DATACACHE_QUEUED) ? 1 : 0;
      }
   }
   if (DataCacheList_IsEmpty(&collected)) {
      return chosen;
   }
   chosen += collected.count;
   uint64_t highest = DataCachePageOfList(collected.head.prev)->pageNo;
   uint64_t lowest = DataCachePageOfList(collected.head.next)->pageNo;
   // Has to be worked out before the merge, which changes the pending list's tail and empties
   // `collected`.
   bool after_ = DataCacheList_IsEmpty(&cache->pendingList) ||
                 DataCachePageOfList(cache->pendingList.head.prev)->pageNo < lowest;
   DataCacheQueueAddList(cache, &collected);
   if (after_) {
      cache->windowEnd = Max64(cache->windowEnd, highest);
   }
   return chosen;
}

/*
 * Takes bounded runs off the front of the pending list and reads them:
 * no more runs than may still be in flight, none longer than runPages,
 * none across a grain.
 */
void
DataCacheIssuePending(DataCache *cache)
{
   if (cache->exiting || cache->readAheadInFlight >= cache->params.maxReadAheadBusy) {
      return;
   }
   uint32_t budget = cache->params.maxReadAheadBusy - cache->readAheadInFlight;
   DataCacheList runs;
   DataCacheList_Init(&runs, 0);
   uint32_t seqEnds = 0;
   bool stop = false;
   while (budget > 0 && !stop && !DataCacheList_IsEmpty(&cache->pendingList)) {
      DataCachePage *head = DataCachePageOfList(cache->pendingList.head.next);
      DataCacheLink *l = head->listLink.next;
      uint64_t length = 1;
      uint64_t prevNo = head->pageNo;
      bool cut = false;   /* ended for length or grain */
      for (; l != &cache->pendingList.head; l = l->next) {
         uint64_t no = DataCachePageOfList(l)->pageNo;
         if (no != prevNo + 1) {
            break;
         }
         // With runs of 4, pending pages 10 to 14 and 20 give 10 to 13, then 14, then 20. With
         // 8-page grains, page 16 would start a new run.
         if (length >= cache->runPages ||
             (cache->grainPages != 0 && no % cache->grainPages == 0)) {
            cut = true;
            break;
         }
         length++;
         prevNo = no;
      }
      // Only runs cut for length or grain count here, not those ended by a gap. The run that
      // reaches the bound is still issued; a bound of 0 means none.
      if (cut && cache->params.maxSeqReadAhead != 0 &&
          ++seqEnds >= cache->params.maxSeqReadAhead) {
         stop = true;
      }
      DataCachePage *stopPage = l != &cache->pendingList.head ? DataCachePageOfList(l) : NULL;
      DataCacheQueueDelList(cache, head, stopPage, DATACACHE_BUSY, &runs);
      // All runs share one list, so this flag marks where each begins. The in-flight count is
      // likewise per run, not per page.
      head->flags |= DATACACHE_RUNHEAD;
      cache->readAheadInFlight++;
      budget--;
   }
   DataCacheIssueRuns(cache, &runs);
}

/* A read that completed may bring in more ahead of a fast sequential reader. */
void
DataCacheExtraReadAhead(DataCache *cache)
{
   // Acts only when nothing is pending or in flight.
   if (cache->exiting || cache->extraLeft == 0 || !DataCacheList_IsEmpty(&cache->pendingList) ||
       cache->readAheadInFlight != 0 || cache->raSize == 0) {
      return;
   }
   uint64_t span = (cache->windowEnd - cache->windowStart + 1) << cache->pageShift;
   // The window must be shorter than sixteen previous requests, and that request at least
   // stepPages long. With 16-sector pages, a step of 8 and 128-sector reads, the window must stay
   // under 128 pages, and up to 8 more are chosen.
   if (span >= 16 * cache->prevSectors ||
       cache->readAheadQueue.count >= cache->readAheadQueue.limit ||
       cache->prevSectors < ((uint64_t)cache->stepPages << cache->pageShift)) {
      return;
   }
   uint64_t k = Min64(cache->prevSectors >> cache->pageShift, cache->stepPages);
   // Tested first so that the subtraction below cannot wrap.
   if (cache->windowEnd + 1 >= cache->numPages) {
      return;
   }
   k = Min64(k, cache->numPages - cache->windowEnd - 1);
   if (k >= 1) {
      /* Choosing moves the window end itself; it grows by what was chosen, once. */
      uint64_t end = cache->windowEnd;
      cache->windowEnd = Min64(end + DataCacheChoose(cache, end, k), cache->numPages);
      // DataCacheResetState fills this allowance again.
      cache->extraLeft--;
   }
}
