/*
 * sparseGeometry.cpp --
 *
 *    The arithmetic that maps extent sectors to grain tables and file
 *    sectors, and the synchronous, aligned transfers the sparse format's
 *    readers and writers share.
 */

#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "diskLibSparse.h"
#include "panic.h"

namespace {

// Turns an extent's capacity, grain size and table length into table counts and metadata sizes,
// then uses them to place a sector in a table and in the file. A successful SparseGeometry_Init
// has to come first, since the lookups divide by its fields. The rest hands out zeroed,
// page-aligned buffers and moves bytes through one blocking transfer helper.
bool
IsPowerOfTwo(uint64_t v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

uint64_t
CeilDiv(uint64_t a, uint64_t b)
{
   return a / b + (a % b != 0);
}

}  // namespace

bool
SparseGeometry_Init(SparseGeometry *geo, uint64_t capacity, uint64_t grainSize,
                    uint32_t numGTEsPerGT, bool tablesOnDemand)
{
   memset(geo, 0, sizeof *geo);
   // A table must fill whole sectors: with 512-byte sectors, 64 entries fail and 128 pass. On
   // refusal the geometry stays all zero.
   if (capacity >= SPARSE_MAX_CAPACITY || !IsPowerOfTwo(grainSize) ||
       grainSize > SPARSE_MAX_GRAIN_SIZE || !IsPowerOfTwo(numGTEsPerGT) ||
       numGTEsPerGT > SPARSE_MAX_GTES_PER_GT ||
       ((uint64_t)numGTEsPerGT * 4) % DISKLIB_SECTOR_SIZE != 0) {
      return false;
   }
   /* Below 2^32 / (1 * 128): every product here stays far inside 64 bits. */
   uint64_t numGTs = CeilDiv(capacity, grainSize * numGTEsPerGT);
   geo->capacity = capacity;
   geo->grainSize = grainSize;
   geo->numGTEsPerGT = numGTEsPerGT;
   geo->numGTs = (uint32_t)numGTs;
   // For 2097152 sectors, grains of 128 and 512 entries, 32 tables need one 512-byte directory
   // sector, each table takes 4, and the metadata comes to 1 + 32 * 4 = 129.
   geo->gdSectors = (uint32_t)CeilDiv(numGTs * 4, DISKLIB_SECTOR_SIZE);
   geo->gtSectors = (uint32_t)CeilDiv((uint64_t)numGTEsPerGT * 4, DISKLIB_SECTOR_SIZE);
   geo->metadataSectors = geo->gdSectors;
   if (!tablesOnDemand) {
      geo->metadataSectors += numGTs * geo->gtSectors;
   }
   return true;
}

uint32_t
SparseGeometry_GDIndex(const SparseGeometry *geo, uint64_t sector)
{
   return (uint32_t)(sector / (geo->numGTEsPerGT * geo->grainSize));
}

// Sector 70000 with 128-sector grains and 512 entries lies in grain 546, which is table 1, entry
// 34.
uint32_t
SparseGeometry_GTIndex(const SparseGeometry *geo, uint64_t sector)
{
   return (uint32_t)((sector / geo->grainSize) % geo->numGTEsPerGT);
}

uint64_t
SparseGeometry_FileSector(const SparseGeometry *geo, uint32_t gte, uint64_t sector)
{
   return gte + sector % geo->grainSize;
}

// One header sector, the descriptor and two metadata copies, rounded up to whole grains: 1 + 20 +
// 2 * 129 = 279 becomes 384.
uint64_t
SparseGeometry_Overhead(const SparseGeometry *geo, uint64_t descriptorSize)
{
   return CeilDiv(1 + descriptorSize + 2 * geo->metadataSectors, geo->grainSize) *
          geo->grainSize;
}

void *
Sparse_AllocAligned(size_t length)
{
   if (length == 0) {
      return NULL;
   }
   // aligned_alloc wants a multiple of the alignment, so 5000 bytes become 8192.
   size_t rounded = (length + 4095) & ~(size_t)4095;
   void *p = aligned_alloc(4096, rounded);
   if (p == NULL) {
      Panic("DISKLIB-SPARSE: out of memory for %zu bytes\n", rounded);
   }
   memset(p, 0, rounded);
   return p;
}

static DiskLibError
Transfer(AIOMgrHandle *handle, uint64_t offset, void *buffer, size_t length, bool write)
{
   struct iovec v = {buffer, length};
   AIOMgrError e = AIOMgr_Queue(handle, &v, 1, write, offset, length, 0, NULL, NULL);
   return DiskLib_AIOErrorToError(e);
}

DiskLibError
Sparse_ReadBytes(AIOMgrHandle *handle, uint64_t offset, void *buffer, size_t length)
{
   return Transfer(handle, offset, buffer, length, false);
}

DiskLibError
Sparse_WriteBytes(AIOMgrHandle *handle, uint64_t offset, const void *buffer, size_t length)
{
   return Transfer(handle, offset, const_cast<void *>(buffer), length, true);
}

DiskLibError
Sparse_WriteCopy(AIOMgrHandle *handle, uint64_t offset, const void *data, size_t length)
{
   // The caller's data may lie at any alignment; the copy is freed right after the write because
   // the transfer has finished by then.
   void *buf = Sparse_AllocAligned(length);
   memcpy(buf, data, length);
   DiskLibError err = Sparse_WriteBytes(handle, offset, buf, length);
   free(buf);
   return err;
}
