/*
 * sparseCheckWalk.cpp --
 *
 *    The reads the check and the repair of hosted sparse extents share:
 *    directories and tables at their pregenerated positions, read in runs,
 *    and the fingerprint that ties a repair to the check it follows.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "sparseCheckInt.h"

namespace {

/* Runs are at most 32 tables and, for large tables, at most this many bytes. */
const uint32_t kMaxRunTables = 32;
const size_t kMaxRunBytes = 1 << 20;

// Passed through the walk's untyped data pointer to HashRun. Despite its name, runBytes is the
// size of one table; HashRun multiplies it by the number of tables in the run.
struct HashWalk {
   EVP_MD_CTX *ctx;
   size_t runBytes;
};

// Feeds a run's primary tables, then the same run's redundant ones. The digest therefore depends
// on where runs are cut: changing either run limit can change the fingerprint of an unchanged
// file.
DiskLibError
HashRun(void *data, uint32_t, uint32_t count, const uint32_t *gt, const uint32_t *rgt)
{
   HashWalk *w = static_cast<HashWalk *>(data);
   size_t bytes = (size_t)count * w->runBytes;
   SparseCheckHashAdd(w->ctx, gt, bytes);
   SparseCheckHashAdd(w->ctx, rgt, bytes);
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// On false the offsets are still zero and the layout must not be used.
bool
SparseCheckLayoutInit(SparseCheckLayout *layout, const SparseExtentHeader *h)
{
   memset(layout, 0, sizeof *layout);
   if (!SparseGeometry_Init(&layout->geo, h->capacity, h->grainSize, h->numGTEsPerGT, false)) {
      return false;
   }
   layout->gdOffset = h->gdOffset;
   layout->rgdOffset = h->rgdOffset;
   layout->overHead = h->overHead;
   layout->redundant = (h->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
   return true;
}

// The position is computed from the geometry and not taken from a directory entry, so a damaged
// directory can't misdirect the read. With the directory at sector 100, 1 directory sector and 4
// sectors per table, table 3 is at 100 + 1 + 12 = 113.
uint64_t
SparseCheckGTSector(const SparseCheckLayout *layout, uint32_t i, bool redundant)
{
   uint64_t base = redundant ? layout->rgdOffset : layout->gdOffset;
   return base + layout->geo.gdSectors + (uint64_t)i * layout->geo.gtSectors;
}

// On success the caller frees *gd; on failure it is NULL.
DiskLibError
SparseCheckReadGD(SparseCheckExtent *extent, const SparseCheckLayout *layout, bool redundant,
                  uint32_t **gd)
{
   size_t bytes = (size_t)layout->geo.gdSectors * DISKLIB_SECTOR_SIZE;
   uint64_t at = redundant ? layout->rgdOffset : layout->gdOffset;
   *gd = NULL;
   // An empty directory still yields a buffer, so success never comes with NULL.
   if (bytes == 0) {
      *gd = static_cast<uint32_t *>(Sparse_AllocAligned(DISKLIB_SECTOR_SIZE));
      return DISKLIBERR_SUCCESS;
   }
   uint32_t *buf = static_cast<uint32_t *>(Sparse_AllocAligned(bytes));
   DiskLibError err = Sparse_ReadBytes(extent->handle, at * DISKLIB_SECTOR_SIZE, buf, bytes);
   if (DISKLIB_FAILED(err)) {
      free(buf);
      return err;
   }
   *gd = buf;
   return DISKLIBERR_SUCCESS;
}

// Hands fn the runs in ascending order and stops at the first error, from a read or from fn. Both
// buffers are reused for the next run and freed at the end, so fn must not keep them.
DiskLibError
SparseCheckWalkTables(SparseCheckExtent *extent, const SparseCheckLayout *layout,
                      SparseCheckRunFunc fn, void *data, bool *redundantFailed)
{
   const SparseGeometry *geo = &layout->geo;
   size_t tableBytes = (size_t)geo->gtSectors * DISKLIB_SECTOR_SIZE;
   // Tables of 2048 bytes give 512, cut to 32; tables of 65536 bytes give 16; a table over 1 MiB
   // gives 0, raised to 1 so that the loop advances.
   uint32_t runMax = (uint32_t)(kMaxRunBytes / tableBytes);
   runMax = runMax < 1 ? 1 : runMax > kMaxRunTables ? kMaxRunTables : runMax;
   uint32_t buffered = geo->numGTs < runMax ? geo->numGTs : runMax;
   *redundantFailed = false;
   if (buffered == 0) {
      return DISKLIBERR_SUCCESS;
   }
   uint32_t *gt = static_cast<uint32_t *>(Sparse_AllocAligned(buffered * tableBytes));
   uint32_t *rgt = static_cast<uint32_t *>(Sparse_AllocAligned(buffered * tableBytes));
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint32_t first = 0; first < geo->numGTs && DISKLIB_SUCCEEDED(err); first += runMax) {
      // The last run may be short: 70 tables with runMax 32 are read as 32, 32 and 6.
      uint32_t count = geo->numGTs - first < runMax ? geo->numGTs - first : runMax;
      size_t bytes = count * tableBytes;
      err = Sparse_ReadBytes(extent->handle,
                             SparseCheckGTSector(layout, first, false) * DISKLIB_SECTOR_SIZE,
                             gt, bytes);
      // The flag is set only by this second read, so it tells a redundant failure from a primary
      // one or an error of fn.
      if (DISKLIB_SUCCEEDED(err)) {
         err = Sparse_ReadBytes(extent->handle,
                                SparseCheckGTSector(layout, first, true) * DISKLIB_SECTOR_SIZE,
                                rgt, bytes);
         *redundantFailed = DISKLIB_FAILED(err);
      }
      if (DISKLIB_SUCCEEDED(err)) {
         err = fn(data, first, count, gt, rgt);
      }
   }
   free(gt);
   free(rgt);
   return err;
}

// The context must end in SparseCheckHashEnd, which frees it.
EVP_MD_CTX *
SparseCheckHashBegin(uint64_t fileSize, const SparseExtentHeader *header)
{
   EVP_MD_CTX *ctx = EVP_MD_CTX_new();
   if (ctx == NULL || EVP_DigestInit_ex(ctx, EVP_sha256(), NULL) != 1) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   SparseCheckHashAdd(ctx, &fileSize, sizeof fileSize);
   SparseCheckHashAdd(ctx, header, sizeof *header);
   return ctx;
}

void
SparseCheckHashAdd(EVP_MD_CTX *ctx, const void *data, size_t length)
{
   if (EVP_DigestUpdate(ctx, data, length) != 1) {
      Panic("DISKLIB-SPARSECHK: digest update failed\n");
   }
}

void
SparseCheckHashEnd(EVP_MD_CTX *ctx, uint8_t out[32])
{
   unsigned int len = 0;
   if (EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != 32) {
      Panic("DISKLIB-SPARSECHK: digest failed\n");
   }
   EVP_MD_CTX_free(ctx);
}

// The digest takes file size, header, primary directory, redundant directory, then tables; this
// order is part of its value. On error, out holds a digest of partial input and must be ignored.
DiskLibError
SparseCheckFingerprint(SparseCheckExtent *extent, const SparseCheckLayout *layout,
                       uint64_t fileSize, uint8_t out[32])
{
   SparseExtentHeader *onDisk = NULL;
   DiskLibError err = SparseHeader_Read(extent->handle, 0, &onDisk);
   if (DISKLIB_FAILED(err)) {
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   HashWalk w = {SparseCheckHashBegin(fileSize, onDisk), (size_t)layout->geo.gtSectors *
                                                            DISKLIB_SECTOR_SIZE};
   free(onDisk);
   for (int copy = 0; copy < 2 && DISKLIB_SUCCEEDED(err); copy++) {
      uint32_t *gd = NULL;
      err = SparseCheckReadGD(extent, layout, copy == 1, &gd);
      if (DISKLIB_SUCCEEDED(err)) {
         SparseCheckHashAdd(w.ctx, gd, (size_t)layout->geo.gdSectors * DISKLIB_SECTOR_SIZE);
      }
      free(gd);
   }
   bool redundantFailed;
   if (DISKLIB_SUCCEEDED(err)) {
      err = SparseCheckWalkTables(extent, layout, HashRun, &w, &redundantFailed);
   }
   // Also runs after a failure, because it releases the context.
   SparseCheckHashEnd(w.ctx, out);
   return err;
}
