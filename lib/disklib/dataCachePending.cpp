/*
 * dataCachePending.cpp --
 *
 *    The pending read-ahead list: pages chosen for read-ahead whose read is
 *    not issued yet, sorted by page number without duplicates.  Every
 *    change checks the list, because a broken list would issue reads for
 *    pages that are not the cache's to fill.
 */

#include "dataCacheInt.h"
#include "log.h"
#include "panic.h"

namespace {

[[noreturn]] void
Broken()
{
   Panic("ASSERT %s:%d\n", __FILE__, __LINE__);
}

void
Verify(DataCache *cache, const char *label)
{
   DataCacheList *list = &cache->pendingList;
   int64_t cnt = (int64_t)list->count;
   bool empty = DataCacheList_IsEmpty(list);
   if (cnt < 0) {
      Log("DISKLIB-CACHE : %s: Verify: %s: cnt %lld, list %p\n", label, cache->name,
          (long long)cnt, (void *)list->head.next);
      Broken();
   }
   if (cnt == 0) {
      if (!empty) {
         Log("DISKLIB-CACHE : %s: Verify: %s: cnt zero but list non-null\n", label, cache->name);
         Broken();
      }
      return;
   }
   if (empty) {
      Log("DISKLIB-CACHE : %s: Verify: %s: cnt %lld, found %lld\n", label, cache->name,
          (long long)cnt, 0LL);
      Broken();
   }
   DataCachePage *first = DataCachePageOfList(list->head.next);
   DataCachePage *last = DataCachePageOfList(list->head.prev);
   if (!(first->flags & DATACACHE_QUEUED)) {
      Log("DISKLIB-CACHE : %s: Verify: %s: %lld, first %lld:0x%x not queued\n", label,
          cache->name, (long long)cnt, (long long)first->pageNo, first->flags);
      Broken();
   }
   if (!(last->flags & DATACACHE_QUEUED)) {
      Log("DISKLIB-CACHE : %s: Verify: %s: %lld, last %lld:0x%x not queued\n", label,
          cache->name, (long long)cnt, (long long)last->pageNo, last->flags);
      Broken();
   }
   if (last->pageNo < first->pageNo) {
      Log("DISKLIB-CACHE : %s: Verify: %s: cnt %lld, last %lld:0x%x,", label, cache->name,
          (long long)cnt, (long long)last->pageNo, last->flags);
      Log("DISKLIB-CACHE : first %lld:0x%x.\n", (long long)first->pageNo, first->flags);
      Broken();
   }
   int64_t found = 0;
   int64_t prev = -1;
   for (DataCacheLink *l = list->head.next; l != &list->head; l = l->next) {
      DataCachePage *page = DataCachePageOfList(l);
      uint32_t state = page->flags & (DATACACHE_QUEUED | DATACACHE_BUSY | DATACACHE_VALID);
      bool idle = page->waiters.next == &page->waiters;
      if (state != DATACACHE_QUEUED || !idle || (int64_t)page->pageNo <= prev) {
         Log("DISKLIB-CACHE : %s: Verify: %s: cnt %lld, entry %lld: page %lld (prev %lld), "
             "flags 0x%x, waitQueue %p.\n",
             label, cache->name, (long long)cnt, (long long)found, (long long)page->pageNo,
             (long long)prev, page->flags, idle ? NULL : (void *)page->waiters.next);
         Broken();
      }
      prev = (int64_t)page->pageNo;
      found++;
   }
   if (found != cnt) {
      Log("DISKLIB-CACHE : %s: Verify: %s: cnt %lld, found %lld\n", label, cache->name,
          (long long)cnt, (long long)found);
      Broken();
   }
}

}  // namespace

/*
 * Merges `pages` (sorted, not pending, QUEUED already) into the pending
 * list in page order; `pages` ends empty.
 */
void
DataCacheQueueAddList(DataCache *cache, DataCacheList *pages)
{
   DataCacheList *list = &cache->pendingList;
   DataCacheLink *at = list->head.next;
   while (!DataCacheList_IsEmpty(pages)) {
      DataCachePage *page = DataCachePageOfList(pages->head.next);
      DataCacheList_Remove(pages, &page->listLink);
      if (page->flags & DATACACHE_CACHED) {
         /* A demand page is read on demand, never ahead. */
         DATACACHE_NOT_TESTED();
         continue;
      }
      while (at != &list->head && DataCachePageOfList(at)->pageNo < page->pageNo) {
         at = at->next;
      }
      ASSERT(at == &list->head || DataCachePageOfList(at)->pageNo != page->pageNo);
      DataCacheList_InsertBefore(list, at, &page->listLink);
   }
   Verify(cache, "QueueAddList exit");
}

/*
 * Takes the pages from `start` up to (not including) `stop` (NULL: the
 * end) off the pending list into `out`, trading QUEUED for `newFlag`.
 */
void
DataCacheQueueDelList(DataCache *cache, DataCachePage *start, DataCachePage *stop,
                      uint32_t newFlag, DataCacheList *out)
{
   Verify(cache, "QueueDelList");
   DataCacheLink *l = &start->listLink;
   DataCacheLink *end = stop != NULL ? &stop->listLink : &cache->pendingList.head;
   while (l != end) {
      ASSERT(l != &cache->pendingList.head);
      DataCacheLink *next = l->next;
      DataCachePage *page = DataCachePageOfList(l);
      DataCacheList_Remove(&cache->pendingList, l);
      page->flags = (page->flags & ~DATACACHE_QUEUED) | newFlag;
      DataCacheList_AddTail(out, l);
      l = next;
   }
}

/* Drops the pending pages below `first` and from `last` on. */
void
DataCacheQueueDiscard(DataCache *cache, uint64_t first, uint64_t last)
{
   DataCacheDone done;
   DataCacheDone_Init(&done);
   DataCacheLink *l = cache->pendingList.head.next;
   while (l != &cache->pendingList.head) {
      DataCachePage *page = DataCachePageOfList(l);
      l = l->next;
      if (page->pageNo < first || page->pageNo >= last) {
         DataCacheRelease(cache, page, DISKLIBERR_INVAL, &done);
      }
   }
   ASSERT(DataCacheList_IsEmpty(&done.waiters));
   Verify(cache, "QueueDiscard exit");
}
