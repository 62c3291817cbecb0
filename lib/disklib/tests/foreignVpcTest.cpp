/*
 * foreignVpcTest.cpp --
 *
 *    Foreign virtual-PC images read through the public open and read:
 *    images made by the qemu-img tool (fixed and dynamic, created empty
 *    and converted from a raw source) equal their source sector by sector;
 *    small dynamic images written here from the format show the sector map
 *    rules, stretches that cross a block, the capacity taken from the
 *    original size, and that a block table pointing outside the file is
 *    refused at open.  Also the geometry guess and what every such extent
 *    reports about itself.
 */

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../../aiomgr/tests/aiomgrFault.h"
#include "diskLibApiTest.h"
#include "diskDescriptor.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibExtent.h"
#include "diskLibVpc.h"
#include "fileBytes.h"
#include "logCapture.h"

namespace {

// Builds virtual-PC images in memory or with qemu-img, writes them to a test directory and checks
// what the library makes of them. The bytes that Dynamic::Build or the footer helpers lay out go
// to disk through ForeignDisk::Write, are opened with Open and come back through Read. They are
// compared with the pattern that filled them, which depends on a sector's place on the disk and
// not in the file, so a wrongly mapped read shows. The fixture keeps a single handle: Open closes
// the one before it and TearDown the last. Tests of one kind go through OpenExtent instead.
const uint32_t kSector = 512;
const uint32_t kBlock = VPC_SECTORS_PER_BLOCK;

// Stores the highest byte first: i = 0 takes the shift by 24, i = 3 the shift by 0. The vector
// must already hold `at` + 4 bytes, since nothing here grows it or checks the range.
void
PutBe32(Bytes &b, size_t at, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      b[at + i] = (uint8_t)(v >> (24 - 8 * i));
   }
}

void
PutBe64(Bytes &b, size_t at, uint64_t v)
{
   PutBe32(b, at, (uint32_t)(v >> 32));
   PutBe32(b, at + 4, (uint32_t)v);
}

// Shifts the earlier bytes up as each new one comes in, so the byte at `at` ends as the highest.
// Used to take the capacity out of images the tool wrote, whose sizes the test can't know
// beforehand.
uint64_t
GetBe64(const Bytes &b, size_t at)
{
   uint64_t v = 0;
   for (int i = 0; i < 8; i++) {
      v = v << 8 | b[at + i];
   }
   return v;
}

// One sector with just the fields these tests need: the cookie, the original size at 40, the
// current size at 48 and the disk type at 60. The rest stays zero, and the images built from it
// are still expected to open. The sizes are in bytes, not sectors.
Bytes
Footer(uint64_t originalSize, uint64_t currentSize, uint32_t diskType)
{
   Bytes f(kSector, 0);
   memcpy(f.data(), "conectix", 8);
   PutBe64(f, 40, originalSize);
   PutBe64(f, 48, currentSize);
   PutBe32(f, 60, diskType);
   return f;
}

/* The byte a test image holds at offset `i` of disk sector `sector`: never 0. */
uint8_t
Pattern(uint64_t sector, size_t i)
{
   // The remainder is 0 to 254 and the 1 lifts it to 1 to 255, so data can't be taken for a sector
   // read as zeros. The values repeat every 255 sectors, but the starts of neighbouring blocks
   // differ: sector 0 begins with 1, and sector 4096 with 28672 % 255 + 1 = 113.
   return (uint8_t)((sector * 7 + i * 13) % 255 + 1);
}

// `first` is a sector of the disk while the result starts at offset 0, so a test can ask for just
// the stretch it read.
Bytes
PatternSectors(uint64_t first, uint64_t count)
{
   Bytes d(count * kSector);
   for (uint64_t s = 0; s < count; s++) {
      for (size_t i = 0; i < kSector; i++) {
         d[s * kSector + i] = Pattern(first + s, i);
      }
   }
   return d;
}

/* A dynamic image as the format lays it out, written by hand. */
struct Dynamic {
   uint64_t originalSize = 0;
   uint64_t currentSize = 0;
   uint32_t diskType = 3;
   // The number of table entries the header claims. With the default 0, Build writes no table and
   // gives no block an entry, so a test that adds blocks has to set it.
   uint32_t entries = 0;
   // Needs at least 8 bytes: Build copies exactly 8 and leaves out the terminating NUL.
   const char *headerCookie = "cxsparse";
   /* Allocated blocks: their map and the data sectors the file holds. */
   std::map<uint32_t, std::pair<Bytes, Bytes>> blocks;
   /* Entries forced to a value, after the blocks are placed. */
   std::map<uint32_t, uint32_t> forced;

   // The data follows the block's place on the disk: block 2 starts with the pattern of sector
   // 8192, wherever Build puts it in the file. `sectors` may be less than a whole block, which
   // gives a file that ends inside it. A second call for the same block replaces the first.
   void AddBlock(uint32_t b, const Bytes &map, uint64_t sectors)
   {
      blocks[b] = {map, PatternSectors((uint64_t)b * kBlock, sectors)};
   }

   // Lays out the footer's copy, the header at 512, the block table, then each block's map and
   // data in block order, and the footer again as the last sector. The file is built from the
   // front because a block's table entry is its map's sector, known only once everything before it
   // has been placed.
   Bytes Build() const
   {
      Bytes out(VPC_TABLE_OFFSET, 0);
      Bytes footer = Footer(originalSize, currentSize, diskType);
      memcpy(out.data(), footer.data(), kSector);
      memcpy(out.data() + 512, headerCookie, 8);
      PutBe32(out, 540, entries);
      /* A table claimed larger than this is left out of the file. */
      size_t written = entries < 4096 ? entries : 4096;
      // Rounds the table up to whole sectors, so 3 entries (12 bytes) take 512. The blocks behind
      // it then start on a sector boundary, without which the division that gives their sector
      // number would lose a remainder.
      size_t tableBytes = (written * 4 + kSector - 1) / kSector * kSector;
      // An entry left at 0xFFFFFFFF means a block that is not allocated, so only the blocks added
      // below need to be stored.
      out.resize(out.size() + tableBytes, 0xFF);
      for (const auto &[b, content] : blocks) {
         uint32_t sector = (uint32_t)(out.size() / kSector);
         // A block without a slot in the written table still goes into the file, but nothing
         // points to it. Storing its entry anyway would overwrite the blocks or run off the
         // vector.
         if (b < written) {
            PutBe32(out, VPC_TABLE_OFFSET + (size_t)b * 4, sector);
         }
         out.insert(out.end(), content.first.begin(), content.first.end());
         out.insert(out.end(), content.second.begin(), content.second.end());
      }
      // Runs last so that it wins over the entries just stored. The index is not checked against
      // the table, so a test may force only entries that were written.
      for (const auto &[b, value] : forced) {
         PutBe32(out, VPC_TABLE_OFFSET + (size_t)b * 4, value);
      }
      out.insert(out.end(), footer.begin(), footer.end());
      return out;
   }
};

Bytes
FullMap()
{
   return Bytes(kSector, 0xFF);
}

class ForeignDisk : public DiskLibApi {
protected:
   // The disk is closed before the base class tears down what it set up, and an error from this
   // close fails the test.
   void TearDown() override
   {
      if (handle != NULL) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(handle));
      }
      DiskLibApi::TearDown();
   }

   // A failed assertion here ends just this helper; the test itself goes on to its open, which
   // then fails too.
   void Write(const std::string &name, const Bytes &bytes)
   {
      ASSERT_TRUE(WriteFileBytes(Path(name), bytes));
   }

   // Lets one test open several images in turn. The old handle is cleared before the next open, so
   // that a failing open leaves it NULL and TearDown doesn't close the same disk twice.
   DiskLibError Open(const std::string &name, uint32_t flags = DISKLIB_OPEN_READ_ONLY)
   {
      if (handle != NULL) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(handle));
         handle = NULL;
      }
      return DiskLib_Open(Path(name).c_str(), flags, NULL, &handle);
   }

   uint64_t Capacity()
   {
      DiskLibInfo *info = NULL;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(handle, &info));
      uint64_t capacity = info != NULL ? info->capacity : 0;
      DiskLib_FreeInfo(info);
      return capacity;
   }

   // The buffer starts as 0xEE, so sectors the library never filled don't pass for zeros. With
   // `err` given, the caller judges the result and a failure is no test failure; without it the
   // read has to succeed.
   Bytes Read(uint64_t first, uint64_t count, DiskLibError *err = NULL)
   {
      Bytes out(count * kSector, 0xEE);
      DiskLibError e = DiskLib_Read(handle, first, count, out.data(), NULL, NULL);
      if (err != NULL) {
         *err = e;
      } else {
         EXPECT_EQ(DISKLIBERR_SUCCESS, e) << "sectors " << first << "+" << count;
      }
      return out;
   }

   /* Opens a file through one of the kinds' tables, as a descriptor would. */
   DiskLibError OpenExtent(const DiskExtentOps *ops, const std::string &name,
                           DiskExtent **extent)
   {
      std::string location = " \"" + name + "\" ";
      // The location carries the quotes and blanks that surround a name in a descriptor line,
      // because the open parses the name from between the quotes.
      return ops->open(DISKLIB_OPEN_READ_ONLY, DISK_EXTENT_ACCESS_READ_ONLY, location.c_str(),
                       dir.c_str(), sizeof(DiskExtentNode), 0, 0, NULL, extent);
   }

   DiskLibHandle handle = NULL;
};

bool
HaveQemuImg()
{
   return system("qemu-img --version >/dev/null 2>&1") == 0;
}

/* Every sector through the public read, one at a time, against `source` (zeros beyond it). */
void
ExpectSectors(DiskLibHandle handle, const Bytes &source, uint64_t capacity)
{
   // Reads sector by sector so that a failure names the sector. It stops at the first wrong one,
   // but only this function returns; the caller continues with its next check.
   Bytes sector(kSector);
   Bytes zeros(kSector, 0);
   uint64_t sourceSectors = source.size() / kSector;
   for (uint64_t s = 0; s < capacity; s++) {
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(handle, s, 1, sector.data(), NULL, NULL))
         << "sector " << s;
      const uint8_t *want = s < sourceSectors ? source.data() + s * kSector : zeros.data();
      ASSERT_EQ(0, memcmp(want, sector.data(), kSector)) << "sector " << s;
   }
}

TEST_F(ForeignDisk, ImagesOfTheQemuToolReadAsTheirSource)
{
   if (!HaveQemuImg()) {
      GTEST_SKIP() << "qemu-img is not installed: no foreign images to compare";
   }
   /* Three blocks and a half: block 1 is all zeros, so a dynamic image leaves it out. */
   const uint64_t sourceSectors = 3 * kBlock + kBlock / 2;
   // The pattern has no zero bytes, so the two zeroed ranges are the only zeros in the source:
   // block 1 as a whole, and sectors 10 to 19 inside a block that also holds data.
   Bytes source = PatternSectors(0, sourceSectors);
   std::fill(source.begin() + (size_t)kBlock * kSector, source.begin() + (size_t)2 * kBlock * kSector, 0);
   std::fill(source.begin() + 10 * kSector, source.begin() + 20 * kSector, 0);
   Write("source.raw", source);

   struct Case {
      const char *name;
      const char *command;
      bool empty;
      uint32_t type;
   } cases[] = {
      {"dynamic.rkdk", "convert -f raw -O vpc source.raw dynamic.rkdk", false,
       DISK_EXTENT_VPC_SPARSE},
      {"fixed.rkdk", "convert -f raw -O vpc -o subformat=fixed source.raw fixed.rkdk", false,
       DISK_EXTENT_VPC_FLAT},
      {"new-dynamic.rkdk", "create -q -f vpc new-dynamic.rkdk 5M", true, DISK_EXTENT_VPC_SPARSE},
      {"new-fixed.rkdk", "create -q -f vpc -o subformat=fixed new-fixed.rkdk 5M", true,
       DISK_EXTENT_VPC_FLAT},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string cmd = "cd '" + dir + "' && qemu-img " + c.command + " >/dev/null 2>&1";
      ASSERT_EQ(0, system(cmd.c_str())) << cmd;
      Bytes image = ReadFileBytes(Path(c.name));
      ASSERT_GE(image.size(), 512u);
      /* The capacity is the footer's original size, whatever the tool rounded it to. */
      uint64_t capacity = GetBe64(image, image.size() - 512 + 40) / kSector;
      // The tool may round the size up to fit a geometry, so an exact match can't be asked for,
      // but a smaller capacity would cut off the source.
      ASSERT_GE(capacity, c.empty ? 1 : sourceSectors);

      ASSERT_EQ(DISKLIBERR_SUCCESS, Open(c.name));
      uint32_t type = 99;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetBaseExtentType(handle, &type));
      EXPECT_EQ(c.type, type);
      EXPECT_EQ(capacity, Capacity());
      ExpectSectors(handle, c.empty ? Bytes() : source, capacity);
      /* A stretch across every block at once reads the same. */
      Bytes all = Read(0, capacity);
      Bytes want = c.empty ? Bytes() : source;
      // Pads with zeros up to the rounded capacity; for an image created empty this makes the
      // whole expectation zeros.
      want.resize(capacity * kSector, 0);
      EXPECT_TRUE(all == want);
   }
}

TEST_F(ForeignDisk, SectorMapsDecideWhatAHeldBlockReads)
{
   Dynamic d;
   d.originalSize = (uint64_t)3 * kBlock * kSector;
   d.currentSize = d.originalSize;
   d.entries = 3;
   // The highest bit of byte 0 stands for sector 0. The file holds pattern data for all 4096
   // sectors of the block, so a reader that ignored the map would return non-zero bytes for the
   // others.
   Bytes firstOnly(kSector, 0);
   firstOnly[0] = 0x80;
   d.AddBlock(0, firstOnly, kBlock);   /* only sector 0 is the file's */
   d.AddBlock(2, FullMap(), kBlock);   /* block 1 is not allocated */
   Write("maps.rkdk", d.Build());

   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("maps.rkdk"));
   EXPECT_EQ(3u * kBlock, Capacity());
   Bytes zeros(kSector, 0);
   /* Sector 0 holds the file's data; the file's bytes of sectors 1-4095 read as zeros. */
   EXPECT_TRUE(Read(0, 1) == PatternSectors(0, 1));
   Bytes rest = Read(1, kBlock - 1);
   EXPECT_TRUE(rest == Bytes((kBlock - 1) * kSector, 0));
   /* 4090-4105: six sectors of block 0 (clear bits), ten of block 1 (not allocated). */
   EXPECT_TRUE(Read(4090, 16) == Bytes(16 * kSector, 0));
   /* Across blocks 1 and 2: zeros, then block 2's data. */
   Bytes across = Read(2 * kBlock - 3, 6);
   Bytes want(3 * kSector, 0);
   Bytes tail = PatternSectors(2 * kBlock, 3);
   want.insert(want.end(), tail.begin(), tail.end());
   EXPECT_TRUE(across == want);
   EXPECT_TRUE(Read(3 * kBlock - 1, 1) == PatternSectors(3 * kBlock - 1, 1));
   /* Beyond the capacity. */
   DiskLibError err;
   // Starts at 12287, the last valid sector, and asks for one more. The request as a whole has to
   // fail, not just its second half.
   Read(3 * kBlock - 1, 2, &err);
   EXPECT_NE(DISKLIBERR_SUCCESS, err);
}

TEST_F(ForeignDisk, MapBitsRunMostSignificantFirstAcrossEntriesOfAnyLength)
{
   Dynamic d;
   d.originalSize = (uint64_t)kBlock * kSector;
   d.entries = 1;
   Bytes map(kSector, 0);
   // 0x50 is 0101 0000; counted from the highest bit, bits 1 and 3 are set. Read from the lowest
   // bit it would name sectors 4 and 6, so the wrong order can't pass.
   map[0] = 0x50;   /* sectors 1 and 3 */
   map[1] = 0x01;   /* sector 15 */
   d.AddBlock(0, map, kBlock);
   Write("bits.rkdk", d.Build());
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("bits.rkdk"));

   /* One request in three entries whose lengths do not follow sectors. */
   Bytes out(16 * kSector, 0xEE);
   // Byte 700 lies in sector 1, which is held, so its data is split between the first two entries.
   // Byte 5000 lies in sector 9, which is not, so a stretch of zeros is split between the last
   // two.
   size_t cut1 = 700, cut2 = 5000;
   struct iovec entries[3] = {{out.data(), cut1},
                              {out.data() + cut1, cut2 - cut1},
                              {out.data() + cut2, out.size() - cut2}};
   // The counts have to agree: 16 sectors are 8192 bytes, the sum of entries of 700, 4300 and
   // 3192. As the entries lie back to back in `out`, the result can be compared as one buffer.
   IOVector iov = {};
   iov.read = true;
   iov.startSector = 0;
   iov.numSectors = 16;
   iov.numBytes = out.size();
   iov.numEntries = 3;
   iov.entries = entries;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_RWv(handle, &iov, NULL, NULL));
   Bytes data = PatternSectors(0, 16);
   for (uint64_t s = 0; s < 16; s++) {
      bool held = s == 1 || s == 3 || s == 15;
      Bytes want = held ? Bytes(data.begin() + s * kSector, data.begin() + (s + 1) * kSector)
                        : Bytes(kSector, 0);
      EXPECT_TRUE(Bytes(out.begin() + s * kSector, out.begin() + (s + 1) * kSector) == want)
         << "sector " << s;
   }
}

TEST_F(ForeignDisk, HeaderFieldsThatDecideTheKindAndTheCapacity)
{
   /* The capacity comes from the original size, not a later current size. */
   Dynamic grown;
   grown.originalSize = (uint64_t)100 * kSector;
   // Nine blocks would not fit a table of one entry, so taking the capacity from this field would
   // fail the open as well as the check. The one block holds just the 100 sectors the capacity
   // reaches, and that is enough.
   grown.currentSize = (uint64_t)9 * kBlock * kSector;
   grown.entries = 1;
   grown.AddBlock(0, FullMap(), 100);
   Write("grown.rkdk", grown.Build());
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("grown.rkdk"));
   EXPECT_EQ(100u, Capacity());
   EXPECT_TRUE(Read(99, 1) == PatternSectors(99, 1));

   /* A differencing image (type 4) opens as a dynamic one, without its parent. */
   Dynamic differencing = grown;
   differencing.diskType = 4;
   Write("diff.rkdk", differencing.Build());
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("diff.rkdk"));
   EXPECT_EQ(100u, Capacity());

   /* A fixed image is one whose footer says type 2. */
   Bytes fixed = PatternSectors(0, 8);
   Bytes footer = Footer(8 * kSector, 8 * kSector, 2);
   fixed.insert(fixed.end(), footer.begin(), footer.end());
   Write("fixed.rkdk", fixed);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("fixed.rkdk"));
   EXPECT_EQ(8u, Capacity());
   EXPECT_TRUE(Read(0, 8) == PatternSectors(0, 8));
   /* A footer that claims more sectors than the file holds in front of it. */
   Bytes larger = fixed;
   // The footer is the last sector, so its fields are found from the end of the file. Nine sectors
   // are claimed where eight lie in front of it.
   PutBe64(larger, larger.size() - 512 + 40, 9 * kSector);
   Write("larger.rkdk", larger);
   {
      LogCapture log;
      EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_KIND(Open("larger.rkdk")));
      EXPECT_NE(std::string::npos, log.Log().find("Disk larger than its file.")) << log.Log();
   }
   // Type 3 asks for a dynamic header, but the file starts with pattern data; the image now fits
   // neither kind.
   PutBe32(fixed, fixed.size() - 512 + 60, 3);
   Write("type3.rkdk", fixed);
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_KIND(Open("type3.rkdk")));
}

TEST_F(ForeignDisk, BadHeadersAndTablesAreRefusedAtOpen)
{
   // Every case starts from a fresh sound image of two blocks, the first allocated, and spoils one
   // thing, so the refusal can come from nothing else.
   auto base = [] {
      Dynamic d;
      d.originalSize = (uint64_t)2 * kBlock * kSector;
      d.currentSize = d.originalSize;
      d.entries = 2;
      d.AddBlock(0, FullMap(), kBlock);
      return d;
   };
   // Several values are picked to wrap in 32-bit arithmetic. 0x40000000 entries of 4 bytes are
   // 2^32, which becomes 0. UINT64_MAX bytes need 2^43 blocks, whose low 32 bits are 0. Sector
   // 0xFFFFFFF0 plus the 4097 sectors of a map and its block becomes 4081, which lies inside the
   // file. A check in 32 bits would accept all three. A NULL reason means that no message is
   // expected.
   struct Case {
      const char *name;
      Dynamic image;
      const char *reason;
   } cases[] = {
      {"table beyond the file", [&] { Dynamic d = base(); d.entries = 0x40000000; return d; }(),
       "Block table beyond the end of the file."},
      {"no table entries", [&] { Dynamic d = base(); d.entries = 0; return d; }(),
       "Block table beyond the end of the file."},
      {"capacity beyond the table",
       [&] { Dynamic d = base(); d.originalSize = (uint64_t)3 * kBlock * kSector; return d; }(),
       "Block table smaller than the capacity."},
      {"huge capacity",
       [&] { Dynamic d = base(); d.originalSize = UINT64_MAX; return d; }(),
       "Block table smaller than the capacity."},
      {"block beyond the file",
       [&] { Dynamic d = base(); d.forced[1] = 0xFFFFFFF0u; return d; }(),
       "Block beyond the end of the file."},
      {"block cut short",
       [&] { Dynamic d = base(); d.blocks[0].second.resize(100 * kSector); return d; }(),
       "Block beyond the end of the file."},
      {"no sectors", [&] { Dynamic d = base(); d.originalSize = 511; return d; }(),
       "Disk has no sectors."},
      {"header cookie", [&] { Dynamic d = base(); d.headerCookie = "cxspars_"; return d; }(),
       NULL},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Write("bad.rkdk", c.image.Build());
      LogCapture log;
      DiskLibError err = Open("bad.rkdk");
      EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_KIND(err));
      EXPECT_EQ(nullptr, handle);
      if (c.reason != NULL) {
         EXPECT_NE(std::string::npos, log.Log().find(c.reason)) << log.Log();
      }
   }
}

TEST_F(ForeignDisk, ExtentOpensAndProbesOfShortOrForeignFiles)
{
   Write("short.rkdk", Bytes(1023, 0));
   Dynamic wrongCookie;
   wrongCookie.originalSize = kBlock * kSector;
   wrongCookie.entries = 1;
   wrongCookie.headerCookie = "notsparse";
   Write("cookie.rkdk", wrongCookie.Build());
   Write("tiny.rkdk", Bytes(511, 0));

   // 1023 bytes are one short of the footer copy and header a sparse image starts with, yet enough
   // for a flat image's footer. So the same file gives a size error for one kind and a bad header
   // for the other; 511 bytes are too few for the flat kind too.
   struct Case {
      const DiskExtentOps *ops;
      const char *file;
      uint32_t kind;
      const char *log;
   } cases[] = {
      {&VpcSparseExtent_Ops, "short.rkdk", DISKLIBERR_INVAL, ": failed to open ("},
      {&VpcSparseExtent_Ops, "cookie.rkdk", DISKLIBERR_INVALIDDISK, "Failed to load header."},
      {&VpcFlatExtent_Ops, "tiny.rkdk", DISKLIBERR_INVAL, ": failed to open ("},
      {&VpcFlatExtent_Ops, "short.rkdk", DISKLIBERR_INVALIDDISK, "Failed to load header."},
      {&VpcSparseExtent_Ops, "missing.rkdk", DISKLIBERR_FILENOTFOUND, "AIOMgr_Open failed"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.ops->name) + " " + c.file);
      LogCapture log;
      DiskExtent *extent = NULL;
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(OpenExtent(c.ops, c.file, &extent)));
      EXPECT_EQ(nullptr, extent);
      EXPECT_NE(std::string::npos, log.Log().find(c.log)) << log.Log();
   }
   /* The location must quote a name. */
   DiskExtent *extent = NULL;
   LogCapture log;
   EXPECT_EQ(DISKLIBERR_INVAL,
             DISKLIB_ERROR_KIND(VpcFlatExtent_Ops.open(DISKLIB_OPEN_READ_ONLY, 1, "fixed.rkdk",
                                                       dir.c_str(), 8, 0, 0, NULL, &extent)));
   EXPECT_NE(std::string::npos,
             log.Log().find("DISKLIB-VPCFLAT: \"fixed.rkdk\" : failed to parse (")) << log.Log();

   for (const char *file : {"short.rkdk", "cookie.rkdk"}) {
      AIOMgrHandle *h = NULL;
      ASSERT_EQ(AIOMGR_SUCCESS, AIOMgr_Open(&h, Path(file).c_str(), FILEIO_OPEN_ACCESS_READ,
                                            FILEIO_OPEN, NULL));
      EXPECT_FALSE(VpcSparse_Probe(h)) << file;
      EXPECT_FALSE(VpcFlat_Probe(h)) << file;
      AIOMgr_Close(h);
   }
}

TEST_F(ForeignDisk, EveryForeignExtentReportsOneRootDisk)
{
   Dynamic d;
   // 1024 blocks of 4096 sectors, none of them allocated: a capacity of 2 GiB in a file of a few
   // kilobytes, which tells the capacity apart from the file's size in the checks below.
   d.originalSize = 4194304ull * kSector;
   d.entries = 1024;
   Write("big.rkdk", d.Build());
   Bytes fixed = PatternSectors(0, 4);
   Bytes footer = Footer(4 * kSector, 4 * kSector, 2);
   fixed.insert(fixed.end(), footer.begin(), footer.end());
   Write("small.rkdk", fixed);

   struct Case {
      const DiskExtentOps *ops;
      const char *file;
      uint64_t capacity;
      uint32_t type;
      uint32_t cylinders, heads, sectors;
   } cases[] = {
      {&VpcSparseExtent_Ops, "big.rkdk", 4194304, DISK_EXTENT_VPC_SPARSE, 520, 128, 63},
      {&VpcFlatExtent_Ops, "small.rkdk", 4, DISK_EXTENT_VPC_FLAT, 0, 16, 31},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.file);
      DiskExtent *extent = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, OpenExtent(c.ops, c.file, &extent));
      LegacyDiskValues *v = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, c.ops->getDDB(extent, &v));
      EXPECT_EQ(1u, v->numDisks);
      EXPECT_EQ(0u, v->diskNum);
      EXPECT_EQ(c.capacity, v->capacity);
      EXPECT_EQ(c.capacity, v->singleFileSize);
      EXPECT_EQ(1u, v->generation);
      EXPECT_EQ(1u, v->toolsVersion);
      EXPECT_EQ(4u, v->virtualHWVersion);
      EXPECT_EQ((uint32_t)DISK_ADAPTER_BUSLOGIC, v->adapterType);
      EXPECT_FALSE(v->isChild);
      EXPECT_EQ(c.cylinders, v->cylinders);
      EXPECT_EQ(c.heads, v->heads);
      EXPECT_EQ(c.sectors, v->sectors);
      DiskLib_FreeLegacyDiskValues(v);

      DiskExtentInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, c.ops->getInfo(extent, &info));
      EXPECT_EQ(Path(c.file), info->fileName);
      EXPECT_EQ(c.capacity, info->numSectors);
      // The size is the file's own length in bytes, while numSectors is the capacity of the disk.
      EXPECT_EQ(ReadFileBytes(Path(c.file)).size(), info->size);
      EXPECT_EQ(c.type, info->type);
      DiskExtentInfo_Free(info);
      EXPECT_EQ(DISKLIBERR_SUCCESS, c.ops->close(extent));
   }
}

TEST(VpcGeometry, GuessTable)
{
   // The cases sit on both sides of each limit where the cylinders would pass 1024. 507904 is 1024
   // * 16 * 31, and one sector more moves to 63 sectors a track: 507905 / (16 * 63) gives 503.
   // Cylinders are rounded down, so a capacity of 0 gives 0. Above 8257536 the heads stay at 255
   // and the cylinders may pass 1024.
   struct Case {
      uint64_t capacity;
      uint32_t cylinders, heads, sectors;
   } cases[] = {
      {507904, 1024, 16, 31},      {507905, 503, 16, 63},     {1032192, 1024, 16, 63},
      {1032193, 512, 32, 63},      {4194304, 520, 128, 63},   {8257536, 1024, 128, 63},
      {8257537, 514, 255, 63},     {1ull << 32, 267349, 255, 63}, {0, 0, 16, 31},
   };
   for (const Case &c : cases) {
      // No case expects 1, so a value the function left unset would show.
      uint32_t cyl = 1, heads = 1, sectors = 1;
      VpcUtil_GuessGeometry(c.capacity, &cyl, &heads, &sectors);
      EXPECT_EQ(c.cylinders, cyl) << c.capacity;
      EXPECT_EQ(c.heads, heads) << c.capacity;
      EXPECT_EQ(c.sectors, sectors) << c.capacity;
   }
}

TEST_F(ForeignDisk, WritesAreRefusedAndTheImageIsNeverChanged)
{
   Dynamic d;
   d.originalSize = (uint64_t)kBlock * kSector;
   d.entries = 1;
   d.AddBlock(0, FullMap(), kBlock);
   Bytes image = d.Build();
   Write("ro.rkdk", image);

   /* A read-only open skips the geometry correction that would write the database. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("ro.rkdk", DISKLIB_OPEN_READ_ONLY));
   char *value = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBGet(handle, "geometry.heads", &value));
   EXPECT_STREQ("16", value);   /* the guess of the image's own values */
   free(value);

   // Without the read-only flag the open still succeeds; it is the write that has to fail, and
   // reading goes on afterwards.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("ro.rkdk", 0));
   Bytes data(kSector, 0x5A);
   EXPECT_NE(DISKLIBERR_SUCCESS, DiskLib_Write(handle, 0, 1, data.data(), NULL, NULL));
   EXPECT_TRUE(Read(0, 1) == PatternSectors(0, 1));
   // Closed before the comparison, so that anything the close might write is seen too. The handle
   // is cleared because TearDown would close it again.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(handle));
   handle = NULL;
   EXPECT_TRUE(ReadFileBytes(Path("ro.rkdk")) == image);
}

TEST_F(ForeignDisk, AMapThatReadsShortFailsItsStretchAndLoadsAgainLater)
{
   ASSERT_TRUE(AIOFault_Register());
   // The managers have to be chosen before the open, since the disk's file is opened through them.
   DiskLib_Options()->unbufferedAioMgr = AIOFAULT_NAME;
   DiskLib_Options()->bufferedAioMgr = AIOFAULT_NAME;
   Dynamic d;
   d.originalSize = (uint64_t)2 * kBlock * kSector;
   d.entries = 2;
   d.AddBlock(0, FullMap(), kBlock);
   d.AddBlock(1, FullMap(), kBlock);
   Write("short.rkdk", d.Build());
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("short.rkdk"));

   AIOFault_Reset();
   // Counting starts anew after the open, so read 1 is the sector map of block 0. It delivers 100
   // bytes and still reports success; the library itself has to notice that the map is incomplete.
   AIOFault_ShortNth(AIOFAULT_READ, 1, 100, AIOMGR_SUCCESS);
   LogCapture log;
   DiskLibError err;
   /* The first stretch's map reads short; the request fails with it. */
   Read(kBlock - 2, 4, &err);
   EXPECT_EQ(DISKLIBERR_IOMGR, DISKLIB_ERROR_KIND(err));
   // The disk library's kind takes the low 8 bits and the AIOMgr error the bits above, hence the
   // shift.
   EXPECT_EQ((uint32_t)AIOMGR_ENDOFFILE, AIOMGR_ERROR_KIND(err >> 8)) << std::hex << err;
   EXPECT_NE(std::string::npos, log.Log().find("failed to load sector map cache entry 0."))
      << log.Log();
   // The same four sectors, two from each block, now read correctly: the failed map must not have
   // been kept as loaded.
   EXPECT_TRUE(Read(kBlock - 2, 4) == PatternSectors(kBlock - 2, 4));
}

}  // namespace
