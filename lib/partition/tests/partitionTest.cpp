/*
 * The partition reader over tables that sfdisk wrote into regular files
 * (patched where a test needs a table sfdisk will not write), hiding,
 * names and the listing.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "childProcess.h"
#include "logCapture.h"
#include "partition.h"
#include "sfdiskImage.h"

namespace {

/* A disk in memory; reads past its end or at `failSector` fail. */
struct MemDisk {
   std::vector<uint8_t> bytes;
   // The default lies outside every range Read tests, so no read fails unless a test sets a
   // sector.
   uint64_t failSector = UINT64_MAX;
   // Counts failed reads too; DepthIsBounded relies on it to see where the reader stopped.
   int reads = 0;

   static bool Read(void *data, uint64_t first, uint32_t count, void *buffer)
   {
      MemDisk *d = (MemDisk *)data;
      d->reads++;
      // Fails when the sector lies anywhere in the request, not just at its start: a read of 4
      // sectors from 10 fails for 10 to 13 and succeeds for 14.
      if (first <= d->failSector && d->failSector < first + count) {
         return false;
      }
      uint64_t end = (first + count) * 512;
      if (end > d->bytes.size()) {
         return false;
      }
      memcpy(buffer, d->bytes.data() + first * 512, (size_t)count * 512);
      return true;
   }
};

// The member order is the order of the brace lists given to ExpectEntries. {5, 0, 0, 0x83, 12, 4,
// 1, 0} is number 5, no container, BIOS kind, type 0x83, 4 sectors from 12, found in table 1 at
// slot 0.
struct Got {
   uint32_t number, isContainer, kind, type, start, size, tableIndex, slot;
};

std::vector<Got>
Entries(const PartitionTable *t)
{
   std::vector<Got> v;
   for (const PartitionEntry *e = t->entries; e != nullptr; e = e->next) {
      v.push_back({e->number, e->isContainer, e->tableKind, e->typeId, e->start, e->size,
                   e->tableIndex, e->slot});
   }
   return v;
}

void
ExpectEntries(const std::vector<Got> &want, const PartitionTable *t)
{
   std::vector<Got> got = Entries(t);
   // Ends the helper before the loop could index past the shorter list. It returns only from here,
   // so the calling test goes on and still frees its table.
   ASSERT_EQ(want.size(), got.size());
   for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE("entry " + std::to_string(i));
      EXPECT_EQ(want[i].number, got[i].number);
      EXPECT_EQ(want[i].isContainer, got[i].isContainer);
      EXPECT_EQ(want[i].kind, got[i].kind);
      EXPECT_EQ(want[i].type, got[i].type);
      EXPECT_EQ(want[i].start, got[i].start);
      EXPECT_EQ(want[i].size, got[i].size);
      // Table index and slot are compared only for BIOS entries that hold data. The zeros that the
      // expected lists give for containers and BSD slices are not checked.
      if (!want[i].isContainer && want[i].kind == PARTITION_KIND_BIOS) {
         EXPECT_EQ(want[i].tableIndex, got[i].tableIndex);
         EXPECT_EQ(want[i].slot, got[i].slot);
      }
   }
}

/*
 * One primary, an extended partition with three logical ones: boot
 * records at sectors 0, 10, 19 and 39.
 */
const char kChain[] = "start=2, size=6, type=83\n"
                      "start=10, size=100, type=5\n"
                      "start=12, size=4, type=83\n"
                      "start=20, size=6, type=82\n"
                      "start=40, size=10, type=c\n";

// Gives each test its own temporary directory, so images never carry over. A test builds an image
// with sfdisk, patches it if need be, and only then calls Load.
class PartitionTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (!sfdisk::Available()) {
         // Skipping here keeps the test body from running, but TearDown still runs, with dir
         // empty.
         GTEST_SKIP() << "sfdisk is not installed (package fdisk)";
      }
      // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
      // literal.
      char tmpl[] = "/tmp/partitiontest.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      path = dir + "/host1.img";
   }
   void TearDown() override
   {
      // dir is set only once mkdtemp has succeeded; after a skip or a failure there is nothing to
      // remove.
      if (!dir.empty()) {
         (void)!system(("rm -rf '" + dir + "'").c_str());
      }
   }

   // Copies the image as it is now. Patches made to the file afterwards do not reach the returned
   // disk.
   MemDisk Load()
   {
      MemDisk d;
      d.bytes = sfdisk::Read(path);
      return d;
   }

   std::string dir;
   std::string path;
   LogCapture capture;
};

TEST_F(PartitionTest, PrimariesKeepTheirSlotNumbers)
{
   // The device names pick the slots: host1.img1 is slot 0 and host1.img3 is slot 2, with slot 1
   // left empty. The second entry must therefore come back as number 3, not 2.
   ASSERT_TRUE(sfdisk::Make(path, 1 << 20,
                            "host1.img1 : start=4, size=8, type=83\n"
                            "host1.img3 : start=16, size=8, type=7\n"));
   MemDisk d = Load();
   PartitionTable *t = Partition_ReadTable(MemDisk::Read, &d);
   ASSERT_NE(nullptr, t);
   EXPECT_EQ(1u, t->tableCount);
   EXPECT_EQ((size_t)PARTITION_TABLE_BYTES, DynBuf_GetSize(&t->images));
   ExpectEntries({{1, 0, 0, 0x83, 4, 8, 0, 0}, {3, 0, 0, 0x07, 16, 8, 0, 2}}, t);
   Partition_FreeTable(t);
}

TEST_F(PartitionTest, LogicalsAndLinksNumberFromFive)
{
   ASSERT_TRUE(sfdisk::Make(path, 1 << 20, kChain));
   MemDisk d = Load();
   PartitionTable *t = Partition_ReadTable(MemDisk::Read, &d);
   ASSERT_NE(nullptr, t);
   // Record 10 gives logical 5 and link 6, record 19 gives logical 7 and link 8, and record 39
   // gives logical 9. A link's size runs from its boot record to the end of the logical behind it:
   // 20 + 6 - 19 = 7 and 40 + 10 - 39 = 11.
   EXPECT_EQ(4u, t->tableCount);
   /* Link entries start where their boot record is: 10 + 9, 10 + 29. */
   ExpectEntries({{1, 0, 0, 0x83, 2, 6, 0, 0},
                  {2, 1, 0, 0x05, 10, 100, 0, 0},
                  {5, 0, 0, 0x83, 12, 4, 1, 0},
                  {6, 1, 0, 0x05, 19, 7, 0, 0},
                  {7, 0, 0, 0x82, 20, 6, 2, 0},
                  {8, 1, 0, 0x05, 39, 11, 0, 0},
                  {9, 0, 0, 0x0C, 40, 10, 3, 0}},
                 t);
   /* The images are the boot records in reading order. */
   const uint8_t *images = (const uint8_t *)DynBuf_Get(&t->images);
   const uint64_t at[] = {0, 10, 19, 39};
   for (int i = 0; i < 4; i++) {
      // Images lie PARTITION_TABLE_BYTES apart, but only the first sector of each, the boot record
      // itself, is compared.
      EXPECT_EQ(0, memcmp(images + i * PARTITION_TABLE_BYTES, d.bytes.data() + at[i] * 512, 512))
         << "image " << i;
   }
   Partition_FreeTable(t);
}

TEST_F(PartitionTest, SecondExtendedEntryIsIgnored)
{
   // Three primaries take slots 0 to 2, and the partition at 12 lies inside the extended one, so
   // it becomes logical number 5.
   ASSERT_TRUE(sfdisk::Make(path, 1 << 20,
                            "start=2, size=6, type=83\n"
                            "start=10, size=100, type=5\n"
                            "start=120, size=20, type=83\n"
                            "start=12, size=4, type=83\n"));
   /* Make the third primary a second extended partition. */
   ASSERT_TRUE(sfdisk::Patch(path, sfdisk::EntryOffset(0, 2, 4), {0x0F}));
   MemDisk d = Load();
   PartitionTable *t = Partition_ReadTable(MemDisk::Read, &d);
   ASSERT_NE(nullptr, t);
   EXPECT_EQ(2u, t->tableCount);
   // The patched entry at 120 is missing altogether, not listed as a plain partition, while the
   // first extended partition is still followed to its logical.
   ExpectEntries({{1, 0, 0, 0x83, 2, 6, 0, 0},
                  {2, 1, 0, 0x05, 10, 100, 0, 0},
                  {5, 0, 0, 0x83, 12, 4, 1, 0}},
                 t);
   EXPECT_NE(std::string::npos,
             capture.Log().find("Partition:Partition table has a bad format.  "
                                "Ignoring additional extended partition.\n"));
   Partition_FreeTable(t);
}

TEST_F(PartitionTest, ExtendedSortsBeforeALogicalAtItsStart)
{
   ASSERT_TRUE(sfdisk::Make(path, 1 << 20, kChain));
   /* The first logical now begins on its own boot record. */
   ASSERT_TRUE(sfdisk::Patch(path, sfdisk::EntryOffset(10, 0, 8), sfdisk::LE32(0)));
   MemDisk d = Load();
   PartitionTable *t = Partition_ReadTable(MemDisk::Read, &d);
   ASSERT_NE(nullptr, t);
   std::vector<Got> got = Entries(t);
   // Guards the indexing below; a shorter list ends the test here.
   ASSERT_GE(got.size(), 3u);
   EXPECT_EQ(2u, got[1].number);
   EXPECT_EQ(10u, got[1].start);
   EXPECT_EQ(5u, got[2].number);
   EXPECT_EQ(10u, got[2].start);
   Partition_FreeTable(t);
}

/* Tables that refuse the whole disk, each made by one patch of kChain's image. */
TEST_F(PartitionTest, MalformedTablesRefuseTheDisk)
{
   struct Case {
      const char *name;
      uint64_t offset;
      std::vector<uint8_t> bytes;
      const char *log;
   };
   // EntryOffset takes the boot record's sector, the slot and the byte within the entry: 0 is the
   // active flag, 4 the type and 8 the start. Link starts count from sector 10, so LE32(0) leads
   // back to 10. The five bytes written from byte 4 set type 5, skip three address bytes and put
   // 0x1D, or 29, in the start, which gives 10 + 29 = 39, the record's own sector.
   const Case cases[] = {
      {"no signature", 510, {0, 0}, "Partition:Invalid sector magic number.\n"},
      {"no signature in the chain", 19 * 512 + 510, {0x55, 0}, "Invalid sector magic number"},
      /* The second boot record's link points back at the first one. */
      {"chain loops to its start", sfdisk::EntryOffset(19, 1, 8), sfdisk::LE32(0),
       "Partition: Extended partition chain loops back to sector 10.\n"},
      {"chain loops to itself", sfdisk::EntryOffset(39, 1, 4), {0x05, 0, 0, 0, 0x1D},
       "loops back to sector 39"},
      {"two data entries in one record", sfdisk::EntryOffset(19, 1, 4), {0x83},
       "Partition: Bad table format(multiple entries in non-MBR desc. sector)\n"},
      {"BSD container in the chain", sfdisk::EntryOffset(19, 0, 4), {0xA5},
       "Partition: Invalid entry (BSD slice in non-MBR desc. sector\n"},
      {"BSD label without magic", sfdisk::EntryOffset(0, 0, 4), {0xA6},
       "Partition:Invalid slice magic number.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh image for each case keeps patches from adding up, and clearing the log keeps an
      // earlier case's message from satisfying this one.
      ASSERT_TRUE(sfdisk::Make(path, 1 << 20, kChain));
      ASSERT_TRUE(sfdisk::Patch(path, c.offset, c.bytes));
      capture.Clear();
      MemDisk d = Load();
      EXPECT_EQ(nullptr, Partition_ReadTable(MemDisk::Read, &d));
      EXPECT_NE(std::string::npos, capture.Log().find(c.log)) << capture.Log();
   }
}

TEST_F(PartitionTest, FailedReadRefusesTheDisk)
{
   ASSERT_TRUE(sfdisk::Make(path, 1 << 20, kChain));
   // Sectors 0 and 19 are boot records. Sector 101 is none, so that case passes only because
   // reading a table takes in the sectors behind its boot record as well.
   for (uint64_t sector : {0, 19, 39 + 62}) {
      MemDisk d = Load();
      d.failSector = sector;
      EXPECT_EQ(nullptr, Partition_ReadTable(MemDisk::Read, &d)) << sector;
   }
   /* A chain that runs off the disk. */
   MemDisk d = Load();
   // All four boot records still lie within 80 sectors, the last at 39. What no longer fits is the
   // rest of a table read that starts at one of them.
   d.bytes.resize(80 * 512);
   EXPECT_EQ(nullptr, Partition_ReadTable(MemDisk::Read, &d));
}

TEST_F(PartitionTest, HidingChangesOnlyTheSavedImage)
{
   ASSERT_TRUE(sfdisk::Make(path, 1 << 20, kChain));
   /* Mark the second logical active so that hiding has a flag to clear. */
   ASSERT_TRUE(sfdisk::Patch(path, sfdisk::EntryOffset(19, 0, 0), {0x80}));
   MemDisk d = Load();
   PartitionTable *t = Partition_ReadTable(MemDisk::Read, &d);
   ASSERT_NE(nullptr, t);
   std::vector<uint8_t> before((const uint8_t *)DynBuf_Get(&t->images),
                               (const uint8_t *)DynBuf_Get(&t->images) +
                                  DynBuf_GetSize(&t->images));
   // Number 7 is the logical described by slot 0 of boot record 19, the third record read and so
   // image 2.
   const PartitionEntry *e = t->entries;
   while (e != nullptr && e->number != 7) {
      e = e->next;
   }
   ASSERT_NE(nullptr, e);
   EXPECT_EQ(0x80u, e->bootIndicator);
   EXPECT_TRUE(Partition_Hide(t, e));

   const uint8_t *after = (const uint8_t *)DynBuf_Get(&t->images);
   // Byte 446 is where the first entry of a boot record begins: its active flag sits there and its
   // type 4 bytes further on. These are the only two bytes hiding may change.
   size_t entryAt = 2 * PARTITION_TABLE_BYTES + 446;
   for (size_t i = 0; i < before.size(); i++) {
      if (i == entryAt) {
         EXPECT_EQ(0, after[i]);
      } else if (i == entryAt + 4) {
         EXPECT_EQ(PARTITION_TYPE_HIDDEN, after[i]);
      } else if (after[i] != before[i]) {
         ADD_FAILURE() << "byte " << i << " changed";
         // One stray byte is enough to fail; stopping avoids a report for every byte after it.
         break;
      }
   }
   // The table was read through a callback that can only read, so a hidden partition shows in the
   // saved images and not in the file.
   EXPECT_EQ(d.bytes, sfdisk::Read(path));
   Partition_FreeTable(t);
}

/* A BSD container in the master boot record with its label at sector 65. */
MemDisk
BsdDisk(uint16_t count)
{
   MemDisk d;
   d.bytes.assign(200 * 512, 0);
   uint8_t *mbr = d.bytes.data();
   mbr[510] = 0x55;
   mbr[511] = 0xAA;
   uint8_t *e = mbr + 446 + 16;   // slot 1
   // The container starts at sector 64 and is 100 sectors long. Its label is looked for one sector
   // further on, at 65.
   e[4] = 0xA5;
   memcpy(e + 8, sfdisk::LE32(64).data(), 4);
   memcpy(e + 12, sfdisk::LE32(100).data(), 4);
   uint8_t *label = d.bytes.data() + 65 * 512;
   // The label carries its magic twice, at bytes 0 and 132. The slice count at 138 is
   // little-endian, and the slices follow from byte 148, 16 bytes each.
   memcpy(label, sfdisk::LE32(PARTITION_BSD_MAGIC).data(), 4);
   memcpy(label + 132, sfdisk::LE32(PARTITION_BSD_MAGIC).data(), 4);
   label[138] = (uint8_t)count;
   label[139] = (uint8_t)(count >> 8);
   struct {
      uint32_t size, start;
      uint8_t fs;
   } slices[] = {{30, 70, 7}, {10, 64, 0}, {20, 100, 1}};
   // Always writes three slices, whatever count the label claims, so a test can ask for a count
   // the sector cannot hold.
   for (int i = 0; i < 3; i++) {
      uint8_t *p = label + 148 + 16 * i;
      memcpy(p, sfdisk::LE32(slices[i].size).data(), 4);
      memcpy(p + 4, sfdisk::LE32(slices[i].start).data(), 4);
      p[12] = slices[i].fs;
   }
   return d;
}

TEST(PartitionBsd, LabelSlicesFollowTheirContainer)
{
   LogCapture capture;
   MemDisk d = BsdDisk(3);
   PartitionTable *t = Partition_ReadTable(MemDisk::Read, &d);
   ASSERT_NE(nullptr, t);
   EXPECT_EQ(1u, t->tableCount);
   // Slice starts are absolute: 70 stays 70 and is not added to the container's 64. The slice with
   // type 0 is dropped without using up a number, so the two others are 5 and 6.
   ExpectEntries({{2, 1, 0, 0xA5, 64, 100, 0, 0},
                  {5, 0, 1, 7, 70, 30, 0, 0},
                  {6, 0, 1, 1, 100, 20, 0, 0}},
                 t);
   // The entry after the container is the first BSD slice; hiding is refused for it.
   EXPECT_FALSE(Partition_Hide(t, t->entries->next));
   Partition_FreeTable(t);

   /* A label claiming more partitions than its sector holds. */
   d = BsdDisk(23);
   // 22 slices end at byte 148 + 22 * 16 = 500 and fit in the 512-byte sector; 23 would end at
   // 516.
   EXPECT_EQ(nullptr, Partition_ReadTable(MemDisk::Read, &d));
   EXPECT_NE(std::string::npos, capture.Log().find("Partition:Invalid slice count 23.\n"));
}

TEST(PartitionChain, DepthIsBounded)
{
   LogCapture capture;
   /* Boot record k at sector 64k links to record k + 1, past the bound. */
   const int records = PARTITION_MAX_DEPTH + 2;
   MemDisk d;
   d.bytes.assign((size_t)(records + 1) * 64 * 512, 0);
   for (int k = 0; k < records; k++) {
      uint8_t *r = d.bytes.data() + (size_t)k * 64 * 512;
      r[510] = 0x55;
      r[511] = 0xAA;
      uint8_t *link = r + 446 + 16;
      link[4] = 0x05;
      /* The master record's start is absolute; links count from sector 64. */
      uint32_t start = k == 0 ? 64 : (uint32_t)k * 64;
      // Record 1 stores 64, which means 64 + 64 = sector 128, where record 2 lies.
      memcpy(link + 8, sfdisk::LE32(start).data(), 4);
      memcpy(link + 12, sfdisk::LE32(64).data(), 4);
   }
   EXPECT_EQ(nullptr, Partition_ReadTable(MemDisk::Read, &d));
   EXPECT_NE(std::string::npos,
             capture.Log().find("Partition: Extended partition chain longer than 255 tables.\n"));
   // The master record and PARTITION_MAX_DEPTH chained ones are read. The record after them is on
   // the disk, but the bound stops the reader before it asks.
   EXPECT_EQ(PARTITION_MAX_DEPTH + 1, d.reads);
}

TEST(PartitionNames, TypesKindsAndContainers)
{
   // Besides known names this covers a gap in the PC table (0x13), a BSD id listed as "Unknown"
   // (10), one not listed (15) and a kind that does not exist (2).
   struct Case {
      uint32_t kind, id;
      const char *name;
   } cases[] = {
      {0, 0x00, "Empty"},         {0, 0x05, "Extended"},       {0, 0x0F, "Win95 Ext'd (LBA)"},
      {0, 0x2D, "Tamric Hidden"}, {0, 0x83, "Linux"},          {0, 0xF2, "DOS secondary"},
      {0, 0xFF, "BBT"},           {0, 0x13, "Unknown"},        {1, 17, "Linux"},
      {1, 10, "Unknown"},         {1, 15, "Unknown"},          {2, 0x83, "Bug!"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.name, Partition_TypeName(c.kind, c.id)) << c.kind << "/" << c.id;
      EXPECT_STREQ(c.name, Partition_GetTypeName(c.kind, c.id));
   }
   EXPECT_STREQ("BIOS", Partition_TableKindName(0));
   EXPECT_STREQ("BSD", Partition_TableKindName(1));
   EXPECT_STREQ("Bug!", Partition_TableKindName(7));
   for (uint32_t id = 0; id < 256; id++) {
      bool extended = id == 0x05 || id == 0x0F || id == 0x85;
      EXPECT_EQ(extended, Partition_IsExtended(0, id)) << id;
      EXPECT_EQ(extended, Partition_IsContainer(0, id)) << id;
      EXPECT_FALSE(Partition_IsContainer(1, id));
   }
   // An unknown kind ends the process, so the call runs in a child and its error output is
   // examined.
   ChildResult r = RunInChild([] { Partition_IsContainer(2, 5); });
   EXPECT_NE(std::string::npos, r.err.find("NOT_REACHED")) << r.err;
}

TEST_F(PartitionTest, DumpListsEntriesInOrder)
{
   ASSERT_TRUE(sfdisk::Make(path, 1 << 20,
                            "start=2, size=6, type=83\n"
                            "start=10, size=100, type=5\n"
                            "start=12, size=4, type=82\n"));
   MemDisk d = Load();
   PartitionTable *t = Partition_ReadTable(MemDisk::Read, &d);
   ASSERT_NE(nullptr, t);
   std::string out = dir + "/dump.txt";
   for (bool skip : {false, true}) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      Partition_Dump(fd, skip, t->entries);
      close(fd);
      std::vector<uint8_t> got = sfdisk::Read(out);
      std::string want = "Nr      Start       Size Type Id Sytem                   \n"
                         "-- ---------- ---------- ---- -- ------------------------\n"
                         " 1          2          6 BIOS 83 Linux\n";
      if (!skip) {
         want += " 2         10        100 BIOS  5 Extended\n";
      }
      want += " 5         12          4 BIOS 82 Linux swap\n";
      EXPECT_EQ(want, std::string(got.begin(), got.end())) << "skip " << skip;
   }
   Partition_FreeTable(t);
}

} // namespace
