/*
 * remoteFloppy.cpp --
 *
 *    The floppy kind of remote device: one drive of an emulated controller
 *    whose medium is an image file or a host floppy drive.  Requests run
 *    synchronously and are answered before the next header is read.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "floppyHost.h"
#include "floppyImage.h"
#include "panic.h"
#include "remoteDeviceInt.h"
#include "runtimeHooks.h"
#include "timeutil.h"

/* Offsets of the floppy record. */
enum {
   // The fields add up to a record of 112 bytes, and the data follows directly behind it. The nine
   // words fill 28 to 63, the command starts at 64, and the 8-byte elapsed time at 100 ends where
   // the data length begins. Bytes 4 to 7 have no name here because they are returned as they
   // came.
   FL_VERSION = 0,
   FL_OPERATION = 8,
   FL_COMMAND_FLAG = 12,
   FL_LAST = 16,
   FL_DETAIL = 20,
   FL_CHANGE = 24,
   FL_WORDS = 28,
   FL_COMMAND = 64,
   FL_RESULT = 80,
   FL_INDEX = 96,
   FL_ELAPSED = 100,
   FL_DATA_LENGTH = 108,
};

/* The nine controller words, in record order. */
enum {
   // A word's offset is FL_WORDS + 4 * index, so the transfer length is at 28 + 32 = 60. Words
   // without a name (1, 4, 6 and 7) are not loaded and go back unchanged.
   W_STATUS = 0,
   W_RAW_DRIVE = 2,
   W_RAW_FLAGS = 3,
   W_TRANSFER_MODE = 5,
   W_TRANSFER_LENGTH = 8,
   NUM_WORDS = 9,
};

typedef enum FloppyOperation {
   // These numbers come from the peer's record. RequestUsable takes OP_SENSE_STATUS as the upper
   // limit, so an added operation needs that check and Run extended together.
   OP_READ = 0,
   OP_WRITE = 1,
   OP_PASS_THROUGH = 2,
   OP_FORMAT = 3,
   OP_DISK_CHANGE = 4,
   OP_SENSE_STATUS = 5,
} FloppyOperation;

/*
 * The controller's commands, in the order of the protocol: opcode, command
 * bytes, result bytes, 1 for commands without a data phase.
 */
static const FloppyCommand kCommands[REMOTEDEVICE_FLOPPY_COMMANDS] = {
   {0xFF, 1, 1, 1}, {0x03, 3, 0, 1}, {0x04, 2, 1, 1}, {0x07, 2, 0, 1}, {0x08, 1, 2, 1},
   {0x0E, 1, 10, 1}, {0x0F, 3, 0, 1}, {0x10, 1, 1, 1}, {0x12, 2, 0, 1}, {0x13, 4, 0, 1},
   {0x14, 1, 1, 1}, {0x18, 1, 1, 1}, {0x42, 9, 7, 0}, {0x4A, 2, 7, 0}, {0x4D, 6, 7, 0},
   {0x8F, 3, 0, 1}, {0x94, 1, 1, 1}, {0x45, 9, 7, 0}, {0xC5, 9, 7, 0}, {0x46, 9, 7, 0},
   {0xC6, 9, 7, 0}, {0xC9, 9, 7, 0}, {0xCC, 9, 7, 0}, {0xCF, 3, 0, 1}, {0xD1, 9, 7, 0},
   {0xD6, 9, 7, 0}, {0x66, 9, 7, 0}, {0xE6, 9, 7, 0}, {0xF1, 9, 7, 0}, {0xF6, 9, 7, 0},
};

/* The owner of the controller: what the drives reach it through. */
typedef struct RemoteFloppy {
   // Created by FloppyOpen and destroyed by FloppyDone, so its state carries over from one request
   // to the next.
   FloppyController *controller;
   FloppyCommand command;   /* this request's copy of its table row */
} RemoteFloppy;

static void *
FloppyOpen(const RemoteDeviceConfig *config)
{
   // Bounded here because the number indexes the drives array further down.
   if (config->drive >= FLOPPY_MAX_DRIVES) {
      Log("Floppy drive number %u is out of range.\n", config->drive);
      return NULL;
   }
   // The >= keeps one byte of FLOPPY_PATH_SIZE for the terminator.
   if (config->path == NULL || strlen(config->path) >= FLOPPY_PATH_SIZE) {
      Log("Floppy path for floppy%u is missing or too long.\n", config->drive);
      return NULL;
   }
   FloppyLib_Init(true);
   RemoteFloppy *floppy = (RemoteFloppy *)calloc(1, sizeof *floppy);
   ASSERT_MEM_ALLOC(floppy);
   FloppyController *controller = FloppyLib_CreateController();
   floppy->controller = controller;
   // Each drive gets defaults, not just the configured one, since a request can name another. The
   // geometry is that of a 1.44 MB disk: 80 * 2 * 18 sectors of 512 bytes make 1474560 bytes.
   for (uint32_t i = 0; i < FLOPPY_MAX_DRIVES; i++) {
      FloppyDrive *drive = &controller->drives[i];
      drive->number = i;
      drive->heads = 2;
      drive->sectorsPerTrack = 18;
      drive->cylinders = 80;
      drive->change = FLOPPY_CHANGE_NO_MEDIUM;
      drive->owner = floppy;
   }
   FloppyDrive *drive = &controller->drives[config->drive];
   drive->enabled = 1;
   // The connect calls below are given only the controller. They find the drive through current
   // and leave their outcome in status, which therefore starts at 0.
   controller->status = 0;
   controller->current = drive;
   snprintf(drive->path, sizeof drive->path, "%s", config->path);

   const char *fileType = config->fileType != NULL ? config->fileType : "";
   // The comparison ignores case, so "FILE" is accepted as well.
   bool isFile = strcasecmp(fileType, FLOPPY_TYPE_FILE) == 0;
   if (!isFile && strcasecmp(fileType, FLOPPY_TYPE_DEVICE) != 0) {
      Log("fileType for floppy%d must be 'device' or 'file'.\n", (int)config->drive);
      FloppyLib_DestroyController(controller);
      free(floppy);
      return NULL;
   }
   // Stores the constant's spelling and not the caller's.
   snprintf(drive->type, sizeof drive->type, "%s", isFile ? FLOPPY_TYPE_FILE : FLOPPY_TYPE_DEVICE);
   if (isFile) {
      FloppyImage_Connect(controller);
   } else {
      FloppyHost_Connect(controller);
   }
   // The connect result is judged by these status bits alone; on failure the controller goes
   // before the struct its drives point to.
   if ((controller->status & (FLOPPY_STATUS_NO_MEDIUM | FLOPPY_STATUS_OPEN_FAILED)) != 0) {
      FloppyLib_DestroyController(controller);
      free(floppy);
      return NULL;
   }
   // Set last, once the medium is open. RequestUsable refuses commands for a drive without it.
   drive->connected = 1;
   return floppy;
}

/*
 * Whether a request can be served without harm: its length agrees with
 * its data, and it names only what exists.  Logs the reason otherwise.
 */
static bool
RequestUsable(const RemoteFloppy *floppy, const uint8_t *payload, uint32_t length)
{
   const char *why = NULL;
   // This reads up to the end of the record, so the caller must have checked that the payload is
   // at least that long.
   uint32_t dataLength = RemoteDeviceGet32(payload + FL_DATA_LENGTH);
   uint32_t operation = RemoteDeviceGet32(payload + FL_OPERATION);
   bool withCommand = payload[FL_COMMAND_FLAG] != 0;
   int32_t index = (int32_t)RemoteDeviceGet32(payload + FL_INDEX);
   const uint8_t *words = payload + FL_WORDS;

   // The data length is bounded first, so the sum in the second test cannot wrap. A 112-byte
   // payload that announces 4 data bytes fails, as 112 is not 116.
   if (dataLength > REMOTEDEVICE_FLOPPY_MAX_DATA ||
       length != REMOTEDEVICE_FLOPPY_RECORD + dataLength) {
      why = "its length disagrees with its data";
   } else if (operation > OP_SENSE_STATUS) {
      why = "unknown operation";
   } else if (!withCommand && index != -1) {
      why = "a command index without the command flag";
   } else if (withCommand && (index < 0 || index >= REMOTEDEVICE_FLOPPY_COMMANDS)) {
      why = "command index out of range";
   } else if (withCommand && operation == OP_DISK_CHANGE) {
      why = "a disk-change query with a command";
   } else if (withCommand) {
      uint32_t mode = RemoteDeviceGet32(words + 4 * W_TRANSFER_MODE);
      uint32_t transfer = RemoteDeviceGet32(words + 4 * W_TRANSFER_LENGTH);
      // The low two bits of the second command byte name the drive, 0 to 3. LoadRequest selects it
      // the same way, so the drive checked is the drive used.
      const FloppyDrive *drive = &floppy->controller->drives[payload[FL_COMMAND + 1] & 3];
      if (transfer > REMOTEDEVICE_FLOPPY_MAX_DATA) {
         why = "transfer longer than the data buffer";
      } else if (mode == FLOPPY_MODE_WRITE && transfer > dataLength) {
         why = "a write longer than its data";
      } else if (!drive->connected || drive->backEnd == NULL) {
         /* A drive that was never connected has no back end to run the command. */
         why = "a command for a drive that is not connected";
      }
   }
   if (why != NULL) {
      Log(REMDEV_LOG "floppy request refused: %s.\n", why);
      return false;
   }
   return true;
}

/* Loads the request into the controller. */
static void
LoadRequest(RemoteFloppy *floppy, const uint8_t *payload)
{
   FloppyController *controller = floppy->controller;
   // Loaded with or without a command, because the reply returns the controller's result bytes in
   // both cases.
   memcpy(controller->result, payload + FL_RESULT, FLOPPY_RESULT_SIZE);
   // The controller then keeps its current drive, which is the one chosen by FloppyOpen or by the
   // last command.
   if (payload[FL_COMMAND_FLAG] == 0) {
      return;
   }
   const uint8_t *words = payload + FL_WORDS;
   controller->status = RemoteDeviceGet32(words + 4 * W_STATUS);
   controller->rawDrive = RemoteDeviceGet32(words + 4 * W_RAW_DRIVE);
   controller->rawFlags = RemoteDeviceGet32(words + 4 * W_RAW_FLAGS);
   controller->transferMode = RemoteDeviceGet32(words + 4 * W_TRANSFER_MODE);
   controller->transferLength = RemoteDeviceGet32(words + 4 * W_TRANSFER_LENGTH);
   memcpy(controller->commandBytes, payload + FL_COMMAND, FLOPPY_COMMAND_SIZE);
   /* The peer's command-table index picks a row; the row itself is never shared. */
   floppy->command = kCommands[RemoteDeviceGet32(payload + FL_INDEX)];
   // The controller keeps a pointer, so the row is held in the RemoteFloppy, which outlives it.
   controller->command = &floppy->command;
   if (controller->transferMode == FLOPPY_MODE_WRITE) {
      // RequestUsable has bounded this length by the data the peer really sent.
      memcpy(controller->data, payload + REMOTEDEVICE_FLOPPY_RECORD,
             controller->transferLength);
   }
   FloppyDrive *drive = &controller->drives[controller->commandBytes[1] & 3];
   controller->current = drive;
   if (drive->enabled) {
      // Bit 2 of the second byte is the head: 0x04 means head 1 on drive 0.
      drive->head = (controller->commandBytes[1] >> 2) & 1;
      drive->cylinder = controller->commandBytes[2];
      drive->sector = controller->commandBytes[4];
   }
}

static void
Run(FloppyController *controller, uint32_t operation)
{
   // No default is needed, since RequestUsable has refused anything above OP_SENSE_STATUS.
   // FloppyRequest reads the outcome as soon as this returns, so the operations must be finished
   // by then.
   switch ((FloppyOperation)operation) {
   case OP_READ:
      FloppyLib_Read(controller, NULL, NULL);
      break;
   case OP_WRITE:
      FloppyLib_Write(controller, NULL, NULL);
      break;
   case OP_PASS_THROUGH:
      FloppyLib_PassThrough(controller, NULL, NULL);
      break;
   case OP_FORMAT:
      FloppyLib_Format(controller, NULL, NULL);
      break;
   case OP_DISK_CHANGE:
      FloppyLib_DiskChange(controller, NULL, NULL);
      break;
   case OP_SENSE_STATUS:
      FloppyLib_SenseDriveStatus(controller);
      break;
   }
}

// Checks the record, loads it into the controller, runs the operation and builds the reply from a
// copy of the request. Fields that the controller does not update therefore return as sent. The
// checks go from length to version to content, each relying on the one before it.
static void
FloppyRequest(RemoteDeviceSession *session, RemoteDevice *device, uint32_t,
              const uint8_t *payload, uint32_t length)
{
   RemoteFloppy *floppy = (RemoteFloppy *)device->backEnd;
   FloppyController *controller = floppy->controller;
   // Comes before any field is read; it also covers an empty message, whose payload is null.
   if (length < REMOTEDEVICE_FLOPPY_RECORD) {
      Log(REMDEV_LOG "floppy request of %u bytes refused.\n", length);
      RemoteDeviceSendError(session, REMOTEDEVICE_ERR_BAD_REQUEST);
      return;
   }
   uint32_t version = RemoteDeviceGet32(payload + FL_VERSION);
   // A newer record is answered with a close message, not an error.
   if (version > REMOTEDEVICE_VERSION) {
      Log("version mismatch (%d > %d)\n", (int)version, REMOTEDEVICE_VERSION);
      RemoteDeviceSendClose(session);
      return;
   }
   if (!RequestUsable(floppy, payload, length)) {
      RemoteDeviceSendError(session, REMOTEDEVICE_ERR_BAD_REQUEST);
      return;
   }
   uint8_t head[REMOTEDEVICE_FLOPPY_RECORD];
   memcpy(head, payload, sizeof head);
   uint64_t start = TimeUtil_MonotonicUs();
   bool withCommand = head[FL_COMMAND_FLAG] != 0;
   uint32_t operation = RemoteDeviceGet32(head + FL_OPERATION);

   LoadRequest(floppy, payload);
   Run(controller, operation);
   // Read after LoadRequest, which may have switched drives.
   FloppyDrive *drive = controller->current;

   /* Only what the operation read goes back: never more than the data buffer holds. */
   uint32_t dataLength = 0;
   // A negative last, a write, or an operation such as sense status sends the record alone.
   if (controller->transferMode == FLOPPY_MODE_READ && drive->last >= 0 &&
       (operation == OP_READ || operation == OP_PASS_THROUGH)) {
      dataLength = controller->transferLength;
      if (dataLength > FLOPPY_BUFFER_SIZE) {
         dataLength = 0;
      }
   }
   uint8_t *reply = (uint8_t *)calloc(1, REMOTEDEVICE_FLOPPY_RECORD + dataLength);
   ASSERT_MEM_ALLOC(reply);
   memcpy(reply, head, REMOTEDEVICE_FLOPPY_RECORD);
   // Only the first byte of the flag has a meaning, so the other three do not return whatever the
   // peer had there.
   memset(reply + FL_COMMAND_FLAG + 1, 0, 3);
   RemoteDevicePut32(reply + FL_LAST, (uint32_t)drive->last);
   RemoteDevicePut32(reply + FL_DETAIL, (uint32_t)drive->detail);
   RemoteDevicePut32(reply + FL_CHANGE, drive->change & 0xFF);
   if (withCommand) {
      uint8_t *words = reply + FL_WORDS;
      RemoteDevicePut32(words + 4 * W_STATUS, controller->status);
      RemoteDevicePut32(words + 4 * W_RAW_DRIVE, controller->rawDrive);
      RemoteDevicePut32(words + 4 * W_RAW_FLAGS, controller->rawFlags);
      RemoteDevicePut32(words + 4 * W_TRANSFER_MODE, controller->transferMode);
      RemoteDevicePut32(words + 4 * W_TRANSFER_LENGTH, controller->transferLength);
      memcpy(reply + FL_COMMAND, controller->commandBytes, FLOPPY_COMMAND_SIZE);
   } else {
      RemoteDevicePut32(reply + FL_INDEX, 0xFFFFFFFFu);
   }
   memcpy(reply + FL_RESULT, controller->result, FLOPPY_RESULT_SIZE);
   // Microseconds since before the request was loaded.
   RemoteDevicePut64(reply + FL_ELAPSED, TimeUtil_MonotonicUs() - start);
   RemoteDevicePut32(reply + FL_DATA_LENGTH, dataLength);
   memcpy(reply + REMOTEDEVICE_FLOPPY_RECORD, controller->data, dataLength);
   // The session takes over the reply and frees it.
   RemoteDeviceSendReply(session, reply, REMOTEDEVICE_FLOPPY_RECORD + dataLength);
}

static void
FloppyDone(RemoteDevice *device, int status, int code)
{
   RemoteFloppy *floppy = (RemoteFloppy *)device->backEnd;
   FloppyController *controller = floppy->controller;
   for (FloppyDrive &drive : controller->drives) {
      // Disconnecting acts on the controller's current drive, so each drive with an open medium is
      // made current in turn. The controller follows, as it holds the drives, and the owner's
      // callback comes last, when the medium has been released.
      if (drive.handle != NULL && drive.backEnd != NULL) {
         controller->current = &drive;
         drive.backEnd->disconnect(controller);
      }
   }
   FloppyLib_DestroyController(controller);
   free(floppy);
   device->backEnd = NULL;
   RemoteDeviceFinish(device, status, code);
}

// The last value is the largest payload ReceiveHeader will allocate for; it must cover what
// RequestUsable accepts.
const RemoteDeviceKind RemoteDevice_FloppyKind = {
   FloppyOpen,
   FloppyRequest,
   FloppyDone,
   REMOTEDEVICE_FLOPPY_RECORD + REMOTEDEVICE_FLOPPY_MAX_DATA,
};
