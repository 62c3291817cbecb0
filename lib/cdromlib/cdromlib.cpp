/*
 * cdromlib.cpp --
 *
 *    The front half: options, connecting and disconnecting drives, and the
 *    command entry with its dispatch.  A command that needs the medium
 *    goes through the back end's `open` first; every path ends in Finish,
 *    which logs the result, frees the request and runs the completion.
 *
 *    Every length a packet carries is measured against the caller's
 *    buffer before anything is copied: the packet comes from a guest.
 */

#include <stdlib.h>
#include <string.h>

#include "cdromInt.h"
#include "file.h"
#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

// Shared by all drives. CDROM_Init copies the caller's options in, and CDROMOptions hands out a
// pointer to this copy.
static CDROMLibOptions gOptions;
// Set at the end of CDROM_Init; until then CDROM_Connect refuses each drive.
static bool gInitialised;
// The label of the next drive in the log. It moves on with each attempt that gets as far as a
// record, even if the connect then fails, and letters are not given back on disconnect.
static uint8_t gNextDriveId = 'A';

/* One command between its entry and its completion. */
typedef struct CDROMRequest {
   // NULL for a command sent without a drive. Such a command still goes through Dispatch, so
   // branches that use the back end have to test for it or rely on an opened medium.
   CDROMDevice *drive;
   // A copy, so the caller's packet may go away once CDROM_Command returns. The result, data and
   // length below stay the caller's and must live until done.
   uint8_t cdb[CDROM_CDB_SIZE];
   CDROMResult *result;
   uint8_t *data;
   // The limit for every copy into data; CDROM_Command makes it 0 if data is NULL.
   uint32_t bufferSize;
   uint32_t *length;
   int direction;
   CDROMDoneFn done;
   void *doneData;
   uint32_t allocationLength;   // mode sense, between open and answer
   CDROMIOVector vector;        // READ(10), alive until the read completes
} CDROMRequest;

// Read by both CDROM_StatusText and CDROMMapStatus. A new status needs a row here, or mapping it
// ends in NOT_REACHED. The CHECK_CONDITION row serves for its name alone.
static const struct {
   CDROMStatus status;
   uint8_t key, asc;
   const char *name;
} kStatusSense[] = {
   {CDROM_STATUS_OK, CDROM_SENSE_NONE, 0, "CDROM_STATUS_OK"},
   {CDROM_STATUS_INVALID_COMMAND, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_OPCODE,
    "CDROM_STATUS_INVALID_COMMAND"},
   {CDROM_STATUS_CHECK_CONDITION, 0, 0, "CDROM_STATUS_CHECK_CONDITION"},
   {CDROM_STATUS_NO_MEDIUM, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT,
    "CDROM_STATUS_NO_MEDIUM"},
   {CDROM_STATUS_MEDIUM_CHANGED, CDROM_SENSE_UNIT_ATTENTION, CDROM_ASC_MEDIUM_CHANGED,
    "CDROM_STATUS_MEDIUM_CHANGED"},
   {CDROM_STATUS_ILLEGAL_MODE, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_ILLEGAL_MODE,
    "CDROM_STATUS_ILLEGAL_MODE"},
};

const char *
CDROM_StatusText(CDROMStatus status)
{
   for (const auto &row : kStatusSense) {
      if (row.status == status) {
         return row.name;
      }
   }
   return "unknown CD-ROM status";
}

// Turns a back end's plain status into sense data plus OK or CHECK_CONDITION, replacing the sense
// already in the result. NO_MEDIUM becomes not ready with medium not present and returns
// CHECK_CONDITION; OK sets an empty sense and returns OK.
CDROMStatus
CDROMMapStatus(CDROMResult *result, CDROMStatus status)
{
   // CHECK_CONDITION already carries its sense; it never comes back here.
   ASSERT(status != CDROM_STATUS_CHECK_CONDITION);
   for (const auto &row : kStatusSense) {
      if (row.status == status) {
         CDROMSetSense(result, row.key, row.asc);
         return result->senseKey != CDROM_SENSE_NONE ? CDROM_STATUS_CHECK_CONDITION
                                                     : CDROM_STATUS_OK;
      }
   }
   NOT_REACHED();
}

// For operations nobody waits on, such as the unlock in CDROM_Disconnect.
void
CDROMIgnoreDone(CDROMStatus, void *)
{
}

const CDROMLibOptions *
CDROMOptions(void)
{
   return &gOptions;
}

void
CDROM_Init(const CDROMLibOptions *options)
{
   ASSERT(options != NULL && options->hostAIOManager != NULL);
   gOptions = *options;
   // Zero is not kept as a setting: it becomes one second before drives take over the value.
   if (gOptions.statusCacheSeconds == 0) {
      gOptions.statusCacheSeconds = 1;
   }
   gInitialised = true;
}

static char
YesNo(bool flag)
{
   return flag ? 'Y' : 'N';
}

static void
FreeDrive(CDROMDevice *drive)
{
   free(drive->path);
   free(drive);
}

int
CDROM_Connect(const char *path, bool image, bool generic, bool exclusive, bool rawBoot,
              CDROMDevice **drive)
{
   ASSERT(drive != NULL);
   *drive = NULL;
   // The output pointer was set to NULL before this, so each failure return leaves the caller
   // without a drive.
   if (!gInitialised || path == NULL) {
      return CDROM_CONNECT_FAILED;
   }
   if (File_IsDirectory(path)) {
      Msg_Post(MSG_WARNING,
               "@&!*@*@(msg.cdrom.connectDir)CDROM not allowed as '%s'. CDROM cannot be "
               "connected as directory.",
               path);
      return CDROM_CONNECT_FAILED;
   }

   // The record starts zeroed: no handles, no commands in flight, not locked, not ended. The
   // connect function has to set backEnd, which CDROM_Command and CDROM_Disconnect assert.
   CDROMDevice *d = (CDROMDevice *)Util_SafeCalloc(1, sizeof *d);
   d->path = UTIL_STRDUP(path);
   d->audioStatus = CDROM_AUDIO_NONE;
   d->statusCacheSeconds = gOptions.statusCacheSeconds;
   d->image = image;
   d->generic = generic;
   d->exclusive = exclusive;
   d->rawBoot = rawBoot;
   d->driveId = (char)gNextDriveId;
   gNextDriveId = (uint8_t)(gNextDriveId + 1);
   if ((uint8_t)d->driveId > 'Z') {
      NOT_TESTED();
   }
   if (gOptions.logCommands & 0xFF) {
      Log(CDROM_LGPFX "CdromID '%c' assigned to '%s', image: %c  generic: %c  excl: %c  "
                      "rawBoot: %c \n",
          d->driveId, path, YesNo(image), YesNo(generic), YesNo(exclusive), YesNo(rawBoot));
   }

   CDROMConnectFn connect = image ? CDROMImageConnect : CDROMHostConnect;
   // FreeDrive releases just the path and the record, so a connect function that fails has to let
   // go of whatever else it attached.
   if (!connect(d)) {
      FreeDrive(d);
      return CDROM_CONNECT_FAILED;
   }
   *drive = d;
   return CDROM_CONNECTED;
}

/* A command of `drive` (none for a command without a drive) has begun. */
static void
CommandBegun(CDROMDevice *drive)
{
   if (drive != NULL) {
      // Paired with CommandEnded in Finish or PassThroughDone. REQUEST SENSE is not counted,
      // because it completes before CDROM_Command returns.
      drive->commandsInFlight++;
   }
}

/* ... and has ended: the last one out frees a record whose session ended. */
static void
CommandEnded(CDROMDevice *drive)
{
   if (drive == NULL) {
      return;
   }
   ASSERT(drive->commandsInFlight > 0);
   drive->commandsInFlight--;
   // CDROM_Disconnect sets the flag when it leaves commands behind. After this call the drive
   // pointer may be dangling, so callers must not use it again.
   if (drive->ended && drive->commandsInFlight == 0) {
      FreeDrive(drive);
   }
}

/* Waits until neither handle of the drive has a request outstanding. */
static void
WaitIdle(CDROMDevice *drive)
{
   // A completion run by a drain may queue another request, even on the other handle. The loop
   // therefore reads both handles afresh and repeats until one full pass finds nothing pending.
   for (;;) {
      bool pending = false;
      if (drive->dataHandle != NULL) {
         // The drain stands before the || so that it runs even when pending is already true.
         pending = AIOMgr_Drain(drive->dataHandle, 0, 0) || pending;
      }
      // CDROM_CONTROL_REOPEN is a marker and not a handle, so it must not be drained.
      if (drive->controlHandle != NULL && drive->controlHandle != CDROM_CONTROL_REOPEN) {
         pending = AIOMgr_Drain(drive->controlHandle, 0, 0) || pending;
      }
      if (!pending) {
         return;
      }
   }
}

// Mode 0 closes the back end but keeps the record for later use; modes 1 to 3 also release it and
// clear the caller's pointer. A locked door stops modes 0 and 1, while 2 and 3 try to unlock and
// go on even if that fails. Mode 3 also closes a data handle that release has left open.
int
CDROM_Disconnect(CDROMDevice **pdrive, int mode)
{
   ASSERT(pdrive != NULL && mode >= 0 && mode <= 3);
   CDROMDevice *drive = *pdrive;
   if (drive == NULL) {
      return CDROM_DISCONNECTED;
   }
   ASSERT(drive->backEnd != NULL);
   if (drive->locked) {
      if (mode <= 1) {
         return CDROM_DISCONNECT_REFUSED;
      }
      drive->backEnd->lockDoor(drive, false, CDROMIgnoreDone, NULL);
      // The unlock may complete later, so its completion must have run before the lock flag is
      // looked at again.
      WaitIdle(drive);
      if (drive->locked) {
         Log(CDROM_LGPFX "Failed to unlock the cdrom drive upon closure.  Failure ignored.\n");
      }
   }
   // Commands reading through the handles complete before the handles go.
   WaitIdle(drive);
   drive->backEnd->close(drive);
   // The caller's pointer, the path and the record stay as they are, and the drive remains
   // connected in the caller's eyes.
   if (mode == 0) {
      return CDROM_DISCONNECTED;
   }
   drive->generic = 0;
   free(drive->path);
   // Cleared because the record may outlive this call: CommandEnded frees path and record
   // together, and freeing NULL does nothing. Release runs after this and finds no path.
   drive->path = NULL;
   drive->backEnd->release(drive);
   if (mode == 3 && drive->dataHandle != NULL) {
      AIOMgr_Close(drive->dataHandle);
      drive->dataHandle = NULL;
   }
   *pdrive = NULL;
   if (drive->commandsInFlight != 0) {
      // Their completions still come here: the record waits for the last.
      Log(CDROM_LGPFX "%c: disconnected with %u commands outstanding; they end without the "
                      "drive.\n",
          drive->driveId, drive->commandsInFlight);
      // From now on EndedWithoutDrive aborts steps that come back from the back end, and the last
      // CommandEnded frees the record.
      drive->ended = 1;
      return CDROM_DISCONNECTED;
   }
   // The path is already gone, so a plain free is enough.
   free(drive);
   return CDROM_DISCONNECTED;
}

bool
CDROM_IsGeneric(const CDROMDevice *drive)
{
   return drive != NULL && drive->generic;
}

bool
CDROM_IsImage(const CDROMDevice *drive)
{
   return drive != NULL && drive->image;
}

bool
CDROM_IsExclusiveGeneric(const CDROMDevice *drive)
{
   return drive != NULL && drive->generic && drive->exclusive;
}

// Closes a generic drive that is not exclusive once two polls have passed without a real command;
// CDROM_Command sets the count back to zero. Mode 0 keeps the record, so the caller's pointer
// remains valid, and a locked drive is refused and stays open.
void
CDROM_IdlePoll(CDROMDevice *drive)
{
   if (drive == NULL || !drive->generic || drive->exclusive) {
      return;
   }
   drive->idleCount++;
   if (drive->idleCount >= 2) {
      WaitIdle(drive);
      CDROM_Disconnect(&drive, 0);
   }
}

/* ---------------------------------------------------------------------- */
/* Ending a command. */

static uint32_t
Min32(uint32_t a, uint32_t b)
{
   return a < b ? a : b;
}

/* Copies `count` bytes of an answer; the caller has bounded `count`. */
static void
CopyOut(CDROMRequest *req, const uint8_t *answer, uint32_t count)
{
   ASSERT(count <= req->bufferSize);
   // With a count of zero, data may be NULL and must not reach memcpy.
   if (count != 0) {
      memcpy(req->data, answer, count);
   }
   req->result->transferCount = (uint16_t)count;
}

// Ends the request; the caller must not touch it afterwards. The result is logged while request
// and drive still exist, then both are given up, and done runs last because it may start the next
// command or release the caller's buffers.
static void
Finish(CDROMRequest *req, CDROMStatus status)
{
   CDROMDevice *drive = req->drive;
   CDROMLogResult(drive, req->result, req->direction, req->data);
   CDROMDoneFn done = req->done;
   void *doneData = req->doneData;
   free(req);
   CommandEnded(drive);
   done(status, doneData);
}

static void
FinishSense(CDROMRequest *req, uint8_t key, uint8_t asc, CDROMStatus status)
{
   CDROMSetSense(req->result, key, asc);
   Finish(req, status);
}

/*
 * A back end answered a step of a command whose drive was disconnected
 * meanwhile: the command ends aborted instead of going on to a back end
 * that is closed.  True when it ended.
 */
static bool
EndedWithoutDrive(CDROMRequest *req)
{
   // When this returns true the request has been freed, so the caller has to return at once
   // without looking at it.
   if (req->drive == NULL || !req->drive->ended) {
      return false;
   }
   Log(CDROM_LGPFX "%c: command %02x aborted: the drive was disconnected.\n",
       req->drive->driveId, req->cdb[0]);
   FinishSense(req, CDROM_SENSE_ABORTED_COMMAND, 0, CDROM_STATUS_CHECK_CONDITION);
   return true;
}

/* Completion of an operation handed to the back end: its status is final. */
static void
BackEndDone(CDROMStatus status, void *data)
{
   // Nothing is mapped here, because these operations put their own sense into the result. A
   // failed pause, for instance, arrives as OK with the sense set.
   Finish((CDROMRequest *)data, status);
}

static void
ReadDone(CDROMStatus status, void *data)
{
   CDROMRequest *req = (CDROMRequest *)data;
   // Sector reads report a bare status such as NO_MEDIUM, which still has to be turned into sense
   // data.
   Finish(req, CDROMMapStatus(req->result, status));
}

/* ---------------------------------------------------------------------- */
/* Commands answered here. */

static void
RequestSense(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
             uint32_t bufferSize, uint32_t *length, int direction, CDROMDoneFn done,
             void *doneData)
{
   static bool loggedZero;
   if (*length == 0 && !loggedZero) {
      loggedZero = true;
      NOT_TESTED();
   }
   uint8_t sense[CDROM_SENSE_DATA_MAX] = {0};
   // Fixed-format sense data: the additional length of 10 in byte 7 counts from byte 8, which
   // makes 18 bytes in all. The key and codes come from the caller's result, so the caller has to
   // pass the same record that the failed command used.
   sense[0] = 0xF0;
   sense[2] = result->senseKey;
   sense[7] = 10;
   sense[12] = result->asc;
   sense[13] = result->ascq;

   // Bounded by both the buffer and the length in the packet: 18 asked for with 64 bytes of room
   // copies 18 and reports 18 in length.
   uint32_t count = Min32(bufferSize, cdb[4]);
   if (count != 0) {
      memcpy(data, sense, count);
   }
   *length = count;
   result->transferCount = (uint16_t)count;
   // Sense is reported once and then dropped. Doing so before the log call also makes
   // CDROMLogResult dump the answer instead of printing the old key.
   CDROMClearSense(result);
   CDROMLogResult(drive, result, direction, data);
   done(CDROM_STATUS_OK, doneData);
}

static void
ModeSenseAnswer(CDROMRequest *req, uint8_t mediumType)
{
   // Byte 2 carries the page in its low six bits and the kind of values above them: 0x6A is page
   // 0x2A with control 1.
   uint8_t page = req->cdb[2] & 0x3F;
   uint8_t pageControl = req->cdb[2] >> 6;
   uint8_t answer[CDROM_MODE_SENSE_MAX];
   size_t total = CDROMModeSenseData(page, pageControl, mediumType,
                                     req->drive != NULL && req->drive->locked, answer);
   // A total of zero marks a page that is not supported; the answer buffer is not used then.
   if (total == 0) {
      Log(CDROM_LGPFX "Mode Sense for Unsupported Page 0x%X\n", page);
      FinishSense(req, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD, CDROM_STATUS_OK);
      return;
   }
   // The allocation length was limited to the buffer size in Dispatch, which is what the assertion
   // in CopyOut relies on. A longer page is cut, not refused.
   CopyOut(req, answer, Min32((uint32_t)total, req->allocationLength));
   Finish(req, CDROM_STATUS_OK);
}

static void
ModeSenseOpened(CDROMStatus status, void *data)
{
   CDROMRequest *req = (CDROMRequest *)data;
   if (EndedWithoutDrive(req)) {
      return;
   }
   CDROMDevice *drive = req->drive;
   uint8_t mediumType = CDROM_MEDIUM_DOOR_CLOSED_EMPTY;
   // A failed open does not fail the command: it only leaves the medium type at closed and empty.
   // The back end is asked for the type only when it confirms that a disc is present.
   if (status != CDROM_STATUS_NO_MEDIUM && status != CDROM_STATUS_MEDIUM_CHANGED &&
       drive->backEnd->isPresent(drive)) {
      mediumType = drive->backEnd->mediumType(drive);
   }
   ModeSenseAnswer(req, mediumType);
}

static void
ModeSense(CDROMRequest *req, uint32_t allocationLength)
{
   // Control 3 asks for saved values. It is refused before the medium is opened, as no answer
   // could depend on the disc.
   if ((req->cdb[2] >> 6) == 3) {
      Log(CDROM_LGPFX "Mode Sense Saved Parameters not Supported\n");
      FinishSense(req, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_SAVING_NOT_SUPPORTED,
                  CDROM_STATUS_OK);
      return;
   }
   // Kept in the request because the open may complete later, and its completion receives nothing
   // but the request.
   req->allocationLength = allocationLength;
   if (req->drive == NULL) {
      ModeSenseAnswer(req, CDROM_MEDIUM_DOOR_CLOSED_EMPTY);
   } else {
      req->drive->backEnd->open(req->drive, ModeSenseOpened, req);
   }
}

static void
ReadCapacity(CDROMRequest *req)
{
   CDROMDevice *drive = req->drive;
   uint32_t blockSize = 0;
   uint32_t blockCount = 0;
   if (!drive->backEnd->readCapacity(drive, &blockSize, &blockCount)) {
      FinishSense(req, CDROM_SENSE_NOT_READY, CDROM_ASC_NO_REFERENCE_POSITION, CDROM_STATUS_OK);
      return;
   }
   if (blockSize != CDROM_SECTOR_SIZE) {
      // Every read below counts in 2048-byte sectors; another size would
      // misplace every block the guest asks for.
      Log(CDROM_LGPFX "Medium with %u-byte blocks refused.\n", blockSize);
      FinishSense(req, CDROM_SENSE_NOT_READY, CDROM_ASC_INCOMPATIBLE_MEDIUM,
                  CDROM_STATUS_CHECK_CONDITION);
      return;
   }
   // The eight bytes are sent whole or not at all, unlike the answers that are cut to the buffer.
   if (req->bufferSize < 8) {
      FinishSense(req, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD,
                  CDROM_STATUS_CHECK_CONDITION);
      return;
   }
   uint8_t answer[8];
   // The guest expects the address of the last block, not the number of blocks: 300000 blocks are
   // reported as 299999.
   CDROMPut32(answer, blockCount - 1);
   CDROMPut32(answer + 4, blockSize);
   CopyOut(req, answer, sizeof answer);
   Finish(req, CDROM_STATUS_OK);
}

static void
Read10(CDROMRequest *req)
{
   uint32_t start = CDROMGet32(req->cdb + 2);
   uint32_t sectors = CDROMGet16(req->cdb + 7);
   // Zero sectors is a valid request that transfers nothing. It must not go on, since the host
   // read asserts a count other than zero.
   if (sectors == 0) {
      Finish(req, CDROM_STATUS_OK);
      return;
   }
   // The back end writes straight into the caller's buffer, so the whole transfer has to fit: 32
   // sectors need 65536 bytes. A request that is too long is refused, not shortened.
   if ((uint64_t)sectors * CDROM_SECTOR_SIZE > req->bufferSize) {
      FinishSense(req, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD,
                  CDROM_STATUS_CHECK_CONDITION);
      return;
   }
   req->vector.startSector = start;
   req->vector.numSectors = sectors;
   req->vector.buffer = req->data;
   req->drive->backEnd->read(req->drive, &req->vector, ReadDone, req);
}

static void
GetConfiguration(CDROMRequest *req)
{
   // The request type and the starting feature are logged but do not shape the answer, which
   // depends on whether there is a drive and is then cut to the shorter of the buffer and the
   // packet's length.
   Log(CDROM_LGPFX "Emulate GET CONFIGURATION RT %d start feature %d\n", req->cdb[1] & 3,
       CDROMGet16(req->cdb + 2));
   uint8_t answer[CDROM_GET_CONFIGURATION_SIZE];
   uint32_t total = (uint32_t)CDROMConfigurationData(req->drive != NULL, answer);
   CopyOut(req, answer, Min32(Min32(req->bufferSize, total), CDROMGet16(req->cdb + 7)));
   Finish(req, CDROM_STATUS_OK);
}

/*
 * Dispatch by opcode.  `status` is OK, or CHECK_CONDITION when opening the
 * medium failed (the sense says why).
 */
static void
Dispatch(CDROMRequest *req, CDROMStatus status)
{
   // Each branch gives the request away exactly once, either to Finish or to the back end with a
   // completion that calls it. A back end may complete at once, so nothing may touch the request
   // after that.
   CDROMDevice *drive = req->drive;
   const CDROMBackEnd *be = drive != NULL ? drive->backEnd : NULL;
   const uint8_t *cdb = req->cdb;
   CDROMResult *result = req->result;
   // For the opcodes in NeedsMedium, ready also means that there is a drive, because Continue
   // sends them here with a failed status when there is none. Their branches use the back end on
   // the strength of this.
   bool ready = status == CDROM_STATUS_OK;

   switch (cdb[0]) {
   case CDROM_OP_TEST_UNIT_READY:
      if (drive == NULL || be->isEmpty(drive)) {
         FinishSense(req, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT, CDROM_STATUS_OK);
      } else {
         be->testUnitReady(drive, cdb, result, BackEndDone, req);
      }
      return;

   case CDROM_OP_INQUIRY: {
      uint8_t answer[CDROM_INQUIRY_SIZE];
      CDROMInquiryData(answer);
      uint32_t count = Min32(Min32(cdb[4], CDROM_INQUIRY_SIZE), req->bufferSize);
      CopyOut(req, answer, count);
      *req->length = count;
      CDROMClearSense(result);
      Finish(req, CDROM_STATUS_OK);
      return;
   }

   case CDROM_OP_MODE_SELECT6:
   case CDROM_OP_MODE_SELECT10:
      FinishSense(req, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD, CDROM_STATUS_OK);
      return;

   case CDROM_OP_MODE_SENSE6:
      // The two forms differ in where the length stands: byte 4 here, bytes 7 and 8 in the
      // ten-byte form. Both are limited to the buffer.
      ModeSense(req, Min32(cdb[4], req->bufferSize));
      return;

   case CDROM_OP_MODE_SENSE10:
      ModeSense(req, Min32(req->bufferSize, CDROMGet16(cdb + 7)));
      return;

   case CDROM_OP_START_STOP_UNIT:
      if (drive != NULL) {
         be->startStopUnit(drive, cdb, result, BackEndDone, req);
      } else if ((cdb[4] & 3) == 1) {
         // Without a drive, a plain start (bit 0 set, bit 1 clear) fails for lack of a medium;
         // stopping, ejecting or loading has nothing to act on and succeeds.
         FinishSense(req, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT, CDROM_STATUS_OK);
      } else {
         Finish(req, CDROM_STATUS_OK);
      }
      return;

   case CDROM_OP_PREVENT_ALLOW:
      if (drive != NULL) {
         be->lockDoor(drive, (cdb[4] & 1) != 0, BackEndDone, req);
      } else {
         Finish(req, CDROM_STATUS_OK);
      }
      return;

   case CDROM_OP_READ_CAPACITY:
      if (!ready) {
         // The sense was set when the failed open was mapped, so the command completes with OK and
         // the guest finds the reason in the sense.
         Finish(req, CDROM_STATUS_OK);
      } else {
         ReadCapacity(req);
      }
      return;

   case CDROM_OP_READ10:
      if (!ready) {
         // Unlike its neighbours, a read replaces the sense of the failed open with medium not
         // present and reports CHECK_CONDITION.
         FinishSense(req, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT,
                     CDROM_STATUS_CHECK_CONDITION);
      } else {
         Read10(req);
      }
      return;

   case CDROM_OP_SEEK10:
   case CDROM_OP_STOP_PLAY_SCAN:
      Finish(req, CDROM_STATUS_OK);
      return;

   case CDROM_OP_READ_SUBCHANNEL:
      if (!ready) {
         Finish(req, CDROM_STATUS_OK);
      } else {
         be->readSubChannel(drive, cdb, result, req->data,
                            Min32(req->bufferSize, CDROMGet16(cdb + 7)), BackEndDone, req);
      }
      return;

   case CDROM_OP_READ_TOC:
      if (ready) {
         // The table is read synchronously and takes no completion, so the request is finished
         // here whether or not the sense was set.
         be->readTOC(drive, cdb, result, req->data, Min32(req->bufferSize, CDROMGet16(cdb + 7)));
      }
      Finish(req, CDROM_STATUS_OK);
      return;

   case CDROM_OP_READ_HEADER:
   case CDROM_OP_READ_TRACK_INFO:
   case CDROM_OP_GET_EVENT_STATUS:
      // Event status is for drives that pass commands through; an emulated
      // drive answers it like any command it does not know.
      FinishSense(req, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_OPCODE,
                  CDROM_STATUS_CHECK_CONDITION);
      return;

   case CDROM_OP_PLAY_AUDIO10:
   case CDROM_OP_PLAY_AUDIO_MSF:
   case CDROM_OP_PAUSE_RESUME:
      if (!ready) {
         Finish(req, CDROM_STATUS_OK);
      } else if (cdb[0] == CDROM_OP_PLAY_AUDIO10) {
         be->playAudio(drive, cdb, result, BackEndDone, req);
      } else if (cdb[0] == CDROM_OP_PLAY_AUDIO_MSF) {
         be->playAudioMSF(drive, cdb, result, BackEndDone, req);
      } else {
         be->pauseResume(drive, cdb, result, BackEndDone, req);
      }
      return;

   case CDROM_OP_GET_CONFIGURATION:
      GetConfiguration(req);
      return;

   case CDROM_OP_READ_DISC_INFO:
      if (drive == NULL) {
         FinishSense(req, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT, CDROM_STATUS_OK);
      } else {
         uint8_t answer[CDROM_DISC_INFO_SIZE];
         uint32_t total = (uint32_t)CDROMDiscInfoData(answer);
         CopyOut(req, answer, Min32(Min32(CDROMGet16(cdb + 7), total), req->bufferSize));
         Finish(req, CDROM_STATUS_OK);
      }
      return;

   case CDROM_OP_LOAD_UNLOAD:
      Warning(CDROM_LGPFX "We are not a CD Changer.\n");
      FinishSense(req, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD, CDROM_STATUS_OK);
      return;

   case CDROM_OP_READ_CD_MSF:
   case CDROM_OP_READ_CD:
      if (!ready) {
         Finish(req, CDROM_STATUS_OK);
      } else {
         // The full buffer size is passed because the frame or sector size depends on the packet,
         // which the back end decodes and checks against it.
         be->readCD(drive, cdb, result, req->data, req->bufferSize,
                    cdb[0] == CDROM_OP_READ_CD_MSF, BackEndDone, req);
      }
      return;

   case CDROM_OP_SCAN:
   case CDROM_OP_PLAY_CD:
      Warning(CDROM_LGPFX "Command 0x%X not implemented.\n", cdb[0]);
      CDROMNotImplemented(cdb, result, 0);
      Finish(req, CDROM_STATUS_OK);
      return;

   case CDROM_OP_SET_CD_SPEED:
      // Bytes 4 and 5 hold the write speed, which has to be zero. The read speed in bytes 2 and 3
      // is accepted without effect.
      if (cdb[4] != 0 || cdb[5] != 0) {
         CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD);
      }
      Finish(req, CDROM_STATUS_OK);
      return;

   case CDROM_OP_MECHANISM_STATUS: {
      static const uint8_t kZero[8] = {0};
      // The length of this packet stands in bytes 8 and 9, not 7 and 8.
      CopyOut(req, kZero, Min32(Min32(CDROMGet16(cdb + 8), req->bufferSize), sizeof kZero));
      Finish(req, CDROM_STATUS_OK);
      return;
   }

   default:
      Log(CDROM_LGPFX "Unknown command 0x%X.\n", cdb[0]);
      FinishSense(req, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_OPCODE,
                  CDROM_STATUS_CHECK_CONDITION);
      return;
   }
}

// Has to agree with the branches of Dispatch that test ready. An opcode missing here arrives there
// with status OK and no open behind it, possibly without a drive at all.
static bool
NeedsMedium(uint8_t opcode)
{
   switch (opcode) {
   case CDROM_OP_READ_CAPACITY:
   case CDROM_OP_READ10:
   case CDROM_OP_READ_SUBCHANNEL:
   case CDROM_OP_READ_TOC:
   case CDROM_OP_PLAY_AUDIO10:
   case CDROM_OP_PLAY_AUDIO_MSF:
   case CDROM_OP_PAUSE_RESUME:
   case CDROM_OP_READ_CD_MSF:
   case CDROM_OP_READ_CD:
      return true;
   default:
      return false;
   }
}

/* Commands that move the head or play: audio play stops first. */
static bool
StopsAudio(uint8_t opcode)
{
   switch (opcode) {
   case CDROM_OP_PLAY_AUDIO10:
   case CDROM_OP_PLAY_AUDIO_MSF:
   case CDROM_OP_PLAY_CD:
   case CDROM_OP_READ_CD:
   case CDROM_OP_READ_HEADER:
   case CDROM_OP_READ_CD_MSF:
   case CDROM_OP_SEEK10:
   case CDROM_OP_SET_CD_SPEED:
   case CDROM_OP_START_STOP_UNIT:
      return true;
   default:
      return false;
   }
}

static void
MediumOpened(CDROMStatus status, void *data)
{
   CDROMRequest *req = (CDROMRequest *)data;
   if (EndedWithoutDrive(req)) {
      return;
   }
   // Mapping leaves OK or CHECK_CONDITION with the sense filled in, the two values Dispatch is
   // written for.
   Dispatch(req, CDROMMapStatus(req->result, status));
}

// Entered straight from CDROM_Command or as the completion of the audio stop. The status of the
// stop is ignored: the command runs either way.
static void
Continue(CDROMStatus, void *data)
{
   CDROMRequest *req = (CDROMRequest *)data;
   if (EndedWithoutDrive(req)) {
      return;
   }
   // Each emulated command starts with an empty sense. REQUEST SENSE does not come this way, or it
   // would have nothing left to report.
   CDROMClearSense(req->result);
   if (!NeedsMedium(req->cdb[0])) {
      Dispatch(req, CDROM_STATUS_OK);
   } else if (req->drive == NULL) {
      // A missing drive is treated as a missing medium, so these commands fail in Dispatch without
      // reaching a back end.
      Dispatch(req, CDROMMapStatus(req->result, CDROM_STATUS_NO_MEDIUM));
   } else {
      req->drive->backEnd->open(req->drive, MediumOpened, req);
   }
}

/* A packet handed to the drive unchanged, between its entry and its completion. */
typedef struct PassThroughCall {
   CDROMDevice *drive;
   CDROMDoneFn done;
   void *doneData;
} PassThroughCall;

static void
PassThroughDone(CDROMStatus status, void *data)
{
   PassThroughCall *call = (PassThroughCall *)data;
   CDROMDoneFn done = call->done;
   void *doneData = call->doneData;
   CDROMDevice *drive = call->drive;
   free(call);
   // The command is counted out before the completion runs, and this may free the drive; that is
   // why only the local copies are used afterwards.
   CommandEnded(drive);
   done(status, doneData);
}

// The command may complete before or after this returns, so result, data and length have to stay
// valid until done. The return value does not tell of success: for emulated commands it is false
// for TEST UNIT READY, REQUEST SENSE and GET EVENT STATUS and true otherwise, and for a
// pass-through drive it comes from the back end.
bool
CDROM_Command(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
              uint32_t *length, int direction, uint8_t *fullSense, CDROMDoneFn done,
              void *doneData)
{
   ASSERT(cdb != NULL && result != NULL && length != NULL && done != NULL);
   ASSERT(drive == NULL || drive->backEnd != NULL);
   result->transferCount = 0;
   uint32_t bufferSize = *length;
   if (bufferSize != 0 && data == NULL) {
      NOT_TESTED();
      bufferSize = 0;
   }

   uint8_t opcode = cdb[0];
   // Guests send these two as regular polls, so they do not count as use of the drive; otherwise
   // CDROM_IdlePoll would not get to close it.
   if (drive != NULL && opcode != CDROM_OP_TEST_UNIT_READY &&
       opcode != CDROM_OP_GET_EVENT_STATUS) {
      drive->idleCount = 0;
   }
   if (drive != NULL && drive->backEnd->passThrough != NULL) {
      if (opcode == CDROM_OP_PREVENT_ALLOW) {
         // The packet goes to the drive without lockDoor, so the flag is taken from the packet
         // itself, before the drive has answered. CDROM_Disconnect depends on it.
         drive->locked = cdb[4] & 1;
      }
      PassThroughCall *call = (PassThroughCall *)Util_SafeCalloc(1, sizeof *call);
      *call = PassThroughCall{drive, done, doneData};
      // Counted before the packet is handed over, since PassThroughDone may run inside the call
      // and asserts a count above zero.
      CommandBegun(drive);
      return drive->backEnd->passThrough(drive, cdb, result, data, length, direction, fullSense,
                                         PassThroughDone, call);
   }
   // Decided now: the completion may already have run when we return.
   bool answer = opcode != CDROM_OP_TEST_UNIT_READY && opcode != CDROM_OP_REQUEST_SENSE &&
                 opcode != CDROM_OP_GET_EVENT_STATUS;

   // Answered before a request is made, because Continue would clear the very sense that is asked
   // for.
   if (opcode == CDROM_OP_REQUEST_SENSE) {
      RequestSense(drive, cdb, result, data, bufferSize, length, direction, done, doneData);
      return answer;
   }

   CDROMRequest *req = (CDROMRequest *)Util_SafeCalloc(1, sizeof *req);
   req->drive = drive;
   // Copies the full packet size, so the caller's array must be that long even for a short
   // command.
   memcpy(req->cdb, cdb, CDROM_CDB_SIZE);
   req->result = result;
   req->data = data;
   req->bufferSize = bufferSize;
   req->length = length;
   req->direction = direction;
   req->done = done;
   req->doneData = doneData;
   CommandBegun(drive);

   if (drive != NULL && drive->audioStatus == CDROM_AUDIO_PLAYING && StopsAudio(opcode)) {
      // The request waits for the stop and goes on in Continue, so a drive that was playing does
      // not get the next command while the stop is outstanding.
      drive->backEnd->stopAudio(drive, Continue, req);
   } else {
      Continue(CDROM_STATUS_OK, req);
   }
   return answer;
}

/* ---------------------------------------------------------------------- */
/* Packet helpers nothing in this program calls yet. */

void
CDROM_LogCommand(CDROMDevice *drive, const uint8_t *cdb, int direction, const uint8_t *data,
                 uint32_t length)
{
   ASSERT(drive != NULL && cdb != NULL);
   // Counted even with logging off. CDROMLogResult and CDROMDumpData print the same number, which
   // ties a result to its command line.
   drive->commandCount++;
   if (!(gOptions.logCommands & 0xFF)) {
      return;
   }
   char dir = direction == CDROM_DIR_WRITE ? 'w' : direction == CDROM_DIR_READ ? 'r' : '?';
   Log(CDROM_LGPFX "%c%05d: cmd %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x size %d %c\n",
       drive->driveId, (int)drive->commandCount, cdb[0], cdb[1], cdb[2], cdb[3], cdb[4], cdb[5],
       cdb[6], cdb[7], cdb[8], cdb[9], (int)length, dir);
   // Data on its way to the drive is known now and dumped here; data read is dumped by
   // CDROMLogResult after completion.
   if (direction == CDROM_DIR_WRITE && data != NULL) {
      CDROMDumpData(drive, direction, data, length, gOptions.dumpWriteBytes);
   }
}

// Splits a read or write in two: first gets as many whole sectors as fit in bytes, and command is
// rewritten in place to the rest. With 65536 bytes, a READ(10) of 40 sectors at 100 becomes 32 at
// 100 and 8 at 132. For another opcode it returns false, with command unchanged, first a plain
// copy and firstBytes not set.
bool
CDROM_SplitCommand(uint32_t bytes, uint8_t *command, uint8_t *first, uint32_t *firstBytes)
{
   ASSERT(command != NULL && first != NULL && firstBytes != NULL);
   memcpy(first, command, CDROM_CDB_SIZE);
   // Rounded down to whole sectors: 5000 bytes allow 2, and less than 2048 allow none.
   uint32_t n = bytes / CDROM_SECTOR_SIZE;
   uint32_t lba;
   uint32_t count;
   switch (command[0]) {
   case CDROM_OP_READ6:
   case CDROM_OP_WRITE6:
      // The six-byte form has a 21-bit address; the mask removes the three upper bits of byte 1,
      // which are not part of it.
      lba = CDROMGet24(command + 1) & 0x1FFFFF;
      count = command[4];
      break;
   case CDROM_OP_READ10:
   case CDROM_OP_WRITE10:
      lba = CDROMGet32(command + 2);
      count = CDROMGet16(command + 7);
      break;
   case CDROM_OP_READ12:
   case CDROM_OP_WRITE12:
      lba = CDROMGet32(command + 2);
      count = CDROMGet32(command + 6);
      break;
   default:
      return false;
   }
   // Never more than the command asks for: the remainder would wrap.
   n = Min32(n, count);
   lba += n;
   count -= n;

   switch (command[0]) {
   case CDROM_OP_READ6:
   case CDROM_OP_WRITE6:
      first[4] = (uint8_t)n;
      // The three upper bits of byte 1 are kept from the original packet and only the address bits
      // are replaced.
      command[1] = (uint8_t)((command[1] & 0xE0) | ((lba >> 16) & 0x1F));
      command[2] = (uint8_t)(lba >> 8);
      command[3] = (uint8_t)lba;
      command[4] = (uint8_t)count;
      break;
   case CDROM_OP_READ10:
   case CDROM_OP_WRITE10:
      CDROMPut16(first + 7, (uint16_t)n);
      CDROMPut32(command + 2, lba);
      CDROMPut16(command + 7, (uint16_t)count);
      break;
   default:
      // Only the twelve-byte forms get here, because the first switch has already returned for
      // opcodes it does not know.
      CDROMPut32(first + 6, n);
      CDROMPut32(command + 2, lba);
      CDROMPut32(command + 6, count);
      break;
   }
   *firstBytes = n * CDROM_SECTOR_SIZE;
   return true;
}
