/*
 * A hosted sparse image with damaged header, directories or tables is
 * checked, repaired when the check says it can be, and checked again:
 * once through the checker itself, then once more from the same bytes
 * through the sparse extent (a header-only open checks and repairs, a
 * read-only open reads the grains back through the extent's I/O).
 * Never a crash or an assertion; a repair that says it succeeded leaves
 * an image the second check finds sound; and an entry whose two copies
 * agreed on a grain that nothing else referenced still reads the same
 * data.
 *
 * The input is the image's metadata (header, directories, tables) and one
 * last byte that says how many grains of 4 KiB follow it (0-3): the grains
 * are written here, every sector filled with its own number, so mutations
 * go to the metadata and moved grains can be told apart.
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "../tests/support/fileBytes.h"
#include "diskLibCheck.h"
#include "diskLibCompletion.h"
#include "diskLibExtent.h"
#include "fileIO.h"
#include "diskLibFuzzLog.h"
#include "runtimeHooks.h"

namespace {


uint32_t
Entry(const std::vector<uint8_t> &b, uint64_t sector, uint32_t i)
{
   uint32_t v = 0;
   /* A header's offsets may be near 2^64: the sector is bounded before it is multiplied. */
   if (sector >= b.size() / 512) {
      return 0;
   }
   uint64_t at = sector * 512 + (uint64_t)i * 4;
   if (at + 4 <= b.size()) {
      memcpy(&v, &b[at], 4);
   }
   return v;
}

/* An entry whose copies agree on a whole grain that no other entry names. */
struct Kept {
   uint32_t table, entry, sector;
};

std::vector<Kept>
UniqueAgreeing(const std::vector<uint8_t> &b, const SparseExtentHeader *h, const SparseGeometry &g,
               uint64_t wholeSectors)
{
   bool redundant = (h->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
   std::vector<uint32_t> all;
   std::vector<Kept> candidates;
   for (uint32_t t = 0; t < g.numGTs; t++) {
      uint64_t gt = h->gdOffset + g.gdSectors + (uint64_t)t * g.gtSectors;
      uint64_t rgt = h->rgdOffset + g.gdSectors + (uint64_t)t * g.gtSectors;
      /* Tables past the end of the file read as zeros and name nothing;
       * skipping them keeps the walk to the size of the input. */
      if (gt >= b.size() / 512 && (!redundant || rgt >= b.size() / 512)) {
         continue;
      }
      for (uint32_t e = 0; e < g.numGTEsPerGT; e++) {
         uint32_t v = Entry(b, gt, e), r = Entry(b, rgt, e);
         all.push_back(v);
         if (redundant) {
            all.push_back(r);
         }
         if (v > 1 && (!redundant || v == r) && v % h->grainSize == 0 && v >= h->overHead &&
             (uint64_t)v + h->grainSize <= wholeSectors) {
            candidates.push_back(Kept{t, e, v});
         }
      }
   }
   std::unordered_map<uint32_t, size_t> uses;
   for (uint32_t v : all) {
      uses[v]++;
   }
   std::vector<Kept> kept;
   for (const Kept &k : candidates) {
      if (uses[k.sector] == (redundant ? 2u : 1u)) {
         kept.push_back(k);
      }
   }
   return kept;
}

/* Reports what a header-only open of the extent at `location` finds: -1 no open, 0 clean. */
int
ExtentCheck(const char *location, bool repair)
{
   DiskExtent *extent = NULL;
   if (DISKLIB_FAILED(SparseExtent_Ops.open(DISKLIB_OPEN_INFO_ONLY, 2, location, NULL, 16, 0, 0,
                                            NULL, &extent))) {
      return -1;
   }
   DiskLibCheckResult res = {};
   DiskLibCheckData *data = NULL;
   int found = 0;
   if (DISKLIB_FAILED(SparseExtent_Ops.check(extent, &res, &data))) {
      if (data != NULL) {
         FuzzFail("a failed check through the extent handed back data");
      }
      found = -1;
   } else if (data != NULL) {
      found = res.unrepairable ? 2 : 1;
      if (repair && !res.unrepairable &&
          DISKLIB_FAILED(SparseExtent_Ops.repair(extent, data))) {
         FuzzFail("repair through the extent failed");
      }
      SparseExtent_Ops.freeCheckResult(data);
   }
   SparseExtent_Ops.close(extent);
   return found;
}

bool readDone;
DiskLibError readResult;

void
ReadFinished(void *, DiskLibError result)
{
   readDone = true;
   readResult = result;
}

/*
 * The same image through the extent: check and repair under a header-only
 * open, check again, then read every kept grain through a read-only open.
 */
void
ThroughExtent(const char *path, const std::vector<uint8_t> &before)
{
   FuzzWriteImage(path, before.data(), before.size());
   char location[96];
   snprintf(location, sizeof location, "\"%s\"", path);
   SparseExtentHeader header;
   memcpy(&header, before.data(), sizeof header);
   SparseGeometry g;
   std::vector<Kept> kept;
   if (header.magicNumber == SPARSE_MAGICNUMBER &&
       SparseGeometry_Init(&g, header.capacity, header.grainSize, header.numGTEsPerGT, false) &&
       header.grainSize != 0) {
      uint64_t whole = before.size() / (header.grainSize * 512) * header.grainSize;
      kept = UniqueAgreeing(before, &header, g, whole);
   }
   int first = ExtentCheck(location, true);
   if (first != 1) {
      return;   /* clean, unrepairable, or no usable header: nothing was written */
   }
   FuzzLog().clear();
   if (ExtentCheck(location, false) != 0) {
      FuzzFail("the second check through the extent found something");
   }
   DiskExtent *extent = NULL;
   if (DISKLIB_FAILED(SparseExtent_Ops.open(DISKLIB_OPEN_READ_ONLY, 2, location, NULL, 16, 0, 0,
                                            NULL, &extent))) {
      FuzzFail("a repaired image does not open");
   }
   size_t grainBytes = (size_t)header.grainSize * 512;
   void *buffer = aligned_alloc(4096, (grainBytes + 4095) / 4096 * 4096);
   for (const Kept &k : kept) {
      uint64_t sector = ((uint64_t)k.table * g.numGTEsPerGT + k.entry) * header.grainSize;
      if (sector + header.grainSize > header.capacity) {
         continue;
      }
      struct iovec entry;
      IOVector iov;
      IOV_Init(&iov, &entry, sector, header.grainSize, 512, buffer, true);
      DiskLibCompletion completion;
      DiskLibCompletion_Init(&completion, grainBytes, ReadFinished, NULL);
      readDone = false;
      SparseExtent_Ops.directIO(extent, NULL, &iov, &completion);
      if (!readDone || DISKLIB_FAILED(readResult) ||
          memcmp(buffer, &before[(size_t)k.sector * 512], grainBytes) != 0) {
         FuzzFail("a grain both copies agreed on reads differently through the extent");
      }
   }
   free(buffer);
   SparseExtent_Ops.close(extent);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *path = FuzzDiskSetUp("sparsecheckfuzz");
   if (size < 513 || size > (1 << 20)) {
      return 0;
   }
   std::vector<uint8_t> before(data, data + size - 1);
   for (unsigned k = 0; k < data[size - 1] % 4u * 4096u; k++) {
      before.push_back((uint8_t)(before.size() / 512));
   }
   FuzzWriteImage(path, before.data(), before.size());

   AIOMgrHandle *handle = NULL;
   if (AIOMgr_Open(&handle, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                   FILEIO_OPEN, NULL) != AIOMGR_SUCCESS) {
      abort();
   }
   SparseExtentHeader *header = NULL;
   if (DISKLIB_FAILED(SparseHeader_Read(handle, 0, &header)) ||
       header->version > SPARSE_MAX_VERSION) {
      free(header);
      AIOMgr_Close(handle);
      return 0;
   }
   SparseCheckExtent ext = {"fuzz.rkdk", handle, header, before.size() / 512};
   DiskLibCheckResult res = {};
   SparseCheckState *st = NULL;
   if (DISKLIB_FAILED(SparseChecker_Check(&ext, &res, &st))) {
      if (st != NULL) {
         FuzzFail("a failed check handed back a state");
      }
   } else if (st != NULL && !res.unrepairable) {
      SparseGeometry g;
      std::vector<Kept> kept;
      if (SparseGeometry_Init(&g, header->capacity, header->grainSize, header->numGTEsPerGT,
                              false)) {
         uint64_t whole = before.size() / (header->grainSize * 512) * header->grainSize;
         kept = UniqueAgreeing(before, header, g, whole);
      }
      if (DISKLIB_FAILED(SparseChecker_Repair(&ext, st))) {
         FuzzFail("repair failed");   /* the file cannot fail here: a refusal is the checker's fault */
      }
      DiskLibCheckResult again = {};
      SparseCheckState *st2 = NULL;
      FuzzLog().clear();
      if (DISKLIB_FAILED(SparseChecker_Check(&ext, &again, &st2)) || st2 != NULL ||
          again.unrepairable) {
         FuzzFail("the second check found something");
      }
      /* Only the note on unknown header flags may be written again. */
      size_t at = 0;
      while (at < FuzzLog().size()) {
         size_t end = FuzzLog().find('\n', at);
         std::string line = FuzzLog().substr(at, end == std::string::npos ? end : end - at);
         if (line.find("Unknown flags") == std::string::npos && line.rfind("NOT_TESTED", 0) != 0) {
            FuzzFail("the second check reported a finding");
         }
         at = end == std::string::npos ? FuzzLog().size() : end + 1;
      }
      std::vector<uint8_t> after = ReadFileBytes(path);
      size_t grainBytes = (size_t)header->grainSize * 512;
      for (const Kept &k : kept) {
         uint64_t gt = header->gdOffset + g.gdSectors + (uint64_t)k.table * g.gtSectors;
         uint32_t now = Entry(after, gt, k.entry);
         if ((uint64_t)now * 512 + grainBytes > after.size() ||
             memcmp(&before[(size_t)k.sector * 512], &after[(size_t)now * 512], grainBytes) != 0) {
            FuzzFail("a grain both copies agreed on reads differently");
         }
      }
   }
   SparseChecker_Free(st);
   FuzzLog().clear();
   free(header);
   AIOMgr_Close(handle);
   ThroughExtent(path, before);
   FuzzLog().clear();
   unlink(path);
   return 0;
}
