/*
 * dumperRestore.cpp --
 *
 *    Reading a checkpoint file: the header and descriptor table, items of
 *    a group in any order, plain and compressed blocks, and the end of a
 *    restore.  Every count, size and offset the file gives is checked
 *    against the file's size, the group's extent and the module's caps
 *    before it is used.
 */

#include <stdlib.h>
#include <string.h>

#include "checkpointdumperInt.h"
#include "err.h"
#include "fileIO.h"
#include "panic.h"
#include "runtimeHooks.h"

// Opens a checkpoint file, loads its group table and then serves the items of one group at a time.
// Lookups scan forward from the current position; items passed over go into a ring of remembered
// items, which later lookups search first, so callers may ask in another order than the file's. A
// block is read between a begin and an end call, and while it is open lookups are refused. Ending
// a block puts the position back on an item boundary, which the scan depends on. Ending the group
// logs whatever was not asked for.
static uint32_t
LE32(const uint8_t *b)
{
   return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static uint64_t
LE64(const uint8_t *b)
{
   return (uint64_t)LE32(b) | (uint64_t)LE32(b + 4) << 32;
}

// Closing also clears the handle, so a failed restore leaves the Dumper ready for another attempt.
static void
CloseAfterFailure(Dumper *dumper)
{
   if (!DumperCloseFile(dumper)) {
      Log("%s: %s\n", "DUMPER: Dumper_BeginRestore close failure", Err_ErrString());
   }
}

// Reads one descriptor per group: a 64-byte name, then position and size as 8 bytes each in the
// 80-byte layout or 4 bytes each in the 72-byte one. The caller must have set the layout and
// checked the group count against the fixed array.
static DumperError
ReadDescriptors(Dumper *dumper)
{
   uint32_t descSize = dumper->layout80 ? DUMPER_DESC_SIZE_80 : DUMPER_DESC_SIZE_72;
   uint8_t d[DUMPER_DESC_SIZE_80];
   for (uint32_t i = 0; i < dumper->numGroups; i++) {
      if (!DumperReadAll(dumper, d, descSize)) {
         Log("DUMPER: failure reading checkpoint group descriptors\n");
         return DUMPER_IO_ERROR;
      }
      DumperDescriptor *g = &dumper->groups[i];
      memcpy(g->name, d, DUMPER_NAME_SIZE);
      if (dumper->layout80) {
         g->position = LE64(d + 64);
         g->size = LE64(d + 72);
      } else {
         g->position = LE32(d + 64);
         g->size = LE32(d + 68);
      }
   }
   uint64_t tableEnd = dumper->position;
   // Without a size function the limit is the largest 64-bit value; the checks below then still
   // ensure that position plus size cannot overflow.
   uint64_t fileSize = dumper->getSize != NULL ? dumper->getSize(dumper) : UINT64_MAX;
   for (uint32_t i = 0; i < dumper->numGroups; i++) {
      const DumperDescriptor *g = &dumper->groups[i];
      // The size is compared with what remains after the position, not added to it, so a huge size
      // cannot wrap round and pass. A group may not start inside the table either.
      if (g->position < tableEnd || g->position > fileSize || g->size > fileSize - g->position) {
         Log("DUMPER: group %.64s (%llu bytes at %llu) lies outside the checkpoint file\n",
             g->name, (unsigned long long)g->size, (unsigned long long)g->position);
         return DUMPER_BAD_GROUP;
      }
   }
   return DUMPER_SUCCESS;
}

DumperError
Dumper_BeginRestoreEx(Dumper *dumper, const char *path, bool writable, bool allowPartial,
                      KeySafeUserRing *keyRing)
{
   if (dumper->file != NULL) {
      Log("DUMPER: a checkpoint file is already open\n");
      return DUMPER_UNKNOWN_ERROR;
   }
   int access = FILEIO_OPEN_ACCESS_READ | (writable ? FILEIO_OPEN_ACCESS_WRITE : 0);
   // Not as a writer: a missing file must not be created.
   dumper->file = dumper->open(dumper, path, false, access, keyRing);
   if (dumper->file == NULL) {
      Log("%s: %s\n", "DUMPER: failed to open checkpoint file", Err_ErrString());
      return DUMPER_OPEN_FAILED;
   }
   dumper->currentGroup = NULL;
   dumper->blockState = DUMPER_BLOCK_NONE;
   dumper->numGroups = 0;
   memset(dumper->groups, 0, sizeof dumper->groups);
   DumperForgetItems(dumper);

   DumperError result = DUMPER_SUCCESS;
   uint8_t header[DUMPER_HEADER_SIZE];
   // A file too short to hold the header is reported as having a bad magic, not as an I/O error.
   if (!DumperSeekTo(dumper, 0) || !DumperReadAll(dumper, header, sizeof header)) {
      result = DUMPER_BAD_MAGIC;
   } else {
      dumper->magic = LE32(header);
      dumper->version = LE32(header + 4);
      uint32_t numGroups = LE32(header + 8);
      // The magic of an unfinished save is accepted only if the caller allows partial files.
      if (dumper->magic != DUMPER_MAGIC_72 && dumper->magic != DUMPER_MAGIC_80 &&
          (dumper->magic != DUMPER_MAGIC_PARTIAL || !allowPartial)) {
         result = DUMPER_BAD_MAGIC;
      } else {
         Log("DUMPER: restoring checkpoint version %d\n", (int)dumper->version);
         if (dumper->version > 8) {
            result = DUMPER_NEWER_VERSION;
         } else if (numGroups > DUMPER_MAX_GROUPS) {
            Log("DUMPER: checkpoint file claims %u groups\n", numGroups);
            result = DUMPER_TOO_MANY_GROUPS;
         } else {
            // Only one magic stands for the short descriptors; a partial file is read with the
            // 80-byte ones. ReadDescriptors and the item parser both depend on this flag, so it is
            // set first.
            dumper->layout80 = dumper->magic != DUMPER_MAGIC_72;
            dumper->numGroups = numGroups;
            result = ReadDescriptors(dumper);
         }
      }
   }
   if (result != DUMPER_SUCCESS) {
      // Descriptors may have been partly filled in; a count of zero keeps them from being
      // searched.
      dumper->numGroups = 0;
      CloseAfterFailure(dumper);
   }
   return result;
}

DumperError
Dumper_BeginRestore(Dumper *dumper, const char *path, bool writable, KeySafeUserRing *keyRing)
{
   return Dumper_BeginRestoreEx(dumper, path, writable, false, keyRing);
}

/* Whether a descriptor name (64 bytes, terminator optional) equals `name`. */
static bool
NameIs(const char *stored, const char *name)
{
   // Equal lengths are required, so "cpu" does not match a stored "cpu0". A stored name that fills
   // all 64 bytes has no terminator, hence the bounded length.
   size_t len = strlen(name);
   return len <= DUMPER_NAME_SIZE && strnlen(stored, DUMPER_NAME_SIZE) == len &&
          memcmp(stored, name, len) == 0;
}

bool
Dumper_BeginRestoreGroup(Dumper *dumper, const char *name)
{
   if (dumper->file == NULL || dumper->blockState != DUMPER_BLOCK_NONE) {
      return false;
   }
   // Remembered items carry no group, so those of the previous group must go before another is
   // searched.
   DumperForgetItems(dumper);
   for (uint32_t i = 0; i < dumper->numGroups; i++) {
      if (NameIs(dumper->groups[i].name, name)) {
         dumper->currentGroup = &dumper->groups[i];
         DumperSeekTo(dumper, dumper->currentGroup->position);
         return true;
      }
   }
   dumper->currentGroup = NULL;
   Log("DUMPER: group %s not found\n", name);
   return false;
}

static bool
IsBlock(const DumperItem *item)
{
   unsigned type = item->tag & 63;
   return type == DUMPER_ITEM_BLOCK || type == DUMPER_ITEM_BLOCK_COMPRESSED;
}

/* A damaged item: the rest of the group is not read. */
static bool
Corrupted(Dumper *dumper, uint64_t groupEnd)
{
   Log("DUMPER: Corrupted checkpoint file\n");
   // With the position at the group's end, the first test in ReadNextItem stops later scans too.
   DumperSeekTo(dumper, groupEnd);
   return false;
}

/*
 * The next item of the current group; false at its end or at a damaged
 * item.  A block's data is not read: the position is at the end of its
 * header, and the item says where the data lies inside the group.
 */
static bool
ReadNextItem(Dumper *dumper, DumperItem *item)
{
   const DumperDescriptor *g = dumper->currentGroup;
   if (g == NULL) {
      return false;
   }
   // Cannot overflow, since ReadDescriptors has checked the group's extent.
   uint64_t end = g->position + g->size;
   if (dumper->position >= end) {
      return false;
   }
   uint8_t b[24];
   if (end - dumper->position < 2 || !DumperReadAll(dumper, b, 2)) {
      return Corrupted(dumper, end);
   }
   memset(item, 0, sizeof *item);
   item->tag = (uint16_t)(b[0] | b[1] << 8);
   // A zero tag is the end marker that Dumper_EndSaveGroup writes as the last two bytes of a
   // group.
   if (item->tag == 0) {
      return false;
   }
   // The tag packs the type in its low 6 bits, the number of indices in the next 2 and the name
   // length in the high byte. For example 0x0344 is type 4, one index and a name of 3 bytes.
   unsigned type = item->tag & 63;
   unsigned indices = (item->tag >> 6) & 3;
   size_t nameLen = item->tag >> 8;
   bool typeOk = (type >= 1 && type <= 8) || type == DUMPER_ITEM_BLOCK ||
                 (type == DUMPER_ITEM_BLOCK_COMPRESSED && dumper->layout80);
   // All lengths are checked before anything is read into the fixed buffers. Compressed blocks are
   // valid only in the 80-byte layout, and the two index bits could also hold 3, which no item
   // uses.
   if (!typeOk || indices > 2 || nameLen == 0 || nameLen > DUMPER_MAX_NAME_LEN ||
       end - dumper->position < nameLen + 4 * indices) {
      return Corrupted(dumper, end);
   }
   if (!DumperReadAll(dumper, item->name, nameLen) || !DumperReadAll(dumper, b, 4 * indices)) {
      Log("DUMPER: Unexpected read errors dumping an item\n");
      return Corrupted(dumper, end);
   }
   item->index1 = indices >= 1 ? (int32_t)LE32(b) : -1;
   item->index2 = indices == 2 ? (int32_t)LE32(b + 4) : -1;

   // For a small item the type is itself the number of value bytes, 1 to 8. A block has 18 header
   // bytes (two lengths and a 16-bit padding) or, in the older layout, 8 (length and offset).
   size_t payload = type <= 8 ? type : dumper->layout80 ? 18 : 8;
   if (end - dumper->position < payload) {
      return Corrupted(dumper, end);
   }
   if (!DumperReadAll(dumper, type <= 8 ? item->value : b, payload)) {
      Log("DUMPER: Unexpected read errors dumping an item\n");
      return Corrupted(dumper, end);
   }
   if (type <= 8) {
      item->size = type;
      return true;
   }
   if (dumper->layout80) {
      item->storedLength = LE64(b);
      item->size = LE64(b + 8);
      // The padding counts from the end of the header just read: with the position at 1002 and a
      // padding of 22, the data starts at 1024. The other layout stores the data's absolute offset
      // instead.
      item->dataOffset = dumper->position + (uint16_t)(b[16] | b[17] << 8);
   } else {
      item->size = LE32(b);
      item->storedLength = item->size;
      item->dataOffset = LE32(b + 4);
   }
   // The writer puts a block's data inside its group, after its header;
   // deflate never shrinks data by more than 1032 to 1, so a compressed
   // block's size is bounded by what it stores.
   if ((type == DUMPER_ITEM_BLOCK && item->storedLength != item->size) ||
       (type == DUMPER_ITEM_BLOCK_COMPRESSED &&
        item->size / DUMPER_MAX_DEFLATE_RATIO > item->storedLength) ||
       item->dataOffset < dumper->position || item->dataOffset > end ||
       item->storedLength > end - item->dataOffset) {
      // The ratio test divides the claimed size instead of multiplying the stored length, which
      // could overflow on a damaged file.
      return Corrupted(dumper, end);
   }
   return true;
}

static bool
Matches(const DumperItem *item, const char *name, int index1, int index2)
{
   return item->index1 == index1 && item->index2 == index2 &&
          strncmp(item->name, name, DUMPER_NAME_SIZE) == 0;
}

// Takes the item out of the ring without freeing it; that is left to the caller. An item that is
// its own neighbour is the last one, and the ring becomes empty.
static void
Unlink(Dumper *dumper, DumperItem *item)
{
   if (item->next == item) {
      dumper->remembered = NULL;
   } else {
      item->prev->next = item->next;
      item->next->prev = item->prev;
      if (dumper->remembered == item) {
         dumper->remembered = item->next;
      }
   }
   dumper->rememberedCount--;
}

/* Once round the ring from its cursor; a match moves the cursor past it. */
static DumperItem *
FindRemembered(Dumper *dumper, const char *name, int index1, int index2, bool take)
{
   DumperItem *start = dumper->remembered;
   if (start == NULL) {
      return NULL;
   }
   DumperItem *item = start;
   do {
      if (Matches(item, name, index1, index2)) {
         // Starting the next search after the match makes lookups in file order hit at the first
         // comparison. The cursor moves before the unlinking, which resets it to NULL if this was
         // the only item.
         dumper->remembered = item->next;
         if (take) {
            Unlink(dumper, item);
         }
         return item;
      }
      item = item->next;
   } while (item != start);
   return NULL;
}

/* Keeps a copy at the ring's tail; false when the ring is full. */
static bool
Remember(Dumper *dumper, const DumperItem *item)
{
   // The cap bounds the memory that a group with very many unwanted items can take.
   if (dumper->rememberedCount >= DUMPER_MAX_REMEMBERED) {
      Log("DUMPER: too many items passed over in group %.64s\n", dumper->currentGroup->name);
      return false;
   }
   DumperItem *copy = (DumperItem *)malloc(sizeof *copy);
   ASSERT_MEM_ALLOC(copy);
   *copy = *item;
   DumperItem *head = dumper->remembered;
   if (head == NULL) {
      copy->prev = copy->next = copy;
      dumper->remembered = copy;
   } else {
      // The tail is the place just before the cursor, so linking there keeps items in the order
      // they were passed over.
      copy->next = head;
      copy->prev = head->prev;
      head->prev->next = copy;
      head->prev = copy;
   }
   dumper->rememberedCount++;
   return true;
}

// Moves from a block's header to the end of its stored data. Without it the scan would take block
// data for the next tag. Small items were read whole, so nothing is done for them.
static void
SkipData(Dumper *dumper, const DumperItem *item)
{
   if (IsBlock(item)) {
      DumperSeekTo(dumper, item->dataOffset + item->storedLength);
   }
}

/*
 * Finds an item among the remembered ones (taken out of the ring,
 * *remembered true) or by reading forward; items passed over are
 * remembered.  A block found by reading leaves the position after its
 * header.
 */
static bool
Lookup(Dumper *dumper, const char *name, int index1, int index2, DumperItem *found,
       bool *remembered)
{
   // With items a, b and c in the file, asking for c first remembers a and b; asking for a then
   // takes it from the ring and leaves the scan position after c.
   DumperItem *item = FindRemembered(dumper, name, index1, index2, true);
   if (item != NULL) {
      *found = *item;
      free(item);
      *remembered = true;
      return true;
   }
   *remembered = false;
   DumperItem next;
   while (ReadNextItem(dumper, &next)) {
      if (Matches(&next, name, index1, index2)) {
         *found = next;
         return true;
      }
      SkipData(dumper, &next);
      if (!Remember(dumper, &next)) {
         return false;
      }
   }
   return false;
}

bool
Dumper_ReadItem(Dumper *dumper, const char *name, int index1, int index2, void *buffer,
                uint32_t size)
{
   if (dumper->file == NULL || dumper->blockState != DUMPER_BLOCK_NONE) {
      return false;
   }
   DumperItem item;
   bool remembered;
   if (!Lookup(dumper, name, index1, index2, &item, &remembered)) {
      // A miss with either index above 2 returns false without a log line.
      if (index1 <= 2 && index2 <= 2) {
         Log("DUMPER: Item %s [%d, %d] not found\n", name, index1, index2);
      }
      return false;
   }
   // Only a freshly scanned item can leave the position in front of block data; a remembered one
   // did not move it.
   if (!remembered) {
      SkipData(dumper, &item);
   }
   // A mismatch uses the item up: it has left the ring or been scanned past and is not put back,
   // unlike in Dumper_BeginReadBlock.
   if (IsBlock(&item) || item.size != size) {
      Warning("Dumper_ReadItem(\"%s\", %d, %d) size mismatch: expecting %u, got %llu.\n", name,
              index1, index2, size, (unsigned long long)item.size);
      return false;
   }
   memcpy(buffer, item.value, size);
   return true;
}

bool
Dumper_FindItem(Dumper *dumper, const char *name, int index1, int index2)
{
   if (dumper->file == NULL || dumper->blockState != DUMPER_BLOCK_NONE) {
      return false;
   }
   if (FindRemembered(dumper, name, index1, index2, false) != NULL) {
      return true;
   }
   DumperItem item;
   bool remembered;
   if (!Lookup(dumper, name, index1, index2, &item, &remembered)) {
      return false;
   }
   // The item was only looked for, so it is stepped over and remembered for the read that follows.
   // If the ring is full the result is false although the item exists.
   SkipData(dumper, &item);
   return Remember(dumper, &item);
}

bool
Dumper_BeginReadBlock(Dumper *dumper, const char *name, int index1, int index2, uint64_t *size,
                      uint64_t alignMask)
{
   if (dumper->file == NULL || dumper->blockState != DUMPER_BLOCK_NONE) {
      return false;
   }
   DumperItem item;
   bool remembered;
   if (!Lookup(dumper, name, index1, index2, &item, &remembered)) {
      Log("DUMPER: BlockItem %s [%d, %d] not found\n", name, index1, index2);
      return false;
   }
   if (!IsBlock(&item) || (item.dataOffset & alignMask) != 0) {
      Log("DUMPER: item %s [%d, %d] is not a block aligned under %#llx\n", name, index1, index2,
          (unsigned long long)alignMask);
      // Left for a later lookup of what it is.
      if (!remembered) {
         SkipData(dumper, &item);
      }
      Remember(dumper, &item);
      return false;
   }
   // A remembered block lies behind the scan position, so that position is saved and restored at
   // the end. After a scanned block the scan simply goes on behind its data.
   if (remembered) {
      dumper->savedPosition = dumper->position;
      dumper->blockState = DUMPER_BLOCK_READ_REMEMBERED;
   } else {
      dumper->blockState = DUMPER_BLOCK_READ_SCANNED;
   }
   DumperSeekTo(dumper, item.dataOffset);
   // Counts uncompressed bytes and starts at the full size of the block, even when the caller
   // asked for less.
   dumper->blockRemaining = item.size;
   dumper->blockDataEnd = item.dataOffset + item.storedLength;
   // The caller gets the smaller of the two sizes: asking for 100 of a 60-byte block gives 60,
   // asking for 40 gives 40. UINT64_MAX asks for whatever is there and is not logged as a
   // difference.
   if (*size != item.size) {
      if (*size != UINT64_MAX) {
         Log("DUMPER: requested %lld bytes, found %lld bytes\n", (long long)*size,
             (long long)item.size);
      }
      *size = *size < item.size ? *size : item.size;
   }
   dumper->blockCompressed = false;
   if ((item.tag & 63) == DUMPER_ITEM_BLOCK_COMPRESSED) {
      memset(&dumper->zstream, 0, sizeof dumper->zstream);
      int err = inflateInit(&dumper->zstream);
      if (err != Z_OK) {
         Log("DUMPER: inflateInit %d.\n", err);
         // The buffer is not allocated yet, so DumperEndStream leaves the unopened stream alone
         // and this call only restores position and state.
         Dumper_EndReadBlock(dumper);
         return false;
      }
      dumper->zbuf = (uint8_t *)malloc(DUMPER_ZBUF_SIZE);
      ASSERT_MEM_ALLOC(dumper->zbuf);
      dumper->blockCompressed = true;
      dumper->compressedRemaining = item.storedLength;
   }
   return true;
}

static bool
Reading(const Dumper *dumper)
{
   return dumper->blockState == DUMPER_BLOCK_READ_SCANNED ||
          dumper->blockState == DUMPER_BLOCK_READ_REMEMBERED;
}

/* Inflates into `out`; the bytes produced, short when the stream is damaged or ends. */
static size_t
Inflate(Dumper *dumper, uint8_t *out, size_t count)
{
   size_t produced = 0;
   z_stream *z = &dumper->zstream;
   while (produced < count) {
      // Input is fetched only when zlib has used up the last buffer, and never beyond the block's
      // stored bytes. What is left over stays in the stream for the next call.
      if (z->avail_in == 0) {
         if (dumper->compressedRemaining == 0) {
            break;
         }
         size_t want = dumper->compressedRemaining < DUMPER_ZBUF_SIZE
                          ? (size_t)dumper->compressedRemaining : DUMPER_ZBUF_SIZE;
         size_t got = dumper->read(dumper, dumper->zbuf, want);
         dumper->position += got;
         if (got < want) {
            Log("DUMPER INFLATE: Wanted to read %d, but got %d.\n", (int)want, (int)got);
         }
         if (got == 0) {
            break;
         }
         dumper->compressedRemaining -= got;
         z->next_in = dumper->zbuf;
         z->avail_in = (uInt)got;
      }
      // zlib counts in 32 bits, so larger requests are met in several rounds.
      size_t chunk = count - produced < (size_t)UINT32_MAX ? count - produced : UINT32_MAX;
      z->next_out = out + produced;
      z->avail_out = (uInt)chunk;
      int err = inflate(z, Z_SYNC_FLUSH);
      produced += chunk - z->avail_out;
      if (err == Z_STREAM_END) {
         break;
      }
      if (err != Z_OK) {
         Log("DUMPER INFLATE: err %d.\n", err);
         break;
      }
   }
   return produced;
}

size_t
Dumper_ReadBlock(Dumper *dumper, void *buffer, size_t count)
{
   // A request beyond the end of the block is refused whole, not shortened.
   if (!Reading(dumper) || count > dumper->blockRemaining) {
      return 0;
   }
   size_t done;
   if (dumper->blockCompressed) {
      done = Inflate(dumper, (uint8_t *)buffer, count);
      if (done < count) {
         Log("DUMPER: compressed block ended %llu bytes early\n",
             (unsigned long long)(count - done));
      }
   } else {
      done = dumper->read(dumper, buffer, count);
      dumper->position += done;
   }
   dumper->blockRemaining -= done;
   return done;
}

bool
Dumper_SkipReadBlock(Dumper *dumper, uint64_t count)
{
   if (!Reading(dumper) || count > dumper->blockRemaining) {
      return false;
   }
   // Deflated data has no known offset for a given uncompressed byte, so skipping means inflating
   // into a scratch buffer and dropping the result.
   if (dumper->blockCompressed) {
      uint8_t scratch[4096];
      while (count > 0) {
         size_t n = count < sizeof scratch ? (size_t)count : sizeof scratch;
         if (Dumper_ReadBlock(dumper, scratch, n) != n) {
            return false;
         }
         count -= n;
      }
      return true;
   }
   dumper->blockRemaining -= count;
   return DumperSeekTo(dumper, dumper->position + count);
}

void
DumperEndStream(Dumper *dumper)
{
   // A buffer exists exactly while a zlib stream is open, so this is harmless for plain blocks and
   // on repeated calls. The block state selects the matching end function and must therefore be
   // reset only after this call.
   if (dumper->zbuf == NULL) {
      return;
   }
   if (dumper->blockState == DUMPER_BLOCK_WRITE) {
      deflateEnd(&dumper->zstream);
   } else {
      int err = inflateEnd(&dumper->zstream);
      if (err != Z_OK) {
         Log("DUMPER: inflateEnd returned %d\n", err);
      }
   }
   free(dumper->zbuf);
   dumper->zbuf = NULL;
   dumper->blockCompressed = false;
}

bool
Dumper_EndReadBlock(Dumper *dumper)
{
   if (!Reading(dumper)) {
      return false;
   }
   DumperEndStream(dumper);
   if (dumper->blockState == DUMPER_BLOCK_READ_REMEMBERED) {
      // Back to where the scan had stopped, so items not yet reached are still found.
      DumperSeekTo(dumper, dumper->savedPosition);
   } else {
      // Past all of the block's data, however much of it was read.
      DumperSeekTo(dumper, dumper->blockDataEnd);
   }
   dumper->blockState = DUMPER_BLOCK_NONE;
   return true;
}

size_t
Dumper_UpdateBlock(Dumper *dumper, const void *data, size_t count)
{
   // Overwrites a plain block in place, from the current read position and within its bounds, so
   // neighbouring items stay intact. Compressed blocks are refused because changed data would
   // deflate to another length. The file must have been opened writable.
   if (!Reading(dumper) || dumper->blockCompressed || count > dumper->blockRemaining) {
      return 0;
   }
   size_t done = dumper->write(dumper, data, count);
   dumper->position += done;
   dumper->blockRemaining -= done;
   return done;
}

static void
LogUnused(const Dumper *dumper, const DumperItem *item)
{
   Log("DUMPER: item %s [%d,%d] in group %.64s not used\n", item->name, item->index1,
       item->index2, dumper->currentGroup->name);
}

void
Dumper_EndRestoreGroup(Dumper *dumper, const char *name)
{
   if (dumper->file == NULL || dumper->currentGroup == NULL ||
       !NameIs(dumper->currentGroup->name, name)) {
      return;
   }
   // An open block leaves the position inside its data; it has to end before items can be scanned
   // again.
   if (Reading(dumper)) {
      Dumper_EndReadBlock(dumper);
   }
   DumperItem item;
   while (ReadNextItem(dumper, &item)) {
      LogUnused(dumper, &item);
      SkipData(dumper, &item);
   }
   DumperItem *cursor = dumper->remembered;
   if (cursor != NULL) {
      // The ring has no NULL end, so the walk stops on returning to the cursor.
      do {
         LogUnused(dumper, cursor);
         cursor = cursor->next;
      } while (cursor != dumper->remembered);
   }
   DumperForgetItems(dumper);
   // Cleared last, because the scan and LogUnused both use the current group.
   dumper->currentGroup = NULL;
}

bool
Dumper_EndRestore(Dumper *dumper, bool invalidate)
{
   if (dumper->file == NULL) {
      return false;
   }
   if (Reading(dumper)) {
      Dumper_EndReadBlock(dumper);
   }
   DumperForgetItems(dumper);
   dumper->currentGroup = NULL;
   bool ok = true;
   if (invalidate) {
      dumper->magic = DUMPER_MAGIC_INVALID;
      Log("DUMPER: Dumper_EndRestore: update hdr magic\n");
      // Only the header's three leading fields are rewritten; version and group count keep their
      // values, and groups and data stay as they are. This needs a file opened writable, otherwise
      // the writes fail and the result is false.
      bool written = DumperSeekTo(dumper, 0);
      written &= DumperWriteU32(dumper, dumper->magic);
      written &= DumperWriteU32(dumper, dumper->version);
      written &= DumperWriteU32(dumper, dumper->numGroups);
      if (!written) {
         Log("DUMPER: Dumper_EndRestore: update hdr magic failure\n");
         ok = false;
      }
   }
   // The file is closed even if the header update failed, and either failure makes the result
   // false.
   if (!DumperCloseFile(dumper)) {
      Log("%s: %s\n", "DUMPER: Dumper_EndRestore close failure", Err_ErrString());
      ok = false;
   }
   return ok;
}
