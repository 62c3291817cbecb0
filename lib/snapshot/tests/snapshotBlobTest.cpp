/*
 * Items the snapshot library keeps in checkpoint files: a configuration
 * block with room after it, rewritten in place, and 4-byte numbers.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "checkpointdumper.h"
#include "fileBytes.h"
#include "snapshotFixture.h"
#include "snapshotInt.h"

namespace {

// Saves a text block and a number to a checkpoint file, reads them back and rewrites the block in
// place, so that the stored length, the zero fill and the refusals show in the result. Save,
// Restore and Update open a Dumper of their own, work inside the group "Snapshot" and free the
// Dumper before returning. What they share is the file at path(), so Save has to come before the
// other two.
class SnapshotBlobTest : public MachineDir {
protected:
   /* A one-group checkpoint holding "config" (text plus `extra` zeros)
    * and "version". */
   void Save(const std::string &text, uint64_t extra)
   {
      Dumper *d = Dumper_Allocate();
      void *data = const_cast<char *>(text.data());
      uint64_t size = text.size();
      int32_t version = 7;
      bool ok = Dumper_BeginSave(d, 1, path().c_str(), false, 0, NULL);
      ok &= Dumper_BeginSaveGroup(d, "Snapshot");
      ok &= SnapshotDumpBlob(d, true, "config", &data, &size, extra);
      ok &= SnapshotDumpInt(d, true, "version", &version);
      ok &= Dumper_EndSaveGroup(d);
      ok &= Dumper_EndSave(d, 1);
      Dumper_Free(d);
      // ASSERT_TRUE returns from Save when it fails, so the results are gathered in ok and checked
      // after the Dumper is freed.
      ASSERT_TRUE(ok);
   }
   /* The stored config block, or "<missing>". */
   std::string Restore(int32_t *version = NULL)
   {
      Dumper *d = Dumper_Allocate();
      std::string got = "<missing>";
      // EXPECT is used here because ASSERT macros need a function that returns void.
      EXPECT_TRUE(Dumper_IsSuccess(Dumper_BeginRestore(d, path().c_str(), false, NULL)));
      EXPECT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
      void *data = NULL;
      uint64_t size = 0;
      if (SnapshotDumpBlob(d, false, "config", &data, &size, 0)) {
         got.assign(static_cast<char *>(data), (size_t)size);
      }
      // The block read belongs to the caller. When nothing was found data is still NULL, and
      // free(NULL) does nothing.
      free(data);
      if (version != NULL) {
         EXPECT_TRUE(SnapshotDumpInt(d, false, "version", version));
      }
      Dumper_EndRestoreGroup(d, "Snapshot");
      Dumper_EndRestore(d, false);
      Dumper_Free(d);
      return got;
   }
   bool Update(const std::string &text)
   {
      Dumper *d = Dumper_Allocate();
      EXPECT_TRUE(Dumper_IsSuccess(Dumper_BeginRestore(d, path().c_str(), true, NULL)));
      EXPECT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
      bool ok = SnapshotUpdateBlob(d, "config", text.data(), text.size());
      Dumper_EndRestoreGroup(d, "Snapshot");
      Dumper_EndRestore(d, false);
      Dumper_Free(d);
      return ok;
   }
   std::string path() const { return dir + "/host1vm-Snapshot1.rkss"; }
};

TEST_F(SnapshotBlobTest, BlockReadsBackWithItsRoomAndNumbersAlongside)
{
   Save("config.version = \"8\"\n", 16);
   int32_t version = 0;
   // The 21 characters of text come back with the 16 zeros of room behind them, 37 bytes in all:
   // the stored size includes the room.
   EXPECT_EQ(std::string("config.version = \"8\"\n") + std::string(16, '\0'), Restore(&version));
   EXPECT_EQ(7, version);
}

TEST_F(SnapshotBlobTest, UpdateInPlaceFitsTheRoomOrWritesNothing)
{
   Save("abcdef", 4);
   /* Longer contents that still fit the stored ten bytes; the rest is zeroed. */
   ASSERT_TRUE(Update("ABCDEFGH"));
   // The length 10 is given because a string made from the literal alone would end at the first
   // zero.
   EXPECT_EQ(std::string("ABCDEFGH\0\0", 10), Restore());
   /* Shorter contents zero what the longer ones left. */
   ASSERT_TRUE(Update("xy"));
   EXPECT_EQ(std::string("xy") + std::string(8, '\0'), Restore());

   std::vector<uint8_t> before = ReadFileBytes(path());
   // Eleven bytes do not fit the stored ten (6 of text plus 4 of room), and the refusal must leave
   // the file identical byte for byte.
   EXPECT_FALSE(Update("0123456789A"));
   EXPECT_EQ(before, ReadFileBytes(path()));
}

TEST_F(SnapshotBlobTest, MissingItemsAndRefusedSizes)
{
   Save("", 0);
   // An empty block counts as found; a missing one would give "<missing>".
   EXPECT_EQ("", Restore());

   Dumper *d = Dumper_Allocate();
   ASSERT_TRUE(Dumper_IsSuccess(Dumper_BeginRestore(d, path().c_str(), true, NULL)));
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
   void *data = NULL;
   uint64_t size = 0;
   EXPECT_FALSE(SnapshotDumpBlob(d, false, "absent", &data, &size, 0));
   EXPECT_EQ(nullptr, data);
   int32_t value = 0;
   EXPECT_FALSE(SnapshotDumpInt(d, false, "absent", &value));
   EXPECT_FALSE(SnapshotUpdateBlob(d, "absent", "x", 1));
   Dumper_EndRestoreGroup(d, "Snapshot");
   Dumper_EndRestore(d, false);
   Dumper_Free(d);

   /* A size of all ones is the restore's question, never a save. */
   d = Dumper_Allocate();
   ASSERT_TRUE(Dumper_BeginSave(d, 1, (dir + "/other.rkss").c_str(), false, 0, NULL));
   ASSERT_TRUE(Dumper_BeginSaveGroup(d, "Snapshot"));
   data = const_cast<char *>("x");
   size = UINT64_MAX;
   EXPECT_FALSE(SnapshotDumpBlob(d, true, "config", &data, &size, 0));
   Dumper_Free(d);
}

} // namespace
