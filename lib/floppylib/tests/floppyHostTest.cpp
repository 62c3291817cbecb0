/*
 * floppyHostTest.cpp --
 *
 *    The host floppy drive over the simulated drive: connecting, the raw
 *    command layouts, transfers, write protection, disk changes and the
 *    result phases of raw commands.
 */

#include <errno.h>
#include <string.h>

#include "floppySimDrive.h"
#include "floppyTestUtil.h"

namespace floppytest {
namespace {

using floppysim::Sim;

// Runs the host back end against a simulated drive whose state the tests set directly through
// Sim(). A test connects with ConnectHost, issues commands with Command or Raw, and then checks
// the return value, the controller's status and result bytes, the log, and what reached the
// simulator or the disk file. Disks are pattern files, so the first byte of a sector shows whether
// the right one was read. Settings have to be in place before the call that should notice them.
const uint8_t kReadData = 0x46;
const uint8_t kWriteData = 0x45;

class FloppyHostTest : public FloppyTest {
protected:
   void SetUp() override
   {
      FloppyTest::SetUp();
      floppysim::Install();
      FloppyLibSetBackEndNames(FLOPPYSIM_NAME, AIOFAULT_NAME);
      disk = Path("disk.img");
      // 1474560 bytes are 80 cylinders of 2 heads and 18 sectors of 512 bytes, the geometry that
      // Lba assumes.
      WritePatterned(disk, 1474560);
      Sim().disk = disk;
   }
   void TearDown() override
   {
      // The base fixture is torn down while the simulated drive is still installed.
      FloppyTest::TearDown();
      floppysim::Uninstall();
   }

   // Connects drive 0's slot as a device at the simulator's node and returns the status.
   // `connected` is set here, by the test, so tests that reconnect clear it themselves.
   uint32_t ConnectHost()
   {
      FloppyDrive *drive = Drive();
      snprintf(drive->path, sizeof drive->path, "%s", Sim().node.c_str());
      snprintf(drive->type, sizeof drive->type, "%s", FLOPPY_TYPE_DEVICE);
      drive->enabled = 1;
      controller->current = drive;
      FloppyHost_Connect(controller);
      if ((controller->status & (FLOPPY_STATUS_NO_MEDIUM | FLOPPY_STATUS_OPEN_FAILED)) == 0) {
         drive->connected = 1;
      }
      return controller->status;
   }

   /* A raw command through the pass-through, with a descriptor of its own. */
   int32_t Raw(std::vector<uint8_t> bytes)
   {
      // Bytes of an earlier, longer command would otherwise remain behind a shorter one.
      memset(controller->commandBytes, 0, FLOPPY_COMMAND_SIZE);
      memcpy(controller->commandBytes, bytes.data(), bytes.size());
      // The row carries the opcode and the command's byte count. The pass-through writes the
      // reply's length back into its `resultLength`, which the tests check.
      rawRow = {bytes[0], (uint8_t)bytes.size(), 0, 1};
      controller->command = &rawRow;
      controller->rawDrive = 0;
      controller->transferLength = 0;
      return FloppyLib_PassThrough(controller, nullptr, nullptr);
   }

   std::string disk;
   // A member rather than a local, because the controller keeps a pointer to it after Raw returns.
   FloppyCommand rawRow = {};
};

// The zero-based sector number on a disk with 2 heads and 18 sectors per track. Cylinder 1, head
// 1, sector 3 gives (1 * 2 + 1) * 18 + 3 - 1 = 56.
uint32_t
Lba(uint32_t c, uint32_t h, uint32_t r)
{
   return (c * 2 + h) * 18 + r - 1;
}

TEST_F(FloppyHostTest, RawCommandLayoutIsFoundOnceForTheKernel)
{
   struct Case {
      int kernelBits;
      size_t probes;   // records the first command took
      FloppyRawLayout layout;
   } cases[] = {
      {32, 1, FLOPPY_RAW_32},
      {64, 2, FLOPPY_RAW_64},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.kernelBits);
      // The chosen layout outlives a connection, so it is forgotten here; otherwise the second
      // case would reuse the first one's choice and send no probe.
      FloppyHostResetRawLayout();
      Sim().raws.clear();
      Sim().kernelBits = c.kernelBits;
      ASSERT_EQ(0u, ConnectHost());
      EXPECT_EQ(c.layout, FloppyHostRawLayout());

      // The connect's RECALIBRATE went first in the 32-bit layout with the probe byte.
      ASSERT_EQ(c.probes, Sim().raws.size());
      const std::vector<uint8_t> &first = Sim().raws[0].bytes;
      ASSERT_GE(first.size(), 80u);
      EXPECT_EQ(0xFF, first[53]);
      EXPECT_EQ(2, first[29]);
      EXPECT_EQ(0x07, first[30]);
      EXPECT_EQ(0x208u, first[0] | first[1] << 8);
      if (c.kernelBits == 64) {
         // The 64-bit case refuses the first record with EINVAL, and the same command is sent
         // again in the wide layout. That is why it expects two records.
         EXPECT_EQ(EINVAL, Sim().raws[0].error);
         const std::vector<uint8_t> &wide = Sim().raws[1].bytes;
         ASSERT_EQ(104u, wide.size());
         EXPECT_EQ(std::vector<uint8_t>(8, 0xFF),
                   std::vector<uint8_t>(wide.begin() + 24, wide.begin() + 32));
         // The 52 bytes from the rate on are the 32-bit form's, 24 bytes further on.
         EXPECT_EQ(0, memcmp(&wide[52], &first[28], 25));
      }

      // Later commands go straight in the chosen layout, and their replies come back.
      Sim().nextReply = {0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02};
      EXPECT_EQ(0, Raw({0x4D, 0x04, 0x02, 0x12, 0x1B, 0xF6}));
      ASSERT_EQ(c.probes + 1, Sim().raws.size());
      const std::vector<uint8_t> &later = Sim().raws.back().bytes;
      // The count and opcode move from bytes 29 and 30 to 53 and 54 in the wide layout, the same
      // 24 bytes further on. Only one more record is allowed, so no second probe took place.
      EXPECT_EQ(6, later[c.kernelBits == 64 ? 53 : 29]);   // the command count, no probe
      EXPECT_EQ(0x4D, later[c.kernelBits == 64 ? 54 : 30]);
      EXPECT_EQ(0, Sim().raws.back().error);
      const uint8_t expect[7] = {0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02};
      EXPECT_EQ(0, memcmp(expect, controller->result, 7));
      EXPECT_EQ(7, rawRow.resultLength);
      EXPECT_EQ(FLOPPY_STATUS_RESULT, controller->status);
      // The next case connects again, and opening a drive asserts that it has no handle left.
      Drive()->backEnd->disconnect(controller);
      Drive()->connected = 0;
   }
}

TEST_F(FloppyHostTest, ConnectRefusesWhatIsNotAUsableDrive)
{
   // Each case alters a default drive, then states the expected status and a text the log must
   // contain.
   struct Case {
      const char *name;
      void (*setUp)(floppysim::Drive &, const std::string &dir);
      uint32_t status;
      const char *logged;
   } cases[] = {
      {"fixed-format node", [](floppysim::Drive &d, const std::string &) { d.minor = 28; }, 48,
       "Device /dev/simfd0 does not support direct access.\n"},
      {"regular file",
       [](floppysim::Drive &d, const std::string &dir) {
          d.node = dir + "/disk.img";
          d.blockNode = false;
       },
       48,
       "disk.img is not a block device.\n"},
      {"missing node",
       [](floppysim::Drive &d, const std::string &dir) {
          d.node = dir + "/nothing";
          d.blockNode = false;
       },
       48,
       "Cannot validate floppy device"},
      {"busy", [](floppysim::Drive &d, const std::string &) { d.openError = EBUSY; }, 64, ""},
      {"unopenable", [](floppysim::Drive &d, const std::string &) { d.openError = EACCES; },
       32, ""},
      {"no physical drive", [](floppysim::Drive &d, const std::string &) { d.physical = false; },
       48, "There is no physical drive /dev/simfd0.\n"},
      {"no drive type", [](floppysim::Drive &d, const std::string &) { d.type = "(null)"; }, 48,
       "floppy drive '(null)' does not exist.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      floppysim::Drive &sim = Sim();
      // Starts from default settings so that one case's fault does not carry over into the next.
      // The disk has to be assigned again because the new object replaces the old one entirely.
      sim = floppysim::Drive();
      sim.disk = disk;
      c.setUp(sim, dir);
      Hooks().log.clear();
      EXPECT_EQ(c.status, ConnectHost());
      // A refused connect must leave no handle and release the drive, or the next attempt would
      // trip over the leftovers.
      EXPECT_EQ(nullptr, Drive()->handle);
      EXPECT_FALSE(Drive()->busy);
      EXPECT_NE(std::string::npos, Hooks().log.find(c.logged)) << Hooks().log;
      Drive()->connected = 0;
   }
}

TEST_F(FloppyHostTest, ReadsAndWritesReachTheDiskInTheDrive)
{
   Sim().sect = 18;
   ASSERT_EQ(0u, ConnectHost());
   EXPECT_NE(std::string::npos,
             Hooks().log.find("Detected Geometry: 18 Sect/Track, 80 Tracks, 2 Heads"));
   EXPECT_EQ(5, Drive()->generation);

   // Two sectors from cylinder 1, head 1, sector 3 are sectors 56 and 57 of the file. The result
   // names the sector after them, 3 + 2 = 5.
   Command(kReadData, 1, 1, 3, 18, FLOPPY_MODE_READ, 1024);
   EXPECT_EQ(1024, FloppyLib_Read(controller, nullptr, nullptr));
   EXPECT_EQ(14u, controller->status);
   EXPECT_EQ(PatternByte(Lba(1, 1, 3)), controller->data[0]);
   EXPECT_EQ(PatternByte(Lba(1, 1, 4)), controller->data[512]);
   EXPECT_EQ(5, controller->result[5]);

   memset(controller->data, 0xA5, 512);
   Command(kWriteData, 2, 0, 1, 18, FLOPPY_MODE_WRITE, 512);
   EXPECT_EQ(512, FloppyLib_Write(controller, nullptr, nullptr));
   EXPECT_EQ(10u, controller->status);
   // Cylinder 2, head 0, sector 1 is sector 72, so the written byte is looked for at 36864.
   EXPECT_EQ(0xA5, ReadAll(disk)[Lba(2, 0, 1) * 512]);

   // Sector 0 and a cylinder past the disk never reach the device.
   std::vector<uint8_t> before = ReadAll(disk);
   Command(kWriteData, 0, 0, 0, 18, FLOPPY_MODE_WRITE, 512);
   EXPECT_EQ(FLOPPYLIB_ERROR, FloppyLib_Write(controller, nullptr, nullptr));
   EXPECT_EQ(FLOPPY_ST1_NO_DATA, controller->result[1]);
   // Cylinders run from 0 to 79, so 80 is the first one refused. It is answered with a missing
   // mark, whereas sector 0 is answered with no data.
   Command(kReadData, 80, 0, 1, 18, FLOPPY_MODE_READ, 512);
   EXPECT_EQ(FLOPPYLIB_ERROR, FloppyLib_Read(controller, nullptr, nullptr));
   EXPECT_EQ(FLOPPY_ST1_MISSING_MARK, controller->result[1]);
   EXPECT_EQ(before, ReadAll(disk));
   // Refused commands must release the drive just as completed ones do.
   EXPECT_FALSE(Drive()->busy);
}

TEST_F(FloppyHostTest, WriteProtectedDisk)
{
   Sim().writable = false;
   ASSERT_EQ(0u, ConnectHost());
   Command(0x04, 0, 0, 0, 0, 0, 0);   // SENSE DRIVE STATUS
   // Bit 2 and the low bits select the head and drive; the status result has to echo them next to
   // the 0x68.
   controller->commandBytes[1] = 0x05;
   EXPECT_EQ(0, FloppyLib_SenseDriveStatus(controller));
   EXPECT_EQ(0x05 | 0x68, controller->result[0]);

   Command(kWriteData, 0, 0, 1, 18, FLOPPY_MODE_WRITE, 512);
   EXPECT_EQ(FLOPPYLIB_ERROR, FloppyLib_Write(controller, nullptr, nullptr));
   EXPECT_EQ(FLOPPY_ST1_NOT_WRITABLE, controller->result[1]);
   // The status equals that of the successful write in the test above. The return value and the
   // result bytes tell the failure apart.
   EXPECT_EQ(10u, controller->status);
   EXPECT_NE(std::string::npos, Hooks().log.find("Attempt to write to read-only disk.\n"));

   // Changed without reconnecting, so the next sense must ask the drive afresh. The result loses
   // 0x40, the write-protect bit, going from 0x68 to 0x28.
   Sim().writable = true;
   Command(0x04, 0, 0, 0, 0, 0, 0);
   EXPECT_EQ(0, FloppyLib_SenseDriveStatus(controller));
   EXPECT_EQ(0x28, controller->result[0]);
}

TEST_F(FloppyHostTest, DiskChangesAreFollowed)
{
   ASSERT_EQ(0u, ConnectHost());
   EXPECT_EQ(0, FloppyLib_DiskChange(controller, nullptr, nullptr));

   // A different disk of another format: reported once, its format read again.
   std::string other = Path("other.img");
   // 737280 bytes are 80 cylinders of 2 heads and 9 sectors, so the new format shows up in
   // sectorsPerTrack.
   WritePatterned(other, 737280);
   Sim().sect = 9;
   floppysim::ChangeDisk(other);
   int opens = Sim().opens;
   EXPECT_EQ(1, FloppyLib_DiskChange(controller, nullptr, nullptr));
   EXPECT_EQ(9u, Drive()->sectorsPerTrack);
   EXPECT_GT(Sim().opens, opens);   // reopened
   EXPECT_EQ(FLOPPY_CHANGE_NEW, Drive()->change);
   // The library moves its count from 5 to 6 itself while the simulated driver still says 5. The
   // driver's count is raised next, so that both agree and the following call reports no change.
   EXPECT_EQ(6, Drive()->generation);
   Sim().generation = 6;   // the driver has counted the new disk too
   EXPECT_EQ(0, FloppyLib_DiskChange(controller, nullptr, nullptr));

   // The disk taken out: 2, and transfers fail without touching anything.
   floppysim::ChangeDisk("");
   EXPECT_EQ(2, FloppyLib_DiskChange(controller, nullptr, nullptr));
   EXPECT_EQ(FLOPPY_CHANGE_NO_MEDIUM, Drive()->change);
   Command(kReadData, 0, 0, 1, 9, FLOPPY_MODE_READ, 512);
   EXPECT_EQ(FLOPPYLIB_ERROR, FloppyLib_Read(controller, nullptr, nullptr));
   EXPECT_EQ(FLOPPY_ST1_MISSING_MARK, controller->result[1]);

   // An interrupted poll: the plain state request answers instead.
   Sim().disk = other;
   Sim().pollErrors = 1;
   Sim().flags = FLOPPY_FD_DISK_WRITABLE;
   // No disk-change call comes first, so the read itself has to notice that a disk is back after
   // the drive was marked empty.
   Command(kReadData, 0, 0, 1, 9, FLOPPY_MODE_READ, 512);
   EXPECT_EQ(512, FloppyLib_Read(controller, nullptr, nullptr));
}

TEST_F(FloppyHostTest, ChangePendingAtConnectIsReportedWithoutTouchingTheDisk)
{
   Sim().flags |= FLOPPY_FD_VERIFY;
   ASSERT_EQ(0u, ConnectHost());
   // The negative count marks a change still to be reported. Its size is the driver's count of 5,
   // and the report turns it into 6.
   EXPECT_EQ(-5, Drive()->generation);
   EXPECT_EQ(1, FloppyLib_DiskChange(controller, nullptr, nullptr));   // flush, read, 5 + 1
   EXPECT_EQ(6, Drive()->generation);

   // A drive without a disk stays connected and answers transfers with missing address mark.
   Drive()->backEnd->disconnect(controller);
   Drive()->connected = 0;
   Sim().flags = 0;
   Sim().disk.clear();
   // Connecting succeeds without a disk: the status is 0, and the missing medium shows only in
   // `change`.
   ASSERT_EQ(0u, ConnectHost());
   EXPECT_EQ(FLOPPY_CHANGE_NO_MEDIUM, Drive()->change);
   EXPECT_NE(std::string::npos, Hooks().log.find("Disk supposedly present, read 1 bytes"));
}

TEST_F(FloppyHostTest, RawResultPhases)
{
   ASSERT_EQ(0u, ConnectHost());
   // Each case gives a raw command, the drive's reply and the result the guest must see. In the
   // first two, the reply's error bits come only from the missing data phase and are removed: 0x44
   // 0x80 becomes 0x04 0x00, and 0x40 0x04 becomes 0x00 0x00. The third, with 0x01 in both the
   // second and third bytes, is a true error and must pass unchanged.
   struct Case {
      const char *name;
      std::vector<uint8_t> command;
      std::vector<uint8_t> reply;
      std::vector<uint8_t> result;
      const char *logged;
   } cases[] = {
      {"end of cylinder without DMA", {0x46, 0, 0, 0, 1, 2, 18, 0x1B, 0xFF},
       {0x44, 0x80, 0x00, 0, 0, 1, 2}, {0x04, 0x00, 0x00, 0, 0, 1, 2},
       "Either error or host isn't using Floppy DMA"},
      {"read without data", {0x46, 0, 0, 0, 1, 2, 18, 0x1B, 0xFF},
       {0x40, 0x04, 0x00, 0, 0, 1, 2}, {0x00, 0x00, 0x00, 0, 0, 1, 2},
       "Either error or host isn't using Floppy DMA"},
      {"a real error", {0x46, 0, 0, 0, 1, 2, 18, 0x1B, 0xFF}, {0x40, 0x01, 0x01, 0, 0, 1, 2},
       {0x40, 0x01, 0x01, 0, 0, 1, 2}, "Error detected, this is normal"},
      {"clean", {0x4A, 0x00}, {0x00, 0x00, 0x00, 0, 0, 1, 2}, {0x00, 0x00, 0x00, 0, 0, 1, 2},
       ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Hooks().log.clear();
      Sim().nextReply = c.reply;
      EXPECT_EQ(0, Raw(c.command));
      EXPECT_EQ(0, memcmp(c.result.data(), controller->result, c.result.size()));
      EXPECT_EQ(c.reply.size(), rawRow.resultLength);
      EXPECT_NE(std::string::npos, Hooks().log.find(c.logged)) << Hooks().log;
   }

   // Interrupted commands are sent again; a failure answers "invalid command".
   Sim().rawEintr = 2;
   size_t sent = Sim().raws.size();
   EXPECT_EQ(0, Raw({0x07, 0x00}));
   EXPECT_EQ(sent + 3, Sim().raws.size());
   // The wide layout chosen at connect is kept, not probed again, so the command fails. The guest
   // then gets a one-byte result of 0x80.
   Sim().kernelBits = 32;   // the kernel now refuses what the process chose
   EXPECT_EQ(FLOPPYLIB_ERROR, Raw({0x07, 0x00}));
   EXPECT_EQ(0x80, controller->result[0]);
   EXPECT_EQ(1, rawRow.resultLength);
   EXPECT_NE(std::string::npos, Hooks().log.find("FDRAWCMD ioctl on drive /dev/simfd0 failed"));

   // A raw transfer longer than the data buffer never reaches the controller.
   sent = Sim().raws.size();
   // The kernel accepts the chosen layout again, so only the length can be the reason for the
   // refusal.
   Sim().kernelBits = 64;
   // Raw would reset the length to 0, so the pass-through is called directly with the command and
   // row that the last Raw left behind.
   controller->transferLength = FLOPPY_BUFFER_SIZE + 512;
   FloppyLib_PassThrough(controller, nullptr, nullptr);
   EXPECT_EQ(sent, Sim().raws.size());
   EXPECT_EQ(0x80, controller->result[0]);
}

} // namespace
} // namespace floppytest
