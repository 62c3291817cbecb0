/*
 * foreignExtentSparse.cpp --
 *
 *    The "vpcSparse" extent kind: a dynamic foreign virtual-PC image.  The
 *    block table is read once at open and checked against the file; a
 *    block's sector map is read the first time a request touches the
 *    block and kept until close.  A stretch of a request never crosses a
 *    block, so each costs one transfer; sectors whose map bit is clear are
 *    read with the rest and then overwritten with zeros.  Read only.
 */

#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "diskLibExtent.h"
#include "foreignVpcInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Translates disk sectors to places in a dynamic image. LoadTable fills the block table at open;
// afterwards the table changes only by gaining sector maps. A read enters at VpcSparseAsyncIO, and
// Route cuts it at block borders: a piece goes to the link's parentIO with its block's state, or
// waits in LoadMap until MapLoaded sends it through Route again. VpcSparseDirectIO reads held
// pieces, needs their maps loaded, and has HeldReadDone blank the clear sectors before the caller
// is told.
const char kPrefix[] = "DISKLIB-VPCSPARSE:";
/* The table is read in pieces no larger than this. */
const uint32_t kTableChunk = 1u << 20;
// Number of vector entries VpcSparseDirectIO keeps on its stack for walking a request.
const uint32_t kCursorEntries = 16;

struct VpcBlockEntry {
   // File sector of the block's sector map; the block's data starts one sector later.
   uint32_t blockSector;   /* VPC_BLOCK_UNALLOCATED: not allocated */
   // NULL until loaded. Once set it is not replaced before close, because running reads keep a
   // pointer to it.
   uint8_t *sectorMap;     /* 512 bytes once loaded */
};

// The common part must come first, as the record is also used through VpcExtentCommon and
// DiskExtent pointers.
struct VpcSparseExtent {
   VpcExtentCommon common;
   VpcHeader header1024;
   uint32_t sectorsPerBlock;
   uint32_t numBlocks;         /* table entries kept: exactly the blocks below the capacity */
   VpcBlockEntry *table;
};

VpcSparseExtent *
Get(DiskExtent *extent)
{
   ASSERT(DiskExtent_Ops(extent) == &VpcSparseExtent_Ops);
   return reinterpret_cast<VpcSparseExtent *>(extent);
}

// No read may be outstanding, since MapLoad and HeldRead records point at the extent or its maps.
void
Release(VpcSparseExtent *vs)
{
   if (vs->common.handle != NULL) {
      AIOMgr_Close(vs->common.handle);
   }
   // The table is still NULL if open failed before LoadTable allocated it. Maps that were not
   // loaded are NULL, which free accepts.
   for (uint32_t i = 0; vs->table != NULL && i < vs->numBlocks; i++) {
      free(vs->table[i].sectorMap);
   }
   free(vs->table);
   VpcHeaderFree(&vs->header1024);
   free(vs->common.fileName);
   DiskExtent_Free(reinterpret_cast<DiskExtent *>(vs));
}

/*
 * Reads the table entries of the blocks below the capacity and checks
 * that every one of them, and every allocated block's map and data below
 * the capacity, lies inside the file.
 */
DiskLibError
LoadTable(VpcSparseExtent *vs, const char **reason)
{
   uint64_t fileSize = 0;
   AIOMgrError ae = AIOMgr_GetSize(vs->common.handle, &fileSize);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   uint64_t entries = vs->header1024.maxTableEntries;
   // Rounds up so that a partly used last block gets an entry. If a block had 4096 sectors, a
   // capacity of 4097 would need (4097 + 4095) / 4096 = 2.
   uint64_t needed = (vs->common.capacity + VPC_SECTORS_PER_BLOCK - 1) / VPC_SECTORS_PER_BLOCK;
   // The whole table the header declares must fit in the file, not just the part needed. The count
   // comes from a 32-bit field, so the 64-bit product cannot overflow.
   if (entries == 0 || VPC_TABLE_OFFSET + entries * 4 > fileSize) {
      *reason = "Block table beyond the end of the file.";
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   // Together with the capacity check in Route, this keeps each block number inside the table.
   if (needed > entries) {
      *reason = "Block table smaller than the capacity.";
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   // The cast loses nothing, as the value is no larger than the 32-bit entry count.
   vs->numBlocks = (uint32_t)needed;
   vs->table = static_cast<VpcBlockEntry *>(Util_SafeCalloc(needed, sizeof *vs->table));
   uint8_t *raw = static_cast<uint8_t *>(Util_SafeMalloc(kTableChunk));
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint64_t first = 0; first < needed && DISKLIB_SUCCEEDED(err);) {
      uint64_t count = needed - first;
      // A piece holds 1048576 / 4 = 262144 entries, so a table of 300000 is read as 262144 and
      // then 37856.
      if (count > kTableChunk / 4) {
         count = kTableChunk / 4;
      }
      err = VpcUtil_SyncIO(vs->common.handle, (uint32_t)(count * 4), 0, raw,
                           VPC_TABLE_OFFSET + first * 4);
      // Skipped if the read failed and left at the first bad entry; the error also ends the outer
      // loop. The caller releases the partly filled table.
      for (uint64_t i = 0; DISKLIB_SUCCEEDED(err) && i < count; i++) {
         const uint8_t *p = raw + i * 4;
         // Entries are big-endian: the bytes 00 00 10 02 give 4098.
         uint32_t sector = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
         uint64_t block = first + i;
         vs->table[block].blockSector = sector;
         if (sector == VPC_BLOCK_UNALLOCATED) {
            continue;
         }
         // The last block may reach past the capacity, and only its sectors below the capacity
         // have to be in the file. With blocks of 4096 sectors and a capacity of 5000, block 1
         // holds 904.
         uint64_t held = vs->common.capacity - block * VPC_SECTORS_PER_BLOCK;
         if (held > VPC_SECTORS_PER_BLOCK) {
            held = VPC_SECTORS_PER_BLOCK;
         }
         // The 1 is the map's sector in front of the data. A block at sector 10 holding 904
         // sectors needs 915 * 512 = 468480 bytes of file.
         if (((uint64_t)sector + 1 + held) * DISKLIB_SECTOR_SIZE > fileSize) {
            *reason = "Block beyond the end of the file.";
            err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         }
      }
      first += count;
   }
   free(raw);
   return err;
}

DiskLibError
VpcSparseOpen(uint32_t openFlags, uint32_t, const char *location,
              const char *descriptorDirectory, size_t clientAreaSize, uint64_t, uint64_t,
              DiskLibDataKey *dataKey, DiskExtent **extent)
{
   ASSERT(location != NULL && extent != NULL && clientAreaSize >= 1);
   ASSERT((openFlags & DISKLIB_OPEN_LOCK) == 0 && dataKey == NULL);
   *extent = NULL;
   VpcExtentCommon *vc = NULL;
   DiskLibError err = VpcExtentStart(&VpcSparseExtent_Ops, sizeof(VpcSparseExtent), kPrefix,
                                     openFlags, location, descriptorDirectory, clientAreaSize,
                                     &vc);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   VpcSparseExtent *vs = reinterpret_cast<VpcSparseExtent *>(vc);
   vs->sectorsPerBlock = VPC_SECTORS_PER_BLOCK;
   const char *reason = NULL;
   err = VpcExtentLoadHeader(vc, VpcLoadSparseHeader, &vs->header1024, &reason);
   if (DISKLIB_SUCCEEDED(err)) {
      err = LoadTable(vs, &reason);
   }
   // Failures of the header and of the table meet here. The log line needs the file name, so it
   // precedes Release.
   if (DISKLIB_FAILED(err)) {
      VpcLogOpenFailure(kPrefix, vc->fileName, location, err, reason);
      Release(vs);
      return err;
   }
   *extent = reinterpret_cast<DiskExtent *>(vs);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VpcSparseClose(DiskExtent *extent)
{
   Release(Get(extent));
   return DISKLIBERR_SUCCESS;
}

// Declared early because Route and MapLoaded depend on each other: Route starts a load, and the
// finished load calls Route.
DiskLibError Route(DiskExtent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                   DiskLibCompletion *completion, void *hook);

/* A stretch waiting for its block's sector map. */
struct MapLoad {
   DiskExtent *extent;
   DiskLink *link;
   DiskChain *chain;
   // Owned by this record until MapLoaded hands it to Route or, on failure, frees it.
   IOVector *stretch;
   DiskLibCompletion *completion;
   void *hook;
   // Becomes the table's map, or is freed when it is not needed.
   uint8_t *buffer;
   uint32_t block;
   uint64_t expected;
};

// Finishes a map load. Only a complete sector counts; after that the waiting stretch is routed
// again, otherwise its share of the request fails.
void
MapLoaded(void *data, uint32_t, uint64_t transferred, AIOMgrError result)
{
   MapLoad *load = static_cast<MapLoad *>(data);
   VpcSparseExtent *vs = Get(load->extent);
   VpcBlockEntry *entry = &vs->table[load->block];
   if (result == AIOMGR_SUCCESS && transferred == load->expected) {
      // Two requests can both find the map missing and each load it. The first copy has to stay,
      // because a HeldRead may already point at it.
      if (entry->sectorMap != NULL) {
         free(load->buffer);   /* another load of the same map finished first */
      } else {
         entry->sectorMap = load->buffer;
      }
      // The map is now present, so Route passes the stretch on and does not load again. Route also
      // takes ownership of the stretch, which must not be touched afterwards.
      VERIFY(Route(load->extent, load->link, load->chain, load->stretch, load->completion,
                   load->hook) == DISKLIBERR_ASYNC);
   } else {
      NOT_TESTED();
      // A short read arrives with a success code and needs an error of its own, or the completion
      // would be told that all went well.
      if (result == AIOMGR_SUCCESS) {
         result = AIOMGR_ENDOFFILE;
      }
      Log("%s \"%s\" : failed to load sector map cache entry %d.\n", kPrefix, vs->common.fileName,
          (int)load->block);
      // The stretch's bytes are reported on failure too, since the pieces of a request share one
      // completion. The count is read before the stretch is freed.
      DiskLibCompletion_Done(load->completion, load->stretch->numBytes,
                             DiskLib_AIOErrorToError(result));
      free(load->buffer);
      IOV_Free(load->stretch);
   }
   free(load);
}

// Takes over the stretch and parks it with all that Route needs to resume. The block must be
// allocated, as its table entry gives the map's place in the file.
void
LoadMap(DiskExtent *extent, DiskLink *link, DiskChain *chain, IOVector *stretch,
        DiskLibCompletion *completion, void *hook, uint32_t block)
{
   VpcSparseExtent *vs = Get(extent);
   MapLoad *load = static_cast<MapLoad *>(Util_SafeCalloc(1, sizeof *load));
   load->extent = extent;
   load->link = link;
   load->chain = chain;
   load->stretch = stretch;
   load->completion = completion;
   load->hook = hook;
   load->buffer = static_cast<uint8_t *>(Util_SafeCalloc(1, DISKLIB_SECTOR_SIZE));
   load->block = block;
   load->expected = DISKLIB_SECTOR_SIZE;
   struct iovec entry = {load->buffer, DISKLIB_SECTOR_SIZE};
   AIOMgrError ae = AIOMgr_Queue(vs->common.handle, &entry, 1, 0,
                                 (uint64_t)vs->table[block].blockSector * DISKLIB_SECTOR_SIZE,
                                 DISKLIB_SECTOR_SIZE, 0, MapLoaded, load);
   VERIFY(AIOMGR_ERROR_KIND(ae) == AIOMGR_KIND_ASYNC);
}

/* Hands every stretch of `iov` on by its block's state; frees `iov`. */
DiskLibError
Route(DiskExtent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
      DiskLibCompletion *completion, void *hook)
{
   VpcSparseExtent *vs = Get(extent);
   // Comparing by subtraction avoids a sum that could wrap. With a capacity of 100, 4 sectors from
   // 98 are refused because 98 > 96.
   if (iov->numSectors > vs->common.capacity || iov->startSector > vs->common.capacity - iov->numSectors) {
      DiskLibCompletion_Done(completion, iov->numBytes,
                             DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0));
      IOV_Free(iov);
      return DISKLIBERR_ASYNC;
   }
   while (iov->numSectors > 0) {
      uint64_t s = iov->startSector;
      uint32_t block = (uint32_t)(s / VPC_SECTORS_PER_BLOCK);
      // Sectors left in this block. With blocks of 4096, a request for 10 sectors from 4090
      // becomes 6 in block 0 and 4 in block 1.
      uint64_t n = VPC_SECTORS_PER_BLOCK - s % VPC_SECTORS_PER_BLOCK;
      if (n > iov->numSectors) {
         n = iov->numSectors;
      }
      // The split takes the piece off the front of the request, which moves the start and count
      // that the loop tests.
      IOVector *stretch = IOV_Split(iov, n, DISKLIB_SECTOR_SIZE);
      const VpcBlockEntry *entry = &vs->table[block];
      // An unallocated block has no map to wait for, so it goes on at once as not held; an
      // allocated one may pass only when its map is in memory.
      if (entry->blockSector == VPC_BLOCK_UNALLOCATED || entry->sectorMap != NULL) {
         int mode = entry->blockSector == VPC_BLOCK_UNALLOCATED ? DISKPARENTIO_NOT_HELD
                                                                : DISKPARENTIO_HELD;
         VERIFY(DiskLink_Ops(link)->parentIO(link, chain, extent, stretch, completion, mode,
                                             static_cast<DiskCopyHook *>(hook)) ==
                DISKLIBERR_ASYNC);
      } else {
         LoadMap(extent, link, chain, stretch, completion, hook, block);
      }
   }
   // Only the emptied request is freed; the pieces now belong to whoever received them.
   IOV_Free(iov);
   return DISKLIBERR_ASYNC;
}

DiskLibError
VpcSparseAsyncIO(DiskExtent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                 DiskLibCompletion *completion, void *hook)
{
   Get(extent);
   ASSERT(iov != NULL && completion != NULL);
   // Refused before routing, because the path behind Route only reads.
   if (!iov->read) {
      return VpcRefuseWrite(iov, completion);
   }
   return Route(extent, link, chain, iov, completion, hook);
}

/* One held stretch being read; `own` comes first so that it frees the record. */
struct HeldRead {
   DiskLibCompletion own;
   DiskLibCompletion *caller;
   IOVector *stretch;
   // Borrowed from the block table, which keeps the map until close.
   const uint8_t *sectorMap;
   uint32_t firstSector;   /* within the block */
};

/* Sectors whose map bit is clear read as zeros, whatever the file holds there. */
void
ZeroClearSectors(const HeldRead *hr)
{
   uint64_t position = 0;   /* bytes into the stretch */
   for (uint32_t i = 0; i < hr->stretch->numEntries; i++) {
      const struct iovec *e = &hr->stretch->entries[i];
      if (e->iov_base == IOV_NODATA_BASE) {
         continue;
      }
      uint8_t *p = static_cast<uint8_t *>(e->iov_base);
      size_t left = e->iov_len;
      while (left > 0) {
         uint64_t sector = hr->firstSector + position / DISKLIB_SECTOR_SIZE;
         // Buffers need not end on sector borders, so a step stops at the nearer end. A 100-byte
         // entry at position 500 is handled as 12 bytes of one sector and 88 of the next.
         size_t chunk = DISKLIB_SECTOR_SIZE - (size_t)(position % DISKLIB_SECTOR_SIZE);
         if (chunk > left) {
            chunk = left;
         }
         // The highest bit of a byte stands for its first sector: sector 10 is tested in byte 1
         // with 0x80 >> 2 = 0x20.
         if ((hr->sectorMap[sector / 8] & (0x80u >> (sector % 8))) == 0) {
            memset(p, 0, chunk);
         }
         p += chunk;
         left -= chunk;
         position += chunk;
      }
   }
}

void
HeldReadDone(void *data, DiskLibError result)
{
   HeldRead *hr = static_cast<HeldRead *>(data);
   // After a failed read the buffers are left as they are and only the error is passed on.
   if (DISKLIB_SUCCEEDED(result)) {
      ZeroClearSectors(hr);
   }
   // The caller may use its buffers as soon as it is told, so this must follow the zeroing.
   DiskLibCompletion_Done(hr->caller, hr->stretch->numBytes, result);
   IOV_Free(hr->stretch);
   /* The record goes with its own completion, which is its first member. */
}

DiskLibError
VpcSparseDirectIO(DiskExtent *extent, DiskChain *, IOVector *iov, DiskLibCompletion *completion)
{
   VpcSparseExtent *vs = Get(extent);
   ASSERT(iov != NULL && completion != NULL && iov->read);
   ASSERT(iov->numSectors <= vs->common.capacity && iov->startSector <= vs->common.capacity - iov->numSectors);
   struct iovec inlineEntries[kCursorEntries];
   IOVector cursor;
   // The cursor walks the request in place of the original, which is not freed here, unlike in
   // Route.
   IOV_MakeCursor(iov, kCursorEntries, inlineEntries, &cursor);
   while (cursor.numSectors > 0) {
      uint64_t s = cursor.startSector;
      uint32_t block = (uint32_t)(s / VPC_SECTORS_PER_BLOCK);
      uint32_t k = (uint32_t)(s % VPC_SECTORS_PER_BLOCK);
      uint64_t n = VPC_SECTORS_PER_BLOCK - k;
      if (n > cursor.numSectors) {
         n = cursor.numSectors;
      }
      const VpcBlockEntry *entry = &vs->table[block];
      // Holds because Route marks a piece as held only once its map is loaded, and maps stay until
      // close.
      VERIFY(entry->blockSector != VPC_BLOCK_UNALLOCATED && entry->sectorMap != NULL);
      HeldRead *hr = static_cast<HeldRead *>(Util_SafeCalloc(1, sizeof *hr));
      hr->caller = completion;
      hr->stretch = IOV_Split(&cursor, n, DISKLIB_SECTOR_SIZE);
      hr->sectorMap = entry->sectorMap;
      hr->firstSector = k;
      uint64_t bytes = hr->stretch->numBytes;
      // This completion sits between the token and the caller's, so that HeldReadDone can clear
      // sectors before the caller hears of the read.
      DiskLibCompletion_Init(&hr->own, bytes, HeldReadDone, hr);
      // Frees the whole record once the read is done, so the record must not be used after the
      // read is queued.
      hr->own.freeWhenDone = true;
      DiskLibIOToken *token = DiskLibIOToken_Create(&hr->own, bytes);
      // The extra 1 skips the map sector. For a block at sector 10 and k of 3, the read starts at
      // sector 14, byte 7168.
      AIOMgrError ae = AIOMgr_Queue(
         vs->common.handle, hr->stretch->entries, hr->stretch->numEntries, 0,
         ((uint64_t)entry->blockSector + 1 + k) * DISKLIB_SECTOR_SIZE, bytes, 0,
         DiskLibIOToken_Done, token);
      VERIFY(AIOMGR_ERROR_KIND(ae) == AIOMGR_KIND_ASYNC);
   }
   free(cursor.allocEntries);
   return DISKLIBERR_ASYNC;
}

}  // namespace

// Positional, in the order of DiskExtentOps. The async slot holds this kind's own router, since a
// sector's place depends on the block table.
const DiskExtentOps VpcSparseExtent_Ops = {
   "vpcSparse",
   VpcSparseOpen,
   VpcSparseClose,
   VpcSparseAsyncIO,
   VpcSparseDirectIO,
   DiskExtentDefault_CheckCreateParams,
   DiskExtentDefault_CreateSpaceNeeded,
   DiskExtentDefault_Create,
   DiskExtentDefault_MakeCreateLine,
   DiskExtentDefault_GetLineArgs,
   DiskExtentDefault_GetCreateSize,
   VpcExtentGetInfo,
   VpcExtentSetInfo,
   DiskExtentDefault_GetFragmentation,
   DiskExtentDefault_Defragment,
   DiskExtentDefault_Shrink,
   DiskExtentDefault_GetSize,
   DiskExtentDefault_Check,
   DiskExtentDefault_Repair,
   DiskExtentDefault_FreeCheckResult,
   VpcExtentGetDDB,
   DiskExtentDefault_SetDDB,
   VpcExtentDrain,
   DiskExtentDefault_SetMode,
   DiskExtentDefault_IdleFlush,
   VpcExtentGetAllocationBitmap,
};
