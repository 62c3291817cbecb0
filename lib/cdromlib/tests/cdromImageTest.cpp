/*
 * cdromImageTest.cpp --
 *
 *    The image back end over real files: an ISO made by genisoimage read
 *    through READ(10), capacities, the table of contents with its
 *    lead-out, READ CD, and failing or held I/O through the "Fault" back
 *    end of the I/O manager.
 */

#include <errno.h>
#include <stdarg.h>

#include "aiomgrFault.h"
#include "cdromTestUtil.h"
#include "msg.h"

using namespace cdromtest;

namespace {

// Checks the image back end by connecting files whose bytes are known and comparing replies with
// values worked out from their size or contents. CDROMTest supplies the drive and image helpers,
// and packets go through Exec, or straight through CDROM_Command where a test wants its own buffer
// and callback count. CDROMFaultTest adds an I/O back end that can fail or hold requests, and a
// hook that answers the user's question from gAnswer. Faults are armed after connecting, so that
// they strike the command under test.
TEST_F(CDROMTest, IsoReadThroughRead10)
{
   if (!GenisoimageAvailable()) {
      GTEST_SKIP() << "genisoimage is not installed";
   }
   const std::string contents = "alice keeps her notes on host1 and host2.example\n";
   std::string iso = MakeIso("notes.iso", "notes.txt", contents);
   Bytes file = ReadFileBytes(iso);
   // The division below must leave no remainder, or the whole-disc read would not match the file's
   // length.
   ASSERT_EQ(0u, file.size() % CDROM_SECTOR_SIZE);
   uint32_t sectors = (uint32_t)(file.size() / CDROM_SECTOR_SIZE);
   Connect(iso);

   Reply cap = Exec(drive_, B("25"), 8);
   ASSERT_EQ(CDROM_STATUS_OK, cap.status);
   // The reply names the last block, one less than the count: 200 sectors would give 00 00 00 C7.
   // The two upper bytes are fixed at zero, so this holds for images of up to 65536 sectors.
   Bytes lastBlock = {0, 0, (uint8_t)((sectors - 1) >> 8), (uint8_t)(sectors - 1)};
   EXPECT_EQ(lastBlock + B("00 00 08 00"), cap.data);

   // The primary volume descriptor at sector 16.
   Bytes cdb = B("28 00 00 00 00 10 00 00 01");
   std::vector<uint8_t> pvd(CDROM_SECTOR_SIZE);
   uint32_t length = CDROM_SECTOR_SIZE;
   CDROMResult result = {};
   Reply r;
   // CDROM_Command gets a bare pointer without a length, so the packet is padded with zeros to its
   // full size.
   cdb.resize(CDROM_CDB_SIZE);
   CDROM_Command(drive_, cdb.data(), &result, pvd.data(), &length, CDROM_DIR_READ, nullptr,
                 CountDone, &r);
   ASSERT_EQ(1, r.calls);
   ASSERT_EQ(CDROM_STATUS_OK, r.status);
   // An ISO 9660 volume descriptor starts with its type, 1 for the primary one, then "CD001" and
   // version 1. The volume name sits at offset 40.
   EXPECT_EQ(B("01 \"CD001\" 01"), Bytes(pvd.begin(), pvd.begin() + 7));
   EXPECT_EQ("TAMRIC_CD", std::string((const char *)pvd.data() + 40, 9));

   // The whole disc in one command is the file, byte for byte.
   std::vector<uint8_t> all(file.size());
   length = (uint32_t)all.size();
   // The block stays 0 and the sector count fills bytes 7 and 8, high byte first, which limits
   // this read to 65535 sectors.
   cdb = B("28 00 00 00 00 00 00") + Bytes{(uint8_t)(sectors >> 8), (uint8_t)sectors};
   cdb.resize(CDROM_CDB_SIZE);
   CDROM_Command(drive_, cdb.data(), &result, all.data(), &length, CDROM_DIR_READ, nullptr,
                 CountDone, &r);
   // The same Reply serves both commands, so its count goes on from 1 to 2.
   ASSERT_EQ(2, r.calls);
   ASSERT_EQ(CDROM_STATUS_OK, r.status);
   EXPECT_TRUE(all == file);
   EXPECT_NE(all.end(), std::search(all.begin(), all.end(), contents.begin(), contents.end()));
}

// A partial last block counts as a whole one: 2049 bytes make 2 blocks, so the capacity names
// block 1 and the lead-out is at 2. For 300 blocks the lead-out is 0x12C, or 00:06:00 in MSF once
// 150 frames are added.
TEST_F(CDROMTest, CapacityAndTableOfContentsFollowTheFileSize)
{
   struct Case {
      const char *name;
      size_t size;
      Bytes cdb;
      uint32_t buffer;
      Bytes want;
   } cases[] = {
      {"capacity, 2048 bytes", 2048, B("25"), 8, B("00 00 00 00 00 00 08 00")},
      {"capacity, 2049 bytes", 2049, B("25"), 8, B("00 00 00 01 00 00 08 00")},
      {"toc, 2049 bytes", 2049, B("43 00 00 00 00 00 00 00 20"), 255,
       B("00 12 01 01 00 14 01 00 00 00 00 00 00 14 AA 00 00 00 00 02")},
      {"toc, 300 blocks", 300 * 2048, B("43 00 00 00 00 00 01 00 20"), 255,
       B("00 12 01 01 00 14 01 00 00 00 00 00 00 14 AA 00 00 00 01 2C")},
      {"toc in MSF, 300 blocks", 300 * 2048, B("43 02 00 00 00 00 00 00 20"), 255,
       B("00 12 01 01 00 14 01 00 00 00 02 00 00 14 AA 00 00 00 06 00")},
      {"toc, header only", 300 * 2048, B("43 00 00 00 00 00 00 00 04"), 255, B("00 12 01 01")},
      {"toc, buffer of 6", 300 * 2048, B("43 00 00 00 00 00 00 00 20"), 6,
       B("00 12 01 01 00 14")},
      {"session information", 300 * 2048, B("43 00 01 00 00 00 00 00 20"), 255,
       B("00 0A 01 01 00 14 01 00 00 00 00 00")},
      {"session information, older format field", 300 * 2048,
       B("43 00 00 00 00 00 00 00 20 40"), 255, B("00 0A 01 01 00 14 01 00 00 00 00 00")},
      {"full toc, 300 blocks", 300 * 2048, B("43 00 02 00 00 00 00 00 30"), 255,
       B("00 2E 01 01"
         "01 14 00 A0 00 00 00 00 01 00 00"
         "01 14 00 A1 00 00 00 00 01 00 00"
         "01 14 00 A2 00 00 00 00 00 06 00"
         "01 14 00 01 00 00 00 00 00 00 00")},
   };
   int n = 0;
   for (const Case &c : cases) {
      CDROMDevice *drive = nullptr;
      // The counter gives each row an image file of its own.
      std::string path = MakeImage("disc" + std::to_string(n++) + ".rkdk", c.size);
      ASSERT_EQ(CDROM_CONNECTED, CDROM_Connect(path.c_str(), true, false, false, false, &drive));
      Reply r = Exec(drive, c.cdb, c.buffer);
      EXPECT_EQ(CDROM_STATUS_OK, r.status) << c.name;
      EXPECT_EQ(0, r.result.senseKey) << c.name;
      EXPECT_EQ(c.want, r.data) << c.name;
      CDROM_Disconnect(&drive, 1);
   }
}

// Two rows ask for ten sectors and offer room for them, yet the expected data is one sector long.
// In the MSF row 00:02:05 is frame 155, and less the 150-frame offset that is block 5, the same
// start as in the other rows.
TEST_F(CDROMTest, ReadCDReturnsTheFirstSectorOfTheRange)
{
   Connect(MakeImage("disc.rkdk", 32 * CDROM_SECTOR_SIZE));
   struct Case {
      const char *name;
      Bytes cdb;
   } cases[] = {
      {"READ CD of 10 sectors from 5", B("BE 00 00 00 00 05 00 00 0A 10")},
      {"READ CD MSF 00:02:05 to 00:02:15", B("B9 00 00 00 02 05 00 02 0F 10")},
      {"READ CD of mode 1 sectors", B("BE 08 00 00 00 05 00 00 01 10")},
   };
   for (const Case &c : cases) {
      Reply r = Exec(drive_, c.cdb, 10 * CDROM_SECTOR_SIZE);
      EXPECT_EQ(CDROM_STATUS_OK, r.status) << c.name;
      EXPECT_EQ(0, r.result.senseKey) << c.name;
      EXPECT_EQ(Bytes(CDROM_SECTOR_SIZE, 6), r.data) << c.name;   // sector 5 holds 6s
   }
}

/* Answers the read-failure question with `gAnswer` and keeps its text. */
int gAnswer;
// Empty means that no question was asked, so it has to be cleared before each command that is
// checked.
std::string gQuestion;

// The return value is the index of the chosen button: in the rows below 0 continues and 1
// disconnects.
int
Answer(const char *const *, int, const char *fmt, va_list args)
{
   char buf[4096];
   // Text longer than the buffer is cut off and still terminated.
   vsnprintf(buf, sizeof buf, fmt, args);
   gQuestion = buf;
   return gAnswer;
}

class CDROMFaultTest : public CDROMTest {
protected:
   // The order matters: the fault back end is registered before Init asks for it by name, and both
   // follow the base SetUp so that this choice of back end is the one in force.
   void SetUp() override
   {
      CDROMTest::SetUp();
      ASSERT_TRUE(AIOFault_Register());
      Init(AIOFAULT_NAME);
      RuntimeHooks hooks = {};
      hooks.msgQuestionV = Answer;
      RuntimeHooks_Install(&hooks);
      gQuestion.clear();
   }
   void TearDown() override
   {
      // Turns holding off before the base class cleans up, even when a test stopped early with it
      // still on.
      AIOFault_SetDefer(false);
      CDROMTest::TearDown();
   }
};

// A failed read asks the user: disconnecting yields 2/0x3A and continuing yields 5/0x64. Failing
// to open the image or to learn its size ends in sense without a question.
TEST_F(CDROMFaultTest, FailingMediumEndsInSense)
{
   const AIOMgrError eio = AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO);
   struct Case {
      const char *name;
      uint32_t failOps;
      int answer;
      Bytes cdb;
      uint32_t buffer;
      uint8_t key, asc;
      CDROMStatus status;
      bool asked;
   } cases[] = {
      {"read fails, user disconnects", AIOFAULT_READ, 1, B("28 00 00 00 00 01 00 00 01"), 2048,
       2, 0x3A, CDROM_STATUS_CHECK_CONDITION, true},
      {"read fails, user continues", AIOFAULT_READ, 0, B("28 00 00 00 00 01 00 00 01"), 2048, 5,
       0x64, CDROM_STATUS_CHECK_CONDITION, true},
      {"READ CD fails, user continues", AIOFAULT_READ, 0, B("BE 00 00 00 00 01 00 00 01 10"),
       2048, 5, 0x64, CDROM_STATUS_CHECK_CONDITION, true},
      {"size unknown", AIOFAULT_GETSIZE, 0, B("25"), 8, 2, 0x06, CDROM_STATUS_OK, false},
      {"toc with the size unknown", AIOFAULT_GETSIZE, 0, B("43 00 00 00 00 00 00 00 20"), 32, 2,
       0x53, CDROM_STATUS_OK, false},
      {"image cannot be opened: READ(10)", AIOFAULT_OPEN, 0, B("28 00 00 00 00 01 00 00 01"),
       2048, 2, 0x3A, CDROM_STATUS_CHECK_CONDITION, false},
      {"image cannot be opened: TEST UNIT READY", AIOFAULT_OPEN, 0, B("00"), 0, 2, 0x3A,
       CDROM_STATUS_OK, false},
   };
   for (const Case &c : cases) {
      Connect(MakeImage("disc.rkdk", 4 * CDROM_SECTOR_SIZE));
      // Comes after Connect, so that the first matching operation to fail is one made by the
      // command. The two open rows therefore also show that the command opens the image itself.
      AIOFault_Reset();
      AIOFault_FailNth(c.failOps, 1, eio);
      gQuestion.clear();
      gAnswer = c.answer;
      Reply r = Exec(drive_, c.cdb, c.buffer);
      EXPECT_EQ(1, r.calls) << c.name;
      EXPECT_EQ(c.status, r.status) << c.name << ": " << CDROM_StatusText(r.status);
      EXPECT_EQ(c.key, r.result.senseKey) << c.name;
      EXPECT_EQ(c.asc, r.result.asc) << c.name;
      EXPECT_EQ(c.asked, !gQuestion.empty()) << c.name;
      if (c.asked) {
         EXPECT_NE(std::string::npos,
                   gQuestion.find("Operation on CD-ROM image file " + Path("disc.rkdk") +
                                  " has failed."))
            << gQuestion;
         EXPECT_NE(std::string::npos, gQuestion.find("Select Continue to continue forwarding"));
         EXPECT_NE(std::string::npos, gQuestion.find("Select Disconnect to disconnect"));
      }
      // The failure was one request's: the next read succeeds.
      Reply again = Exec(drive_, B("28 00 00 00 00 01 00 00 01"), 2048);
      EXPECT_EQ(CDROM_STATUS_OK, again.status) << c.name;
      EXPECT_EQ(Bytes(CDROM_SECTOR_SIZE, 2), again.buffer) << c.name;
      CDROM_Disconnect(&drive_, 1);
   }
}

// With I/O held, the command returns true before its callback has run. The buffer, length, result
// and reply must therefore outlive the call, as these locals do.
TEST_F(CDROMFaultTest, HeldReadCompletesOnceWhenTheIOCompletes)
{
   Connect(MakeImage("disc.rkdk", 4 * CDROM_SECTOR_SIZE));
   AIOFault_SetDefer(true);
   std::vector<uint8_t> buffer(2 * CDROM_SECTOR_SIZE);
   uint32_t length = (uint32_t)buffer.size();
   CDROMResult result = {};
   Reply r;
   Bytes cdb = B("28 00 00 00 00 02 00 00 02");
   cdb.resize(CDROM_CDB_SIZE);
   EXPECT_TRUE(CDROM_Command(drive_, cdb.data(), &result, buffer.data(), &length, CDROM_DIR_READ,
                             nullptr, CountDone, &r));
   EXPECT_EQ(0, r.calls);
   // Both sectors travel in a single request, so completing one is enough to finish the command.
   ASSERT_EQ(1u, AIOFault_Pending());
   // The callback runs inside this call, which is why the count can be checked on the next line
   // without waiting.
   EXPECT_EQ(1u, AIOFault_Complete(1));
   EXPECT_EQ(1, r.calls);
   EXPECT_EQ(CDROM_STATUS_OK, r.status);
   EXPECT_EQ(Bytes(CDROM_SECTOR_SIZE, 3) + Bytes(CDROM_SECTOR_SIZE, 4), buffer);
}

}  // namespace
