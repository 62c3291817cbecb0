/*
 * dumperTest.cpp --
 *
 *    Checkpoint files written and read on real files in a temporary
 *    directory.  Byte layouts are checked against images built by hand from
 *    the format; the encrypted container through the encrypted file layer's
 *    own signature.
 */

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include "childProcess.h"
#include "crypto.h"
#include "cryptoKey.h"
#include "dumperTestUtil.h"
#include "encFile.h"
#include "file.h"
#include "logCapture.h"

namespace {

// Saves checkpoints to real files, compares their bytes with computed offsets or images, and
// restores them through the same Dumper calls. A save runs from begin through groups with items or
// blocks to an end call that is given the group count; a restore opens a group by name and then
// looks items up in any order. The tests also cover what a file looks like when a save is partial,
// miscounted or killed, and when a restore invalidates or updates it. Files from another writer
// and the encrypted container are read back as well.
class DumperTest : public TempDir {};

TEST_F(DumperTest, SmallCheckpointMatchesTheFormatInBothLayouts)
{
   struct Case {
      int level;
      bool layout80;
      size_t size;
   } cases[] = {{0, false, 206}, {1, true, 224}};
   // The level selects the layout here. The 80-byte one is 18 bytes longer: 8 for the wider
   // descriptor, and 10 for the block header, which holds two 8-byte lengths and a 2-byte gap in
   // place of two 4-byte fields.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.level);
      std::string path = Path("state.rkss");
      // A save keeps the tail of an existing file, so each pass starts without one.
      unlink(path.c_str());
      ASSERT_TRUE(SaveSmall(path, c.level));
      Bytes expected = SmallGolden(c.layout80);
      ASSERT_EQ(expected.size(), c.size);
      EXPECT_EQ(ReadFileBytes(path), expected);

      Dumper *d = Dumper_Allocate();
      ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_SUCCESS);
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
      // The small item is stored behind the block but read first, so this also covers stepping
      // back to an earlier item.
      uint8_t value[4] = {0};
      EXPECT_TRUE(Dumper_ReadItem(d, "s", -1, -1, value, 4));
      EXPECT_EQ(0, memcmp(value, kSmallValue, 4));
      // The size is an in and out value. UINT64_MAX asks for no particular size, and the call
      // replaces it with the block's own.
      uint64_t size = UINT64_MAX;
      ASSERT_TRUE(Dumper_BeginReadBlock(d, "b", -1, -1, &size, 0));
      EXPECT_EQ(size, 100u);
      Bytes block(100);
      EXPECT_EQ(Dumper_ReadBlock(d, block.data(), 100), 100u);
      EXPECT_TRUE(Dumper_EndReadBlock(d));
      EXPECT_EQ(block, Pattern(100));
      Dumper_EndRestoreGroup(d, "Snapshot");
      EXPECT_TRUE(Dumper_EndRestore(d, false));
      Dumper_Free(d);
   }
}

// Saving doesn't truncate. The new image covers the first 206 of 300 bytes, and the last 94 keep
// their 0x5a.
TEST_F(DumperTest, SavingOverAFileLeavesItsTail)
{
   std::string path = Path("state.rkss");
   Bytes old(300, 0x5a);
   ASSERT_TRUE(WriteFileBytes(path, old));
   ASSERT_TRUE(SaveSmall(path, 0));
   Bytes expected = SmallGolden(false);
   expected.insert(expected.end(), old.begin() + expected.size(), old.end());
   EXPECT_EQ(ReadFileBytes(path), expected);
}

TEST_F(DumperTest, LargeBlockIsCompressedAndReadsBack)
{
   std::string path = Path("state.rkss");
   Bytes big = Pattern(20000, 3);
   Dumper *d = Dumper_Allocate();
   ASSERT_TRUE(Dumper_BeginSave(d, 1, path.c_str(), false, 1, NULL));
   ASSERT_TRUE(Dumper_BeginSaveGroup(d, "mem"));
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "big", -1, -1, big.size(), 0));
   // In two pieces, as a caller streaming its state does.
   EXPECT_EQ(Dumper_WriteBlock(d, big.data(), 5000), 5000u);
   EXPECT_EQ(Dumper_WriteBlock(d, big.data() + 5000, 15000), 15000u);
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   // An item behind the compressed block shows that the stored length, not the uncompressed size,
   // leads to the next tag.
   ASSERT_TRUE(Dumper_WriteItem(d, "after", -1, -1, kSmallValue, 4));
   ASSERT_TRUE(Dumper_EndSaveGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 1));

   // Item at 92: tag, "big", u64 stored, u64 size, u16 gap.
   Bytes file = ReadFileBytes(path);
   ASSERT_GT(file.size(), 120u);
   // The high byte is the name length, 3 for "big", and 62 in the low byte marks a compressed
   // block.
   EXPECT_EQ(ReadLE(file, 92, 2), 3u * 256 + 62);
   uint64_t stored = ReadLE(file, 97, 8);
   EXPECT_EQ(ReadLE(file, 105, 8), 20000u);
   EXPECT_EQ(ReadLE(file, 113, 2), 0u);
   EXPECT_LT(stored, 20000u);
   EXPECT_EQ(file[115], 0x78);  // a zlib stream begins at the data
   EXPECT_EQ(ReadLE(file, 115 + stored, 2), 5u * 256 + 4);  // the next item's tag

   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "mem"));
   uint64_t size = UINT64_MAX;
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "big", -1, -1, &size, 0));
   EXPECT_EQ(size, 20000u);
   Bytes back(20000);
   // The split differs from the one used for writing, 7 and 19993 against 5000 and 15000, so
   // decompression has to carry its state from one call to the next.
   EXPECT_EQ(Dumper_ReadBlock(d, back.data(), 7), 7u);
   EXPECT_EQ(Dumper_ReadBlock(d, back.data() + 7, 19993), 19993u);
   EXPECT_TRUE(Dumper_EndReadBlock(d));
   EXPECT_EQ(back, big);
   uint8_t value[4];
   EXPECT_TRUE(Dumper_ReadItem(d, "after", -1, -1, value, 4));
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Free(d);
}

/* A group of mixed items with indices, written in order. */
void
SaveMixed(const std::string &path, int level)
{
   // The ASSERT macros return from the function they stand in, which is why this helper returns
   // void. It uses a Dumper of its own and frees it, so callers start from the file alone.
   Dumper *d = Dumper_Allocate();
   ASSERT_TRUE(Dumper_BeginSave(d, 2, path.c_str(), false, level, NULL));
   ASSERT_TRUE(Dumper_BeginSaveGroup(d, "first"));
   ASSERT_TRUE(Dumper_WriteItem(d, "only", -1, -1, "x", 1));
   ASSERT_TRUE(Dumper_EndSaveGroup(d));
   ASSERT_TRUE(Dumper_BeginSaveGroup(d, "cpu"));
   for (int i = 0; i < 3; i++) {
      // Each index gets its own value, 0x1111 repeated for 0 up to 0x3333 repeated for 2, so an
      // item returned for the wrong index is noticed. The pair items store just the first two
      // bytes of it.
      uint64_t v = 0x1111111111111111ULL * (uint64_t)(i + 1);
      ASSERT_TRUE(Dumper_WriteItem(d, "reg", i, -1, &v, 8));
      ASSERT_TRUE(Dumper_WriteItem(d, "pair", i, 7, &v, 2));
   }
   Bytes plain = Pattern(300, 9), big = Pattern(30000, 5);
   // The 4095 is an alignment mask: the block's data has to start at a multiple of 4096 in the
   // file.
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "page", 4, -1, plain.size(), 4095));
   ASSERT_EQ(Dumper_WriteBlock(d, plain.data(), plain.size()), plain.size());
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "ram", -1, -1, big.size(), 0));
   ASSERT_EQ(Dumper_WriteBlock(d, big.data(), big.size()), big.size());
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_WriteItem(d, "last", -1, -1, "z", 1));
   ASSERT_TRUE(Dumper_EndSaveGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 2));
   Dumper_Free(d);
}

// Each lookup targets an item stored before the one just read, so a search that only moved forward
// would miss it. Both layouts are covered through the two levels.
TEST_F(DumperTest, ItemsReadInReverseOrderAllComeBack)
{
   for (int level : {0, 1}) {
      SCOPED_TRACE(level);
      std::string path = Path("mixed.rkss");
      unlink(path.c_str());
      SaveMixed(path, level);
      LogCapture logs;
      Dumper *d = Dumper_Allocate();
      ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_SUCCESS);
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "cpu"));
      uint8_t c = 0;
      EXPECT_TRUE(Dumper_ReadItem(d, "last", -1, -1, &c, 1));
      EXPECT_EQ(c, 'z');

      uint64_t size = UINT64_MAX;
      ASSERT_TRUE(Dumper_BeginReadBlock(d, "ram", -1, -1, &size, 0));
      Bytes big(30000);
      EXPECT_EQ(Dumper_ReadBlock(d, big.data(), big.size()), big.size());
      EXPECT_TRUE(Dumper_EndReadBlock(d));
      EXPECT_EQ(big, Pattern(30000, 5));

      size = UINT64_MAX;
      ASSERT_TRUE(Dumper_BeginReadBlock(d, "page", 4, -1, &size, 4095));
      EXPECT_EQ(size, 300u);
      // After the begin call the position is at the first data byte, which is where the alignment
      // asked for by the mask can be checked.
      EXPECT_EQ(Dumper_GetPosition(d) % 4096, 0u);
      Bytes plain(300);
      EXPECT_EQ(Dumper_ReadBlock(d, plain.data(), plain.size()), plain.size());
      EXPECT_TRUE(Dumper_EndReadBlock(d));
      EXPECT_EQ(plain, Pattern(300, 9));

      for (int i = 2; i >= 0; i--) {
         uint64_t expected = 0x1111111111111111ULL * (uint64_t)(i + 1), v = 0;
         uint16_t pair = 0;
         EXPECT_TRUE(Dumper_ReadItem(d, "pair", i, 7, &pair, 2)) << i;
         EXPECT_EQ(pair, (uint16_t)expected);
         EXPECT_TRUE(Dumper_ReadItem(d, "reg", i, -1, &v, 8)) << i;
         EXPECT_EQ(v, expected);
      }
      Dumper_EndRestoreGroup(d, "cpu");
      // All nine items of the group have been read by now, so ending it must not report a
      // leftover.
      EXPECT_EQ(LogCapture::Log().find("not used"), std::string::npos) << LogCapture::Log();

      // A group read out of table order, its unread item reported at its end.
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "first"));
      Dumper_EndRestoreGroup(d, "first");
      EXPECT_NE(LogCapture::Log().find("DUMPER: item only [-1,-1] in group first not used\n"),
                std::string::npos);
      EXPECT_TRUE(Dumper_EndRestore(d, false));
      Dumper_Free(d);
   }
}

// The steps depend on their order, since a read consumes its item and later checks rely on which
// items are already gone.
TEST_F(DumperTest, LookupsThatMissOrMismatch)
{
   std::string path = Path("mixed.rkss");
   SaveMixed(path, 1);
   LogCapture logs;
   Dumper *d = Dumper_Allocate();
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "cpu"));
   uint64_t v = 0;

   // High indices are probed for on purpose; only low ones are worth a line.
   EXPECT_FALSE(Dumper_ReadItem(d, "reg", 5, -1, &v, 8));
   EXPECT_EQ(LogCapture::Log().find("not found"), std::string::npos);
   EXPECT_FALSE(Dumper_ReadItem(d, "nothere", 1, -1, &v, 8));
   EXPECT_NE(LogCapture::Log().find("DUMPER: Item nothere [1, -1] not found\n"),
             std::string::npos);

   // The wrong size copies nothing; the item is consumed.
   v = 42;
   // The stored value has 8 bytes and 4 are asked for. The buffer keeps its 42, so a caller's
   // default survives a mismatch.
   EXPECT_FALSE(Dumper_ReadItem(d, "reg", 0, -1, &v, 4));
   EXPECT_EQ(v, 42u);
   EXPECT_NE(LogCapture::Warnings().find("size mismatch: expecting 4, got 8"), std::string::npos);

   // Found items stay available; a small item is no block, a block no small item.
   EXPECT_TRUE(Dumper_FindItem(d, "reg", 1, -1));
   EXPECT_TRUE(Dumper_FindItem(d, "reg", 1, -1));
   uint64_t size = UINT64_MAX;
   // Asking for a small item as a block fails but leaves it available, as the read after it shows.
   // The other way round, a block asked for as a small item is used up, and the lookup after that
   // finds nothing.
   EXPECT_FALSE(Dumper_BeginReadBlock(d, "reg", 1, -1, &size, 0));
   EXPECT_TRUE(Dumper_ReadItem(d, "reg", 1, -1, &v, 8));
   EXPECT_FALSE(Dumper_ReadItem(d, "page", 4, -1, &v, 8));
   EXPECT_FALSE(Dumper_FindItem(d, "page", 4, -1));

   // Asking for fewer bytes than the block holds gets those, and the
   // items after it still read: the rest of the data is passed over.
   size = 1000;
   // A size that differs from the stored one is only logged, and the block still opens.
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "ram", -1, -1, &size, 0));
   EXPECT_NE(LogCapture::Log().find("DUMPER: requested 1000 bytes, found 30000 bytes\n"),
             std::string::npos);
   size = 10;
   Bytes head(10);
   EXPECT_EQ(Dumper_ReadBlock(d, head.data(), 10), 10u);
   EXPECT_TRUE(Dumper_EndReadBlock(d));
   Bytes ram = Pattern(30000, 5);
   EXPECT_EQ(head, Bytes(ram.begin(), ram.begin() + 10));
   uint8_t c = 0;
   // This item lies behind the compressed data, of which just 10 uncompressed bytes were taken.
   EXPECT_TRUE(Dumper_ReadItem(d, "last", -1, -1, &c, 1));
   EXPECT_EQ(c, 'z');

   EXPECT_FALSE(Dumper_BeginRestoreGroup(d, "nogroup"));
   EXPECT_NE(LogCapture::Log().find("DUMPER: group nogroup not found\n"), std::string::npos);
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Free(d);
}

// Ending a restore with true overwrites the magic and nothing else: the version 7 and the group
// count 1 stay as they were. The restore has to be opened for writing to allow this.
TEST_F(DumperTest, InvalidatedCheckpointIsRefused)
{
   std::string path = Path("state.rkss");
   ASSERT_TRUE(SaveSmall(path, 0));
   Dumper *d = Dumper_Allocate();
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), true, NULL), DUMPER_SUCCESS);
   EXPECT_TRUE(Dumper_EndRestore(d, true));
   Bytes file = ReadFileBytes(path);
   EXPECT_EQ(Bytes(file.begin(), file.begin() + 12),
             Bytes({0xd1, 0xba, 0xd1, 0xba, 0x07, 0, 0, 0, 0x01, 0, 0, 0}));
   // Partial checkpoints are accepted here, and the file is refused all the same, so an
   // invalidated file can't pass for an unfinished one.
   EXPECT_EQ(Dumper_BeginRestoreEx(d, path.c_str(), false, true, NULL), DUMPER_BAD_MAGIC);
   EXPECT_EQ(Dumper_GetFile(d), nullptr);
   Dumper_Free(d);
}

// An update writes at the current read position and moves it on. After 10 bytes read and 3
// written, the next read returns byte 13 of the block.
TEST_F(DumperTest, BlockUpdatedInPlace)
{
   std::string path = Path("state.rkss");
   ASSERT_TRUE(SaveSmall(path, 0));
   Dumper *d = Dumper_Allocate();
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), true, NULL), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
   uint64_t size = 100;
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "b", -1, -1, &size, 0));
   uint8_t head[10];
   EXPECT_EQ(Dumper_ReadBlock(d, head, 10), 10u);
   EXPECT_EQ(Dumper_UpdateBlock(d, "NEW", 3), 3u);
   uint8_t next = 0;
   EXPECT_EQ(Dumper_ReadBlock(d, &next, 1), 1u);
   EXPECT_EQ(next, Pattern(100)[13]);
   EXPECT_TRUE(Dumper_EndReadBlock(d));
   uint8_t value[4];
   EXPECT_TRUE(Dumper_ReadItem(d, "s", -1, -1, value, 4));
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Free(d);

   Bytes expected = SmallGolden(false);
   // The block's data begins at file offset 95, so the three new bytes land at 105 to 107 and
   // everything around them must be unchanged.
   memcpy(&expected[95 + 10], "NEW", 3);
   EXPECT_EQ(ReadFileBytes(path), expected);

   // Opened for reading only, nothing can be written.
   d = Dumper_Allocate();
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
   size = 100;
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "b", -1, -1, &size, 0));
   EXPECT_EQ(Dumper_UpdateBlock(d, "OLD", 3), 0u);
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Free(d);
   EXPECT_EQ(ReadFileBytes(path), expected);
}

// The limit is 192 groups. It is enforced when a group begins, not when 193 are announced, and the
// save can still be finished with the number really written.
TEST_F(DumperTest, TooManyGroupsAndMiscountedSaves)
{
   std::string path = Path("state.rkss");
   LogCapture logs;
   Dumper *d = Dumper_Allocate();
   ASSERT_TRUE(Dumper_BeginSave(d, 193, path.c_str(), false, 0, NULL));
   for (int i = 0; i < 192; i++) {
      std::string name = "g" + std::to_string(i);
      ASSERT_TRUE(Dumper_BeginSaveGroup(d, name.c_str()));
      ASSERT_TRUE(Dumper_EndSaveGroup(d));
   }
   EXPECT_FALSE(Dumper_BeginSaveGroup(d, "g192"));
   EXPECT_FALSE(Dumper_EndSaveGroup(d));
   EXPECT_NE(LogCapture::Log().find("DUMPER: Too many groups\n"), std::string::npos);
   EXPECT_TRUE(Dumper_EndSave(d, 192));
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_SUCCESS);
   EXPECT_TRUE(Dumper_BeginRestoreGroup(d, "g191"));
   EXPECT_TRUE(Dumper_EndRestore(d, false));

   // A count other than the groups written publishes nothing and fails:
   // the file then reads as never finished.  So do more groups than were
   // announced, whose descriptors would run over the first group.
   struct Case {
      // In the first case the final count of 2 exceeds the one group written. In the second it
      // matches the groups written, but room was announced for only one descriptor.
      uint32_t announced, written, ended;
   } cases[] = {{2, 1, 2}, {1, 2, 2}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.written);
      // Without this the old file's bytes could remain, since a save doesn't truncate.
      unlink(path.c_str());
      ASSERT_TRUE(Dumper_BeginSave(d, c.announced, path.c_str(), false, 0, NULL));
      for (uint32_t i = 0; i < c.written; i++) {
         ASSERT_TRUE(Dumper_BeginSaveGroup(d, "g"));
         ASSERT_TRUE(Dumper_WriteItem(d, "v", -1, -1, "1234", 4));
         ASSERT_TRUE(Dumper_EndSaveGroup(d));
      }
      EXPECT_FALSE(Dumper_EndSave(d, c.ended));
      // A failed end leaves the file open, so freeing the Dumper is what closes it.
      EXPECT_NE(Dumper_GetFile(d), nullptr);
      Dumper_Free(d);  // closes what is still open
      d = Dumper_Allocate();
      EXPECT_EQ(Dumper_BeginRestoreEx(d, path.c_str(), false, true, NULL), DUMPER_BAD_MAGIC);
   }
   Dumper_Free(d);
}

// A partial save makes finished groups readable while the save stays open. The file has the
// 80-byte layout and version 8 although the level is 0.
TEST_F(DumperTest, PartialSavesPublishWhatIsDoneAndSavingGoesOn)
{
   std::string path = Path("state.rkss");
   Dumper *d = Dumper_Allocate();
   ASSERT_TRUE(Dumper_BeginSave(d, 2, path.c_str(), true, 0, NULL));
   ASSERT_TRUE(Dumper_BeginSaveGroup(d, "one"));
   ASSERT_TRUE(Dumper_WriteItem(d, "v", -1, -1, "1111", 4));
   ASSERT_TRUE(Dumper_EndSaveGroup(d));
   ASSERT_TRUE(Dumper_PartialSave(d, 1));

   Bytes file = ReadFileBytes(path);
   // The table has room for both announced groups from the start. The group takes 9 bytes, a
   // 2-byte tag, a 1-byte name, 4 bytes of value and 2 closing bytes, and 2 more end the file, 183
   // in all.
   ASSERT_EQ(file.size(), 12u + 2 * 80 + 9 + 2);
   EXPECT_EQ(ReadLE(file, 0, 4), DUMPER_MAGIC_PARTIAL);
   EXPECT_EQ(ReadLE(file, 4, 4), 8u);
   // The header counts the one finished group, not the two announced.
   EXPECT_EQ(ReadLE(file, 8, 4), 1u);

   ASSERT_TRUE(Dumper_BeginSaveGroup(d, "two"));
   ASSERT_TRUE(Dumper_WriteItem(d, "v", -1, -1, "2222", 4));
   ASSERT_TRUE(Dumper_EndSaveGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 2));
   file = ReadFileBytes(path);
   // The file grows by 9 bytes to 192, not by 11, because the second group is written over the 2
   // bytes that ended the partial file.
   EXPECT_EQ(file.size(), 12u + 2 * 80 + 2 * 9 + 2);
   EXPECT_EQ(ReadLE(file, 0, 4), DUMPER_MAGIC_80);

   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_SUCCESS);
   for (const char *group : {"two", "one"}) {
      uint8_t v[4];
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d, group));
      ASSERT_TRUE(Dumper_ReadItem(d, "v", -1, -1, v, 4));
      // The second letter tells the groups apart, 'w' in "two" and 'n' in "one".
      EXPECT_EQ(v[0], group[1] == 'w' ? '2' : '1');
   }
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Free(d);
}

// The child publishes one group, starts another and reports through the pipe that it is in the
// middle of a block. Only then is it killed, so the state of the file doesn't depend on timing.
TEST_F(DumperTest, WriterKilledMidSaveLeavesAFileMarkedInProgress)
{
   std::string path = Path("state.rkss");
   int ready[2];
   ASSERT_EQ(pipe(ready), 0);
   pid_t pid = StartChild([&]() {
      close(ready[0]);
      Dumper *d = Dumper_Allocate();
      bool ok = Dumper_BeginSave(d, 2, path.c_str(), true, 1, NULL);
      ok &= Dumper_BeginSaveGroup(d, "done");
      ok &= Dumper_WriteItem(d, "v", -1, -1, "done", 4);
      ok &= Dumper_EndSaveGroup(d);
      ok &= Dumper_PartialSave(d, 1);
      ok &= Dumper_BeginSaveGroup(d, "unfinished");
      Bytes big = Pattern(50000);
      ok &= Dumper_BeginWriteBlock(d, "ram", -1, -1, big.size(), 0);
      // Less than half of the announced 50000 bytes is written, so neither the block nor its group
      // is ever ended.
      ok &= Dumper_WriteBlock(d, big.data(), 20000) == 20000;
      char c = ok ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) {
         return 2;
      }
      for (;;) {
         pause();
      }
      return 0;
   });
   // With the parent's copy of the write end closed, a child that dies early gives end of file,
   // and the read below fails at once.
   close(ready[1]);
   struct pollfd pfd = {ready[0], POLLIN, 0};
   ASSERT_EQ(poll(&pfd, 1, 20000), 1);
   char c = 0;
   ASSERT_EQ(read(ready[0], &c, 1), 1);
   close(ready[0]);
   EXPECT_EQ(c, 'y');
   // SIGKILL can't be caught, so no cleanup runs in the child and nothing still held in its memory
   // reaches the file.
   kill(pid, SIGKILL);
   int sig = 0;
   EXPECT_EQ(WaitChild(pid, 20000, &sig), -1);
   EXPECT_EQ(sig, SIGKILL);

   Dumper *d = Dumper_Allocate();
   // A caller has to ask for partial checkpoints: the plain call refuses the file that the
   // extended one accepts with its flag set.
   EXPECT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_BAD_MAGIC);
   ASSERT_EQ(Dumper_BeginRestoreEx(d, path.c_str(), false, true, NULL), DUMPER_SUCCESS);
   // The group was begun after the last partial save, so the published table doesn't list it.
   EXPECT_FALSE(Dumper_BeginRestoreGroup(d, "unfinished"));
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "done"));
   uint8_t v[4];
   EXPECT_TRUE(Dumper_ReadItem(d, "v", -1, -1, v, 4));
   EXPECT_EQ(0, memcmp(v, "done", 4));
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Free(d);
}

// Holds a fresh AES-128 key and a user ring that has the key as its locator. Two instances get
// separately generated keys, so one can't open what the other has locked.
struct Ring {
   Ring()
   {
      const CryptoCipher *cipher = NULL;
      EXPECT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(CryptoKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
      EXPECT_EQ(KeySafeUserRing_AddLocator(ring, key), KEYSAFE_ERROR_SUCCESS);
   }
   ~Ring()
   {
      // The ring was set up with the key, so it goes first. The key stays with this struct and is
      // freed separately.
      KeySafeUserRing_Destroy(ring);
      CryptoKey_Free(key);
   }
   CryptoKey *key = NULL;
   KeySafeUserRing *ring = NULL;
};

TEST_F(DumperTest, EncryptedContainerNeedsItsKey)
{
   std::string path = Path("state.rkss");
   Ring mine, other;
   Bytes big = Pattern(20000, 7);
   Dumper *d = Dumper_Allocate();
   ASSERT_TRUE(Dumper_BeginSave(d, 1, path.c_str(), false, 1, mine.ring));
   ASSERT_TRUE(Dumper_BeginSaveGroup(d, "Snapshot"));
   ASSERT_TRUE(Dumper_WriteItem(d, "s", -1, -1, kSmallValue, 4));
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "ram", -1, -1, big.size(), 0));
   ASSERT_EQ(Dumper_WriteBlock(d, big.data(), big.size()), big.size());
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_EndSaveGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 1));

   Bytes file = ReadFileBytes(path);
   ASSERT_GE(file.size(), 8u);
   EXPECT_EQ(ReadLE(file, 0, 4), ENCFILE_MAGIC);
   std::string text(file.begin(), file.end());
   // The group name is plain text in an ordinary checkpoint, so finding it here would mean that
   // the table was written unencrypted.
   EXPECT_EQ(text.find("Snapshot"), std::string::npos);

   // No key and a wrong key give the same result, because the failure happens in opening the
   // container, before a checkpoint header can be read.
   EXPECT_EQ(Dumper_BeginRestore(d, path.c_str(), false, NULL), DUMPER_OPEN_FAILED);
   EXPECT_EQ(Dumper_BeginRestore(d, path.c_str(), false, other.ring), DUMPER_OPEN_FAILED);
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), true, mine.ring), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
   uint64_t size = UINT64_MAX;
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "ram", -1, -1, &size, 0));
   Bytes back(20000);
   EXPECT_EQ(Dumper_ReadBlock(d, back.data(), back.size()), back.size());
   EXPECT_TRUE(Dumper_EndReadBlock(d));
   EXPECT_EQ(back, big);
   uint8_t value[4];
   EXPECT_TRUE(Dumper_ReadItem(d, "s", -1, -1, value, 4));
   EXPECT_EQ(0, memcmp(value, kSmallValue, 4));
   EXPECT_TRUE(Dumper_EndRestore(d, true));
   // The right key still opens the container. Invalidating changed only the checkpoint header
   // inside it, hence the bad magic and not a failed open.
   EXPECT_EQ(Dumper_BeginRestore(d, path.c_str(), false, mine.ring), DUMPER_BAD_MAGIC);
   Dumper_Free(d);
}

TEST_F(DumperTest, MissingFilesAndDeletion)
{
   std::string path = Path("state.rkss");
   LogCapture logs;
   Dumper *d = Dumper_Allocate();
   EXPECT_EQ(Dumper_BeginRestore(d, path.c_str(), true, NULL), DUMPER_OPEN_FAILED);
   EXPECT_FALSE(File_Exists(path.c_str()));  // a restore never creates the file
   EXPECT_FALSE(Dumper_DeleteCheckpoint(d, path.c_str()));
   // The parent directories don't exist, and a save has to fail instead of creating them.
   EXPECT_FALSE(Dumper_BeginSave(d, 1, Path("no/such/dir.rkss").c_str(), false, 0, NULL));
   EXPECT_NE(LogCapture::Log().find("DUMPER: failed to open checkpoint file: "),
             std::string::npos);

   ASSERT_TRUE(SaveSmall(path, 0));
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   // The mask 066 selects the read and write bits of group and others, none of which may be set.
   EXPECT_EQ(st.st_mode & 066, 0u);  // saved state is its owner's alone
   EXPECT_TRUE(Dumper_DeleteCheckpoint(d, path.c_str()));
   EXPECT_FALSE(File_Exists(path.c_str()));
   Dumper_Free(d);
}

// Compares stored files with the images that the other tests build in memory, so a change made to
// writer and reader alike would still be noticed. CHECKPOINT_SEED_DIR has to be defined by the
// build.
TEST(DumperSeedTest, FilesWrittenElsewhereReadBack)
{
   std::string dir = CHECKPOINT_SEED_DIR;
   EXPECT_EQ(ReadFileBytes(dir + "/small72"), SmallGolden(false));
   EXPECT_EQ(ReadFileBytes(dir + "/small80"), SmallGolden(true));

   // A compressed block from another zlib writer.
   Dumper *d = Dumper_Allocate();
   ASSERT_EQ(Dumper_BeginRestore(d, (dir + "/compressed").c_str(), false, NULL), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "mem"));
   uint64_t size = UINT64_MAX;
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "ram", -1, -1, &size, 0));
   Bytes back(20000);
   EXPECT_EQ(Dumper_ReadBlock(d, back.data(), back.size()), back.size());
   EXPECT_TRUE(Dumper_EndReadBlock(d));
   // Compressed bytes may differ between zlib writers, so the check is on the uncompressed data.
   EXPECT_EQ(back, Pattern(20000, 3));
   uint8_t v[4];
   EXPECT_TRUE(Dumper_ReadItem(d, "v", -1, -1, v, 4));
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Free(d);
}

TEST(DumperErrorTest, EveryResultHasItsText)
{
   EXPECT_STREQ(Dumper_ErrorString(DUMPER_SUCCESS), "The operation completed successfully.");
   EXPECT_STREQ(Dumper_ErrorString(DUMPER_OPEN_FAILED), "Can't open the file");
   EXPECT_STREQ(Dumper_ErrorString(DUMPER_BAD_MAGIC), "Bad magic in the header");
   EXPECT_STREQ(Dumper_ErrorString(DUMPER_NEWER_VERSION), "Checkpoint is from a newer version");
   // A value outside the enumeration gets a general text, so callers can print the result without
   // checking it first.
   EXPECT_STREQ(Dumper_ErrorString((DumperError)999), "Unknown dumper error.");
   EXPECT_TRUE(Dumper_IsSuccess(DUMPER_SUCCESS));
   EXPECT_FALSE(Dumper_IsSuccess(DUMPER_BAD_GROUP));
}

}  // namespace
