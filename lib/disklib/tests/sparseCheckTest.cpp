/*
 * sparseCheckTest.cpp --
 *
 *    The hosted sparse checker and its repair on one small golden image:
 *    two tables of 128 entries, grains of 8 sectors, three grains in use.
 *    Each corruption is checked for its exact classification and flags,
 *    repaired when it can be, and checked again: the second check finds
 *    nothing new and a stale repair changes nothing.
 */

#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "aiomgrFault.h"
#include "diskLibCheck.h"
#include "fileBytes.h"
#include "fileIO.h"
#include "logCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

/*
 * The golden layout: header 0, RGD 1, RGT 2-3, GD 4, GT 5-6, overHead 8;
 * grain A at 8 ([0][0]), B at 16 ([1][5]), C at 24 ([0][3]).
 */
const size_t kSector = 512;
const uint32_t kA = 8, kB = 16, kC = 24;

// Stores `v` in host byte order, so the images built here assume a little-endian machine. memcpy
// is used because `at` need not be aligned; the four bytes must already be inside `b`.
void
Put32(Bytes &b, size_t at, uint32_t v)
{
   memcpy(&b[at], &v, 4);
}

uint32_t
Get32(const Bytes &b, size_t at)
{
   uint32_t v;
   memcpy(&v, &b[at], 4);
   return v;
}

// Byte position of entry `e` of table `t` in the main copy, for the golden layout only. Entry
// [1][5] is at 6 * 512 + 20 = 3092.
size_t
GteAt(uint32_t t, uint32_t e)
{
   return (5 + t) * kSector + e * 4;
}

// The same entry in the redundant copy, three sectors earlier: [1][5] is at 3 * 512 + 20 = 1556.
size_t
RgteAt(uint32_t t, uint32_t e)
{
   return (2 + t) * kSector + e * 4;
}

// Sets an entry and its redundant copy, which are equal in a sound image that has redundant
// metadata. Different values make the mismatches the checker has to classify.
void
SetPair(Bytes &b, uint32_t t, uint32_t e, uint32_t gte, uint32_t rgte)
{
   Put32(b, GteAt(t, e), gte);
   Put32(b, RgteAt(t, e), rgte);
}

// The grain lands at the current end of the image, so the order of calls decides its sector: the 8
// sectors of metadata put the first at 8 and the next at 16 and 24, and a fourth, added by some
// cases, at 32. The image must end on a grain boundary when this is called.
void
AddGrain(Bytes &b, uint8_t fill)
{
   b.insert(b.end(), 8 * kSector, fill);
}

/* Without redundant metadata: flag bit 1 clear and every redundant entry 0. */
void
NonRedundant(Bytes &b)
{
   Put32(b, 8, 0x1);
   memset(&b[2 * kSector], 0, 2 * kSector);
}

// Holds the golden image and at most one open file. `ext` borrows `handle` and `header`, which
// Close releases, so it may be used only between an Open and the next Close. Tests alter a copy of
// `golden`, open it, run Check and then the repair, and read the file back after closing it.
class SparseCheck : public ::testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/sparsechk.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      ASSERT_TRUE(AIOMgr_Init());
      ASSERT_TRUE(AIOFault_Register());
      *DiskLib_Options() = DiskLib_DefaultOptions;
      MakeGolden();
   }
   void TearDown() override
   {
      Close();
      AIOMgr_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   std::string Path() const { return dir + "/disk-s001.rkdk"; }

   // Lets the library write the empty layout and then adds grains and entries by hand, so the
   // metadata is what the library really makes. An ASSERT here ends only this helper and not the
   // test that relies on the image.
   void MakeGolden()
   {
      DiskLibExtentCreateParam p = {};
      p.backingFile = "disk-s001.rkdk";
      p.type = DISK_EXTENT_SPARSE;
      // 2048 sectors are two tables of 128 entries with 8 sectors to a grain.
      p.length = 2048;
      p.sparse.grainSize = 8;
      p.sparse.sparseLegacyType = DISK_SPARSE_NEW;
      AIOMgrHandle *h = NULL;
      ASSERT_EQ(AIOMGR_SUCCESS, AIOMgr_Open(&h, Path().c_str(),
                                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                            FILEIO_OPEN_CREATE_EMPTY, NULL));
      ASSERT_EQ(DISKLIBERR_SUCCESS, SparseCreate_WriteLayout(h, &p, 128, true));
      // The file is closed before it is read back as bytes, and nothing is written through this
      // handle later.
      AIOMgr_Close(h);
      golden = ReadFileBytes(Path());
      ASSERT_EQ(8 * kSector, golden.size());
      ASSERT_EQ(6u, Get32(golden, 4 * kSector + 4));   /* GD[1]: the layout assumed here */
      AddGrain(golden, 'A');
      AddGrain(golden, 'B');
      AddGrain(golden, 'C');
      // The entry order differs from the file order: the last grain, C, belongs to table 0 and B,
      // before it, to table 1. A repair that moves the last grain must therefore find its owner
      // through the tables.
      SetPair(golden, 0, 0, kA, kA);
      SetPair(golden, 1, 5, kB, kB);
      SetPair(golden, 0, 3, kC, kC);
   }

   // Replaces the file with `b` and opens it. Pass AIOFAULT_NAME as `backEnd` to count, log or
   // fail the I/O of the check and the repair; NULL uses the default back end.
   void Open(const Bytes &b, const char *backEnd = NULL)
   {
      Close();
      ASSERT_TRUE(WriteFileBytes(Path(), b));
      OpenFile(backEnd);
   }
   /* Opens the file as it stands for the checker. */
   void OpenFile(const char *backEnd = NULL)
   {
      Close();
      struct stat st;
      ASSERT_EQ(0, stat(Path().c_str(), &st));
      ASSERT_EQ(AIOMGR_SUCCESS, AIOMgr_Open(&handle, Path().c_str(),
                                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                            FILEIO_OPEN, backEnd));
      ASSERT_EQ(DISKLIBERR_SUCCESS, SparseHeader_Read(handle, 0, &header));
      ext.fileName = "disk-s001.rkdk";
      ext.handle = handle;
      ext.header = header;
      // Rounds down to whole sectors: the golden 32 sectors plus 100 stray bytes still give 32.
      ext.endOfFile = (uint64_t)st.st_size / kSector;
   }
   // May be called again with nothing open, as Open followed by OpenFile does: the handle is
   // tested, free accepts NULL, and both pointers are reset so that nothing is released twice.
   void Close()
   {
      if (handle != NULL) {
         AIOMgr_Close(handle);
         handle = NULL;
      }
      free(header);
      header = NULL;
   }

   // Clears the result and the captured log first, so what a test reads afterwards comes from this
   // check alone. The caller gets `st` and has to free it when it is not null.
   DiskLibError Check(DiskLibCheckResult *res, SparseCheckState **st)
   {
      memset(res, 0, sizeof *res);
      capture.Clear();
      uint64_t eof = ext.endOfFile;
      DiskLibError err = SparseChecker_Check(&ext, res, st);
      EXPECT_EQ(eof, ext.endOfFile) << "the end of file is restored";
      return err;
   }

   /* The repair refuses with `err`, and the file holds `want` afterwards. */
   void ExpectRepairRefused(SparseCheckState *st, DiskLibError err, const Bytes &want)
   {
      // Takes over `st` and frees it, so the caller must not use it again. The file is closed
      // before its bytes are compared.
      ASSERT_NE(nullptr, st);
      EXPECT_EQ(err, SparseChecker_Repair(&ext, st));
      SparseChecker_Free(st);
      Close();
      EXPECT_EQ(want, ReadFileBytes(Path())) << "a refused repair writes nothing";
   }

   std::string dir;
   Bytes golden;
   AIOMgrHandle *handle = NULL;
   SparseExtentHeader *header = NULL;
   SparseCheckExtent ext = {};
   LogCapture capture;
};

// Expected values of the four result flags, in the order the cases list them. The type is four
// bytes without padding, which the memcmp of two Flags further down depends on.
struct Flags {
   uint8_t needsRepair, unrepairable, damage, headerUnusable;
};

// One damaged image and what should become of it. `corrupt` and `repaired` are applied to separate
// copies of the golden image, so `repaired` has to describe the whole difference that remains,
// including any part of the damage the repair leaves in place.
struct Case {
   const char *name;
   std::function<void(Bytes &)> corrupt;
   std::vector<std::string> lines;   /* each must appear in the log */
   Flags flags;
   /* What the repair leaves (from golden); none: the case is unrepairable. */
   std::function<void(Bytes &)> repaired;
};

// Stands for a repair that gives back the golden image exactly. It has to be a real function,
// since an empty one marks the case as unrepairable.
void
Keep(Bytes &)
{
}

TEST_F(SparseCheck, SoundImageHasNoState)
{
   for (bool redundant : {true, false}) {
      Bytes b = golden;
      if (!redundant) {
         NonRedundant(b);
      }
      Open(b);
      DiskLibCheckResult res;
      // Starts as a non-null value, so finding null afterwards proves that the check set it.
      SparseCheckState *st = reinterpret_cast<SparseCheckState *>(1);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
      EXPECT_EQ(nullptr, st);
      EXPECT_EQ(0, res.needsRepair + res.unrepairable + res.damage + res.headerUnusable);
      EXPECT_EQ("", LogCapture::Log() + LogCapture::Warnings());
      Close();
      EXPECT_EQ(b, ReadFileBytes(Path())) << "a check writes nothing";
   }
}

TEST_F(SparseCheck, CorruptionsAreClassifiedRepairedAndStayRepaired)
{
   const std::string n = "DISKLIB-SPARSECHK: [disk-s001.rkdk] ";
   // Log lines read [table][entry] entry/copy. With redundant metadata the two letters class these
   // two values: Z is zero, G a grain in the file, X a value inside the metadata or a claim that
   // lost, E one beyond the end, and D a grain claimed more than once. A 2 marks copies naming
   // different grains. Sector 40 counts as beyond the end because the golden file has 32 sectors.
   const Case cases[] = {
      {"excess bytes", [](Bytes &b) { b.insert(b.end(), 100, 'x'); },
       {n + "100 excess bytes at end of file\n"}, {1, 0, 0, 0}, Keep},
      {"ZG on a clean disk", [](Bytes &b) { Put32(b, GteAt(0, 0), 0); },
       {n + "GT Error (ZG): [0][0] 0/8\n", n + "Resolving [0][0] = 8\n"}, {1, 0, 1, 0}, Keep},
      {"ZG after an interrupted write",
       [](Bytes &b) {
          // The damage is the same as in the case before, but byte 72 marks the header unclean. A
          // mismatch is then what an interrupted write leaves and is not reported as damage. The
          // repair keeps the mark, so the expected image has it too.
          Put32(b, GteAt(0, 0), 0);
          b[72] = 1;
       },
       {n + "GT Error (ZG): [0][0] 0/8\n", n + "Resolving [0][0] = 8\n"}, {1, 0, 0, 0},
       [](Bytes &b) { b[72] = 1; }},
      {"GZ", [](Bytes &b) { Put32(b, RgteAt(1, 5), 0); },
       {n + "GT Error (GZ): [1][5] 16/0\n", n + "Resolving [1][5] = 16\n"}, {1, 0, 1, 0}, Keep},
      {"XZ", [](Bytes &b) { SetPair(b, 1, 7, 4, 0); },
       {n + "GT Error (XZ): [1][7] 4/0\n", n + "Resolving [1][7] = 0\n"}, {1, 0, 1, 0}, Keep},
      {"XG inside the metadata", [](Bytes &b) { SetPair(b, 0, 3, 4, kC); },
       {n + "GT Error (XG): [0][3] 4/24\n", n + "Resolving [0][3] = 24\n"}, {1, 0, 1, 0}, Keep},
      {"EE beyond the end", [](Bytes &b) { SetPair(b, 1, 9, 800, 800); },
       {n + "GT Error (EE): [1][9] 800/800\n", n + "Resolving [1][9] = 0\n"}, {1, 0, 1, 0},
       Keep},
      {"EZ", [](Bytes &b) { SetPair(b, 1, 9, 40, 0); },
       {n + "GT Error (EZ): [1][9] 40/0\n", n + "Resolving [1][9] = 0\n"}, {1, 0, 1, 0}, Keep},
      {"directory entry moved", [](Bytes &b) { Put32(b, 4 * kSector + 4, 99); },
       {n + "Invalid GD or RGD [1]: 99,3 vs. 6,3\n"}, {1, 0, 1, 0}, Keep},
      {"orphan filled by the last grain", [](Bytes &b) { SetPair(b, 0, 0, 0, 0); },
       {n + "Grain #0 @8 is orphaned.\n", n + "1 orphan(s) detected\n"}, {1, 0, 1, 0},
       [](Bytes &b) {
          // Clearing [0][0] leaves grain A without an owner. The last grain, C, moves from sector
          // 24 down to 8, both copies of [0][3] follow it, and the file shrinks from 32 to 24
          // sectors.
          SetPair(b, 0, 0, 0, 0);
          SetPair(b, 0, 3, kA, kA);
          memset(&b[kA * kSector], 'C', 8 * kSector);
          b.resize(24 * kSector);
       }},
      {"orphan at the end", [](Bytes &b) { AddGrain(b, 'D'); },
       {n + "Grain #3 @32 is orphaned.\n", n + "1 orphan(s) detected\n"}, {1, 0, 1, 0}, Keep},
      {"damaged entry naming a later pair's grain",
       [](Bytes &b) { SetPair(b, 0, 5, kB, 0); },
       {n + "Grain #1 @16 is pointed to by multiple GTEs\n", n + "GT Error (DZ): [0][5] 16/0\n",
        n + "GT Error (DD): [1][5] 16/16\n", n + "GT Error (XZ): [0][5] 16/0\n",
        n + "Resolving [0][5] = 0\n"},
       {1, 0, 1, 0}, Keep},
      {"damaged copy naming an earlier pair's grain",
       [](Bytes &b) { SetPair(b, 1, 8, 0, kA); },
       {n + "GT Error (DD): [0][0] 8/8\n", n + "GT Error (ZD): [1][8] 0/8\n",
        n + "GT Error (ZX): [1][8] 0/8\n", n + "Resolving [1][8] = 0\n"},
       {1, 0, 1, 0}, Keep},
      {"copies naming a shared and a free grain",
       [](Bytes &b) {
          // The entry names the new grain at 32, which nobody else claims, while its copy names
          // grain A, which [0][0] owns with both copies. The unshared value wins and is written to
          // both copies.
          AddGrain(b, 'D');
          SetPair(b, 1, 8, 32, kA);
       },
       {n + "GT Error (GD): [1][8] 32/8\n", n + "Resolving [1][8] = 32\n"}, {1, 0, 1, 0},
       [](Bytes &b) {
          AddGrain(b, 'D');
          SetPair(b, 1, 8, 32, 32);
       }},
      {"move cut short between the tables",
       [](Bytes &b) {
          // The grain at 32 has the same contents as C at 24, so either copy would be right. The
          // repair keeps the table's value, and the duplicate grain becomes an orphan that is cut
          // off. In the GG2 case below the contents differ, and the check refuses to choose.
          AddGrain(b, 'C');
          Put32(b, RgteAt(0, 3), 32);
       },
       {n + "GT Error (GG2): [0][3] 24/32\n", n + "Resolving [0][3] = 24\n",
        n + "Grain #3 @32 is named by no entry after the repair.\n",
        n + "1 orphan(s) detected\n"},
       {1, 0, 1, 0}, Keep},
      {"shared grain",
       [](Bytes &b) { SetPair(b, 1, 6, kA, kA); },
       {n + "Grain #0 @8 is pointed to by multiple GTEs\n", n + "GT Error (DD): [0][0] 8/8\n",
        n + "GT Error (DD): [1][6] 8/8\n", n + "Unable to resolve the claims on grain #0\n",
        n + "Grain #0 is shared by 2 sound entries; a copy of the disk gives each its own\n"},
       {1, 1, 1, 0}, nullptr},
      {"shared grain without redundant metadata",
       [](Bytes &b) {
          // With no redundant tables there is no second copy to tell which of the two claims on
          // grain A is right, so the conflict cannot be settled.
          NonRedundant(b);
          Put32(b, GteAt(1, 6), kA);
       },
       {n + "GT Error (DD): [1][6] 8/0\n", n + "Unable to resolve the claims on grain #0\n"},
       {1, 1, 1, 0}, nullptr},
      {"shared grain with a losing claim",
       [](Bytes &b) {
          // Of the three claims on grain A, [1][7] has a zero copy and loses, so it is resolved to
          // 0. The claims of [0][0] and [1][6] are backed by both copies, and that pair still
          // makes the image unrepairable.
          SetPair(b, 1, 6, kA, kA);
          SetPair(b, 1, 7, kA, 0);
       },
       {n + "GT Error (DZ): [1][7] 8/0\n", n + "Resolving [1][7] = 0\n",
        n + "Unable to resolve the claims on grain #0\n"},
       {1, 1, 1, 0}, nullptr},
      {"non-zero redundant entry without redundant metadata",
       [](Bytes &b) {
          // Without redundant metadata the redundant tables must hold only zeros. The repair
          // clears the stray 5, so the expected image is the plain non-redundant one.
          NonRedundant(b);
          Put32(b, RgteAt(0, 9), 5);
       },
       {n + "Non-zero RGTE[0][9]=5\n"}, {1, 0, 1, 0}, NonRedundant},
      {"text-mode line ends", [](Bytes &b) { b[75] = 0x0A; },
       {n + "The file appears to have been copied in text mode, with newline conversion.\n"},
       {1, 1, 0, 1}, nullptr},
      {"GG2", [](Bytes &b) { AddGrain(b, 'D'); Put32(b, RgteAt(0, 3), 32); },
       {n + "GT Error (GG2): [0][3] 24/32\n", "DISKLIB-SPUTIL: ===== Extent dump (disk-s001.rkdk) =====\n",
        "DISKLIB-SPARSECHK:  This is bug 34624.\n"},
       {1, 1, 1, 0}, nullptr},
      {"two winning claims",
       [](Bytes &b) {
          // With [0][0] this makes three claims on grain A, each backed by both copies.
          SetPair(b, 1, 6, kA, kA);
          SetPair(b, 1, 7, kA, kA);
       },
       {n + "Unable to resolve the claims on grain #0\n"}, {1, 1, 1, 0}, nullptr},
      {"DD2", [](Bytes &b) { SetPair(b, 1, 6, kA, kB); },
       {n + "GT Error (DD2): [1][6] 8/16\n"}, {1, 1, 1, 0}, nullptr},
      {"EX", [](Bytes &b) { SetPair(b, 1, 9, 800, 5); },
       {n + "GT Error (EX): [1][9] 800/5\n"}, {1, 1, 1, 0}, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Bytes bad = golden;
      c.corrupt(bad);
      Open(bad);
      DiskLibCheckResult res;
      SparseCheckState *st = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
      std::string log = LogCapture::Log();
      for (const std::string &line : c.lines) {
         // Looks for the line anywhere in the log: neither the order of the lines nor extra ones
         // are checked here.
         EXPECT_NE(std::string::npos, log.find(line)) << line << "in\n" << log;
      }
      EXPECT_EQ(c.flags.needsRepair, res.needsRepair);
      EXPECT_EQ(c.flags.unrepairable, res.unrepairable);
      EXPECT_EQ(c.flags.damage, res.damage);
      EXPECT_EQ(c.flags.headerUnusable, res.headerUnusable);
      if (c.flags.headerUnusable) {
         EXPECT_EQ(std::string::npos, log.find("GT Error")) << "no table is read";
      }
      // An unrepairable image must still give a state, and the repair has to turn it down with
      // INVAL before it writes anything.
      if (!c.repaired) {
         ExpectRepairRefused(st, DISKLIBERR_INVAL, bad);
         continue;
      }
      ASSERT_NE(nullptr, st) << "a check that asks for a repair gives the repair its data";
      ASSERT_EQ(DISKLIBERR_SUCCESS, SparseChecker_Repair(&ext, st));
      // The expected image starts from the golden one and not from the damaged one, so damage the
      // repair fails to undo shows up as a difference.
      Bytes want = golden;
      c.repaired(want);
      Bytes after = ReadFileBytes(Path());
      EXPECT_EQ(want, after) << "the repair gives the expected image";
      // The repair keeps the caller's end of file current when it cuts the file, which lets the
      // next check run on the same handle.
      EXPECT_EQ(after.size() / kSector, ext.endOfFile);

      DiskLibCheckResult again;
      SparseCheckState *st2 = NULL;
      // Runs on the still open file with the `ext` the repair has just used, so values the repair
      // left stale there would show as new findings.
      ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&again, &st2));
      EXPECT_EQ(nullptr, st2) << LogCapture::Log();
      SparseChecker_Free(st2);
      EXPECT_EQ(0, again.needsRepair + again.damage + again.unrepairable);
      EXPECT_EQ("", LogCapture::Log());
      /* The old state no longer matches the file: a second repair is refused. */
      EXPECT_EQ(DISKLIBERR_INVALIDDISK, SparseChecker_Repair(&ext, st));
      // The repair does not free the state, even when it succeeds; the same `st` has just been
      // passed to it twice, and the caller releases it.
      SparseChecker_Free(st);
      Close();
      EXPECT_EQ(after, ReadFileBytes(Path())) << "a second repair changes nothing";
   }
}


// The 8-byte header fields begin at offsets such as 12 and 20, which are not aligned for a 64-bit
// store, hence the memcpy.
void
Put64(Bytes &b, size_t at, uint64_t v)
{
   memcpy(&b[at], &v, 8);
}

// Changes one or two header fields of a sound image at a time. Outcomes range from no finding,
// through a noted unknown flag, to a repair that is refused; in no case may the log hold a grain
// table error.
TEST_F(SparseCheck, HeaderFields)
{
   const std::string n = "DISKLIB-SPARSECHK: [disk-s001.rkdk] ";
   struct HeaderCase {
      const char *name;
      size_t offset;
      uint64_t value;
      // Size of the field in bytes. Any width other than 4 is written as 8 bytes, so a wrong value
      // here would overwrite the neighbouring field.
      int width;
      const char *line;   /* NULL: the header passes */
      bool unusable;
      // Some faults need two fields: descriptor offset 1 with size 2 covers sectors 1 and 2, where
      // the redundant directory and its first table lie. 0 can stand for none because no case
      // changes the start of the file. Cases that leave these members out get zeros.
      size_t offset2;     /* a second 8-byte field, when not 0 */
      uint64_t value2;
      // Shows that the check goes on after its first finding. With grains of 12 sectors, the
      // 32-sector file has 32 mod 12 = 8 sectors left over, which are the 4096 excess bytes.
      const char *also;   /* a second line the check must write */
   } cases[] = {
      {"flags 7", 8, 7, 4, NULL, false},
      {"unknown flag", 8, 0xB, 4, "Unknown flags: 0000000b -ok\n", false},
      {"capacity 2^32", 12, 1ull << 32, 8, "Invalid capacity: 4294967296\n", true},
      {"grain 4", 20, 4, 8, "Invalid grainsize: 4\n", true},
      {"grain 12", 20, 12, 8, "Invalid grainsize: 12\n", true, 0, 0,
       "4096 excess bytes at end of file\n"},
      {"grain 4 and rgdOffset 0", 20, 4, 8, "Invalid grainsize: 4\n", true, 48, 0,
       "Invalid rgdOffset 0\n"},
      {"descriptor offset without size", 28, 1, 8, "Invalid descriptor offset (1) or size (0)\n",
       false},
      {"384 entries per table", 44, 384, 4, "Invalid numGTEsPerGT 384\n", true},
      {"no entries per table, gdOffset beyond the file", 44, 0, 4, "Invalid numGTEsPerGT 0\n",
       true, 56, 40, "Invalid gdOffset 40\n"},
      {"rgdOffset 0", 48, 0, 8, "Invalid rgdOffset 0\n", true},
      {"gdOffset beyond the file", 56, 30, 8, "Invalid gdOffset 30\n", true},
      {"directories overlap", 56, 2, 8, "Overlapping metadata or invalid overHead 8\n", true},
      {"overHead inside the tables", 64, 0, 8, "Overlapping metadata or invalid overHead 0\n",
       true},
      {"overHead off the grain boundary", 64, 12, 8,
       "Overlapping metadata or invalid overHead 12\n", true},
      {"descriptor over the directories", 28, 1, 8,
       "Overlapping metadata or invalid overHead 8\n", true, 36, 2},
   };
   for (const HeaderCase &c : cases) {
      SCOPED_TRACE(c.name);
      Bytes b = golden;
      if (c.width == 4) {
         Put32(b, c.offset, (uint32_t)c.value);
      } else {
         Put64(b, c.offset, c.value);
      }
      if (c.offset2 != 0) {
         Put64(b, c.offset2, c.value2);
      }
      Open(b);
      DiskLibCheckResult res;
      SparseCheckState *st = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
      std::string log = LogCapture::Log();
      EXPECT_EQ(std::string::npos, log.find("GT Error")) << log;
      // A passing header must leave the log wholly empty, not merely free of one message.
      if (c.line == NULL) {
         EXPECT_EQ(nullptr, st);
         EXPECT_EQ("", log);
         continue;
      }
      EXPECT_NE(std::string::npos, log.find(n + c.line)) << log;
      if (c.also != NULL) {
         EXPECT_NE(std::string::npos, log.find(n + c.also)) << log;
      }
      // An invalid field does not always make the header unusable: a descriptor offset without a
      // size leaves it usable, though it still cannot be repaired.
      EXPECT_EQ(c.unusable, res.headerUnusable != 0);
      // Offset 8 is the flags word. The flags case that passes has already left the loop, so only
      // the unknown flag gets here.
      bool unknownFlagOnly = c.offset == 8;
      if (unknownFlagOnly) {
         EXPECT_EQ(nullptr, st) << "an unknown flag alone is only noted";
         EXPECT_EQ(0, res.needsRepair);
         continue;
      }
      EXPECT_EQ(1, res.needsRepair);
      EXPECT_EQ(1, res.unrepairable);
      ExpectRepairRefused(st, DISKLIBERR_INVAL, b);
   }
}

TEST_F(SparseCheck, DisabledCheckerFindsNothing)
{
   Bytes b = golden;
   // Grain A becomes an orphan, which an enabled checker reports, so the empty result below comes
   // from the option and not from a sound image.
   SetPair(b, 0, 0, 0, 0);
   Open(b);
   // The options are shared by the whole process. SetUp puts the defaults back, so this does not
   // reach the tests that follow.
   DiskLib_Options()->disableSparseChecker = true;
   DiskLibCheckResult res;
   SparseCheckState *st = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
   EXPECT_EQ(nullptr, st);
   EXPECT_EQ(0, res.needsRepair);
   EXPECT_EQ("DISKLIB-SPARSECHK:  Sparse checker has been disabled\n", LogCapture::Warnings());
}

TEST_F(SparseCheck, ReadFailuresEndTheCheckWithoutState)
{
   const AIOMgrError eio = AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO);
   /* Reads in order: header, GD, RGD, the run of tables, the run of copies. */
   const struct {
      uint64_t read;
      const char *warning;
   } cases[] = {
      {2, "Couldn't read GD"},
      {3, "Couldn't read RGD"},
      {4, "Couldn't read GT"},
      {5, "Couldn't read RGT"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.warning);
      Open(golden, AIOFAULT_NAME);
      // Opening the file has already read the header through this back end. After the reset, the
      // check's own header read is number 1 and the directory read number 2, as the table above
      // counts them.
      AIOFault_Reset();
      AIOFault_FailNth(AIOFAULT_READ, c.read, eio);
      DiskLibCheckResult res;
      // Non-null on purpose: a failed check must itself set the state to null, or a caller would
      // go on to free or repair with a stray pointer.
      SparseCheckState *st = reinterpret_cast<SparseCheckState *>(1);
      EXPECT_TRUE(DISKLIB_FAILED(Check(&res, &st)));
      EXPECT_EQ(nullptr, st);
      EXPECT_NE(std::string::npos, LogCapture::Warnings().find(c.warning));
      Close();
   }
}

TEST_F(SparseCheck, RepairRefusesAChangedFile)
{
   Bytes bad = golden;
   Put32(bad, GteAt(0, 0), 0);
   Open(bad);
   DiskLibCheckResult res;
   SparseCheckState *st = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
   /* Someone else writes a grain table entry between check and repair. */
   Bytes changed = bad;
   // The changed entry is in table 1, while the repair only needs to fix [0][0] in table 0. The
   // refusal therefore has to come from comparing more than the entries about to be written.
   SetPair(changed, 1, 20, kB, kB);
   // Writes to the same path while the checker's handle is open, so the repair sees the new bytes
   // through its own handle.
   ASSERT_TRUE(WriteFileBytes(Path(), changed));
   ExpectRepairRefused(st, DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0), changed);
}

TEST_F(SparseCheck, RepairMarksTheHeaderUncleanUntilEverythingIsSynced)
{
   Bytes bad = golden;
   SetPair(bad, 0, 0, 0, 0);   /* an orphan: the repair moves a grain and cuts the file */
   const AIOMgrError eio = AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO);

   /* The good run: where the mark, the copy, the table updates and the cut go. */
   Open(bad, AIOFAULT_NAME);
   DiskLibCheckResult res;
   SparseCheckState *st = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
   // Empties the operation log after the check, so its entry 0 is the first change the repair
   // makes.
   AIOFault_Reset();
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseChecker_Repair(&ext, st));
   SparseChecker_Free(st);
   // Copies the records out, because the later AIOFault_Reset starts a new log.
   std::vector<AIOFaultRecord> log;
   for (size_t i = 0; i < AIOFault_LogLength(); i++) {
      log.push_back(*AIOFault_LogEntry(i));
   }
   ASSERT_FALSE(log.empty());
   EXPECT_EQ(AIOFAULT_WRITE, log.front().op);
   EXPECT_EQ(0u, log.front().offset);
   // Byte 72 is the unclean mark. It must be on disk before other changes, hence the sync straight
   // after it: a repair that dies later is then recognised as interrupted.
   EXPECT_EQ(1, log.front().data[72]) << "the first write marks the header unclean";
   EXPECT_EQ(AIOFAULT_SYNC, log[1].op);
   // Zero means not found. That is unambiguous because entry 0 is the write that sets the mark.
   size_t copy = 0, firstTable = 0, cut = 0, lastSync = 0, clean = 0;
   for (size_t i = 0; i < log.size(); i++) {
      // Picks out the steps by offset: sector 8 takes the moved grain, sector 5 is the table
      // holding [0][3], and offset 0 is the header. For the table the first write counts, for the
      // header the last one after entry 0.
      if (log[i].op == AIOFAULT_WRITE && log[i].offset == kA * kSector) {
         copy = i;
      } else if (log[i].op == AIOFAULT_WRITE && log[i].offset == 5 * kSector && !firstTable) {
         firstTable = i;
      } else if (log[i].op == AIOFAULT_SETSIZE) {
         cut = i;
      } else if (log[i].op == AIOFAULT_WRITE && log[i].offset == 0 && i > 0) {
         clean = i;
      }
   }
   // Finds the last sync before the final header write, to show that one lies between the cut and
   // the clean mark.
   for (size_t i = 0; i < clean; i++) {
      lastSync = log[i].op == AIOFAULT_SYNC ? i : lastSync;
   }
   // Looks strictly between the two entries, so neither end can count as the sync itself.
   auto syncBetween = [&](size_t a, size_t b) {
      for (size_t i = a + 1; i < b; i++) {
         if (log[i].op == AIOFAULT_SYNC) {
            return true;
         }
      }
      return false;
   };
   // A step that was not found is still 0 and would make the comparisons below meaningless, so all
   // four must exist first.
   ASSERT_TRUE(copy && firstTable && cut && clean);
   // If the table reached the disk before the grain, a crash between them would leave [0][3]
   // pointing at A's old contents.
   EXPECT_TRUE(copy < firstTable && syncBetween(copy, firstTable))
      << "the grain is synced before a table names it";
   // Until the tables are synced, those on disk may still name sector 24, which the cut removes.
   EXPECT_TRUE(firstTable < cut && syncBetween(firstTable, cut))
      << "the tables are synced before the file is cut";
   EXPECT_TRUE(cut < clean && lastSync > cut) << "the clean header comes last, after a sync";
   EXPECT_EQ(0, log[clean].data[72]);
   // A final sync after the clean header makes the cleared mark itself durable.
   EXPECT_EQ(AIOFAULT_SYNC, log.back().op);

   /* A failure half-way stops the repair and the mark stays. */
   Open(bad, AIOFAULT_NAME);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
   AIOFault_Reset();
   // Fails the cut, which comes after the grain has been copied and the tables updated.
   AIOFault_FailNth(AIOFAULT_SETSIZE, 1, eio);
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_IOMGR, eio), SparseChecker_Repair(&ext, st));
   SparseChecker_Free(st);
   Close();
   Bytes half = ReadFileBytes(Path());
   EXPECT_EQ(1, half[72]);
   // The cut did not happen, so the moved grain's old place is still in the file, now as an orphan
   // for the next repair to drop.
   EXPECT_EQ(golden.size(), half.size());

   /* The next check takes the half-done work as an interrupted write, and a repair finishes it. */
   Open(half);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
   ASSERT_NE(nullptr, st);
   EXPECT_EQ(0, res.damage) << LogCapture::Log();
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseChecker_Repair(&ext, st));
   SparseChecker_Free(st);
   Close();
   Bytes done = ReadFileBytes(Path());
   // The second repair completes the cut: 8 sectors of metadata and two grains.
   EXPECT_EQ(24 * kSector, done.size());
   EXPECT_EQ(kA, Get32(done, GteAt(0, 3)));
   EXPECT_EQ('C', done[kA * kSector]);
   EXPECT_EQ(1, done[72]) << "the header keeps the byte it had when the repair began";
}

/*
 * A repair stopped at each of its writes (every write, sync and size
 * change from that one on fails, as if the process died there) leaves a
 * disk that the next check and repair bring to the same image as an
 * uninterrupted repair.  The damage has an entry to resolve and an
 * orphan, so the stops fall inside the table updates of both, the grain's
 * copy, and between a table and its redundant copy.
 */
TEST_F(SparseCheck, RepairStoppedAtAnyWriteIsFinishedByTheNextRepair)
{
   Bytes bad = golden;
   SetPair(bad, 0, 0, 0, 0);      /* grain A orphaned: C moves into it */
   Put32(bad, GteAt(1, 5), 0);    /* ZG: the table takes B from its copy */
   Bytes want = golden;
   SetPair(want, 0, 0, 0, 0);
   SetPair(want, 0, 3, kA, kA);
   memset(&want[kA * kSector], 'C', 8 * kSector);
   want.resize(24 * kSector);
   const AIOMgrError gone = AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO);
   // The operation codes combine as bits, so one counter runs over writes, syncs and size changes
   // together. Reads are left out because failing them changes nothing on disk.
   const uint32_t changes = AIOFAULT_WRITE | AIOFAULT_SYNC | AIOFAULT_SETSIZE;

   Open(bad, AIOFAULT_NAME);
   DiskLibCheckResult res;
   SparseCheckState *st = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
   // This first, undisturbed run only counts the changes, which sets how many stopping points the
   // loop has to try.
   AIOFault_Reset();
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseChecker_Repair(&ext, st));
   SparseChecker_Free(st);
   const uint64_t steps = AIOFault_Count(changes);
   // Guards against a loop that tests next to nothing: this damage must take at least nine
   // changes.
   ASSERT_LT(8u, steps);

   for (uint64_t stop = 1; stop <= steps; stop++) {
      SCOPED_TRACE("stopped at change " + std::to_string(stop));
      Open(bad, AIOFAULT_NAME);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
      AIOFault_Reset();
      // Fails every change from number `stop` on and not just that one. A repair that carried on
      // after an error would otherwise still get later writes to the disk, which a dead process
      // could not do.
      AIOFault_FailFrom(changes, stop, gone);
      (void)SparseChecker_Repair(&ext, st);
      SparseChecker_Free(st);
      // Takes the injected failures away before the file is closed and used again.
      AIOFault_Reset();
      Close();

      // Opens what the stopped repair left through the default back end. The file is read before
      // Open rewrites it with the same bytes.
      Open(ReadFileBytes(Path()));
      ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
      EXPECT_EQ(0, res.unrepairable) << LogCapture::Log();
      // A null state is allowed, since a stop at one of the last changes can leave an image in
      // which there is nothing more to repair.
      if (st != NULL) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, SparseChecker_Repair(&ext, st)) << LogCapture::Log();
         SparseChecker_Free(st);
      }
      // Whether or not a repair was needed, a further check on the same handle must find nothing.
      ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
      EXPECT_EQ(nullptr, st) << LogCapture::Log();
      SparseChecker_Free(st);
      EXPECT_EQ(0, res.needsRepair + res.damage + res.unrepairable);
      Close();
      Bytes after = ReadFileBytes(Path());
      ASSERT_EQ(want.size(), after.size());
      after[72] = 0;   /* the unclean mark a stopped repair leaves is not the image's */
      EXPECT_EQ(want, after);
   }
}

/* Writes `bytes` at byte `at` of the file, leaving the rest (and its holes) alone. */
void
PatchFile(const std::string &path, uint64_t at, const Bytes &bytes)
{
   // Opened without truncating or creating: only the given bytes are written, so the blocks around
   // them stay unallocated, and a missing file fails the next line.
   int fd = open(path.c_str(), O_WRONLY);
   ASSERT_LE(0, fd);
   EXPECT_EQ((ssize_t)bytes.size(), pwrite(fd, bytes.data(), bytes.size(), (off_t)at));
   close(fd);
}

Bytes
LE32(uint32_t v)
{
   // Gives the bytes in host order, which is little-endian on the machines these images assume.
   Bytes b(4);
   memcpy(&b[0], &v, 4);
   return b;
}

/* The log without the notes the library writes once per process. */
std::string
Findings(const std::string &log)
{
   std::string kept;
   size_t at = 0;
   while (at < log.size()) {
      size_t end = log.find('\n', at);
      end = end == std::string::npos ? log.size() : end + 1;
      // 11 is the length of "NOT_TESTED " with its space. Such a note appears only the first time
      // in a process, so of two equal runs only the first would log it and the logs would differ
      // for no real reason. A last line without a newline is kept like any other.
      if (log.compare(at, 11, "NOT_TESTED ") != 0) {
         kept += log.substr(at, end - at);
      }
      at = end;
   }
   return kept;
}

/* Bytes the file system holds for the file (holes hold none). */
uint64_t
AllocatedBytes(const std::string &path)
{
   struct stat st;
   // st_blocks counts units of 512 bytes whatever the file system's own block size is. A file that
   // cannot be examined counts as 0.
   return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_blocks * 512 : 0;
}

/* Whether this file system leaves holes in a file extended past unwritten bytes. */
bool
KeepsHoles(const std::string &dir)
{
   std::string probe = dir + "/hole-probe";
   int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
   // One byte at offset 1 MiB makes the file a little longer than 1 MiB. If less than 1 MiB is
   // then allocated, the skipped part is a hole. When the probe cannot be opened or written the
   // answer is no, and the test only skips its check on allocation.
   bool extended = fd >= 0 && pwrite(fd, "x", 1, 1 << 20) == 1;
   if (fd >= 0) {
      close(fd);
   }
   bool holes = extended && AllocatedBytes(probe) < (1u << 20);
   unlink(probe.c_str());
   return holes;
}

/*
 * A new extent's grain tables are not written: the file is extended past
 * them.  A check and a repair of such a file find and leave exactly what
 * they find and leave in the same bytes written out in full, whether the
 * file is sound or damaged inside a table that was never written.
 */
TEST_F(SparseCheck, UnwrittenTablesCheckAndRepairAsWrittenZeros)
{
   /*
    * 128 tables of 128 entries, one sector each: header 0, RGD 1,
    * RGT 2-129, GD 130, GT 131-258, overHead 264.  Table 100 lies in
    * the middle of both copies, far from every written block.
    */
   const uint32_t kTables = 128, kOverHead = 264, kT = 100;
   // Byte position of entry `e` of table 100: its main copy is sector 231 and its redundant copy
   // sector 102, so gte(9) is 231 * 512 + 36 = 118308.
   auto gte = [](uint32_t e) { return (131 + kT) * kSector + e * 4; };
   auto rgte = [](uint32_t e) { return (2 + kT) * kSector + e * 4; };
   // The damage works on the path and not on a byte vector, because rewriting the whole file would
   // fill the very holes under test.
   struct DamageCase {
      const char *name;
      std::function<void(const std::string &)> damage;
      Flags flags;
   } cases[] = {
      {"sound", [](const std::string &) {}, {0, 0, 0, 0}},
      {"EE beyond the end",
       [&](const std::string &f) {
          PatchFile(f, gte(9), LE32(800));
          PatchFile(f, rgte(9), LE32(800));
       },
       {1, 0, 1, 0}},
      {"GZ naming a grain",
       [&](const std::string &f) {
          // The grain goes right after the metadata, at sector 264, and extends the file to 272
          // sectors. Only the main copy of [100][5] names it, so the check finds a grain against a
          // zero copy.
          PatchFile(f, kOverHead * kSector, Bytes(8 * kSector, 'A'));
          PatchFile(f, gte(5), LE32(kOverHead));
       },
       {1, 0, 1, 0}},
   };
   struct Outcome {
      Flags flags;
      std::string log;
      Bytes after;
   };
   const bool holes = KeepsHoles(dir);
   for (const DamageCase &c : cases) {
      SCOPED_TRACE(c.name);
      // Index 0 is the run on the file with holes, index 1 the run on the same bytes written out.
      Outcome seen[2];
      for (int written = 0; written < 2; written++) {
         SCOPED_TRACE(written ? "tables written" : "tables left as holes");
         Close();
         // Removes the file of the previous run, so the new one starts without allocated blocks.
         unlink(Path().c_str());
         DiskLibExtentCreateParam p = {};
         p.backingFile = "disk-s001.rkdk";
         p.type = DISK_EXTENT_SPARSE;
         // 128 tables of 128 entries and 8 sectors to a grain: 131072 sectors.
         p.length = kTables * 128 * 8;
         p.sparse.grainSize = 8;
         p.sparse.sparseLegacyType = DISK_SPARSE_NEW;
         AIOMgrHandle *h = NULL;
         ASSERT_EQ(AIOMGR_SUCCESS,
                   AIOMgr_Open(&h, Path().c_str(),
                               FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                               FILEIO_OPEN_CREATE_EMPTY, NULL));
         ASSERT_EQ(DISKLIBERR_SUCCESS, SparseCreate_WriteLayout(h, &p, 128, true));
         AIOMgr_Close(h);
         Bytes created = ReadFileBytes(Path());
         ASSERT_EQ(kOverHead * kSector, created.size());
         // Reads the main tables, sectors 131 to 258, to confirm that the unwritten range reads as
         // zeros.
         ASSERT_EQ(Bytes(kTables * kSector, 0),
                   Bytes(created.begin() + 131 * kSector, created.begin() + 259 * kSector));
         if (written) {
            // Writing back the bytes just read turns the holes into stored zeros without changing
            // the contents.
            ASSERT_TRUE(WriteFileBytes(Path(), created));
         } else if (holes) {
            // One copy of the tables takes 65536 bytes. An allocation below that for the whole
            // file means that neither copy was written in full.
            EXPECT_GT(kTables * kSector, AllocatedBytes(Path())) << "the tables are not written";
         }
         c.damage(Path());
         // OpenFile and not Open, which would write the whole file again and fill the holes.
         OpenFile();
         DiskLibCheckResult res;
         SparseCheckState *st = NULL;
         ASSERT_EQ(DISKLIBERR_SUCCESS, Check(&res, &st));
         seen[written].flags = {res.needsRepair, res.unrepairable, res.damage,
                                res.headerUnusable};
         // Taken before the repair runs, so the two logs compare what the check found and not what
         // the repair wrote.
         seen[written].log = Findings(LogCapture::Log() + LogCapture::Warnings());
         if (st != NULL) {
            EXPECT_EQ(DISKLIBERR_SUCCESS, SparseChecker_Repair(&ext, st));
            SparseChecker_Free(st);
         }
         Close();
         seen[written].after = ReadFileBytes(Path());
      }
      const Flags &f = seen[0].flags;
      // The expected flags are compared for the run with holes only; the memcmp below carries them
      // over to the written run.
      EXPECT_EQ(c.flags.needsRepair, f.needsRepair);
      EXPECT_EQ(c.flags.damage, f.damage);
      EXPECT_EQ(0, f.unrepairable + f.headerUnusable);
      EXPECT_EQ(0, memcmp(&seen[0].flags, &seen[1].flags, sizeof(Flags)));
      EXPECT_EQ(seen[1].log, seen[0].log);
      EXPECT_TRUE(seen[1].after == seen[0].after) << "the repair leaves the same bytes";
   }
}

TEST_F(SparseCheck, DumpsWriteEightEntriesPerLine)
{
   // Ten entries give one full line of eight and a short one of two. The last value is above 2^31
   // and ten digits long, so it would print as negative if taken as signed, and it must stay apart
   // from its neighbour although it is wider than the column.
   uint32_t entries[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 4000000000u};
   capture.Clear();
   SparseUtil_DumpGT(3, 77, entries, 10);
   EXPECT_EQ("DISKLIB-SPUTIL: ****** Dumping Grain Table (3 @ 77)******\n"
             "\n   0:         1        2        3        4        5        6        7        8"
             "\n   8:         9 4000000000\n"
             "DISKLIB-SPUTIL: ****** End of grain table dump ******\n",
             LogCapture::Log());
}

}  // namespace
