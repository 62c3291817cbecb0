/*
 * dataCachePages.cpp --
 *
 *    Pages of the data cache: the lists they live on, the hash table,
 *    getting, retiring and releasing pages, and the waiters that tie
 *    requests to pages.
 */

#include <stdlib.h>
#include <string.h>
#include <string>

#include "dataCacheInt.h"
#include "diskLibSparse.h"
#include "log.h"
#include "panic.h"
#include "util.h"

/* Lists. */

void
DataCacheList_Init(DataCacheList *list, uint64_t limit)
{
   // An empty list is a ring of one: the head points at itself, so insertion and removal need no
   // NULL case. Links point back at the head, so a list must not be copied or moved once it is set
   // up.
   list->head.next = &list->head;
   list->head.prev = &list->head;
   list->count = 0;
   // The list functions do not enforce the limit; callers compare `count` with it themselves.
   list->limit = limit;
}

bool
DataCacheList_IsEmpty(const DataCacheList *list)
{
   return list->head.next == &list->head;
}

// Passing the list head as `before` appends at the tail. The link must be off any list, with both
// pointers NULL, or the list it was on would be left broken.
void
DataCacheList_InsertBefore(DataCacheList *list, DataCacheLink *before, DataCacheLink *link)
{
   ASSERT(link->next == NULL && link->prev == NULL);
   link->next = before;
   link->prev = before->prev;
   before->prev->next = link;
   before->prev = link;
   list->count++;
}

void
DataCacheList_AddTail(DataCacheList *list, DataCacheLink *link)
{
   DataCacheList_InsertBefore(list, &list->head, link);
}

// Serves rings that keep no count, such as a page's waiters and the hash buckets. On a
// DataCacheList it would leave `count` too high, so those go through DataCacheList_Remove. The
// NULLs mark the link as free for the next insertion.
void
DataCacheLink_Remove(DataCacheLink *link)
{
   ASSERT(link->next != NULL && link->prev != NULL);
   link->prev->next = link->next;
   link->next->prev = link->prev;
   link->next = NULL;
   link->prev = NULL;
}

void
DataCacheList_Remove(DataCacheList *list, DataCacheLink *link)
{
   ASSERT(list->count > 0);
   DataCacheLink_Remove(link);
   list->count--;
}

/* Completion of collected requests. */

void
DataCacheDone_Init(DataCacheDone *done)
{
   DataCacheList_Init(&done->waiters, 0);
   done->split = false;
   done->merged = false;
}

void
DataCacheCompleteRequest(IOVector *request, DiskLibCompletion *completion, DiskLibError result)
{
   uint64_t bytes = DataCacheRequestBytes(request);
   request->numBytes = bytes;
   /* A record shared by the parts of a larger request keeps the other parts' bytes. */
   DiskLibCompletion_Done(completion, bytes < completion->bytesLeft ? bytes : completion->bytesLeft,
                          result);
}

// Copies the waiter's fields out first, because DataCacheFreeWaiter may free it. The request is
// completed last, when the list no longer refers to it.
void
DataCacheDone_Complete(DataCache *cache, DataCacheDone *done)
{
   while (!DataCacheList_IsEmpty(&done->waiters)) {
      DataCacheWaiter *w = DataCacheWaiterOf(done->waiters.head.next);
      DataCacheList_Remove(&done->waiters, &w->link);
      IOVector *request = w->request;
      DiskLibCompletion *completion = w->completion;
      DiskLibError result = w->result;
      DataCacheFreeWaiter(cache, w);
      // ORed in, so that a flag set through one part of a shared record is not cleared by a later
      // part.
      completion->flag1 |= done->split;
      completion->flag2 |= done->merged;
      DataCacheCompleteRequest(request, completion, result);
   }
}

/* The hash table. */

static DataCacheLink *
Bucket(DataCache *cache, uint64_t pageNo)
{
   // With 129 buckets, page 130 lands in bucket 1, in the same ring as page 1.
   return &cache->buckets[pageNo % cache->numBuckets];
}

// Returns a page only while it is busy, valid or queued. A page being retired has lost those flags
// but is still hashed, and counts as absent here. The assertions run on each entry passed on the
// way: busy, valid and queued exclude one another, and a hashed page belongs to exactly one of the
// two queues.
DataCachePage *
DataCacheLookup(DataCache *cache, uint64_t pageNo)
{
   DataCacheLink *head = Bucket(cache, pageNo);
   for (DataCacheLink *l = head->next; l != head; l = l->next) {
      DataCachePage *page = DATACACHE_ENTRY(l, DataCachePage, hashLink);
      uint32_t f = page->flags;
      ASSERT(f & DATACACHE_HASHED);
      ASSERT((f & (DATACACHE_BUSY | DATACACHE_VALID)) != (DATACACHE_BUSY | DATACACHE_VALID));
      ASSERT(!(f & DATACACHE_QUEUED) || !(f & (DATACACHE_BUSY | DATACACHE_VALID)));
      ASSERT(((f & DATACACHE_CACHED) != 0) != ((f & DATACACHE_READAHEAD) != 0));
      if (page->pageNo == pageNo) {
         return (f & (DATACACHE_BUSY | DATACACHE_VALID | DATACACHE_QUEUED)) ? page : NULL;
      }
   }
   return NULL;
}

/* Pages. */

static DataCacheList *
QueueOf(DataCache *cache, uint32_t queueFlag)
{
   return queueFlag == DATACACHE_CACHED ? &cache->demandQueue : &cache->readAheadQueue;
}

static DataCachePage *
NewPage(uint32_t sectors)
{
   // Zeroed memory leaves the page's links NULL, as insertion requires.
   DataCachePage *page = static_cast<DataCachePage *>(Util_SafeCalloc(1, sizeof *page));
   page->bytes = sectors << DATACACHE_SECTOR_SHIFT;
   page->buffer = static_cast<uint8_t *>(Sparse_AllocAligned(page->bytes));
   IOV_Init(&page->vector, &page->entry, 0, sectors, 1u << DATACACHE_SECTOR_SHIFT, page->buffer,
            true);
   // The ring points into the page itself, so a page must stay at its address for life.
   page->waiters.next = &page->waiters;
   page->waiters.prev = &page->waiters;
   return page;
}

// Unlinks nothing: the caller must already have taken the page off its queue, the hash table and
// the pending list.
void
DataCacheFreePage(DataCachePage *page)
{
   ASSERT(page->waiters.next == &page->waiters);
   free(page->buffer);
   free(page);
}

// Returns a page that is hashed, on its queue and marked BUSY, with no read started. It neither
// looks for an existing page of that number nor applies the queue's limit, so callers look up
// first and trim separately.
DataCachePage *
DataCacheGetPage(DataCache *cache, uint64_t pageNo, uint32_t queueFlag)
{
   uint32_t pageSize = cache->params.pageSize;
   uint64_t start = pageNo << cache->pageShift;
   ASSERT(start < cache->capacity);
   DataCachePage *page;
   uint32_t extra = 0;
   // The disk's last page may be short. With 1000 sectors and 64-sector pages, page 15 starts at
   // sector 960 and gets its own 40-sector buffer. DATACACHE_F then keeps it off the free list,
   // whose pages must all be full size.
   if (cache->capacity - start < pageSize) {
      page = NewPage((uint32_t)(cache->capacity - start));
      extra = DATACACHE_F;
   } else if (!DataCacheList_IsEmpty(&cache->freePages)) {
      page = DataCachePageOfQueue(cache->freePages.head.prev);
      DataCacheList_Remove(&cache->freePages, &page->queueLink);
      ASSERT(page->vector.numSectors == pageSize);
   } else {
      page = NewPage(pageSize);
   }
   page->pageNo = pageNo;
   page->vector.startSector = start;
   // A recycled page still has the vector of its last use, so size and direction are set again.
   page->vector.numBytes = page->bytes;
   page->vector.read = true;
   page->flags = queueFlag | DATACACHE_BUSY | DATACACHE_HASHED | extra;
   DataCacheList_AddTail(QueueOf(cache, queueFlag), &page->queueLink);
   DataCacheLink *bucket = Bucket(cache, pageNo);
   page->hashLink.next = bucket;
   page->hashLink.prev = bucket->prev;
   bucket->prev->next = &page->hashLink;
   bucket->prev = &page->hashLink;
   return page;
}

/* Moves a cached page to the newest place of the queue named (a read-ahead page may become a demand page). */
void
DataCacheTouch(DataCache *cache, DataCachePage *page, uint32_t queueFlag)
{
   uint32_t from = page->flags & (DATACACHE_CACHED | DATACACHE_READAHEAD);
   // The removal must name the queue the page is on now, before its flag changes, or the wrong
   // queue's count would drop.
   DataCacheList_Remove(QueueOf(cache, from), &page->queueLink);
   page->flags = (page->flags & ~from) | queueFlag;
   DataCacheList_AddTail(QueueOf(cache, queueFlag), &page->queueLink);
}

static bool
HasReadWaiter(const DataCachePage *page)
{
   for (DataCacheLink *l = page->waiters.next; l != &page->waiters; l = l->next) {
      if (!DataCacheWaiterOf(l)->write) {
         return true;
      }
   }
   return false;
}

/* Fails every waiter of the page; read requests are collected with `error`. */
static void
FailWaiters(DataCache *cache, DataCachePage *page, DiskLibError error, DataCacheDone *done)
{
   while (page->waiters.next != &page->waiters) {
      DataCacheWaiter *w = DataCacheWaiterOf(page->waiters.next);
      DataCacheLink_Remove(&w->link);
      // Write waiters are just released; only reads are handed back through `done`.
      if (w->write) {
         DataCacheFreeWaiter(cache, w);
         continue;
      }
      w->result = error;
      /* The request's other pages must not serve it once it has failed. */
      uint64_t first = w->request->startSector >> cache->pageShift;
      // The last sector is inclusive: with 8-sector pages, sectors 10 to 29 span pages 1 to 3.
      // Without the -1, a request ending on a page boundary would take in one page too many.
      uint64_t last = (w->request->startSector + w->request->numSectors - 1) >> cache->pageShift;
      for (uint64_t p = first; p <= last; p++) {
         DataCachePage *other = DataCacheLookup(cache, p);
         DataCacheWaiter *ow = other != NULL && other != page
                                  ? DataCacheFindWaiter(other, w->request) : NULL;
         if (ow != NULL) {
            DataCacheLink_Remove(&ow->link);
            DataCacheFreeWaiter(cache, ow);
         }
      }
      // With its waiters on the other pages gone, the request is collected here once and not
      // completed again from them.
      DataCacheList_AddTail(&done->waiters, &w->link);
   }
}

// Returns false and leaves the page alone if it is busy, queued, or a demand page that a read
// still waits for. Otherwise the page leaves its lists and is kept for reuse or freed, so the
// caller must not use it after true.
bool
DataCacheRetire(DataCache *cache, DataCachePage *page, DataCacheDone *done)
{
   if (page->flags & (DATACACHE_BUSY | DATACACHE_QUEUED)) {
      return false;
   }
   // Exactly DATACACHE_F means the page sits on the free list. A short last page in use carries
   // the same flag among others, so this must stay an equality test. A page taken off the free
   // list here is freed below.
   if (page->flags == DATACACHE_F) {
      DataCacheList_Remove(&cache->freePages, &page->queueLink);
   } else {
      if ((page->flags & DATACACHE_CACHED) && HasReadWaiter(page)) {
         return false;
      }
      page->flags &= ~DATACACHE_VALID;
      FailWaiters(cache, page, DISKLIBERR_INVAL, done);
      DataCacheLink_Remove(&page->hashLink);
      DataCacheList_Remove(QueueOf(cache, page->flags & (DATACACHE_CACHED | DATACACHE_READAHEAD)),
                           &page->queueLink);
   }
   // A limit of 0, as DataCache_Exit sets, sends each page to be freed.
   if (!(page->flags & DATACACHE_F) && cache->freePages.count < cache->freePages.limit) {
      page->flags = DATACACHE_F;
      DataCacheList_AddTail(&cache->freePages, &page->queueLink);
   } else {
      DataCacheFreePage(page);
   }
   return true;
}

// Retires the page whatever its state. Readers are collected in `done` with `error`, and the
// caller must complete them afterwards. The page may be freed on return, so a caller walking a
// list steps on first.
void
DataCacheRelease(DataCache *cache, DataCachePage *page, DiskLibError error, DataCacheDone *done)
{
   if (page->flags & DATACACHE_QUEUED) {
      ASSERT(page->waiters.next == &page->waiters);
      DataCacheList_Remove(&cache->pendingList, &page->listLink);
      page->flags &= ~DATACACHE_QUEUED;
   } else {
      page->flags &= ~(DATACACHE_BUSY | DATACACHE_VALID | DATACACHE_RUNHEAD);
      FailWaiters(cache, page, error, done);
   }
   // Cannot be refused: the flags and waiters that make DataCacheRetire return false are gone by
   // now. Its own INVAL result reaches nobody, as the waiters were already failed with `error`.
   bool retired = DataCacheRetire(cache, page, done);
   ASSERT(retired);
}

// Works from the oldest page on. Pages inside the read-ahead window and pages DataCacheRetire
// refuses are passed over, so the queue can stay above its limit.
void
DataCacheTrim(DataCache *cache, DataCacheList *queue, DataCacheDone *done)
{
   DataCacheLink *l = queue->head.next;
   while (queue->count > queue->limit && l != &queue->head) {
      DataCachePage *page = DataCachePageOfQueue(l);
      // Step on before retiring, which may free the page or move its queue link to the free list.
      l = l->next;
      if (DataCacheReadAheadOn(cache) && page->pageNo >= cache->windowStart &&
          page->pageNo <= cache->windowEnd) {
         continue;
      }
      DataCacheRetire(cache, page, done);
   }
}

/* Waiters. */

DataCacheWaiter *
DataCacheAddWaiter(DataCache *cache, DataCachePage *page, IOVector *request,
                   DiskLibCompletion *completion)
{
   DataCacheWaiter *w;
   if (!DataCacheList_IsEmpty(&cache->freeWaiters)) {
      w = DataCacheWaiterOf(cache->freeWaiters.head.prev);
      DataCacheList_Remove(&cache->freeWaiters, &w->link);
      // Cleared so that a reused waiter starts like a new one, with NULL links and no private
      // copy.
      memset(w, 0, sizeof *w);
   } else {
      w = static_cast<DataCacheWaiter *>(Util_SafeCalloc(1, sizeof *w));
   }
   w->request = request;
   w->completion = completion;
   w->requestBytes = DataCacheRequestBytes(request);
   w->write = !request->read;
   w->result = DISKLIBERR_ASYNC;
   // Appended at the end, so the ring keeps arrival order, which DataCacheEarlierWrite depends on.
   w->link.next = &page->waiters;
   w->link.prev = page->waiters.prev;
   page->waiters.prev->next = &w->link;
   page->waiters.prev = &w->link;
   return w;
}

void
DataCacheFreeWaiter(DataCache *cache, DataCacheWaiter *waiter)
{
   ASSERT(waiter->link.next == NULL);
   if (waiter->privateCopy != NULL) {
      // The buffer is reached through the vector, so it has to be freed before the vector is.
      free(waiter->privateCopy->entries[0].iov_base);
      IOV_Free(waiter->privateCopy);
      waiter->privateCopy = NULL;
   }
   if (cache->freeWaiters.count < cache->freeWaiters.limit) {
      DataCacheList_AddTail(&cache->freeWaiters, &waiter->link);
   } else {
      free(waiter);
   }
}

// Matches by address, not by sector range, and returns the oldest match.
DataCacheWaiter *
DataCacheFindWaiter(DataCachePage *page, const IOVector *request)
{
   for (DataCacheLink *l = page->waiters.next; l != &page->waiters; l = l->next) {
      if (DataCacheWaiterOf(l)->request == request) {
         return DataCacheWaiterOf(l);
      }
   }
   return NULL;
}

// Tells whether a write that arrived before `upTo` overlaps the request. With `upTo` NULL, or not
// on this page, all waiters are checked.
bool
DataCacheEarlierWrite(DataCachePage *page, const IOVector *request, const DataCacheWaiter *upTo)
{
   uint64_t start = request->startSector << DATACACHE_SECTOR_SHIFT;
   uint64_t end = start + DataCacheRequestBytes(request);
   for (DataCacheLink *l = page->waiters.next; l != &page->waiters; l = l->next) {
      const DataCacheWaiter *w = DataCacheWaiterOf(l);
      if (w == upTo) {
         break;
      }
      if (w->write && w->request != NULL) {
         uint64_t wStart = w->request->startSector << DATACACHE_SECTOR_SHIFT;
         uint64_t wEnd = wStart + w->request->numBytes;
         // Ranges exclude their end: a write of sectors 8 to 15 does not overlap a request
         // starting at sector 16, but does overlap one starting at 15.
         if (wStart < end && start < wEnd) {
            return true;
         }
      }
   }
   return false;
}

uint64_t
DataCacheCopyToRequest(DataCachePage *page, IOVector *request)
{
   uint64_t saved = request->numBytes;
   // The copy needs the request's full size in numBytes; the caller's value is put back
   // afterwards.
   request->numBytes = DataCacheRequestBytes(request);
   uint64_t copied = IOV_WriteIovToIov(&page->vector, request, DATACACHE_SECTOR_SHIFT);
   request->numBytes = saved;
   return copied;
}

/* Diagnostics. */

void
DataCacheNotTested(bool *once, const char *file, int line)
{
   // `once` belongs to the calling place, so each place logs a single time.
   if (!*once) {
      *once = true;
      Log("NOT_TESTED %s:%d\n", file, line);
   }
}

// Builds a text such as "3: read: disk: 17:HVR[ R:136:8 W*:140:4 ]": place, reason, cache name,
// page number, flag letters, then each waiter's start sector and length. The star marks
// `reported`. A queued page has no letter for that state.
void
DataCacheDumpPage(DataCache *cache, int place, const char *reason, DataCachePage *page,
                  const DataCacheWaiter *reported)
{
   static const struct { uint32_t flag; char letter; } letters[] = {
      {DATACACHE_CACHED, 'C'}, {DATACACHE_HASHED, 'H'}, {DATACACHE_BUSY, 'B'},
      {DATACACHE_VALID, 'V'}, {DATACACHE_READAHEAD, 'R'}, {DATACACHE_F, 'F'},
   };
   char field[96];
   snprintf(field, sizeof field, "%d: %s: ", place, reason);
   std::string text = field;
   text += cache->name;
   snprintf(field, sizeof field, ": %llu:", (unsigned long long)page->pageNo);
   text += field;
   for (const auto &l : letters) {
      if (page->flags & l.flag) {
         text += l.letter;
      }
   }
   text += "[";
   for (DataCacheLink *l = page->waiters.next; l != &page->waiters; l = l->next) {
      const DataCacheWaiter *w = DataCacheWaiterOf(l);
      // A waiter without a request is shown by its private copy, and by 0:0 if it has neither.
      const IOVector *v = w->request != NULL ? w->request : w->privateCopy;
      snprintf(field, sizeof field, " %s%s:%llu:%llu", w->write ? "W" : "R",
               w == reported ? "*" : "", v != NULL ? (unsigned long long)v->startSector : 0ULL,
               v != NULL ? (unsigned long long)v->numSectors : 0ULL);
      text += field;
   }
   text += " ]";
   /* The log line has room for 4136 bytes; longer texts go out over several lines. */
   const size_t room = 4136 - 64;
   size_t at = 0;
   // A text of 5000 bytes goes out as 4072 and then 928 bytes, the second line indented.
   do {
      std::string chunk = text.substr(at, room);
      Log("DISKLIB-CACHE :%s%s\n", at == 0 ? "" : "    ", chunk.c_str());
      at += room;
   } while (at < text.size());
}
