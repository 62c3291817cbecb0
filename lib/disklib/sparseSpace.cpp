/*
 * sparseSpace.cpp --
 *
 *    What the space operations of a sparse extent share: the walk over
 *    every grain table (through the table cache, so tables that earlier
 *    I/O changed are seen as they are in memory), whole-grain transfers
 *    through the encryption layer, and the two answers built on the walk
 *    alone: fragmentation and the allocation bitmap.
 */

#include <stdlib.h>

#include "bitvector.h"
#include "iovector.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "sparseExtentInt.h"

namespace {

// Visits a sparse extent's grain tables through the table cache and hands each one, cut to the
// entries within the capacity, to a callback with its own state. Fragmentation and the allocation
// bitmap are two such callbacks, one counting grains and the other setting bits. Whole-grain
// transfers and the zero test stand beside the walk for operations that also touch the data. All
// but the zero test and the transfer report DISKLIBERR_NOIO when the extent has no metadata
// loaded.
struct FragmentCount {
   uint64_t grainSize;
   uint64_t fragmented;
   uint64_t total;
};

DiskLibError
CountTable(void *data, uint32_t, const uint32_t *gt, uint32_t numEntries)
{
   FragmentCount *c = static_cast<FragmentCount *>(data);
   for (uint32_t j = 0; j < numEntries; j++) {
      if (gt[j] <= SPARSE_GTE_ZEROED) {
         continue;
      }
      c->total++;
      // A grain counts as fragmented when the next entry is allocated but doesn't follow it in the
      // file. With grains of 128, entries 1280 and 1408 are contiguous while 1280 and 2000 count
      // once. A table's last entry is not compared with the next table's first.
      if (j + 1 < numEntries && gt[j + 1] > SPARSE_GTE_ZEROED &&
          (uint64_t)gt[j + 1] != gt[j] + c->grainSize) {
         c->fragmented++;
      }
   }
   return DISKLIBERR_SUCCESS;
}

struct BitmapFill {
   const SparseExtent *se;
   uint64_t unitsPerGrain;
   BitVector *bitmap;
};

DiskLibError
MarkTable(void *data, uint32_t index, const uint32_t *gt, uint32_t numEntries)
{
   BitmapFill *f = static_cast<BitmapFill *>(data);
   const SparseGeometry *g = &f->se->meta->geo;
   for (uint32_t j = 0; j < numEntries; j++) {
      if (gt[j] <= SPARSE_GTE_ZEROED) {
         continue;   /* zeroed grains take no room */
      }
      // Bits are numbered from the start of the disk, not of the extent. With 512 entries, grains
      // of 128 and startSector 1280, entry 3 of table 1 is grain 512 + 3 + 10 = 525; at two units
      // per grain it sets bits 1050 and 1051.
      uint64_t grain = (uint64_t)index * g->numGTEsPerGT + j + f->se->startSector / g->grainSize;
      for (uint64_t u = 0; u < f->unitsPerGrain; u++) {
         uint64_t bit = grain * f->unitsPerGrain + u;
         // The last grain may reach past the end of the bitmap. The test is done in 64 bits,
         // before the index is narrowed.
         if (bit < f->bitmap->numBits) {
            BitVector_Set(f->bitmap, (uint32_t)bit);
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

struct WalkState {
   const SparseGeometry *geo;
   SparseTableFunc fn;
   void *data;
};

/* Only the entries of grains that start below the capacity count. */
DiskLibError
WalkOne(void *data, uint32_t index, const uint32_t *gt)
{
   WalkState *w = static_cast<WalkState *>(data);
   uint64_t first = (uint64_t)index * w->geo->numGTEsPerGT;
   uint64_t grains = (w->geo->capacity + w->geo->grainSize - 1) / w->geo->grainSize;
   // Capacity 70000 with grains of 128 makes 547 grains, so at 512 entries table 0 passes 512,
   // table 1 passes 35 and later tables pass 0. The test before the subtraction stops it wrapping
   // for those later tables.
   uint64_t n = grains > first ? grains - first : 0;
   if (n > w->geo->numGTEsPerGT) {
      n = w->geo->numGTEsPerGT;
   }
   return w->fn(w->data, index, gt, (uint32_t)n);
}

}  // namespace

DiskLibError
SparseExtentWalkTables(SparseExtent *se, SparseTableFunc fn, void *data)
{
   SparseGrainMeta *m = se->meta;
   if (m == NULL) {
      return DiskLib_MakeError(DISKLIBERR_NOIO, 0);
   }
   GDCache gd = {m->geo.numGTs, const_cast<uint32_t *>(m->gd)};
   WalkState w = {&m->geo, fn, data};
   return GTCache_ReadAll(se->aio, m->sm, &gd, m->gts, WalkOne, &w);
}

// fileSector is where the data lies, while extentSector is its logical place, passed to the
// encryption layer with startSector added. A grain moved within the file must keep its
// extentSector, as the in-place shrink does.
DiskLibError
SparseExtentGrainIO(SparseExtent *se, bool write, uint64_t fileSector, uint64_t extentSector,
                    void *grain)
{
   uint64_t bytes = se->meta->geo.grainSize * DISKLIB_SECTOR_SIZE;
   struct iovec v = {grain, (size_t)bytes};
   AIOMgrError ae = DiskLibEncrypt_Queue(se->dataKey, se->aio, &v, 1,
                                         write ? DISKLIB_ENCRYPT_WRITE : DISKLIB_ENCRYPT_READ,
                                         fileSector * DISKLIB_SECTOR_SIZE, bytes, NULL, NULL,
                                         se->startSector + extentSector);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   return DISKLIBERR_SUCCESS;
}

bool
SparseExtentGrainIsZero(const SparseExtent *se, void *grain)
{
   IOVector iov;
   struct iovec entry;
   IOV_Init(&iov, &entry, 0, se->meta->geo.grainSize, DISKLIB_SECTOR_SIZE, grain, true);
   return IOV_IsZero(&iov);
}

DiskLibError
SparseExtentGetFragmentation(DiskExtent *extent, uint64_t *fragmented, uint64_t *total)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(fragmented != NULL && total != NULL);
   *fragmented = 0;
   *total = 0;
   if (se->meta == NULL) {
      return DiskLib_MakeError(DISKLIBERR_NOIO, 0);
   }
   FragmentCount c = {se->meta->geo.grainSize, 0, 0};
   DiskLibError err = SparseExtentWalkTables(se, CountTable, &c);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // An extent without allocated grains would otherwise divide by zero. The percentage is cut, not
   // rounded: 3 of 8 logs 37.
   int percent = c.total == 0 ? 0 : (int)(c.fragmented * 100 / c.total);
   Log("DISKLIB-SPARSE: FRAGMENTATION=%d%% ngt=%d ngf=%d nga=%d\n", percent,
       (int)se->meta->geo.numGTs, (int)c.fragmented, (int)c.total);
   *fragmented = c.fragmented;
   *total = c.total;
   return DISKLIBERR_SUCCESS;
}

// Bits are only set here, not cleared, so the caller has to pass in a bitmap that is already
// zeroed.
DiskLibError
SparseExtentGetAllocationBitmap(DiskExtent *extent, uint64_t unitSectors, BitVector *bitmap,
                                uint64_t *overheadSectors)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(bitmap != NULL);
   if (se->meta == NULL) {
      return DiskLib_MakeError(DISKLIBERR_NOIO, 0);
   }
   uint64_t grainSize = se->meta->geo.grainSize;
   // A unit above the grain size would make the division below give 0 units per grain, and no bit
   // would be set.
   if (unitSectors > grainSize) {
      Log("DISKLIB-SPARSE: \"%s\" : allocation unit of %Ld sectors is above the grain size\n",
          se->fileName, (long long)unitSectors);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // Unit 0 asks for one bit per grain; a unit of 64 sectors with grains of 128 gives two.
   BitmapFill f = {se, unitSectors == 0 ? 1 : grainSize / unitSectors, bitmap};
   DiskLibError err = SparseExtentWalkTables(se, MarkTable, &f);
   if (overheadSectors != NULL) {
      *overheadSectors = se->hosted != NULL ? se->hosted->overHead : 0;
   }
   return err;
}
