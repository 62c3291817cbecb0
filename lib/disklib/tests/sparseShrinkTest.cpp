/*
 * sparseShrinkTest.cpp --
 *
 *    Shrinking and defragmenting sparse extents through the chain: the
 *    in-place shrink (which grains go, where the file is cut, what a crash
 *    during the moves leaves), the copy into a new file (zero grains
 *    dropped or marked, the extent object kept, a crash at the rename),
 *    the refusals, fragmentation and the allocation bitmap.
 */

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "bitvector.h"
#include "childProcess.h"
#include "lockHolder.h"
#include "sparseExtentFixture.h"

namespace {

const uint64_t kSectors = 2048;     /* two tables of 128 grains */
const uint64_t kOverHead = 8;       /* sectors in front of the first grain */
const uint64_t kGT0 = 5;            /* sector of the first table */

/* Grains written in file order: kinds[k] 'D' data or 'Z' only zeros, at disk grain grains[k]. */
struct Layout {
   std::string kinds;
   std::vector<uint64_t> grains;

   size_t DataGrains() const { return (size_t)std::count(kinds.begin(), kinds.end(), 'D'); }
};

class SparseShrink : public SparseFixture {
protected:
   std::string File(const std::string &name) { return Path(name + "-s001.rkdk"); }

   /* Writes the layout; zeros go over data already there, so the grain stays allocated. */
   void Fill(DiskChain *chain, const Layout &layout)
   {
      for (size_t k = 0; k < layout.kinds.size(); k++) {
         ASSERT_EQ(DISKLIBERR_SUCCESS,
                   Write(chain, layout.grains[k] * kGrain, Pattern(kGrain, (uint8_t)(0x40 + k * 9)))
                      .result);
      }
      for (size_t k = 0; k < layout.kinds.size(); k++) {
         if (layout.kinds[k] == 'Z') {
            ASSERT_EQ(DISKLIBERR_SUCCESS,
                      Write(chain, layout.grains[k] * kGrain, Bytes(kGrain * 512, 0)).result);
         }
      }
   }

   Bytes ReadAll(DiskChain *chain)
   {
      Bytes out;
      EXPECT_EQ(DISKLIBERR_SUCCESS, Read(chain, 0, kSectors, &out).result);
      return out;
   }

   DiskLink *Top(DiskChain *chain) { return chain->firstLink->link; }

   /* Allocated grains of the top link, as its fragmentation count has them. */
   uint64_t Allocated(DiskChain *chain, uint64_t *fragmented = NULL)
   {
      uint64_t f = 0, t = 0;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLink_Ops(Top(chain))->getFragmentation(Top(chain), &f, &t));
      if (fragmented != NULL) {
         *fragmented = f;
      }
      return t;
   }

   DiskLibError Shrink(DiskChain *chain, int mode, DiskLibProgressFunc progress = NULL,
                       void *progressData = NULL)
   {
      IOResult r;
      DiskLibError err =
         DiskChain_Ops_Chain.shrink(chain, progress, progressData, RecordIO, &r, mode);
      if (err != DISKLIBERR_ASYNC) {
         return err;
      }
      EXPECT_EQ(1, r.calls);
      return r.result;
   }

   DiskLibError Defragment(DiskChain *chain)
   {
      IOResult r;
      DiskLibError err = DiskChain_Ops_Chain.defragment(chain, NULL, NULL, RecordIO, &r);
      if (err != DISKLIBERR_ASYNC) {
         return err;
      }
      EXPECT_EQ(1, r.calls);
      return r.result;
   }

   /* A child "c" over a flat parent "p" whose sectors hold their number + 1. */
   DiskChain *ChildOverFlat()
   {
      FlatDisk("p", kSectors, 0x11, 1);
      SparseDisk("c", kSectors, 0x22, "p", 0x11);
      return OpenOK("c.rkdk");
   }
};

TEST_F(SparseShrink, InPlaceGivesUpZeroGrainsMovesTheHighestDownAndCutsTheFile)
{
   const Layout layouts[] = {
      {"DDZZ", {0, 1, 2, 3}},
      {"ZDZD", {5, 1, 7, 3}},
      {"DZZD", {9, 200, 4, 130}},
      {"ZZZ", {1, 2, 3}},
      {"D", {255}},
      {"Z", {17}},
      {"ZDDDZDZZD", {20, 140, 3, 0, 255, 60, 61, 2, 128}},
   };
   int n = 0;
   for (const Layout &layout : layouts) {
      SCOPED_TRACE(layout.kinds);
      std::string name = "r" + std::to_string(n++);
      SparseDisk(name, kSectors, 0x10 + n);
      DiskChain *chain = OpenOK(name + ".rkdk");
      ASSERT_NE(nullptr, chain);
      Fill(chain, layout);
      Bytes before = ReadAll(chain);

      ASSERT_EQ(DISKLIBERR_SUCCESS, Shrink(chain, 1));
      EXPECT_EQ(before, ReadAll(chain));
      EXPECT_EQ(layout.DataGrains(), Allocated(chain));
      /* Still writable: a new grain goes to the new end. */
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(chain, 100 * kGrain, Pattern(kGrain, 0xA0)).result);
      std::copy_n(Pattern(kGrain, 0xA0).begin(), kGrain * 512, before.begin() + 100 * kGrain * 512);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));

      EXPECT_EQ((kOverHead + (layout.DataGrains() + 1) * kGrain) * 512,
                ReadFileBytes(File(name)).size());
      chain = OpenOK(name + ".rkdk");   /* the open's check finds nothing to repair */
      ASSERT_NE(nullptr, chain);
      EXPECT_EQ(before, ReadAll(chain));
      Close(chain);
   }
}

TEST_F(SparseShrink, InPlaceSetsTheEntriesOfZeroGrainsToZero)
{
   SparseDisk("r", kSectors, 0x10);
   DiskChain *chain = OpenOK("r.rkdk");
   ASSERT_NE(nullptr, chain);
   Fill(chain, Layout{"DDZZ", {0, 1, 2, 3}});
   ASSERT_EQ(DISKLIBERR_SUCCESS, Shrink(chain, 1));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));
   Bytes file = ReadFileBytes(File("r"));
   EXPECT_EQ(kOverHead, Get32(file, kGT0 * 512));
   EXPECT_EQ(kOverHead + kGrain, Get32(file, kGT0 * 512 + 4));
   EXPECT_EQ(0u, Get32(file, kGT0 * 512 + 8));
   EXPECT_EQ(0u, Get32(file, kGT0 * 512 + 12));
   EXPECT_EQ((kOverHead + 2 * kGrain) * 512, file.size());
}

/*
 * Each crash state is the file before the shrink plus what the log holds
 * up to a cut (writes after the cut's last sync by a coin).  The shrink
 * never changes what the disk reads, so every state must read exactly as
 * before: a place written before the entry that left it is on disk would
 * hand one grain another's data.
 */
TEST_F(SparseShrink, ACrashDuringTheMovesLeavesEveryGrainReadable)
{
   const Layout layout = {"ZDZDZZDDZDZD", {3, 9, 140, 1, 250, 7, 130, 0, 64, 200, 2, 131}};
   for (uint32_t policy : {0u, 1u}) {
      SCOPED_TRACE(policy);
      DiskLib_Options()->gtWritePolicy = policy;
      DiskLib_Options()->rgtWritePolicy = policy;
      std::string name = "k" + std::to_string(policy);
      SparseDisk(name, kSectors, 0x30);
      DiskChain *chain = OpenOK(name + ".rkdk");
      ASSERT_NE(nullptr, chain);
      Fill(chain, layout);
      Bytes expected = ReadAll(chain);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));
      Bytes initial = ReadFileBytes(File(name));
      Bytes descriptor = ReadFileBytes(Path(name + ".rkdk"));

      AIOFault_Reset();
      chain = OpenOK(name + ".rkdk");
      ASSERT_NE(nullptr, chain);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Shrink(chain, 1));
      ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));
      size_t length = AIOFault_LogLength();
      ASSERT_GT(initial.size(), ReadFileBytes(File(name)).size()) << "the file was cut";

      int states = 0;
      for (size_t cut = 0; cut <= length; cut++) {
         for (uint32_t variant = 0; variant < 2; variant++) {
            std::mt19937 pick((uint32_t)(cut * 2 + variant));
            ASSERT_TRUE(WriteFileBytes(File(name), CrashState(File(name), initial, cut, pick)));
            ASSERT_TRUE(WriteFileBytes(Path(name + ".rkdk"), descriptor));
            bool repaired = false;
            chain = OpenRepaired(name, kSectors, &repaired);
            ASSERT_NE(nullptr, chain) << "cut " << cut;
            ASSERT_EQ(expected, ReadAll(chain)) << "after a crash at log entry " << cut << " of "
                                                << length;
            Close(chain);
            states++;
         }
      }
      EXPECT_LT(60, states);
   }
}

TEST_F(SparseShrink, CopyingDropsZeroGrainsOfARootAndMarksThoseOfAChild)
{
   const Layout layout = {"ZDZDDZ", {9, 3, 140, 1, 200, 0}};
   struct Case {
      const char *name;
      bool child;
      int mode;
   } cases[] = {{"root", false, 0}, {"child", true, 2}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DiskChain *chain = NULL;
      std::string name = c.child ? "c" : "r";
      if (c.child) {
         chain = ChildOverFlat();
      } else {
         SparseDisk(name, kSectors, 0x10);
         chain = OpenOK(name + ".rkdk");
      }
      ASSERT_NE(nullptr, chain);
      Fill(chain, layout);
      Bytes before = ReadAll(chain);
      DiskExtent *extent = Top(chain)->firstExtent->extent;

      capture.Clear();
      ASSERT_EQ(DISKLIBERR_SUCCESS, Shrink(chain, c.mode));
      EXPECT_EQ(extent, Top(chain)->firstExtent->extent) << "the link keeps its extent object";
      EXPECT_EQ(before, ReadAll(chain));
      EXPECT_EQ(layout.DataGrains(), Allocated(chain));
      EXPECT_FALSE(File_Exists((File(name) + ".dfgshkgrw-tmp").c_str()));
      EXPECT_EQ(c.child, capture.Log().find("Bumped sparse version to 2.") != std::string::npos);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));

      Bytes file = ReadFileBytes(File(name));
      EXPECT_EQ((kOverHead + layout.DataGrains() * kGrain) * 512, file.size());
      EXPECT_EQ(c.child ? 2u : 1u, Get32(file, 4)) << "version";
      EXPECT_EQ(c.child, (Get32(file, 8) & SPARSEFLAG_ZEROED_GTE) != 0);
      /* Grains in disk order: grain 1 (data) first, grain 0 (zeros) dropped or marked. */
      EXPECT_EQ(c.child ? 1u : 0u, Get32(file, kGT0 * 512));
      EXPECT_EQ(kOverHead, Get32(file, kGT0 * 512 + 4));
      chain = OpenOK(name + ".rkdk");
      ASSERT_NE(nullptr, chain);
      EXPECT_EQ(before, ReadAll(chain));
      Close(chain);
   }
}

bool
CountProgress(void *data, uint64_t done, uint64_t total)
{
   std::pair<uint64_t, uint64_t> *last = static_cast<std::pair<uint64_t, uint64_t> *>(data);
   *last = {done, total};
   return true;
}

bool
Cancel(void *, uint64_t, uint64_t)
{
   return false;
}

/* An open that took the disk's lock holds it for the defragment too: a stale copy goes. */
TEST_F(SparseShrink, DefragmentUnderTheOpensOwnLockRemovesAStaleCopy)
{
   SparseDisk("r", kSectors, 0x10);
   DiskChain *chain = OpenOK("r.rkdk", DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_LOCK);
   ASSERT_NE(nullptr, chain);
   Fill(chain, Layout{"DDZDD", {4, 3, 2, 1, 0}});
   Bytes before = ReadAll(chain);
   ASSERT_TRUE(WriteFileBytes(File("r") + ".dfgshkgrw-tmp", Bytes(512, 0x5A)));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Defragment(chain));
   EXPECT_EQ(before, ReadAll(chain));
   EXPECT_FALSE(File_Exists((File("r") + ".dfgshkgrw-tmp").c_str()));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));
}

TEST_F(SparseShrink, DefragmentKeepsEveryGrainInDiskOrderAndTheFileItsName)
{
   SparseDisk("r", kSectors, 0x10);
   DiskChain *chain = OpenOK("r.rkdk");
   ASSERT_NE(nullptr, chain);
   /* Written backwards: no grain follows its neighbour in the file. */
   Fill(chain, Layout{"DDZDD", {4, 3, 2, 1, 0}});
   Bytes before = ReadAll(chain);
   uint64_t fragmented = 0;
   EXPECT_EQ(5u, Allocated(chain, &fragmented));
   EXPECT_EQ(4u, fragmented);
   /* A copy a crash left behind goes before the new one is made... */
   ASSERT_TRUE(WriteFileBytes(File("r") + ".dfgshkgrw-tmp", Bytes(512, 0x5A)));
   {
      /* ...but not while another process holds the disk's lock: then it is that run's. */
      LockHolder holder(File("r"));
      ASSERT_TRUE(holder.Holding());
      EXPECT_NE(DISKLIBERR_SUCCESS, Defragment(chain));
      EXPECT_NE(std::string::npos, capture.Log().find("is in use"));
      EXPECT_EQ(Bytes(512, 0x5A), ReadFileBytes(File("r") + ".dfgshkgrw-tmp"));
      EXPECT_EQ(before, ReadAll(chain));
      EXPECT_EQ(0, holder.Die());
   }

   ASSERT_EQ(DISKLIBERR_SUCCESS, Defragment(chain));
   EXPECT_EQ(before, ReadAll(chain));
   EXPECT_EQ(5u, Allocated(chain, &fragmented)) << "zero grains are kept";
   EXPECT_EQ(0u, fragmented);
   EXPECT_NE(std::string::npos, capture.Log().find("FRAGMENTATION=0% ngt=2 ngf=0 nga=5"));
   EXPECT_FALSE(File_Exists((File("r") + ".dfgshkgrw-tmp").c_str()));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(chain, 50 * kGrain, Pattern(kGrain, 0xB0)).result);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));

   Bytes file = ReadFileBytes(File("r"));
   EXPECT_EQ((kOverHead + 6 * kGrain) * 512, file.size());
   for (uint32_t g = 0; g < 5; g++) {
      EXPECT_EQ(kOverHead + g * kGrain, Get32(file, kGT0 * 512 + g * 4)) << "grain " << g;
   }
   chain = OpenOK("r.rkdk");
   ASSERT_NE(nullptr, chain);
   std::copy_n(Pattern(kGrain, 0xB0).begin(), kGrain * 512, before.begin() + 50 * kGrain * 512);
   EXPECT_EQ(before, ReadAll(chain));
}

TEST_F(SparseShrink, ProgressRunsToTheTotalAndACancelLeavesTheDiskAsItWas)
{
   for (int mode : {0, 1}) {
      SCOPED_TRACE(mode);
      std::string name = "r" + std::to_string(mode);
      SparseDisk(name, kSectors, 0x10);
      DiskChain *chain = OpenOK(name + ".rkdk");
      ASSERT_NE(nullptr, chain);
      Fill(chain, Layout{"ZDZD", {5, 1, 7, 3}});
      Bytes before = ReadAll(chain);

      EXPECT_EQ(DISKLIBERR_CANCELLED, DISKLIB_ERROR_KIND(Shrink(chain, mode, Cancel, NULL)));
      EXPECT_EQ(before, ReadAll(chain));
      EXPECT_FALSE(File_Exists((File(name) + ".dfgshkgrw-tmp").c_str()));

      std::pair<uint64_t, uint64_t> last = {0, 0};
      ASSERT_EQ(DISKLIBERR_SUCCESS, Shrink(chain, mode, CountProgress, &last));
      EXPECT_EQ(before, ReadAll(chain));
      EXPECT_LT(0u, last.second);
      EXPECT_EQ(last.second, last.first);
      Close(chain);
   }
}

TEST_F(SparseShrink, RefusedShrinksChangeNothing)
{
   struct Case {
      const char *name;
      bool child;
      bool markingRoot;
      int mode;
      uint32_t error;
      const char *logged;
   } cases[] = {
      {"in place in a child", true, false, 1, DISKLIBERR_INVAL,
       "SHRINK_IN_PLACE not implemented for child links."},
      {"unknown mode", false, false, 7, DISKLIBERR_INVAL, "invalid mode parameter."},
      {"copy of a version 2 root", false, true, 0, DISKLIBERR_NOTSUPPORTED,
       "is not shrunk by copying"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DiskLib_Options()->gtWritePolicy = 0;
      std::string name = c.child ? "c" : std::string("r") + c.name[0];
      if (c.child) {
         FlatDisk("p", kSectors, 0x11, 1);
         SparseDisk(name, kSectors, 0x22, "p", 0x11);
      } else {
         SparseDisk(name, kSectors, 0x10);
      }
      if (c.markingRoot) {
         Bytes file = ReadFileBytes(File(name));
         file[4] = 2;
         file[8] |= SPARSEFLAG_ZEROED_GTE;
         ASSERT_TRUE(WriteFileBytes(File(name), file));
      }
      DiskChain *chain = OpenOK(name + ".rkdk");
      ASSERT_NE(nullptr, chain);
      Fill(chain, Layout{"ZD", {1, 0}});
      Bytes before = ReadAll(chain);
      Bytes file = ReadFileBytes(File(name));
      capture.Clear();
      EXPECT_EQ(c.error, DISKLIB_ERROR_KIND(Shrink(chain, c.mode)));
      EXPECT_NE(std::string::npos, capture.Log().find(c.logged)) << capture.Log();
      EXPECT_EQ(file, ReadFileBytes(File(name)));
      EXPECT_EQ(before, ReadAll(chain));
      Close(chain);
   }
   /* A disk opened read-only is not shrunk at all. */
   DiskChain *chain = OpenOK("ru.rkdk", DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(nullptr, chain);
   EXPECT_EQ(DISKLIBERR_RDONLY, DISKLIB_ERROR_KIND(Shrink(chain, 1)));
}

bool
CrashBeforeRename(const char *, const char *)
{
   _exit(0);
}

bool
CrashAfterRename(const char *from, const char *to)
{
   if (File_Rename(from, to)) {
      _exit(0);
   }
   return false;
}

/* The process dies at the rename that puts a copy in place: the disk reads whole either way. */
TEST_F(SparseShrink, ACrashAtTheRenameOfACopyLeavesTheOldOrTheNewDisk)
{
   struct Case {
      const char *name;
      bool (*rename)(const char *, const char *);
      bool copyLeft;
   } cases[] = {{"before", CrashBeforeRename, true}, {"after", CrashAfterRename, false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string name = std::string("c") + c.name;
      FlatDisk("p", kSectors, 0x11, 1);
      SparseDisk(name, kSectors, 0x22, "p", 0x11);
      DiskChain *chain = OpenOK(name + ".rkdk");
      ASSERT_NE(nullptr, chain);
      Fill(chain, Layout{"ZDDZD", {200, 3, 9, 1, 140}});
      Bytes before = ReadAll(chain);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));

      ChildResult r = RunInChild([&] {
         SparseExtent_SetRenameForTest(c.rename);
         DiskChain *inChild = NULL;
         if (DISKLIB_FAILED(Open(name + ".rkdk", DISKLIB_OPEN_CHAIN, &inChild))) {
            _exit(2);
         }
         Shrink(inChild, 0);
         _exit(3);   /* the rename never came */
      });
      ASSERT_TRUE(r.exited) << r.err;
      ASSERT_EQ(0, r.status) << r.err;
      EXPECT_EQ(c.copyLeft, File_Exists((File(name) + ".dfgshkgrw-tmp").c_str()));

      chain = OpenOK(name + ".rkdk");
      ASSERT_NE(nullptr, chain);
      EXPECT_EQ(before, ReadAll(chain));
      EXPECT_EQ(c.copyLeft ? 5u : 3u, Allocated(chain));
      /* The next shrink clears what is left and ends where the crashed one would have. */
      ASSERT_EQ(DISKLIBERR_SUCCESS, Shrink(chain, 0));
      EXPECT_EQ(before, ReadAll(chain));
      EXPECT_EQ(3u, Allocated(chain));
      EXPECT_FALSE(File_Exists((File(name) + ".dfgshkgrw-tmp").c_str()));
      Close(chain);
   }
}

TEST_F(SparseShrink, AllocationBitmapMarksAllocatedGrainsInUnits)
{
   FlatDisk("p", kSectors, 0x11, 1);
   SparseDisk("c", kSectors, 0x22, "p", 0x11);
   Bytes file = ReadFileBytes(File("c"));
   file[4] = 2;
   file[8] |= SPARSEFLAG_ZEROED_GTE;
   ASSERT_TRUE(WriteFileBytes(File("c"), file));
   DiskChain *chain = OpenOK("c.rkdk");
   ASSERT_NE(nullptr, chain);
   Fill(chain, Layout{"DD", {1, 130}});
   /* Zeros over the parent's data become a zeroed grain, which takes no room. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(chain, 5 * kGrain, Bytes(kGrain * 512, 0)).result);
   DiskExtent *extent = Top(chain)->firstExtent->extent;

   struct Case {
      uint64_t unit;
      std::vector<uint32_t> bits;
   } cases[] = {{0, {1, 130}}, {kGrain, {1, 130}}, {kGrain / 2, {2, 3, 260, 261}}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.unit);
      BitVector *bits = BitVector_Alloc(600);
      uint64_t overhead = 0;
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskExtent_Ops(extent)->getAllocationBitmap(extent, c.unit, bits, &overhead));
      EXPECT_EQ(kOverHead, overhead);
      std::vector<uint32_t> set;
      for (uint32_t b = 0; b < bits->numBits; b++) {
         if (BitVector_Test(bits, b)) {
            set.push_back(b);
         }
      }
      EXPECT_EQ(c.bits, set);
      BitVector_Free(bits);
   }
   BitVector *bits = BitVector_Alloc(32);
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_KIND(DiskExtent_Ops(extent)->getAllocationBitmap(
                                  extent, 2 * kGrain, bits, NULL)));
   BitVector_Free(bits);
}

}  // namespace
