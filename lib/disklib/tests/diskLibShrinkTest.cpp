/*
 * diskLibShrinkTest.cpp --
 *
 *    Defragmenting and shrinking open disks through the public calls: the
 *    data reads back the same for a root and a child, the synchronous and
 *    the callback forms, and the chain's write mode after the operation.
 */

#include <gtest/gtest.h>
#include <string.h>

#include "diskLibEncrypt.h"
#include "diskLibMaintain.h"
#include "keySafe.h"
#include "sparseExtentFixture.h"

namespace {

// ReadAll reads this many sectors from sector 0, so a disk it is used on must have at least this
// capacity.
const uint64_t kSectors = 2048;
// Sectors that precede the first grain in an extent file. The size check adds the grains to this,
// so four grains left means (8 + 4 * kGrain) * 512 bytes.
const uint64_t kOverHead = 8;
// Sector of the first grain table. The tables take one sector each, so the second one starts at
// kGT0 + 1.
const uint64_t kGT0 = 5;

// Fixture helpers that work on a disk by its short name: the disk is opened through "name.rkdk",
// while its grains are measured in the separate extent file that File() names.
class DiskLibShrink : public SparseFixture {
protected:
   std::string File(const std::string &name) { return Path(name + "-s001.rkdk"); }

   // Returns NULL after a failed open. EXPECT is used because ASSERT cannot return from a function
   // with a value, so callers check the handle themselves.
   DiskLibHandle OpenDisk(const std::string &name)
   {
      DiskLibHandle h = NULL;
      EXPECT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(Path(name + ".rkdk").c_str(), DISKLIB_OPEN_CHAIN, NULL, &h));
      return h;
   }

   Bytes ReadAll(DiskLibHandle h)
   {
      // The 0xEE filling makes bytes that a successful read failed to fill stand out, where a
      // zeroed buffer would look like an empty grain.
      Bytes b(kSectors * 512, 0xEE);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, kSectors, b.data(), NULL, NULL));
      return b;
   }

   void WriteGrain(DiskLibHandle h, uint64_t grain, const Bytes &data)
   {
      // A failed ASSERT leaves only this helper; Fill and the tests that call it carry on with the
      // next statement.
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Write(h, grain * kGrain, kGrain, data.data(), NULL, NULL));
   }

   /* Six grains written backwards, two of them overwritten with zeros. */
   void Fill(DiskLibHandle h)
   {
      // The test in the condition decrements, so the unsigned g runs 5 to 0 without wrapping.
      // Grains 100, 80, 60, 40, 20 and 0 are written in that order, with pattern seeds 0x65 down
      // to 0x60, which leaves defragmentation something to reorder.
      for (uint64_t g = 6; g-- > 0;) {
         WriteGrain(h, g * 20, Pattern(kGrain, (uint8_t)(0x60 + g)));
      }
      // Grains 20 and 80 already have space in the file, so the zeros leave them allocated but
      // droppable: the tests expect six grains after a defragment and four after a shrink.
      WriteGrain(h, 20, Bytes(kGrain * 512, 0));
      WriteGrain(h, 80, Bytes(kGrain * 512, 0));
   }
};

TEST_F(DiskLibShrink, RootsAndChildrenReadBackTheSameData)
{
   struct Case {
      const char *name;
      bool child;
      int op;   /* -1 defragment, else the shrink mode */
      uint64_t grainsLeft;
   } cases[] = {
      {"root in place", false, 1, 4},  {"root by copy", false, 0, 4},
      {"root defragmented", false, -1, 6}, {"child by copy", true, 2, 4},
      {"child defragmented", true, -1, 6},
   };
   // The parent has to exist before the child cases open their chain; they pass the same 0x11
   // together with "p".
   FlatDisk("p", kSectors, 0x11, 1);
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh disk for each case, so that no case starts from a file an earlier one has already
      // compacted.
      std::string name = "d" + std::to_string(n++);
      if (c.child) {
         SparseDisk(name, kSectors, 0x22, "p", 0x11);
      } else {
         SparseDisk(name, kSectors, 0x22);
      }
      DiskLibHandle h = OpenDisk(name);
      ASSERT_NE(nullptr, h);
      Fill(h);
      Bytes before = ReadAll(h);
      if (c.op < 0) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Defragment(h, NULL, NULL));
      } else {
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Shrink(h, NULL, NULL, NULL, NULL, (uint32_t)c.op));
      }
      EXPECT_EQ(before, ReadAll(h));
      // The size is measured after the close, and the second read goes through a new handle, so it
      // depends on what reached the files and not on tables the first handle kept in memory.
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      EXPECT_EQ((kOverHead + c.grainsLeft * kGrain) * 512, ReadFileBytes(File(name)).size());

      h = OpenDisk(name);
      ASSERT_NE(nullptr, h);
      EXPECT_EQ(before, ReadAll(h));
      DiskLib_Close(h);
   }
}

/*
 * The operation ends in big-job mode's opposite: afterwards a table that
 * changes reaches the disk at once again (here "noDelay" against the big
 * job's "delayToFlush"), also when the shrink ended inside the call.
 */
TEST_F(DiskLibShrink, TheCallbackFormAnswersAsyncAndEndsTheBigJobMode)
{
   // The normal and the big-job policies must differ, or the table check below could not tell
   // which mode the chain is in.
   DiskLib_Options()->gtWritePolicy = 0;
   DiskLib_Options()->rgtWritePolicy = 0;
   DiskLib_Options()->bigJobGTWritePolicy = 1;
   DiskLib_Options()->bigJobRGTWritePolicy = 1;
   struct Case {
      const char *name;
      bool callback;
      uint32_t mode;
      // The outcome in either form. With a callback, even the refused mode 9 returns
      // DISKLIBERR_ASYNC from the call and hands DISKLIBERR_INVAL to the callback.
      uint32_t error;
   } cases[] = {
      {"synchronous", false, 1, DISKLIBERR_SUCCESS},
      {"with a callback", true, 0, DISKLIBERR_SUCCESS},
      {"refused, with a callback", true, 9, DISKLIBERR_INVAL},
      {"refused", false, 9, DISKLIBERR_INVAL},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string name = "m" + std::to_string(n++);
      SparseDisk(name, kSectors, 0x22);
      DiskLibHandle h = OpenDisk(name);
      ASSERT_NE(nullptr, h);
      Fill(h);
      IOResult done;
      DiskLibError err = DiskLib_Shrink(h, NULL, NULL, c.callback ? RecordIO : NULL,
                                        c.callback ? &done : NULL, c.mode);
      if (c.callback) {
         EXPECT_EQ(DISKLIBERR_ASYNC, err);
         // Nothing waits here: the callback must have run exactly once by the time the call
         // returns.
         EXPECT_EQ(1, done.calls);
         err = done.result;
      }
      EXPECT_EQ(c.error, DISKLIB_ERROR_KIND(err));

      /* With a callback: a synchronous write would drain, and a drain flushes. */
      Bytes data = Pattern(kGrain, 0x77);
      IOResult written;
      // Fill stops at grain 100, so grain 200 is new and its write has to change a table entry.
      ASSERT_EQ(DISKLIBERR_ASYNC,
                DiskLib_Write(h, 200 * kGrain, kGrain, data.data(), RecordIO, &written));
      ASSERT_EQ(1, written.calls);
      // Read while the disk is still open, so that a flush at close cannot hide a table that was
      // held back.
      Bytes file = ReadFileBytes(File(name));
      uint32_t entry = 0;
      // A table holds 128 entries of 4 bytes. Grain 200 is therefore entry 72 of the second table,
      // at byte 6 * 512 + 72 * 4 = 3360.
      memcpy(&entry, &file[(kGT0 + 1) * 512 + (200 - 128) * 4], 4);
      EXPECT_NE(0u, entry) << "the table waits for a flush: the big-job mode stayed";
      DiskLib_Close(h);
   }
}

/*
 * A child made by the library over a base full of data: zeros written over
 * the parent's data must go on hiding it after the copy dropped their
 * grains, and the in-place shrink is refused.
 */
TEST_F(DiskLibShrink, AChildMadeOnTopOfADiskShrinksAndStillHidesItsParent)
{
   const uint64_t grain = 128;
   std::string base = Path("base.rkdk"), child = Path("child.rkdk");
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.adapterType = DISK_ADAPTER_LSILOGIC;
   params.fileName = base.c_str();
   params.capacity = kSectors;
   params.grainSize = grain;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&params, NULL, NULL));
   DiskLibHandle h = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(base.c_str(), 0, NULL, &h));
   // The base has data in each of its 2048 / 128 = 16 grains, so a zero grain lost from the child
   // would let the parent's pattern show through.
   Bytes all = Pattern(kSectors, 0x10);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, 0, kSectors, all.data(), NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(base.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h));
   // No capacity or grain size is given for the child, yet the size check at the end counts on
   // grains of 128 sectors.
   DiskLibCreateParam childParams = {};
   childParams.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   childParams.fileName = child.c_str();
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_CreateChild(h, &childParams));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(child.c_str(), DISKLIB_OPEN_CHAIN, NULL, &h));
   /* Grains 5, 2 and 9 with data, 7 and 3 zeros over the parent's data. */
   for (uint64_t g : {5, 7, 2, 3, 9}) {
      Bytes data = g == 7 || g == 3 ? Bytes(grain * 512, 0) : Pattern(grain, (uint8_t)(0x80 + g));
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, g * grain, grain, data.data(), NULL, NULL));
   }
   Bytes before = ReadAll(h);
   // Checks that the zeros hide the parent before anything is shrunk; otherwise the later
   // comparisons would only preserve a wrong image.
   EXPECT_EQ(Bytes(grain * 512, 0), Bytes(before.begin() + 7 * grain * 512,
                                          before.begin() + 8 * grain * 512));
   uint64_t sizeBefore = ReadFileBytes(child).size();

   EXPECT_EQ(DISKLIBERR_INVAL,
             DISKLIB_ERROR_KIND(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 1)));
   // The refused shrink must leave the data as it was, since the same handle goes on to the
   // copying shrink.
   EXPECT_EQ(before, ReadAll(h));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 0));
   EXPECT_EQ(before, ReadAll(h));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Defragment(h, NULL, NULL));
   EXPECT_EQ(before, ReadAll(h));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   // Exactly the zero grains 7 and 3 are gone: 2 * 128 * 512 = 131072 bytes less than before.
   EXPECT_EQ(sizeBefore - 2 * grain * 512, ReadFileBytes(child).size());

   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(child.c_str(), DISKLIB_OPEN_CHAIN, NULL, &h));
   EXPECT_EQ(before, ReadAll(h));
   DiskLib_Close(h);
}

/* Grains decrypt with their own disk sector wherever a move or a copy puts them. */
TEST_F(DiskLibShrink, EncryptedGrainsReadBackAfterEveryOperation)
{
   KeySafeUserRing *ring = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddPassword(ring, "alice-pw"));
   DiskLibEncryptionInfo *enc = DiskLibEncryptionInfo_Create(true);
   ASSERT_NE(nullptr, enc);
   // The same ring serves both opens below, so enc is destroyed only at the end of the test.
   DiskLibEncryptionInfo_SetUserRing(enc, ring);
   std::string name = Path("secret.rkdk");
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.adapterType = DISK_ADAPTER_LSILOGIC;
   params.fileName = name.c_str();
   params.capacity = kSectors;
   params.grainSize = kGrain;
   params.encryption = enc;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&params, NULL, NULL));

   DiskLibHandle h = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(name.c_str(), 0, ring, &h));
   Fill(h);
   Bytes before = ReadAll(h);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Defragment(h, NULL, NULL));
   EXPECT_EQ(before, ReadAll(h));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 1));
   EXPECT_EQ(before, ReadAll(h));
   /* Grains in a new order again, then copied. */
   WriteGrain(h, 3, Pattern(kGrain, 0x33));
   WriteGrain(h, 1, Pattern(kGrain, 0x31));
   // The expected image is patched by hand instead of being read again, so a wrong result from the
   // two writes is caught as well. Each temporary pattern lives until its statement ends, which
   // keeps the iterator valid during the copy.
   std::copy_n(Pattern(kGrain, 0x33).begin(), kGrain * 512, before.begin() + 3 * kGrain * 512);
   std::copy_n(Pattern(kGrain, 0x31).begin(), kGrain * 512, before.begin() + 1 * kGrain * 512);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 0));
   EXPECT_EQ(before, ReadAll(h));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(name.c_str(), 0, ring, &h));
   EXPECT_EQ(before, ReadAll(h));
   DiskLib_Close(h);
   DiskLibEncryptionInfo_Destroy(enc);
}

TEST_F(DiskLibShrink, UnknownHandlesAreRefused)
{
   // A zeroed structure that did not come from DiskLib_Open; both calls must answer with an error
   // instead of working on it.
   DiskLibHandleStruct fake = {};
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_KIND(DiskLib_Defragment(&fake, NULL, NULL)));
   EXPECT_EQ(DISKLIBERR_INVAL,
             DISKLIB_ERROR_KIND(DiskLib_Shrink(&fake, NULL, NULL, NULL, NULL, 0)));
}

}  // namespace
