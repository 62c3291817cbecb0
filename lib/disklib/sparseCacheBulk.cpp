/*
 * sparseCacheBulk.cpp --
 *
 *    Reading all grain tables of an extent at once, for the walks that
 *    need every table (fragmentation, the allocation bitmap, shrinking):
 *    tables that lie back to back on disk are read together.
 */

#include <stdlib.h>
#include <sys/uio.h>

#include "runtimeHooks.h"
#include "sparseCacheInt.h"

namespace {

const uint32_t kRunTables = 32;

/* Tables from `first` that can be read in one transfer. */
uint32_t
RunLength(const SparseMeta *meta, const GDCache *gd, GTCache *cache, uint32_t first)
{
   uint32_t n = 1;
   while (n < kRunTables && first + n < gd->numEntries) {
      uint32_t prev = GDCache_Get(gd, first + n - 1);
      uint32_t next = GDCache_Get(gd, first + n);
      if (next == 0 || (uint64_t)next != (uint64_t)prev + meta->geo.gtSectors ||
          (cache != NULL && GTCache_IsPresent(cache, first + n))) {
         break;
      }
      n++;
   }
   return n;
}

}  // namespace

DiskLibError
GTCache_ReadAll(AIOMgrHandle *handle, const SparseMeta *meta, const GDCache *gd, GTCache *cache,
                GTCacheTableFunc fn, void *data)
{
   size_t tableBytes = (size_t)meta->geo.gtSectors * DISKLIB_SECTOR_SIZE;
   uint32_t *zeros = static_cast<uint32_t *>(Sparse_AllocAligned(tableBytes));
   uint32_t *buffer = cache == NULL
                         ? static_cast<uint32_t *>(Sparse_AllocAligned(kRunTables * tableBytes))
                         : NULL;
   struct iovec iov[kRunTables];
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint32_t i = 0;
   while (i < gd->numEntries && DISKLIB_SUCCEEDED(err)) {
      uint32_t sector = GDCache_Get(gd, i);
      if (cache != NULL && GTCache_IsPresent(cache, i)) {
         err = fn(data, i, GTCacheView(cache, i));   /* a shared zero table stays shared */
         i++;
         continue;
      }
      if (sector == 0) {
         err = fn(data, i, zeros);   /* a legacy table not made yet */
         i++;
         continue;
      }
      uint32_t n = RunLength(meta, gd, cache, i);
      for (uint32_t k = 0; k < n; k++) {
         void *to = cache != NULL ? (void *)GTCache_New(cache, i + k)
                                  : (void *)((uint8_t *)buffer + k * tableBytes);
         iov[k] = {to, tableBytes};
      }
      AIOMgrError e = AIOMgr_Queue(handle, iov, n, false, (uint64_t)sector * DISKLIB_SECTOR_SIZE,
                                   n * tableBytes, 0, NULL, NULL);
      if (e != AIOMGR_SUCCESS) {
         Log("DISKLIB-SPUTIL:  failed to read %d GTs, starting from #%d\n", n, i);
         for (uint32_t k = 0; cache != NULL && k < n; k++) {
            GTCache_LoadFailed(cache, i + k);
         }
         err = DiskLib_AIOErrorToError(e);
         break;
      }
      for (uint32_t k = 0; k < n && cache != NULL; k++) {
         GTCache_SetValid(cache, i + k);
      }
      for (uint32_t k = 0; k < n && DISKLIB_SUCCEEDED(err); k++) {
         err = fn(data, i + k, static_cast<const uint32_t *>(iov[k].iov_base));
      }
      i += n;
   }
   free(zeros);
   free(buffer);
   return err;
}
