/*
 * cdromPassThroughTest.cpp --
 *
 *    A host drive connected generic: every packet goes to the simulated
 *    drive unchanged, as SG_IO or as the CD-ROM driver's send-packet
 *    request on kernels that report a residual or a count, and the drive's
 *    own answer, sense and data come back, held to the caller's buffer.
 */

#include <errno.h>

#include "cdromHostTestUtil.h"
#include "diskLibDevice.h"

using namespace cdromtest;

namespace {

struct PassReply : Reply {
   Bytes fullSense;
};

/* One packet with a buffer of exactly `bufferSize` bytes and a full-sense buffer. */
PassReply
Pass(CDROMDevice *drive, Bytes cdb, uint32_t bufferSize, int direction = CDROM_DIR_READ)
{
   cdb.resize(CDROM_CDB_SIZE, 0);
   PassReply r;
   std::vector<uint8_t> buffer(bufferSize, 0xEE);
   std::vector<uint8_t> fullSense(255, 0xEE);
   uint32_t length = bufferSize;
   r.returned = CDROM_Command(drive, cdb.data(), &r.result, bufferSize ? buffer.data() : nullptr,
                              &length, direction, fullSense.data(), CountDone, &r);
   r.length = length;
   EXPECT_LE(length, bufferSize) << "opcode " << (int)cdb[0];
   r.data.assign(buffer.begin(),
                 buffer.begin() + std::min<size_t>(r.result.transferCount, bufferSize));
   r.buffer = buffer;
   r.fullSense = fullSense;
   return r;
}

/* Sector s of the disc holds the byte s + 1. */
Bytes
Sectors(uint32_t first, uint32_t count)
{
   Bytes out;
   for (uint32_t s = first; s < first + count; s++) {
      out.insert(out.end(), CDROM_SECTOR_SIZE, (uint8_t)(s + 1));
   }
   return out;
}

TEST_F(HostCDROMTest, PacketsPassThroughToTheDrive)
{
   struct Mode {
      const char *name;
      bool useSGIO;
      int kernelMinor;
      uint8_t noMediumAsc;   // of a request that fails with ENOMEDIUM
   } modes[] = {
      {"SG_IO", true, 6, 0x00},
      {"send-packet, kernel reports the residual", false, 6, 0x3A},
      {"send-packet, kernel reports the count", false, 4, 0x3A},
   };
   for (const Mode &m : modes) {
      SCOPED_TRACE(m.name);
      InitHost({.useSGIO = m.useSGIO});
      SimCD_Insert(Disc(40).c_str());
      Device_SetOSVersion(2, m.kernelMinor, 0);
      ConnectHost(true);
      EXPECT_TRUE(CDROM_IsGeneric(drive_));
      EXPECT_EQ(m.kernelMinor > 5, drive_->sendPacketHeuristic != 0);

      PassReply attention = Pass(drive_, B("00"), 0);
      EXPECT_TRUE(attention.returned);
      EXPECT_EQ(CDROM_STATUS_CHECK_CONDITION, attention.status);
      EXPECT_EQ(6, attention.result.senseKey);
      EXPECT_EQ(0x28, attention.result.asc);
      EXPECT_EQ(B("70 00 06"), Bytes(attention.fullSense.begin(), attention.fullSense.begin() + 3));
      EXPECT_EQ(0x28, attention.fullSense[12]);
      EXPECT_EQ(CDROM_STATUS_OK, Pass(drive_, B("00"), 0).status);

      PassReply inquiry = Pass(drive_, B("12 00 00 00 24"), 36);
      EXPECT_EQ(CDROM_STATUS_OK, inquiry.status);
      EXPECT_EQ(B("05 80 00 21 1F 00 00 00 \"TAMRIC  SimDrive CD-ROM 0001\""), inquiry.data);

      PassReply whole = Pass(drive_, B("28 00 00 00 00 00 00 00 10"), 16 * CDROM_SECTOR_SIZE);
      EXPECT_EQ(CDROM_STATUS_OK, whole.status);
      EXPECT_EQ(32768u, whole.length);
      EXPECT_TRUE(Sectors(0, 16) == whole.data);

      // The packet asks for 16 sectors, the buffer holds 2: 2 arrive.
      PassReply held = Pass(drive_, B("28 00 00 00 00 04 00 00 10"), 2 * CDROM_SECTOR_SIZE);
      EXPECT_EQ(CDROM_STATUS_OK, held.status);
      EXPECT_EQ(2u * CDROM_SECTOR_SIZE, held.length);
      EXPECT_TRUE(Sectors(4, 2) == held.data);

      struct Failure {
         const char *name;
         Bytes cdb;
         uint32_t buffer;
         uint8_t key, asc;
      } failures[] = {
         {"past the end of the disc", B("28 00 00 00 00 27 00 00 02"), 2 * CDROM_SECTOR_SIZE,
          5, 0x21},
         {"an opcode the drive does not know", B("C5"), 16, 5, 0x20},
      };
      for (const Failure &f : failures) {
         PassReply r = Pass(drive_, f.cdb, f.buffer);
         EXPECT_EQ(CDROM_STATUS_CHECK_CONDITION, r.status) << f.name;
         EXPECT_EQ(f.key, r.result.senseKey) << f.name;
         EXPECT_EQ(f.asc, r.result.asc) << f.name;
         EXPECT_EQ(0u, r.result.transferCount) << f.name;
      }

      // The lock is the drive's; the library only records it.
      EXPECT_EQ(CDROM_STATUS_OK, Pass(drive_, B("1E 00 00 00 01"), 0).status);
      EXPECT_EQ(1u, drive_->locked);
      EXPECT_TRUE(SimCD_DoorLocked());
      PassReply eject = Pass(drive_, B("1B 00 00 00 02"), 0);
      EXPECT_EQ(5, eject.result.senseKey);
      EXPECT_EQ(0x53, eject.result.asc);
      EXPECT_EQ(CDROM_STATUS_OK, Pass(drive_, B("1E 00 00 00 00"), 0).status);
      EXPECT_EQ(0u, drive_->locked);

      // Data toward the drive: nothing comes back.
      PassReply write = Pass(drive_, B("00"), 512, CDROM_DIR_WRITE);
      EXPECT_EQ(CDROM_STATUS_OK, write.status);
      EXPECT_EQ(0u, write.result.transferCount);

      SimCD_FailNext(ENOMEDIUM);
      PassReply gone = Pass(drive_, B("00"), 0);
      EXPECT_EQ(CDROM_STATUS_CHECK_CONDITION, gone.status);
      EXPECT_EQ(2, gone.result.senseKey);
      EXPECT_EQ(m.noMediumAsc, gone.result.asc);
      SimCD_FailNext(0);

      SimCD_Empty();
      PassReply empty = Pass(drive_, B("25"), 8);
      EXPECT_EQ(CDROM_STATUS_CHECK_CONDITION, empty.status);
      EXPECT_EQ(2, empty.result.senseKey);
      EXPECT_EQ(0x3A, empty.result.asc);

      ASSERT_EQ(CDROM_DISCONNECTED, CDROM_Disconnect(&drive_, 1));
   }
}

}  // namespace
