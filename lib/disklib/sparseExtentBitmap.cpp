/*
 * sparseExtentBitmap.cpp --
 *
 *    Which grains of a sparse extent hold data, as bits of a vector shared
 *    by every extent and link of a disk, for the space estimates of copies
 *    and merges.
 */

#include "bitvector.h"
#include "sparseExtentInt.h"

/*
 * Marks every unit of `grainSectors` (disk sectors) that an allocated
 * grain of the extent touches; zeroed and unallocated grains take no
 * room.  The overhead is what the file holds before its first grain.
 */
DiskLibError
SparseExtentGetAllocationBitmap(DiskExtent *extent, uint64_t grainSectors, BitVector *bitmap,
                                uint64_t *overheadSectors)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(bitmap != NULL && grainSectors != 0);
   if (overheadSectors != NULL) {
      *overheadSectors = se->hosted != NULL ? se->hosted->overHead : 0;
   }
   if (se->meta == NULL) {
      return DiskLib_MakeError(DISKLIBERR_NOIO, 0);
   }
   const SparseGeometry *g = &se->meta->geo;
   const uint64_t span = g->grainSize * g->numGTEsPerGT;
   for (uint32_t t = 0; t < g->numGTs; t++) {
      DiskLibError err = SparseExtentLoadGT(se, t, true);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      for (uint32_t e = 0; e < g->numGTEsPerGT; e++) {
         uint64_t sector = t * span + (uint64_t)e * g->grainSize;
         if (sector >= g->capacity) {
            break;
         }
         uint32_t gte = GTCache_GetGTE(se->meta->gts, t, e);
         if (gte == 0 || gte == SPARSE_GTE_ZEROED) {
            continue;
         }
         uint64_t end = sector + g->grainSize < g->capacity ? sector + g->grainSize : g->capacity;
         uint64_t first = (se->startSector + sector) / grainSectors;
         uint64_t last = (se->startSector + end - 1) / grainSectors;
         for (uint64_t bit = first; bit <= last && bit < bitmap->numBits; bit++) {
            BitVector_Set(bitmap, (uint32_t)bit);
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}
