/*
 * sparseCreate.cpp --
 *
 *    The checks of a sparse create request and the layout a create writes:
 *    hosted (header, descriptor area, redundant directory and tables,
 *    directory and tables, zeros up to overHead) or legacy (header, root,
 *    tables unless they come on demand).
 *
 *    The grain tables of a new extent are all zero.  They are not written:
 *    the file is extended past them, so they read back as zeros from the
 *    holes the file system leaves (or the zeros it fills in where it keeps
 *    no holes).  Every reader sees the same bytes as if they were written,
 *    and a 1 TiB extent no longer costs 128 MiB of writes.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibSparse.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace {

/* The largest piece of zeros written at once. */
const size_t kZeroChunk = 1 << 20;

bool
IsPowerOfTwo(uint64_t v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

DiskLibError
Inval(const char *why)
{
   Log("DISKLIB-SPARSE: Invalid create request: %s\n", why);
   return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
}

DiskLibError
WriteZeros(AIOMgrHandle *handle, uint64_t sector, uint64_t count)
{
   if (count == 0) {
      return DISKLIBERR_SUCCESS;
   }
   uint64_t total = count * DISKLIB_SECTOR_SIZE;
   size_t chunk = total < kZeroChunk ? (size_t)total : kZeroChunk;
   void *zeros = Sparse_AllocAligned(chunk);
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint64_t done = 0; done < total && DISKLIB_SUCCEEDED(err); done += chunk) {
      size_t n = total - done < chunk ? (size_t)(total - done) : chunk;
      err = Sparse_WriteBytes(handle, sector * DISKLIB_SECTOR_SIZE + done, zeros, n);
   }
   free(zeros);
   return err;
}

/*
 * Makes the file end at `endSector`; the sectors not written before it
 * read as zeros.  The file is new and empty, so nothing stale shows through.
 */
DiskLibError
ExtendTo(AIOMgrHandle *handle, uint64_t endSector)
{
   static const uint8_t zero = 0;
   return Sparse_WriteBytes(handle, endSector * DISKLIB_SECTOR_SIZE - 1, &zero, 1);
}

/* A directory whose entry i is first + i * gtSectors (0 everywhere when first is 0). */
DiskLibError
WriteDirectory(AIOMgrHandle *handle, const SparseGeometry *geo, uint64_t at, uint64_t first)
{
   size_t bytes = (size_t)geo->gdSectors * DISKLIB_SECTOR_SIZE;
   if (bytes == 0) {
      return DISKLIBERR_SUCCESS;
   }
   uint32_t *gd = static_cast<uint32_t *>(Sparse_AllocAligned(bytes));
   for (uint32_t i = 0; first != 0 && i < geo->numGTs; i++) {
      gd[i] = (uint32_t)(first + (uint64_t)i * geo->gtSectors);
   }
   DiskLibError err = Sparse_WriteBytes(handle, at * DISKLIB_SECTOR_SIZE, gd, bytes);
   free(gd);
   return err;
}

DiskLibError
WriteHeaderBytes(AIOMgrHandle *handle, const void *header, size_t size)
{
   void *buf = Sparse_AllocAligned(size);
   memcpy(buf, header, size);
   DiskLibError err = Sparse_WriteBytes(handle, 0, buf, size);
   free(buf);
   return err;
}

DiskLibError
WriteHosted(AIOMgrHandle *handle, const DiskLibExtentCreateParam *p, uint32_t numGTEsPerGT,
            bool redundant)
{
   SparseGeometry geo;
   uint64_t descSize = p->sparse.embeddedDescSize;
   if (!SparseGeometry_Init(&geo, p->length, p->sparse.grainSize, numGTEsPerGT, false)) {
      return Inval("entries per grain table");
   }
   if (descSize > SPARSE_MAX_CAPACITY) {
      return Inval("embedded descriptor size");
   }
   SparseExtentHeader h;
   memset(&h, 0, sizeof h);
   h.magicNumber = SPARSE_MAGICNUMBER;
   h.version = SPARSE_VERSION;
   h.flags = SPARSEFLAG_VALID_NEWLINE_DETECTOR | (redundant ? SPARSEFLAG_USE_REDUNDANT : 0);
   h.capacity = p->length;
   h.grainSize = p->sparse.grainSize;
   h.descriptorOffset = descSize != 0 ? 1 : 0;
   h.descriptorSize = descSize;
   h.numGTEsPerGT = numGTEsPerGT;
   h.rgdOffset = 1 + descSize;
   h.gdOffset = h.rgdOffset + geo.metadataSectors;
   h.overHead = SparseGeometry_Overhead(&geo, descSize);
   h.uncleanShutdown = 0;
   memcpy(h.lineEndCheck, "\n \r\n", 4);

   DiskLibError err = WriteHeaderBytes(handle, &h, sizeof h);
   if (DISKLIB_SUCCEEDED(err)) {
      err = WriteZeros(handle, 1, descSize);
   }
   for (int copy = 0; copy < 2 && DISKLIB_SUCCEEDED(err); copy++) {
      uint64_t at = copy == 0 ? h.rgdOffset : h.gdOffset;
      err = WriteDirectory(handle, &geo, at, at + geo.gdSectors);
   }
   /* The tables and the padding up to overHead are zeros. */
   return DISKLIB_SUCCEEDED(err) ? ExtendTo(handle, h.overHead) : err;
}

DiskLibError
WriteLegacy(AIOMgrHandle *handle, const DiskLibExtentCreateParam *p)
{
   const DiskLibLegacyMagic *lm = p->sparse.legacyMagic;
   bool onDemand = p->sparse.dynamicAllocGT != 0;
   SparseGeometry geo;
   VERIFY(lm->numDisks != 0);
   if (lm->driveType != NULL && strlen(lm->driveType) >= COWDISK_DRIVETYPE_SIZE) {
      return Inval("drive type");
   }
   if (!lm->isRoot && strnlen(lm->child.parentFileName, COWDISK_MAX_PARENT_FNAME) >=
                         COWDISK_MAX_PARENT_FNAME) {
      return Inval("parent file name");
   }
   SparseGeometry_Init(&geo, p->length, p->sparse.grainSize, COWDISK_GTES_PER_GT, onDemand);

   COWDiskHeader *h = static_cast<COWDiskHeader *>(calloc(1, sizeof *h));
   h->magicNumber = COWDISK_MAGICNUMBER;
   h->version = COWDISK_VERSION;
   h->grainSize = (uint32_t)p->sparse.grainSize;
   h->rootOffset = COWDISK_ROOT_OFFSET;
   h->numRootEntries = geo.numGTs;
   h->freeSector = (uint32_t)(COWDISK_ROOT_OFFSET + geo.metadataSectors);
   if (lm->isRoot) {
      h->flags = COWDISK_ROOT | COWDISK_CHECKCAPABLE | COWDISK_BIG | COWDISK_VERSIONED;
      h->numSectors = (uint32_t)p->length;
      h->u.root.cylinders = (uint32_t)p->length;
      h->u.root.heads = 1;
      h->u.root.sectors = 1;
      h->totalCylinders = lm->root.totalCylinders;
      h->totalHeads = lm->root.totalHeads;
      h->totalSectors = lm->root.totalSectors;
      h->totalCapacity = lm->totalCapacity;
   } else {
      h->flags = COWDISK_CHECKCAPABLE | COWDISK_BIG | COWDISK_VERSIONED;
      h->numSectors = lm->totalCapacity;
      memcpy(h->u.child.parentFileName, lm->child.parentFileName,
             strlen(lm->child.parentFileName));
      h->u.child.parentGeneration = lm->child.parentGeneration;
   }
   h->generation = lm->generation;
   h->savedGeneration = lm->generation;
   if (lm->driveType != NULL) {
      memcpy(h->driveType, lm->driveType, strlen(lm->driveType));
   }
   h->diskNum = lm->diskNum;
   h->numDisks = lm->numDisks;
   h->sequenceNumber = 0;
   h->singleCOWDiskSize =
      lm->singleCOWDiskSize != 0 ? lm->singleCOWDiskSize : COWDISK_DEFAULT_SINGLE_SIZE;
   h->virtualHWVersion = lm->virtualHWVersion != 0 ? lm->virtualHWVersion : 2;
   h->toolsVersion = lm->toolsVersion;

   DiskLibError err = WriteHeaderBytes(handle, h, sizeof *h);
   free(h);
   uint64_t firstTable = COWDISK_ROOT_OFFSET + geo.gdSectors;
   if (DISKLIB_SUCCEEDED(err)) {
      err = WriteDirectory(handle, &geo, COWDISK_ROOT_OFFSET, onDemand ? 0 : firstTable);
   }
   if (DISKLIB_SUCCEEDED(err) && !onDemand && geo.numGTs != 0) {
      /* The zeroed tables follow the root. */
      err = ExtendTo(handle, firstTable + (uint64_t)geo.numGTs * geo.gtSectors);
   }
   return err;
}

}  // namespace

DiskLibError
SparseCreate_CheckParams(const DiskLibExtentCreateParam *p)
{
   if (p->type != DISK_EXTENT_SPARSE) {
      return Inval("not a sparse extent");
   }
   if (p->length >= SPARSE_MAX_CAPACITY) {
      return Inval("capacity");
   }
   if (p->sparse.grainSize < 8 || !IsPowerOfTwo(p->sparse.grainSize) ||
       p->sparse.grainSize > SPARSE_MAX_GRAIN_SIZE) {
      return Inval("grain size");
   }
   uint32_t kind = p->sparse.sparseLegacyType;
   if (kind != DISK_SPARSE_NEW && kind != DISK_SPARSE_LEGACY) {
      return Inval("sparse kind");
   }
   if ((p->sparse.legacyMagic != NULL) != (kind == DISK_SPARSE_LEGACY)) {
      return Inval("legacy header values");
   }
   if (kind == DISK_SPARSE_NEW && p->sparse.dynamicAllocGT) {
      return Inval("tables on demand");
   }
   if (kind == DISK_SPARSE_LEGACY && p->sparse.embeddedDescSize != 0) {
      return Inval("embedded descriptor");
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseCreate_WriteLayout(AIOMgrHandle *handle, const DiskLibExtentCreateParam *params,
                         uint32_t numGTEsPerGT, bool redundant)
{
   DiskLibError err = SparseCreate_CheckParams(params);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   return params->sparse.sparseLegacyType == DISK_SPARSE_NEW
             ? WriteHosted(handle, params, numGTEsPerGT, redundant)
             : WriteLegacy(handle, params);
}
