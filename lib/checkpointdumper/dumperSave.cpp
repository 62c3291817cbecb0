/*
 * dumperSave.cpp --
 *
 *    Writing a checkpoint file: groups, small items, plain and compressed
 *    blocks, and the header and descriptor table at a partial or final
 *    save.
 */

#include <stdlib.h>
#include <string.h>

#include "checkpointdumperInt.h"
#include "err.h"
#include "fileIO.h"
#include "panic.h"
#include "runtimeHooks.h"

// Writes a checkpoint file front to back, leaving room at the start for a header and descriptor
// table that are filled in later. Between the begin and end of a group, items are appended at the
// current position, and the group's extent is taken from where that position starts and stops.
// Blocks are streamed in pieces, through zlib when compression applies, and must be ended before
// another item or a table can be written. A partial save publishes the groups finished so far and
// lets saving go on; the final save does the same under another magic and closes the file.
static uint32_t
DescriptorSize(const Dumper *dumper)
{
   return dumper->layout80 ? DUMPER_DESC_SIZE_80 : DUMPER_DESC_SIZE_72;
}

bool
Dumper_BeginSave(Dumper *dumper, uint32_t numGroups, const char *path, bool allowPartial,
                 int compressionLevel, KeySafeUserRing *keyRing)
{
   if (dumper->file != NULL) {
      Log("DUMPER: a checkpoint file is already open\n");
      return false;
   }
   dumper->file = dumper->open(dumper, path, true, FILEIO_OPEN_ACCESS_WRITE, keyRing);
   if (dumper->file == NULL) {
      Log("%s: %s\n", "DUMPER: failed to open checkpoint file", Err_ErrString());
      return false;
   }
   // A restore reads the partial magic as having 80-byte descriptors, and compressed blocks exist
   // only in that layout, so either wish selects it. The short layout keeps positions and sizes in
   // 32 bits.
   dumper->layout80 = allowPartial || compressionLevel >= 1;
   dumper->magic = DUMPER_MAGIC_PARTIAL;
   dumper->version = dumper->layout80 ? 8 : 7;
   dumper->numGroups = 0;
   memset(dumper->groups, 0, sizeof dumper->groups);
   dumper->currentGroup = NULL;
   dumper->endWritten = false;
   dumper->compressionLevel = compressionLevel;
   dumper->announcedGroups = numGroups;
   dumper->blockState = DUMPER_BLOCK_NONE;
   // Skips the header and one descriptor for each announced group, so 3 groups reserve 240 bytes
   // in the 80-byte layout. The first group starts right behind, which is why the number cannot
   // grow later.
   return DumperSeekTo(dumper, DUMPER_HEADER_SIZE + (uint64_t)numGroups * DescriptorSize(dumper));
}

bool
Dumper_BeginSaveGroup(Dumper *dumper, const char *name)
{
   if (dumper->file == NULL) {
      return false;
   }
   if (dumper->numGroups >= DUMPER_MAX_GROUPS) {
      Log("DUMPER: Too many groups\n");
      return false;
   }
   // The slot is taken only when the group ends. A group begun but never ended is overwritten by
   // the next one, and the count then falls short of what Dumper_PartialSave expects.
   DumperDescriptor *group = &dumper->groups[dumper->numGroups];
   memset(group->name, 0, sizeof group->name);
   // A name that fills the field gets no terminator; readers of it must bound its length.
   strncpy(group->name, name, sizeof group->name);
   group->position = dumper->position;
   group->size = 0;
   // The group's items go over the end marker of an earlier partial save.
   dumper->endWritten = false;
   return true;
}

bool
Dumper_EndSaveGroup(Dumper *dumper)
{
   if (dumper->file == NULL || dumper->numGroups >= DUMPER_MAX_GROUPS) {
      return false;
   }
   // The end marker counts as part of the group, so an empty group has a size of 2.
   bool ok = DumperWriteU16(dumper, 0);
   DumperDescriptor *group = &dumper->groups[dumper->numGroups];
   group->size = dumper->position - group->position;
   dumper->numGroups++;
   return ok;
}

/* Tag, name and indices of an item; false for a name or indices that cannot be stored. */
static bool
WriteItemHead(Dumper *dumper, const char *name, int index1, int index2, unsigned type)
{
   size_t nameLen = name != NULL ? strlen(name) : 0;
   int indices = DumperIndexCount(index1, index2);
   if (nameLen == 0 || nameLen > DUMPER_MAX_NAME_LEN || indices < 0) {
      Log("DUMPER: item \"%s\" [%d, %d] cannot be stored\n", name != NULL ? name : "", index1,
          index2);
      return false;
   }
   // For a 3-byte name, one index and a 4-byte value the tag is 3 * 256 + 1 * 64 + 4 = 836. The
   // name length limit and a type below 64 keep the fields from running into each other.
   bool ok = DumperWriteU16(dumper, (uint16_t)(nameLen * 256 + indices * 64 + type));
   ok &= DumperWriteAll(dumper, name, nameLen);
   if (indices >= 1) {
      ok &= DumperWriteU32(dumper, (uint32_t)index1);
   }
   if (indices == 2) {
      ok &= DumperWriteU32(dumper, (uint32_t)index2);
   }
   return ok;
}

bool
Dumper_WriteItem(Dumper *dumper, const char *name, int index1, int index2, const void *data,
                 uint32_t size)
{
   if (dumper->file == NULL || dumper->blockState != DUMPER_BLOCK_NONE || size < 1 ||
       size > 8) {
      return false;
   }
   // The size doubles as the type, which is why it is held to 1 to 8. The value's bytes are stored
   // in the order they have in memory.
   bool ok = WriteItemHead(dumper, name, index1, index2, size);
   return ok && DumperWriteAll(dumper, data, size);
}

/* The header of a block item; the position is left at its aligned data. */
static bool
WriteBlockHead(Dumper *dumper, const char *name, int index1, int index2, uint64_t size,
               uint64_t alignMask, bool compressed)
{
   ASSERT(!compressed || dumper->layout80);
   if (!dumper->layout80 && size >= (1ULL << 32)) {
      Log("DUMPER: block %s of %llu bytes is too large for this file\n", name,
          (unsigned long long)size);
      return false;
   }
   // The padding is stored in 16 bits and can be as large as the mask.
   if (alignMask > 0xffff) {
      Log("DUMPER: alignment mask %#llx is too wide\n", (unsigned long long)alignMask);
      return false;
   }
   bool ok = WriteItemHead(dumper, name, index1, index2,
                           compressed ? DUMPER_ITEM_BLOCK_COMPRESSED : DUMPER_ITEM_BLOCK);
   if (!ok) {
      return false;
   }
   if (dumper->layout80) {
      // Remembered for FinishDeflate: the first of the two lengths is the stored one, which for a
      // compressed block is known only at its end. For a plain block both are already right.
      dumper->lengthFieldPosition = dumper->position;
      ok &= DumperWriteU64(dumper, size);
      ok &= DumperWriteU64(dumper, size);
      uint64_t fieldEnd = dumper->position + 2;
      // Rounds up to the next multiple of mask + 1; the mask must be a power of two less one. With
      // the lengths ending at 1000 and a mask of 511, the field ends at 1002, the data starts at
      // 1024 and the padding is 22.
      uint64_t aligned = (fieldEnd + alignMask) & ~alignMask;
      ok &= DumperWriteU16(dumper, (uint16_t)(aligned - fieldEnd));
      if (aligned != dumper->position) {
         ok &= DumperSeekTo(dumper, aligned);
      }
      dumper->blockDataStart = aligned;
   } else {
      ok &= DumperWriteU32(dumper, (uint32_t)size);
      uint64_t fieldEnd = dumper->position + 4;
      uint64_t aligned = (fieldEnd + alignMask) & ~alignMask;
      // This layout stores the data's absolute offset in 32 bits.
      if (aligned >= (1ULL << 32)) {
         Log("DUMPER: block %s lies beyond 4 GiB in this file\n", name);
         return false;
      }
      ok &= DumperWriteU32(dumper, (uint32_t)aligned);
      ok &= DumperSeekTo(dumper, aligned);
      dumper->blockDataStart = aligned;
   }
   return ok;
}

bool
Dumper_BeginWriteBlock(Dumper *dumper, const char *name, int index1, int index2, uint64_t size,
                       uint64_t alignMask)
{
   if (dumper->file == NULL || dumper->blockState != DUMPER_BLOCK_NONE) {
      return false;
   }
   bool compress = dumper->layout80 && dumper->compressionLevel > 0 &&
                   size > DUMPER_COMPRESS_THRESHOLD;
   bool ok = WriteBlockHead(dumper, name, index1, index2, size, alignMask, compress);
   dumper->blockRemaining = size;
   dumper->blockState = DUMPER_BLOCK_WRITE;
   dumper->blockCompressed = false;
   // A failed header is noted here so that Dumper_EndWriteBlock reports the failure as well.
   dumper->blockFailed = !ok;
   if (compress) {
      memset(&dumper->zstream, 0, sizeof dumper->zstream);
      int err = deflateInit(&dumper->zstream, dumper->compressionLevel);
      if (err != Z_OK) {
         Log("DUMPER: deflateInit %d\n", err);
         dumper->blockState = DUMPER_BLOCK_NONE;
         return false;
      }
      dumper->zbuf = (uint8_t *)malloc(DUMPER_ZBUF_SIZE);
      ASSERT_MEM_ALLOC(dumper->zbuf);
      dumper->zstream.next_out = dumper->zbuf;
      dumper->zstream.avail_out = DUMPER_ZBUF_SIZE;
      dumper->blockCompressed = true;
   }
   return ok;
}

/* Writes what the deflate buffer holds and empties it. */
static bool
FlushDeflated(Dumper *dumper)
{
   // The space zlib has not used tells how much of the buffer is filled.
   size_t filled = DUMPER_ZBUF_SIZE - dumper->zstream.avail_out;
   bool ok = filled == 0 || DumperWriteAll(dumper, dumper->zbuf, filled);
   dumper->zstream.next_out = dumper->zbuf;
   dumper->zstream.avail_out = DUMPER_ZBUF_SIZE;
   if (!ok) {
      dumper->blockFailed = true;
   }
   return ok;
}

static bool
Deflate(Dumper *dumper, const void *data, size_t count)
{
   const uint8_t *in = (const uint8_t *)data;
   while (count > 0) {
      size_t chunk = count < (size_t)UINT32_MAX ? count : (size_t)UINT32_MAX;
      dumper->zstream.next_in = (Bytef *)in;
      dumper->zstream.avail_in = (uInt)chunk;
      // zlib may stop with input left when its buffer is full, so the buffer is emptied and the
      // call repeated. Output still in the buffer at the end waits for later data or
      // FinishDeflate.
      while (dumper->zstream.avail_in > 0) {
         int err = deflate(&dumper->zstream, Z_NO_FLUSH);
         if (err != Z_OK) {
            Log("DUMPER: errWriteBlock = %d\n", err);
            dumper->blockFailed = true;
            return false;
         }
         if (dumper->zstream.avail_out == 0 && !FlushDeflated(dumper)) {
            return false;
         }
      }
      in += chunk;
      count -= chunk;
   }
   return true;
}

size_t
Dumper_WriteBlock(Dumper *dumper, const void *data, size_t count)
{
   if (dumper->blockState != DUMPER_BLOCK_WRITE || count > dumper->blockRemaining) {
      return 0;
   }
   if (!dumper->blockCompressed) {
      size_t done = dumper->write(dumper, data, count);
      dumper->position += done;
      dumper->blockRemaining -= done;
      return done;
   }
   // Compressed data is taken whole or reported as 0, whereas a plain write can return a short
   // count. The position moves only as deflated bytes reach the file.
   if (!Deflate(dumper, data, count)) {
      return 0;
   }
   dumper->blockRemaining -= count;
   return count;
}

bool
Dumper_SkipWriteBlock(Dumper *dumper, uint64_t count)
{
   if (dumper->blockState != DUMPER_BLOCK_WRITE || count > dumper->blockRemaining) {
      return false;
   }
   if (dumper->blockCompressed) {
      // A hole in a compressed stream would corrupt it: the skipped bytes
      // go in as zeros, which is what they read back as in a new file.
      static const uint8_t zeros[4096] = {0};
      uint64_t left = count;
      while (left > 0) {
         size_t n = left < sizeof zeros ? (size_t)left : sizeof zeros;
         if (!Deflate(dumper, zeros, n)) {
            return false;
         }
         left -= n;
      }
      dumper->blockRemaining -= count;
      return true;
   }
   dumper->blockRemaining -= count;
   return DumperSeekTo(dumper, dumper->position + count);
}

static bool
FinishDeflate(Dumper *dumper)
{
   bool ok = !dumper->blockFailed;
   dumper->zstream.next_in = NULL;
   dumper->zstream.avail_in = 0;
   // Z_OK here means zlib has more output than fits the buffer, so each round empties it until the
   // stream ends. A block that had already failed stops after one round.
   for (;;) {
      int err = deflate(&dumper->zstream, Z_FINISH);
      if (err != Z_OK && err != Z_STREAM_END) {
         Log("DUMPER: Deflate unexpected err = %d (avail_out %d)\n", err,
             (int)dumper->zstream.avail_out);
         ok = false;
         break;
      }
      ok &= FlushDeflated(dumper);
      if (err == Z_STREAM_END || !ok) {
         break;
      }
   }
   uint64_t stored = dumper->position - dumper->blockDataStart;
   // A difference is only warned about; the length measured in the file is the one stored.
   if (ok && stored != dumper->zstream.total_out) {
      Warning("DUMPER: Zlib thinks the block was %ld bytes long, while we think it is %llu "
              "bytes long.\n", (long)dumper->zstream.total_out, (unsigned long long)stored);
   }
   uint64_t end = dumper->position;
   // Goes back to fill in the stored length left open by WriteBlockHead, then returns to the end
   // so that the next item follows the data.
   ok &= DumperSeekTo(dumper, dumper->lengthFieldPosition);
   ok &= DumperWriteU64(dumper, stored);
   ok &= DumperSeekTo(dumper, end);
   return ok;
}

bool
Dumper_EndWriteBlock(Dumper *dumper)
{
   if (dumper->blockState != DUMPER_BLOCK_WRITE) {
      return false;
   }
   bool ok = !dumper->blockFailed;
   if (dumper->blockCompressed) {
      ok &= FinishDeflate(dumper);
      // Has to run while the state still says writing, since that makes it end a deflate stream
      // and not an inflate one.
      DumperEndStream(dumper);
   }
   dumper->blockState = DUMPER_BLOCK_NONE;
   // Writing fewer bytes than announced is a failure, because the header already states the full
   // size.
   return ok && dumper->blockRemaining == 0;
}

bool
Dumper_ReserveBlockItem(Dumper *dumper, const char *name, int index1, int index2, uint32_t size,
                        uint64_t alignMask)
{
   if (dumper->file == NULL || dumper->blockState != DUMPER_BLOCK_NONE) {
      return false;
   }
   // Never compressed, so the data has a fixed place and length and can be filled in later, for
   // instance with Dumper_UpdateBlock during a writable restore.
   bool ok = WriteBlockHead(dumper, name, index1, index2, size, alignMask, false);
   return ok && DumperSeekTo(dumper, dumper->position + size);
}

/* The descriptor table at the current position (just after the header). */
static bool
WriteDescriptors(Dumper *dumper)
{
   if (dumper->layout80) {
      size_t length = (size_t)dumper->numGroups * DUMPER_DESC_SIZE_80;
      // The extra byte keeps the request above zero when there are no groups; calloc may return
      // NULL for an empty one, which the check below would take for lack of memory.
      uint8_t *table = (uint8_t *)calloc(1, length + 1);
      ASSERT_MEM_ALLOC(table);
      for (uint32_t i = 0; i < dumper->numGroups; i++) {
         uint8_t *d = table + (size_t)i * DUMPER_DESC_SIZE_80;
         memcpy(d, dumper->groups[i].name, DUMPER_NAME_SIZE);
         for (int b = 0; b < 8; b++) {
            d[64 + b] = (uint8_t)(dumper->groups[i].position >> (8 * b));
            d[72 + b] = (uint8_t)(dumper->groups[i].size >> (8 * b));
         }
      }
      bool ok = DumperWriteAll(dumper, table, length);
      free(table);
      return ok;
   }
   bool ok = true;
   for (uint32_t i = 0; i < dumper->numGroups; i++) {
      const DumperDescriptor *g = &dumper->groups[i];
      // The short descriptors hold 32 bits, and a cut-off position would point a restore at the
      // wrong data.
      if (g->position > UINT32_MAX || g->size > UINT32_MAX) {
         Log("DUMPER: group %.64s lies beyond 4 GiB in this file\n", g->name);
         return false;
      }
      uint8_t d[DUMPER_DESC_SIZE_72];
      memcpy(d, g->name, DUMPER_NAME_SIZE);
      for (int b = 0; b < 4; b++) {
         d[64 + b] = (uint8_t)(g->position >> (8 * b));
         d[68 + b] = (uint8_t)(g->size >> (8 * b));
      }
      ok &= DumperWriteAll(dumper, d, sizeof d);
   }
   return ok;
}

bool
Dumper_PartialSave(Dumper *dumper, uint32_t numGroups)
{
   if (dumper->file == NULL) {
      return false;
   }
   if (dumper->numGroups != numGroups) {
      Log("DUMPER: Ending save. #groups expected %d, got %d.  This means a group failed and "
          "could be an instance of bug 49917.\n", (int)numGroups, (int)dumper->numGroups);
      return false;
   }
   if (dumper->numGroups > dumper->announcedGroups) {
      // Their descriptors would overwrite the first group.
      Log("DUMPER: %u groups do not fit the %u descriptors reserved\n", dumper->numGroups,
          dumper->announcedGroups);
      return false;
   }
   if (dumper->blockState != DUMPER_BLOCK_NONE) {
      return false;
   }
   // Taken before the end marker is written, so the next group starts on top of the marker and
   // groups stay contiguous.
   uint64_t resume = dumper->position;
   bool ok = true;
   // With no new group since the last partial save the marker is still in place.
   if (!dumper->endWritten) {
      ok &= DumperWriteU16(dumper, 0);
      dumper->endWritten = true;
   }
   ok &= DumperSeekTo(dumper, 0);
   ok &= DumperWriteU32(dumper, dumper->magic);
   ok &= DumperWriteU32(dumper, dumper->version);
   ok &= DumperWriteU32(dumper, dumper->numGroups);
   ok &= WriteDescriptors(dumper);
   if (!ok) {
      Log("DUMPER: Dumper_PartialSave write groupdesc failure\n");
   }
   // Later groups follow the ones just published, over the end marker.
   ok &= DumperSeekTo(dumper, resume);
   return ok;
}

bool
Dumper_EndSave(Dumper *dumper, uint32_t numGroups)
{
   if (dumper->file == NULL) {
      return false;
   }
   // Set before the call because Dumper_PartialSave writes whatever magic the Dumper holds. If it
   // fails, the partial magic returns and the file stays open.
   dumper->magic = dumper->layout80 ? DUMPER_MAGIC_80 : DUMPER_MAGIC_72;
   if (!Dumper_PartialSave(dumper, numGroups)) {
      dumper->magic = DUMPER_MAGIC_PARTIAL;
      return false;
   }
   if (!DumperCloseFile(dumper)) {
      Log("%s: %s\n", "DUMPER: Dumper_EndSave close failure ", Err_ErrString());
      return false;
   }
   return true;
}
