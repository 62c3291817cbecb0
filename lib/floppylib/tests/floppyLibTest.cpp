/*
 * floppyLibTest.cpp --
 *
 *    Controller commands on a connected 1.44 MB image: result bytes,
 *    status words, the guest's addresses outside the geometry, the bounce
 *    buffer, failures with the user's choice, cancellation, and requests
 *    that complete later.
 */

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "floppyTestUtil.h"
#include "logCapture.h"

namespace floppytest {
namespace {

// The opcodes are the basic command with the MFM bit 0x40 set: 0x40 | 0x06 is 0x46. kMT is a
// separate bit that a test adds with | when the transfer may go on to the other head.
const uint8_t kReadData = 0x46;    // READ DATA, MFM
const uint8_t kWriteData = 0x45;   // WRITE DATA, MFM
const uint8_t kFormat = 0x4D;      // FORMAT TRACK, MFM
const uint8_t kMT = FLOPPY_OP_MULTITRACK;
// 80 cylinders * 2 heads * 18 sectors * 512 bytes.
const uint64_t k144 = 1474560;

// Gives each test a freshly patterned image on a connected drive. PatternByte of a logical sector
// tells what that sector held at the start, so a test can show both which sectors were moved and
// which were left alone.
class FloppyLibTest : public FloppyTest {
protected:
   void SetUp() override
   {
      FloppyTest::SetUp();
      image = Path("a.rkfl");
      WritePatterned(image, k144);
      // A fatal failure in SetUp makes the test framework skip the test body, so the tests can
      // rely on a connected drive.
      ASSERT_EQ(0u, Connect(image));
      Hooks().log.clear();
      AIOFault_Reset();   // the boot sector read of the connect is not the test's
   }

   /* The logical sector of C/H/R on 80/2/18. */
   static uint64_t Lba(uint32_t c, uint32_t h, uint32_t r) { return (c * 2 + h) * 18 + r - 1; }

   // Kept for reading the file back behind the drive's ability to cache, and for matching the path
   // in log lines and questions.
   std::string image;
};

TEST_F(FloppyLibTest, ReadResultBytesFollowTheTrackAndCylinder)
{
   // endC, endH and endR are the address the controller reports afterwards: the sector following
   // the last one moved. Starting at 5/0/17 with EOT 18, three multi-track sectors are 17, 18 and
   // head 1 sector 1, so the report is 5/1/2. Without the multi-track bit, passing EOT leads to
   // the next cylinder and the report is 6/0/2. Two sectors end exactly at EOT and already report
   // 6/0/1.
   struct Case {
      const char *name;
      uint8_t opcode;
      uint8_t c, h, r, eot;
      uint32_t sectors;
      uint8_t endC, endH, endR;
   } cases[] = {
      {"multi-track crosses to head 1", kReadData | kMT, 5, 0, 17, 18, 3, 5, 1, 2},
      {"single track crosses to the next cylinder", kReadData, 5, 0, 17, 18, 3, 6, 0, 2},
      {"multi-track on head 1 crosses the cylinder", kReadData | kMT, 5, 1, 17, 18, 3, 6, 0, 2},
      {"multi-track over both heads", kReadData | kMT, 5, 0, 1, 18, 36, 6, 0, 1},
      {"ends on the last sector", kReadData, 5, 0, 17, 18, 1, 5, 0, 18},
      {"ends with the last sector", kReadData, 5, 0, 17, 18, 2, 6, 0, 1},
      {"inside the track", kReadData, 5, 1, 3, 18, 4, 5, 1, 7},
      {"short EOT", kReadData | kMT, 5, 0, 8, 9, 3, 5, 1, 2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Command(c.opcode, c.c, c.h, c.r, c.eot, FLOPPY_MODE_READ, c.sectors * 512);
      EXPECT_EQ((int32_t)(c.sectors * 512), FloppyLib_Read(controller, nullptr, nullptr));
      // The first byte carries the head the command started on, not the one it ended on: the first
      // row starts on head 0 and expects 0 although it ends on head 1. The 2 is the size code for
      // 512-byte sectors.
      const uint8_t expect[9] = {(uint8_t)(c.h << 2), 0, 0, c.endC, c.endH, c.endR, 2, 0x1B, 0xFF};
      EXPECT_EQ(0, memcmp(expect, controller->result, 9));
      EXPECT_EQ(14u, controller->status);
      // The data is expected from consecutive logical sectors, whatever the reported address says.
      // In the short EOT row the third sector is therefore sector 10 of head 0, while the result
      // bytes say 5/1/2.
      uint64_t first = Lba(c.c, c.h, c.r);
      for (uint32_t s = 0; s < c.sectors; s++) {
         // The first and last byte of each sector are enough to catch a shift or a short copy.
         ASSERT_EQ(PatternByte(first + s), controller->data[s * 512]) << "sector " << s;
         ASSERT_EQ(PatternByte(first + s), controller->data[s * 512 + 511]) << "sector " << s;
      }
   }
}

TEST_F(FloppyLibTest, WriteReadAndVerify)
{
   memset(controller->data, 0xA5, 1024);
   Command(kWriteData, 2, 1, 4, 18, FLOPPY_MODE_WRITE, 1024);
   EXPECT_EQ(1024, FloppyLib_Write(controller, nullptr, nullptr));
   EXPECT_EQ(14u, controller->status);
   EXPECT_EQ(0x04, controller->result[0]);
   // Sectors 4 and 5 were written, so the reported next sector is 6.
   EXPECT_EQ(6, controller->result[5]);

   std::vector<uint8_t> bytes = ReadAll(image);
   ASSERT_EQ(k144, bytes.size());
   // Cylinder 2, head 1, sector 4 is logical sector (2 * 2 + 1) * 18 + 3 = 93, which is byte
   // 47616.
   uint64_t at = Lba(2, 1, 4) * 512;
   EXPECT_EQ(std::vector<uint8_t>(1024, 0xA5),
             std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + 1024));
   // The bytes on either side of the written range belong to sectors 3 and 6 and must keep their
   // pattern.
   EXPECT_EQ(PatternByte(Lba(2, 1, 3)), bytes[at - 1]);
   EXPECT_EQ(PatternByte(Lba(2, 1, 6)), bytes[at + 1024]);

   // Verify reads the medium but leaves the data buffer alone.
   memset(controller->data, 0x11, 1024);
   Command(kReadData, 2, 1, 4, 18, FLOPPY_MODE_VERIFY, 1024);
   EXPECT_EQ(1024, FloppyLib_Read(controller, nullptr, nullptr));
   EXPECT_EQ(10u, controller->status);
   EXPECT_EQ(0x11, controller->data[0]);
   // One read request since the reset in SetUp shows that verify did go to the medium, which the
   // untouched buffer alone would not prove.
   EXPECT_EQ(1u, AIOFault_Count(AIOFAULT_READ));

   Command(kReadData, 2, 1, 4, 18, FLOPPY_MODE_READ, 1024);
   EXPECT_EQ(1024, FloppyLib_Read(controller, nullptr, nullptr));
   EXPECT_EQ(0xA5, controller->data[1023]);
}

TEST_F(FloppyLibTest, ImageTruncatedUnderTheDriveReadsBlank)
{
   // The file is cut while the drive is connected, so the drive still works with the old geometry.
   // Only logical sector 0 is left, and the command below asks for sectors 36 and 37.
   ASSERT_EQ(0, truncate(image.c_str(), 512));
   memset(controller->data, 0xEE, 2048);
   Command(kReadData, 1, 0, 1, 18, FLOPPY_MODE_READ, 1024);
   // The return value counts the bytes the file supplied, here 0, yet the status and result bytes
   // are those of a successful read.
   EXPECT_EQ(0, FloppyLib_Read(controller, nullptr, nullptr));
   EXPECT_EQ(14u, controller->status);
   EXPECT_EQ(std::vector<uint8_t>(1024, 0),
             std::vector<uint8_t>(controller->data, controller->data + 1024));
   // The zero fill stops at the requested 1024 bytes.
   EXPECT_EQ(0xEE, controller->data[1024]);
   EXPECT_EQ(0, controller->result[1]);
   EXPECT_EQ(3, controller->result[5]);
   // The position advances by the two sectors asked for, to 38 * 512 = 19456, although no byte was
   // read.
   EXPECT_EQ(Lba(1, 0, 3) * 512, Drive()->position);
   EXPECT_TRUE(Hooks().questions.empty());
}

TEST_F(FloppyLibTest, AddressesOutsideTheGeometryNeverReachTheImage)
{
   struct Case {
      const char *name;
      uint8_t c, h, r, eot;
      uint32_t length;
      // Bad sector numbers and an EOT of 0 give NO_DATA; a bad cylinder or an oversized length
      // gives MISSING_MARK, which the expected bytes below pair with a 1 in the third result byte.
      uint8_t st1;
   } cases[] = {
      // Sector 0 would put the position 512 bytes before the track: near 4 GiB on cylinder 0.
      {"sector 0", 0, 0, 0, 18, 512, FLOPPY_ST1_NO_DATA},
      {"sector past the track", 3, 0, 19, 19, 512, FLOPPY_ST1_NO_DATA},
      {"sector 255", 79, 1, 255, 255, 512, FLOPPY_ST1_NO_DATA},
      {"EOT 0", 3, 0, 1, 0, 512, FLOPPY_ST1_NO_DATA},
      {"cylinder 80", 80, 0, 1, 18, 512, FLOPPY_ST1_MISSING_MARK},
      {"cylinder 255", 255, 1, 18, 18, 512, FLOPPY_ST1_MISSING_MARK},
      {"more than the data buffer", 0, 0, 1, 18, FLOPPY_BUFFER_SIZE + 512,
       FLOPPY_ST1_MISSING_MARK},
   };
   std::vector<uint8_t> before = ReadAll(image);
   for (const Case &c : cases) {
      // Each row runs in both directions because read and write enter the library through
      // different functions and must refuse alike.
      for (bool write : {false, true}) {
         SCOPED_TRACE(std::string(c.name) + (write ? " (write)" : " (read)"));
         Command(write ? kWriteData : kReadData, c.c, c.h, c.r, c.eot,
                 write ? FLOPPY_MODE_WRITE : FLOPPY_MODE_READ, c.length);
         int32_t last = write ? FloppyLib_Write(controller, nullptr, nullptr)
                              : FloppyLib_Read(controller, nullptr, nullptr);
         EXPECT_EQ(FLOPPYLIB_ERROR, last);
         EXPECT_EQ(FLOPPY_STATUS_RESULT, controller->status);
         // A refused command echoes its own address instead of an advanced one. The first byte is
         // 0x40 plus the head in bit 2, so head 1 gives 0x44.
         const uint8_t expect[9] = {(uint8_t)(0x40 | c.h << 2), c.st1,
                                    (uint8_t)(c.st1 == FLOPPY_ST1_MISSING_MARK ? 1 : 0),
                                    c.c, c.h, c.r, 2, 0x1B, 0xFF};
         EXPECT_EQ(0, memcmp(expect, controller->result, 9));
         EXPECT_FALSE(Drive()->busy);
      }
   }
   // The count covers all rows together: no refused command issued a request to the image.
   EXPECT_EQ(0u, AIOFault_Count(AIOFAULT_READ | AIOFAULT_WRITE));
   EXPECT_EQ(before, ReadAll(image));
   EXPECT_TRUE(Hooks().questions.empty());
}

TEST_F(FloppyLibTest, FormatFillsOneTrack)
{
   // Only the opcode and head matter here; the bytes a format command lays out differently are
   // written over the command below.
   Command(kFormat, 0, 1, 0, 0, 0, 0);
   controller->commandBytes[2] = 2;      // N
   controller->commandBytes[3] = 18;     // sectors per track
   controller->commandBytes[5] = 0xF6;   // filler
   // The sector ID of the first sector: cylinder 7, head 1, sector 1, size code 2. This is what
   // selects the track.
   const uint8_t id[4] = {7, 1, 1, 2};
   memcpy(controller->data, id, sizeof id);
   FloppyLib_Format(controller, nullptr, nullptr);
   EXPECT_EQ(FLOPPY_STATUS_RESULT, controller->status);
   EXPECT_EQ(0x04, controller->result[0]);
   EXPECT_EQ(0, controller->result[1]);

   std::vector<uint8_t> bytes = ReadAll(image);
   // Logical sector (7 * 2 + 1) * 18 = 270, so the track starts at byte 138240. The two pattern
   // checks that follow cover the last sector before it and the first one after it.
   uint64_t at = Lba(7, 1, 1) * 512;
   EXPECT_EQ(std::vector<uint8_t>(18 * 512, 0xF6),
             std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + 18 * 512));
   EXPECT_EQ(PatternByte(Lba(7, 0, 18)), bytes[at - 1]);
   EXPECT_EQ(PatternByte(Lba(8, 0, 1)), bytes[at + 18 * 512]);
   EXPECT_EQ(k144, bytes.size());

   // A track ID outside the geometry formats nothing.
   controller->data[0] = 80;
   // The command bytes are still those of the first format; only the cylinder in the ID has
   // changed.
   FloppyLib_Format(controller, nullptr, nullptr);
   EXPECT_EQ(0x44, controller->result[0]);
   EXPECT_EQ(FLOPPY_ST1_MISSING_MARK, controller->result[1]);
   // Cylinder 80 lies past the end of the image, so a format that went through would show as a
   // larger file.
   EXPECT_EQ(k144, ReadAll(image).size());
}

/* Transfers called as a back end calls them, on the drive it keeps busy. */
class FloppyTransferTest : public FloppyLibTest {
protected:
   // FloppyLib_Transfer may only be called during an operation, so busy is set around it and
   // cleared again. The start is passed through the drive's position, in bytes, and with no
   // callback the result is returned directly.
   int32_t Transfer(bool write, uint32_t position, uint8_t *buffer, uint32_t length)
   {
      Drive()->busy = 1;
      Drive()->position = position;
      int32_t last = FloppyLib_Transfer(Drive(), write, buffer, length, nullptr, nullptr);
      Drive()->busy = 0;
      return last;
   }
};

TEST_F(FloppyTransferTest, UnalignedWriteGoesThroughAZeroedBounceBuffer)
{
   std::vector<uint8_t> data(700, 0x3C);
   // 700 bytes are rounded up to two sectors for the image, but the caller gets back its own
   // length.
   EXPECT_EQ(700, Transfer(true, 512, data.data(), 700));
   // 700 / 512 is one whole sector, so the position goes from 512 to 1024, not to 1212 or 1536.
   EXPECT_EQ(1024u, Drive()->position);   // advanced by whole sectors only

   ASSERT_EQ(1u, AIOFault_LogLength());
   const AIOFaultRecord *w = AIOFault_LogEntry(0);
   EXPECT_EQ(512u, w->offset);
   // This has to be fatal, since the comparisons below read 1024 bytes from the recorded data.
   ASSERT_EQ(1024u, w->length);
   EXPECT_EQ(std::vector<uint8_t>(700, 0x3C), std::vector<uint8_t>(w->data, w->data + 700));
   // The 324 bytes of padding reach the image as zeros; what the second sector held there before
   // is not preserved.
   EXPECT_EQ(std::vector<uint8_t>(324, 0), std::vector<uint8_t>(w->data + 700, w->data + 1024));
   EXPECT_EQ(nullptr, Drive()->bounce);
}

TEST_F(FloppyTransferTest, ReadsPastTheEndOfTheImageGiveZeros)
{
   std::vector<uint8_t> buffer(512, 0xEE);
   // The transfer starts exactly at the end of the file, so it is answered with zeros and no read
   // request is issued.
   EXPECT_EQ(512, Transfer(false, (uint32_t)k144, buffer.data(), 512));
   EXPECT_EQ(std::vector<uint8_t>(512, 0), buffer);
   EXPECT_EQ(0u, AIOFault_Count(AIOFAULT_READ));

   // An image that ends inside a sector: the bytes it has, then zeros.
   FloppyDrive *drive = Drive();
   // The fixture connected the large image, so it is released before the small one takes the same
   // drive.
   drive->backEnd->disconnect(controller);
   drive->connected = 0;
   std::string small = Path("small.rkfl");
   WritePatterned(small, 1000);
   ASSERT_EQ(0u, Connect(small));
   // 512 is a whole sector and 700 is not, so this covers both the aligned and the unaligned path.
   for (uint32_t length : {512u, 700u}) {
      SCOPED_TRACE(length);
      buffer.assign(length, 0xEE);
      EXPECT_EQ((int32_t)length, Transfer(false, 512, buffer.data(), length));
      std::vector<uint8_t> expect(length, 0);
      // Byte 512 begins sector 1, and the 1000-byte file has 1000 - 512 = 488 bytes from there on.
      // The rest of either buffer must be zero.
      memset(expect.data(), PatternByte(1), 488);
      EXPECT_EQ(expect, buffer);
   }
   EXPECT_EQ(1000u, ReadAll(small).size());
}

TEST_F(FloppyTransferTest, GrowingAnImageIsLogged)
{
   std::vector<uint8_t> data(512, 1);
   // The write starts at the old end, so all 512 bytes are growth: 1474560 + 512 is the 1475072 in
   // the log line.
   EXPECT_EQ(512, Transfer(true, (uint32_t)k144, data.data(), 512));
   EXPECT_EQ(k144 + 512, Drive()->size);
   EXPECT_NE(std::string::npos,
             Hooks().log.find("Growing floppy '" + image + "' by 512 bytes to 1475072 bytes."));
   EXPECT_EQ(k144 + 512, ReadAll(image).size());
}

TEST_F(FloppyLibTest, FailedTransferAsksWhetherToDisconnect)
{
   struct Case {
      const char *name;
      bool write;
      // What the user picks: 0 continues and 1 disconnects.
      int answer;
      int32_t last;
      uint32_t status;
      // After continuing, the drive keeps the errno of the failed request; after disconnecting,
      // the detail is -1.
      int32_t detail;
   } cases[] = {
      {"read, continue", false, 0, FLOPPYLIB_ERROR, 10, EIO},
      {"read, disconnect", false, 1, FLOPPYLIB_DISCONNECT, 26, -1},
      {"write, continue", true, 0, FLOPPYLIB_ERROR, 10, EIO},
      {"write, disconnect", true, 1, FLOPPYLIB_DISCONNECT, 26, -1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      AIOFault_Reset();
      // Read and write are both armed, so the same setup serves either direction and hits the
      // first request of the row.
      AIOFault_FailNth(AIOFAULT_READ | AIOFAULT_WRITE, 1,
                       AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO));
      Hooks().questions.clear();
      Hooks().answer = c.answer;
      Command(c.write ? kWriteData : kReadData, 1, 0, 1, 18,
              c.write ? FLOPPY_MODE_WRITE : FLOPPY_MODE_READ, 512);
      int32_t last = c.write ? FloppyLib_Write(controller, nullptr, nullptr)
                             : FloppyLib_Read(controller, nullptr, nullptr);
      EXPECT_EQ(c.last, last);
      EXPECT_EQ(c.detail, Drive()->detail);
      EXPECT_EQ(c.status, controller->status);
      EXPECT_EQ(0x40, controller->result[0]);
      EXPECT_EQ(FLOPPY_ST1_MISSING_MARK, controller->result[1]);
      // Exactly one question per failure. The list was cleared for this row, and the check is
      // fatal because entry 0 is read next.
      ASSERT_EQ(1u, Hooks().questions.size());
      EXPECT_NE(std::string::npos,
                Hooks().questions[0].find("Operation on floppy image file " + image +
                                          " has failed."));
      EXPECT_NE(std::string::npos,
                Hooks().questions[0].find("Select Disconnect to disconnect the image file."));
   }
}

TEST_F(FloppyLibTest, CancelledDriveAnswersEveryPrimitiveWithoutTouchingTheMedium)
{
   FloppyDrive *drive = Drive();
   uint8_t buffer[512];
   // busy meets the primitives' demand for a running operation, so that cancel is what they react
   // to.
   drive->busy = 1;
   drive->cancel = 1;
   AIOFault_Reset();
   int calls = 0;
   // The lambda captures nothing, so that it can be passed as a plain function pointer; the
   // counter travels through the data argument.
   auto done = [](int32_t last, void *data) {
      EXPECT_EQ(FLOPPYLIB_CANCELLED, last);
      ++*(int *)data;
   };
   EXPECT_EQ(FLOPPYLIB_CANCELLED, FloppyLib_Transfer(drive, false, buffer, 512, nullptr, nullptr));
   EXPECT_EQ(FLOPPYLIB_CANCELLED, FloppyLib_Transfer(drive, true, buffer, 512, done, &calls));
   EXPECT_EQ(FLOPPYLIB_CANCELLED, FloppyLib_Ioctl(drive, 0, nullptr, false, done, &calls));
   EXPECT_EQ(FLOPPYLIB_CANCELLED, FloppyLib_Sync(drive));
   // Two of the calls were given a callback, and each must run it once even though the request was
   // never started.
   EXPECT_EQ(2, calls);
   // Closing first leaves the handle null, so the check after the open shows that a cancelled open
   // sets nothing.
   FloppyLib_Close(drive);
   EXPECT_EQ(FLOPPYLIB_CANCELLED, FloppyLib_Open(drive, 3, 0, FLOPPY_KIND_IMAGE));
   EXPECT_EQ(nullptr, drive->handle);
   EXPECT_EQ(0u, AIOFault_Count(AIOFAULT_ANY));
   EXPECT_NE(std::string::npos, Hooks().log.find("drive " + image + ": open cancelled."));
   EXPECT_NE(std::string::npos, Hooks().log.find("drive " + image + ": write cancelled."));
   // The flags were set by hand, so they are put back before the fixture takes the drive down.
   drive->busy = 0;
   drive->cancel = 0;
}

TEST_F(FloppyLibTest, ReadCompletesLater)
{
   // From here on requests wait until AIOFault_Complete lets them finish.
   AIOFault_SetDefer(true);
   struct Seen {
      int calls = 0;
      int32_t last = 0;
   } seen;
   auto done = [](int32_t last, void *data) {
      Seen *s = (Seen *)data;
      s->calls++;
      s->last = last;
   };
   Command(kReadData | kMT, 0, 0, 18, 18, FLOPPY_MODE_READ, 1024);
   // The drive stays busy and the status stays pending until the completion; result bytes and the
   // callback must not come earlier.
   EXPECT_EQ(FLOPPYLIB_PENDING, FloppyLib_Read(controller, done, &seen));
   EXPECT_EQ(0, seen.calls);
   EXPECT_TRUE(Drive()->busy);
   EXPECT_EQ(FLOPPY_STATUS_PENDING, controller->status);

   // Finishing the one waiting request runs the rest of the read: the result bytes, the status,
   // the release of the drive and the callback.
   ASSERT_EQ(1u, AIOFault_Complete(1));
   EXPECT_EQ(1, seen.calls);
   EXPECT_EQ(1024, seen.last);
   EXPECT_FALSE(Drive()->busy);
   EXPECT_EQ(14u, controller->status);
   // The transfer starts on the last sector of head 0, so its second half is head 1, sector 1, and
   // the next address reported is 0/1/2.
   EXPECT_EQ(PatternByte(Lba(0, 1, 1)), controller->data[512]);
   const uint8_t expect[9] = {0, 0, 0, 0, 1, 2, 2, 0x1B, 0xFF};
   EXPECT_EQ(0, memcmp(expect, controller->result, 9));
}

TEST_F(FloppyLibTest, PassThroughCommands)
{
   Command(FLOPPY_OP_READ_ID, 0, 1, 0, 0, 0, 0);
   EXPECT_EQ(0, FloppyLib_PassThrough(controller, nullptr, nullptr));
   const uint8_t readId[7] = {0x04 | 0x04, 0, 0, 0, 1, 6, 2};
   EXPECT_EQ(0, memcmp(readId, controller->result, 7));
   EXPECT_EQ(FLOPPY_STATUS_RESULT, controller->status);

   Command(FLOPPY_OP_READ_TRACK, 3, 0, 1, 18, FLOPPY_MODE_READ, 18 * 512);
   // Cleared so that the 14 below can only come from this command and not from an earlier one.
   controller->status = 0;
   EXPECT_EQ(18 * 512, FloppyLib_PassThrough(controller, nullptr, nullptr));
   EXPECT_EQ(14u, controller->status);
   // The first byte of sector 18 shows that the whole track was delivered.
   EXPECT_EQ(PatternByte(Lba(3, 0, 18)), controller->data[17 * 512]);

   Command(0x13, 0, 0, 0, 0, 0, 0);   // CONFIGURE: the controller's business, not the image's
   EXPECT_EQ(0, FloppyLib_PassThrough(controller, nullptr, nullptr));
   EXPECT_NE(std::string::npos, Hooks().log.find("PassThrough function not implemented 0x13"));
}

TEST_F(FloppyLibTest, DiskChangeAndDisconnect)
{
   FloppyDrive *drive = Drive();
   EXPECT_EQ(FLOPPY_CHANGE_NEW, drive->change);
   EXPECT_EQ(0, FloppyLib_DiskChange(controller, nullptr, nullptr));
   EXPECT_EQ(FLOPPY_CHANGE_NONE, drive->change);

   // A nonzero status is planted to show that the disconnect resets it.
   controller->status = 14;
   drive->backEnd->disconnect(controller);
   EXPECT_EQ(nullptr, drive->handle);
   EXPECT_EQ(FLOPPY_CHANGE_NO_MEDIUM, drive->change);
   EXPECT_EQ(0u, controller->status);

   // Without a medium, every command answers without touching anything.
   EXPECT_EQ(FLOPPY_CHANGE_NO_MEDIUM, FloppyLib_DiskChange(controller, nullptr, nullptr));
   Command(kReadData, 0, 0, 1, 18, FLOPPY_MODE_READ, 512);
   EXPECT_EQ(FLOPPYLIB_ERROR, FloppyLib_Read(controller, nullptr, nullptr));
   EXPECT_EQ(FLOPPY_ST1_MISSING_MARK, controller->result[1]);
   EXPECT_EQ(FLOPPY_STATUS_RESULT, controller->status);
   // A second disconnect is tolerated and only logged.
   drive->backEnd->disconnect(controller);
   EXPECT_NE(std::string::npos, Hooks().log.find("already disconnected"));
}

// The mapping needs no image or controller, only a drive to store the outcome in.
TEST(FloppyLibMap, ManagerCodesBecomeResults)
{
   struct Case {
      AIOMgrError code;
      int32_t last;
      // Only errno and FileIO failures leave their code here; the other rows, including a FileIO
      // cancel, expect -1.
      int32_t detail;
      // An empty text is found in any log, so the success and pending rows do not check what was
      // logged.
      const char *logged;
   } cases[] = {
      {AIOMGR_SUCCESS, 512, -1, ""},
      {AIOMGR_ASYNC, FLOPPYLIB_PENDING, -1, ""},
      {AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOSPC), FLOPPYLIB_ERROR, ENOSPC, "read: syserror"},
      {AIOMgr_MakeError(AIOMGR_KIND_FILEIO, 1), FLOPPYLIB_CANCELLED, -1,
       "read: FileIO cancelled error."},
      {AIOMgr_MakeError(AIOMGR_KIND_FILEIO, 7), FLOPPYLIB_ERROR, 7, "read: FileIO error 7."},
      {AIOMgr_MakeError(AIOMGR_KIND_INVALID, 0), FLOPPYLIB_ERROR, -1,
       "read: unknown AIO Mgr. (0)"},
      {AIOMgr_MakeError(AIOMGR_KIND_SECTORCHECK, 3), FLOPPYLIB_ERROR, -1,
       "read: Failed to retrieve the sector size. (3) "},
      {AIOMGR_ENDOFFILE, FLOPPYLIB_EOF, -1, "read: EOF Error"},
      {AIOMgr_MakeError(9, 2), FLOPPYLIB_ERROR, -1, "read: unknown aioMgrError 2, type 9."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.logged);
      LogCapture capture;
      // The drive starts zeroed, so a detail of -1 must have been stored by the mapping itself.
      FloppyDrive drive = {};
      // The 512 is the byte count of the request and becomes the result when the code is success.
      EXPECT_EQ(c.last, FloppyLibMapResult(&drive, "read", c.code, 512));
      EXPECT_EQ(c.last, drive.last);
      EXPECT_EQ(c.detail, drive.detail);
      EXPECT_NE(std::string::npos, LogCapture::Log().find(c.logged)) << LogCapture::Log();
   }
}

} // namespace
} // namespace floppytest

namespace floppytest {
namespace {

TEST(FloppyLibDeathTest, MisuseByTheRequesterStopsTheProcess)
{
   // Nothing is connected, so drive 0 has neither a running operation nor a back end. EXPECT_DEATH
   // runs its statement in a child process, so this controller survives both checks and still has
   // to be destroyed.
   FloppyController *controller = FloppyLib_CreateController();
   uint8_t buffer[512];
   // A primitive outside an operation, and an operation on a drive without a back end.
   EXPECT_DEATH(FloppyLib_Transfer(&controller->drives[0], false, buffer, 512, nullptr, nullptr),
                "ASSERT .*floppyPrimitives");
   EXPECT_DEATH(FloppyLib_Read(controller, nullptr, nullptr), "ASSERT .*floppyLib.cpp");
   FloppyLib_DestroyController(controller);
}

} // namespace
} // namespace floppytest
