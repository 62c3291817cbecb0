/*
 * cdromLinuxGeneric.cpp --
 *
 *    Raw pass-through for a host drive connected generic: the guest's
 *    packet goes to the drive unchanged, by design, as SCSI generic SG_IO
 *    or the CD-ROM driver's CDROM_SEND_PACKET on the control descriptor,
 *    and the drive's status, sense and data come back.  The kernel is
 *    told the caller's buffer size as the transfer length, so a packet
 *    asking for more than the buffer holds never gets more; what the
 *    kernel reports back is held to that size too.
 */

#include <errno.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cdromInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

// After the library's own header: the driver's audio status macros carry
// the same values as the library's names for them.
#include <linux/cdrom.h>

// Sends one packet asynchronously and turns the driver's answer into sense data, a byte count and
// a status. CDROMHostPassThrough allocates a zeroed PassThrough, fills one member of its union
// through BuildSGIO or BuildSendPacket as the drive's useSGIO says, and submits the ioctl.
// SGIODone or SendPacketDone reads the same member back, and both end in Finish, which frees the
// record and calls the caller's function. The caller's result, length, data and sense buffers are
// in use until then, so they must stay valid up to that call.
#define SG_LGPFX "CDROM_SG: "

enum {
   SG_SENSE_AREA = 64,
   SG_FULL_SENSE = 255,   // the caller's buffer for raw sense data
   SG_TIMEOUT_MS = 60000,
   SG_DRIVER_SENSE = 0x08,
   SG_HOST_TIMEOUT = 4,   // DID_TIME_OUT
};

/* One packet between its request and its completion. */
typedef struct PassThrough {
   CDROMDevice *drive;
   CDROMDoneFn done;
   void *doneData;
   int direction;
   CDROMResult *result;
   // In and out: the caller's buffer size at submission, the bytes returned to the guest at
   // completion.
   uint32_t *length;
   uint32_t bufferSize;   // what the kernel was allowed to move
   uint8_t *data;
   uint8_t *fullSense;
   uint32_t fullSenseLength;
   bool heuristic;
   // A private copy, because BuildSGIO gives the kernel a pointer to it and the request outlives
   // the submitting call.
   uint8_t cdb[CDROM_CDB_SIZE];
   uint8_t sense[SG_SENSE_AREA];
   // One member is live per request, so the completion function must match the builder that filled
   // it.
   union {
      struct cdrom_generic_command cgc;
      sg_io_hdr_t sg;
   } u;
} PassThrough;

/* The drive's sense into the result and the caller's buffer; true when clean. */
static bool
ExtractSense(PassThrough *pt)
{
   // The key is the low four bits of byte 2, so 0x25 gives key 5. If the kernel wrote no sense,
   // the zeroed array yields key 0, which counts as clean.
   pt->result->senseKey = pt->sense[2] & 0x0F;
   pt->result->asc = pt->sense[12];
   pt->result->ascq = pt->sense[13];
   // The smaller of 255 and 64 is 64, so the caller's buffer must hold at least 64 bytes, even
   // when the sense is clean.
   uint32_t n = pt->fullSenseLength < (uint32_t)SG_SENSE_AREA ? pt->fullSenseLength
                                                            : (uint32_t)SG_SENSE_AREA;
   memcpy(pt->fullSense, pt->sense, n);
   return pt->result->senseKey == 0;
}

// Common exit of both completion functions. They must have settled *length and the sense before
// calling it, and must not touch pt afterwards.
static void
Finish(PassThrough *pt, CDROMStatus status)
{
   if (*pt->length > pt->bufferSize) {
      *pt->length = pt->bufferSize;
   }
   // Keeps the low 16 bits: 65536 bytes become 0 here, while *length still holds the full count.
   pt->result->transferCount = (uint16_t)(*pt->length & 0xFFFF);
   CDROMLogResult(pt->drive, pt->result, pt->direction, pt->data);
   // Saved first, because pt is freed before the callback runs.
   CDROMDoneFn done = pt->done;
   void *doneData = pt->doneData;
   free(pt);
   done(status, doneData);
}

// Gives -1 for a code that carries no errno, so comparing with EIO or ENOMEDIUM cannot match by
// accident.
static int
ErrnoOf(AIOMgrError err)
{
   if (AIOMGR_ERROR_KIND(err) != AIOMGR_KIND_ERRNO) {
      return -1;
   }
   int e = AIOMGR_ERROR_ERRNO(err);
   return e != 0 ? e : -1;
}

static void
SendPacketDone(void *clientData, uint32_t, uint64_t, AIOMgrError err)
{
   PassThrough *pt = (PassThrough *)clientData;
   CDROMResult *result = pt->result;
   uint32_t kind = AIOMGR_ERROR_KIND(err);
   int e = ErrnoOf(err);

   // EIO is how the driver reports a packet the drive failed; the reason is then in the sense
   // buffer, so this is read like a success and not as a host error.
   if (kind == AIOMGR_KIND_SUCCESS || (kind == AIOMGR_KIND_ERRNO && e == EIO)) {
      bool ok = ExtractSense(pt);
      if (ok && pt->u.cgc.stat != 0) {
         ok = false;
         CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, 0);
         // Under the heuristic a prevent/allow packet skips just the NOT_TESTED mark; the illegal
         // request sense stands either way.
         if (!(pt->heuristic && pt->cdb[0] == CDROM_OP_PREVENT_ALLOW)) {
            NOT_TESTED();   // a failure the driver gave no sense for
         }
      }
      uint32_t returned = pt->u.cgc.buflen > 0 ? (uint32_t)pt->u.cgc.buflen : 0;
      // A failed packet or a write returns no data to the guest. Under the heuristic a buflen
      // below the request is what was left over: 2048 asked and 512 left gives 1536, and 0 left
      // gives 2048. Otherwise buflen is taken as the count itself.
      if (!ok || pt->u.cgc.data_direction == CGC_DATA_WRITE) {
         *pt->length = 0;
      } else if (pt->heuristic && returned < *pt->length) {
         *pt->length -= returned;   // newer kernels report the residual
      } else {
         *pt->length = returned;
      }
   } else {
      *pt->length = 0;
      if (kind == AIOMGR_KIND_ERRNO && e == ENOMEDIUM) {
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT);
      } else {
         Log(SG_LGPFX "AIOCallbackSG: Unexpected errno: %s (%d)\n", AIOMgr_Err2String(err), e);
         if (result->senseKey == 0) {
            static bool logged;
            if (!logged) {
               logged = true;
               NOT_TESTED();
            }
            CDROMSetSense(result, CDROM_SENSE_NOT_READY, 0);
         }
      }
   }
   // The status follows from the sense key alone, so a failing branch above has to set a key for
   // the guest to see a check condition.
   Finish(pt, result->senseKey != 0 ? CDROM_STATUS_CHECK_CONDITION : CDROM_STATUS_OK);
}

// A successful ioctl only says the request ran, so the host and driver status and then the sense
// key are checked as well. The length starts at 0, and only the clean path raises it.
static void
SGIODone(void *clientData, uint32_t, uint64_t, AIOMgrError err)
{
   PassThrough *pt = (PassThrough *)clientData;
   CDROMResult *result = pt->result;
   const sg_io_hdr_t *sg = &pt->u.sg;
   uint32_t kind = AIOMGR_ERROR_KIND(err);

   *pt->length = 0;
   if (kind != AIOMGR_KIND_SUCCESS) {
      if (kind != AIOMGR_KIND_ERRNO) {
         static bool logged;
         if (!logged) {
            logged = true;
            NOT_TESTED();
         }
      }
      Log(SG_LGPFX "AIOCallbackSGIO: Unexpected errno: %s (%d)\n", AIOMgr_Err2String(err),
          ErrnoOf(err));
      CDROMSetSense(result, CDROM_SENSE_NOT_READY, 0);
      Finish(pt, CDROM_STATUS_CHECK_CONDITION);
      return;
   }
   // A check condition arrives with DRIVER_SENSE and the drive's sense: the
   // sense says what failed, so it is handed on when it names a key.
   bool driverSense = (sg->driver_status & SG_DRIVER_SENSE) != 0;
   // DRIVER_SENSE with key 0 explains nothing, so it goes on to the host status handling below and
   // does not pass as clean.
   if (sg->host_status == 0 && (!driverSense || (pt->sense[2] & 0x0F) != 0)) {
      if (ExtractSense(pt)) {
         if (sg->dxfer_direction != SG_DXFER_TO_DEV) {
            // resid is the part that did not move: 2048 with a resid of 512 gives 1536. The signed
            // result lets a resid above the length end as 0 and not as a huge count.
            int moved = (int)sg->dxfer_len - sg->resid;
            *pt->length = moved > 0 ? (uint32_t)moved : 0;
         }
         Finish(pt, CDROM_STATUS_OK);
      } else {
         Finish(pt, CDROM_STATUS_CHECK_CONDITION);
      }
      return;
   }
   if (sg->host_status == SG_HOST_TIMEOUT) {
      CDROMSetSense(result, CDROM_SENSE_HARDWARE_ERROR, 0);
   } else {
      CDROMSetSense(result, CDROM_SENSE_NOT_READY, 0);
   }
   Log(SG_LGPFX "AIOCallbackSGIO: Unexpected errno: %s (%d)\n", "host or driver status", -1);
   Finish(pt, CDROM_STATUS_CHECK_CONDITION);
}

// Fields not set here, stat among them, rely on the zeroed allocation. The sense pointer leads
// into pt, which therefore has to live until completion.
static void
BuildSendPacket(PassThrough *pt)
{
   struct cdrom_generic_command *cgc = &pt->u.cgc;
   memcpy(cgc->cmd, pt->cdb, CDROM_CDB_SIZE);
   cgc->buffer = pt->data;
   cgc->buflen = (unsigned)pt->bufferSize;
   cgc->sense = (struct request_sense *)pt->sense;
   switch (pt->direction) {
   case 1:
      cgc->data_direction = CGC_DATA_READ;
      break;
   case 2:
      cgc->data_direction = CGC_DATA_WRITE;
      break;
   case 3:
      cgc->data_direction = CGC_DATA_NONE;
      break;
   // An unrecognised direction is passed on as unknown, whereas BuildSGIO falls back to no
   // transfer.
   default:
      cgc->data_direction = CGC_DATA_UNKNOWN;
      break;
   }
   cgc->quiet = 1;
   cgc->timeout = SG_TIMEOUT_MS;
}

static void
BuildSGIO(PassThrough *pt)
{
   sg_io_hdr_t *sg = &pt->u.sg;
   sg->interface_id = 'S';
   switch (pt->direction) {
   case 2:
      sg->dxfer_direction = SG_DXFER_TO_DEV;
      break;
   case 1:
      sg->dxfer_direction = SG_DXFER_FROM_DEV;
      break;
   case 3:
      sg->dxfer_direction = SG_DXFER_NONE;
      break;
   default:
      Log(SG_LGPFX "Unknown direction. Setting to NONE.\n");
      sg->dxfer_direction = SG_DXFER_NONE;
      break;
   }
   sg->cmd_len = CDROM_CDB_SIZE;
   // Sixteen bytes reach past ASCQ at byte 13; the rest of the sense area keeps its zeroes.
   sg->mx_sb_len = 16;
   sg->dxfer_len = pt->bufferSize;
   sg->dxferp = pt->data;
   sg->cmdp = pt->cdb;
   sg->sbp = pt->sense;
   sg->timeout = SG_TIMEOUT_MS;
   sg->flags = SG_FLAG_DIRECT_IO;
}

/* ---------------------------------------------------------------------- */
/* Debugging aids. */

static void
LogSense(const uint8_t *sense)
{
   if (sense == NULL) {
      Log(SG_LGPFX "  sense: none\n");
      return;
   }
   // Reads up to byte 13, so a non-null buffer needs at least 14 bytes. The information field is
   // big-endian: 00 00 10 00 prints as 0x1000.
   Log(SG_LGPFX "  sense: valid %d, error code %#x, segment %u, ILI %d, key %#x, "
               "information %#x, additional length %u, ASC %#x, ASCQ %#x\n",
       sense[0] >> 7, sense[0] & 0x7F, sense[1], (sense[2] >> 5) & 1, sense[2] & 0x0F,
       (unsigned)sense[3] << 24 | sense[4] << 16 | sense[5] << 8 | sense[6], sense[7],
       sense[12], sense[13]);
}

static void
LogCdb(const uint8_t *cdb, unsigned length)
{
   // Three characters per byte plus the terminator: at the sixteenth byte 49 - 45 = 4 are left,
   // just enough.
   char text[3 * 16 + 1] = "";
   for (unsigned i = 0; i < length && i < 16; i++) {
      snprintf(text + 3 * i, sizeof text - 3 * i, " %02x", cdb[i]);
   }
   Log(SG_LGPFX "  cmd:%s\n", text);
}

void
CDROMSGLogSGIO(const sg_io_hdr_t *sg, bool withSense)
{
   const char *direction = sg->dxfer_direction == SG_DXFER_TO_DEV     ? "ToDEV"
                           : sg->dxfer_direction == SG_DXFER_FROM_DEV ? "ToHOST"
                           : sg->dxfer_direction == SG_DXFER_NONE     ? "NONE"
                                                                      : "???";
   Log(SG_LGPFX "SG_IO: interface_id '%c', dxfer_direction %s, cmd_len %u, mx_sb_len %u, "
               "iovec_count %u, dxfer_len %u, timeout %u, flags %#x, pack_id %d\n",
       sg->interface_id, direction, sg->cmd_len, sg->mx_sb_len, sg->iovec_count,
       sg->dxfer_len, sg->timeout, sg->flags, sg->pack_id);
   Log(SG_LGPFX "  status %#x, masked_status %#x, msg_status %#x, sb_len_wr %u, "
               "host_status %#x, driver_status %#x, resid %d, duration %u, info %#x\n",
       sg->status, sg->masked_status, sg->msg_status, sg->sb_len_wr, sg->host_status,
       sg->driver_status, sg->resid, sg->duration, sg->info);
   if (sg->cmdp != NULL) {
      LogCdb(sg->cmdp, sg->cmd_len);
   }
   if (withSense) {
      LogSense(sg->sbp);
   }
}

void
CDROMSGLogSendPacket(const struct cdrom_generic_command *cgc, bool withSense)
{
   const char *direction = cgc->data_direction == CGC_DATA_WRITE  ? "WRITE"
                           : cgc->data_direction == CGC_DATA_READ ? "READ"
                           : cgc->data_direction == CGC_DATA_NONE ? "NONE"
                                                                  : "UNKNOWN";
   Log(SG_LGPFX "SEND_PACKET: buflen %u, stat %d, data_direction %s, quiet %d, "
               "timeout %d\n",
       cgc->buflen, cgc->stat, direction, cgc->quiet, cgc->timeout);
   // This structure carries no command length, so the full packet size is printed.
   LogCdb(cgc->cmd, CDROM_PACKET_SIZE);
   if (withSense) {
      LogSense((const uint8_t *)cgc->sense);
   }
}

/* ---------------------------------------------------------------------- */

bool
CDROMHostPassThrough(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                     uint8_t *data, uint32_t *length, int direction, uint8_t *fullSense,
                     CDROMDoneFn done, void *doneData)
{
   ASSERT(drive != NULL && done != NULL && fullSense != NULL && length != NULL);
   ASSERT(CDROMHasControl(drive));

   PassThrough *pt = (PassThrough *)Util_SafeCalloc(1, sizeof *pt);
   pt->drive = drive;
   pt->done = done;
   pt->doneData = doneData;
   pt->direction = direction;
   pt->result = result;
   pt->length = length;
   // Without a buffer nothing may move, whatever length came with it.
   pt->bufferSize = data != NULL ? *length : 0;
   *length = pt->bufferSize;
   pt->data = data;
   pt->fullSense = fullSense;
   pt->fullSenseLength = SG_FULL_SENSE;
   pt->heuristic = drive->sendPacketHeuristic;
   memcpy(pt->cdb, cdb, CDROM_CDB_SIZE);
   // Byte 7 is the additional sense length, counted after the first eight bytes: 64 - 8 = 56.
   pt->sense[7] = SG_SENSE_AREA - 8;
   // SendPacketDone derives its status from the result's key, so one left by an earlier packet
   // must not survive into this request.
   CDROMClearSense(result);

   if (drive->useSGIO) {
      BuildSGIO(pt);
      AIOMgr_Ioctl(drive->controlHandle, SG_IO, &pt->u.sg, 0, SGIODone, pt);
   } else {
      BuildSendPacket(pt);
      AIOMgr_Ioctl(drive->controlHandle, CDROM_SEND_PACKET, &pt->u.cgc, 0, SendPacketDone, pt);
   }
   // True means the request was handed over, not that it succeeded; the outcome comes through
   // done. pt is not touched after submission, since the completion frees it.
   return true;
}
