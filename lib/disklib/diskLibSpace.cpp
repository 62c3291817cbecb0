/*
 * diskLibSpace.cpp --
 *
 *    How much room copying a disk or merging links of it needs: the grains
 *    the links hold, counted once in a bitmap of the smallest grain size
 *    among them, plus metadata and the create safety margin.
 */

#include <stdlib.h>

#include "bitvector.h"
#include "diskLibApiInt.h"
#include "diskLibMaintain.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace {

// Estimates the bytes needed to merge links or to clone a whole chain by marking allocated grains
// in bitmaps and counting the set bits. Both estimates read the chain's info, take the smallest
// grain size of the links concerned, and have the chain mark its allocation at that size. A merge
// counts only grains the lowest link lacks; a clone counts each marked grain once and adds
// metadata overhead. Sums are kept in sectors and turned into bytes last.
bool
IsGrainedSparse(uint32_t createType)
{
   const DiskCreateTypeInfo *t = DiskLib_CreateTypeInfo(createType);
   return t != NULL && t->grainedSparse;
}

// Counts the bits set in v but not in without, or all of v's when without is NULL. Both vectors
// must have the same size, as only v's word count is used. Example: 1101 without 0101 leaves 1000,
// which counts 1.
uint32_t
CountSet(const BitVector *v, const BitVector *without)
{
   uint32_t n = 0;
   for (uint32_t w = 0; w < v->numWords; w++) {
      uint32_t word = v->vector[w] & (without != NULL ? ~without->vector[w] : ~0u);
      n += (uint32_t)__builtin_popcount(word);
   }
   return n;
}

BitVector *
GrainBitmap(uint64_t capacity, uint64_t grain)
{
   // Rounds up so that a partial last grain gets a bit: 1000 sectors in grains of 128 give 8 bits,
   // not 7. The check below keeps the count within the 32 bits it is cast to.
   uint64_t bits = (capacity + grain - 1) / grain;
   VERIFY(bits < 0xFFFFFFE0u);
   BitVector *v = BitVector_Alloc((uint32_t)bits);
   ASSERT_MEM_ALLOC(v);
   return v;
}

DiskLibError
CheckHandle(DiskLibHandle handle, const void *out)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle) || out == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// Both ends are inclusive, and last is the link nearest the base. Extents that are not sparse are
// skipped; finding no sparse extent at all is a fatal error, so the return value is success
// whenever it returns.
DiskLibError
DiskLibCommonGrainSize(const DiskLibChainInfo *info, uint32_t last, uint32_t first,
                       uint64_t *grainSectors)
{
   VERIFY(first <= last && last < info->numLinks);
   VERIFY(IsGrainedSparse(info->links[last]->createType));
   uint64_t smallest = 0;
   for (uint32_t i = first; i <= last; i++) {
      const DiskLinkInfo *link = info->links[i];
      for (uint32_t e = 0; e < link->numExtents; e++) {
         const DiskExtentInfo *x = link->extents[e];
         if (x->type != DISK_EXTENT_SPARSE) {
            continue;
         }
         uint64_t g = x->kindValue;
         // Passes only powers of two: 128 & 127 is 0, while 96 & 95 is 64. This makes the smallest
         // grain divide all the others, so a 512-sector grain is exactly four bits at 128.
         VERIFY(g != 0 && (g & (g - 1)) == 0);
         // Zero means no grain size has been seen yet.
         smallest = smallest == 0 || g < smallest ? g : smallest;
      }
   }
   VERIFY(smallest != 0);
   *grainSectors = smallest;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_SpaceForCombine(DiskLibHandle handle, uint32_t linkOffset, uint32_t numLinks,
                        uint64_t *bytes)
{
   DiskLibError err = CheckHandle(handle, bytes);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskChain *chain = handle->chain;
   uint32_t total = DiskChain_NumLinks(chain);
   if (linkOffset >= total) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // Zero asks for all links from linkOffset to the base: with 5 links and offset 2 it becomes 3,
   // and lowest is then 4.
   if (numLinks == 0) {
      numLinks = total - linkOffset;
   }
   // Compared with the difference, because linkOffset + numLinks could wrap around.
   if (numLinks > total - linkOffset) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibChainInfo *info = NULL;
   err = DiskChain_Ops(chain)->getInfo(chain, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const uint32_t lowest = linkOffset + numLinks - 1;
   *bytes = 0;
   // A single link, or a lowest link without grains, needs no extra room, and the answer stays 0.
   if (numLinks > 1 && IsGrainedSparse(info->links[lowest]->createType)) {
      uint64_t g = 0;
      DiskLibCommonGrainSize(info, lowest, linkOffset, &g);
      BitVector *above = GrainBitmap(chain->capacity, g);
      BitVector *held = GrainBitmap(chain->capacity, g);
      // Marks all links of the range but the lowest; the lowest is marked separately in held, so
      // that grains it already has are not charged again.
      err = DiskChain_Ops(chain)->getAllocationBitmap(chain, linkOffset, numLinks - 1, g, above,
                                                      NULL);
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskChain_Ops(chain)->getAllocationBitmap(chain, lowest, 1, g, held, NULL);
      }
      if (DISKLIB_SUCCEEDED(err)) {
         // With 10 new grains of 128 sectors this is 1280 plus the margin, which is itself in
         // sectors. The 64-bit g keeps the product from being cut to 32 bits.
         uint64_t sectors =
            CountSet(above, held) * g + DiskLib_Options()->createSpaceSafetyMargin;
         *bytes = sectors * DISKLIB_SECTOR_SIZE;
      }
      BitVector_Free(above);
      BitVector_Free(held);
   }
   DiskChain_Ops(chain)->freeInfo(info);
   return err;
}

DiskLibError
DiskLib_SpaceForClone(DiskLibHandle handle, uint64_t *bytes)
{
   DiskLibError err = CheckHandle(handle, bytes);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskChain *chain = handle->chain;
   DiskLibChainInfo *info = NULL;
   err = DiskChain_Ops(chain)->getInfo(chain, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const uint32_t base = info->numLinks - 1;
   const uint32_t baseType = info->links[base]->createType;
   // Tested before the grain check, so this type gets 0 and success whatever its type table entry
   // says. A base without grains is then charged the full capacity, with no margin added.
   if (baseType == DISK_CREATETYPE_SANFS_SPARSE) {
      Log("DISKLIB-LIB   : Unexpected parent type sanfsSparse found when cloning.\n");
      *bytes = 0;
   } else if (!IsGrainedSparse(baseType)) {
      *bytes = chain->capacity * DISKLIB_SECTOR_SIZE;
   } else {
      uint64_t g = 0;
      DiskLibCommonGrainSize(info, base, 0, &g);
      BitVector *marked = GrainBitmap(chain->capacity, g);
      uint64_t overhead = 0;
      // Marks all links into one bitmap, so a grain held by several links is counted once.
      err = DiskChain_Ops(chain)->getAllocationBitmap(chain, 0, info->numLinks, g, marked,
                                                      &overhead);
      if (DISKLIB_SUCCEEDED(err)) {
         uint64_t sectors =
            CountSet(marked, NULL) * g + overhead + DiskLib_Options()->createSpaceSafetyMargin;
         *bytes = sectors * DISKLIB_SECTOR_SIZE;
      }
      BitVector_Free(marked);
   }
   DiskChain_Ops(chain)->freeInfo(info);
   return err;
}
