/*
 * I/O vectors: splitting (cut entries, exact boundaries, the whole vector,
 * requests without data), copies at offsets and between overlapping
 * vectors, and the stops on broken requests.
 */

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "iovector.h"
#include "runtimeHooks.h"

namespace {

/* A vector over one pattern buffer cut into entries of the given lengths. */
struct Fixture {
   // Owns the bytes that the entries point into. It must not be resized after construction, or
   // every iov_base would dangle.
   std::vector<unsigned char> data;
   // Owned by the fixture and freed in its destructor. Tests that split it change it in place, so
   // afterwards it describes only what remains.
   IOVector *iov;

   // Lengths may be 0 and need not be sector multiples, but their total should be, because
   // numSectors is rounded down.
   Fixture(const std::vector<size_t> &lengths, uint64_t startSector, uint32_t sectorSize)
   {
      size_t total = 0;
      for (size_t l : lengths) {
         total += l;
      }
      data.resize(total);
      for (size_t i = 0; i < total; i++) {
         // The factor 7 is odd, so i * 7 takes 256 different byte values before repeating, and i /
         // 251 shifts each repeat. Bytes 0 and 256 are 1 and 2, so a copy that is off by 256 or by
         // a sector does not match.
         data[i] = (unsigned char)(i * 7 + i / 251 + 1);
      }
      iov = IOV_Allocate((uint32_t)lengths.size());
      iov->read = true;
      iov->startSector = startSector;
      iov->numBytes = total;
      iov->numSectors = total / sectorSize;
      size_t off = 0;
      for (size_t i = 0; i < lengths.size(); i++) {
         // Entries lie end to end in data. An empty entry gets the same address as the one after
         // it.
         iov->entries[i].iov_base = data.data() + off;
         iov->entries[i].iov_len = lengths[i];
         off += lengths[i];
      }
   }
   ~Fixture() { IOV_Free(iov); }
};

/* The bytes a vector's entries describe, gathered. */
std::vector<unsigned char>
Gather(const IOVector *iov)
{
   // The output is sized from numBytes, so the entries must really describe that much memory; a
   // vector without data cannot be gathered.
   std::vector<unsigned char> out(iov->numBytes);
   IOV_WriteIovToBuf(iov->entries, iov->numEntries, out.data(), out.size());
   return out;
}

// Collects the text of all warnings, one after another, until a test or SetUp clears it.
std::string gWarnings;

void
RecordWarningV(const char *fmt, va_list args)
{
   // Text beyond 511 characters is cut off, and vsnprintf still terminates it.
   char buf[512];
   vsnprintf(buf, sizeof buf, fmt, args);
   gWarnings += buf;
}

// Tests in this class can inspect warnings, because the recording hook is in place only while one
// of them runs.
class IOVWarnings : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Zeroing the structure leaves every other hook null; only the warning hook is replaced.
      RuntimeHooks hooks = {};
      hooks.warningV = RecordWarningV;
      RuntimeHooks_Install(&hooks);
      gWarnings.clear();
   }
   void TearDown() override { RuntimeHooks_Reset(); }
};

}  // namespace

TEST(IOV, SplitCutsTheEntryThatCrossesTheBoundary)
{
   Fixture f({4096, 4096}, 100, 512);
   unsigned char *first = f.data.data();

   // Four sectors are 2048 bytes, half of the first entry. Split returns the front part as a new
   // vector and turns f.iov into the rest.
   IOVector *head = IOV_Split(f.iov, 4, 512);
   EXPECT_EQ(100u, head->startSector);
   EXPECT_EQ(4u, head->numSectors);
   EXPECT_EQ(2048u, head->numBytes);
   ASSERT_EQ(1u, head->numEntries);
   // No data is copied: the new vector points into the same memory.
   EXPECT_EQ(first, head->entries[0].iov_base);
   EXPECT_EQ(2048u, head->entries[0].iov_len);
   EXPECT_TRUE(head->read);

   EXPECT_EQ(104u, f.iov->startSector);
   EXPECT_EQ(12u, f.iov->numSectors);
   EXPECT_EQ(6144u, f.iov->numBytes);
   // The second half of the cut entry and the untouched second entry remain.
   ASSERT_EQ(2u, f.iov->numEntries);
   EXPECT_EQ(first + 2048, f.iov->entries[0].iov_base);
   EXPECT_EQ(2048u, f.iov->entries[0].iov_len);
   EXPECT_EQ(first + 4096, f.iov->entries[1].iov_base);
   IOV_Free(head);
}

TEST(IOV, SplitAtAnEntryBoundaryCutsNothing)
{
   Fixture f({4096, 4096}, 0, 512);
   unsigned char *first = f.data.data();
   // 8 * 512 is exactly the first entry's 4096 bytes, so that entry moves over whole and no empty
   // remainder is left behind.
   IOVector *head = IOV_Split(f.iov, 8, 512);
   ASSERT_EQ(1u, head->numEntries);
   EXPECT_EQ(4096u, head->entries[0].iov_len);
   ASSERT_EQ(1u, f.iov->numEntries);
   EXPECT_EQ(first + 4096, f.iov->entries[0].iov_base);
   EXPECT_EQ(4096u, f.iov->entries[0].iov_len);
   EXPECT_EQ(8u, f.iov->startSector);
   IOV_Free(head);
}

TEST(IOV, SplitOffEverything)
{
   Fixture f({1024, 512, 2560}, 7, 512);
   IOVector *head = IOV_Split(f.iov, 8, 512);
   EXPECT_EQ(3u, head->numEntries);
   EXPECT_EQ(4096u, head->numBytes);
   EXPECT_EQ(f.data, Gather(head));
   // The start sector advances even when nothing remains: 7 + 8 is 15.
   EXPECT_EQ(15u, f.iov->startSector);
   EXPECT_EQ(0u, f.iov->numSectors);
   EXPECT_EQ(0u, f.iov->numBytes);
   EXPECT_EQ(0u, f.iov->numEntries);
   IOV_Free(head);
}

TEST(IOV, RepeatedSplitsHandOutEveryByteOnce)
{
   // Entry sizes that are not multiples of the sector, so cuts fall inside
   // entries, in the middle of cut entries, and on boundaries.
   Fixture f({700, 1, 3000, 1347, 512, 72}, 50, 512);
   ASSERT_EQ(11u, f.iov->numSectors);
   // The steps add up to all 11 sectors. The cuts fall at byte 512, inside the 700-byte entry,
   // then at 2048, 2560 and 3584, all inside the 3000-byte entry that starts at 701, and finally
   // at the end, 5632.
   const uint64_t steps[] = {1, 3, 1, 2, 4};
   std::vector<unsigned char> joined;
   uint64_t sector = 50;
   for (uint64_t n : steps) {
      IOVector *head = IOV_Split(f.iov, n, 512);
      EXPECT_EQ(sector, head->startSector);
      EXPECT_EQ(n * 512, head->numBytes);
      std::vector<unsigned char> part = Gather(head);
      joined.insert(joined.end(), part.begin(), part.end());
      sector += n;
      IOV_Free(head);
   }
   // Equality with the whole pattern shows that no byte was skipped, repeated or put out of order.
   EXPECT_EQ(f.data, joined);
}

TEST(IOV, SplitWithoutData)
{
   // The marker stands in for a data pointer and has length 0, so byte counts must come from
   // sectors and not from the entries.
   struct iovec marker = {IOV_NODATA_BASE, 0};
   IOVector *iov = IOV_Allocate(1);
   iov->entries[0] = marker;
   iov->startSector = 10;
   iov->numSectors = 8;
   iov->numBytes = 4096;
   // Both parts keep the one marker entry; only the numbers are divided: 3 * 512 is 1536, which
   // leaves 4096 - 1536 = 2560.
   IOVector *head = IOV_Split(iov, 3, 512);
   ASSERT_EQ(1u, head->numEntries);
   EXPECT_EQ(IOV_NODATA_BASE, head->entries[0].iov_base);
   EXPECT_EQ(1536u, head->numBytes);
   EXPECT_EQ(13u, iov->startSector);
   EXPECT_EQ(5u, iov->numSectors);
   EXPECT_EQ(2560u, iov->numBytes);
   EXPECT_EQ(1u, iov->numEntries);
   // A vector without data counts as zero.
   EXPECT_TRUE(IOV_IsZero(iov));
   IOV_Free(head);
   IOV_Free(iov);
}

TEST(IOV, InitDuplicateAndIsZero)
{
   std::vector<unsigned char> buf(1031, 0);
   struct iovec entry;
   IOVector one;
   // Init uses the caller's entry and vector, so nothing is allocated and there is no IOV_Free for
   // this one.
   IOV_Init(&one, &entry, 5, 2, 512, buf.data(), false);
   EXPECT_EQ(1024u, one.numBytes);
   EXPECT_EQ(1024u, entry.iov_len);
   EXPECT_EQ(&entry, one.entries);
   EXPECT_FALSE(one.read);

   // The entries cover bytes 0-12, 13-16, 17, none, and 18-23. The positions tried below are the
   // first byte of the first entry and the last byte of each entry that has any.
   Fixture f({13, 4, 1, 0, 6}, 0, 1);
   memset(f.data.data(), 0, f.data.size());
   EXPECT_TRUE(IOV_IsZero(f.iov));
   // A non-zero byte in a word, in a two-byte tail and in a one-byte tail.
   for (size_t pos : {0u, 12u, 16u, 17u, 23u}) {
      f.data[pos] = 0x40;
      EXPECT_FALSE(IOV_IsZero(f.iov)) << pos;
      // Restored so that the next position is tested with a single non-zero byte.
      f.data[pos] = 0;
   }

   IOVector *dup = IOV_Duplicate(f.iov);
   EXPECT_NE(f.iov->entries, dup->entries);
   // The comparison includes iov_base, so the duplicate has its own entry list but shares the
   // data.
   EXPECT_EQ(0, memcmp(f.iov->entries, dup->entries, 5 * sizeof(struct iovec)));
   EXPECT_EQ(nullptr, dup->allocEntries);
   IOV_Free(dup);

   struct iovec room[5];
   IOVector copy;
   // The caller's slots are used when they are enough. Otherwise the entries are allocated and
   // allocEntries holds the pointer, which the caller must free, as at the end of this test.
   IOV_DuplicateStatic(f.iov, 5, room, &copy);
   EXPECT_EQ(room, copy.entries);
   EXPECT_EQ(nullptr, copy.allocEntries);
   IOV_DuplicateStatic(f.iov, 4, room, &copy);
   EXPECT_NE(room, copy.entries) << "five entries do not fit four slots";
   EXPECT_EQ(copy.entries, copy.allocEntries);
   EXPECT_EQ(0, memcmp(f.iov->entries, copy.entries, 5 * sizeof(struct iovec)));
   free(copy.allocEntries);
}

TEST(IOV, FlatCopiesAtOffsets)
{
   // The entries start at offsets 0, 3, 3 and 8, and the data ends at 12.
   Fixture f({3, 0, 5, 4}, 0, 1);
   std::vector<unsigned char> out(12, 0xEE);
   // From offset 2: one byte of the first entry, the empty one skipped,
   // then the next entries.
   EXPECT_EQ(7u, IOV_WriteIovToBufPlus(f.iov->entries, 4, out.data(), 7, 2));
   // The 7 bytes are 1 from the first entry, 5 from the third and 1 from the fourth.
   EXPECT_EQ(0, memcmp(out.data(), f.data.data() + 2, 7));
   EXPECT_EQ(0xEE, out[7]);
   // Only 4 bytes follow offset 8, so a request for 12 returns the shorter count instead of
   // failing.
   EXPECT_EQ(4u, IOV_WriteIovToBufPlus(f.iov->entries, 4, out.data(), 12, 8)) << "entries end";

   const unsigned char src[] = {1, 2, 3, 4, 5, 6};
   // Offset 5 is 2 bytes into the third entry: 3 bytes go there and 3 into the fourth.
   EXPECT_EQ(6u, IOV_WriteBufToIovPlus(src, 6, f.iov->entries, 4, 5));
   EXPECT_EQ(0, memcmp(f.data.data() + 5, src, 6));

   std::vector<unsigned char> flat(12);
   IOV_WriteIovToBuf(f.iov->entries, 4, flat.data(), 12);
   EXPECT_EQ(f.data, flat);
   std::vector<unsigned char> zeros(12, 0);
   IOV_WriteBufToIov(zeros.data(), 5, f.iov->entries, 4);
   EXPECT_EQ(0, f.data[4]);
   // Byte 5 still holds the 1 written from src above; the zeros stopped after byte 4.
   EXPECT_NE(0, f.data[5]) << "only the buffer's size is copied";
}

TEST_F(IOVWarnings, OffsetAtTheEndCopiesNothing)
{
   Fixture f({3, 5}, 0, 1);
   unsigned char out[4];
   // The entries hold 3 + 5 = 8 bytes, so 8 is the first offset with nothing behind it. That gives
   // a warning and a count of 0, not a stop.
   EXPECT_EQ(0u, IOV_WriteIovToBufPlus(f.iov->entries, 2, out, sizeof out, 8));
   EXPECT_NE(std::string::npos, gWarnings.find("i 2 (of 2), offsets: entry 8, iov 8 invalid iov offset"))
      << gWarnings;
   gWarnings.clear();
   EXPECT_EQ(0u, IOV_WriteBufToIovPlus(out, sizeof out, f.iov->entries, 2, 100));
   EXPECT_NE(std::string::npos, gWarnings.find("invalid iov offset")) << gWarnings;
}

TEST_F(IOVWarnings, CopyBetweenVectorsCoversTheOverlap)
{
   // Sectors 10..19 into 15..24, 16-byte sectors, both vectors with
   // several entries whose edges do not line up.
   Fixture src({40, 0, 77, 43}, 10, 16);
   Fixture dst({100, 60}, 15, 16);
   // Kept to show that the part of dst beyond the overlap stays unchanged.
   std::vector<unsigned char> dstBefore = dst.data;
   // The last argument is the sector size as a shift: 1 << 4 is 16. The shared sectors 15 to 19
   // make 5 * 16 = 80 bytes, read from byte (15 - 10) * 16 = 80 of src and written from byte 0 of
   // dst.
   EXPECT_EQ(80u, IOV_WriteIovToIov(src.iov, dst.iov, 4));
   EXPECT_EQ(0, memcmp(dst.data.data(), src.data.data() + 80, 80)) << "sectors 15..19";
   EXPECT_EQ(0, memcmp(dst.data.data() + 80, dstBefore.data() + 80, 80)) << "nothing past 19";

   // The other way round: sectors 15..19 land at the end of the first.
   Fixture back({160}, 10, 16);
   // Now the destination starts earlier, so the offset of 80 applies to it and the source is read
   // from its start.
   EXPECT_EQ(80u, IOV_WriteIovToIov(dst.iov, back.iov, 4));
   EXPECT_EQ(0, memcmp(back.data.data() + 80, dst.data.data(), 80));
   EXPECT_TRUE(gWarnings.empty()) << gWarnings;

   Fixture far({32}, 40, 16);
   EXPECT_EQ(0u, IOV_WriteIovToIov(src.iov, far.iov, 4));
   // The message gives each vector as start:count, so [40:2] is sectors 40 and 41. Vectors that do
   // not meet copy nothing and only warn.
   EXPECT_NE(std::string::npos, gWarnings.find("iov [10:10] and [40:2] - no overlap!")) << gWarnings;
}

TEST(IOVDeathTest, BrokenRequestsStop)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   Fixture f({1024}, 0, 512);
   // A split must take at least one sector and no more than the vector has, which is 1024 / 512 =
   // 2 here; 0 and 3 are just outside.
   EXPECT_EXIT(IOV_Split(f.iov, 0, 512), testing::ExitedWithCode(255), "ASSERT .*iovector.cpp");
   EXPECT_EXIT(IOV_Split(f.iov, 3, 512), testing::ExitedWithCode(255), "ASSERT .*iovector.cpp");
   EXPECT_EXIT(IOV_WriteIovToBuf(f.iov->entries, 1, NULL, 4), testing::ExitedWithCode(255),
               "ASSERT .*iovector.cpp:[0-9]+ bugNr=[0-9]+");
   struct iovec marker = {IOV_NODATA_BASE, 0};
   unsigned char buf[4] = {};
   // The marker has no memory behind it, so copying into it must stop before anything is written.
   EXPECT_EXIT(IOV_WriteBufToIov(buf, 4, &marker, 1), testing::ExitedWithCode(255),
               "ASSERT .*iovector.cpp");
}
