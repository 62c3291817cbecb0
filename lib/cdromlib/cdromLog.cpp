/*
 * cdromLog.cpp --
 *
 *    What the library tells: command results and data dumps in the log
 *    (only with the logCommands option), and the one-time notice to the
 *    user about a command that emulation does not support.
 */

#include <stdio.h>
#include <string.h>

#include "base64.h"
#include "cdromInt.h"
#include "log.h"
#include "msg.h"
#include "runtimeHooks.h"
#include "util.h"

/* Opcodes the user has already been told about. */
static uint8_t gNotImplemented[256];

// Ends in the same sense for each call, but tells the user once per opcode, across all drives. It
// does not complete the command: the caller still has to run the completion.
void
CDROMNotImplemented(const uint8_t *cdb, CDROMResult *result, int bugNumber)
{
   if (!gNotImplemented[cdb[0]]) {
      gNotImplemented[cdb[0]] = 1;
      Msg_Append("@&!*@*@(msg.cdrom.notImplemented)Your virtual machine has sent a CD-ROM "
                 "command that isn't supported under legacy emulation.\nThe command packet "
                 "was: %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\nThis is "
                 "not a fatal error, but it may cause a failure in the application trying to "
                 "access the CD-ROM. Try running this virtual machine without legacy "
                 "emulation.",
                 cdb[0], cdb[1], cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9],
                 cdb[10], cdb[11]);
      if (bugNumber != 0) {
         Msg_Post(MSG_WARNING,
                  "@&!*@*@(msg.cdrom.notImplementedBug)This is already filed internally as "
                  "bug number %d.\n",
                  bugNumber);
      } else {
         Msg_Post(MSG_WARNING, "@&!*@*@(msg.cdrom.notImplementedEmpty) ");
      }
   }
   CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD);
}

// A command without a drive is logged under '-' and number 0, so its lines start with -00000.
static char
DriveLetter(const CDROMDevice *drive)
{
   return drive != NULL ? drive->driveId : '-';
}

static int
DriveCount(const CDROMDevice *drive)
{
   return drive != NULL ? (int)drive->commandCount : 0;
}

void
CDROMDumpData(const CDROMDevice *drive, int direction, const uint8_t *data, uint32_t count,
              uint32_t limit)
{
   if (count == 0 || data == NULL) {
      return;
   }
   char x = direction == CDROM_DIR_READ ? 'r' : direction == CDROM_DIR_WRITE ? 'w' : '?';
   // The limit bounds both the dump and the checksum, so the checksum covers the bytes shown and
   // not the whole transfer when it was cut.
   uint32_t n = count < limit ? count : limit;
   char prefix[64];
   snprintf(prefix, sizeof prefix, CDROM_LGPFX "%c%05d: %cin ", DriveLetter(drive),
            DriveCount(drive), x);
   Log("%sbytes %d of %d, checksum 0x%08x\n", prefix, (int)n, (int)count,
       Util_Checksum(data, (int)n));

   size_t len = strlen(prefix);
   prefix[len - 3] = 'd';   // "Xin " becomes "Xdh ", then "Xdb "
   prefix[len - 2] = 'h';
   // The first 64 bytes are shown in hexadecimal and what follows in Base64, which takes fewer
   // characters per byte.
   Log_HexDump(prefix, data, n < 64 ? n : 64);
   prefix[len - 2] = 'b';
   for (uint32_t off = 64; off < n; off += 48) {
      // 48 bytes encode to 64 characters, which with the terminator fill the line buffer. With 150
      // bytes to show, 64 go out in hexadecimal, then 48, then 38.
      uint32_t chunk = n - off < 48 ? n - off : 48;
      char line[65];
      size_t written = 0;
      if (Base64_Encode(data + off, chunk, line, sizeof line, &written)) {
         Log("%s%s\n", prefix, line);
      }
   }
}

void
CDROMLogResult(const CDROMDevice *drive, const CDROMResult *result, int direction,
               const uint8_t *data)
{
   const CDROMLibOptions *options = CDROMOptions();
   // The low byte of the option alone decides whether anything is logged.
   if (!(options->logCommands & 0xFF)) {
      return;
   }
   // A result with sense logs the sense and no data, even if the transfer count is not zero.
   if (result->senseKey != CDROM_SENSE_NONE) {
      Log(CDROM_LGPFX "%c%05d: key %02x ASC %02x ASCQ %02x (sense key)\n", DriveLetter(drive),
          DriveCount(drive), result->senseKey, result->asc, result->ascq);
   } else if (direction == CDROM_DIR_READ && result->transferCount != 0) {
      CDROMDumpData(drive, direction, data, result->transferCount, options->dumpReadBytes);
   }
}
