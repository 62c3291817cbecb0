/*
 * cdromAnswersTest.cpp --
 *
 *    The answers a guest sees byte for byte (inquiry, configuration, disc
 *    information, mode pages, sense data), and every kind of bad packet in
 *    one table: each ends in its sense code, nothing is written past the
 *    buffer, and the completion runs once.
 */

#include "cdromTestUtil.h"

using namespace cdromtest;

namespace {

// The fifth byte, 0x5B, is 91: the number of bytes after it in the full answer of 96 (96 - 5). It
// stays the same when the packet asks for only 36 bytes. The texts must keep their fixed widths of
// 8, 16 and 4 characters, padded if shorter, or all that follows moves.
const Bytes kInquiry36 = B("05 80 00 21 5B 00 00 00 \"NECTamri\" \"Tamric IDE CDR00\" \"1.00\"");
// The first four bytes are a length that doesn't count itself: 6 bytes here, 10 that each case
// supplies and 24 of features, less 4, give 36 or 0x24. A feature added below must raise it. With
// an allocation of 6 the answer is cut here, and the length still tells the full size.
const Bytes kConfigHeader = B("00 00 00 24 00 00");
const Bytes kConfigFeatures = B("00 01 03 04 00 00 00 02 00 02 03 04 00 00 00 00"
                                "00 03 03 04 29 00 00 00");
// Each case puts a two-byte length in front, which leaves itself out: with a page of 8 bytes it is
// 2 + 6 + 8 - 2 = 14, or 0x0E, and with the 20-byte capabilities page 0x1A. The 6-byte and the
// 10-byte mode sense are both expected to use this header.
const Bytes kModeHeaderImage = B("01 00 00 00 00 00");   // medium type 1, then zeros
const Bytes kModeHeaderEmpty = B("70 00 00 00 00 00");   // door closed, no disc

TEST_F(CDROMTest, FixedAnswersByteForByte)
{
   Connect(MakeImage("disc.rkdk", 300 * CDROM_SECTOR_SIZE));
   struct Case {
      const char *name;
      bool noDrive;
      Bytes cdb;
      // At 255 this is larger than the longest answer, 96 bytes, so in this table it is the
      // allocation length in the packet that cuts an answer.
      uint32_t buffer;
      Bytes want;
   } cases[] = {
      {"inquiry 36", false, B("12 00 00 00 24"), 255, kInquiry36},
      {"inquiry 255", false, B("12 00 00 00 FF"), 255, kInquiry36 + Zeros(60)},
      {"configuration", false, B("46 02 00 00 00 00 00 01 00"), 255,
       kConfigHeader + B("00 10 00 00 03 04 00 10 01 00") + kConfigFeatures},
      {"configuration, no drive", true, B("46 00 00 00 00 00 00 00 28"), 255,
       kConfigHeader + B("00 00 00 00 03 04 00 10 00 00") + kConfigFeatures},
      {"configuration, allocation 6", false, B("46 00 00 00 00 00 00 00 06"), 255,
       kConfigHeader},
      {"disc information", false, B("51 00 00 00 00 00 00 00 FF"), 255,
       B("00 20 0E 01 01 01 01") + Zeros(9) + B("00 FF FF FF 00 FF FF FF") + Zeros(10)},
      {"mode sense(6) read error recovery", false, B("1A 00 01 00 FF"), 255,
       B("00 0E") + kModeHeaderImage + B("01 06 00 01 00 00 00 00")},
      {"mode sense(6) audio control", false, B("1A 00 0E 00 FF"), 255,
       B("00 16") + kModeHeaderImage +
          B("0E 0E 04 00 00 00 00 4B 01 FF 02 FF 04 00 08 00")},
      {"mode sense(10) capabilities", false, B("5A 00 2A 00 00 00 00 00 FF"), 255,
       B("00 1A") + kModeHeaderImage +
          B("2A 12 00 00 71 43 29 00 00 B0 00 02 00 20 00 B0 00 00 00 00")},
      {"mode sense(10) capabilities, changeable values", false, B("5A 00 6A 00 00 00 00 00 FF"),
       255, B("00 1A") + kModeHeaderImage + B("2A 12") + Zeros(18)},
      {"mode sense(6) allocation 10", false, B("1A 00 2A 00 0A"), 255,
       B("00 1A") + kModeHeaderImage + B("2A 12")},
      {"mode sense(6), no drive", true, B("1A 00 01 00 FF"), 255,
       B("00 0E") + kModeHeaderEmpty + B("01 06 00 01 00 00 00 00")},
      {"sub-channel current position", false, B("42 00 40 01 00 00 00 00 10"), 255,
       B("00 00 00 00 01 16 01 01") + Zeros(8)},
      {"sub-channel header only", false, B("42 00 00 01 00 00 00 00 10"), 255, Zeros(4)},
      {"mechanism status", false, B("BD 00 00 00 00 00 00 00 00 FF"), 255, Zeros(8)},
   };
   for (const Case &c : cases) {
      Reply r = Exec(c.noDrive ? nullptr : drive_, c.cdb, c.buffer);
      EXPECT_EQ(1, r.calls) << c.name;
      EXPECT_EQ(CDROM_STATUS_OK, r.status) << c.name;
      EXPECT_EQ(0, r.result.senseKey) << c.name;
      EXPECT_EQ(c.want, r.data) << c.name;
   }
}

TEST_F(CDROMTest, RequestSenseReportsThePendingSenseOnce)
{
   Connect(MakeImage("disc.rkdk", 4 * CDROM_SECTOR_SIZE));
   Reply failed = Exec(drive_, B("28 00 00 00 00 09 00 00 01"), CDROM_SECTOR_SIZE);
   ASSERT_EQ(CDROM_SENSE_ILLEGAL_REQUEST, failed.result.senseKey);

   // The pending sense travels in the result structure: the last argument hands the failed
   // command's result to this one. REQUEST SENSE must report it and clear it, so that
   // first.result, passed on in the same way below, has nothing left to report.
   Reply first = Exec(drive_, B("03 00 00 00 12"), 255, failed.result);
   EXPECT_FALSE(first.returned);
   EXPECT_EQ(18u, first.length);
   // Fixed-format sense data: the key 5 is at offset 2, the additional length 0x0A is 18 - 8, and
   // the additional sense code 0x20 is at offset 12.
   EXPECT_EQ(B("F0 00 05 00 00 00 00 0A 00 00 00 00 20 00 00 00 00 00"), first.data);

   Reply second = Exec(drive_, B("03 00 00 00 12"), 255, first.result);
   EXPECT_EQ(B("F0 00 00 00 00 00 00 0A") + Zeros(10), second.data);
}

// Failure shows in two ways, and the table pins which one a packet takes: some end in a check
// condition, others in CDROM_STATUS_OK with only the sense key set. A caller that looks at the
// status alone misses the second kind.
TEST_F(CDROMTest, BadPacketsEndInSenseData)
{
   // 300 sectors are 0x12C, so the last valid address is 0x12B. Two sectors from there run over by
   // one, and the read is refused whole instead of delivering the sector that exists.
   Connect(MakeImage("disc.rkdk", 300 * CDROM_SECTOR_SIZE));
   // The key of packets that succeed. A short or missing buffer is no error for INQUIRY, REQUEST
   // SENSE or the configuration: the answer is cut to fit, even inside a length field as with 3
   // bytes of configuration. READ(10) and READ CAPACITY refuse instead.
   const uint8_t ok = 0;
   struct Case {
      const char *name;
      bool noDrive;
      Bytes cdb;
      // For reads this must hold all the sectors asked for: two need 4096 bytes, so 4095 is
      // refused. The read of 65535 sectors is too long for the medium as well, yet expects 0x24
      // and not 0x20, so the buffer is tested before the address range.
      uint32_t buffer;
      uint8_t key, asc;
      CDROMStatus status;
      size_t transfer;
   } cases[] = {
      {"READ(10) past the end of the medium", false, B("28 00 00 00 01 2C 00 00 01"), 2048, 5,
       0x20, CDROM_STATUS_CHECK_CONDITION, 0},
      {"READ(10) across the end of the medium", false, B("28 00 00 00 01 2B 00 00 02"), 4096, 5,
       0x20, CDROM_STATUS_CHECK_CONDITION, 0},
      {"READ(10) longer than the buffer", false, B("28 00 00 00 00 00 00 00 02"), 4095, 5, 0x24,
       CDROM_STATUS_CHECK_CONDITION, 0},
      {"READ(10) of 65535 sectors into a sector", false, B("28 00 00 00 00 00 00 FF FF"), 2048,
       5, 0x24, CDROM_STATUS_CHECK_CONDITION, 0},
      {"READ(10) of no sectors", false, B("28 00 00 00 00 00 00 00 00"), 0, ok, 0,
       CDROM_STATUS_OK, 0},
      {"GET EVENT STATUS NOTIFICATION", false, B("4A 01 00 00 10 00 00 00 08"), 8, 5, 0x20,
       CDROM_STATUS_CHECK_CONDITION, 0},
      {"unknown opcode 0xC0", false, B("C0"), 64, 5, 0x20, CDROM_STATUS_CHECK_CONDITION, 0},
      {"unknown opcode 0xFF", false, B("FF FF FF FF FF FF FF FF FF FF FF FF"), 64, 5, 0x20,
       CDROM_STATUS_CHECK_CONDITION, 0},
      {"READ HEADER", false, B("44 00 00 00 00 00 00 00 08"), 8, 5, 0x20,
       CDROM_STATUS_CHECK_CONDITION, 0},
      {"READ CAPACITY into 7 bytes", false, B("25"), 7, 5, 0x24, CDROM_STATUS_CHECK_CONDITION,
       0},
      {"INQUIRY without a buffer", false, B("12 00 00 00 FF"), 0, ok, 0, CDROM_STATUS_OK, 0},
      {"INQUIRY into 10 bytes", false, B("12 00 00 00 FF"), 10, ok, 0, CDROM_STATUS_OK, 10},
      {"REQUEST SENSE without a buffer", false, B("03 00 00 00 FF"), 0, ok, 0, CDROM_STATUS_OK,
       0},
      {"configuration into 3 bytes", false, B("46 00 00 00 00 00 00 FF FF"), 3, ok, 0,
       CDROM_STATUS_OK, 3},
      {"mode sense of every page", false, B("1A 00 3F 00 FF"), 255, 5, 0x24, CDROM_STATUS_OK, 0},
      {"mode sense of saved values", false, B("5A 00 C1 00 00 00 00 00 FF"), 255, 5, 0x39,
       CDROM_STATUS_OK, 0},
      {"mode select", false, B("55 10 00 00 00 00 00 00 10"), 16, 5, 0x24, CDROM_STATUS_OK, 0},
      {"READ TOC of an unknown format", false, B("43 00 05 00 00 00 00 00 FF"), 255, 5, 0x24,
       CDROM_STATUS_OK, 0},
      {"READ CD into less than a sector", false, B("BE 00 00 00 00 00 00 00 01 10"), 2047, 5,
       0x24, CDROM_STATUS_OK, 0},
      {"READ CD of mode 1 with headers", false, B("BE 08 00 00 00 00 00 00 01 F8"), 2352, 5,
       0x24, CDROM_STATUS_OK, 0},
      {"READ CD MSF ending before it starts", false, B("B9 00 00 00 02 05 00 02 00 10"), 2048, 5,
       0x24, CDROM_STATUS_OK, 0},
      {"sub-channel of the catalog number", false, B("42 00 40 02 00 00 00 00 18"), 24, 5, 0x24,
       CDROM_STATUS_OK, 0},
      {"load or unload a changer slot", false, B("A6 00 00 00 03"), 0, 5, 0x24, CDROM_STATUS_OK,
       0},
      {"set a write speed", false, B("BB 00 FF FF 00 B0"), 0, 5, 0x24, CDROM_STATUS_OK, 0},
      {"PLAY CD", false, B("BC 00 00 00 00 00 00 00 00 01"), 0, 5, 0x24, CDROM_STATUS_OK, 0},
      {"READ(10) without a medium", true, B("28 00 00 00 00 10 00 00 01"), 2048, 2, 0x3A,
       CDROM_STATUS_CHECK_CONDITION, 0},
      {"READ CAPACITY without a medium", true, B("25"), 8, 2, 0x3A, CDROM_STATUS_OK, 0},
      {"TEST UNIT READY without a medium", true, B("00"), 0, 2, 0x3A, CDROM_STATUS_OK, 0},
      {"disc information without a medium", true, B("51 00 00 00 00 00 00 00 22"), 34, 2, 0x3A,
       CDROM_STATUS_OK, 0},
   };
   for (const Case &c : cases) {
      log_.Clear();
      Reply r = Exec(c.noDrive ? nullptr : drive_, c.cdb, c.buffer);
      EXPECT_EQ(1, r.calls) << c.name;
      EXPECT_EQ(c.status, r.status) << c.name << ": " << CDROM_StatusText(r.status);
      EXPECT_EQ(c.key, r.result.senseKey) << c.name;
      EXPECT_EQ(c.asc, r.result.asc) << c.name;
      EXPECT_EQ(0, r.result.ascq) << c.name;
      EXPECT_EQ(c.transfer, r.result.transferCount) << c.name;
   }

   // The opcode of an unknown command is in the log.
   log_.Clear();
   Exec(drive_, B("C7"), 0);
   EXPECT_NE(std::string::npos, LogCapture::Log().find("CDROM: Unknown command 0xC7.\n"));
   // The drive still answers after all of that.
   Reply r = Exec(drive_, B("28 00 00 00 00 10 00 00 01"), 2048);
   EXPECT_EQ(CDROM_STATUS_OK, r.status);
   EXPECT_EQ(0, r.result.senseKey);
}

// Returns true with a nonzero block count, so that the block size of 2352 is the only reason left
// to refuse the medium.
bool
RawSectorCapacity(CDROMDevice *, uint32_t *blockSize, uint32_t *blockCount)
{
   *blockSize = 2352;
   *blockCount = 10;
   return true;
}

TEST_F(CDROMTest, MediumWithBlocksOtherThan2048IsRefused)
{
   Connect(MakeImage("disc.rkdk", 4 * CDROM_SECTOR_SIZE));
   CDROMBackEnd raw = CDROMImageBackEnd;
   raw.readCapacity = RawSectorCapacity;
   drive_->backEnd = &raw;
   Reply r = Exec(drive_, B("25"), 8);
   // The replaced table is a local of this test, so the drive must stop pointing at it before the
   // test returns.
   drive_->backEnd = &CDROMImageBackEnd;
   EXPECT_EQ(CDROM_STATUS_CHECK_CONDITION, r.status);
   EXPECT_EQ(2, r.result.senseKey);
   EXPECT_EQ(0x30, r.result.asc);
   EXPECT_EQ(0, r.result.transferCount);
}

// The return value doesn't tell success: GET EVENT STATUS NOTIFICATION and 0xC0 are both refused
// with key 5, yet the first returns false and the second true. Nor does false mean an empty
// answer, since REQUEST SENSE delivers 18 bytes.
TEST_F(CDROMTest, ReturnValueTellsTheCommandsThatNeedNoDataPhase)
{
   Connect(MakeImage("disc.rkdk", CDROM_SECTOR_SIZE));
   EXPECT_FALSE(Exec(drive_, B("00"), 0).returned);
   EXPECT_FALSE(Exec(drive_, B("03 00 00 00 12"), 18).returned);
   EXPECT_FALSE(Exec(drive_, B("4A 01 00 00 10 00 00 00 08"), 8).returned);
   EXPECT_TRUE(Exec(drive_, B("12 00 00 00 24"), 36).returned);
   EXPECT_TRUE(Exec(drive_, B("C0"), 0).returned);
}

TEST_F(CDROMTest, LoggedCommandsDumpTheirData)
{
   CDROMLibOptions options = {};
   options.hostAIOManager = "Simple";
   options.imageAIOManager = "Simple";
   options.logCommands = 1;
   // Less than the 96 bytes read below, so the test sees the cut as well as the change of format
   // after 64 bytes.
   options.dumpReadBytes = 80;
   CDROM_Init(&options);
   Connect(MakeImage("disc.rkdk", CDROM_SECTOR_SIZE));
   // A string and not a char, because adding a char to a literal moves a pointer instead of
   // joining text.
   std::string letter(1, drive_->driveId);

   log_.Clear();
   // INQUIRY data is zero from byte 36 on, which makes bytes 64 to 79 zero and fixes the Base64
   // text expected below.
   Exec(drive_, B("12 00 00 00 60"), 96);
   const std::string &text = LogCapture::Log();
   EXPECT_NE(std::string::npos, text.find("CDROM: " + letter + "00000: rin bytes 80 of 96, "))
      << text;
   // 64 bytes as hexadecimal, four lines of 16; the 16 zero bytes after
   // them as one Base64 line.
   size_t hexLines = 0;
   for (size_t at = 0; (at = text.find(": rdh ", at)) != std::string::npos; at++) {
      hexLines++;
   }
   EXPECT_EQ(4u, hexLines) << text;
   EXPECT_NE(std::string::npos, text.find(": rdb AAAAAAAAAAAAAAAAAAAAAA==\n")) << text;

   log_.Clear();
   Exec(drive_, B("C0"), 0);
   EXPECT_NE(std::string::npos,
             LogCapture::Log().find("CDROM: " + letter + "00000: key 05 ASC 20 ASCQ 00 (sense key)"));
}

}  // namespace
