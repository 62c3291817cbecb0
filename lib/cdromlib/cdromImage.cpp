/*
 * cdromImage.cpp --
 *
 *    The image back end: an ISO file read in 2048-byte sectors through the
 *    asynchronous I/O manager, one data track whose table of contents is
 *    made up from the file size, and audio commands that only move the
 *    drive's audio status.  The file is opened by the first command that
 *    needs the medium and closed by an eject or a disconnect.
 */

#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "cdromInt.h"
#include "file.h"
#include "fileIO.h"
#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

#define IMAGE_LGPFX "Image_CDROM: "

bool
CDROMImageConnect(CDROMDevice *drive)
{
   const char *path = drive->path;
   if (FileIO_Access(path, FILEIO_ACCESS_READ) != FILEIO_SUCCESS) {
      if (File_Exists(path)) {
         Msg_Append("@&!*@*@(msg.cdromImage.cantRead)File \"%s\" is not readable and therefore "
                    "cannot be connected as a CD-ROM image.\n",
                    path);
      } else {
         Msg_Append("@&!*@*@(msg.cdromImage.nofile)File \"%s\" does not exist and therefore "
                    "cannot be connected as a CD-ROM image.\n",
                    path);
      }
      Log(CDROM_LGPFX "Failed to connect '%s'.\n", path);
      return false;
   }
   int64_t size = File_GetSizeByPath(path);
   // Only values below -1 are refused, so -1 itself passes, and so does an empty file, which later
   // gives a capacity of 0 blocks.
   if (size < -1) {
      Log(CDROM_LGPFX "Impossible file size for \"%s\": %lld.\n", path, (long long)size);
      Msg_Post(MSG_WARNING,
               "@&!*@*@(msg.cdromImage.needLargeFS)The file size of \"%s\" could not be "
               "determined correctly. The file size is probably larger than 2GB and exceeds the "
               "size limitations of its file system.\nFor more information please consult the "
               "%s Knowledge Base.\n",
               path, "Tamric");
      Log(CDROM_LGPFX "Failed to connect '%s'.\n", path);
      return false;
   }
   // The record is written only after both checks pass, so a refusal leaves backEnd and
   // controlHandle as they were. The file itself is not opened yet; trouble with that shows up
   // later as NO_MEDIUM from ImageOpen.
   drive->backEnd = &CDROMImageBackEnd;
   drive->controlHandle = NULL;
   return true;
}

// Opens the file on first use and calls done exactly once, before returning. A repeated call while
// the file is open keeps the handle and answers OK. Here and in ImageClose, opened and dataHandle
// change together.
static void
ImageOpen(CDROMDevice *drive, CDROMDoneFn done, void *doneData)
{
   if (drive->locked) {
      if (drive->opened) {
         done(CDROM_STATUS_OK, doneData);
         return;
      }
      Warning(CDROM_LGPFX "Opening CDROM when already locked.\n");
   }
   if (!drive->opened) {
      AIOMgrHandle *handle = NULL;
      AIOMgrError err = AIOMgr_Open(&handle, drive->path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                                    CDROMOptions()->imageAIOManager);
      if (err != AIOMGR_SUCCESS) {
         Log(CDROM_LGPFX IMAGE_LGPFX "image open for '%s' failed: %s (%d).\n", drive->path,
             AIOMgr_Err2String(err), (int)err);
      } else {
         drive->dataHandle = handle;
         drive->opened = 1;
      }
   }
   // The handle decides, not err, so a file opened by an earlier command and one opened just now
   // give the same OK. The caller sees each open failure as NO_MEDIUM; the actual error is in the
   // log.
   done(drive->dataHandle != NULL ? CDROM_STATUS_OK : CDROM_STATUS_NO_MEDIUM, doneData);
}

// Does nothing when the file is not open, so an eject can be repeated. The lock is not looked at
// here; ImageStartStopUnit checks it first.
static void
ImageClose(CDROMDevice *drive)
{
   if (drive->opened) {
      AIOMgr_Close(drive->dataHandle);
      drive->dataHandle = NULL;
      drive->opened = 0;
   }
}

// Fills both the acquire and the release slot, since an image has no control descriptor to take or
// give back.
static void
ImageAcquireRelease(CDROMDevice *drive)
{
   drive->controlHandle = NULL;
}

/* ---------------------------------------------------------------------- */
/* Reading sectors. */

typedef struct ImageRead {
   // ImageReadDone takes the path for its messages from here, so the drive record must outlive the
   // read.
   CDROMDevice *drive;
   // Kept in this heap record because AIOMgr_Queue gets its address, and the read may finish after
   // ImageReadSectors has returned.
   struct iovec iov;
   CDROMDoneFn done;
   void *doneData;
} ImageRead;

/*
 * Asks the user whether to go on after a failed read: Disconnect makes
 * the medium look absent, Continue hands the failure to the guest.
 */
static CDROMStatus
AskAfterReadFailure(const char *path)
{
   static const char *const kButtons[] = {
      "@&!*@*@(button.cdromImage.continue)Continue",
      "@&!*@*@(button.cdromImage.disconnect)Disconnect",
      NULL,
   };
   int answer = Msg_Question(
      kButtons, 0,
      "@&!*@*@(msg.cdromImage.disconnect)Operation on CD-ROM image file %s has failed. "
      "Subsequent operations on this file are also likely to fail unless you take corrective "
      "action. Try disconnecting the image file, then reconnecting it to the virtual machine's "
      "CD-ROM drive. Select %s to continue forwarding the error to the guest operating system. "
      "Select %s to disconnect the image file.\n",
      path, MsgLocalize(kButtons[0], false, NULL), MsgLocalize(kButtons[1], false, NULL));
   // The range test comes first so that an answer outside the two buttons does not index kButtons;
   // such an answer counts as Continue.
   bool disconnect = answer >= 0 && answer < 2 && Msg_CompareAnswer(kButtons, answer, "Disconnect");
   return disconnect ? CDROM_STATUS_NO_MEDIUM : CDROM_STATUS_ILLEGAL_MODE;
}

// Turns the I/O result into a drive status. Running off the end of the file is answered without
// asking the user; other failures go through AskAfterReadFailure.
static void
ImageReadDone(void *clientData, uint32_t, uint64_t, AIOMgrError result)
{
   ImageRead *rd = (ImageRead *)clientData;
   CDROMStatus status;
   if (result == AIOMGR_SUCCESS) {
      status = CDROM_STATUS_OK;
   } else if (result == AIOMGR_ENDOFFILE) {
      status = CDROM_STATUS_INVALID_COMMAND;   // beyond the end of the medium
   } else {
      Warning(IMAGE_LGPFX "readv for '%s' failed: %s (%d).\n", rd->drive->path,
              AIOMgr_Err2String(result), (int)result);
      status = AskAfterReadFailure(rd->drive->path);
   }
   // The callback is copied out before rd is freed and called last, so nothing here touches the
   // record once the caller has its answer.
   CDROMDoneFn done = rd->done;
   void *doneData = rd->doneData;
   free(rd);
   done(status, doneData);
}

// Queues one read; the answer comes through ImageReadDone. The medium must be open and numSectors
// non-zero. The vector is used only during this call, but the buffer it points to must stay valid
// until done runs.
static void
ImageReadSectors(CDROMDevice *drive, const CDROMIOVector *vector, CDROMDoneFn done,
                 void *doneData)
{
   ASSERT(drive->dataHandle != NULL && vector->numSectors != 0);
   ImageRead *rd = (ImageRead *)Util_SafeCalloc(1, sizeof *rd);
   rd->drive = drive;
   rd->iov.iov_base = vector->buffer;
   rd->iov.iov_len = (size_t)vector->numSectors * CDROM_SECTOR_SIZE;
   rd->done = done;
   rd->doneData = doneData;
   // The offset is widened to 64 bits before it is multiplied: sector 2,097,152 starts at byte
   // 4,294,967,296, which 32-bit arithmetic would wrap to 0.
   AIOMgr_Queue(drive->dataHandle, &rd->iov, 1, 0,
                (uint64_t)vector->startSector * CDROM_SECTOR_SIZE, rd->iov.iov_len, 0,
                ImageReadDone, rd);
}

/* ---------------------------------------------------------------------- */
/* Opening the medium on a guest's behalf. */

typedef struct ImageOpenMap {
   // Written by ImageOpenMapped, so it must stay alive until done is called.
   CDROMResult *result;
   bool answerOK;   // complete with OK and leave the answer in the sense
   CDROMDoneFn done;
   void *doneData;
} ImageOpenMap;

// Sits between ImageOpen and the command's own completion. CDROMMapStatus runs even with answerOK
// set, because it also writes the sense; only its return value is then replaced by OK.
static void
ImageOpenMapped(CDROMStatus status, void *data)
{
   ImageOpenMap *om = (ImageOpenMap *)data;
   CDROMStatus mapped = CDROMMapStatus(om->result, status);
   CDROMDoneFn done = om->done;
   void *doneData = om->doneData;
   if (om->answerOK) {
      mapped = CDROM_STATUS_OK;
   }
   free(om);
   done(mapped, doneData);
}

static void
OpenAndMap(CDROMDevice *drive, CDROMResult *result, bool answerOK, CDROMDoneFn done,
           void *doneData)
{
   ImageOpenMap *om = (ImageOpenMap *)Util_SafeCalloc(1, sizeof *om);
   om->result = result;
   om->answerOK = answerOK;
   om->done = done;
   om->doneData = doneData;
   ImageOpen(drive, ImageOpenMapped, om);
}

// Doubles as an open request. The status is OK either way, so a missing medium shows in the sense
// alone.
static void
ImageTestUnitReady(CDROMDevice *drive, const uint8_t *, CDROMResult *result, CDROMDoneFn done,
                   void *doneData)
{
   OpenAndMap(drive, result, true, done, doneData);
}

// Acts on the low two bits of byte 4. Eject (2) closes the file, while 0 and 1 both open the
// medium, so a stop does not close it. Load (3) does nothing and completes with OK.
static void
ImageStartStopUnit(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                   CDROMDoneFn done, void *doneData)
{
   switch (cdb[4] & 3) {
   case 2:   // eject
      if (drive->locked) {
         Warning("ATAPI_CDROM: Eject requested while drive locked!\n");
         // A refused eject still completes with OK below; this sense carries the refusal.
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_REMOVAL_PREVENTED);
      } else {
         ImageClose(drive);
      }
      break;
   case 0:
   case 1:
      Log(IMAGE_LGPFX "Ignoring a Unit Start or Stop\n");
      // OpenAndMap completes the command, hence the return: reaching the done below would answer
      // it twice.
      OpenAndMap(drive, result, false, done, doneData);
      return;
   default:
      break;
   }
   done(CDROM_STATUS_OK, doneData);
}

// The lock is just a flag, read by ImageStartStopUnit to refuse an eject and by ImageOpen.
static void
ImageLockDoor(CDROMDevice *drive, bool prevent, CDROMDoneFn done, void *doneData)
{
   drive->locked = prevent;
   done(CDROM_STATUS_OK, doneData);
}

static bool
ImageIsPresent(CDROMDevice *)
{
   return true;
}

static bool
ImageIsEmpty(CDROMDevice *)
{
   return false;
}

static uint8_t
ImageMediumType(CDROMDevice *)
{
   return 1;   // 120 mm data disc
}

// Needs the file open and does not open it: without a handle, a made-up INVALID error takes the
// same path as a failed size query. blockCount is a number of blocks, not the last address, so
// ImageReadTOC can use it as the lead-out address.
static bool
ImageReadCapacity(CDROMDevice *drive, uint32_t *blockSize, uint32_t *blockCount)
{
   uint64_t size = 0;
   AIOMgrError err = drive->dataHandle != NULL
                        ? AIOMgr_GetSize(drive->dataHandle, &size)
                        : AIOMgr_MakeError(AIOMGR_KIND_INVALID, 0);
   if (err != AIOMGR_SUCCESS) {
      Warning(IMAGE_LGPFX "iso image has invalid size: %s (%d).\n", AIOMgr_Err2String(err),
              (int)err);
      *blockSize = 0;
      *blockCount = 0;
      return false;
   }
   // Rounds up so that a partial last sector counts: 4097 bytes give 2 + 1 = 3 blocks, 4096 give
   // 2. Dividing first avoids the overflow that size + 2047 could cause.
   uint64_t count = size / CDROM_SECTOR_SIZE + (size % CDROM_SECTOR_SIZE != 0);
   if (count > 0xFFFFFFFFu) {
      Warning(IMAGE_LGPFX "CD capacity num. of blocks value (%lld) > 32 bit\n", (long long)count);
   }
   *blockSize = CDROM_SECTOR_SIZE;
   *blockCount = (uint32_t)count;
   return true;
}

/* ---------------------------------------------------------------------- */
/* Audio: an image has none; only the status moves. */

static void
AudioStatusOnly(CDROMDevice *drive, const char *command, uint32_t audioStatus, CDROMDoneFn done,
                void *doneData)
{
   Warning(IMAGE_LGPFX "Unable to issue %s command.\n", command);
   drive->audioStatus = audioStatus;
   done(CDROM_STATUS_OK, doneData);
}

static void
ImageStopAudio(CDROMDevice *drive, CDROMDoneFn done, void *doneData)
{
   AudioStatusOnly(drive, "STOP", CDROM_AUDIO_NONE, done, doneData);
}

static void
ImagePauseResume(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *, CDROMDoneFn done,
                 void *doneData)
{
   // Bit 0 of byte 8 is Resume: 1 moves the status to playing, 0 to paused.
   AudioStatusOnly(drive, "PAUSE/RESUME", (cdb[8] & 1) ? CDROM_AUDIO_PLAYING : CDROM_AUDIO_PAUSED,
                   done, doneData);
}

static void
ImagePlayAudio(CDROMDevice *drive, const uint8_t *, CDROMResult *, CDROMDoneFn done,
               void *doneData)
{
   AudioStatusOnly(drive, "PLAY", CDROM_AUDIO_PLAYING, done, doneData);
}

static void
ImagePlayAudioMSF(CDROMDevice *drive, const uint8_t *, CDROMResult *, CDROMDoneFn done,
                  void *doneData)
{
   AudioStatusOnly(drive, "PLAYMSF", CDROM_AUDIO_PLAYING, done, doneData);
}

/* ---------------------------------------------------------------------- */
/* READ CD, READ TOC, READ SUB-CHANNEL. */

typedef struct ImageReadCD {
   const char *path;
   CDROMResult *result;
   CDROMIOVector vector;
   CDROMDoneFn done;
   void *doneData;
} ImageReadCD;

// Runs after ImageReadDone as the second completion in the chain. The transfer count is set only
// on success, to the single sector that was requested.
static void
ImageReadCDDone(CDROMStatus status, void *data)
{
   ImageReadCD *rc = (ImageReadCD *)data;
   if (status != CDROM_STATUS_OK) {
      Log(IMAGE_LGPFX "readv for '%s' failed: %d.\n", rc->path, (int)status);
   }
   CDROMStatus mapped = CDROMMapStatus(rc->result, status);
   if (mapped == CDROM_STATUS_OK) {
      rc->result->transferCount = CDROM_SECTOR_SIZE;
   }
   CDROMDoneFn done = rc->done;
   void *doneData = rc->doneData;
   free(rc);
   done(mapped, doneData);
}

// Refuses what plain 2048-byte data sectors cannot satisfy, then reads through ImageReadSectors,
// which asserts that the medium is already open. Refusals complete at once with OK and a sense; a
// real read completes through ImageReadCDDone with the mapped status.
static void
ImageReadCDCommand(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
                   uint32_t bufferLength, bool msf, CDROMDoneFn done, void *doneData)
{
   int type = (cdb[1] >> 2) & 7;
   int64_t start;
   int64_t length;
   CDROMReadCDRange(cdb, msf, &start, &length);

   // Zero blocks is a valid request with nothing to transfer. It is tested first, so flags and
   // buffer size do not matter then.
   if (length == 0) {
      done(CDROM_STATUS_OK, doneData);
      return;
   }
   if (length < 0) {
      CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD);
      done(CDROM_STATUS_OK, doneData);
      return;
   }
   // Byte 9 must ask for user data alone, and the sector type must be any (0) or Mode 1 (2). For
   // example, cdb[1] = 0x08 gives type 2 and passes; 0x04 gives type 1 and is refused.
   if (cdb[9] != 0x10 || (type != 0 && type != 2)) {
      Warning(IMAGE_LGPFX "Received READ_CD%s Type: %d Sector: %d Length: %d Flags %#x\n",
              msf ? "_MSF" : "", type, (int)start, (int)length, cdb[9]);
      CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD);
      done(CDROM_STATUS_OK, doneData);
      return;
   }
   if (bufferLength < CDROM_SECTOR_SIZE) {
      CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD);
      done(CDROM_STATUS_OK, doneData);
      return;
   }

   ImageReadCD *rc = (ImageReadCD *)Util_SafeCalloc(1, sizeof *rc);
   rc->path = drive->path;
   rc->result = result;
   rc->vector.startSector = (uint32_t)start;
   rc->vector.numSectors = 1;   // the first sector of the range only
   rc->vector.buffer = data;
   rc->done = done;
   rc->doneData = doneData;
   ImageReadSectors(drive, &rc->vector, ImageReadCDDone, rc);
}

// Writes one descriptor and returns its size for the caller to add to count. Address 0 becomes
// 00:02:00 in MSF form, because CDROMPutMSF adds the pregap, and four zero bytes otherwise.
static size_t
PutTOCDescriptor(uint8_t *p, uint8_t track, uint32_t address, bool msf)
{
   p[0] = 0x00;
   p[1] = 0x14;   // ADR 1, CONTROL 4: data track
   p[2] = track;
   p[3] = 0x00;
   if (msf) {
      p[4] = 0x00;
      CDROMPutMSF(address, &p[5], &p[6], &p[7]);
   } else {
      CDROMPut32(p + 4, address);
   }
   return 8;
}

// Builds the answer locally and lets CDROMCopyAnswer cut it to the allocation length. It takes 20
// bytes for format 0, 12 for format 1 and 48 for format 2, which fills the array exactly, so
// another entry would need a larger one.
static void
ImageReadTOC(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
             uint32_t allocationLength)
{
   static const uint8_t kFirstTrack[11] = {0x01, 0x14, 0x00, 0xA0, 0, 0, 0, 0, 0x01, 0, 0};
   static const uint8_t kLastTrack[11] = {0x01, 0x14, 0x00, 0xA1, 0, 0, 0, 0, 0x01, 0, 0};
   static const uint8_t kTrack1[11] = {0x01, 0x14, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0};

   int format = CDROMTOCFormat(cdb);
   bool msf = (cdb[1] & 2) != 0;
   uint8_t answer[48] = {0};
   size_t count = 4;
   uint32_t blockSize;
   uint32_t blockCount;

   switch (format) {
   case 0:
      if (!ImageReadCapacity(drive, &blockSize, &blockCount)) {
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_REMOVAL_PREVENTED);
         return;
      }
      answer[2] = 1;
      answer[3] = 1;
      count += PutTOCDescriptor(answer + count, 1, 0, msf);
      count += PutTOCDescriptor(answer + count, 0xAA, blockCount, msf);   // lead-out
      break;
   case 1:
      answer[2] = 1;
      answer[3] = 1;
      count += PutTOCDescriptor(answer + count, 1, 0, msf);
      break;
   case 2: {
      if (!ImageReadCapacity(drive, &blockSize, &blockCount)) {
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_REMOVAL_PREVENTED);
         return;
      }
      answer[2] = 1;
      answer[3] = 1;
      memcpy(answer + count, kFirstTrack, 11);
      count += 11;
      memcpy(answer + count, kLastTrack, 11);
      // The lead-out reuses the A1 template, then replaces the point byte and the address. That
      // address is MSF whatever the msf bit says: 332,800 blocks plus 150 are 332,950 frames, or
      // 73:59:25.
      uint8_t *leadOut = answer + count + 11;
      count += 11;
      memcpy(leadOut, kLastTrack, 11);
      leadOut[3] = 0xA2;
      CDROMPutMSF(blockCount, &leadOut[8], &leadOut[9], &leadOut[10]);
      count += 11;
      memcpy(answer + count, kTrack1, 11);
      count += 11;
      break;
   }
   default:
      CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD);
      return;
   }

   // The length field leaves out its own two bytes: a 20-byte answer says 18, even when the copy
   // is cut shorter.
   CDROMPut16(answer, (uint16_t)(count - 2));
   CDROMCopyAnswer(result, data, answer, (uint32_t)count, allocationLength);
}

// Answers format 1, the current position, with fixed data. As a side effect, the audio status left
// by the play, pause and stop commands is replaced by INVALID.
static void
ImageReadSubChannel(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
                    uint32_t allocationLength, CDROMDoneFn done, void *doneData)
{
   if (cdb[3] != 1) {
      Warning("ATAPI_CDROM: We don't do subchannel requests of type %#x\n", cdb[3]);
      CDROMNotImplemented(cdb, result, 0);
      done(CDROM_STATUS_OK, doneData);
      return;
   }
   uint32_t n = CDROMGet16(cdb + 7);
   n = n < allocationLength ? n : allocationLength;
   drive->audioStatus = CDROM_AUDIO_INVALID;

   uint8_t answer[16] = {0};   // header: audio status not valid, data length 0
   uint32_t count = 4;
   // Bit 6 of byte 2 asks for the position data. Without it, or when exactly 4 bytes are wanted,
   // the header alone is returned.
   if ((cdb[2] & 0x40) && n != 4) {
      answer[4] = 0x01;   // current position
      answer[5] = 0x16;   // ADR 1, CONTROL 6
      answer[6] = 1;      // track
      answer[7] = 1;      // index
      count = 16;         // both addresses 0
   }
   CDROMCopyAnswer(result, data, answer, count, n);
   done(CDROM_STATUS_OK, doneData);
}

// The initialisers are positional and must follow the slot order of CDROMBackEnd. Neighbours of
// the same type, such as the two play functions, could be swapped without a compile error. The
// NULL is passThrough.
const CDROMBackEnd CDROMImageBackEnd = {
   ImageOpen,
   ImageClose,
   ImageAcquireRelease,
   ImageAcquireRelease,
   ImageReadSectors,
   NULL,
   ImageReadCDCommand,
   ImageReadTOC,
   ImageReadSubChannel,
   ImageTestUnitReady,
   ImageMediumType,
   ImageReadCapacity,
   ImageStopAudio,
   ImagePauseResume,
   ImagePlayAudio,
   ImagePlayAudioMSF,
   ImageStartStopUnit,
   ImageLockDoor,
   ImageIsPresent,
   ImageIsEmpty,
};
