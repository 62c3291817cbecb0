/*
 * cdromHostTest.cpp --
 *
 *    The host back end on the simulated drive: the connect-time checks,
 *    a medium change, the cached "no medium" answer, the door lock with
 *    eject, audio, the drive's answers turned into command data, a drive
 *    that fails in the middle of a read, and bad packets from a guest.
 */

#include <errno.h>

#include "cdromHostTestUtil.h"
#include "diskLibDevice.h"

#include <linux/cdrom.h>   // after the library's header, as there

using namespace cdromtest;

namespace {

// Runs packets against a host drive that the simulator stands in for, and compares each outcome by
// status, sense key and asc. A test sets options and disc, connects, then usually calls UntilReady
// so that the pending medium-change sense is used up before the commands under test. ExpectSense
// compares the sense pair, and ExpectEnd runs one PacketCase and also requires a single
// completion. The tests share the fixture's drive_, the clock gNow and the simulator's switches
// and request counters, so steps within a test build on each other and must keep their order.
struct Sense {
   uint8_t key, asc;
};

// Leaves the status to the caller, because a non-zero sense does not imply a failing status: an
// empty drive answers TEST UNIT READY with CDROM_STATUS_OK and sense 2/0x3A.
void
ExpectSense(const Reply &r, Sense want, const std::string &name)
{
   EXPECT_EQ(want.key, r.result.senseKey) << name;
   EXPECT_EQ(want.asc, r.result.asc) << name;
}

/* A packet, the buffer it gets, and how it must end. */
struct PacketCase {
   const char *name;
   Bytes cdb;
   uint32_t buffer;
   // Listed apart from the sense because the two vary independently: "toc format 2" ends OK with
   // 5/0x24, while "unknown opcode" ends in CHECK CONDITION with 5/0x20.
   CDROMStatus status;
   Sense sense;
};

// Requires the completion callback to have run exactly once, so a command that completes twice or
// not at all fails here. The reply is returned for further checks by the caller.
Reply
ExpectEnd(CDROMDevice *drive, const PacketCase &c)
{
   Reply r = Exec(drive, c.cdb, c.buffer);
   EXPECT_EQ(1, r.calls) << c.name;
   EXPECT_EQ(c.status, r.status) << c.name;
   ExpectSense(r, c.sense, c.name);
   return r;
}

// Each row spoils one condition and must then fail to connect, with a null drive, a telling
// message and no descriptor left open. The second half connects successfully, first by auto
// detection and then without the uniform driver.
TEST_F(HostCDROMTest, ConnectChecksTheDeviceAndTheDriver)
{
   // A real file of one sector, so the path exists and the refusal has to come from the check for
   // a CD-ROM device.
   std::string plainFile = Disc(1);
   struct Case {
      const char *name;
      std::string path;
      bool generic;
      void (*arrange)();
      // A fragment looked for inside the pending messages, not the complete text.
      const char *pending;
   } cases[] = {
      {"missing node", "/nonexistent/cdrom", false, [] {},
       "Unable to open host CD-ROM drive \"/nonexistent/cdrom\": "},
      {"a plain file", plainFile, false, [] {},
       "' exists, but does not appear to be a CD-ROM device.\n"},
      {"no uniform driver", kNode, false, [] { SimCD_SetUniform(false); },
       "does not appear to use the Uniform CD-ROM Driver with /dev/cdrom.  It cannot be"},
      {"raw check refused", kNode, true, [] { SimCD_SetRawCapable(false); },
       "Please see the web page \"http://www.tamric.com/info?id=33\" for more"},
      {"raw on a 2.2 kernel", kNode, true, [] { Device_SetOSVersion(2, 2, 20); },
       "driver be capable of the CDROM_SEND_PACKET ioctl, introduced with the 2.4.x"},
   };
   for (const Case &c : cases) {
      Msg_Reset(false);
      c.arrange();
      // Starts as a non-null dummy, so the null check below proves that the failed connect wrote
      // to the pointer.
      CDROMDevice *drive = reinterpret_cast<CDROMDevice *>(1);
      EXPECT_EQ(CDROM_CONNECT_FAILED,
                CDROM_Connect(c.path.c_str(), false, c.generic, false, false, &drive))
         << c.name;
      EXPECT_EQ(nullptr, drive) << c.name;
      EXPECT_NE(std::string::npos, std::string(Msg_GetMessages()).find(c.pending))
         << c.name << ": " << Msg_GetMessages();
      EXPECT_EQ(0, SimCD_OpenDescriptors()) << c.name << ": nothing left open";
      // The switches belong to the simulator and not to the row, so they are put back after each
      // one; otherwise "raw check refused" would still run with the uniform driver off. Version
      // 2.6.18 is also what the checks after the loop rely on.
      SimCD_SetUniform(true);
      SimCD_SetRawCapable(true);
      Device_SetOSVersion(2, 6, 18);
   }
   EXPECT_NE(std::string::npos, LogCapture::Log().find("Msg_Hint: msg.cdrom22.noUniformDriver"))
      << "a 2.6 kernel gets the hint for kernels from 2.2 on";

   // "auto detect" is /dev/cdrom; a 2.6 kernel without SG_IO uses send-packet.
   Msg_Reset(false);
   // Dropped so that the search below can match only what this connect logs, not lines from the
   // failed attempts above.
   log_.Clear();
   ConnectHost(false, "Auto Detect");
   EXPECT_STREQ(kNode, drive_->path);
   EXPECT_FALSE(CDROM_IsImage(drive_));
   EXPECT_TRUE(drive_->sendPacketHeuristic);
   EXPECT_NE(std::string::npos, LogCapture::Log().find("CDROM:  SEND PACKET API Heuristic "
                                                       "active.\nCDROM:  SG_IO ioctl disabled "
                                                       "for pass-through.\n"))
      << LogCapture::Log();
   EXPECT_EQ(1, SimCD_OpenDescriptors()) << "the control descriptor, until a medium is used";
   EXPECT_FALSE(SimCD_DoorLocked()) << "the driver's lock option is cleared while connected";
   // The drive has to go before ConnectHost runs again, since that stores the new drive in the
   // same drive_ pointer.
   ASSERT_EQ(CDROM_DISCONNECTED, CDROM_Disconnect(&drive_, 1));

   // A driver without control requests may still be used when the options allow it.
   SimCD_SetUniform(false);
   // The same missing driver made the "no uniform driver" row fail under the default options; this
   // option alone turns it into a usable connection.
   InitHost({.allowNonUniformDriver = true});
   SimCD_Insert(Disc(8).c_str());
   ConnectHost();
   EXPECT_EQ(nullptr, drive_->controlHandle);
   // Bytes 2 to 5 of READ(10) hold the block, here 5, and bytes 7 and 8 the count, here 1. Sector
   // 5 is filled with 6, which the buffer must show.
   Reply r = Exec(drive_, B("28 00 00 00 00 05 00 00 01"), CDROM_SECTOR_SIZE);
   EXPECT_EQ(CDROM_STATUS_OK, r.status);
   EXPECT_EQ(Bytes(CDROM_SECTOR_SIZE, 6), r.buffer);
}

// Begins each row with an empty drive, inserts a disc, and expects 6/0x28 for the first command
// and clean sense for the second. The clock stands still throughout, so the change must show at
// once after the READ CAPACITY that found no medium.
TEST_F(HostCDROMTest, MediumChangeIsReportedOnce)
{
   struct Case {
      const char *name;
      bool workaround;
      Bytes first;   // the first command after the disc went in
      uint32_t buffer;
   } cases[] = {
      {"test unit ready", false, B("00"), 0},
      {"test unit ready, descriptor released around the change", true, B("00"), 0},
      {"read capacity", false, B("25"), 8},
      {"read capacity, workaround on", true, B("25"), 8},
   };
   for (const Case &c : cases) {
      InitHost({.mediaChangeWorkaround = c.workaround});
      // The previous row left its disc in the drive, so it is taken out before connecting.
      SimCD_Empty();
      ConnectHost();
      ExpectSense(Exec(drive_, B("25"), 8), {2, 0x3A}, c.name);

      SimCD_Insert(Disc(40).c_str());
      Reply changed = Exec(drive_, c.first, c.buffer);
      EXPECT_EQ(CDROM_STATUS_OK, changed.status) << c.name;
      ExpectSense(changed, {6, 0x28}, c.name);
      Reply again = Exec(drive_, c.first, c.buffer);
      ExpectSense(again, {0, 0}, std::string(c.name) + ", again");

      Reply read = Exec(drive_, B("28 00 00 00 00 03 00 00 01"), CDROM_SECTOR_SIZE);
      EXPECT_EQ(CDROM_STATUS_OK, read.status) << c.name;
      EXPECT_EQ(Bytes(CDROM_SECTOR_SIZE, 4), read.buffer) << c.name;
      EXPECT_EQ(2, SimCD_OpenDescriptors()) << c.name << ": one control, one data descriptor";
      ASSERT_EQ(CDROM_DISCONNECTED, CDROM_Disconnect(&drive_, 1));
   }
}

TEST_F(HostCDROMTest, EmptyDriveAnswerIsCachedByTheClock)
{
   ConnectHost();
   // Taken after connecting, so status requests made by the connect itself do not enter the count.
   uint64_t asked = SimCD_Count(CDROM_DRIVE_STATUS);
   // A guest polling every second for 20 seconds; the answer lives 8 seconds.
   for (uint32_t second = 0; second < 20; second++) {
      gNow = 1000 + second;
      Reply r = Exec(drive_, B("00"), 0);
      EXPECT_EQ(CDROM_STATUS_OK, r.status);
      ExpectSense(r, {2, 0x3A}, "poll " + std::to_string(second));
   }
   EXPECT_EQ(3u, SimCD_Count(CDROM_DRIVE_STATUS) - asked) << "at 0, 8 and 16 seconds";

   // A disc that goes in is seen once the cached answer has expired.
   SimCD_Insert(Disc(8).c_str());
   // The last real answer dates from 1016. At 1020 it is 4 seconds old and still used; at 1024 it
   // is exactly 8 seconds old, which already counts as expired.
   gNow = 1020;
   ExpectSense(Exec(drive_, B("00"), 0), {2, 0x3A}, "still cached");
   gNow = 1024;
   ExpectSense(Exec(drive_, B("00"), 0), {6, 0x28}, "expired: the change");
   ExpectSense(Exec(drive_, B("00"), 0), {0, 0}, "then ready");

   // A clock that goes back does not stretch the cache.
   SimCD_Empty();
   // The clock is still at 1024, so a "ready" answer is not held back the way "no medium" is: the
   // removal shows in the next command.
   ExpectSense(Exec(drive_, B("00"), 0), {2, 0x3A}, "taken out");
   // The cached answer was taken at 1024, later than the new time. Exactly one fresh status
   // request is expected, rather than an answer that stays valid until the clock passes 1032.
   gNow = 900;
   asked = SimCD_Count(CDROM_DRIVE_STATUS);
   ExpectSense(Exec(drive_, B("00"), 0), {2, 0x3A}, "clock set back");
   EXPECT_EQ(1u, SimCD_Count(CDROM_DRIVE_STATUS) - asked);
}

TEST_F(HostCDROMTest, EjectWhileLockedIsRefused)
{
   SimCD_Insert(Disc(8).c_str());
   ConnectHost();
   UntilReady();
   // In opcode 1E the lowest bit of byte 4 locks the door. In opcode 1B, byte 4 set to 2 ejects
   // and set to 3 loads the tray.
   const Bytes prevent = B("1E 00 00 00 01");
   const Bytes allow = B("1E 00 00 00 00");
   const Bytes eject = B("1B 00 00 00 02");

   ASSERT_EQ(CDROM_STATUS_OK, Exec(drive_, prevent, 0).status);
   EXPECT_EQ(1u, drive_->locked);
   EXPECT_TRUE(SimCD_DoorLocked());
   // The refusal comes from the library's own record of the lock: no CDROMEJECT request reaches
   // the drive and the tray stays shut.
   Reply refused = Exec(drive_, eject, 0);
   EXPECT_EQ(CDROM_STATUS_OK, refused.status);
   ExpectSense(refused, {2, 0x53}, "eject while locked");
   EXPECT_EQ(0u, SimCD_Count(CDROMEJECT));
   EXPECT_FALSE(SimCD_TrayOpen());
   // A locked drive refuses to disconnect, which is why the fixture's TearDown zeroes
   // drive_->locked before it disconnects.
   EXPECT_EQ(CDROM_DISCONNECT_REFUSED, CDROM_Disconnect(&drive_, 1));

   ASSERT_EQ(CDROM_STATUS_OK, Exec(drive_, allow, 0).status);
   EXPECT_EQ(0u, drive_->locked);
   EXPECT_FALSE(SimCD_DoorLocked());
   ExpectSense(Exec(drive_, eject, 0), {0, 0}, "eject");
   EXPECT_EQ(1u, SimCD_Count(CDROMEJECT));
   EXPECT_TRUE(SimCD_TrayOpen());
   EXPECT_FALSE(drive_->opened) << "the eject closed the medium";
   ExpectSense(Exec(drive_, B("00"), 0), {2, 0x3A}, "tray open");

   // The "tray open" answer above was cached at the old time. Without these 8 seconds the last
   // check would get that 2/0x3A again instead of the medium change.
   gNow += 8;
   ExpectSense(Exec(drive_, B("1B 00 00 00 03"), 0), {0, 0}, "load");
   EXPECT_FALSE(SimCD_TrayOpen());
   ExpectSense(Exec(drive_, B("00"), 0), {6, 0x28}, "the disc again");
}

// One running sequence on a single connection: each step starts from the audio state the previous
// one left, so rows cannot be reordered. The seek finds audio playing and adds the single
// CDROMSTOP; the later steps keep the total at 1.
TEST_F(HostCDROMTest, AudioFollowsTheDrive)
{
   SimCD_Insert(Disc(8).c_str());
   ConnectHost();
   UntilReady();
   struct Step {
      const char *name;
      Bytes cdb;
      uint32_t audio;
      uint64_t stops;   // CDROMSTOP requests so far
   } steps[] = {
      {"play audio", B("45 00 00 00 00 00 00 00 10"), CDROM_AUDIO_PLAYING, 0},
      {"pause", B("4B 00 00 00 00 00 00 00 00"), CDROM_AUDIO_PAUSED, 0},
      {"resume", B("4B 00 00 00 00 00 00 00 01"), CDROM_AUDIO_PLAYING, 0},
      {"seek stops the play first", B("2B 00 00 00 00 04"), CDROM_AUDIO_NONE, 1},
      {"play audio MSF", B("47 00 00 00 02 00 00 02 10"), CDROM_AUDIO_PLAYING, 1},
      {"sub-channel reads the drive's status", B("42 00 40 01 00 00 00 00 10"), 0x11, 1},
   };
   for (const Step &s : steps) {
      Reply r = Exec(drive_, s.cdb, 64);
      EXPECT_EQ(CDROM_STATUS_OK, r.status) << s.name;
      ExpectSense(r, {0, 0}, s.name);
      EXPECT_EQ(s.audio, drive_->audioStatus) << s.name;
      EXPECT_EQ(s.stops, SimCD_Count(CDROMSTOP)) << s.name;
   }
}

TEST_F(HostCDROMTest, DriveAnswersBecomeCommandData)
{
   SimCD_Insert(Disc(300).c_str());
   // Position 0x1234 is block 4660. In MSF form 150 frames are added, giving 4810, which is 64
   // seconds and 10 frames, or 01 04 0A in the sub-channel row.
   SimCD_SetPosition(0x1234);
   ConnectHost();
   UntilReady();
   struct Case {
      const char *name;
      Bytes cdb;
      uint32_t buffer;
      // Capacity reports the last block, 299 or 0x12B, while the lead-out is block 300 or 0x12C.
      // In MSF that is 300 + 150 = 450 frames, or 00:06:00. The length field leaves out its own
      // two bytes, so a 20-byte table says 0x12, and it keeps that value when the allocation
      // length cuts the reply to 6 bytes.
      Bytes want;
   } cases[] = {
      {"capacity", B("25"), 8, B("00 00 01 2B 00 00 08 00")},
      {"toc", B("43 00 00 00 00 00 00 00 20"), 255,
       B("00 12 01 01 00 14 01 00 00 00 00 00 00 14 AA 00 00 00 01 2C")},
      {"toc in MSF", B("43 02 00 00 00 00 00 00 20"), 255,
       B("00 12 01 01 00 14 01 00 00 00 02 00 00 14 AA 00 00 00 06 00")},
      {"toc from track 2: the lead-out only", B("43 00 00 00 00 00 02 00 20"), 255,
       B("00 0A 01 01 00 14 AA 00 00 00 01 2C")},
      {"toc cut to the allocation length", B("43 00 00 00 00 00 00 00 06"), 255,
       B("00 12 01 01 00 14")},
      {"session information", B("43 00 01 00 00 00 00 00 20"), 255,
       B("00 0A 01 01 00 14 01 00 00 00 00 00")},
      {"sub-channel, block addresses", B("42 00 40 01 00 00 00 00 10"), 255,
       B("00 15 00 00 01 14 01 01 00 00 12 34 00 00 12 34")},
      {"sub-channel, MSF", B("42 02 40 01 00 00 00 00 10"), 255,
       B("00 15 00 00 01 14 01 01 00 01 04 0A 00 01 04 0A")},
      {"sub-channel header only", B("42 00 00 01 00 00 00 00 10"), 255, B("00 15 00 00")},
      {"mode sense: a data disc", B("5A 00 01 00 00 00 00 00 FF"), 255,
       B("00 0E 01 00 00 00 00 00 01 06 00 01 00 00 00 00")},
   };
   for (const Case &c : cases) {
      Reply r = Exec(drive_, c.cdb, c.buffer);
      EXPECT_EQ(CDROM_STATUS_OK, r.status) << c.name;
      ExpectSense(r, {0, 0}, c.name);
      EXPECT_EQ(c.want, r.data) << c.name;
   }
   // Block 0x12A is 298, so this reads the last two sectors. Their fill values 299 and 300 do not
   // fit a byte and wrap to 43 and 44, hence the casts.
   Reply read = Exec(drive_, B("28 00 00 00 01 2A 00 00 02"), 2 * CDROM_SECTOR_SIZE);
   EXPECT_EQ(CDROM_STATUS_OK, read.status);
   EXPECT_EQ(Bytes(CDROM_SECTOR_SIZE, (uint8_t)299) + Bytes(CDROM_SECTOR_SIZE, (uint8_t)300),
             read.buffer);
}

// Arms one EIO per row and checks two things: how the failing command ends, and that the following
// read is unaffected. Failed reads give 5/0x64 in CHECK CONDITION, whereas a failed table of
// contents or sub-channel request is reported as 2/0x3A with status OK.
TEST_F(HostCDROMTest, DriveFailingMidCommandKeepsAnswering)
{
   SimCD_Insert(Disc(40).c_str());
   ConnectHost();
   UntilReady();
   const PacketCase cases[] = {
      {"read(10)", B("28 00 00 00 00 02 00 00 02"), 2 * CDROM_SECTOR_SIZE,
       CDROM_STATUS_CHECK_CONDITION, {5, 0x64}},
      {"read cd", B("BE 00 00 00 00 02 00 00 01 10"), CDROM_SECTOR_SIZE,
       CDROM_STATUS_CHECK_CONDITION, {5, 0x64}},
      {"read toc", B("43 00 00 00 00 00 00 00 20"), 64, CDROM_STATUS_OK, {2, 0x3A}},
      {"read sub-channel", B("42 00 40 01 00 00 00 00 10"), 64, CDROM_STATUS_OK, {2, 0x3A}},
      {"test unit ready: the medium decides", B("00"), 0, CDROM_STATUS_OK, {0, 0}},
   };
   for (const PacketCase &c : cases) {
      SimCD_FailNext(EIO);
      ExpectEnd(drive_, c);
      // Disarms the error in case the command did not use it up; otherwise it could hit the read
      // below.
      SimCD_FailNext(0);

      Reply after = Exec(drive_, B("28 00 00 00 00 07 00 00 01"), CDROM_SECTOR_SIZE);
      EXPECT_EQ(CDROM_STATUS_OK, after.status) << c.name << ": the next read";
      EXPECT_EQ(Bytes(CDROM_SECTOR_SIZE, 8), after.buffer) << c.name;
      gNow += 8;   // past any "no medium" the failure left behind
      UntilReady();
   }
   EXPECT_NE(std::string::npos,
             LogCapture::Log().find("ATAPI_CDROM: readv(/dev/cdrom) failed: "))
      << LogCapture::Log();
}

// The first row starts at block 0x27, which is 39 and the last of 40, so its second sector lies
// past the end. The short-buffer rows ask for more than fits, such as two sectors of 2048 bytes
// into 2048, or a 2352-byte audio sector into 2048.
TEST_F(HostCDROMTest, BadPacketsEndInSense)
{
   SimCD_Insert(Disc(40).c_str());
   ConnectHost();
   UntilReady();
   const PacketCase cases[] = {
      {"read(10) past the end of the disc", B("28 00 00 00 00 27 00 00 02"),
       2 * CDROM_SECTOR_SIZE, CDROM_STATUS_CHECK_CONDITION, {5, 0x64}},
      {"read(10) longer than the buffer", B("28 00 00 00 00 00 00 00 02"), CDROM_SECTOR_SIZE,
       CDROM_STATUS_CHECK_CONDITION, {5, 0x24}},
      {"read cd into a short buffer", B("BE 00 00 00 00 00 00 00 01 10"), 1000,
       CDROM_STATUS_CHECK_CONDITION, {5, 0x24}},
      {"read cd of audio into a short buffer", B("BE 04 00 00 00 00 00 00 01 F8"),
       CDROM_SECTOR_SIZE, CDROM_STATUS_CHECK_CONDITION, {5, 0x24}},
      {"read cd of audio from a data disc", B("BE 04 00 00 00 00 00 00 01 F8"), 2352,
       CDROM_STATUS_OK, {5, 0x64}},
      {"read cd with sub-channel data", B("BE 00 00 00 00 00 00 00 01 10 02"),
       CDROM_SECTOR_SIZE, CDROM_STATUS_CHECK_CONDITION, {5, 0x24}},
      {"play from the current position", B("47 00 00 FF FF FF 00 02 10"), 0, CDROM_STATUS_OK,
       {5, 0x24}},
      {"toc format 2", B("43 00 02 00 00 00 00 00 20"), 64, CDROM_STATUS_OK, {5, 0x24}},
      {"sub-channel type 2", B("42 00 40 02 00 00 00 00 10"), 64, CDROM_STATUS_OK, {5, 0x24}},
      {"get event status notification", B("4A 01 00 00 10 00 00 00 08"), 8,
       CDROM_STATUS_CHECK_CONDITION, {5, 0x20}},
      {"unknown opcode", B("C5"), 16, CDROM_STATUS_CHECK_CONDITION, {5, 0x20}},
   };
   for (const PacketCase &c : cases) {
      uint64_t reads = SimCD_Count(SIMCD_READ);
      Reply r = ExpectEnd(drive_, c);
      EXPECT_EQ(0u, r.result.transferCount) << c.name;
      // Sense 5/0x24 means the packet itself was rejected, so the read counter must not move. The
      // other rows may get as far as the drive and are not held to this.
      if (c.sense.asc == 0x24) {
         EXPECT_EQ(reads, SimCD_Count(SIMCD_READ)) << c.name << ": nothing read";
      }
   }
}

}  // namespace
