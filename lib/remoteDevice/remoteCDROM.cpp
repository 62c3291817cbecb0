/*
 * remoteCDROM.cpp --
 *
 *    The CD-ROM kinds of remote device: a host drive (plain, raw or raw
 *    and exclusive) or an image, served through the CD-ROM library.
 */

#include <stdlib.h>
#include <string.h>

#include "cdrom.h"
#include "panic.h"
#include "remoteDeviceInt.h"
#include "runtimeHooks.h"
#include "timeutil.h"

/* Offsets of the CD-ROM record. */
enum {
   CD_VERSION = 0,
   // The packet has 12 bytes of room, from 8 up to the sense key at 20.
   CD_PACKET = 8,
   CD_SENSE_KEY = 20,
   CD_ASC = 21,
   CD_ASCQ = 22,
   CD_TRANSFER_COUNT = 24,
   CD_DIRECTION = 28,
   // The full sense data has 256 bytes of room, ending where the status begins at 288.
   CD_FULL_SENSE = 32,
   CD_STATUS = 288,
   CD_ELAPSED = 292,
   CD_DATA_LENGTH = 300,
   /* The reply's allocation has room past the record, as the peer's builds expect. */
   CD_REPLY_SLACK = 20,
};

/* One command on its way: the reply record the completion fills and sends. */
typedef struct CDROMCommand {
   RemoteDeviceSession *session;
   uint8_t *reply;
   CDROMResult result;
   // Starts as the request's data length. CDROM_Command gets its address, and CommandDone reads it
   // again as the length of data to send back.
   uint32_t length;
   uint64_t start;
} CDROMCommand;

static void *
CDROMOpen(const RemoteDeviceConfig *config)
{
   // Options not set below stay zero.
   CDROMLibOptions options = {};
   options.hostAIOManager = "Simple";
   options.imageAIOManager = "Simple";
   options.statusCacheSeconds = 8;
   options.mediaChangeWorkaround = 0xFFFFFFFFu;
   CDROM_Init(&options);

   uint32_t type = config->type;
   CDROMDevice *drive = NULL;
   // The type becomes three flags: an image sets the first, a raw drive the second, a raw and
   // exclusive drive the second and third, and a plain drive none. A null path fails without
   // trying to connect.
   if (config->path == NULL ||
       CDROM_Connect(config->path, type == REMOTEDEVICE_CDROM_IMAGE,
                     type == REMOTEDEVICE_CDROM_RAW || type == REMOTEDEVICE_CDROM_RAW_EXCLUSIVE,
                     type == REMOTEDEVICE_CDROM_RAW_EXCLUSIVE, false,
                     &drive) != CDROM_CONNECTED) {
      return NULL;
   }
   return drive;
}

// Completes a command started by CDROMRequest. The reply began as a copy of the request, so fields
// not written here or by the library, such as the version, go back as the peer sent them.
static void
CommandDone(CDROMStatus status, void *doneData)
{
   CDROMCommand *command = (CDROMCommand *)doneData;
   uint8_t *reply = command->reply;
   reply[CD_SENSE_KEY] = command->result.senseKey;
   reply[CD_ASC] = command->result.asc;
   reply[CD_ASCQ] = command->result.ascq;
   memcpy(reply + CD_TRANSFER_COUNT, &command->result.transferCount, 2);
   RemoteDevicePut32(reply + CD_STATUS, (uint32_t)status);
   RemoteDevicePut64(reply + CD_ELAPSED, TimeUtil_MonotonicUs() - command->start);
   RemoteDevicePut32(reply + CD_DATA_LENGTH, command->length);
   // Sends the record and the data after it; the slack at the end of the allocation is not
   // counted.
   RemoteDeviceSendReply(command->session, reply, REMOTEDEVICE_CDROM_RECORD + command->length);
   // Just the command is freed here; the reply buffer has been handed to RemoteDeviceSendReply.
   free(command);
}

static void
CDROMRequest(RemoteDeviceSession *session, RemoteDevice *device, uint32_t,
             const uint8_t *payload, uint32_t length)
{
   // Must come first, since the reads below take fields at fixed offsets up to CD_DATA_LENGTH.
   if (length < REMOTEDEVICE_CDROM_RECORD) {
      Log(REMDEV_LOG "CD-ROM request of %u bytes refused.\n", length);
      RemoteDeviceSendError(session, REMOTEDEVICE_ERR_BAD_REQUEST);
      return;
   }
   uint32_t version = RemoteDeviceGet32(payload + CD_VERSION);
   // Equal and lower versions go on; a higher one closes the session instead of getting an error
   // reply.
   if (version > REMOTEDEVICE_VERSION) {
      Warning("version mismatch (%d > %d)\n", (int)version, REMOTEDEVICE_VERSION);
      RemoteDeviceSendClose(session);
      return;
   }
   uint32_t dataLength = RemoteDeviceGet32(payload + CD_DATA_LENGTH);
   // The limit is tested before the sum, so a huge dataLength such as 0xFFFFFFFF is refused before
   // it could wrap the addition. The exact match also guarantees that the copy of length bytes
   // below fits the reply.
   if (dataLength > REMOTEDEVICE_CDROM_MAX_DATA ||
       length != REMOTEDEVICE_CDROM_RECORD + dataLength) {
      Log(REMDEV_LOG "CD-ROM request of %u bytes with %u bytes of data refused.\n", length,
          dataLength);
      RemoteDeviceSendError(session, REMOTEDEVICE_ERR_BAD_REQUEST);
      return;
   }

   CDROMCommand *command = (CDROMCommand *)calloc(1, sizeof *command);
   ASSERT_MEM_ALLOC(command);
   command->reply = (uint8_t *)calloc(1, REMOTEDEVICE_CDROM_RECORD + CD_REPLY_SLACK + dataLength);
   ASSERT_MEM_ALLOC(command->reply);
   memcpy(command->reply, payload, length);
   command->session = session;
   command->length = dataLength;
   command->start = TimeUtil_MonotonicUs();
   uint8_t *reply = command->reply;
   // Packet, data and full sense all point into the reply, so the library's output lands where it
   // will be sent from. CommandDone frees command, so nothing may use it after this call.
   CDROM_Command((CDROMDevice *)device->backEnd, reply + CD_PACKET, &command->result,
                 reply + REMOTEDEVICE_CDROM_RECORD, &command->length,
                 (int)RemoteDeviceGet32(reply + CD_DIRECTION), reply + CD_FULL_SENSE,
                 CommandDone, command);
}

static void
CDROMDone(RemoteDevice *device, int status, int code)
{
   CDROMDevice *drive = (CDROMDevice *)device->backEnd;
   // Asks with mode 1 first and goes to mode 2 if that is refused.
   if (CDROM_Disconnect(&drive, 1) == CDROM_DISCONNECT_REFUSED) {
      /* The peer locked the medium in; the session is over all the same. */
      CDROM_Disconnect(&drive, 2);
   }
   // Cleared before RemoteDeviceFinish, so the device no longer refers to the disconnected drive.
   device->backEnd = NULL;
   RemoteDeviceFinish(device, status, code);
}

// The handlers above are static and are reached through this table. The last entry equals the
// longest request that CDROMRequest accepts: a record with the maximum data.
const RemoteDeviceKind RemoteDevice_CDROMKind = {
   CDROMOpen,
   CDROMRequest,
   CDROMDone,
   REMOTEDEVICE_CDROM_RECORD + REMOTEDEVICE_CDROM_MAX_DATA,
};
