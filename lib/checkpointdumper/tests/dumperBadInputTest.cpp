/*
 * dumperBadInputTest.cpp --
 *
 *    Damaged checkpoint files: the small checkpoint with one field changed
 *    at a time, each refused with its result or read without harm, and a
 *    file system that fills up while a compressed block is written.
 */

#include "dumperTestUtil.h"
#include "logCapture.h"

namespace {

// Takes the byte image from SmallGolden, patches single fields in it, writes it to a temporary
// file and checks what the restore calls answer. Damage to the header or the group table has to
// stop Dumper_BeginRestoreEx, while damage inside a group lets the restore begin and shows up only
// as items that don't read. A further test shortens a real compressed stream and raises its
// claimed size. The last one swaps the file operations for the Mem functions, which share gMem, so
// that writes run out of room at a chosen position.
class DumperBadInputTest : public TempDir {};

// Replaces width bytes at file offset at with value in little-endian order, so {8, 193, 4} sets
// the group count to 193.
struct Patch {
   size_t at;
   uint64_t value;
   int width;
};

struct HeaderCase {
   const char *what;
   bool layout80;
   std::vector<Patch> patches;
   // SIZE_MAX asks for an empty file, because 0 is already taken for an uncut one.
   size_t keep;  // bytes kept, 0 for all
   DumperError expected;
};

// The magic is at 0, the version at 4, the group count at 8 and the table at 12. A descriptor
// starts with a 64-byte name, which puts the group position at 76. Position and size take 4 bytes
// each in the 72-byte layout, so the size is at 80, and 8 bytes each in the 80-byte layout, so it
// is at 84.
TEST_F(DumperBadInputTest, HeaderAndTableAreCheckedAgainstTheFile)
{
   // The uncut 72-byte image has 206 bytes. Three groups would need a table ending at 12 + 3 * 72
   // = 228, and a size of 123 ends the group at 84 + 123 = 207. In the wrapping rows position plus
   // size overflows 64 bits: 92 + UINT64_MAX gives 91, which a plain comparison of the sum with
   // the file size would accept.
   const HeaderCase cases[] = {
      {"empty file", false, {}, SIZE_MAX, DUMPER_BAD_MAGIC},
      {"short header", false, {}, 7, DUMPER_BAD_MAGIC},
      {"foreign magic", false, {{0, 0x12345678, 4}}, 0, DUMPER_BAD_MAGIC},
      {"in progress", true, {{0, DUMPER_MAGIC_PARTIAL, 4}}, 0, DUMPER_BAD_MAGIC},
      {"newer version", false, {{4, 9, 4}}, 0, DUMPER_NEWER_VERSION},
      {"193 groups", false, {{8, 193, 4}}, 0, DUMPER_TOO_MANY_GROUPS},
      {"all ones groups", true, {{8, 0xffffffff, 4}}, 0, DUMPER_TOO_MANY_GROUPS},
      {"table past the end", false, {{8, 3, 4}}, 0, DUMPER_IO_ERROR},
      {"group size past the end", false, {{80, 123, 4}}, 0, DUMPER_BAD_GROUP},
      {"group past the end", false, {{76, 0xfffffff0, 4}}, 0, DUMPER_BAD_GROUP},
      {"group over the table", false, {{76, 12, 4}}, 0, DUMPER_BAD_GROUP},
      {"truncated file", false, {}, 150, DUMPER_BAD_GROUP},
      {"size wraps around", true, {{84, UINT64_MAX, 8}}, 0, DUMPER_BAD_GROUP},
      {"position wraps around", true, {{76, UINT64_MAX - 10, 8}}, 0, DUMPER_BAD_GROUP},
   };
   LogCapture logs;
   std::string path = Path("bad.rkss");
   for (const HeaderCase &c : cases) {
      SCOPED_TRACE(c.what);
      Bytes bytes = SmallGolden(c.layout80);
      for (const Patch &p : c.patches) {
         PutLE(bytes, p.at, p.value, p.width);
      }
      if (c.keep == SIZE_MAX) {
         bytes.clear();
      } else if (c.keep != 0) {
         bytes.resize(c.keep);
      }
      ASSERT_TRUE(WriteFileBytes(path, bytes));
      Dumper *d = Dumper_Allocate();
      EXPECT_EQ(Dumper_BeginRestoreEx(d, path.c_str(), false, false, NULL), c.expected);
      // A refused restore must leave no file open, and a group lookup after it must fail instead
      // of using a table that was rejected.
      EXPECT_EQ(Dumper_GetFile(d), nullptr);
      EXPECT_FALSE(Dumper_BeginRestoreGroup(d, "Snapshot"));
      Dumper_Free(d);
   }
}

// The two results are kept apart because the block is stored before the small item. A block header
// with unusable lengths also hides the item behind it, while damage to the small item leaves the
// block readable.
struct ItemCase {
   const char *what;
   bool layout80;
   std::vector<Patch> patches;
   bool blockReads;
   bool smallReads;
};

/*
 * Offsets in the small checkpoint.  72-byte layout: block tag 84, size 87,
 * data offset 91, data 95; small item tag 195; descriptor size 80.
 * 80-byte layout: block tag 92, stored length 95, size 103, gap 111, data
 * 113; small item tag 213.
 */
TEST_F(DumperBadInputTest, DamagedItemsReadAsMissing)
{
   // A tag's high byte is the name length. The top two bits of its low byte count the indices, and
   // the other six hold a small value's size or a block type, 63 for plain and 62 for compressed.
   // So 0x01c4 is a one-byte name, three indices and a 4-byte value. Where the stored length runs
   // past the end, the size is changed with it, since a plain block with unequal lengths is
   // refused for that alone.
   const ItemCase cases[] = {
      {"intact", false, {}, true, true},
      {"empty name", false, {{84, 0x003f, 2}}, false, false},
      {"64-byte name", false, {{84, 0x403f, 2}}, false, false},
      {"type 0 with a name", false, {{84, 0x0100, 2}}, false, false},
      {"unknown type", false, {{84, 0x0120, 2}}, false, false},
      {"three indices", false, {{195, 0x01c4, 2}}, true, false},
      {"compressed in the old layout", false, {{84, 0x013e, 2}}, false, false},
      {"block larger than its group", false, {{87, 0xffffffff, 4}}, false, false},
      {"data offset before the item", false, {{91, 10, 4}}, false, false},
      {"data offset past the group", false, {{91, 0xffffff00, 4}}, false, false},
      {"group ends inside an item", false, {{80, 113, 4}}, true, false},
      {"small value past the group", false, {{195, 0x0108, 2}}, true, false},
      {"plain lengths differ", true, {{95, 50, 8}}, false, false},
      {"stored length past the end", true, {{95, UINT64_MAX, 8}, {103, UINT64_MAX, 8}},
       false, false},
      {"gap past the group", true, {{111, 0xffff, 2}}, false, false},
      {"compressed garbage", true, {{92, 0x013e, 2}}, false, true},
   };
   LogCapture logs;
   std::string path = Path("bad.rkss");
   for (const ItemCase &c : cases) {
      SCOPED_TRACE(c.what);
      Bytes bytes = SmallGolden(c.layout80);
      for (const Patch &p : c.patches) {
         PutLE(bytes, p.at, p.value, p.width);
      }
      ASSERT_TRUE(WriteFileBytes(path, bytes));
      Dumper *d = Dumper_Allocate();
      // Item damage must not show before an item is looked up, so opening succeeds in every row.
      // This includes the group size of 113, which ends the group at 84 + 113 = 197, right after
      // the small item's tag.
      ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_SUCCESS);
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
      uint64_t size = UINT64_MAX;
      bool blockReads = false;
      if (Dumper_BeginReadBlock(d, "b", -1, -1, &size, 0)) {
         // The size comes from the damaged file, so the buffer is capped at 1000 bytes; a wild
         // value then fails the comparison with 100 instead of exhausting memory.
         Bytes block(size < 1000 ? size : 1000);
         blockReads = size == 100 &&
                      Dumper_ReadBlock(d, block.data(), block.size()) == block.size() &&
                      block == Pattern(100);
         EXPECT_TRUE(Dumper_EndReadBlock(d));
      }
      EXPECT_EQ(blockReads, c.blockReads);
      uint8_t value[4] = {0};
      bool smallReads = Dumper_ReadItem(d, "s", -1, -1, value, 4) &&
                        memcmp(value, kSmallValue, 4) == 0;
      // With compressed garbage the data doesn't inflate, but the stored length is intact and
      // still leads to the small item, so only the block is lost.
      EXPECT_EQ(smallReads, c.smallReads);
      Dumper_EndRestoreGroup(d, "Snapshot");
      EXPECT_TRUE(Dumper_EndRestore(d, false));
      Dumper_Free(d);
   }
}

// The block's item starts at 92. Its 2-byte tag and 3-byte name put the stored length at 97 and
// the size at 105.
TEST_F(DumperBadInputTest, CompressedBlockCutShortGivesFewerBytes)
{
   std::string path = Path("big.rkss");
   Bytes big = Pattern(20000, 3);
   Dumper *d = Dumper_Allocate();
   ASSERT_TRUE(Dumper_BeginSave(d, 1, path.c_str(), false, 1, NULL));
   ASSERT_TRUE(Dumper_BeginSaveGroup(d, "mem"));
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "big", -1, -1, big.size(), 0));
   ASSERT_EQ(Dumper_WriteBlock(d, big.data(), big.size()), big.size());
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_EndSaveGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 1));

   // Half the stored stream, and a size above what it holds.
   Bytes bytes = ReadFileBytes(path);
   uint64_t stored = ReadLE(bytes, 97, 8);
   PutLE(bytes, 97, stored / 2, 8);
   PutLE(bytes, 105, 30000, 8);
   ASSERT_TRUE(WriteFileBytes(path, bytes));

   LogCapture logs;
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "mem"));
   // The request lies below the 30000 bytes the header now claims, so the shortfall has to come
   // from the stream running out and not from the size check.
   uint64_t size = 20000;
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "big", -1, -1, &size, 0));
   Bytes back(20000);
   size_t got = Dumper_ReadBlock(d, back.data(), back.size());
   EXPECT_LT(got, 20000u);
   EXPECT_TRUE(std::equal(back.begin(), back.begin() + got, big.begin()));
   EXPECT_TRUE(Dumper_EndReadBlock(d));

   EXPECT_TRUE(Dumper_EndRestore(d, false));

   // A size no deflate stream of that length can hold is refused outright.
   size = UINT64_MAX;
   // Deflate expands by at most about 1032 to 1, and the stored length is still the halved one.
   // For 100 stored bytes the limit would be 103200 and the claimed size 104232, just over it.
   PutLE(bytes, 105, (stored / 2) * 1032 + 1032, 8);
   ASSERT_TRUE(WriteFileBytes(path, bytes));
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "mem"));
   EXPECT_FALSE(Dumper_BeginReadBlock(d, "big", -1, -1, &size, 0));
   EXPECT_NE(LogCapture::Log().find("DUMPER: Corrupted checkpoint file\n"), std::string::npos);
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Free(d);
}

/* A file in memory on a file system with room for `room` bytes. */
struct MemFile {
   Bytes bytes;
   uint64_t pos = 0;
   uint64_t room = UINT64_MAX;
};
// The open callback has no parameter for test data, so the file to open is passed through this
// pointer. It must be set before a save or restore begins.
MemFile *gMem;

// Nothing is released, because the test owns the MemFile and reads it again after the save has
// closed it.
bool
MemClose(Dumper *)
{
   return true;
}

size_t
MemRead(Dumper *d, void *buffer, size_t count)
{
   MemFile *m = (MemFile *)Dumper_GetFile(d);
   size_t n = m->pos >= m->bytes.size() ? 0 : std::min<uint64_t>(count, m->bytes.size() - m->pos);
   memcpy(buffer, m->bytes.data() + m->pos, n);
   m->pos += n;
   return n;
}

// The limit applies to the position, not to the bytes written so far: with room for 5000, a write
// of 100 at 4990 stores 10. Going back to rewrite the header therefore still works on a full file,
// and the failure is visible only in the short count.
size_t
MemWrite(Dumper *d, const void *buffer, size_t count)
{
   MemFile *m = (MemFile *)Dumper_GetFile(d);
   size_t n = m->pos >= m->room ? 0 : std::min<uint64_t>(count, m->room - m->pos);
   if (m->bytes.size() < m->pos + n) {
      m->bytes.resize(m->pos + n);
   }
   memcpy(m->bytes.data() + m->pos, buffer, n);
   m->pos += n;
   return n;
}

uint64_t
MemSeek(Dumper *d, uint64_t offset)
{
   ((MemFile *)Dumper_GetFile(d))->pos = offset;
   return offset;
}

bool
MemSetSize(Dumper *d, uint64_t size)
{
   ((MemFile *)Dumper_GetFile(d))->bytes.resize(size);
   return true;
}

// Installs the operations before handing out the file, so later calls on this Dumper reach the Mem
// functions. The returned pointer is what they get back from Dumper_GetFile.
void *
MemOpen(Dumper *d, const char *, bool, int, KeySafeUserRing *)
{
   Dumper_SetFileOps(d, MemClose, MemRead, MemWrite, MemSeek, MemSetSize);
   return gMem;
}

TEST(DumperFullDiskTest, ShortCompressedWriteFailsTheSave)
{
   // Incompressible data: the output is as large as the input.
   Bytes noise(600000);
   uint32_t x = 12345;
   for (uint8_t &b : noise) {
      // The top byte is used because the low bits of such a generator repeat after short periods,
      // which would make the data compressible.
      x = x * 1103515245 + 12345;
      b = (uint8_t)(x >> 24);
   }
   struct Case {
      size_t blockSize;
      uint64_t room;
   } cases[] = {
      {20000, 5000},     // the stream is written out only when it ends
      {600000, 100000},  // a full buffer is written out while writing
      {600000, UINT64_MAX},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.room);
      MemFile mem;
      mem.room = c.room;
      gMem = &mem;
      Dumper *d = Dumper_Allocate();
      Dumper_SetOpenFunction(d, MemOpen);
      bool ok = Dumper_BeginSave(d, 1, "mem.rkss", false, 1, NULL);
      // The &= operator doesn't short-circuit, so the remaining steps run even after one has
      // failed, and the save must still not report success as a whole.
      ok &= Dumper_BeginSaveGroup(d, "mem");
      ok &= Dumper_BeginWriteBlock(d, "ram", -1, -1, c.blockSize, 0);
      ok &= Dumper_WriteBlock(d, noise.data(), c.blockSize) == c.blockSize;
      ok &= Dumper_EndWriteBlock(d);
      ok &= Dumper_EndSaveGroup(d);
      ok &= Dumper_EndSave(d, 1);
      EXPECT_EQ(ok, c.room == UINT64_MAX);
      Dumper_Free(d);

      if (ok) {
         // The same table of operations reads it back.
         mem.pos = 0;
         d = Dumper_Allocate();
         Dumper_SetOpenFunction(d, MemOpen);
         ASSERT_EQ(Dumper_BeginRestore(d, "mem.rkss", false, NULL), DUMPER_SUCCESS);
         ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "mem"));
         uint64_t size = UINT64_MAX;
         ASSERT_TRUE(Dumper_BeginReadBlock(d, "ram", -1, -1, &size, 0));
         Bytes back(size);
         EXPECT_EQ(Dumper_ReadBlock(d, back.data(), back.size()), c.blockSize);
         EXPECT_TRUE(back == Bytes(noise.begin(), noise.begin() + c.blockSize));
         EXPECT_TRUE(Dumper_EndRestore(d, false));
         Dumper_Free(d);
      }
   }
}

}  // namespace
