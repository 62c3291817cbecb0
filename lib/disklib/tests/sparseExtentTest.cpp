/*
 * sparseExtentTest.cpp --
 *
 *    The hosted sparse extent through the disk chain: opening (names,
 *    flags, the check and the unclean mark), reading holes from the parent,
 *    allocating grains (reads for partial writes, queued writes to a grain
 *    being allocated), the order of data, syncs and tables on disk, failed
 *    table writes, and check and repair through the extent.
 */

#include <gtest/gtest.h>
#include <errno.h>
#include <map>
#include <string.h>

#include "sparseExtentFixture.h"

namespace {

/* The golden layout of a 2048-sector disk with grains of 8 and tables of 128. */
const uint64_t kGT0 = 5, kRGT0 = 2, kOverHead = 8;

/*
 * Walks the back end's log of one sparse file and answers the first
 * breach of the write order: a table write naming a grain whose data was
 * written after the last sync, or a grain written while `maxUnsynced`
 * grains were waiting for a sync.  Empty when the order is sound.
 */
std::string
OrderBreach(const std::string &file, uint64_t overHead, uint64_t grain, uint32_t maxUnsynced)
{
   // Both log positions are stored as index + 1, so 0 can stand for "no sync yet". Data written at
   // entry 0 is kept as 1, which is above a lastSync of 0 and so counts as unsynced.
   std::map<uint64_t, size_t> lastData;   /* grain sector -> log index */
   size_t lastSync = 0;
   uint32_t unsynced = 0;
   for (size_t i = 0; i < AIOFault_LogLength(); i++) {
      const AIOFaultRecord *r = AIOFault_LogEntry(i);
      // Failed records are passed over: a failed sync must not clear the waiting grains, and a
      // failed write must not count as data or as a table on disk.
      if (file != r->fileName || r->result != AIOMGR_SUCCESS) {
         continue;
      }
      if (r->op == AIOFAULT_SYNC) {
         lastSync = i + 1;
         unsynced = 0;
      } else if (r->op == AIOFAULT_WRITE && r->offset >= overHead * 512) {
         // The bound is tested before this write is counted, so one write that carries several
         // grains may exceed it by itself. With a bound of 1, a write of two grains passes, and
         // the next grain write without a sync between them is the breach.
         if (unsynced >= maxUnsynced) {
            return "a grain written with " + std::to_string(unsynced) +
                   " unsynced ones at log entry " + std::to_string(i);
         }
         // One write can carry several grains laid back to back, so each is entered under its own
         // start sector, the value a table entry uses to name it. A 16-sector write at sector 16
         // with grains of 8 enters 16 and 24.
         for (uint64_t at = r->offset; at < r->offset + r->length; at += grain * 512) {
            lastData[at / 512] = i + 1;
            unsynced++;
         }
      } else if (r->op == AIOFAULT_WRITE && r->offset >= 512) {
         // What lies between the header sector and the overhead is read as a run of 4-byte
         // entries, whichever table or copy it belongs to. The header write at offset 0 matches no
         // branch and is not examined.
         for (uint64_t at = 0; at + 4 <= r->length; at += 4) {
            uint32_t v;
            memcpy(&v, r->data + at, 4);
            auto it = lastData.find(v);
            // Entries 0 and 1 name no grain: 0 is a hole and 1 a zeroed grain. An entry that is
            // not in the map points at data this log did not see written, such as a grain from
            // before the last reset, and is accepted.
            if (v > 1 && it != lastData.end() && it->second > lastSync) {
               return "table names grain " + std::to_string(v) + " before a sync at entry " +
                      std::to_string(i);
            }
         }
      }
   }
   return "";
}

// Helpers shared by the tests below. They drive the disk through the chain, then look at the
// extent file's raw bytes or the back end's log to see what really reached the disk.
class SparseExtentTest : public SparseFixture {
protected:
   // A failed read is recorded but does not stop the test; the caller still gets whatever was
   // filled in, and its own comparison then runs on that.
   Bytes ReadDisk(DiskChain *chain, uint64_t sector, uint64_t sectors)
   {
      Bytes out;
      EXPECT_EQ(DISKLIBERR_SUCCESS, Read(chain, sector, sectors, &out).result);
      return out;
   }

   std::string File(const std::string &name) { return Path(name + "-s001.rkdk"); }

   /* A child "c" of 2048 sectors over a flat parent "p" whose sectors hold their number + 1. */
   DiskChain *ChildOverFlat()
   {
      // The parent's content identifier 0x11 is given twice, to the parent and to the child as the
      // one it expects, so the two must be changed together.
      FlatDisk("p", 2048, 0x11, 1);
      SparseDisk("c", 2048, 0x22, "p", 0x11);
      return OpenOK("c.rkdk");
   }
};

// Follows a disk without a parent from creation to reopening: holes read as zeros, a write across
// a table boundary allocates just the grains it touches, and the unclean mark is set by the open
// and cleared by the close.
TEST_F(SparseExtentTest, NewDiskReadsZerosAndKeepsWhatIsWritten)
{
   SparseDisk("d", 2048, 0x10);
   DiskChain *chain = OpenOK("d.rkdk");
   ASSERT_NE(nullptr, chain);
   EXPECT_EQ(Bytes(16 * 512, 0), ReadDisk(chain, 100, 16));
   // Only a read has been issued so far, so the mark must come from the open itself and not from a
   // first write.
   EXPECT_EQ(1, ReadFileBytes(File("d"))[72]) << "the unclean mark while open";

   Bytes data = Pattern(20, 0x40);
   // A table covers 128 grains of 8 sectors, 1024 in all. Sectors 1013 to 1032 therefore put 11
   // sectors in table 0 and 9 in table 1.
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 1013, data).result);   /* across tables 0 and 1 */
   EXPECT_EQ(data, ReadDisk(chain, 1013, 20));
   EXPECT_EQ(Bytes(5 * 512, 0), ReadDisk(chain, 1008, 5));
   EXPECT_EQ(DISKLIBERR_SUCCESS, Close(chain));

   Bytes file = ReadFileBytes(File("d"));
   EXPECT_EQ(0, file[72]) << "a clean close clears the mark";
   // The write touches the grains at 1008, 1016, 1024 and 1032. With the 8 sectors of metadata
   // that makes 8 + 4 * 8 = 40 sectors, or 20480 bytes.
   EXPECT_EQ((kOverHead + 4 * kGrain) * 512, file.size()) << "grains 1008 to 1032";

   chain = OpenOK("d.rkdk", DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY);
   EXPECT_EQ(data, ReadDisk(chain, 1013, 20));
}

TEST_F(SparseExtentTest, LocationsThatNameNoFileAreRefused)
{
   // The location must be a quoted name. The cases are an empty one, one without quotes and one
   // whose quote is not closed.
   struct Case {
      const char *location;
   } cases[] = {{""}, {"d-s001.rkdk"}, {"\"d-s001.rkdk"}};
   for (const Case &c : cases) {
      // Cleared for each case, so that a message logged for an earlier location cannot satisfy the
      // searches below.
      capture.Clear();
      DiskExtent *extent = NULL;
      EXPECT_EQ(DISKLIBERR_INVAL, SparseExtent_Ops.open(0, 2, c.location, dir.c_str(), 16, 0, 8,
                                                        NULL, &extent))
         << c.location;
      EXPECT_EQ(nullptr, extent);
      EXPECT_NE(std::string::npos, capture.Log().find("parse")) << c.location;
      EXPECT_NE(std::string::npos, capture.Log().find("Failed to parse backing file name."));
   }
}

TEST_F(SparseExtentTest, OpenRefusesWhatItCannotServe)
{
   MakeSparse("d-s001.rkdk", 2048);
   Bytes flat(4096, 0);
   ASSERT_TRUE(WriteFileBytes(Path("plain.rkdk"), flat));
   Bytes v3 = ReadFileBytes(Path("d-s001.rkdk"));
   // Byte 4 is the low byte of the header's version field. The rest of the header stays valid, so
   // the version alone is the ground for refusal.
   v3[4] = 3;
   ASSERT_TRUE(WriteFileBytes(Path("v3-s001.rkdk"), v3));
   // The cases separate a file with no sparse header, a header of an unsupported version, an
   // extent line that asks for one sector more than the file's 2048, and a missing file. An
   // information-only open must refuse the first two just as a normal open does.
   struct Case {
      const char *location;
      uint64_t sectors;
      uint32_t flags;
      uint32_t kind;
      bool dumped;   /* a header was found and refused: the log shows it */
   } cases[] = {
      {"\"plain.rkdk\"", 8, 0, DISKLIBERR_INVALIDDISK, false},
      {"\"plain.rkdk\"", 8, DISKLIB_OPEN_INFO_ONLY, DISKLIBERR_INVALIDDISK, false},
      {"\"v3-s001.rkdk\"", 8, 0, DISKLIBERR_UNSUPPORTEDDISKVERSION, true},
      {"\"v3-s001.rkdk\"", 8, DISKLIB_OPEN_INFO_ONLY, DISKLIBERR_UNSUPPORTEDDISKVERSION, true},
      {"\"d-s001.rkdk\"", 2049, 0, DISKLIBERR_INVALIDDISK, false},
      {"\"missing.rkdk\"", 8, 0, DISKLIBERR_FILENOTFOUND, false},
   };
   for (const Case &c : cases) {
      DiskExtent *extent = NULL;
      // A fresh capture for each case keeps one case's header dump out of the next case's search.
      LogCapture log;
      DiskLibError err = SparseExtent_Ops.open(c.flags, 2, c.location, dir.c_str(), 16, 0,
                                               c.sectors, NULL, &extent);
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(err)) << c.location << " " << c.flags;
      EXPECT_EQ(nullptr, extent);
      const std::string dump = "DISKLIB-SPUTIL: ****** Dumping sparse header of \"" + dir +
                               "/v3-s001.rkdk\" ******\nDISKLIB-SPUTIL: \tmagicNumber:      "
                               "0x524b444b\nDISKLIB-SPUTIL: \tversion:          0x3\n";
      const std::string text = log.Log();
      // When a dump is expected its exact opening lines are searched for; otherwise the bare word
      // is, so that a dump of any header fails the case.
      size_t at = text.find(c.dumped ? dump : std::string("Dumping"));
      EXPECT_EQ(c.dumped, at != std::string::npos) << c.location << " " << c.flags;
      if (at != std::string::npos) {
         EXPECT_EQ(std::string::npos, text.find("Dumping", at + dump.size())) << "dumped twice";
      }
   }
}

TEST_F(SparseExtentTest, PartialWriteOverParentReadsTheGrainOnceAndAppendsOneGrain)
{
   DiskChain *chain = ChildOverFlat();
   ASSERT_NE(nullptr, chain);
   EXPECT_EQ(Pattern(2048, 1), ReadDisk(chain, 0, 2048)) << "holes read the parent";
   uint64_t readsBefore = AIOFault_Count(AIOFAULT_READ);
   uint64_t sizeBefore = ReadFileBytes(File("c")).size();

   Bytes one(512, 0xAB);
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 203, one).result);
   // Sector 203 lies inside the grain 200 to 207, so data is missing on both sides of it. A single
   // read must still fetch both parts. The counters run on from the open, hence the difference.
   EXPECT_EQ(1u, AIOFault_Count(AIOFAULT_READ) - readsBefore) << "one read of the parent";
   EXPECT_EQ(sizeBefore + kGrain * 512, ReadFileBytes(File("c")).size());

   // The 16 sectors cover the new grain and the one after it, which must still come from the
   // parent. The written sector sits at 203 - 200 = 3.
   Bytes expect = Pattern(16, (uint8_t)(200 + 1));
   std::fill(expect.begin() + 3 * 512, expect.begin() + 4 * 512, 0xAB);
   EXPECT_EQ(expect, ReadDisk(chain, 200, 16));

   /* A whole aligned grain needs no read at all. */
   readsBefore = AIOFault_Count(AIOFAULT_READ);
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 400, Pattern(kGrain, 9)).result);
   EXPECT_EQ(readsBefore, AIOFault_Count(AIOFAULT_READ));
   EXPECT_EQ(sizeBefore + 2 * kGrain * 512, ReadFileBytes(File("c")).size());

   /* Zeros over the parent's data hide it. */
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 600, Bytes(kGrain * 512, 0)).result);
   // The zeros must be recorded in the child: if the grain were left a hole, this read would show
   // the parent's data again. The next grain, at 608, shows that only one was hidden.
   EXPECT_EQ(Bytes(kGrain * 512, 0), ReadDisk(chain, 600, kGrain));
   EXPECT_EQ(Pattern(kGrain, (uint8_t)(608 + 1)), ReadDisk(chain, 608, kGrain));
}

// Sectors 1021 to 1060 touch six grains, 1016 to 1063. The first lacks its 5 leading sectors and
// the last its 3 trailing ones, and both gaps must be filled from the parent.
TEST_F(SparseExtentTest, PartialWritesSpanningGrainsReadHeadAndTail)
{
   DiskChain *chain = ChildOverFlat();
   ASSERT_NE(nullptr, chain);
   uint64_t sizeBefore = ReadFileBytes(File("c")).size();
   Bytes data = Pattern(40, 0x80);
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 1021, data).result);   /* 1016..1064, two tables */
   // The pattern is one byte per sector and wraps: 1017 becomes 249, and the values pass through 0
   // after seven sectors.
   Bytes expect = Pattern(48, (uint8_t)(1016 + 1));
   std::copy(data.begin(), data.end(), expect.begin() + 5 * 512);
   EXPECT_EQ(expect, ReadDisk(chain, 1016, 48));
   EXPECT_EQ(sizeBefore + 6 * kGrain * 512, ReadFileBytes(File("c")).size());
}

// Sectors 298 and 301 to 302 fall in the same grain, 296 to 303. The second write arrives while
// the first is still allocating that grain; it must join the grain and not allocate another, which
// would lose one of the two writes.
TEST_F(SparseExtentTest, WritesToAGrainBeingAllocatedWaitAndAllocateItOnce)
{
   DiskChain *chain = ChildOverFlat();
   ASSERT_NE(nullptr, chain);
   uint64_t sizeBefore = ReadFileBytes(File("c")).size();
   AIOFault_SetDefer(true);
   Pending *a = Issue(chain, false, 298, Bytes(512, 0xA1));
   Pending *b = Issue(chain, false, 301, Bytes(1024, 0xB2));
   // With completions held back, the first request cannot have finished when the second is issued.
   // This confirms that the two really overlap.
   EXPECT_EQ(0, a->result.calls);
   Settle({a, b});
   AIOFault_SetDefer(false);
   EXPECT_EQ(DISKLIBERR_SUCCESS, a->result.result);
   EXPECT_EQ(DISKLIBERR_SUCCESS, b->result.result);
   delete a;
   delete b;
   // Growth of exactly one grain proves that the two writes shared one allocation.
   EXPECT_EQ(sizeBefore + kGrain * 512, ReadFileBytes(File("c")).size());
   Bytes expect = Pattern(kGrain, (uint8_t)(296 + 1));
   std::fill(expect.begin() + 2 * 512, expect.begin() + 3 * 512, 0xA1);
   std::fill(expect.begin() + 5 * 512, expect.begin() + 7 * 512, 0xB2);
   EXPECT_EQ(expect, ReadDisk(chain, 296, kGrain));
}

/* A close while a grain's rest is still being read from the parent waits for it. */
TEST_F(SparseExtentTest, CloseWaitsForAnAllocationReadingItsParent)
{
   DiskChain *chain = ChildOverFlat();
   ASSERT_NE(nullptr, chain);
   AIOFault_SetDefer(true);
   Pending *a = Issue(chain, false, 298, Bytes(512, 0xA1));
   Pending *b = Issue(chain, false, 301, Bytes(512, 0xB2));   /* waits on a's grain */
   ASSERT_NE(0u, AIOFault_Pending()) << "the parent's read is held";
   EXPECT_EQ(0, a->result.calls);

   // Nothing settles the requests beforehand and the back end is still deferring, so both must
   // have been completed by the time the close returns.
   EXPECT_EQ(DISKLIBERR_SUCCESS, Close(chain));
   AIOFault_SetDefer(false);
   // A count of exactly one catches both a callback that was lost and one that ran twice.
   EXPECT_EQ(1, a->result.calls);
   EXPECT_EQ(DISKLIBERR_SUCCESS, a->result.result);
   EXPECT_EQ(1, b->result.calls);
   EXPECT_EQ(DISKLIBERR_SUCCESS, b->result.result);
   delete a;
   delete b;
   EXPECT_EQ(0, ReadFileBytes(File("c"))[72]) << "closed clean";

   // Reopening makes the check read what the close left on disk and not state held in memory by
   // the first chain.
   chain = OpenOK("c.rkdk", DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(nullptr, chain);
   Bytes expect = Pattern(kGrain, (uint8_t)(296 + 1));
   std::fill(expect.begin() + 2 * 512, expect.begin() + 3 * 512, 0xA1);
   std::fill(expect.begin() + 5 * 512, expect.begin() + 6 * 512, 0xB2);
   EXPECT_EQ(expect, ReadDisk(chain, 296, kGrain));
}

// Runs the same writes under each table write policy and lets OrderBreach judge the log. Policies
// may differ in when tables go out, but none may name a grain before its data is synced or exceed
// its bound of unsynced grains.
TEST_F(SparseExtentTest, TablesNameOnlySyncedGrainsUnderEveryPolicy)
{
   struct Case {
      const char *name;
      uint32_t policy;
      uint32_t maxUnsynced;
      bool redundant;
   } cases[] = {
      {"noDelay", 0, 64, true},
      {"delayToFlush", 1, 3, true},
      {"delayToGTChange", 2, 2, true},
      {"delayToNChanges", 3, 64, true},
      {"periodic", 4, 1, true},
      {"noDelay without copies", 0, 64, false},
   };
   int n = 0;
   for (const Case &c : cases) {
      DiskLib_Options()->gtWritePolicy = c.policy;
      DiskLib_Options()->rgtWritePolicy = c.policy;
      DiskLib_Options()->maxUnsyncedWrites = c.maxUnsynced;
      DiskLib_Options()->redundantGrainMetadata = c.redundant;
      std::string name = "d" + std::to_string(n++);
      SparseDisk(name, 4096, 0x10);
      DiskChain *chain = OpenOK(name + ".rkdk");
      ASSERT_NE(nullptr, chain) << c.name;
      // The log starts after the open, so it holds the writes below and those of the close.
      AIOFault_Reset();
      // The sectors jump between the four tables so that table changes occur often. 1030, 2100 and
      // 500 are not multiples of 8, so each of those writes covers parts of two grains: 1030 to
      // 1037 falls in the grains at 1024 and 1032.
      for (uint64_t s : {0u, 1030u, 8u, 2100u, 16u, 3000u, 24u, 500u}) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, s, Pattern(kGrain, (uint8_t)s)).result);
      }
      // The log is judged only after the close, because the delaying policies may leave dirty
      // tables for it to write.
      EXPECT_EQ(DISKLIBERR_SUCCESS, Close(chain)) << c.name;
      uint64_t overHead = Get32(ReadFileBytes(File(name)), 64);
      EXPECT_EQ(16u, overHead);
      EXPECT_EQ("", OrderBreach(File(name), overHead, kGrain, c.maxUnsynced)) << c.name;

      /* What reached the disk reads back. */
      chain = OpenOK(name + ".rkdk");
      for (uint64_t s : {0u, 1030u, 8u, 2100u, 16u, 3000u, 24u, 500u}) {
         EXPECT_EQ(Pattern(kGrain, (uint8_t)s), ReadDisk(chain, s, kGrain)) << c.name << " " << s;
      }
      EXPECT_EQ(DISKLIBERR_SUCCESS, Close(chain));
   }
}

TEST_F(SparseExtentTest, AWriteOverMoreNewGrainsThanATransferCoalescesIsOneAllocation)
{
   /* Sixteen new grains, ten coalesced per transfer: one data write, one sync, the tables. */
   DiskLib_Options()->maxNumGrainsCoalesced = 10;
   SparseDisk("d", 2048, 0x10);
   DiskChain *chain = OpenOK("d.rkdk");
   AIOFault_Reset();
   // The write is aligned and covers grains 1 to 16, all in table 0. The coalescing limit of 10
   // must not split it into two allocations, which would cost a second sync and more table writes.
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 8, Pattern(16 * kGrain, 7)).result);
   EXPECT_EQ(1u, AIOFault_Count(AIOFAULT_SYNC));
   EXPECT_EQ(3u, AIOFault_Count(AIOFAULT_WRITE)) << "the grains, then both copies of the table";

   /* Reading them back is one transfer: the grains lie back to back. */
   AIOFault_Reset();
   EXPECT_EQ(Pattern(16 * kGrain, 7), ReadDisk(chain, 8, 16 * kGrain));
   EXPECT_EQ(1u, AIOFault_Count(AIOFAULT_READ));
   EXPECT_EQ(DISKLIBERR_SUCCESS, Close(chain));
}

TEST_F(SparseExtentTest, ABigJobSyncsEachBatchOnceThenWritesItsTablesTogether)
{
   DiskLib_Options()->bigJobMaxDirtyGTEs = 4;
   DiskLib_Options()->maxUnsyncedWrites = 1;   /* a big job's batches replace this bound */
   SparseDisk("d", 2048, 0x10);
   DiskChain *chain = OpenOK("d.rkdk");
   // The mode is set before the log is reset, so every logged write belongs to the big job.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.setMode(chain, 1));
   AIOFault_Reset();
   /* The fourth grain lies in the second table; the last two wait for the close. */
   const uint64_t sectors[] = {0, 8, 16, 1024, 24, 32, 40, 48, 56, 64};
   for (uint64_t s : sectors) {
      EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, s, Pattern(kGrain, (uint8_t)s)).result);
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, Close(chain));

   /* D grain data, S sync, R and T the redundant and primary tables (one run each), H header. */
   const std::string file = File("d");
   const uint64_t overHead = Get32(ReadFileBytes(file), 64);
   // The file's writes and syncs become one letter each, so that the whole order can be compared
   // as a string. The offsets are tested from the data downwards, and anything that is neither a
   // write nor a sync shows up as a question mark.
   std::string order;
   for (size_t i = 0; i < AIOFault_LogLength(); i++) {
      const AIOFaultRecord *r = AIOFault_LogEntry(i);
      if (file != r->fileName) {
         continue;
      }
      order += r->op == AIOFAULT_SYNC             ? "S"
               : r->op != AIOFAULT_WRITE          ? "?"
               : r->offset >= overHead * 512      ? "D"
               : r->offset == 0                   ? "H"
               : r->offset < kGT0 * 512           ? "R"
                                                  : "T";
   }
   // The ten grains go out in batches of 4, 4 and 2. Each batch is synced before its tables are
   // written, and the first batch dirties two tables yet needs one write per copy because they are
   // adjacent. The close then syncs the tables before the header write and syncs once more after
   // it.
   EXPECT_EQ("DDDDSRTDDDDSRTDDSRTSHS", order);
   EXPECT_EQ("", OrderBreach(file, overHead, kGrain, 4));

   chain = OpenOK("d.rkdk");
   for (uint64_t s : sectors) {
      EXPECT_EQ(Pattern(kGrain, (uint8_t)s), ReadDisk(chain, s, kGrain)) << s;
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, Close(chain));
}

// With copies kept, the redundant table at sector 2 must be written before the primary one at
// sector 5, so the two are not being overwritten at the same moment. Without copies, only the
// primary is written.
TEST_F(SparseExtentTest, RedundantTablesGoFirstAndOnlyWhenKept)
{
   for (bool redundant : {true, false}) {
      DiskLib_Options()->redundantGrainMetadata = redundant;
      std::string name = redundant ? "r" : "n";
      SparseDisk(name, 2048, 0x10);
      DiskChain *chain = OpenOK(name + ".rkdk");
      AIOFault_Reset();
      EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 0, Pattern(kGrain, 1)).result);
      std::vector<uint64_t> tableWrites;
      // The log is read before the close, whose header write at sector 0 would also pass the
      // offset filter.
      for (size_t i = 0; i < AIOFault_LogLength(); i++) {
         const AIOFaultRecord *r = AIOFault_LogEntry(i);
         if (r->op == AIOFAULT_WRITE && r->offset < kOverHead * 512) {
            tableWrites.push_back(r->offset / 512);
         }
      }
      if (redundant) {
         EXPECT_EQ((std::vector<uint64_t>{kRGT0, kGT0}), tableWrites);
      } else {
         EXPECT_EQ((std::vector<uint64_t>{kGT0}), tableWrites);
      }
      Close(chain);
   }
}

// Each write goes to a table of its own, 1024 sectors apart, so five changes dirty five tables.
// Four must cause no table write, and the fifth must flush all five at once.
TEST_F(SparseExtentTest, DelayToNChangesWritesEveryDirtyTableAtTheFifthChange)
{
   DiskLib_Options()->gtWritePolicy = 3;
   DiskLib_Options()->rgtWritePolicy = 3;
   DiskLib_Options()->maxChangesBeforeFlush = 5;
   SparseDisk("d", 8192, 0x10);
   DiskChain *chain = OpenOK("d.rkdk");
   AIOFault_Reset();
   const std::string file = File("d");
   // Rescans the whole log on each call, so the count is cumulative since the reset.
   auto tableWrites = [&file] {
      size_t n = 0;
      for (size_t i = 0; i < AIOFault_LogLength(); i++) {
         const AIOFaultRecord *r = AIOFault_LogEntry(i);
         /* Eight tables: the metadata ends at sector 24. */
         n += r->op == AIOFAULT_WRITE && file == r->fileName && r->offset < 24 * 512;
      }
      return n;
   };
   for (uint64_t t = 0; t < 4; t++) {
      Write(chain, t * 1024, Pattern(kGrain, 1));
   }
   EXPECT_EQ(0u, tableWrites());
   Write(chain, 4 * 1024, Pattern(kGrain, 1));
   /* Five tables, each copy: back to back on disk, so one write per copy. */
   EXPECT_EQ(2u, tableWrites());
   Close(chain);
}

TEST_F(SparseExtentTest, FailedTableWritesFailTheRequestOrTheClose)
{
   /* noDelay: data, then the redundant table, then the table: the request fails. */
   SparseDisk("a", 2048, 0x10);
   DiskChain *chain = OpenOK("a.rkdk");
   AIOFault_Reset();
   // Counted from the reset, write 1 is the grain's data and write 2 the redundant table, so the
   // failure strikes after the data is in place.
   AIOFault_FailNth(AIOFAULT_WRITE, 2, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO));
   EXPECT_NE(DISKLIBERR_SUCCESS, Write(chain, 0, Pattern(kGrain, 1)).result);
   EXPECT_EQ(DISKLIBERR_SUCCESS, Close(chain)) << "the table stays dirty and goes out at close";
   // The first entry names sector 8, the first one after the metadata, so the retry at close did
   // reach the primary table.
   EXPECT_EQ(kOverHead, Get32(ReadFileBytes(File("a")), kGT0 * 512));

   /* Delayed: the request succeeds, the close reports it and leaves the unclean mark. */
   DiskLib_Options()->gtWritePolicy = 1;
   DiskLib_Options()->rgtWritePolicy = 1;
   SparseDisk("b", 2048, 0x10);
   chain = OpenOK("b.rkdk");
   AIOFault_Reset();
   // Write 1, the grain's data, succeeds and each later write fails, so neither the tables nor the
   // header can go out during the close.
   AIOFault_FailFrom(AIOFAULT_WRITE, 2, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOSPC));
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 0, Pattern(kGrain, 1)).result);
   EXPECT_NE(DISKLIBERR_SUCCESS, Close(chain));
   AIOFault_Reset();
   // The mark must stay set after the failed close, since it is what makes even a read-only open
   // check the file.
   EXPECT_EQ(1, ReadFileBytes(File("b"))[72]);
   EXPECT_EQ(0u, Get32(ReadFileBytes(File("b")), kGT0 * 512)) << "no table names the grain";
}

// A writable open checks the file whatever its mark says; a read-only open does so only when the
// mark is set. The same damaged file is opened in three ways to show this.
TEST_F(SparseExtentTest, ReadOnlyOpensCheckOnlyAnUncleanFile)
{
   SparseDisk("d", 2048, 0x10);
   Bytes file = ReadFileBytes(File("d"));
   /* A grain past the end of the file: the check calls for a repair. */
   memcpy(&file[kGT0 * 512], "\x40\x00\x00\x00", 4);
   // Both copies get the same entry, so they agree and the location alone is at fault: it names
   // sector 64 in a file of 8 sectors.
   memcpy(&file[kRGT0 * 512], "\x40\x00\x00\x00", 4);
   ASSERT_TRUE(WriteFileBytes(File("d"), file));
   DiskChain *chain = NULL;
   EXPECT_EQ(DISKLIBERR_SUCCESS, Open("d.rkdk", DISKLIB_OPEN_READ_ONLY, &chain));
   Close(chain);
   EXPECT_EQ(DISKLIBERR_NEEDSREPAIR, DISKLIB_ERROR_KIND(Open("d.rkdk", 0, &chain)));
   EXPECT_NE(std::string::npos, capture.Log().find("Disk needs repair."));
   file[72] = 1;
   ASSERT_TRUE(WriteFileBytes(File("d"), file));
   EXPECT_EQ(DISKLIBERR_NEEDSREPAIR,
             DISKLIB_ERROR_KIND(Open("d.rkdk", DISKLIB_OPEN_READ_ONLY, &chain)));
}

// A damaged file is refused by a normal open, so the repair goes through an information-only open
// of the extent. The order is check, repair with the data that check returned, free that data,
// close.
TEST_F(SparseExtentTest, RepairThroughAHeaderOnlyOpen)
{
   SparseDisk("d", 2048, 0x10);
   DiskChain *chain = OpenOK("d.rkdk");
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 8, Pattern(kGrain, 7)).result);
   Close(chain);
   /* A grain written but never named: what a crash before the table write leaves. */
   Bytes file = ReadFileBytes(File("d"));
   Bytes orphan = Pattern(kGrain, 0x55);
   file.insert(file.end(), orphan.begin(), orphan.end());
   ASSERT_TRUE(WriteFileBytes(File("d"), file));
   EXPECT_EQ(DISKLIBERR_NEEDSREPAIR, DISKLIB_ERROR_KIND(Open("d.rkdk", 0, &chain)));

   DiskExtent *extent = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.open(DISKLIB_OPEN_INFO_ONLY, 2,
                                                       "\"d-s001.rkdk\"", dir.c_str(), 16, 0,
                                                       2048, NULL, &extent));
   DiskLibCheckResult result = {};
   DiskLibCheckData *data = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.check(extent, &result, &data));
   ASSERT_NE(nullptr, data);
   EXPECT_TRUE(result.needsRepair);
   EXPECT_FALSE(result.unrepairable);

   /* A change between the check and the repair makes it refuse. */
   Bytes changed = ReadFileBytes(File("d"));
   // Byte 100 is entry 25 of the primary table, which now names sector 16, where the orphan grain
   // lies. The findings of the earlier check no longer describe the file.
   changed[kGT0 * 512 + 100] = 0x10;
   ASSERT_TRUE(WriteFileBytes(File("d"), changed));
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_KIND(SparseExtent_Ops.repair(extent, data)));
   // Putting the checked bytes back makes the findings valid again, so the same data can be used
   // for the repair that follows.
   ASSERT_TRUE(WriteFileBytes(File("d"), file));

   EXPECT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.repair(extent, data));
   SparseExtent_Ops.freeCheckResult(data);
   EXPECT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.close(extent));
   EXPECT_EQ(0, ReadFileBytes(File("d"))[72]) << "the header's own byte is back";

   // This is the open that was refused with a repair needed, so its success shows that the repair
   // removed the cause.
   chain = OpenOK("d.rkdk");
   ASSERT_NE(nullptr, chain);
   EXPECT_EQ(Pattern(kGrain, 7), ReadDisk(chain, 8, kGrain));

   /* A normal open keeps tables in memory: its repair refuses. */
   DiskLibCheckList *list = NULL;
   DiskLibCheckResult chainResult = {};
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.check(chain, 0, &chainResult, &list));
   EXPECT_FALSE(chainResult.needsRepair || chainResult.unrepairable || chainResult.damage ||
                chainResult.headerUnusable) << "nothing found after the repair";
   DiskChain_Ops_Chain.freeCheckResult(list);
}

// With the header set to version 2 and the zeroed-grain flag, a write of whole zero grains is
// stored as table entries of 1. Such an entry hides the parent as data would, but takes no room in
// the file.
TEST_F(SparseExtentTest, ZeroedGrainsAreMarkedWithoutData)
{
   FlatDisk("p", 2048, 0x11, 1);
   SparseDisk("c", 2048, 0x22, "p", 0x11);
   Bytes file = ReadFileBytes(File("c"));
   file[4] = 2;
   file[8] |= SPARSEFLAG_ZEROED_GTE;
   ASSERT_TRUE(WriteFileBytes(File("c"), file));
   DiskChain *chain = OpenOK("c.rkdk");
   ASSERT_NE(nullptr, chain);
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 16, Bytes(2 * kGrain * 512, 0)).result);
   EXPECT_EQ(Bytes(2 * kGrain * 512, 0), ReadDisk(chain, 16, 2 * kGrain));
   EXPECT_EQ(Pattern(kGrain, (uint8_t)(32 + 1)), ReadDisk(chain, 32, kGrain));
   Close(chain);
   file = ReadFileBytes(File("c"));
   EXPECT_EQ(kOverHead * 512, file.size()) << "no grain written";
   // Sectors 16 to 31 are grains 2 and 3, hence the third and fourth entries of the table, 4 bytes
   // each.
   EXPECT_EQ(1u, Get32(file, kGT0 * 512 + 2 * 4));
   EXPECT_EQ(1u, Get32(file, kGT0 * 512 + 3 * 4));
}

TEST_F(SparseExtentTest, DescriptorLinesAndInformation)
{
   DiskLibExtentCreateParam p = {};
   std::string inside = Path("x-s001.rkdk");
   p.backingFile = inside.c_str();
   p.type = DISK_EXTENT_SPARSE;
   p.length = 2048;
   p.sparse.grainSize = kGrain;
   p.sparse.sparseLegacyType = DISK_SPARSE_NEW;
   char *text = NULL;
   // A file inside the given directory is written by its bare name; with another directory the
   // full path is kept. The caller frees the returned text.
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.makeCreateLine(&p, dir.c_str(), &text));
   EXPECT_STREQ("SPARSE \"x-s001.rkdk\"\n", text);
   free(text);
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.makeCreateLine(&p, "/elsewhere", &text));
   EXPECT_EQ("SPARSE \"" + inside + "\"\n", std::string(text));
   free(text);
   // The name is put between quotes in the line, so a quote inside it would end it early. Both the
   // line maker and the parameter check must refuse it.
   p.backingFile = "bad\".rkdk";
   EXPECT_EQ(DISKLIBERR_INVAL, SparseExtent_Ops.makeCreateLine(&p, dir.c_str(), &text));
   EXPECT_EQ(DISKLIBERR_INVAL, SparseExtent_Ops.checkCreateParams(&p));

   /* An existing file is never overwritten by a create. */
   MakeSparse("x-s001.rkdk", 2048);
   p.backingFile = inside.c_str();
   Bytes before = ReadFileBytes(inside);
   EXPECT_NE(DISKLIBERR_SUCCESS, SparseExtent_Ops.create(&p, NULL, 0, NULL));
   EXPECT_EQ(before, ReadFileBytes(inside));

   DiskExtent *extent = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.open(DISKLIB_OPEN_READ_ONLY, 2,
                                                       "\"x-s001.rkdk\"", dir.c_str(), 16, 0,
                                                       2048, NULL, &extent));
   text = SparseExtent_Ops.getLineArgs(extent);
   EXPECT_STREQ("\"x-s001.rkdk\"", text);
   free(text);
   DiskExtentInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.getInfo(extent, &info));
   EXPECT_EQ(inside, info->fileName);
   EXPECT_EQ(2048u, info->numSectors);
   EXPECT_EQ(kOverHead * 512, info->size);
   EXPECT_EQ(kGrain, info->kindValue);
   DiskExtentInfo_Free(info);
   // Preset to 1 so that the 0 expected below must come from the call. The metadata sectors are
   // not counted in this size.
   uint64_t sectors = 1;
   EXPECT_TRUE(SparseExtent_Ops.getSize(0, extent, &sectors));
   EXPECT_EQ(0u, sectors) << "no grain yet";
   EXPECT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.close(extent));
}

// Switches the redundant tables off and on for a disk that already holds a grain. The header flag
// and the copy must follow the setting with no disk write issued in between.
TEST_F(SparseExtentTest, TheRedundantCopyFollowsTheSetting)
{
   DiskLib_Options()->redundantGrainMetadata = false;
   SparseDisk("d", 2048, 0x10);
   DiskChain *chain = OpenOK("d.rkdk");
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 8, Pattern(kGrain, 3)).result);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));
   Bytes file = ReadFileBytes(File("d"));
   EXPECT_EQ(0u, Get32(file, 8) & SPARSEFLAG_USE_REDUNDANT);
   // Sector 8 is grain 1, so its entry is 4 bytes into the table. It stays 0 in the copy although
   // the primary names the grain.
   EXPECT_EQ(0u, Get32(file, kRGT0 * 512 + 4));

   // Both passes use the same file, so the order matters: the first must fill the copy from the
   // primary, and the second must clear it again along with the flag.
   for (bool redundant : {true, false}) {
      DiskLib_Options()->redundantGrainMetadata = redundant;
      chain = OpenOK("d.rkdk");
      ASSERT_NE(nullptr, chain) << redundant;
      EXPECT_EQ(Pattern(kGrain, 3), ReadDisk(chain, 8, kGrain));
      ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));
      file = ReadFileBytes(File("d"));
      EXPECT_EQ(redundant, (Get32(file, 8) & SPARSEFLAG_USE_REDUNDANT) != 0);
      EXPECT_EQ(redundant ? kOverHead : 0u, Get32(file, kRGT0 * 512 + 4));
      // The primary table names the same grain at sector 8 after either switch; only the copy
      // changes.
      EXPECT_EQ(kOverHead, Get32(file, kGT0 * 512 + 4));
      /* The next open checks what the switch left. */
      chain = OpenOK("d.rkdk");
      ASSERT_NE(nullptr, chain) << redundant;
      Close(chain);
   }
}

}  // namespace
