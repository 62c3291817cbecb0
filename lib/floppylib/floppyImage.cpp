/*
 * floppyImage.cpp --
 *
 *    The image back end: connecting an image file to a drive and the
 *    controller commands on it.  The guest's cylinder, head and sector are
 *    checked against the drive's geometry before they become a byte
 *    position: sector 0 would otherwise wrap the position to almost 4 GiB
 *    and a write there would grow the image by as much.
 */

#include <stdlib.h>
#include <string.h>

#include "file.h"
#include "fileIO.h"
#include "floppyImageInt.h"
#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"

/* Answers a command that does not reach the medium. */
static void
Refuse(FloppyController *controller, FloppyDrive *drive, uint8_t st1, FloppyDoneFn done,
       void *doneData)
{
   // Nothing here touches busy, opDone or opDoneData, so a refusal has to come before
   // BeginOperation. After that point only EndOperation may finish the command, or the drive would
   // stay busy.
   FloppyLib_ErrorResult(controller, st1);
   controller->status = FLOPPY_STATUS_RESULT;
   drive->last = FLOPPYLIB_ERROR;
   drive->detail = -1;
   FloppyLibFinish(drive, done, doneData);
}

// Last step of every command that went through BeginOperation. The result bytes and
// controller->status must be final before the call, because FloppyLibFinish is handed the
// completion function here.
static void
EndOperation(FloppyDrive *drive)
{
   FloppyDoneFn done = drive->opDone;
   void *doneData = drive->opDoneData;
   // The function and its data are copied out and the fields cleared first, so a completion
   // function that starts another command finds the drive idle and its own opDone is not wiped
   // afterwards.
   drive->opDone = NULL;
   drive->opDoneData = NULL;
   drive->busy = 0;
   FloppyLibFinish(drive, done, doneData);
}

// Claims the drive and parks the completion function until EndOperation. It must run before
// TransferFor, which looks at opDone to choose between a deferred and an immediate transfer.
static void
BeginOperation(FloppyDrive *drive, FloppyDoneFn done, void *doneData)
{
   // A second operation would overwrite opDone and the first caller would never be told of its
   // end.
   ASSERT(!drive->busy);
   drive->busy = 1;
   drive->opDone = done;
   drive->opDoneData = doneData;
}

/*
 * The transfer of a read or write command; `end` sees its result, later
 * when the operation has a completion function, else right away.
 */
static void
TransferFor(FloppyDrive *drive, bool write, uint8_t *buffer, FloppyDoneFn end)
{
   uint32_t length = drive->controller->transferLength;
   if (drive->opDone != NULL) {
      FloppyLib_Transfer(drive, write, buffer, length, end, drive);
   } else {
      // Without a completion function the transfer's return value goes straight to `end`. Both
      // ways pass the drive as data, so ReadEnd and WriteEnd need not know which one was taken.
      end(FloppyLib_Transfer(drive, write, buffer, length, NULL, NULL), drive);
   }
}

// Turns the transfer's outcome into the guest's result: negative is an error code, otherwise it is
// the count of bytes read. Length and mode are read again from the controller, so they must not
// change while the transfer is under way.
static void
ReadEnd(int32_t last, void *data)
{
   FloppyDrive *drive = (FloppyDrive *)data;
   FloppyController *controller = drive->controller;
   uint32_t length = controller->transferLength;
   bool intoBuffer = controller->transferMode == FLOPPY_MODE_READ;

   // Only a verify allocates scratch; for a plain read this is free(NULL), which does nothing.
   free(drive->scratch);
   drive->scratch = NULL;
   if (last < 0) {
      FloppyLib_ErrorResult(controller, FLOPPY_ST1_MISSING_MARK);
      controller->status = last == FLOPPYLIB_DISCONNECT
                              ? FLOPPY_STATUS_RESULT | FLOPPY_STATUS_MEDIUM | FLOPPY_STATUS_GONE
                              : FLOPPY_STATUS_RESULT | FLOPPY_STATUS_MEDIUM;
   } else {
      if ((uint32_t)last < length) {
         /* The image ended under the transfer: the guest sees blank sectors. */
         const uint32_t whole = ~(uint32_t)(FLOPPY_SECTOR_SIZE - 1);
         // A verify has no tail to clear: its bytes went to scratch, which is already freed, and
         // controller->data must stay as the guest left it.
         if (intoBuffer) {
            memset(controller->data + last, 0, length - (uint32_t)last);
         }
         // Moves the position over the sectors that were not read, as if the whole request had
         // succeeded. With 512-byte sectors, a request of 1024 and 700 bytes read, this adds 1024
         // - 512 = 512; the partly read sector counts as not passed.
         drive->position += (length & whole) - ((uint32_t)last & whole);
      }
      FloppyLib_SuccessResult(controller, length / FLOPPY_SECTOR_SIZE);
      // FLOPPY_STATUS_DATA is set only when controller->data was filled; a verify reports its
      // result without data.
      controller->status = intoBuffer ? FLOPPY_STATUS_RESULT | FLOPPY_STATUS_DATA |
                                           FLOPPY_STATUS_MEDIUM
                                      : FLOPPY_STATUS_RESULT | FLOPPY_STATUS_MEDIUM;
   }
   EndOperation(drive);
}

// Serves both reads and verifies. All checks come before BeginOperation; from there ReadEnd
// completes the command, either before TransferFor returns or later.
static void
ImageRead(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = controller->current;
   if (drive->handle == NULL) {
      Refuse(controller, drive, FLOPPY_ST1_MISSING_MARK, done, doneData);
      return;
   }
   if (controller->transferMode != FLOPPY_MODE_READ &&
       controller->transferMode != FLOPPY_MODE_VERIFY) {
      Log(FLOPPYIMAGE_LOG "Read with transfer mode %u (drive=%d).\n", controller->transferMode,
          (int)drive->number);
      Refuse(controller, drive, FLOPPY_ST1_MISSING_MARK, done, doneData);
      return;
   }
   // Zero means the position was accepted; anything else is the ST1 value to hand to the guest.
   uint8_t refusal = FloppyLibCommandPosition(controller, drive, FLOPPYIMAGE_LOG);
   if (refusal != 0) {
      Refuse(controller, drive, refusal, done, doneData);
      return;
   }
   BeginOperation(drive, done, doneData);
   uint8_t *buffer = controller->data;
   if (controller->transferMode == FLOPPY_MODE_VERIFY) {
      // A verify still reads the image, to find errors, but into a buffer of its own. ReadEnd
      // frees it, since the transfer may outlive this function.
      drive->scratch = FloppyLibAllocAligned(controller->transferLength);
      buffer = drive->scratch;
   }
   TransferFor(drive, false, buffer, ReadEnd);
}

// Unlike a read, a short write is a failure: blank sectors can stand in for missing input, but
// bytes that never reached the image cannot be reported as written.
static void
WriteEnd(int32_t last, void *data)
{
   FloppyDrive *drive = (FloppyDrive *)data;
   FloppyController *controller = drive->controller;
   // Signed, so that it compares directly with `last`, whose negative values are handled first.
   int32_t length = (int32_t)controller->transferLength;

   controller->status = FLOPPY_STATUS_RESULT | FLOPPY_STATUS_MEDIUM;
   if (last < 0) {
      Log(FLOPPYIMAGE_LOG "Write %d bytes returned error %d.\n", length, last);
      FloppyLib_ErrorResult(controller, FLOPPY_ST1_MISSING_MARK);
      if (last == FLOPPYLIB_DISCONNECT) {
         controller->status |= FLOPPY_STATUS_GONE;
      }
   } else if (last < length) {
      Log(FLOPPYIMAGE_LOG "Short write (expected %d got %d)\n", length, last);
      FloppyLib_ErrorResult(controller, FLOPPY_ST1_MISSING_MARK);
   } else {
      FloppyLib_SuccessResult(controller, (uint32_t)length / FLOPPY_SECTOR_SIZE);
      controller->status |= FLOPPY_STATUS_DATA;
   }
   EndOperation(drive);
}

static void
ImageWrite(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = controller->current;
   if (drive->handle == NULL) {
      Log(FLOPPYIMAGE_LOG "Attempt to write w/floppy disabled (drive=%d).\n",
          (int)drive->number);
      Refuse(controller, drive, FLOPPY_ST1_MISSING_MARK, done, doneData);
      return;
   }
   if (controller->transferMode != FLOPPY_MODE_WRITE) {
      Log(FLOPPYIMAGE_LOG "Write with transfer mode %u (drive=%d).\n",
          controller->transferMode, (int)drive->number);
      Refuse(controller, drive, FLOPPY_ST1_MISSING_MARK, done, doneData);
      return;
   }
   uint8_t refusal = FloppyLibCommandPosition(controller, drive, FLOPPYIMAGE_LOG);
   if (refusal != 0) {
      Refuse(controller, drive, refusal, done, doneData);
      return;
   }
   // Checked after the position, so a write outside the geometry of a read-only image is refused
   // for its position and not as write protected.
   if (drive->readOnly) {
      Refuse(controller, drive, FLOPPY_ST1_NOT_WRITABLE, done, doneData);
      return;
   }
   BeginOperation(drive, done, doneData);
   TransferFor(drive, true, controller->data, WriteEnd);
}

// Answers at once from the drive's fields, with no completion function and no look at the handle,
// so it also replies when no image is open.
static void
ImageSenseStatus(FloppyController *controller)
{
   FloppyDrive *drive = controller->current;
   uint8_t st3 = (controller->commandBytes[1] & FLOPPY_ST0_HEAD_DRIVE) |
                 FLOPPY_ST3_READY_TWO_SIDED;
   if (drive->readOnly) {
      st3 |= FLOPPY_ST3_WRITE_PROTECTED;
   }
   controller->result[0] = st3;
   controller->status = FLOPPY_STATUS_RESULT;
   drive->last = 0;
}

// Writes one track, sector by sector, with immediate transfers even when the caller gave a
// completion function; that function is only called from EndOperation. The sector count comes from
// the drive's geometry, not from the command.
static void
ImageFormat(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = controller->current;
   if (drive->handle == NULL) {
      Log(FLOPPYIMAGE_LOG "Attempt to format w/floppy disabled (drive=%d).\n",
          (int)drive->number);
      Refuse(controller, drive, FLOPPY_ST1_MISSING_MARK, done, doneData);
      return;
   }
   /* The track comes from the first sector ID the guest placed in the buffer. */
   uint32_t cylinder = controller->data[0];
   uint32_t head = controller->data[1];
   // Both values come from the guest. This bound keeps the position computed below inside the
   // image.
   if (cylinder >= drive->cylinders || head >= drive->heads) {
      Log(FLOPPYIMAGE_LOG "Format of track %u/%u outside the %u/%u/%u geometry (drive=%d).\n",
          cylinder, head, drive->cylinders, drive->heads, drive->sectorsPerTrack,
          (int)drive->number);
      Refuse(controller, drive, FLOPPY_ST1_MISSING_MARK, done, doneData);
      return;
   }
   if (drive->readOnly) {
      Refuse(controller, drive, FLOPPY_ST1_NOT_WRITABLE, done, doneData);
      return;
   }
   BeginOperation(drive, done, doneData);
   // Tracks are stored cylinder by cylinder, with the heads side by side. For 80/2/18 and 512-byte
   // sectors, cylinder 1 head 1 gives (1 * 2 + 1) * 18 * 512 = 27648.
   drive->position = (cylinder * drive->heads + head) * drive->sectorsPerTrack * FLOPPY_SECTOR_SIZE;
   uint8_t *sector = FloppyLibAllocAligned(FLOPPY_SECTOR_SIZE);
   // Byte 5 of the format command is the fill byte, so one prepared sector serves for the whole
   // track.
   memset(sector, controller->commandBytes[5], FLOPPY_SECTOR_SIZE);

   bool ok = true;
   // The loop never sets the position itself; it relies on each transfer to advance it. The first
   // failure ends the loop, and sectors already written keep the fill byte.
   for (uint32_t i = 0; i < drive->sectorsPerTrack && ok; i++) {
      uint32_t offset = drive->position;
      int32_t got = FloppyLib_Transfer(drive, true, sector, FLOPPY_SECTOR_SIZE, NULL, NULL);
      if (got < 0) {
         // lastCode is consulted only for FLOPPYLIB_ERROR; other negative results have their own
         // text.
         Log(FLOPPYIMAGE_LOG "Format Write %s: %s\n",
             got == FLOPPYLIB_CANCELLED ? "cancelled" : "failed",
             got == FLOPPYLIB_ERROR ? AIOMgr_Err2String(drive->lastCode)
                                    : FloppyLib_ResultText(got));
         ok = false;
      } else if (got < FLOPPY_SECTOR_SIZE) {
         Log(FLOPPYIMAGE_LOG "Format Short write at offset %d (expected %d got %d)\n",
             (int)offset, FLOPPY_SECTOR_SIZE, got);
         ok = false;
      }
   }
   free(sector);

   if (ok) {
      memset(controller->result, 0, FLOPPY_DATA_RESULT_LENGTH);
      controller->result[0] = controller->commandBytes[1] & FLOPPY_ST0_HEAD_DRIVE;
   } else {
      FloppyLib_ErrorResult(controller, FLOPPY_ST1_MISSING_MARK);
   }
   controller->status = drive->last == FLOPPYLIB_DISCONNECT
                           ? FLOPPY_STATUS_RESULT | FLOPPY_STATUS_GONE
                           : FLOPPY_STATUS_RESULT;
   EndOperation(drive);
}

static void
ImagePassThrough(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = controller->current;
   uint8_t opcode = controller->commandBytes[0];
   if (opcode == FLOPPY_OP_READ_TRACK) {
      // Set before the call, because ImageRead may finish the command before it returns and
      // setting it afterwards would overwrite the final status.
      controller->status = FLOPPY_STATUS_PENDING;
      ImageRead(controller, done, doneData);
      return;
   }
   if (opcode == FLOPPY_OP_READ_ID) {
      /* Every track of an image answers with the same ID field. */
      uint8_t *res = controller->result;
      // The low two bits select the drive and 0x04 is the head bit, in line with head 1 in res[4].
      // For drive 1 the byte is 0x05. The size code 2 in res[6] means 128 << 2 = 512 bytes.
      res[0] = (controller->commandBytes[1] & 3) | 0x04;
      res[1] = 0;
      res[2] = 0;
      res[3] = 0;
      res[4] = 1;
      res[5] = 6;
      res[6] = 2;
   } else {
      Log(FLOPPYIMAGE_LOG "PassThrough function not implemented 0x%X\n", opcode);
   }
   controller->status = FLOPPY_STATUS_RESULT;
   drive->last = 0;
   drive->detail = -1;
   FloppyLibFinish(drive, done, doneData);
}

static void
ImageDisconnect(FloppyController *controller)
{
   FloppyLibDisconnect(controller, FLOPPYIMAGE_LOG);
}

// Acknowledges the FLOPPY_CHANGE_NEW that a successful connect leaves behind. With no image open
// the state remains FLOPPY_CHANGE_NO_MEDIUM however often it is asked.
static void
ImageDiskChange(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = controller->current;
   if (drive->handle == NULL) {
      Log(FLOPPYIMAGE_LOG "Attempt to DIR w/floppy disabled. (drive=%d)\n", (int)drive->number);
      drive->change = FLOPPY_CHANGE_NO_MEDIUM;
      drive->last = FLOPPY_CHANGE_NO_MEDIUM;
   } else {
      /* The guest has seen the change. */
      drive->change = FLOPPY_CHANGE_NONE;
      drive->last = 0;
   }
   drive->detail = -1;
   FloppyLibFinish(drive, done, doneData);
}

// The initialisers are positional, so their order must follow the fields of FloppyBackEnd.
const FloppyBackEnd FloppyImage_BackEnd = {
   ImageRead,       ImageWrite,      ImageSenseStatus, ImageFormat,
   ImagePassThrough, ImageDisconnect, ImageDiskChange,
};

// Releases the busy mark taken at the start of FloppyImage_Connect but closes nothing; a caller
// that has opened the file must close it first.
static void
ConnectFailed(FloppyController *controller, FloppyDrive *drive, uint32_t status)
{
   controller->status = status;
   drive->change = FLOPPY_CHANGE_NO_MEDIUM;
   drive->last = FLOPPYLIB_ERROR;
   drive->busy = 0;
}

// Runs to its end before returning and reports through controller->status, drive->last and
// drive->change.
void
FloppyImage_Connect(FloppyController *controller)
{
   ASSERT(controller != NULL && controller->current != NULL);
   FloppyDrive *drive = controller->current;
   ASSERT(!drive->connected && drive->handle == NULL && !drive->busy);
   drive->busy = 1;
   drive->backEnd = &FloppyImage_BackEnd;

   if (!File_Exists(drive->path)) {
      Msg_Append(MSG_MAGIC "msg.floppyImage.nofile)Floppy \"%s\" does not exist.\n", drive->path);
      ConnectFailed(controller, drive, FLOPPY_STATUS_NO_MEDIUM);
      return;
   }
   if (FileIO_Access(drive->path, FILEIO_ACCESS_READ) != FILEIO_SUCCESS) {
      Msg_Append(MSG_MAGIC "msg.floppyImage.cantRead)Floppy \"%s\" is not readable.\n",
                 drive->path);
      ConnectFailed(controller, drive, FLOPPY_STATUS_NO_MEDIUM);
      return;
   }
   if (!File_IsFile(drive->path)) {
      Msg_Append(MSG_MAGIC "msg.floppyImage.notImage)File \"%s\" does not appear to be a "
                           "floppy image.\n",
                 drive->path);
      ConnectFailed(controller, drive, FLOPPY_STATUS_NO_MEDIUM);
      return;
   }

   // Cleared each time, since an earlier connect may have left it set.
   drive->readOnly = 0;
   int32_t opened = FloppyLib_Open(drive, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                   FILEIO_OPEN, FLOPPY_KIND_IMAGE);
   // Only this result leads to the read-only attempt. The outcome of either attempt is judged
   // below by the handle alone.
   if (opened == FLOPPYLIB_ERROR) {
      drive->readOnly = 1;
      FloppyLib_Open(drive, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, FLOPPY_KIND_IMAGE);
   }
   if (drive->handle == NULL) {
      Msg_Post(MSG_WARNING, MSG_MAGIC "msg.floppyImage.cantOpen)Cannot open floppy image %s: %s\n",
               drive->path, AIOMgr_Err2String(drive->lastCode));
      Log(FLOPPYIMAGE_LOG "Connect error: %s will be disconnected.\n", drive->path);
      ConnectFailed(controller, drive, FLOPPY_STATUS_OPEN_FAILED);
      return;
   }

   if (drive->cache) {
      if (drive->cacheBuffer == NULL) {
         drive->cacheBuffer = FloppyLibAllocAligned(FLOPPY_BUFFER_SIZE);
      }
      // The buffer may be left from an earlier connect; emptying it keeps sectors of the previous
      // image from being served for this one.
      FloppyLibCacheEmpty(drive);
   }

   if (!FloppyImageDetectGeometry(drive)) {
      Msg_Append(MSG_MAGIC "msg.floppyImage.badSize)Floppy \"%s\" has an illegal size.\n",
                 drive->path);
      // The next connect asserts that no handle is left, and ConnectFailed does not close it.
      FloppyLib_Close(drive);
      ConnectFailed(controller, drive, FLOPPY_STATUS_NO_MEDIUM);
      return;
   }
   controller->status = 0;
   drive->change = FLOPPY_CHANGE_NEW;
   drive->last = 0;
   drive->detail = -1;
   drive->busy = 0;
}
