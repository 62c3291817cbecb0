/*
 * diskLibFrameTest.cpp --
 *
 *    The library's start and stop, its list of open disks, the level
 *    checks, and the I/O vector, progress and size helpers.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "diskLib.h"
#include "diskLibLevels.h"
#include "logCapture.h"

namespace {

/* A chain object of the shape the chain level makes: header, then the handle. */
struct FakeChain {
   // Must stay first: the code casts between FakeChain and DiskChain pointers, and the header is
   // what is found at that address.
   DiskLevelHeader hdr;
   // Embedded, so deleting the chain frees the handle with it.
   DiskLibHandleStruct handle;
   DiskLibError closeAnswer;
};

// Tags of the closed disks in closing order. It is global because the close callback receives
// nothing but the chain; SetUp empties it.
std::vector<std::string> gClosed;

// Stands in for the chain level's close: it records the tag kept in openFlags, frees the whole
// object and returns the answer chosen when the disk was opened.
DiskLibError
FakeClose(DiskChain *chain)
{
   FakeChain *fc = reinterpret_cast<FakeChain *>(chain);
   gClosed.push_back(std::to_string(fc->handle.openFlags));
   // Copied out first, since the delete below frees the field.
   DiskLibError answer = fc->closeAnswer;
   delete fc;
   return answer;
}

DiskChainOps
MakeChainOps()
{
   // Callbacks other than close stay null, so these tests may not take a path that reads or writes
   // through the chain.
   DiskChainOps ops = {};
   ops.name = "chain";
   ops.close = FakeClose;
   return ops;
}

const DiskChainOps kChainOps = MakeChainOps();
// Same contents as kChainOps but another address, and not registered; it shows that a table is
// recognised by its registration, not by what it holds.
const DiskChainOps kOtherOps = MakeChainOps();

/* An open disk as the public open would leave it. */
FakeChain *
OpenFake(uint32_t tag, DiskLibError closeAnswer = DISKLIBERR_SUCCESS)
{
   FakeChain *fc = new FakeChain();
   fc->hdr.kind = DISKLEVEL_CHAIN;
   fc->hdr.size = sizeof *fc;
   fc->hdr.ops = &kChainOps;
   // The header and the handle point at each other, so the handle can be reached from the chain
   // and the chain from the handle.
   fc->hdr.priv = &fc->handle;
   fc->handle.chain = reinterpret_cast<DiskChain *>(fc);
   fc->handle.openFlags = tag;
   fc->closeAnswer = closeAnswer;
   DiskLib_InitRequestPool(&fc->handle);
   // From here on the list leads to the disk: the last DiskLib_Exit closes it through FakeClose,
   // which deletes it. A test that takes it off the list must free it itself.
   DiskLib_AddHandle(&fc->handle);
   return fc;
}

class DiskLibFrame : public ::testing::Test {
protected:
   void SetUp() override { gClosed.clear(); }
   // Inits are counted, and a test that stops at a failed ASSERT may leave several open, so this
   // exits until the count is used up. That also closes disks still listed.
   void TearDown() override
   {
      while (DiskLib_IsInitialized()) {
         DiskLib_Exit();
      }
   }
   LogCapture capture;
};

TEST_F(DiskLibFrame, InitIsCountedAndTheLastExitClosesWhatIsOpen)
{
   ASSERT_TRUE(DiskLib_Init());
   DiskLevel_RegisterOps(DISKLEVEL_CHAIN, &kChainOps);
   // The count is now 2, so the first exit below must leave all three disks open and only the
   // second may close them.
   ASSERT_TRUE(DiskLib_Init());
   OpenFake(1);
   OpenFake(2, DISKLIBERR_FILENOTFOUND);
   OpenFake(3);

   DiskLib_Exit();
   EXPECT_TRUE(DiskLib_IsInitialized());
   EXPECT_TRUE(gClosed.empty());

   DiskLib_Exit();
   EXPECT_FALSE(DiskLib_IsInitialized());
   // Newest first; a failing close is logged and the others still close.
   EXPECT_EQ((std::vector<std::string>{"3", "2", "1"}), gClosed);
   // Disk 2 was opened with a failing close answer; its error appears in the log both as text and
   // as the number 25.
   EXPECT_NE(std::string::npos,
             LogCapture::Log().find("DISKLIB-LIB   : Failed to close a disk: The system cannot "
                                    "find the file specified (25).\n"))
      << LogCapture::Log();

   capture.Clear();
   DiskLib_Exit();
   EXPECT_EQ("DiskLib_Exit called on uninitialized DiskLib\n", LogCapture::Warnings());
   EXPECT_FALSE(DiskLib_IsInitialized());
}

TEST_F(DiskLibFrame, OptionsStartFromTheDefaultsAndStayWhatACallerSet)
{
   DiskLibOptions *o = DiskLib_Options();
   *o = DiskLib_DefaultOptions;     // whatever earlier tests in this process set
   o->redoGrainSize = 64;           // a host's setup runs before the first init
   ASSERT_TRUE(DiskLib_Init());
   // The first init must not put the default back over a value set before it.
   EXPECT_EQ(64u, o->redoGrainSize);
   o->redoGrainSize = 128;
   EXPECT_EQ(128u, o->flatAllocWriteSize);
   EXPECT_EQ(0x3FF800u, o->twoGBSparseExtentSize);
   EXPECT_STREQ("Simple", o->bufferedAioMgr);
   EXPECT_STREQ("Unbuf", o->unbufferedAioMgr);
   EXPECT_STREQ(".dfgshkgrw-tmp", o->tmpShrinkDefragExtension);
   EXPECT_STREQ("AES-128", o->dataCipherName);
   EXPECT_TRUE(o->diskLocking);
   EXPECT_EQ(2048u, o->dataCacheMaxSize);
   EXPECT_EQ(128u, o->redoGrainSize);

   o->traceLevel = 4;
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(4u, DiskLib_Options()->traceLevel);   // a nested init keeps them
   DiskLib_Exit();
   DiskLib_Exit();
   EXPECT_EQ(4u, DiskLib_Options()->traceLevel);   // and so does a full exit
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(4u, DiskLib_Options()->traceLevel);
   // Options outlive a full exit, so level 4 would otherwise carry over into later tests such as
   // TraceByLevel, whose first step expects silence.
   o->traceLevel = 0;

   const uint8_t *zero = DiskLib_ZeroBuffer();
   ASSERT_NE(nullptr, zero);
   // The buffer is page aligned; the zero check samples its first and last byte.
   EXPECT_EQ(0u, (uintptr_t)zero % 4096);
   EXPECT_EQ(0, zero[0]);
   EXPECT_EQ(0, zero[DISKLIB_ZERO_BUFFER_SIZE - 1]);
}

TEST_F(DiskLibFrame, HandlesAreValidWhileListedWithAGoodChain)
{
   ASSERT_TRUE(DiskLib_Init());
   DiskLevel_RegisterOps(DISKLEVEL_CHAIN, &kChainOps);
   FakeChain *a = OpenFake(1);
   FakeChain *b = OpenFake(2);
   EXPECT_TRUE(DiskLib_IsValidHandle(&a->handle));
   EXPECT_TRUE(DiskLib_IsValidHandle(&b->handle));

   // A handle that was not added to the list is refused, and so is NULL, without an assertion.
   DiskLibHandleStruct stranger = {};
   EXPECT_FALSE(DiskLib_IsValidHandle(&stranger));
   EXPECT_FALSE(DiskLib_IsValidHandle(NULL));

   // A chain with an unregistered table or the wrong kind is not a disk.
   b->hdr.ops = &kOtherOps;
   EXPECT_FALSE(DiskLib_IsValidHandle(&b->handle));
   b->hdr.ops = &kChainOps;
   b->hdr.kind = DISKLEVEL_LINK;
   EXPECT_FALSE(DiskLib_IsValidHandle(&b->handle));
   // Put back so that the checks below see a good chain and the teardown can close this disk.
   b->hdr.kind = DISKLEVEL_CHAIN;
   // A death test runs its statement in a child process, so the assertion leaves the list in this
   // process untouched.
   EXPECT_DEATH(DiskChain_Ops(reinterpret_cast<DiskChain *>(&stranger)), "ASSERT");

   DiskLib_RemoveHandle(&a->handle);
   // The object is still allocated and its chain still good; being off the list is enough to make
   // it invalid.
   EXPECT_FALSE(DiskLib_IsValidHandle(&a->handle));
   EXPECT_TRUE(DiskLib_IsValidHandle(&b->handle));
   EXPECT_DEATH(DiskLib_RemoveHandle(&a->handle), "ASSERT");
   // The exit no longer finds this disk, so its request pool and memory are released here. The
   // other one stays listed and is closed in TearDown.
   DiskLib_FreeHandleResources(&a->handle);
   delete a;
}

TEST_F(DiskLibFrame, HandleIsInvalidBeforeInit)
{
   DiskLibHandleStruct h = {};
   EXPECT_FALSE(DiskLib_IsValidHandle(&h));
}

// The totals are given apart from the entries so that a case can make them disagree; `valid` is
// the expected answer.
struct IOVCase {
   const char *name;
   std::vector<struct iovec> entries;
   uint64_t numBytes;
   uint64_t numSectors;
   bool valid;
};

TEST_F(DiskLibFrame, IOVectorValidity)
{
   static char a[1024], b[512];
   // Byte totals must equal the sum of the entries, and sectors are rounded up: 700 bytes need 2.
   // One IOV_NODATA_BASE entry switches the size checks off, so 4096 bytes in 1 sector passes.
   const IOVCase cases[] = {
      {"sizes agree", {{a, 512}, {b, 512}}, 1024, 2, true},
      {"one sector too many", {{a, 512}, {b, 512}}, 1024, 3, false},
      {"bytes not the sum", {{a, 512}, {b, 512}}, 1536, 3, false},
      {"partial sector rounds up", {{a, 700}}, 700, 2, true},
      {"an entry without a buffer", {{a, 512}, {NULL, 512}}, 1024, 2, false},
      {"zero marker, sizes ignored", {{IOV_NODATA_BASE, 0}}, 0, 0, true},
      {"zero marker beside data", {{a, 512}, {IOV_NODATA_BASE, 0}}, 4096, 1, true},
      {"no entries", {}, 0, 0, false},
   };
   for (const IOVCase &c : cases) {
      // The cases are const while the vector takes a writable entry array, hence the copy.
      std::vector<struct iovec> entries = c.entries;
      IOVector iov = {};
      iov.read = true;
      iov.startSector = 7;
      iov.numBytes = c.numBytes;
      iov.numSectors = c.numSectors;
      iov.numEntries = (uint32_t)entries.size();
      iov.entries = entries.empty() ? NULL : entries.data();
      capture.Clear();
      EXPECT_EQ(c.valid, DiskLib_IOVIsValid(&iov)) << c.name;
      if (c.valid) {
         EXPECT_EQ("", LogCapture::Log()) << c.name;
      } else {
         // A refusal writes to two places: one line in the log, and the full dump among the
         // warnings.
         EXPECT_EQ("DISKLIB-LIB   : iov not valid:\n", LogCapture::Log()) << c.name;
         EXPECT_EQ(0u, LogCapture::Warnings().find("###### dumping iov ######\n")) << c.name;
      }
   }
   capture.Clear();
   EXPECT_FALSE(DiskLib_IOVIsValid(NULL));
   EXPECT_EQ("###### iov is NULL!! ######\n", LogCapture::Warnings());
}

TEST_F(DiskLibFrame, DumpLines)
{
   char a[512];
   struct iovec e[] = {{a, 512}};
   IOVector iov = {false, 9, 1, 512, 1, e, NULL};
   DiskLib_DumpIOV(&iov);
   // The stack address differs between runs, so the expected text is built with the same %p
   // format.
   char base[64];
   snprintf(base, sizeof base, "%p", (void *)a);
   EXPECT_EQ(std::string("###### dumping iov ######\n"
                         " iov : WRITE\n"
                         " iov : startSector = 9\n"
                         " iov : numSectors = 1\n"
                         " iov : numBytes = 512\n"
                         " iov : numEntries = 1\n"
                         " iov : entries[0].iov_base = ") +
                base +
                "\n"
                " iov : entries[0].iov_len  = 512\n"
                "###### end of dump ######\n",
             LogCapture::Warnings());
}

TEST_F(DiskLibFrame, TraceByLevel)
{
   ASSERT_TRUE(DiskLib_Init());
   std::vector<uint8_t> data(1024, 0);
   memcpy(data.data(), "Tamric disk\x01", 12);
   // The only byte set in the second sector, so its checksum is 0x11 and it is reported as sector
   // 100 + 1.
   data[512] = 0x11;
   struct iovec e[] = {{data.data(), 1024}};
   IOVector iov = {true, 100, 2, 1024, 1, e, NULL};

   DiskLib_TraceIOV(&iov);
   EXPECT_EQ("", LogCapture::Log());

   DiskLib_Options()->traceLevel = 1;
   DiskLib_TraceIOV(&iov);
   EXPECT_EQ("DISKLIB-LIB   : TRACE: read  s: 100    n: 2 : 1\n", LogCapture::Log());

   capture.Clear();
   DiskLib_Options()->traceLevel = 5;
   DiskLib_TraceIOV(&iov);
   const std::string &log = LogCapture::Log();
   EXPECT_NE(std::string::npos, log.find("DISKLIB-LIB   : CHECKSUM:  sector: 101     :     "
                                         "0x000011\n"))
      << log;
   EXPECT_NE(std::string::npos,
             log.find("DISKLIB-LIB   : 54 61 6d 72 69 63 20 64 69 73 6b 01 00 00 00 00 "
                      "Tamric disk.....\n"))
      << log;
   // 64 dump lines of 16 bytes for two sectors.
   size_t lines = 0;
   for (size_t at = log.find("DISKLIB-LIB   : 00 "); at != std::string::npos;
        at = log.find("DISKLIB-LIB   : 00 ", at + 1)) {
      lines++;
   }
   // 1024 / 16 gives 64 lines. The first starts with 54 and the one at offset 512 with 11, which
   // leaves 62 that start with 00.
   EXPECT_EQ(62u, lines);

   capture.Clear();
   // A higher level does not mean more output: 6 prints nothing, not even the summary line of
   // level 1.
   DiskLib_Options()->traceLevel = 6;
   DiskLib_TraceIOV(&iov);
   EXPECT_EQ("", LogCapture::Log());
}

struct ProgressProbe {
   int calls = 0;
   // Calls are counted from 1, so -1 matches none and the probe does not cancel.
   int cancelAt = -1;
   static bool Callback(void *data, uint64_t, uint64_t)
   {
      auto *p = static_cast<ProgressProbe *>(data);
      p->calls++;
      return p->calls != p->cancelAt;
   }
};

TEST_F(DiskLibFrame, ProgressCallsAndCancels)
{
   ProgressProbe probe;
   probe.cancelAt = 3;
   // A total of 1000 sectors with a step of 1, so each 512-byte update makes a call until the
   // third one returns false.
   DiskLibProgress p = {1000, 0, 1, ProgressProbe::Callback, &probe, 0};
   for (int i = 0; i < 5; i++) {
      DiskLib_ProgressUpdate(&p, 512);
   }
   EXPECT_EQ(3, probe.calls);
   EXPECT_TRUE(p.cancelled);
   EXPECT_EQ(3u, p.done);   // a cancelled record takes nothing more

   ProgressProbe coarse;
   DiskLibProgress q = {100, 0, 10, ProgressProbe::Callback, &coarse, 0};
   for (int i = 0; i < 25; i++) {
      DiskLib_ProgressUpdate(&q, 512);   // one sector at a time: a call per step crossed
   }
   // With a step of 10, the 25 single sectors cross it at 10 and at 20.
   EXPECT_EQ(2, coarse.calls);
   DiskLib_ProgressUpdate(&q, 75 * 512);   // reaches the total
   // The 75 sectors pass several steps at once but make a single call, at 100 of 100.
   EXPECT_EQ(3, coarse.calls);
   DiskLib_ProgressUpdate(NULL, 512);
   // Progress is kept in whole sectors, so a byte count that is not a multiple of 512 asserts. A
   // NULL record, just above, is accepted and ignored.
   EXPECT_DEATH(DiskLib_ProgressUpdate(&q, 100), "ASSERT");
}

TEST_F(DiskLibFrame, SizeTextAndFailedFileName)
{
   // Sizes are cut, not rounded: one byte below 1 Mb is still 1023 Kb. Only Gb shows a decimal, as
   // in 3 << 29 bytes, which is 1.5 Gb.
   struct Case {
      uint64_t bytes;
      const char *text;
   } cases[] = {
      {0, "0 Kb"},
      {1023, "0 Kb"},
      {(1u << 20) - 1, "1023 Kb"},
      {1u << 20, "1 Mb"},
      {(1ull << 30) - 1, "1023 Mb"},
      {1ull << 30, "1.0 Gb"},
      {3ull << 29, "1.5 Gb"},
   };
   for (const Case &c : cases) {
      char buf[64];
      int n = DiskLib_FormatSize(c.bytes, buf, sizeof buf);
      EXPECT_STREQ(c.text, buf) << c.bytes;
      EXPECT_EQ((int)strlen(c.text), n) << c.bytes;
   }

   DiskLib_SetFailedFileName("/vm/base-flat.rkdk");
   EXPECT_STREQ("/vm/base-flat.rkdk", DiskLib_GetFailedFileName());
   // A name from a descriptor may be longer than the buffer: it is cut, never fatal.
   std::string longName(5000, 'x');
   DiskLib_SetFailedFileName(longName.c_str());
   // One byte of the buffer is kept for the terminator, so the name is cut to the size minus 1.
   EXPECT_EQ(longName.substr(0, DISKLIB_FAILED_FILE_NAME_SIZE - 1), DiskLib_GetFailedFileName());
}

TEST_F(DiskLibFrame, RequestIdsCountUp)
{
   // Other tests may have drawn ids already, so only the difference between two calls is checked.
   uint32_t first = DiskLib_NextIOId();
   EXPECT_EQ(first + 1, DiskLib_NextIOId());
}

}  // namespace
