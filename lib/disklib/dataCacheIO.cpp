/*
 * dataCacheIO.cpp --
 *
 *    The request path of the data cache: reads served from pages or read
 *    in runs, writes passed through with the pages they cover kept
 *    coherent, and the completions of the cache's own chain requests.
 *
 *    A chain request may complete inside the call that issues it, so every
 *    step leaves the cache's lists consistent before it calls the chain
 *    and touches nothing of a request after a call that may have
 *    completed it.
 */

#include <stdlib.h>
#include <string.h>

#include "dataCacheInt.h"
#include "diskLibSparse.h"
#include "log.h"
#include "panic.h"

namespace {

// Takes each request from DataCache_RWv to its completion. A read copies what valid pages hold and
// leaves a waiter on each page that can't serve it yet; missing pages go to the chain in runs, and
// ReadDone fills them and serves their waiters. A write goes to the chain from the caller's own
// vector while the pages it covers are updated at once, or through a private copy if they are
// being read, and WriteDone settles them. Requests that become finished are gathered in a
// DataCacheDone and completed last, since a completion may start new work.
void ReadDone(void *data, DiskLibError result);
void WriteDone(void *data, DiskLibError result);

// Sends one vector to the chain with a record from the request pool, which the callback frees. The
// writeCompletion is the caller's and is merely carried along for WriteDone; reads pass NULL.
void
DoRWv(DataCache *cache, IOVector *vector, DiskLibCompletion *writeCompletion,
      DiskLibCompletionFunc callback)
{
   DataCacheIO *io = static_cast<DataCacheIO *>(PoolCtx_Alloc(&cache->requestPool));
   io->vector = vector;
   io->cache = cache;
   io->writeCompletion = writeCompletion;
   DiskLibCompletion_Init(&io->completion, vector->numBytes, callback, io);
   // Copied for the log line below: once the chain has been called, the callback may have run and
   // freed the vector.
   uint64_t start = vector->startSector;
   uint64_t sectors = vector->numSectors;
   bool read = vector->read;
   DiskChain *chain = cache->handle->chain;
   DiskLibError err = DiskChain_Ops(chain)->asyncIO(chain, vector, &io->completion);
   // DISKLIBERR_ASYNC means the chain delivers the result itself, and io may already be gone. With
   // any other code the callback is still owed, so it is run here and the waiters aren't left
   // hanging.
   if (err != DISKLIBERR_ASYNC) {
      Log("DISKLIB-CACHE :DoRWv: '%s' %s(%llu:%llu) error %d\n", cache->name, read ? "R" : "W",
          (unsigned long long)start, (unsigned long long)sectors, (int)err);
      // A plain success is turned into an error too; otherwise ReadDone would mark pages valid on
      // the strength of a read that was never reported as completed.
      DiskLibCompletion_Done(&io->completion, io->completion.bytesLeft,
                             err == DISKLIBERR_SUCCESS ? DiskLib_MakeError(DISKLIBERR_INVAL, 0)
                                                       : err);
   }
}

/* Lays a write's private copy over the page that was being read under it. */
void
LayOver(DataCachePage *page, DataCacheWaiter *w)
{
   IOVector *copy = w->privateCopy;
   ASSERT(copy != NULL);
   DATACACHE_NOT_TESTED();
   // A copy that covers the whole page becomes the page's buffer, and nothing is copied. A partial
   // one is written into the page at its sector offset and its buffer freed.
   if (copy->startSector == page->vector.startSector && copy->numBytes == page->bytes) {
      free(page->buffer);
      page->buffer = static_cast<uint8_t *>(copy->entries[0].iov_base);
      page->entry.iov_base = page->buffer;
   } else {
      IOV_WriteIovToIov(copy, &page->vector, DATACACHE_SECTOR_SHIFT);
      free(copy->entries[0].iov_base);
   }
   // The data buffer has been handed over or freed by now, so just the vector is left to free.
   IOV_Free(copy);
   w->privateCopy = NULL;
}

/* Whether a read waiter now has all its bytes; satisfied waiters leave the page. */
void
Satisfy(DataCache *cache, DataCacheWaiter *w, DataCacheDone *done)
{
   // The request's numBytes holds what is still owed across its pages. A read of 8192 bytes over
   // two 4096-byte pages goes to 4096 at the first and to 0 at the second; the waiter that brings
   // it to 0 moves to the done list and carries the request to its completion.
   ASSERT(w->request->numBytes >= w->pageBytes);
   w->request->numBytes -= w->pageBytes;
   DataCacheLink_Remove(&w->link);
   if (w->request->numBytes == 0) {
      w->result = DISKLIBERR_SUCCESS;
      DataCacheList_AddTail(&done->waiters, &w->link);
   } else {
      DataCacheFreeWaiter(cache, w);
   }
}

// Settles a page whose data has just arrived by walking its waiters in list order. Order matters:
// a read copies the page as it stands at its turn, so it sees the writes laid over before it and
// not those behind it.
void
FinishPage(DataCache *cache, DataCachePage *page, DataCacheDone *done)
{
   DataCacheLink *l = page->waiters.next;
   while (l != &page->waiters) {
      DataCacheWaiter *w = DataCacheWaiterOf(l);
      // The next link is taken first, because the steps below may unlink and free this waiter.
      l = l->next;
      if (w->write) {
         // The write failed while the page was being read. The page is given up with that error,
         // and the walk must stop since its list is no longer ours to follow.
         if (w->result != DISKLIBERR_ASYNC && w->result != DISKLIBERR_SUCCESS) {
            DataCacheRelease(cache, page, w->result, done);
            return;
         }
         LayOver(page, w);
         // WriteDone clears the request of a write that finished first, so nobody will look for
         // this waiter again. A write still in flight keeps its waiter for WriteDone to find.
         if (w->request == NULL) {
            DataCacheLink_Remove(&w->link);
            DataCacheFreeWaiter(cache, w);
         }
         continue;
      }
      // The bytes are copied now, but if an earlier write is still in flight they aren't counted:
      // pageBytes keeps the number until RetryReads passes the waiter to Satisfy.
      w->pageBytes = DataCacheCopyToRequest(page, w->request);
      if (!DataCacheEarlierWrite(page, w->request, w)) {
         Satisfy(cache, w, done);
      }
   }
   page->flags = (page->flags & ~DATACACHE_BUSY) | DATACACHE_VALID;
}

void
ReadDone(void *data, DiskLibError result)
{
   DataCacheIO *io = static_cast<DataCacheIO *>(data);
   DataCache *cache = io->cache;
   IOVector *vector = io->vector;
   DataCacheDone done;
   DataCacheDone_Init(&done);
   // These flags live in the record, so they are saved before it is freed.
   done.split = io->completion.flag1;
   done.merged = io->completion.flag2;
   PoolCtx_Free(io);

   uint64_t firstNo = vector->startSector >> cache->pageShift;
   DataCachePage *first = DataCacheLookup(cache, firstNo);
   ASSERT(first != NULL);
   // The mark on its first page tells a read-ahead run from a demand read. Clearing it together
   // with the decrement keeps the count of runs in flight right.
   if (first->flags & DATACACHE_RUNHEAD) {
      ASSERT(cache->readAheadInFlight > 0);
      cache->readAheadInFlight--;
      first->flags &= ~DATACACHE_RUNHEAD;
   }
   if (DataCacheReadAheadOn(cache)) {
      DataCacheExtraReadAhead(cache);
      DataCacheIssuePending(cache);
   }
   // A run of several pages has a vector allocated by DataCacheIssueRuns, freed below; a single
   // page uses the one inside the page. This and the entry count are read before the loop, which
   // may release the first page and its vector with it.
   bool own = vector != &first->vector;
   uint32_t n = vector->numEntries;
   for (uint32_t i = 0; i < n; i++) {
      DataCachePage *page = DataCacheLookup(cache, firstNo + i);
      ASSERT(page != NULL && (page->flags & DATACACHE_BUSY));
      ASSERT(page->buffer == vector->entries[i].iov_base);
      ASSERT(i == 0 || !(page->flags & DATACACHE_RUNHEAD));
      // LayOver and later writes copy into the page through this vector, so it must span the whole
      // page again before the waiters are served.
      page->vector.numBytes = page->bytes;
      if (result == DISKLIBERR_SUCCESS) {
         FinishPage(cache, page, &done);
      } else {
         DataCacheRelease(cache, page, result, &done);
      }
   }
   if (own) {
      IOV_Free(vector);
   }
   DataCacheDone_Complete(cache, &done);
}

/* Held reads behind a write that has landed: each is served unless another write still holds it. */
void
RetryReads(DataCache *cache, DataCachePage *page, DataCacheDone *done)
{
   DataCacheLink *l = page->waiters.next;
   while (l != &page->waiters) {
      DataCacheWaiter *w = DataCacheWaiterOf(l);
      l = l->next;
      // The data was copied when the read was held, so Satisfy just counts pageBytes; nothing is
      // copied again.
      if (!w->write && !DataCacheEarlierWrite(page, w->request, w)) {
         Satisfy(cache, w, done);
      }
   }
}

void
WriteDone(void *data, DiskLibError result)
{
   DataCacheIO *io = static_cast<DataCacheIO *>(data);
   DataCache *cache = io->cache;
   IOVector *vector = io->vector;
   DiskLibCompletion *completion = io->writeCompletion;
   // The record goes back to the pool once its fields are in locals, before anything below can
   // issue another request.
   PoolCtx_Free(io);
   DataCacheDone done;
   DataCacheDone_Init(&done);

   if (result == DISKLIBERR_SUCCESS) {
      vector->numBytes = 0;
   }
   if (DataCacheReadAheadOn(cache)) {
      DataCacheIssuePending(cache);
   }
   uint64_t first = vector->startSector >> cache->pageShift;
   uint64_t last = (vector->startSector + vector->numSectors - 1) >> cache->pageShift;
   for (uint64_t p = first; p <= last; p++) {
      DataCachePage *page = DataCacheLookup(cache, p);
      DataCacheWaiter *w = page != NULL ? DataCacheFindWaiter(page, vector) : NULL;
      if (w == NULL) {
         /* Dropped (or never cached) while the write was in flight. */
         continue;
      }
      ASSERT(w->result == DISKLIBERR_ASYNC && w->completion == completion);
      // The page is still being read, so the outcome is left on the waiter for FinishPage. The
      // request is cleared because the caller gets its vector back below, before that read ends.
      if (page->flags & DATACACHE_BUSY) {
         ASSERT(w->privateCopy != NULL);
         w->request = NULL;
         w->result = result;
      } else if (result == DISKLIBERR_SUCCESS) {
         DataCacheLink_Remove(&w->link);
         DataCacheFreeWaiter(cache, w);
         RetryReads(cache, page, &done);
      } else {
         // Write has already put the new bytes into this page, and the chain didn't take them, so
         // the page can't be kept.
         DataCacheRelease(cache, page, result, &done);
      }
   }
   // Comes after the loop because the vector is the key by which the pages' waiters are found, and
   // the caller may reuse it once completed.
   DataCacheCompleteRequest(vector, completion, result);
   DataCacheDone_Complete(cache, &done);
}

}  // namespace

/*
 * Issues `pages` (sorted, BUSY, off every working list but this one) in
 * runs of consecutive pages; a page marked RUNHEAD starts a new run.
 */
void
DataCacheIssueRuns(DataCache *cache, DataCacheList *pages)
{
   while (!DataCacheList_IsEmpty(pages)) {
      DataCachePage *head = DataCachePageOfList(pages->head.next);
      uint32_t n = 0;
      for (DataCacheLink *l = pages->head.next; l != &pages->head; l = l->next) {
         DataCachePage *page = DataCachePageOfList(l);
         // Pages 4, 5, 6 and 9 give a run of three and a run of one. The n > 0 test lets the head
         // itself carry the mark without ending its own run.
         if (n > 0 && (page->pageNo != head->pageNo + n || (page->flags & DATACACHE_RUNHEAD))) {
            break;
         }
         n++;
      }
      /* One page is read through its own vector; a longer run gets one entry per page. */
      IOVector *vector = &head->vector;
      if (n > 1) {
         vector = IOV_Allocate(n);
         vector->startSector = head->vector.startSector;
      }
      vector->read = true;
      vector->numSectors = 0;
      vector->numBytes = 0;
      for (uint32_t i = 0; i < n; i++) {
         DataCachePage *page = DataCachePageOfList(pages->head.next);
         // Unlinked before the chain is called: the read may complete inside DoRWv and release the
         // page, while the outer loop goes on with whatever is left in the list.
         DataCacheList_Remove(pages, &page->listLink);
         vector->numSectors += page->bytes >> DATACACHE_SECTOR_SHIFT;
         vector->numBytes += page->bytes;
         vector->entries[i].iov_base = page->buffer;
         vector->entries[i].iov_len = page->bytes;
      }
      DoRWv(cache, vector, NULL, ReadDone);
   }
}

// Walks the request's pages and sorts them into missing, valid, being read and queued for
// read-ahead. The request is finished here only if valid pages gave it everything; otherwise its
// waiters finish it.
static void
Read(DataCache *cache, IOVector *request, DiskLibCompletion *completion)
{
   uint64_t first = request->startSector >> cache->pageShift;
   // Last page touched, inclusive. With a pageShift of 3, a request of 4 sectors from sector 6
   // ends at sector 9 and so covers pages 0 and 1.
   uint64_t last = (request->startSector + request->numSectors - 1) >> cache->pageShift;
   uint64_t ahead = 0;
   if (DataCacheReadAheadOn(cache)) {
      cache->extraLeft = cache->extraPasses;
      ahead = DataCacheDecide(cache, request, first, last);
   }
   cache->numReads++;

   // Pages are collected and issued after the walk, so that a read completing at once can't change
   // pages and lists while they are being walked.
   DataCacheList toRead;
   DataCacheList_Init(&toRead, 0);
   for (uint64_t p = first; p <= last; p++) {
      DataCachePage *page = DataCacheLookup(cache, p);
      if (page == NULL) {
         page = DataCacheGetPage(cache, p, DATACACHE_CACHED);
         DataCacheList_AddTail(&toRead, &page->listLink);
         DataCacheAddWaiter(cache, page, request, completion);
         continue;
      }
      DataCacheTouch(cache, page, DATACACHE_CACHED);
      if (page->flags & DATACACHE_VALID) {
         uint64_t copied = DataCacheCopyToRequest(page, request);
         // The page already holds bytes of a write still in flight. The read is held until that
         // write lands, so it isn't completed with data that may yet fail to be stored; its bytes
         // stay uncounted in pageBytes.
         if (DataCacheEarlierWrite(page, request, NULL)) {
            DATACACHE_NOT_TESTED();
            DataCacheWaiter *w = DataCacheAddWaiter(cache, page, request, completion);
            w->pageBytes = copied;
            DataCacheDumpPage(cache, 1, "Write active", page, w);
         } else {
            ASSERT(request->numBytes >= copied);
            request->numBytes -= copied;
         }
      } else if (page->flags & DATACACHE_BUSY) {
         DataCacheAddWaiter(cache, page, request, completion);
      } else {
         ASSERT(page->flags & DATACACHE_QUEUED);
         DataCacheLink *next = page->listLink.next;
         // The page waits in the pending read-ahead list. The range from it up to its neighbour,
         // or to the list's end as NULL, takes out this one page and turns it into a demand read.
         DataCacheQueueDelList(cache, page,
                               next == &cache->pendingList.head ? NULL : DataCachePageOfList(next),
                               DATACACHE_BUSY, &toRead);
         DataCacheAddWaiter(cache, page, request, completion);
      }
   }
   if (ahead != 0) {
      DataCacheChoose(cache, last, ahead);
   }
   if (DataCacheList_IsEmpty(&toRead)) {
      /* Only a request without waiters is done now; nothing below touches it. */
      bool complete = request->numBytes == 0;
      // With no demand read to issue and no read-ahead in flight, no ReadDone is coming to send
      // the pending pages, so they are sent from here.
      if (DataCacheReadAheadOn(cache) && cache->readAheadInFlight == 0) {
         DataCacheIssuePending(cache);
      }
      if (complete) {
         DataCacheCompleteRequest(request, completion, DISKLIBERR_SUCCESS);
      }
   } else {
      DataCacheIssueRuns(cache, &toRead);
   }
   DataCacheDone done;
   DataCacheDone_Init(&done);
   DataCacheTrim(cache, &cache->readAheadQueue, &done);
   DataCacheTrim(cache, &cache->demandQueue, &done);
   DataCacheDone_Complete(cache, &done);
}

/* A private copy of the bytes of a write that cover a page being read. */
static IOVector *
PrivateCopy(DataCachePage *page, IOVector *request)
{
   uint64_t pageStart = page->vector.startSector << DATACACHE_SECTOR_SHIFT;
   uint64_t reqStart = request->startSector << DATACACHE_SECTOR_SHIFT;
   // The copy is the overlap of page and write. For a page over sectors 8 to 15 and a write of 8
   // sectors from 12, it runs from byte 6144 to 8192: 4 sectors starting at 12.
   uint64_t start = pageStart > reqStart ? pageStart : reqStart;
   uint64_t pageEnd = pageStart + page->bytes;
   uint64_t reqEnd = reqStart + request->numBytes;
   uint64_t end = pageEnd < reqEnd ? pageEnd : reqEnd;
   IOVector *copy = IOV_Allocate(1);
   copy->read = false;
   copy->startSector = start >> DATACACHE_SECTOR_SHIFT;
   copy->numBytes = end - start;
   copy->numSectors = (copy->numBytes + (1u << DATACACHE_SECTOR_SHIFT) - 1) >> DATACACHE_SECTOR_SHIFT;
   copy->entries[0].iov_base = Sparse_AllocAligned(copy->numBytes);
   copy->entries[0].iov_len = copy->numBytes;
   IOV_WriteIovToIov(request, copy, DATACACHE_SECTOR_SHIFT);
   return copy;
}

static DiskLibError
Write(DataCache *cache, IOVector *request, DiskLibCompletion *completion)
{
   DiskChain *chain = cache->handle->chain;
   /*
    * Only a cache without pages may be passed by: a failed request can
    * empty the demand queue while pages read ahead still hold data.
    */
   if (DataCacheList_IsEmpty(&cache->demandQueue) &&
       DataCacheList_IsEmpty(&cache->readAheadQueue)) {
      // With no pages there is nothing to keep coherent, so the chain answers the caller's
      // completion directly.
      return DiskChain_Ops(chain)->asyncIO(chain, request, completion);
   }
   if (DataCacheReadAheadOn(cache)) {
      DataCacheIssuePending(cache);
   }
   DataCacheDone done;
   DataCacheDone_Init(&done);
   bool touched = false;
   uint64_t first = request->startSector >> cache->pageShift;
   uint64_t last = (request->startSector + request->numSectors - 1) >> cache->pageShift;
   for (uint64_t p = first; p <= last; p++) {
      DataCachePage *page = DataCacheLookup(cache, p);
      if (page == NULL) {
         continue;
      }
      // A page read ahead and now idle is dropped rather than updated; a later read fetches it
      // again.
      if ((page->flags & DATACACHE_READAHEAD) && !(page->flags & DATACACHE_BUSY)) {
         DataCacheRelease(cache, page, DISKLIBERR_INVAL, &done);
         continue;
      }
      // The waiter lets WriteDone find the page again and holds back later reads that overlap the
      // write.
      DataCacheWaiter *w = DataCacheAddWaiter(cache, page, request, completion);
      if (page->flags & DATACACHE_VALID) {
         IOV_WriteIovToIov(request, &page->vector, DATACACHE_SECTOR_SHIFT);
      } else {
         ASSERT(page->flags & DATACACHE_BUSY);
         // Bytes written into the buffer now would be overwritten by the read in progress, so they
         // are kept aside until FinishPage lays them over.
         w->privateCopy = PrivateCopy(page, request);
      }
      touched = true;
   }
   DataCacheDone_Complete(cache, &done);
   if (!touched) {
      return DiskChain_Ops(chain)->asyncIO(chain, request, completion);
   }
   DoRWv(cache, request, completion, WriteDone);
   // Errors from DoRWv reach the caller through the completion too, so the return value is the
   // same either way.
   return DISKLIBERR_ASYNC;
}

DiskLibError
DataCache_RWv(DiskLibHandle handle, IOVector *vector, DiskLibCompletion *completion)
{
   ASSERT(handle != NULL && handle->dataCache != NULL);
   // An empty request is ruled out because the last page is computed from startSector + numSectors
   // - 1.
   ASSERT(vector != NULL && completion != NULL && vector->numSectors != 0);
   DataCache *cache = handle->dataCache;
   // Subtracting from the capacity avoids an overflowing sum. With 100 sectors, a request for 3
   // from sector 98 fails, as 3 > 2.
   if (vector->startSector >= cache->capacity ||
       vector->numSectors > cache->capacity - vector->startSector) {
      DataCacheCompleteRequest(vector, completion, DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0));
      return DISKLIBERR_ASYNC;
   }
   if (!vector->read) {
      return Write(cache, vector, completion);
   }
   Read(cache, vector, completion);
   return DISKLIBERR_ASYNC;
}
