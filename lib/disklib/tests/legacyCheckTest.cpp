/*
 * legacyCheckTest.cpp --
 *
 *    The legacy copy-on-write checker and its repair on one small image
 *    written by hand from the format: grains of 8 sectors, three directory
 *    entries (the last one unused), two tables, three grains.  Each case
 *    damages the image, checks what the checker reports and flags, repairs
 *    when it can and checks again.
 */

#include <errno.h>
#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "aiomgrFault.h"
#include "diskLibLegacy.h"
#include "fileBytes.h"
#include "fileIO.h"
#include "logCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one small copy-on-write image in memory, damages chosen fields and runs the legacy
// checker and its repair on the written file. Golden makes the sound image, and Gde and Gte give
// the byte offsets of the entries to damage. The fixture's Open writes and opens the image, Check
// fills `result` and `state`, and a repair then works from that state on the same open file. Close
// has to come before the next image. The file is opened through the fault manager, so a test can
// make a chosen read, write or size query fail and can look at the log of requests.
const size_t kSector = 512;
const AIOMgrError kEio = AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO);
const uint32_t kGrain = 8;

/*
 * Layout (sectors, root at R = 4): header 0-3, root R, table 0 at R+1,
 * grain A at R+5 ([0][0]), grain B at R+13 ([0][1]), table 1 at R+21,
 * grain C at R+25 ([1][3]); the file ends at R+33.  The grains hold zeros,
 * so that a directory laid over a table finds only empty tables there.
 */
struct Layout {
   uint32_t root, gt0, a, b, gt1, c, end;
};

// A table has 512 entries of 4 bytes and so takes 4 sectors, and a grain takes 8. With root 4 this
// gives table 0 at 5, A at 9, B at 17, table 1 at 25, C at 29 and the end at 37; these are the
// numbers the expected messages contain.
Layout
LayoutAt(uint32_t root)
{
   return Layout{root, root + 1, root + 5, root + 13, root + 21, root + 25, root + 33};
}

/* Header fields by their offsets in the format. */
enum : size_t {
   kVersion = 0x04, kFlags = 0x08, kNumSectors = 0x0C, kGrainSize = 0x10, kRootOffset = 0x14,
   kNumRootEntries = 0x18, kFreeSector = 0x1C, kCylinders = 0x20, kHeads = 0x24,
   kSectors = 0x28,
};

// Sound in every field the checker judges. A directory entry covers 512 grains of 8 sectors, so
// three entries make 12288 sectors, and cylinders * heads * sectors gives the same number. The
// third directory entry and the unused table entries stay 0, which means nothing is allocated
// there.
Bytes
Golden(uint32_t root = 4)
{
   Layout l = LayoutAt(root);
   Bytes b(l.end * kSector, 0);
   memcpy(&b[0], "COWD", 4);
   StoreLE32(b, kVersion, 3);
   StoreLE32(b, kFlags, 0x1B);               /* ROOT CHECKCAPABLE BIG VERSIONED */
   StoreLE32(b, kNumSectors, 3 * 512 * kGrain);
   StoreLE32(b, kGrainSize, kGrain);
   StoreLE32(b, kRootOffset, root);
   StoreLE32(b, kNumRootEntries, 3);
   StoreLE32(b, kFreeSector, l.end);
   StoreLE32(b, kCylinders, 3 * 512 * kGrain);
   StoreLE32(b, kHeads, 1);
   StoreLE32(b, kSectors, 1);
   StoreLE32(b, root * kSector + 0, l.gt0);
   StoreLE32(b, root * kSector + 4, l.gt1);
   StoreLE32(b, l.gt0 * kSector + 0, l.a);
   StoreLE32(b, l.gt0 * kSector + 4, l.b);
   StoreLE32(b, l.gt1 * kSector + 3 * 4, l.c);
   return b;
}

// The byte offset in the image, not a sector: entry 2 lies at 4 * 512 + 8 = 2056.
size_t
Gde(uint32_t i, uint32_t root = 4)
{
   return root * kSector + i * 4;
}

// The byte offset of entry `j` in one of the two tables; any `table` other than 0 means table 1.
// Gte(1, 3), the entry of grain C, is 25 * 512 + 12 = 12812.
size_t
Gte(uint32_t table, uint32_t j, uint32_t root = 4)
{
   Layout l = LayoutAt(root);
   return (table == 0 ? l.gt0 : l.gt1) * kSector + j * 4;
}

// With `present` false every line has to be missing instead. The whole log is printed on a
// failure, since the message that came instead is usually what explains it.
void
ExpectLines(const std::string &log, const std::vector<std::string> &lines, bool present = true)
{
   for (const std::string &line : lines) {
      EXPECT_EQ(log.find(line) != std::string::npos, present) << line << "\n" << log;
   }
}

size_t
Count(const std::string &text, const std::string &what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      n++;
   }
   return n;
}

class LegacyCheckTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The library has to be running before the fault manager is registered, and both before Open
      // can name that manager.
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_TRUE(AIOFault_Register());
      char tmpl[] = "/tmp/legacychkXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      path = dir + "/base.rkdk";
   }
   void TearDown() override
   {
      // The order matters: the state and handle go while the library is still up, and the file
      // goes before its directory, which rmdir removes only when empty. The holes option belongs
      // to the whole process, so it is put back for the next test.
      Close();
      DiskLib_Options()->legacyCheckerTolerateHoles = true;
      unlink(path.c_str());
      rmdir(dir.c_str());
      DiskLib_Exit();
   }

   // The file has to exist before it is opened. `header` is copied from the image, and `ext`
   // points to it and to the new handle, so `ext` is valid only until Close and is built again by
   // each Open, writable once more.
   void Open(const Bytes &image)
   {
      WriteFileBytes(path, image);
      ASSERT_EQ(AIOMgr_Open(&handle, path.c_str(),
                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN,
                            AIOFAULT_NAME),
                AIOMGR_SUCCESS);
      memcpy(&header, image.data(), sizeof header);
      ext = LegacyCheckExtent{"base.rkdk", handle, &header, true};
   }
   void Close()
   {
      LegacyChecker_Free(state);
      state = nullptr;
      if (handle != nullptr) {
         AIOMgr_Close(handle);
         handle = nullptr;
      }
   }
   /* The golden image damaged by `damage`, written, opened and checked. */
   Bytes CheckDamaged(const std::function<void(Bytes &)> &damage)
   {
      Bytes image = Golden();
      damage(image);
      Open(image);
      Check();
      return image;
   }
   // Can be called again on the same open file, as after a repair: the earlier state is freed and
   // the result cleared, so that no old finding is taken for a new one. It expects success, so a
   // check that is meant to fail calls the checker directly.
   void Check()
   {
      LegacyChecker_Free(state);
      state = nullptr;
      result = DiskLibCheckResult{};
      ASSERT_EQ(LegacyChecker_Check(&ext, &result, &state), DISKLIBERR_SUCCESS);
   }

   std::string dir, path;
   AIOMgrHandle *handle = nullptr;
   COWDiskHeader header;
   LegacyCheckExtent ext;
   DiskLibCheckResult result;
   LegacyCheckState *state = nullptr;
};

TEST_F(LegacyCheckTest, SoundImageGivesNoStateAndNoFinding)
{
   LogCapture log;
   Open(Golden());
   Check();
   EXPECT_EQ(state, nullptr);
   EXPECT_EQ(result.needsRepair, 0);
   EXPECT_EQ(Count(log.Log(), "DISKLIB-LEGCHK"), 0u) << log.Log();
}

/* What a damaged image reports; flags are needs-repair, unrepairable, damage. */
struct Case {
   const char *name;
   std::function<void(Bytes &)> damage;
   std::vector<std::string> lines;
   std::vector<std::string> absent;
   bool state, needsRepair, unrepairable, damaged;
   uint32_t unambiguous, ambiguous, endHole;
   uint64_t lost;
};

// The offsets follow from the layout. A table at 34 would end at 38 and a grain at 30 at 38, both
// past the end at 37. A grain at 7 lies inside table 0 (5 to 8). A grain at 24 covers 24 to 31,
// and with it the last sector of B and table 1. An entry that can't be valid counts as unambiguous
// and can be cleared; where two plausible entries claim the same sectors, nothing tells which is
// right, so the disk is unrepairable.
const Case kCases[] = {
   {"version 4", [](Bytes &b) { StoreLE32(b, kVersion, 4); },
    {"Invalid header version 4", "Corrupt legacy header", "Dumping legacy header"}, {},
    true, true, true, true, 0, 0, 0, 0},
   {"geometry 1024/16/63 matches",
    [](Bytes &b) {
       // 1024 * 16 * 63 is 1032192, and at 4096 sectors an entry that makes exactly 252 root
       // entries, so the header agrees with itself.
       StoreLE32(b, kCylinders, 1024), StoreLE32(b, kHeads, 16), StoreLE32(b, kSectors, 63);
       StoreLE32(b, kNumSectors, 1032192), StoreLE32(b, kNumRootEntries, 252);
    },
    {}, {"Capacity/Geometry mismatch", "Corrupt legacy header"},
    /* 252 entries take two root sectors, over table 0: found, but not as a header fault */
    true, true, false, false, 1, 0, 0, kGrain},
   {"geometry one sector off",
    [](Bytes &b) {
       StoreLE32(b, kCylinders, 1024), StoreLE32(b, kHeads, 16), StoreLE32(b, kSectors, 63);
       // One sector more than the geometry gives. It needs a 253rd entry, which is set too, so
       // that the geometry is the only thing wrong in the header.
       StoreLE32(b, kNumSectors, 1032193), StoreLE32(b, kNumRootEntries, 253);
    },
    {"Capacity/Geometry mismatch 1032193 vs. 1032192 (1024/16/63)", "Corrupt legacy header"},
    {}, true, true, true, true, 0, 0, 0, 0},
   {"too many root entries for the capacity", [](Bytes &b) { StoreLE32(b, kNumRootEntries, 4); },
    {"Invalid number of root entries: 4", "Corrupt legacy header"}, {},
    true, true, true, true, 0, 0, 0, 0},
   {"grain size 256", [](Bytes &b) { StoreLE32(b, kGrainSize, 256); },
    {"Cannot handle grainSize: 256", "Corrupt legacy header"}, {},
    true, true, true, true, 0, 0, 0, 0},
   {"grain size 0", [](Bytes &b) { StoreLE32(b, kGrainSize, 0); },
    {"Cannot handle grainSize: 0", "Corrupt legacy header"}, {"root entries"},
    true, true, true, true, 0, 0, 0, 0},
   {"child with 70000 root entries",
    [](Bytes &b) { StoreLE32(b, kFlags, 0x1A), StoreLE32(b, kNumRootEntries, 70000); },
    {"Too many root entries: 70000", "Corrupt legacy header", "parentFileName"}, {},
    true, true, true, true, 0, 0, 0, 0},
   {"stale freeSector and unknown flags", [](Bytes &b) {
       // Both values are wrong but harmless: 0x3B is the sound 0x1B with one more bit, printed as
       // 59. They are mentioned in the log, and no state is left.
       StoreLE32(b, kFreeSector, 7), StoreLE32(b, kFlags, 0x3B);
    },
    {"Invalid offset of next sector to allocate: 7 (should be 37) -ok",
     "Invalid flags 59 found"},
    {"Corrupt"}, false, false, false, false, 0, 0, 0, 0},
   {"freeSector 0 with names not \"nothing\"", [](Bytes &b) { StoreLE32(b, kFreeSector, 0); },
    {"Invalid freeSector, non-default node file name and\nnode description in header -ok"},
    {"Corrupt"}, false, false, false, false, 0, 0, 0, 0},
   {"directory entry inside the directory", [](Bytes &b) { StoreLE32(b, Gde(2), 4); },
    {"The root offset [4] points to an invalid block of sectors", "The GDE [2] is invalid (4)",
     "Found 1 unambiguous errors in grain directory"},
    {}, true, true, false, false, 1, 0, 0, kGrain},
   {"table beyond the end of the file", [](Bytes &b) { StoreLE32(b, Gde(2), 34); },
    {"The root offset [34] points to a block of sectors beyond EOF",
     "The GDE [2] is invalid (34)"},
    {}, true, true, false, false, 1, 0, 0, kGrain},
   {"grain inside its own table", [](Bytes &b) { StoreLE32(b, Gte(0, 5), 7); },
    {"The leaf offset [7] points to an invalid block of sectors",
     "The GTE [5] in GT [0] is invalid (7)", "Found 1 unambiguous errors in GT [0]",
     "Found unambiguous errors in 1 leafBlocks"},
    {}, true, true, false, false, 1, 0, 0, kGrain},
   {"grain running past the end", [](Bytes &b) { StoreLE32(b, Gte(1, 9), 30); },
    {"The leaf offset [30] points to a block of sectors beyond EOF",
     "The GTE [9] in GT [1] is invalid (30)"},
    {}, true, true, false, false, 1, 0, 0, kGrain},
   {"two grains at one sector", [](Bytes &b) { StoreLE32(b, Gte(1, 4), 29); },
    {"Block [1][3] and [1][4] point to same offset (29)",
     "The GTE [3] of block [1] and GTE [4] of block [1] overlap (29 and 29)",
     "Unrepairable disk due to ambiguous errors"},
    {"hole of"}, true, true, true, false, 0, 2, 0, 0},
   {"a grain over a table", [](Bytes &b) { StoreLE32(b, Gte(0, 2), 24); },
    {"The GTE [2] of block [0] and the GDE [1] overlap (24 and 25)",
     "Unrepairable disk due to ambiguous errors"},
    {}, true, true, true, false, 0, 3, 0, 0},
   {"two entries name one table", [](Bytes &b) { StoreLE32(b, Gde(2), 25); },
    {"The GDEs [1] and [2] overlap with the same GT (25 and 25)",
     "Block [1][3] and [2][3] point to same offset (29)"},
    {}, true, true, true, false, 0, 4, 0, 0},
   {"one grain more than the last",
    [](Bytes &b) { b.resize(b.size() + kGrain * kSector, 0xEE); },
    {"Repairable hole of 8 sectors after the last block."},
    {"Unrepairable"}, true, true, false, false, 1, 0, 8, 8},
};

TEST_F(LegacyCheckTest, DamagedImagesReportWhatTheyHold)
{
   for (const Case &c : kCases) {
      SCOPED_TRACE(c.name);
      // A new capture for each case, so that a line from an earlier image can't satisfy this one.
      LogCapture log;
      Bytes image = CheckDamaged(c.damage);
      ExpectLines(log.Log(), c.lines);
      ExpectLines(log.Log(), c.absent, false);
      // Has to hold before the block below, which reads the state's counts.
      ASSERT_EQ(state != nullptr, c.state);
      EXPECT_EQ(result.needsRepair, c.needsRepair);
      EXPECT_EQ(result.unrepairable, c.unrepairable);
      EXPECT_EQ(result.damage, c.damaged);
      EXPECT_EQ(result.lostSectors, c.lost);
      /* One result, one dump, however many reasons make it unrepairable. */
      EXPECT_LE(Count(log.Log(), "****** Dumping legacy header"), 1u);
      if (c.unrepairable) {
         EXPECT_EQ(Count(log.Log(), "****** Dumping legacy header"), 1u);
      }
      if (state != nullptr) {
         EXPECT_EQ(state->unambiguousErrors, c.unambiguous);
         EXPECT_EQ(state->ambiguousErrors, c.ambiguous);
         EXPECT_EQ(state->endHole, c.endHole);
         if (c.unrepairable) {
            // Repair has to refuse by itself, without relying on its caller to look at the flag,
            // and the file must stay the same to the byte.
            EXPECT_EQ(LegacyChecker_Repair(&ext, state), DiskLib_MakeError(DISKLIBERR_INVAL, 0));
            EXPECT_EQ(ReadFileBytes(path), image) << "an unrepairable image was changed";
         }
      }
      // Frees the state and closes the file before the next case writes its image over the same
      // path.
      Close();
   }
}

TEST_F(LegacyCheckTest, HeaderDumpPrintsTheFieldsInFileOrder)
{
   LogCapture log;
   Bytes image = Golden();
   // The sound flags 0x1B plus 0x04, the bit that is printed as INCONSISTENT.
   StoreLE32(image, kFlags, 0x1F);
   memcpy(&image[0x428], "alice", 5);
   memset(&image[0x464], 'd', 512);   /* no NUL: the dump stops at the field's end */
   memcpy(&image[0x668], "ide", 3);
   COWDiskHeader h;
   // No file is opened here; the dump works on the structure alone.
   memcpy(&h, image.data(), sizeof h);
   SparseUtil_DumpLegacyHeader("base.rkdk", &h);
   std::string expected = std::string("****** Dumping legacy header of \"base.rkdk\" ******\n"
                                      "\tmagicNumber: 0x44574f43 (COWD)\n"
                                      "\tversion: 3\n"
                                      "\tflags: 0x1f : ROOT BIG VERSIONED CHECKCAPABLE "
                                      "INCONSISTENT\n"
                                      "\tnumSectors: 12288\n"
                                      "\tgrainSize: 8\n"
                                      "\trootOffset: 4\n"
                                      "\tnumRootEntries: 3\n"
                                      "\tfreeSector (useless): 37\n"
                                      "\t  cylinders: 12288\n"
                                      "\t  heads: 1\n"
                                      "\t  sectors: 1\n"
                                      "\tgeneration: 0\n"
                                      "\tname: alice\n"
                                      "\tdescription: ") +
                          std::string(512, 'd') +
                          "\n\tsavedGeneration: 0\n"
                          "\tdriveType: ide\n";
   // Only the start of the log is compared, up to the drive type. The fields after it are not
   // checked, except for the last one and the closing line, which are looked for below.
   EXPECT_EQ(log.Log().substr(0, expected.size()), expected);
   // The whole dump goes out as warnings and nothing as plain log.
   EXPECT_EQ(log.Warnings(), log.Log());
   EXPECT_NE(log.Log().find("\ttoolsVersion: 0\n****** end of legacy header dump ******\n"),
             std::string::npos);
}

TEST_F(LegacyCheckTest, RepairClearsInvalidEntriesAndTheSecondCheckIsClean)
{
   struct Repair {
      const char *name;
      std::function<void(Bytes &)> damage;
      std::vector<std::string> lines;
      std::function<void(const Bytes &)> after;
   };
   // Each case gives the damage, the lines the repair logs and a check of the repaired bytes. The
   // checks also look at sound entries beside the damaged ones, so a repair that cleared too much
   // would show.
   const Repair cases[] = {
      {"directory entry", [](Bytes &b) { StoreLE32(b, Gde(2), 4); },
       {"Clearing GDE [2]", "Repaired 1 unambiguous errors in the grain directory."},
       [](const Bytes &b) {
          EXPECT_EQ(LoadLE32(b, Gde(2)), 0u);
          // Table 1's entry shares the directory sector with the cleared one and has to survive
          // its being written back.
          EXPECT_EQ(LoadLE32(b, Gde(1)), 25u);
       }},
      {"three entries of one table",
       [](Bytes &b) {
          // 6 and 7 lie inside table 0 itself, and 1000 is far beyond the end at 37. All three are
          // in one table, which a repair writing entry by entry would write three times.
          StoreLE32(b, Gte(0, 5), 6), StoreLE32(b, Gte(0, 6), 7), StoreLE32(b, Gte(0, 7), 1000);
       },
       {"Clearing GTE [5] in GT [0]", "Clearing GTE [6] in GT [0]",
        "Clearing GTE [7] in GT [0]"},
       [](const Bytes &b) {
          EXPECT_EQ(LoadLE32(b, Gte(0, 0)), 9u);
          EXPECT_EQ(LoadLE32(b, Gte(0, 1)), 17u);
          for (uint32_t j : {5u, 6u, 7u}) {
             EXPECT_EQ(LoadLE32(b, Gte(0, j)), 0u);
          }
       }},
      {"end hole", [](Bytes &b) { b.resize(b.size() + kGrain * kSector, 0xEE); }, {},
       [](const Bytes &b) { EXPECT_EQ(b.size(), 37 * kSector); }},
   };
   for (const Repair &c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      CheckDamaged(c.damage);
      ASSERT_NE(state, nullptr);
      ASSERT_FALSE(result.unrepairable);
      // Clears the request log after the check, so that the count below covers the repair alone.
      AIOFault_Reset();
      ASSERT_EQ(LegacyChecker_Repair(&ext, state), DISKLIBERR_SUCCESS);
      ExpectLines(log.Log(), c.lines);
      /* Each damaged table is read and written once, whole. */
      uint64_t tableWrites = 0;
      for (size_t i = 0; i < AIOFault_LogLength(); i++) {
         const AIOFaultRecord *r = AIOFault_LogEntry(i);
         // 2048 bytes is one whole table, 512 entries of 4 bytes. Writes of other lengths are not
         // counted.
         tableWrites += r->op == AIOFAULT_WRITE && r->length == 2048;
      }
      EXPECT_LE(tableWrites, 1u);
      EXPECT_EQ(header.freeSector, 37u);
      Bytes repaired = ReadFileBytes(path);
      c.after(repaired);
      // The file is read again through the same handle; a repair that left damage, or made new
      // damage, would give a state here.
      Check();
      EXPECT_EQ(state, nullptr) << log.Log();
      EXPECT_EQ(result.needsRepair, 0);
      Close();
   }
}

TEST_F(LegacyCheckTest, HolesAreToleratedByDefaultAndLeftForDefragmentation)
{
   /* Grain C moved one grain further: a hole of 8 sectors behind table 1. */
   Bytes image = Golden();
   // C moves from 29 to 37 and the file grows to 45 sectors. Nothing refers to 29 to 36 any more,
   // while the last grain still ends with the file, so the hole is an inner one and can't be cut
   // off the end.
   StoreLE32(image, Gte(1, 3), 37);
   image.resize(image.size() + kGrain * kSector, 0x25);
   {
      LogCapture log;
      Open(image);
      Check();
      EXPECT_EQ(state, nullptr);
      EXPECT_NE(log.Log().find("There is a hole of 8 sectors after GT [1]"), std::string::npos);
      EXPECT_NE(log.Warnings().find("Ignoring holes in extent. --Ok"), std::string::npos);
      Close();
   }
   // Stays off for the rest of this test; TearDown turns it on again.
   DiskLib_Options()->legacyCheckerTolerateHoles = false;
   {
      LogCapture log;
      Open(image);
      Check();
      ASSERT_NE(state, nullptr);
      EXPECT_EQ(state->holes, 1u);
      EXPECT_TRUE(result.needsRepair);
      EXPECT_FALSE(result.unrepairable);
      // The repair succeeds although it changes nothing: the hole is left in place, the log says
      // what to run, and the file is compared to show that it was not written.
      EXPECT_EQ(LegacyChecker_Repair(&ext, state), DISKLIBERR_SUCCESS);
      EXPECT_NE(log.Log().find("Unable to fix internal holes.  Please run defragment."),
                std::string::npos);
      EXPECT_EQ(ReadFileBytes(path), image);
      Close();
   }
   /* With an invalid entry too, no repair can be trusted. */
   StoreLE32(image, Gte(0, 5), 6);
   {
      LogCapture log;
      Open(image);
      Check();
      ASSERT_NE(state, nullptr);
      EXPECT_TRUE(result.unrepairable);
      EXPECT_NE(log.Log().find("Unrepairable disk due to unambiguous errors with holes"),
                std::string::npos);
      Close();
   }
}

TEST_F(LegacyCheckTest, UnreadableMetadataAndStaleStates)
{
   /* A table that cannot be read: nothing reported, and why in the warnings. */
   {
      LogCapture log;
      Open(Golden());
      // The count starts after the open, so the failing second read is one the checker makes.
      AIOFault_Reset();
      AIOFault_FailNth(AIOFAULT_READ, 2, kEio);
      // The check still returns success, which Check asserts. That a table could not be judged
      // shows only in the log, and with no state there is nothing to repair.
      Check();
      EXPECT_EQ(state, nullptr);
      EXPECT_NE(log.Warnings().find("Unable to read a GT."), std::string::npos);
      EXPECT_NE(log.Log().find("NOT_TESTED"), std::string::npos);
      Close();
   }
   /* A size that cannot be read fails the check. */
   {
      Open(Golden());
      AIOFault_Reset();
      AIOFault_FailNth(AIOFAULT_GETSIZE, 1, kEio);
      result = DiskLibCheckResult{};
      // Calls the checker directly because Check would assert success. The error has to arrive as
      // the I/O error that caused it.
      EXPECT_EQ(LegacyChecker_Check(&ext, &result, &state), DiskLib_AIOErrorToError(kEio));
      EXPECT_EQ(state, nullptr);
      Close();
   }
   /* A file that changed since the check is not repaired from the old findings. */
   {
      LogCapture log;
      Bytes image = Golden();
      StoreLE32(image, Gde(2), 4);
      Open(image);
      Check();
      ASSERT_NE(state, nullptr);
      Bytes changed = image;
      StoreLE32(changed, Gde(2), 0);
      // Written behind the checker's back: the entry it found bad is already 0 and another one has
      // changed as well. A repair going by the old findings would work on a file it no longer
      // knows, so it has to stop with an invalid disk and leave the new content alone.
      StoreLE32(changed, Gde(0), 0);
      WriteFileBytes(path, changed);
      EXPECT_EQ(LegacyChecker_Repair(&ext, state), DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0));
      EXPECT_EQ(ReadFileBytes(path), changed);
      /* And a read-only extent is never written. */
      ext.writable = false;
      // Only the kind is compared here. The extent is writable again after the next Open, which
      // builds `ext` anew.
      EXPECT_EQ(DISKLIB_ERROR_KIND(LegacyChecker_Repair(&ext, state)),
                (uint32_t)DISKLIBERR_RDONLY);
      Close();
   }
   /* A failed table write ends the repair with its error. */
   {
      LogCapture log;
      Bytes image = Golden();
      StoreLE32(image, Gte(0, 5), 6);
      Open(image);
      Check();
      ASSERT_NE(state, nullptr);
      AIOFault_Reset();
      // The first write of the repair is the table with the cleared entry. It fails before it
      // reaches the file, so the image has to be the damaged one still.
      AIOFault_FailNth(AIOFAULT_WRITE, 1, kEio);
      EXPECT_EQ(LegacyChecker_Repair(&ext, state), DiskLib_AIOErrorToError(kEio));
      EXPECT_NE(log.Warnings().find("Unable to write GT after repairing it."),
                std::string::npos);
      EXPECT_EQ(ReadFileBytes(path), image);
      Close();
   }
}

TEST_F(LegacyCheckTest, BackmapGrowsAndSortsBySector)
{
   Backmap map;
   Backmap_Init(&map);
   // Five records past one growth step, so the array has to grow while it holds records, and they
   // have to survive that.
   const uint32_t n = BACKMAP_GROWTH + 5;
   for (uint32_t i = 0; i < n; i++) {
      // The sectors fall by 7 from one record to the next, apart from wraps at 100003, so the
      // records go in out of order and the check after the sort means something.
      BackmapRecord r = {(n - i) * 7 % 100003, (uint16_t)i, 0, 0, 0, 0};
      Backmap_Add(&map, &r);
   }
   ASSERT_EQ(Backmap_Count(&map), n);
   Backmap_Sort(&map);
   for (uint32_t i = 1; i < n; i++) {
      ASSERT_LE(Backmap_Get(&map, i - 1)->sector, Backmap_Get(&map, i)->sector);
   }
   // One past the last index gives null, not a record.
   EXPECT_EQ(Backmap_Get(&map, n), nullptr);
   Backmap_Free(&map);
   EXPECT_EQ(Backmap_Count(&map), 0u);
}

}  // namespace
