/*
 * cdromDriveTest.cpp --
 *
 *    A drive's life: connecting (and the reasons a connect fails), audio
 *    status, the lock with eject and disconnect, and the splitting of read
 *    and write packets.
 */

#include <sys/stat.h>

#include "cdromTestUtil.h"
#include "msg.h"

using namespace cdromtest;

namespace {

TEST_F(CDROMTest, ConnectRefusesWhatIsNotAReadableImage)
{
   std::string image = MakeImage("disc.rkdk", CDROM_SECTOR_SIZE);
   std::string unreadable = MakeImage("locked.rkdk", CDROM_SECTOR_SIZE);
   chmod(unreadable.c_str(), 0);
   struct Case {
      const char *name;
      std::string path;
      bool image;
      const char *pending;   // expected in the pending message, or NULL
   } cases[] = {
      {"missing file", Path("gone.rkdk"), true, "\" does not exist and therefore cannot be"},
      {"directory", dir_, true, nullptr},
      {"unreadable file", unreadable, true, "\" is not readable and therefore cannot be"},
      {"missing host drive", Path("gone-drive"), false, "Unable to open host CD-ROM drive \""},
   };
   for (const Case &c : cases) {
      if (c.path == unreadable && geteuid() == 0) {
         continue;   // root reads it anyway
      }
      Msg_Reset(false);
      // A failed connect must overwrite this non-null marker with NULL. Starting from NULL would
      // hide a path that leaves the caller's pointer untouched. The marker is never dereferenced.
      CDROMDevice *drive = reinterpret_cast<CDROMDevice *>(1);
      EXPECT_EQ(CDROM_CONNECT_FAILED,
                CDROM_Connect(c.path.c_str(), c.image, false, false, false, &drive))
         << c.name;
      EXPECT_EQ(nullptr, drive) << c.name;
      if (c.pending != nullptr) {
         EXPECT_NE(std::string::npos, std::string(Msg_GetMessages()).find(c.pending))
            << c.name << ": " << Msg_GetMessages();
      }
   }
   Msg_Reset(false);

   Connect(image);
   EXPECT_TRUE(CDROM_IsImage(drive_));
   EXPECT_FALSE(CDROM_IsGeneric(drive_));
   EXPECT_FALSE(CDROM_IsExclusiveGeneric(drive_));
   EXPECT_FALSE(drive_->opened) << "the image opens with the first command that needs it";

   // An image removed after the connect is a missing medium, not a crash.
   unlink(image.c_str());
   // No command has opened the file yet, so the unlink leaves nothing to read and the open fails
   // inside this command. Had an earlier command opened it, the data could still be read through
   // the open descriptor.
   Reply r = Exec(drive_, B("28 00 00 00 00 00 00 00 01"), CDROM_SECTOR_SIZE);
   EXPECT_EQ(CDROM_STATUS_CHECK_CONDITION, r.status);
   EXPECT_EQ(2, r.result.senseKey);
   EXPECT_EQ(0x3A, r.result.asc);
}

TEST_F(CDROMTest, AudioStatusFollowsPlayPauseAndHeadMoves)
{
   Connect(MakeImage("disc.rkdk", 8 * CDROM_SECTOR_SIZE));
   EXPECT_EQ(CDROM_AUDIO_NONE, drive_->audioStatus);
   // The steps share one drive and build on the status the step before left, so their order
   // matters. A stop is expected only where a command that moves the head meets a playing drive:
   // the seek after the resume, and the second play. The MSF play follows the seek, which left
   // CDROM_AUDIO_NONE, and so needs none.
   struct Step {
      const char *name;
      Bytes cdb;
      uint32_t audio;
      bool stops;   // the image back end's stop ran first
   } steps[] = {
      {"play audio", B("45 00 00 00 00 00 00 00 10"), CDROM_AUDIO_PLAYING, false},
      {"pause", B("4B 00 00 00 00 00 00 00 00"), CDROM_AUDIO_PAUSED, false},
      {"resume", B("4B 00 00 00 00 00 00 00 01"), CDROM_AUDIO_PLAYING, false},
      {"seek", B("2B 00 00 00 00 04"), CDROM_AUDIO_NONE, true},
      {"play audio MSF", B("47 00 00 00 02 00 00 02 10"), CDROM_AUDIO_PLAYING, false},
      {"play again", B("45 00 00 00 00 00 00 00 10"), CDROM_AUDIO_PLAYING, true},
      {"inquiry", B("12 00 00 00 24"), CDROM_AUDIO_PLAYING, false},
      {"sub-channel", B("42 00 40 01 00 00 00 00 10"), CDROM_AUDIO_INVALID, false},
   };
   for (const Step &s : steps) {
      log_.Clear();
      Reply r = Exec(drive_, s.cdb, 64);
      EXPECT_EQ(CDROM_STATUS_OK, r.status) << s.name;
      EXPECT_EQ(0, r.result.senseKey) << s.name;
      EXPECT_EQ(s.audio, drive_->audioStatus) << s.name;
      // The warning is the trace of an attempted stop. The image back end can't carry it out, yet
      // the command must still succeed. Clearing the log before each step keeps an earlier stop
      // from being counted again.
      EXPECT_EQ(s.stops, LogCapture::Warnings().find("Image_CDROM: Unable to issue STOP command.\n") !=
                            std::string::npos)
         << s.name;
   }
}

TEST_F(CDROMTest, LockedDriveRefusesEjectAndDisconnect)
{
   Connect(MakeImage("disc.rkdk", 8 * CDROM_SECTOR_SIZE));
   const Bytes prevent = B("1E 00 00 00 01");
   const Bytes allow = B("1E 00 00 00 00");
   const Bytes eject = B("1B 00 00 00 02");

   ASSERT_EQ(CDROM_STATUS_OK, Exec(drive_, B("00"), 0).status);   // opens the image
   ASSERT_EQ(CDROM_STATUS_OK, Exec(drive_, prevent, 0).status);
   EXPECT_EQ(1u, drive_->locked);

   Reply page = Exec(drive_, B("1A 00 2A 00 FF"), 255);
   ASSERT_EQ(28u, page.data.size());
   EXPECT_EQ(B("00 1A"), Bytes(page.data.begin(), page.data.begin() + 2));
   // Offset 14 is the 8-byte header plus byte 6 of the page. An unlocked drive has 0x29 there; the
   // lock adds 0x02.
   EXPECT_EQ(0x2B, page.data[14]);

   Reply refused = Exec(drive_, eject, 0);
   EXPECT_EQ(2, refused.result.senseKey);
   EXPECT_EQ(0x53, refused.result.asc);
   EXPECT_TRUE(drive_->opened);

   EXPECT_EQ(CDROM_DISCONNECT_REFUSED, CDROM_Disconnect(&drive_, 1));
   ASSERT_NE(nullptr, drive_);
   EXPECT_EQ(CDROM_DISCONNECT_REFUSED, CDROM_Disconnect(&drive_, 0));
   Reply still = Exec(drive_, B("28 00 00 00 00 03 00 00 01"), CDROM_SECTOR_SIZE);
   EXPECT_EQ(CDROM_STATUS_OK, still.status);
   EXPECT_EQ(Bytes(CDROM_SECTOR_SIZE, 4), still.buffer);

   // Allowed again, the eject closes the image and the next command reopens it.
   Exec(drive_, allow, 0);
   Reply ejected = Exec(drive_, eject, 0);
   EXPECT_EQ(0, ejected.result.senseKey);
   EXPECT_FALSE(drive_->opened);
   Reply ready = Exec(drive_, B("00"), 0);
   EXPECT_EQ(CDROM_STATUS_OK, ready.status);
   EXPECT_EQ(0, ready.result.senseKey);
   EXPECT_TRUE(drive_->opened);

   // Mode 0 closes the medium and keeps the drive.
   EXPECT_EQ(CDROM_DISCONNECTED, CDROM_Disconnect(&drive_, 0));
   ASSERT_NE(nullptr, drive_);
   EXPECT_FALSE(drive_->opened);

   // Mode 2 unlocks a locked drive and frees it.
   Exec(drive_, prevent, 0);
   EXPECT_EQ(CDROM_DISCONNECTED, CDROM_Disconnect(&drive_, 2));
   EXPECT_EQ(nullptr, drive_);
   EXPECT_EQ(CDROM_DISCONNECTED, CDROM_Disconnect(&drive_, 1)) << "no drive: nothing to do";
}

/* A back end that answers later: the step it holds completes when the test says. */
struct HeldStep {
   // There is a single slot, so a second held step would overwrite the first. A test must answer
   // or reset it before it sends another command.
   CDROMDoneFn done = nullptr;
   void *data = nullptr;
} gHeld;

// Returns without calling done, which leaves the command pending until the test makes that call
// itself.
void
HoldOpen(CDROMDevice *, CDROMDoneFn done, void *data)
{
   gHeld = {done, data};
}

void
HoldRead(CDROMDevice *, const CDROMIOVector *, CDROMDoneFn done, void *data)
{
   gHeld = {done, data};
}

bool
HoldPassThrough(CDROMDevice *, const uint8_t *, CDROMResult *, uint8_t *, uint32_t *, int,
                uint8_t *, CDROMDoneFn done, void *data)
{
   gHeld = {done, data};
   return true;
}

/* A command whose back end answers after the drive was disconnected ends once, safely. */
TEST_F(CDROMTest, CommandAnsweredAfterDisconnectEndsWithoutTheDrive)
{
   struct Case {
      const char *name;
      // NULL in open or read keeps the image back end's own function. NULL in passThrough is
      // stored as it is, so only the last row has a pass-through.
      void (*open)(CDROMDevice *, CDROMDoneFn, void *);
      void (*read)(CDROMDevice *, const CDROMIOVector *, CDROMDoneFn, void *);
      bool (*passThrough)(CDROMDevice *, const uint8_t *, CDROMResult *, uint8_t *, uint32_t *,
                          int, uint8_t *, CDROMDoneFn, void *);
      CDROMStatus status;   // what the completion receives
      uint8_t key;
   } cases[] = {
      // The medium opened after the end: the read is never handed to the closed back end.
      {"open answered late", HoldOpen, nullptr, nullptr, CDROM_STATUS_CHECK_CONDITION,
       CDROM_SENSE_ABORTED_COMMAND},
      // The read itself answered late: its answer is the command's.
      {"read answered late", nullptr, HoldRead, nullptr, CDROM_STATUS_OK, 0},
      {"pass-through answered late", nullptr, nullptr, HoldPassThrough, CDROM_STATUS_OK, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Connect(MakeImage("disc.rkdk", 8 * CDROM_SECTOR_SIZE));
      // Static, so that the table still exists when the late answer arrives after the drive is
      // gone. Each round fills it again from a newly connected drive, so a function replaced in
      // one round doesn't carry over to the next.
      static CDROMBackEnd holding;
      holding = *drive_->backEnd;
      holding.open = c.open != nullptr ? c.open : holding.open;
      holding.read = c.read != nullptr ? c.read : holding.read;
      holding.passThrough = c.passThrough;
      drive_->backEnd = &holding;
      gHeld = {};

      Bytes cdb = B("28 00 00 00 00 03 00 00 01");
      cdb.resize(CDROM_CDB_SIZE);
      // The pending command was given the addresses of these locals, so they must live until
      // gHeld.done has run below; r also counts the completions.
      std::vector<uint8_t> buffer(CDROM_SECTOR_SIZE);
      uint32_t length = (uint32_t)buffer.size();
      uint8_t fullSense[255] = {};
      Reply r;
      CDROM_Command(drive_, cdb.data(), &r.result, buffer.data(), &length, CDROM_DIR_READ,
                    fullSense, CountDone, &r);
      ASSERT_NE(nullptr, gHeld.done) << "the back end holds the step";
      EXPECT_EQ(0, r.calls);

      // The disconnect succeeds and clears the pointer while a command is still pending, but it
      // doesn't complete that command: the completion waits for the back end's answer.
      EXPECT_EQ(CDROM_DISCONNECTED, CDROM_Disconnect(&drive_, 1));
      EXPECT_EQ(nullptr, drive_);
      EXPECT_EQ(0, r.calls);

      // The back end reports success in each row. In the first row only the open has succeeded and
      // the read can no longer start, so the command ends as aborted. In the other two the answer
      // is already that of the read.
      gHeld.done(CDROM_STATUS_OK, gHeld.data);
      EXPECT_EQ(1, r.calls);
      EXPECT_EQ(c.status, r.status) << CDROM_StatusText(r.status);
      EXPECT_EQ(c.key, r.result.senseKey);
   }
}

TEST_F(CDROMTest, SharedDriveIsGivenUpAfterTwoIdlePolls)
{
   Connect(MakeImage("disc.rkdk", 8 * CDROM_SECTOR_SIZE));
   Exec(drive_, B("00"), 0);
   ASSERT_TRUE(drive_->opened);

   CDROM_IdlePoll(drive_);   // not shared: polls change nothing
   CDROM_IdlePoll(drive_);
   EXPECT_TRUE(drive_->opened);

   drive_->generic = 1;   // as a shared host drive would be
   CDROM_IdlePoll(drive_);
   // One poll has been counted here. This command sets the count back, so the next poll is a first
   // one again and leaves the medium open; without it, that poll would be the second in a row and
   // close it.
   Exec(drive_, B("12 00 00 00 24"), 36);   // a command in between starts the count again
   CDROM_IdlePoll(drive_);
   EXPECT_TRUE(drive_->opened);
   CDROM_IdlePoll(drive_);
   EXPECT_FALSE(drive_->opened) << "the second poll in a row closes the medium";
   EXPECT_EQ(CDROM_STATUS_OK, Exec(drive_, B("25"), 8).status) << "and a command reopens it";
   EXPECT_TRUE(drive_->opened);
}

TEST(CDROMSplit, SplitsReadsAndWritesAfterWholeBlocks)
{
   struct Case {
      const char *name;
      // The 6-byte packets hold a 21-bit address with its top five bits in the second byte. The
      // 0x20 in 0x21 isn't part of it and must survive: 0x10064 + 4 is 0x10068, and 10 - 4 leaves
      // 6 blocks. The read at 0x0FFFF must carry into those five bits to reach 0x10000.
      Bytes command;
      // Rounded down to whole blocks of 2048 and capped at the packet's own count. 3 * 2048 + 5
      // bytes give 3 blocks from 0x64, which leaves 7 from 0x67. Bytes for 5 blocks with a packet
      // of 2 give 2, and 2047 bytes give none, so the rest is the unchanged command.
      uint32_t bytes;
      // True even when the first part or the rest has no blocks, so a caller must look at the
      // counts before sending either. False is expected for an opcode that is no read or write.
      bool split;
      Bytes first, rest;
      uint32_t firstBytes;
   } cases[] = {
      {"READ(10)", B("28 00 00 00 00 64 00 00 0A"), 3 * 2048 + 5, true,
       B("28 00 00 00 00 64 00 00 03"), B("28 00 00 00 00 67 00 00 07"), 3 * 2048},
      {"WRITE(6)", B("0A 21 00 64 0A"), 4 * 2048, true, B("0A 21 00 64 04"), B("0A 21 00 68 06"),
       4 * 2048},
      {"READ(6) carrying into the high address bits", B("08 00 FF FF 02"), 2048, true,
       B("08 00 FF FF 01"), B("08 01 00 00 01"), 2048},
      {"READ(12), all of it", B("A8 00 00 00 00 64 00 00 00 0A"), 10 * 2048, true,
       B("A8 00 00 00 00 64 00 00 00 0A"), B("A8 00 00 00 00 6E 00 00 00 00"), 10 * 2048},
      {"READ(10), more bytes than blocks", B("28 00 00 00 00 64 00 00 02"), 5 * 2048, true,
       B("28 00 00 00 00 64 00 00 02"), B("28 00 00 00 00 66 00 00 00"), 2 * 2048},
      {"less than a block", B("2A 00 00 00 00 64 00 00 02"), 2047, true,
       B("2A 00 00 00 00 64 00 00 00"), B("2A 00 00 00 00 64 00 00 02"), 0},
      {"not a read or write", B("12 00 00 00 24"), 2048, false, B("12 00 00 00 24"),
       B("12 00 00 00 24"), 0},
   };
   for (const Case &c : cases) {
      Bytes command = c.command;
      command.resize(CDROM_CDB_SIZE);
      // The filler exposes bytes the split leaves unwritten, since the expected packet is padded
      // with zeros to its full size.
      Bytes first(CDROM_CDB_SIZE, 0xEE);
      uint32_t firstBytes = 0;
      EXPECT_EQ(c.split, CDROM_SplitCommand(c.bytes, command.data(), first.data(), &firstBytes))
         << c.name;
      Bytes wantFirst = c.first;
      Bytes wantRest = c.rest;
      wantFirst.resize(CDROM_CDB_SIZE);
      wantRest.resize(CDROM_CDB_SIZE);
      EXPECT_EQ(wantFirst, first) << c.name;
      EXPECT_EQ(wantRest, command) << c.name;
      EXPECT_EQ(c.firstBytes, firstBytes) << c.name;
   }
}

}  // namespace
