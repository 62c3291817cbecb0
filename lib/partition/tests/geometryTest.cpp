/*
 * The BIOS geometry guess over boot records written by hand from the
 * entry format: the addresses a partitioning tool writes for a given
 * geometry, and the records that give no geometry.
 */

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

#include "partition.h"

namespace {

struct Addr {
   uint32_t c, h, s;
};

/* Writes entry `slot`: its addresses as given, its linear start and size. */
void
PutEntry(uint8_t *mbr, int slot, uint8_t type, Addr first, Addr last, uint32_t start,
         uint32_t size)
{
   uint8_t *e = mbr + 446 + 16 * slot;
   auto chs = [](uint8_t *p, Addr a) {
      p[0] = (uint8_t)a.h;
      p[1] = (uint8_t)((a.s & 0x3F) | ((a.c >> 2) & 0xC0));
      p[2] = (uint8_t)a.c;
   };
   chs(e + 1, first);
   e[4] = type;
   chs(e + 5, last);
   for (int i = 0; i < 4; i++) {
      e[8 + i] = (uint8_t)(start >> (8 * i));
      e[12 + i] = (uint8_t)(size >> (8 * i));
   }
}

/* The address of `lba` under (heads, sectors), as a tool writes it (1023 past the limit). */
Addr
At(uint64_t lba, uint32_t heads, uint32_t sectors)
{
   uint64_t t = lba / sectors;
   uint64_t c = t / heads;
   if (c > 1023) {
      return {1023, heads - 1, sectors};
   }
   return {(uint32_t)c, (uint32_t)(t % heads), (uint32_t)(lba % sectors + 1)};
}

std::vector<uint8_t>
Mbr()
{
   std::vector<uint8_t> s(512, 0);
   s[510] = 0x55;
   s[511] = 0xAA;
   return s;
}

/* A partition laid out for (heads, sectors) from `start` for `size` sectors. */
void
PutFor(uint8_t *mbr, int slot, uint32_t heads, uint32_t sectors, uint32_t start, uint32_t size)
{
   PutEntry(mbr, slot, 0x83, At(start, heads, sectors), At(start + size - 1, heads, sectors),
            start, size);
}

TEST(PartitionGeometry, GuessTable)
{
   const uint64_t capacity = 16777216;   // 8 GiB
   struct Case {
      const char *name;
      void (*fill)(uint8_t *);
      int result;
      DiskGeometry want;
   } cases[] = {
      {"255 heads, 63 sectors",
       [](uint8_t *m) { PutFor(m, 0, 255, 63, 63, 1000000); },
       0, {1044, 255, 63}},
      {"16 heads, 63 sectors, two entries",
       [](uint8_t *m) {
          PutFor(m, 0, 16, 63, 63, 100737);
          PutFor(m, 2, 16, 63, 100800, 20160);
       },
       0, {16644, 16, 63}},
      /* Past cylinder 1023 the addresses hold 1023 and the last head and sector. */
      {"addresses capped at cylinder 1023",
       [](uint8_t *m) {
          PutFor(m, 0, 255, 63, 63, 16000000);
          PutFor(m, 1, 255, 63, 16000065, 700000);
       },
       0, {1044, 255, 63}},
      /* Neither address shows the last head or sector: the search finds them. */
      {"found by the search",
       [](uint8_t *m) { PutEntry(m, 0, 0x83, {1, 2, 5}, {3, 7, 10}, 1138, 3474 - 1138 + 1); },
       0, {16644, 16, 63}},
      {"no signature", [](uint8_t *m) { PutFor(m, 0, 255, 63, 63, 1000); m[510] = 0; }, -1, {}},
      {"no used entry",
       [](uint8_t *m) {
          PutEntry(m, 0, 0, {0, 1, 1}, {10, 254, 63}, 63, 1000);   // no type
          PutEntry(m, 1, 0x83, {0, 1, 1}, {10, 254, 63}, 63, 0);   // no size
       },
       -1, {}},
      {"head 255 in an address",
       [](uint8_t *m) { PutEntry(m, 0, 0x83, {0, 1, 1}, {10, 255, 63}, 63, 176651); }, -1, {}},
      {"addresses that fit no geometry",
       [](uint8_t *m) { PutEntry(m, 0, 0x83, {0, 1, 1}, {0, 3, 17}, 5, 100); }, -1, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> mbr = Mbr();
      c.fill(mbr.data());
      DiskGeometry g = {7, 7, 7};
      ASSERT_EQ(c.result, Partition_GuessGeometry(mbr.data(), capacity, &g));
      if (c.result == 0) {
         EXPECT_EQ(c.want.cylinders, g.cylinders);
         EXPECT_EQ(c.want.heads, g.heads);
         EXPECT_EQ(c.want.sectors, g.sectors);
      }
   }
}

TEST(PartitionGeometry, CylindersAreCapacityOverHeadsAndSectors)
{
   std::vector<uint8_t> mbr = Mbr();
   PutFor(mbr.data(), 0, 255, 63, 63, 1000000);
   DiskGeometry g;
   /* 2^40 sectors: 64-bit division, kept in 32 bits. */
   ASSERT_EQ(0, Partition_GuessGeometry(mbr.data(), 1ull << 40, &g));
   EXPECT_EQ((uint32_t)((1ull << 40) / 63 / 255), g.cylinders);
   ASSERT_EQ(0, Partition_GuessGeometry(mbr.data(), 100, &g));
   EXPECT_EQ(0u, g.cylinders);
}

} // namespace
