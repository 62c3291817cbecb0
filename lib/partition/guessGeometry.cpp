/*
 * guessGeometry.cpp --
 *
 *    The BIOS geometry a master boot record was written for, found from
 *    the cylinder/head/sector addresses its entries carry beside their
 *    linear sectors.  Addresses past cylinder 1023 cannot be written; the
 *    tools that made the table put 1023 (or 1022) with the last head and
 *    sector there instead, which counts as consistent.
 */

#include <algorithm>

#include "panic.h"
#include "partitionInt.h"

namespace {

// One partition as its entry describes it twice, by address and by linear sector; lastSector is
// inclusive.
struct UsedEntry {
   PartitionCHS first;
   PartitionCHS last;
   uint64_t firstSector;
   uint64_t lastSector;
};

// Converts the linear sector to an address under the given geometry and compares. With 255 heads
// and 63 sectors, sector 2048 is track 32, so cylinder 0, head 32, sector 33.
bool
Consistent(const PartitionCHS &a, uint64_t sector, uint32_t heads, uint32_t sectors,
           bool isStart)
{
   ASSERT(sectors >= 1 && sectors <= 63);
   ASSERT(heads >= 1 && heads <= 256);
   // A head number of 255 in the table leads to 256 heads. That is refused here, and Search stops
   // at 255, so the guess fails.
   if (heads == 256) {
      return false;
   }
   uint64_t t = sector / sectors;
   uint64_t c = t / heads;
   uint64_t h = t % heads;
   uint64_t s = sector % sectors + 1;

   if (a.head == h && a.sector == s) {
      // The cylinder may match exactly, wrapped to 10 bits (1030 written as 6), or lie one or two
      // below the computed one.
      if (a.cylinder == c || a.cylinder == c % 1024 || (a.cylinder < c && c - a.cylinder < 3)) {
         return true;
      }
   }
   if (a.head == heads - 1 && a.sector == sectors) {
      if ((c >= 1024 && a.cylinder == 1023) || (c > 1022 && a.cylinder == 1022)) {
         return true;
      }
   }
   // A start too far out may also be written as head 0, sector 1 of the limiting cylinder.
   if (isStart && a.head == 0 && a.sector == 1) {
      if ((c >= 1023 && a.cylinder == 1023) || (c >= 1022 && a.cylinder == 1022)) {
         return true;
      }
   }
   return false;
}

bool
AllConsistent(const UsedEntry *used, int count, uint32_t heads, uint32_t sectors)
{
   for (int i = 0; i < count; i++) {
      if (!Consistent(used[i].first, used[i].firstSector, heads, sectors, true) ||
          !Consistent(used[i].last, used[i].lastSector, heads, sectors, false)) {
         return false;
      }
   }
   return true;
}

/* The first (heads, sectors) at or above the first guess that fits everything. */
bool
Search(const UsedEntry *used, int count, uint32_t *heads, uint32_t *sectors)
{
   const UsedEntry &u = used[0];
   // Removing the sector part leaves (cylinder * heads + head) * sectors, which must divide by the
   // sector count. Start 2048 with sector 33 gives 2016 = 32 * 63.
   int64_t a = (int64_t)u.firstSector - (int64_t)u.first.sector + 1;
   int64_t b = (int64_t)u.lastSector - (int64_t)u.last.sector + 1;
   if (a < 0 || b < 0) {
      return false;
   }
   for (uint32_t s = *sectors; s <= 63; s++) {
      if (a % s != 0 || b % s != 0) {
         continue;
      }
      for (uint32_t h = *heads; h <= 255; h++) {
         // Without the head, what remains is cylinder * heads and must divide by the head count.
         // This cheap filter looks at the first entry alone; AllConsistent then decides for all of
         // them.
         int64_t ca = a / s - (int64_t)u.first.head;
         int64_t cb = b / s - (int64_t)u.last.head;
         if (ca < 0 || cb < 0 || ca % h != 0 || cb % h != 0) {
            continue;
         }
         if (AllConsistent(used, count, h, s)) {
            *heads = h;
            *sectors = s;
            return true;
         }
      }
   }
   return false;
}

} // namespace

int
Partition_GuessGeometry(const uint8_t *bootSector, uint64_t capacity, DiskGeometry *geometry)
{
   ASSERT(bootSector != NULL && geometry != NULL);
   if (PartitionGetLE16(bootSector + PARTITION_SIGNATURE_OFFSET) != PARTITION_SIGNATURE) {
      return -1;
   }
   UsedEntry used[4];
   int count = 0;
   uint32_t maxHead = 0;
   uint32_t maxSector = 0;
   for (int i = 0; i < 4; i++) {
      PartitionSlot slot;
      PartitionDecodeSlot(bootSector + PARTITION_ENTRIES_OFFSET + 16 * i, &slot);
      if (slot.type == 0 || slot.size == 0) {
         continue;
      }
      UsedEntry &u = used[count++];
      u.first = slot.first;
      u.last = slot.last;
      u.firstSector = slot.start;
      // Widened first, because start plus size can exceed 32 bits.
      u.lastSector = (uint64_t)slot.start + slot.size - 1;
      maxHead = std::max({maxHead, slot.first.head, slot.last.head});
      maxSector = std::max({maxSector, slot.first.sector, slot.last.sector});
   }
   if (count == 0) {
      return -1;
   }
   // Heads count from 0 and sectors from 1, so a highest address of 254/63 means at least 255
   // heads and 63 sectors. The fallback to 1 avoids dividing by zero.
   uint32_t heads = maxHead + 1;
   uint32_t sectors = maxSector > 0 ? maxSector : 1;
   if (!AllConsistent(used, count, heads, sectors) && !Search(used, count, &heads, &sectors)) {
      return -1;
   }
   // A partial last cylinder is dropped: 20971520 sectors at 255/63 give 1305.
   geometry->cylinders = (uint32_t)(capacity / sectors / heads);
   geometry->heads = heads;
   geometry->sectors = sectors;
   return 0;
}
