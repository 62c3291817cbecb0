/*
 * floppyImageTest.cpp --
 *
 *    Connecting image files: geometry from the boot sector and from the
 *    size, the refusals, read-only images, and blank images.
 */

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileIO.h"
#include "floppyTestUtil.h"

namespace floppytest {
namespace {

using FloppyImageTest = FloppyTest;

/* How a case builds its image. */
enum Build { ZEROS, FAT, FAT_PATCHED, ZEROS_WITH_BOOT };

// One row of the geometry test. Fields that the row's build does not read are left at 0, and the
// three expected values are what the drive must hold after the connect. These differ from the
// heads and perTrack patched in when the boot sector is rejected.
struct GeometryCase {
   const char *name;
   Build build;
   uint64_t bytes;      /* ZEROS, ZEROS_WITH_BOOT */
   unsigned kib;        /* FAT */
   uint16_t heads;      /* FAT_PATCHED: written into the boot sector */
   uint16_t perTrack;
   uint32_t cylinders, expectHeads, expectPerTrack;
   const char *logged;  /* a line the detection must write */
};

TEST_F(FloppyImageTest, GeometryFromBootSectorOrSize)
{
   // The check comes before any row runs because the FAT rows need the tool, so without it the
   // plain zero rows are skipped too.
   if (!MkfsAvailable()) {
      GTEST_SKIP() << "mkfs.fat is not installed (scripts/install-deps installs dosfstools)";
   }
   // A rejected boot sector must not fail the connect; detection falls back to the size. A 1440 KB
   // image has 2880 sectors: with 1 head and 9 per track that gives 320 cylinders, over the limit,
   // so 80/2/18 is expected. With 2 heads and 7 per track, 2880 / 14 is 205 whole cylinders, which
   // cover only 2870 sectors. Sizes that match nothing, such as 0 or 1000000 bytes, get the same
   // 80/2/18.
   const GeometryCase cases[] = {
      {"1.44 MB FAT", FAT, 0, 1440, 0, 0, 80, 2, 18, "80/2/18 detected from boot sector"},
      {"720 KB FAT", FAT, 0, 720, 0, 0, 80, 2, 9, "80/2/9 detected from boot sector"},
      // The boot sector wins over the size table, which says 80/2/21 for 3360 sectors.
      {"1680 KB FAT", FAT, 0, 1680, 0, 0, 105, 2, 16, "105/2/16 detected from boot sector"},
      {"1.44 MB without signature", ZEROS, 1474560, 0, 0, 0, 80, 2, 18,
       "80/2/18 detected from image size"},
      {"360 KB without boot sector", ZEROS, 368640, 0, 0, 0, 40, 2, 9,
       "40/2/9 detected from image size"},
      {"1722 KB without boot sector", ZEROS, 1763328, 0, 0, 0, 82, 2, 21,
       "82/2/21 detected from image size"},
      {"unaligned size", ZEROS, 1000000, 0, 0, 0, 80, 2, 18,
       "Image of size (1000000) is not sector aligned"},
      {"1 head, 9 per track: 320 cylinders", FAT_PATCHED, 0, 1440, 1, 9, 80, 2, 18,
       "Invalid number of cylinders (320 while only 255 allowed)"},
      {"1 head, 18 per track", FAT_PATCHED, 0, 1440, 1, 18, 160, 1, 18,
       "160/1/18 detected from boot sector"},
      {"3 heads", FAT_PATCHED, 0, 1440, 3, 18, 80, 2, 18, "Invalid number of heads (3)"},
      {"0 per track", FAT_PATCHED, 0, 1440, 2, 0, 80, 2, 18,
       "Invalid number of sectors per track (0) (1-255 allowed)"},
      {"7 per track does not divide", FAT_PATCHED, 0, 1440, 2, 7, 80, 2, 18,
       "Floppy image truncated (expected size 2870, image size 2880)"},
      {"empty file", ZEROS, 0, 0, 0, 0, 80, 2, 18, "Default 80/2/18 geometry used"},
   };
   int n = 0;
   for (const GeometryCase &c : cases) {
      SCOPED_TRACE(c.name);
      // A new file name for each row keeps an image from inheriting bytes of the row before.
      std::string path = Path(("g" + std::to_string(n++) + ".rkfl").c_str());
      if (c.build == ZEROS) {
         WriteZeros(path, c.bytes);
      } else {
         ASSERT_TRUE(MakeFat(path, c.kib));
         if (c.build == FAT_PATCHED) {
            // In a FAT boot sector the 16-bit head count is at byte 26 and the sectors per track
            // at byte 24. The rest of what mkfs.fat wrote stays, so only the geometry is
            // implausible.
            Patch16(path, 26, c.heads);
            Patch16(path, 24, c.perTrack);
         }
      }
      // Without this, the search for c.logged could match a line written for an earlier row.
      Hooks().log.clear();
      ASSERT_EQ(0u, Connect(path)) << Hooks().messages;
      FloppyDrive *drive = Drive();
      EXPECT_EQ(c.cylinders, drive->cylinders);
      EXPECT_EQ(c.expectHeads, drive->heads);
      EXPECT_EQ(c.expectPerTrack, drive->sectorsPerTrack);
      EXPECT_EQ(FLOPPY_CHANGE_NEW, drive->change);
      EXPECT_FALSE(drive->busy);
      EXPECT_NE(std::string::npos, Hooks().log.find(c.logged)) << Hooks().log;
      // The rows share one drive, so each has to give it back before the next Connect. The
      // connected flag is cleared by hand next to the back end's own disconnect.
      drive->backEnd->disconnect(controller);
      drive->connected = 0;
      EXPECT_EQ(nullptr, drive->handle);
   }
}

TEST_F(FloppyImageTest, ConnectRefusalsSetTheStatusWord)
{
   ASSERT_EQ(0, mkdir(Path("dir.rkfl").c_str(), 0700));
   WriteZeros(Path("locked.rkfl"), 1474560);
   struct Case {
      const char *name;
      std::string path;
      // Serves both as the switch for the fault and as the expected number of opens. It is 2 for
      // the locked image because a refused read-write open is followed by a read-only attempt.
      uint32_t failOpens;   /* the opens the I/O back end refuses */
      uint32_t status;
      const char *message;
   } cases[] = {
      {"missing", Path("none.rkfl"), 0, FLOPPY_STATUS_NO_MEDIUM, "does not exist"},
      {"directory", Path("dir.rkfl"), 0, FLOPPY_STATUS_NO_MEDIUM,
       "does not appear to be a floppy image"},
      {"cannot be opened", Path("locked.rkfl"), 2, FLOPPY_STATUS_OPEN_FAILED,
       "Cannot open floppy image"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Hooks().messages.clear();
      AIOFault_Reset();
      if (c.failOpens != 0) {
         // Every open from the first on fails. Failing the first alone would let the read-only
         // attempt succeed and the image connect, as in ReadOnlyImageRefusesEveryWrite. Injecting
         // the error also keeps the result independent of the permissions of the user running the
         // test.
         AIOFault_FailFrom(AIOFAULT_OPEN, 1, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EACCES));
      }
      EXPECT_EQ(c.status, Connect(c.path));
      EXPECT_EQ(FLOPPY_CHANGE_NO_MEDIUM, Drive()->change);
      EXPECT_EQ(nullptr, Drive()->handle);
      EXPECT_FALSE(Drive()->busy);
      // For the missing file and the directory this is 0: both are turned down before an open
      // reaches the I/O back end.
      EXPECT_EQ(c.failOpens, AIOFault_Count(AIOFAULT_OPEN));
      EXPECT_NE(std::string::npos, Hooks().messages.find(c.message)) << Hooks().messages;
   }
}

TEST_F(FloppyImageTest, ReadOnlyImageRefusesEveryWrite)
{
   std::string path = Path("ro.rkfl");
   WritePatterned(path, 1474560);
   std::vector<uint8_t> before = ReadAll(path);
   // The read-write open is refused (as for a file without write permission).
   AIOFault_FailNth(AIOFAULT_OPEN, 1, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EACCES));
   // Only the first open was refused, so the connect succeeds through the second one and marks the
   // drive read-only.
   ASSERT_EQ(0u, Connect(path));
   EXPECT_EQ(1, Drive()->readOnly);

   Command(0x45, 0, 0, 1, 18, FLOPPY_MODE_WRITE, 1024);
   FloppyLib_Write(controller, nullptr, nullptr);
   EXPECT_EQ(FLOPPY_STATUS_RESULT, controller->status);
   EXPECT_EQ(0x40, controller->result[0]);
   EXPECT_EQ(FLOPPY_ST1_NOT_WRITABLE, controller->result[1]);
   EXPECT_EQ(0, controller->result[2]);

   // The track to format comes from the sector ID in the data buffer, so that is filled in after
   // the command is set up.
   Command(0x4D, 0, 0, 0, 0, 0, 0);
   controller->data[0] = 0;   // first sector ID: cylinder 0, head 0
   controller->data[1] = 0;
   FloppyLib_Format(controller, nullptr, nullptr);
   EXPECT_EQ(FLOPPY_ST1_NOT_WRITABLE, controller->result[1]);

   Command(0x04, 0, 1, 0, 0, 0, 0);
   FloppyLib_SenseDriveStatus(controller);
   EXPECT_EQ(0x04 | 0x68, controller->result[0]);   // head 1, ready, two-sided, protected

   // Both checks matter: no write request was issued at all, and the file still has its old bytes.
   EXPECT_EQ(0u, AIOFault_Count(AIOFAULT_WRITE));
   EXPECT_EQ(before, ReadAll(path));
}

TEST_F(FloppyImageTest, BlankImageIsAZeroedFloppyWithMode0644)
{
   std::string path = Path("blank.rkfl");
   ASSERT_TRUE(FloppyLib_CreateImage(path.c_str())) << Hooks().messages;
   std::vector<uint8_t> bytes = ReadAll(path);
   EXPECT_EQ(1474560u, bytes.size());
   EXPECT_EQ(std::vector<uint8_t>(1474560, 0), bytes);
   struct stat st;
   ASSERT_EQ(0, stat(path.c_str(), &st));
   EXPECT_EQ(0644u, st.st_mode & 0777);

   // Zeros carry no boot signature, so the geometry has to come from the size: 1474560 / 512 is
   // 2880 sectors, which is 80 * 2 * 18.
   EXPECT_EQ(0u, Connect(path));
   EXPECT_EQ(18u, Drive()->sectorsPerTrack);
   EXPECT_EQ(80u, Drive()->cylinders);
}

TEST_F(FloppyImageTest, BlankImageOverAnExistingFile)
{
   std::string path = Path("old.rkfl");
   WritePatterned(path, 1474560);
   ASSERT_TRUE(FloppyLib_CreateImage(path.c_str())) << Hooks().messages;
   // The old file had the same size, so only comparing the contents shows that it was overwritten.
   EXPECT_EQ(std::vector<uint8_t>(1474560, 0), ReadAll(path));

   // A failed write leaves a file that was there before in place ...
   WritePatterned(path, 4096);
   AIOFault_Reset();
   // The third write can fail only if the image is written in several requests, so the failure
   // comes when part of the old file has already been replaced. The test therefore asks only that
   // the file still exists, not what it holds.
   AIOFault_FailNth(AIOFAULT_WRITE, 3, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOSPC));
   EXPECT_FALSE(FloppyLib_CreateImage(path.c_str()));
   EXPECT_NE(std::string::npos, Hooks().messages.find("Error writing to floppy image file"))
      << Hooks().messages;
   EXPECT_TRUE(access(path.c_str(), F_OK) == 0);

   // ... and removes one it made itself.
   std::string fresh = Path("fresh.rkfl");
   AIOFault_Reset();
   // The first write succeeds, so the new file is already on disk when the second one fails and
   // has to be removed again.
   AIOFault_FailNth(AIOFAULT_WRITE, 2, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO));
   EXPECT_FALSE(FloppyLib_CreateImage(fresh.c_str()));
   EXPECT_FALSE(access(fresh.c_str(), F_OK) == 0);
   // Failures to create an image are reported as messages; the user is given no choice to make.
   EXPECT_TRUE(Hooks().questions.empty());
}

TEST_F(FloppyImageTest, BlankImageWhereNoFileCanBeMade)
{
   // The parent directories do not exist, so creation itself fails before there is anything to
   // write or to remove.
   std::string path = Path("no/such/dir.rkfl");
   EXPECT_FALSE(FloppyLib_CreateImage(path.c_str()));
   EXPECT_NE(std::string::npos, Hooks().messages.find("Cannot create image file"))
      << Hooks().messages;
}

} // namespace
} // namespace floppytest
