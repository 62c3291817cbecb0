/*
 * floppyTestUtil.cpp --
 *
 *    Images, hooks and the connected controller of the floppy tests.
 */

#include "floppyTestUtil.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "fileBytes.h"
#include "runtimeHooks.h"

namespace floppytest {

// Creates image files for the floppy tests and sets up the library around each test. SetUp makes a
// temporary directory, installs the recording hooks, starts the I/O manager and the floppy
// library, and creates a controller; TearDown takes these apart again. In between, Connect
// attaches an image to drive 0, and Command fills in the controller's registers for one data
// command without running it. The hooks write to one static record, which SetUp clears so that
// nothing carries over from an earlier test.
Recorded &
Hooks()
{
   static Recorded recorded;
   return recorded;
}

static std::string
Format(const char *fmt, va_list args)
{
   char buf[4096];
   // Text beyond 4095 characters is cut off.
   vsnprintf(buf, sizeof buf, fmt, args);
   return Msg_StripMSGID(buf);
}

static void
RecordLog(const char *fmt, va_list args)
{
   Hooks().log += Format(fmt, args);
}

static void
RecordAppend(const char *fmt, va_list args)
{
   Hooks().messages += Format(fmt, args);
}

static void
RecordPost(int, const char *fmt, va_list args)
{
   Hooks().messages += Format(fmt, args);
}

static int
RecordQuestion(const char *const *, int, const char *fmt, va_list args)
{
   // The buttons are ignored; the test must set the answer before the question comes up.
   Hooks().questions.push_back(Format(fmt, args));
   return Hooks().answer;
}

uint8_t
PatternByte(uint64_t sector)
{
   // Sector 36 gives 253 and sector 37 gives 260 & 0xFF = 4. As 7 is odd, 256 consecutive sectors
   // all differ before the pattern repeats.
   return (uint8_t)((sector * 7 + 1) & 0xFF);
}

void
WritePatterned(const std::string &path, uint64_t bytes)
{
   std::vector<uint8_t> data(bytes);
   for (uint64_t i = 0; i < bytes; i++) {
      data[i] = PatternByte(i / 512);
   }
   ASSERT_TRUE(WriteFileBytes(path, data));
}

void
WriteZeros(const std::string &path, uint64_t bytes)
{
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(fd, 0);
   // Growing the emptied file makes it read as zeros without writing any data.
   ASSERT_EQ(0, ftruncate(fd, (off_t)bytes));
   close(fd);
}

bool
MkfsAvailable()
{
   // The sbin directories are tried by path because a user's PATH often lacks them.
   return system("command -v mkfs.fat >/dev/null 2>&1 || test -x /usr/sbin/mkfs.fat || "
                 "test -x /sbin/mkfs.fat") == 0;
}

bool
MakeFat(const std::string &path, unsigned kib)
{
   // -C creates the file itself, with the size in KiB: 1440 for a 1.44M disk. The quotes keep a
   // path with spaces in one piece.
   std::string cmd = "PATH=$PATH:/usr/sbin:/sbin mkfs.fat -C '" + path + "' " +
                     std::to_string(kib) + " >/dev/null 2>&1";
   return system(cmd.c_str()) == 0;
}

void
Patch16(const std::string &path, uint64_t offset, uint16_t value)
{
   int fd = open(path.c_str(), O_RDWR);
   ASSERT_GE(fd, 0);
   // Low byte first: 0x1234 is stored as 34 12.
   uint8_t bytes[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
   ASSERT_EQ(2, pwrite(fd, bytes, 2, (off_t)offset));
   close(fd);
}

std::vector<uint8_t>
ReadAll(const std::string &path)
{
   return ReadFileBytes(path);
}

void
FloppyTest::SetUp()
{
   // mkdtemp replaces the X's in place, so this must be a writable array.
   char tmpl[] = "/tmp/floppytest.XXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   dir = tmpl;
   Hooks() = Recorded();
   RuntimeHooks hooks = {};
   hooks.logV = RecordLog;
   hooks.warningV = RecordLog;
   hooks.msgAppendV = RecordAppend;
   hooks.msgPostV = RecordPost;
   hooks.msgQuestionV = RecordQuestion;
   RuntimeHooks_Install(&hooks);
   ASSERT_TRUE(AIOMgr_Init());
   ASSERT_TRUE(AIOFault_Register());
   FloppyLib_Init(true);
   FloppyLibSetBackEndNames(AIOFAULT_NAME, AIOFAULT_NAME);
   controller = FloppyLib_CreateController();
}

void
FloppyTest::TearDown()
{
   // Still null when an assertion ended SetUp early.
   if (controller != nullptr) {
      for (FloppyDrive &drive : controller->drives) {
         if (drive.handle != nullptr) {
            // disconnect receives only the controller, so current has to name the drive first.
            // This must come before the controller is destroyed and the I/O manager exits.
            controller->current = &drive;
            drive.backEnd->disconnect(controller);
         }
      }
      FloppyLib_DestroyController(controller);
   }
   AIOFault_SetDefer(false);
   AIOMgr_Exit();
   FloppyLibSetBackEndNames(nullptr, nullptr);
   RuntimeHooks_Reset();
   std::string cmd = "rm -rf '" + dir + "'";
   (void)!system(cmd.c_str());
}

uint32_t
FloppyTest::Connect(const std::string &path)
{
   FloppyDrive *drive = Drive();
   snprintf(drive->path, sizeof drive->path, "%s", path.c_str());
   snprintf(drive->type, sizeof drive->type, "%s", FLOPPY_TYPE_FILE);
   drive->enabled = 1;
   controller->current = drive;
   FloppyImage_Connect(controller);
   // A drive with no medium or a failed open stays unconnected, and the caller learns why from the
   // returned status.
   if ((controller->status & (FLOPPY_STATUS_NO_MEDIUM | FLOPPY_STATUS_OPEN_FAILED)) == 0) {
      drive->connected = 1;
   }
   return controller->status;
}

void
FloppyTest::Command(uint8_t opcode, uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t eot,
                    uint32_t mode, uint32_t length)
{
   uint8_t *cmd = controller->commandBytes;
   memset(cmd, 0, FLOPPY_COMMAND_SIZE);
   // Cleared so that a test cannot mistake an earlier command's result for this one's.
   memset(controller->result, 0, FLOPPY_RESULT_SIZE);
   cmd[0] = opcode;
   // The head goes in bit 2 above the two drive bits, so head 1 on drive 0 gives 0x04.
   cmd[1] = (uint8_t)(head << 2);   /* drive 0 */
   cmd[2] = cylinder;
   cmd[3] = head;
   cmd[4] = sector;
   // Size code 2: 512-byte sectors.
   cmd[5] = 2;
   cmd[6] = eot;
   controller->transferMode = mode;
   controller->transferLength = length;
   controller->status = mode == FLOPPY_MODE_WRITE ? 0 : FLOPPY_STATUS_PENDING;
}

} // namespace floppytest
