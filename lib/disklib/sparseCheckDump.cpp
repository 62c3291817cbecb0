/*
 * sparseCheckDump.cpp --
 *
 *    Dumps of a sparse extent's header, directories and tables to the log,
 *    written when a check finds damage it cannot mend.
 */

#include <stdlib.h>

#include "runtimeHooks.h"
#include "sparseCheckInt.h"

namespace {

// Prints eight entries to a row, each row opening with the index of its first entry, so entry 10
// is the third value on the row marked 8. A count of zero logs just the closing newline.
void
DumpEntries(const uint32_t *entries, uint32_t count)
{
   for (uint32_t i = 0; i < count; i++) {
      if (i % 8 == 0) {
         Log("\n%4d: ", i);
      }
      Log(" %8u", entries[i]);
   }
   Log("\n");
}

/* One directory and the tables its entries name; false when the directory is unreadable. */
bool
DumpCopy(SparseCheckExtent *ext, const SparseCheckLayout *layout, bool redundant)
{
   uint32_t *gd = NULL;
   if (DISKLIB_FAILED(SparseCheckReadGD(ext, layout, redundant, &gd))) {
      Log("DISKLIB-SPUTIL:  Unable to read the %s.\n", redundant ? "RGD" : "GD");
      return false;
   }
   uint32_t numGTs = layout->geo.numGTs;
   uint32_t n = layout->geo.numGTEsPerGT;
   SparseUtil_DumpGD(gd, numGTs);
   // One buffer serves all the tables in turn; 512 entries need 2048 bytes. The sector from the
   // directory is widened to 64 bits before it is scaled to bytes, since the product can exceed 32
   // bits.
   uint32_t *gt = static_cast<uint32_t *>(Sparse_AllocAligned((size_t)n * 4));
   for (uint32_t i = 0; i < numGTs; i++) {
      // A zero entry names no table, so there is nothing to read for it.
      if (gd[i] == 0) {
         continue;
      }
      /* The stored entry is what is dumped, wherever it points; a read past the end fails. */
      if (DISKLIB_FAILED(Sparse_ReadBytes(ext->handle, (uint64_t)gd[i] * DISKLIB_SECTOR_SIZE,
                                          gt, (size_t)n * 4))) {
         // A table that can't be read is logged and passed over, so one bad entry doesn't hide the
         // tables after it, and the function still returns true.
         Log("DISKLIB-SPUTIL:  Unable to read %s %u!\n", redundant ? "RGT" : "GT", i);
         continue;
      }
      SparseUtil_DumpGT(i, gd[i], gt, n);
   }
   free(gt);
   free(gd);
   return true;
}

}  // namespace

// Prints the fields as they stand in memory without judging them, so a header that the checks
// reject can still be dumped. fileName goes straight to the format and must not be null.
void
SparseUtil_DumpSparseHeader(const char *fileName, const SparseExtentHeader *h)
{
   Log("DISKLIB-SPUTIL: ****** Dumping sparse header of \"%s\" ******\n", fileName);
   Log("DISKLIB-SPUTIL: \tmagicNumber:      %#x\n", h->magicNumber);
   Log("DISKLIB-SPUTIL: \tversion:          %#x\n", h->version);
   Log("DISKLIB-SPUTIL: \tflags:            %#x\n", h->flags);
   Log("DISKLIB-SPUTIL: \tcapacity:         %Ld\n", (long long)h->capacity);
   Log("DISKLIB-SPUTIL: \tgrainSize:        %Ld\n", (long long)h->grainSize);
   Log("DISKLIB-SPUTIL: \tdescriptorOffset: %Ld\n", (long long)h->descriptorOffset);
   Log("DISKLIB-SPUTIL: \tdescriptorSize:   %Ld\n", (long long)h->descriptorSize);
   Log("DISKLIB-SPUTIL: \tnumGTEsPerGT:     %d\n", h->numGTEsPerGT);
   Log("DISKLIB-SPUTIL: \trgdOffset:        %Ld\n", (long long)h->rgdOffset);
   Log("DISKLIB-SPUTIL: \tgdOffset:         %Ld\n", (long long)h->gdOffset);
   Log("DISKLIB-SPUTIL: \toverHead:         %Ld\n", (long long)h->overHead);
   Log("DISKLIB-SPUTIL: ****** end of sparse header dump ******\n");
}

void
SparseUtil_DumpGD(const uint32_t *entries, uint32_t count)
{
   Log("DISKLIB-SPUTIL: ****** Dumping Grain Directory ******\n");
   DumpEntries(entries, count);
   Log("DISKLIB-SPUTIL: ****** End of grain directory dump ******\n");
}

// `table` is the index in the directory and `sector` the place the entries were read from; both
// only label the dump, and nothing is read here.
void
SparseUtil_DumpGT(uint32_t table, uint32_t sector, const uint32_t *entries, uint32_t count)
{
   Log("DISKLIB-SPUTIL: ****** Dumping Grain Table (%d @ %d)******\n", table, sector);
   DumpEntries(entries, count);
   Log("DISKLIB-SPUTIL: ****** End of grain table dump ******\n");
}

// Works from the header in memory and goes on when the file size can't be had, as the size is only
// logged.
void
SparseUtil_DumpExtent(SparseCheckExtent *ext)
{
   const char *name = ext->fileName != NULL ? ext->fileName : "";
   Log("DISKLIB-SPUTIL: ===== Extent dump (%s) =====\n", name);
   uint64_t size = 0;
   if (AIOMgr_GetSize(ext->handle, &size) == AIOMGR_SUCCESS) {
      Log("DISKLIB-SPUTIL:  Filesize=%Ld\n", (long long)size);
   } else {
      Log("DISKLIB-SPUTIL:  Unable to get filesize.\n");
   }
   SparseCheckLayout layout;
   // The order of the tests matters: DumpCopy needs the layout that the first call fills in. The
   // redundant copy follows only when the header has one and the main directory could be read.
   if (SparseCheckLayoutInit(&layout, ext->header) && DumpCopy(ext, &layout, false) &&
       layout.redundant) {
      Log("DISKLIB-SPUTIL: = Redundant =\n");
      DumpCopy(ext, &layout, true);
   }
   Log("DISKLIB-SPUTIL: ===== End of extent dump =====\n");
}
