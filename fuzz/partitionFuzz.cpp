/*
 * The partition reader fed arbitrary disks: the input is the disk's first
 * bytes, zeros follow up to 1 GiB and reads past that fail.  A table that
 * reads must list sorted entries inside its saved images, hide every data
 * partition of a PC table, and list itself; the geometry guess must answer
 * on the first sector.
 */

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "partition.h"

namespace {

const uint64_t kDiskSectors = 1u << 21;

struct Disk {
   const uint8_t *data;
   size_t size;
};

void
Check(bool cond)
{
   if (!cond) {
      abort();
   }
}

bool
ReadSectors(void *data, uint64_t first, uint32_t count, void *buffer)
{
   const Disk *d = (const Disk *)data;
   if (first >= kDiskSectors || count > kDiskSectors - first) {
      return false;
   }
   uint64_t from = first * 512;
   uint64_t bytes = (uint64_t)count * 512;
   memset(buffer, 0, bytes);
   if (from < d->size) {
      memcpy(buffer, d->data + from, (size_t)(d->size - from < bytes ? d->size - from : bytes));
   }
   return true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static int devNull = open("/dev/null", O_WRONLY);
   Disk disk = {data, size};

   uint8_t sector0[512] = {0};
   memcpy(sector0, data, size < sizeof sector0 ? size : sizeof sector0);
   DiskGeometry g;
   if (Partition_GuessGeometry(sector0, kDiskSectors, &g) == 0) {
      Check(g.heads >= 1 && g.heads <= 255 && g.sectors >= 1 && g.sectors <= 63);
   }

   PartitionTable *t = Partition_ReadTable(ReadSectors, &disk);
   if (t == NULL) {
      return 0;
   }
   Check(t->tableCount >= 1 && t->tableCount <= PARTITION_MAX_DEPTH + 1);
   Check(DynBuf_GetSize(&t->images) == (size_t)t->tableCount * PARTITION_TABLE_BYTES);
   for (const PartitionEntry *e = t->entries; e != NULL; e = e->next) {
      if (e->next != NULL) {
         Check(e->start < e->next->start ||
               (e->start == e->next->start && e->size >= e->next->size));
      }
      Check(Partition_TypeName(e->tableKind, e->typeId) != NULL);
      if (e->tableKind == PARTITION_KIND_BIOS && !e->isContainer) {
         Check(Partition_Hide(t, e));
      }
   }
   Partition_Dump(devNull, false, t->entries);
   Partition_FreeTable(t);
   return 0;
}
