/*
 * partition.cpp --
 *
 *    Reading a disk's PC partition tables with their extended chain and
 *    BSD labels, hiding a partition in the saved images, and the listing.
 */

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "panic.h"
#include "partitionInt.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

namespace {

/* Where one table is read: the chain's base, the record's offset from it. */
struct ReadState {
   PartitionReadFn read;
   void *data;
   PartitionTable *table;
   // Next number for anything that is not a master slot; BSD slices and entries of extended
   // records share it.
   uint32_t nextNumber;
   uint8_t *buffer;   /* one table image, aligned for the I/O manager */
   /* Sectors of the boot records read so far, to refuse a chain that loops. */
   uint64_t visited[PARTITION_MAX_DEPTH + 1];
   uint32_t numVisited;
};

bool ReadTableAt(ReadState *st, uint64_t base, uint64_t relative, uint32_t depth);

// Keeps the list ordered by start, and at equal starts puts the larger entry first. Full ties keep
// insertion order, so a container, which is added before its contents, stays ahead of a slice that
// covers it entirely.
void
InsertSorted(PartitionTable *table, PartitionEntry *entry)
{
   PartitionEntry **link = &table->entries;
   while (*link != NULL &&
          ((*link)->start < entry->start ||
           ((*link)->start == entry->start && (*link)->size >= entry->size))) {
      link = &(*link)->next;
   }
   entry->next = *link;
   *link = entry;
}

// The entry belongs to the table as soon as it is linked in, so a read that fails later still
// releases it through Partition_FreeTable.
PartitionEntry *
NewEntry(PartitionTable *table, uint32_t number, uint32_t kind, uint32_t typeId, uint32_t start,
         uint32_t size)
{
   PartitionEntry *entry = (PartitionEntry *)Util_SafeCalloc(1, sizeof *entry);
   entry->number = number;
   entry->tableKind = kind;
   entry->typeId = typeId;
   entry->start = start;
   entry->size = size;
   InsertSorted(table, entry);
   return entry;
}

/* An absolute start that the 32-bit entry cannot hold fails the read. */
bool
FitsStart(uint64_t start)
{
   if (start > UINT32_MAX) {
      Log("Partition: Entry starts beyond sector 4294967295.\n");
      return false;
   }
   return true;
}

// Adds the slices of the label in the container's second sector. The label overwrites the shared
// buffer, which is why the caller works from decoded slots.
bool
ReadBsdLabel(ReadState *st, const PartitionSlot &container)
{
   uint8_t *label = st->buffer;
   if (!st->read(st->data, (uint64_t)container.start + 1, 1, label)) {
      return false;
   }
   if (PartitionGetLE32(label) != PARTITION_BSD_MAGIC ||
       PartitionGetLE32(label + 132) != PARTITION_BSD_MAGIC) {
      Log("Partition:Invalid slice magic number.\n");
      return false;
   }
   uint32_t count = PartitionGetLE16(label + 138);
   // The limit keeps the 16-byte slice records inside the one sector that was read.
   if (count > PARTITION_BSD_MAX_SLICES) {
      Log("Partition:Invalid slice count %u.\n", count);
      return false;
   }
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *p = label + PARTITION_BSD_SLICES_OFFSET + 16 * i;
      uint32_t fsType = p[12];
      if (fsType == 0) {
         continue;
      }
      // Slice starts are used as they stand, without adding the container's start.
      NewEntry(st->table, st->nextNumber++, PARTITION_KIND_BSD, fsType, PartitionGetLE32(p + 4),
               PartitionGetLE32(p));
   }
   return true;
}

bool
SeenBefore(ReadState *st, uint64_t sector)
{
   for (uint32_t i = 0; i < st->numVisited; i++) {
      if (st->visited[i] == sector) {
         return true;
      }
   }
   return false;
}

// Reads the table at base + relative and follows its extended entry before going on to later
// slots. The base is 0 for the master record and afterwards stays at the start of the outer
// extended partition. With that at 10000, a link of 5000 leads to a table at 15000, and a data
// entry there with start 63 begins at 15063.
bool
ReadTableAt(ReadState *st, uint64_t base, uint64_t relative, uint32_t depth)
{
   uint64_t sector = base + relative;
   if (depth > PARTITION_MAX_DEPTH) {
      Log("Partition: Extended partition chain longer than %d tables.\n", PARTITION_MAX_DEPTH);
      return false;
   }
   if (SeenBefore(st, sector)) {
      Log("Partition: Extended partition chain loops back to sector %" PRIu64 ".\n", sector);
      return false;
   }
   // One table is visited per depth, so the depth check above also keeps this index within the
   // array.
   st->visited[st->numVisited++] = sector;

   if (!st->read(st->data, sector, PARTITION_TABLE_SECTORS, st->buffer)) {
      return false;
   }
   if (PartitionGetLE16(st->buffer + PARTITION_SIGNATURE_OFFSET) != PARTITION_SIGNATURE) {
      Log("Partition:Invalid sector magic number.\n");
      return false;
   }
   // Images are appended in the order of the chain, so the image of a table sits at the index
   // equal to its depth. Partition_Hide relies on this.
   if (!DynBuf_Append(&st->table->images, st->buffer, PARTITION_TABLE_BYTES)) {
      ASSERT_MEM_ALLOC(NULL);
   }
   st->table->tableCount++;

   /* The buffer is reused below this table; keep its four entries. */
   PartitionSlot slots[4];
   for (int i = 0; i < 4; i++) {
      PartitionDecodeSlot(st->buffer + PARTITION_ENTRIES_OFFSET + 16 * i, &slots[i]);
   }

   // An extended entry starting at 0 would also arrive with base 0, but SeenBefore has already
   // refused sector 0 by then.
   bool isMaster = base == 0;
   bool haveData = false;
   bool haveExtended = false;
   for (uint8_t slot = 0; slot < 4; slot++) {
      const PartitionSlot &s = slots[slot];
      if (s.type == 0) {
         continue;
      }
      if (Partition_IsExtended(PARTITION_KIND_BIOS, s.type)) {
         if (haveExtended) {
            Log("Partition:Partition table has a bad format.  "
                "Ignoring additional extended partition.\n");
            // Following a single extended entry per table keeps the chain linear, and with it the
            // match between depth and image index.
            continue;
         }
         haveExtended = true;
         uint64_t start = isMaster ? s.start : base + s.start;
         if (!FitsStart(start)) {
            return false;
         }
         // Master entries are numbered 1 to 4 by slot, even when earlier slots are empty. A link
         // inside an extended record draws from the shared counter as well.
         uint32_t number = isMaster ? slot + 1u : st->nextNumber++;
         PartitionEntry *e =
            NewEntry(st->table, number, PARTITION_KIND_BIOS, s.type, (uint32_t)start, s.size);
         e->isContainer = 1;
         e->bootIndicator = s.boot;
         bool ok = isMaster ? ReadTableAt(st, s.start, 0, depth + 1)
                            : ReadTableAt(st, base, s.start, depth + 1);
         // A failure anywhere down the chain fails the whole read; no partial table is returned.
         if (!ok) {
            return false;
         }
      } else if (PartitionIsBsdContainer(s.type)) {
         if (!isMaster) {
            Log("Partition: Invalid entry (BSD slice in non-MBR desc. sector\n");
            return false;
         }
         PartitionEntry *e =
            NewEntry(st->table, slot + 1u, PARTITION_KIND_BIOS, s.type, s.start, s.size);
         e->isContainer = 1;
         e->bootIndicator = s.boot;
         if (!ReadBsdLabel(st, s)) {
            return false;
         }
      } else {
         uint64_t start = s.start;
         uint32_t number = slot + 1u;
         if (!isMaster) {
            if (haveData) {
               Log("Partition: Bad table format(multiple entries in non-MBR desc. sector)\n");
               return false;
            }
            haveData = true;
            // Data entries count from the record they are written in, unlike links, which count
            // from the base.
            start = sector + s.start;
            if (!FitsStart(start)) {
               return false;
            }
            number = st->nextNumber++;
         }
         PartitionEntry *e =
            NewEntry(st->table, number, PARTITION_KIND_BIOS, s.type, (uint32_t)start, s.size);
         e->bootIndicator = s.boot;
         // Together with the slot, this locates the raw 16 bytes in the saved images.
         e->tableIndex = (uint8_t)depth;
         e->slot = slot;
      }
   }
   return true;
}

} // namespace

// Returns NULL if any table or label is refused; otherwise the caller owns the result and releases
// it with Partition_FreeTable.
PartitionTable *
Partition_ReadTable(PartitionReadFn read, void *data)
{
   ASSERT(read != NULL);
   PartitionTable *table = (PartitionTable *)Util_SafeCalloc(1, sizeof *table);
   DynBuf_Init(&table->images);

   ReadState *st = (ReadState *)Util_SafeCalloc(1, sizeof *st);
   st->read = read;
   st->data = data;
   st->table = table;
   // Numbers 1 to 4 are reserved for the master record's slots.
   st->nextNumber = 5;
   // aligned_alloc wants a size that is a multiple of the alignment, hence the rounded-up
   // constant.
   st->buffer = (uint8_t *)aligned_alloc(4096, PARTITION_ALIGNED_TABLE_BYTES);
   ASSERT_MEM_ALLOC(st->buffer);

   bool ok = ReadTableAt(st, 0, 0, 0);
   free(st->buffer);
   free(st);
   if (!ok) {
      Partition_FreeTable(table);
      return NULL;
   }
   return table;
}

void
Partition_FreeTable(PartitionTable *table)
{
   if (table == NULL) {
      return;
   }
   PartitionEntry *e = table->entries;
   while (e != NULL) {
      PartitionEntry *next = e->next;
      free(e);
      e = next;
   }
   DynBuf_Destroy(&table->images);
   free(table);
}

// Changes the saved image in memory; neither the disk nor the entry list is touched. BSD slices
// are refused because their labels are not among the images.
bool
Partition_Hide(PartitionTable *table, const PartitionEntry *entry)
{
   ASSERT(table != NULL && entry != NULL);
   size_t bytes = DynBuf_GetSize(&table->images);
   ASSERT(bytes % PARTITION_TABLE_BYTES == 0);
   if (entry->tableKind == PARTITION_KIND_BSD) {
      return false;
   }
   ASSERT(entry->slot <= 3);
   ASSERT(entry->tableIndex < table->tableCount);
   ASSERT((size_t)(entry->tableIndex + 1) * PARTITION_TABLE_BYTES <= bytes);
   uint8_t *image = (uint8_t *)DynBuf_Get(&table->images) +
                    (size_t)entry->tableIndex * PARTITION_TABLE_BYTES;
   ASSERT(PartitionGetLE16(image + PARTITION_SIGNATURE_OFFSET) == PARTITION_SIGNATURE);
   uint8_t *raw = image + PARTITION_ENTRIES_OFFSET + 16 * entry->slot;
   // Byte 4 is the type and byte 0 the boot flag. Start and size stay, so the space remains
   // described in the table.
   raw[4] = PARTITION_TYPE_HIDDEN;
   raw[0] = 0;
   return true;
}

// Prints in list order, that is by start sector and not by number. Write errors are ignored.
void
Partition_Dump(int fd, bool skipContainers, const PartitionEntry *entries)
{
   static const char header[] = "Nr      Start       Size Type Id Sytem                   \n"
                                "-- ---------- ---------- ---- -- ------------------------\n";
   (void)!write(fd, header, sizeof header - 1);
   for (const PartitionEntry *e = entries; e != NULL; e = e->next) {
      if (skipContainers && e->isContainer) {
         continue;
      }
      char line[160];
      /* %u keeps the columns of %d and stays right past 2^31 sectors. */
      int n = Str_Snprintf(line, sizeof line, "%2u %10u %10u %4s %2X %s\n", e->number, e->start,
                           e->size, Partition_TableKindName(e->tableKind), e->typeId,
                           Partition_TypeName(e->tableKind, e->typeId));
      if (n > 0) {
         (void)!write(fd, line, (size_t)n);
      }
   }
}
