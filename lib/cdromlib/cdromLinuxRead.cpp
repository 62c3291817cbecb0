/*
 * cdromLinuxRead.cpp --
 *
 *    The host back end's reads and audio: sectors through the data
 *    descriptor, READ CD (data or one audio frame), the table of contents
 *    and the sub-channel from the driver, and the audio requests.  What the
 *    driver answers is outside input too: track numbers bound the table of
 *    contents, and no answer is copied past the guest's buffer.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "cdromInt.h"
#include "cdromLinuxInt.h"
#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "url.h"
#include "util.h"

// After the library's own header: the driver's audio status macros carry
// the same values as the library's names for them.
#include <linux/cdrom.h>

/* Bytes of one audio frame. */
static const uint32_t HOST_AUDIO_FRAME = 2352;
/* The information page named when a read fails on an older kernel. */
enum { HOST_PAGE_BAD_KERNEL = 17 };

/* ---------------------------------------------------------------------- */
/* Reading sectors. */

typedef struct HostRead {
   // Lent by the caller. HostReadDone needs its path for the log line and the drive itself for the
   // presence check after a failure.
   CDROMDevice *drive;
   // The queue is handed the address of this member, so it has to live in the heap record until
   // HostReadDone runs. Its length is also what a short read is measured against.
   struct iovec iov;
   CDROMDoneFn done;
   void *doneData;
} HostRead;

/* Told once per process: the read failure may be the host kernel's. */
static void
BadKernelNotice(const char *path)
{
   // One flag for the whole process: after the first notice, later failures on this or another
   // drive go to the log alone.
   static bool shown;
   if (shown) {
      return;
   }
   shown = true;
   // The kernel version picks the text: from 2.3 on the advice for the 2.4 series is posted, below
   // that the one for 2.2 with a web page.
   if (CDROMHostKernel() >= Kernel(2, 3)) {
      Msg_Post(MSG_WARNING,
               "@&!*@*@(msg.cdrom.badkernel2.4)%s was unable to read from file \"%s\".  This "
               "problem can occur with certain CD-ROM drives on kernels 2.4.9 and 2.4.10. This "
               "problem is fixed in the Red Hat Linux kernel version 2.4.9-21 and later, and it "
               "is fixed in kernels 2.4.12 and later.\n\nTo work around this problem, you "
               "should update your Linux kernel to 2.4.9-21 on Red Hat Linux hosts or kernel "
               "2.4.12 or later on any Linux hosts. If you cannot update the kernel, you can "
               "consider changing the CD-ROM drive.",
               PRODUCT_DISPLAY_NAME, path);
   } else {
      // The string belongs to this function and is freed after the post. A NULL is replaced by an
      // empty string below, because %s must not be given a null pointer.
      char *url = URL_GetInfoURL(HOST_PAGE_BAD_KERNEL, false);
      Msg_Post(MSG_WARNING,
               "@&!*@*@(msg.cdrom.badkernel)%s was unable to read from file \"%s\". This can be "
               "caused by a Linux kernel bug and will prevent your guest operating system from "
               "properly accessing the CD-ROM drive. The kernels that are known to exhibit this "
               "problem are 2.2.16-3 and 2.2.16-22. Please see the web page \"%s\" for more "
               "information on workarounds.\n",
               PRODUCT_DISPLAY_NAME, path, url != NULL ? url : "");
      free(url);
   }
}

// Completion of the read queued by CDROMHostReadSectors. It turns the I/O result into a CD-ROM
// status, frees the record and runs the caller's completion once, last of all.
static void
HostReadDone(void *clientData, uint32_t, uint64_t bytes, AIOMgrError result)
{
   HostRead *rd = (HostRead *)clientData;
   CDROMDevice *drive = rd->drive;
   CDROMStatus status = CDROM_STATUS_OK;
   // A short read would hand the guest a buffer partly left from before.
   if (Ok(result) && bytes < rd->iov.iov_len) {
      // Made into an error before the test below so that it takes the same path as a failed read.
      // Two sectors ask for 4096 bytes; if 2048 arrive, the result becomes EIO.
      result = AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO);
   }
   if (!Ok(result)) {
      // The notice is tied to errors of the file I/O kind. The EIO made above for a short read has
      // the errno kind, so it is logged without the notice.
      if (AIOMGR_ERROR_KIND(result) == AIOMGR_KIND_FILEIO) {
         BadKernelNotice(drive->path);
      }
      Log(ATAPI_LGPFX "readv(%s) failed: %s (%d).\n", drive->path, AIOMgr_Err2String(result),
          Errno(result));
      // The drive is asked again after the failure: with a disc in place the guest learns of an
      // illegal mode, without one that the medium is missing.
      status = CDROMHostIsPresent(drive) ? CDROM_STATUS_ILLEGAL_MODE : CDROM_STATUS_NO_MEDIUM;
   }
   // The completion and its argument are taken out before the record is freed. Nothing of rd or
   // the drive may be used after done, since the completion can end the command that kept the
   // drive record alive.
   CDROMDoneFn done = rd->done;
   void *doneData = rd->doneData;
   free(rd);
   done(status, doneData);
}

// Starts one asynchronous read. Without a data handle done runs before this function returns, so a
// caller must not touch its own request after the call. The fields of the vector are copied into
// the record, but the buffer it points to has to stay valid until done.
void
CDROMHostReadSectors(CDROMDevice *drive, const CDROMIOVector *vector, CDROMDoneFn done,
                void *doneData)
{
   ASSERT(vector->numSectors != 0);
   if (drive->dataHandle == NULL) {
      done(CDROM_STATUS_NO_MEDIUM, doneData);
      return;
   }
   HostRead *rd = (HostRead *)Util_SafeCalloc(1, sizeof *rd);
   rd->drive = drive;
   rd->iov.iov_base = vector->buffer;
   rd->iov.iov_len = (size_t)vector->numSectors * CDROM_SECTOR_SIZE;
   rd->done = done;
   rd->doneData = doneData;
   // The sector number is widened before the multiplication: at 2048 bytes a sector, sector
   // 2097152 lies at 4 GiB, which would wrap to 0 in 32 bits.
   AIOMgr_Queue(drive->dataHandle, &rd->iov, 1, 0,
                (uint64_t)vector->startSector * CDROM_SECTOR_SIZE, rd->iov.iov_len, 0,
                HostReadDone, rd);
}

/* ---------------------------------------------------------------------- */
/* Audio. */

void
CDROMHostStopAudio(CDROMDevice *drive, CDROMDoneFn done, void *doneData)
{
   // The data descriptor is closed first. The stop then goes through the control descriptor if the
   // drive has one; otherwise the medium is opened again and the request uses the data descriptor.
   // All paths complete with OK, so a failed stop is logged and does not hold up the command
   // waiting for it.
   CDROMHostCloseData(drive);
   AIOMgrError e;
   if (CDROMHasControl(drive)) {
      e = CDROMHostControl(drive, CDROMSTOP, NULL);
   } else {
      if (CDROMHostOpenMedium(drive) == CDROM_STATUS_NO_MEDIUM || drive->dataHandle == NULL) {
         Log(ATAPI_LGPFX "Unable to issue STOP command.\n");
         done(CDROM_STATUS_OK, doneData);
         return;
      }
      e = CDROMHostData(drive, CDROMSTOP, NULL);
   }
   if (Ok(e)) {
      // Set on success alone. After a failure the record still says that audio plays, and
      // CDROM_Command will try the stop again before the next command that needs it.
      drive->audioStatus = CDROM_AUDIO_NONE;
   } else {
      Log(ATAPI_LGPFX "CDROMSTOP failed: %s (%d).\n", AIOMgr_Err2String(e), Errno(e));
   }
   done(CDROM_STATUS_OK, doneData);
}

void
CDROMHostPauseResume(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, CDROMDoneFn done,
                void *doneData)
{
   // Bit 0 of byte 8 chooses between the two requests: 1 resumes, 0 pauses.
   bool resume = (cdb[8] & 1) != 0;
   AIOMgrError e = CDROMHostData(drive, resume ? CDROMRESUME : CDROMPAUSE, NULL);
   // A resume counts as playing on any result that is not an error, while a pause is recorded only
   // when the driver answers 0.
   if (Ok(e) && resume) {
      drive->audioStatus = CDROM_AUDIO_PLAYING;
   } else if (Ok(e) && Value(e) == 0) {
      drive->audioStatus = CDROM_AUDIO_PAUSED;
   }
   if (!Ok(e)) {
      if (resume) {
         Log(ATAPI_LGPFX "RESUME failed: %s (%d).\n", AIOMgr_Err2String(e), Errno(e));
      }
      // The failure travels in the sense data; the completion below still reports OK, and
      // BackEndDone passes that status on unchanged.
      CDROMSetSense(result, CDROM_SENSE_ABORTED_COMMAND, CDROM_ASC_PLAY_ABORTED);
   }
   done(CDROM_STATUS_OK, doneData);
}

static void
PlayMSF(CDROMDevice *drive, const struct cdrom_msf *msf, CDROMResult *result, bool logFailure)
{
   // The caller's structure is const and the driver request takes a writable pointer, hence the
   // local copy.
   struct cdrom_msf arg = *msf;
   AIOMgrError e = CDROMHostData(drive, CDROMPLAYMSF, &arg);
   // Three outcomes: 0 records that audio plays, an error sets the sense, and another value that
   // is not an error leaves both the audio status and the sense as they were.
   if (Ok(e) && Value(e) == 0) {
      drive->audioStatus = CDROM_AUDIO_PLAYING;
   } else if (!Ok(e)) {
      if (logFailure) {
         Log(ATAPI_LGPFX "CDROMPLAYMSF failed: %s (%d).\n", AIOMgr_Err2String(e), Errno(e));
      }
      CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_ILLEGAL_MODE);
   }
}

void
CDROMHostPlayAudio(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, CDROMDoneFn done,
              void *doneData)
{
   uint32_t length = CDROMGet16(cdb + 7);
   // A length of zero asks for nothing to be played and succeeds without a request to the driver,
   // so the audio status stays as it was.
   if (length != 0) {
      uint32_t start = CDROMGet32(cdb + 2);
      struct cdrom_msf msf = {};
      CDROMPutMSF(start, &msf.cdmsf_min0, &msf.cdmsf_sec0, &msf.cdmsf_frame0);
      // The driver's request takes minute, second and frame, so both ends are converted. Start
      // 1000 with length 500 gives the conversions of blocks 1000 and 1500.
      CDROMPutMSF(start + length, &msf.cdmsf_min1, &msf.cdmsf_sec1, &msf.cdmsf_frame1);
      PlayMSF(drive, &msf, result, false);
   }
   done(CDROM_STATUS_OK, doneData);
}

void
CDROMHostPlayAudioMSF(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, CDROMDoneFn done,
                 void *doneData)
{
   if (cdb[3] == 0xFF && cdb[4] == 0xFF && cdb[5] == 0xFF) {
      CDROMNotImplemented(cdb, result, 0);   // play from the current position
   } else {
      // The initialiser follows the member order of the structure: packet bytes 3 to 5 are the
      // start and 6 to 8 the end, each as minute, second and frame, so no conversion is needed.
      struct cdrom_msf msf = {cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8]};
      PlayMSF(drive, &msf, result, true);
   }
   done(CDROM_STATUS_OK, doneData);
}

/* ---------------------------------------------------------------------- */
/* READ TOC and READ SUB-CHANNEL. */

/* One descriptor of the table of contents from the driver, or false. */
static bool
PutTOCEntry(CDROMDevice *drive, uint8_t track, bool msf, uint8_t *p)
{
   struct cdrom_tocentry entry = {};
   entry.cdte_track = track;
   entry.cdte_format = msf ? CDROM_MSF : CDROM_LBA;
   // On failure the eight bytes at p are left untouched, and the callers give up the whole table
   // instead of sending a partial one.
   if (!Ok(CDROMHostData(drive, CDROMREADTOCENTRY, &entry))) {
      return false;
   }
   p[0] = 0x00;
   // The address type goes in the high half and the control bits in the low half: type 1 with
   // control 4 gives 0x14.
   p[1] = (uint8_t)((entry.cdte_adr & 0xF) << 4 | (entry.cdte_ctrl & 0xF));
   p[2] = track;
   p[3] = 0x00;
   if (msf) {
      p[4] = 0x00;
      p[5] = entry.cdte_addr.msf.minute;
      p[6] = entry.cdte_addr.msf.second;
      p[7] = entry.cdte_addr.msf.frame;
   } else {
      CDROMPut32(p + 4, (uint32_t)entry.cdte_addr.lba);
   }
   return true;
}

void
CDROMHostReadTOC(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
            uint32_t allocationLength)
{
   // The answer is built in full on the stack and copied in one place at the end. An error return
   // leaves the guest's buffer alone and the reason in the sense; the caller finishes the command.
   int format = CDROMTOCFormat(cdb);
   bool msf = (cdb[1] & 2) != 0;
   // At most tracks 1 to 255 and the lead-out, whatever the driver says.
   uint8_t answer[4 + 256 * 8] = {0};
   size_t count = 4;
   struct cdrom_tochdr header = {};

   switch (format) {
   case 0: {
      if (!Ok(CDROMHostData(drive, CDROMREADTOCHDR, &header))) {
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT);
         return;
      }
      answer[2] = header.cdth_trk0;
      answer[3] = header.cdth_trk1;
      // The listing starts at the later of the disc's first track and the one the guest asked for.
      // On a disc with tracks 1 to 12 and a request for 5, tracks 5 to 12 and the lead-out give
      // nine descriptors.
      unsigned first = header.cdth_trk0 > cdb[6] ? header.cdth_trk0 : cdb[6];
      // 0xAA is the number of the lead-out, which is added after the loop. The bound also limits
      // the size: tracks 0 to 169 and the lead-out need 4 + 171 * 8 = 1372 bytes. A request
      // starting at 0xAA skips the loop and gets the lead-out alone.
      for (unsigned track = first; track <= header.cdth_trk1 && track < 0xAA; track++) {
         if (!PutTOCEntry(drive, (uint8_t)track, msf, answer + count)) {
            CDROMSetSense(result, CDROM_SENSE_NOT_READY, 0);
            return;
         }
         count += 8;
      }
      if (!PutTOCEntry(drive, CDROM_LEADOUT, msf, answer + count)) {
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, 0);
         return;
      }
      count += 8;
      break;
   }
   case 1: {
      struct cdrom_multisession ms = {};
      // The driver accepts this request only with one of its two address formats set; the zero
      // from the initialiser is neither.
      ms.addr_format = CDROM_LBA;
      if (!Ok(CDROMHostData(drive, CDROMMULTISESSION, &ms))) {
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT);
         return;
      }
      if (ms.xa_flag) {
         Log(ATAPI_LGPFX "Multisession disc present, but only reporting one session.\n");
      }
      // First and last session are both given as 1, whatever the multisession request returned,
      // followed by one descriptor for the disc's first track.
      answer[2] = 1;
      answer[3] = 1;
      if (!Ok(CDROMHostData(drive, CDROMREADTOCHDR, &header))) {
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT);
         return;
      }
      if (!PutTOCEntry(drive, header.cdth_trk0, msf, answer + count)) {
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, 0);
         return;
      }
      count += 8;
      break;
   }
   case 2:
      CDROMNotImplemented(cdb, result, 0);
      return;
   default:
      CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD);
      return;
   }

   // The length field does not count its own two bytes, and it states the full size even if the
   // guest's buffer cuts the copy short. Nine descriptors make 76 bytes, so the field holds 74.
   CDROMPut16(answer, (uint16_t)(count - 2));
   CDROMCopyAnswer(result, data, answer, (uint32_t)count, allocationLength);
}

static void
PutAddress(uint8_t *p, const union cdrom_addr *address, bool msf)
{
   // The driver fills the union in the format that was requested, so msf has to be the same flag
   // that set the format of the request.
   if (msf) {
      p[0] = 0x00;
      p[1] = address->msf.minute;
      p[2] = address->msf.second;
      p[3] = address->msf.frame;
   } else {
      CDROMPut32(p, (uint32_t)address->lba);
   }
}

void
CDROMHostReadSubChannel(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
                   uint32_t allocationLength, CDROMDoneFn done, void *doneData)
{
   // Only format 1, the current position, is answered. The others get the one-time notice and an
   // illegal request in the sense.
   if (cdb[3] != 1) {
      Log(ATAPI_LGPFX "We don't do subchannel requests of type %#x\n", cdb[3]);
      CDROMNotImplemented(cdb, result, 0);
      done(CDROM_STATUS_OK, doneData);
      return;
   }
   bool msf = (cdb[1] & 2) != 0;
   struct cdrom_subchnl sub = {};
   sub.cdsc_format = msf ? CDROM_MSF : CDROM_LBA;
   if (!Ok(CDROMHostData(drive, CDROMSUBCHNL, &sub))) {
      CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT);
      done(CDROM_STATUS_OK, doneData);
      return;
   }
   // The record takes over what the drive reports, so a play that has ended by itself is noticed
   // here and CDROM_Command no longer stops audio before the next command.
   drive->audioStatus = sub.cdsc_audiostatus;

   uint8_t answer[16] = {0};
   answer[1] = sub.cdsc_audiostatus;
   uint32_t count = 4;
   uint32_t n = CDROMGet16(cdb + 7);
   n = n < allocationLength ? n : allocationLength;
   // The position block is added when bit 6 of byte 2 asks for it and the guest did not ask for
   // exactly the four header bytes. With room for 16 bytes both parts are sent; with a length of 4
   // just the header.
   if ((cdb[2] & 0x40) && n != 4) {
      // Address types above 3 are reported as 1; 0 to 3 go through unchanged.
      uint8_t adr = sub.cdsc_adr > 3 ? 1 : sub.cdsc_adr;
      answer[4] = 0x01;
      answer[5] = (uint8_t)(adr << 4 | (sub.cdsc_ctrl & 0xF));
      answer[6] = sub.cdsc_trk;
      answer[7] = sub.cdsc_ind;
      PutAddress(answer + 8, &sub.cdsc_absaddr, msf);
      PutAddress(answer + 12, &sub.cdsc_reladdr, msf);
      count = 16;
   }
   CDROMCopyAnswer(result, data, answer, count, n);
   done(CDROM_STATUS_OK, doneData);
}

/* ---------------------------------------------------------------------- */
/* READ CD. */

typedef struct HostReadCD {
   // Belongs to the caller of CDROMHostReadCD and has to stay valid until the completion, which
   // writes the transfer count or the sense into it.
   CDROMResult *result;
   CDROMIOVector vector;
   // The argument of the audio request. The driver gets its address, so it lives in this record
   // until ReadAudioDone.
   struct cdrom_read_audio audio;
   CDROMDoneFn done;
   void *doneData;
} HostReadCD;

static void
FinishReadCD(HostReadCD *rc, CDROMStatus status)
{
   CDROMDoneFn done = rc->done;
   void *doneData = rc->doneData;
   free(rc);
   done(status, doneData);
}

static void
ReadCDDataDone(CDROMStatus status, void *data)
{
   HostReadCD *rc = (HostReadCD *)data;
   // Sector reads answer with a bare status, so the sense is filled in here. The transfer count is
   // set on success alone and is one sector, matching the single sector requested.
   CDROMStatus mapped = CDROMMapStatus(rc->result, status);
   if (mapped == CDROM_STATUS_OK) {
      rc->result->transferCount = CDROM_SECTOR_SIZE;
   }
   FinishReadCD(rc, mapped);
}

static void
ReadAudioDone(void *clientData, uint32_t, uint64_t bytes, AIOMgrError result)
{
   HostReadCD *rc = (HostReadCD *)clientData;
   if (Ok(result)) {
      // The count is capped at the one frame that the buffer was checked for. 2352 also fits the
      // 16-bit transfer count.
      uint64_t count = bytes <= HOST_AUDIO_FRAME ? bytes : HOST_AUDIO_FRAME;
      if (count != HOST_AUDIO_FRAME) {
         Log(ATAPI_LGPFX "CDROMREADAUDIO processed %Lu bytes.\n", (unsigned long long)count);
         NOT_TESTED();
      }
      rc->result->transferCount = (uint16_t)count;
   } else {
      Log(ATAPI_LGPFX "CDROMREADAUDIO Failed: %s (%d).\n", AIOMgr_Err2String(result),
          Errno(result));
      CDROMSetSense(rc->result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_ILLEGAL_MODE);
   }
   FinishReadCD(rc, CDROM_STATUS_OK);
}

void
CDROMHostReadCD(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
                  uint32_t bufferLength, bool msf, CDROMDoneFn done, void *doneData)
{
   int64_t start;
   int64_t length;
   CDROMReadCDRange(cdb, msf, &start, &length);
   // Tested before the sign check, so an empty range succeeds whatever its start is.
   if (length == 0) {
      done(CDROM_STATUS_OK, doneData);
      return;
   }
   // The range is computed in signed 64-bit numbers so that a negative start or length can be
   // refused here, before the casts to 32 bits further down.
   if (length < 0 || start < 0) {
      CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD);
      done(CDROM_STATUS_CHECK_CONDITION, doneData);
      return;
   }
   if ((cdb[10] & 7) != 0) {
      CDROMNotImplemented(cdb, result, 0);   // sub-channel data
      done(CDROM_STATUS_CHECK_CONDITION, doneData);
      return;
   }

   // Bits 2 to 4 of byte 1 hold the expected sector type and byte 9 says which parts of the sector
   // are wanted. Together they choose the path: byte 1 of 0x04 is type 1, and with flags 0xF8 it
   // becomes an audio read.
   int type = (cdb[1] >> 2) & 7;
   uint8_t flags = cdb[9];
   bool audio = false;
   switch (type) {
   case 0:
      if (flags == 0x10) {
         Log(ATAPI_LGPFX "Format is User Data only, hoping we have a data CD\n");
      } else if (flags == 0xF8) {
         Log(ATAPI_LGPFX "Passing READ_CD to READ_CDDA (was 1997)\n");
         audio = true;
      } else {
         CDROMNotImplemented(cdb, result, 1692);
         done(CDROM_STATUS_CHECK_CONDITION, doneData);
         return;
      }
      break;
   case 1:
      if (flags != 0xF8) {
         Log(ATAPI_LGPFX "Read CDDA with unexpected format %#x\n", flags);
         CDROMNotImplemented(cdb, result, 2938);
         done(CDROM_STATUS_CHECK_CONDITION, doneData);
         return;
      }
      audio = true;
      break;
   case 2:
      if (flags != 0x10) {
         CDROMNotImplemented(cdb, result, 0);
         done(CDROM_STATUS_CHECK_CONDITION, doneData);
         return;
      }
      break;
   default:
      Log(ATAPI_LGPFX "Received READ_CD%s Type: %d Sector: %d Length: %d Flags %#x\n",
          msf ? "_MSF" : "", type, (int)start, (int)length, flags);
      // Types 3 to 5 get the one-time notice about an unsupported command; 6 and 7 are refused as
      // an invalid field without it.
      if (type <= 5) {
         CDROMNotImplemented(cdb, result, 0);
         done(CDROM_STATUS_OK, doneData);
      } else {
         CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD);
         done(CDROM_STATUS_CHECK_CONDITION, doneData);
      }
      return;
   }

   // The frame or sector goes straight into the guest's buffer: it must fit.
   uint32_t need = audio ? HOST_AUDIO_FRAME : (uint32_t)CDROM_SECTOR_SIZE;
   if (bufferLength < need) {
      NOT_TESTED();
      CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_INVALID_FIELD);
      done(CDROM_STATUS_CHECK_CONDITION, doneData);
      return;
   }

   HostReadCD *rc = (HostReadCD *)Util_SafeCalloc(1, sizeof *rc);
   rc->result = result;
   rc->done = done;
   rc->doneData = doneData;
   if (!audio) {
      rc->vector.startSector = (uint32_t)start;
      rc->vector.numSectors = 1;   // the first sector of the range only
      rc->vector.buffer = data;
      // From here the record belongs to the read, which may already have completed and freed it on
      // return.
      CDROMHostReadSectors(drive, &rc->vector, ReadCDDataDone, rc);
      return;
   }
   rc->audio.addr.lba = (int)start;
   rc->audio.addr_format = CDROM_LBA;
   // One frame per command, as on the data path, whatever length the guest gave; the size check
   // above covers just this one.
   rc->audio.nframes = 1;
   rc->audio.buf = data;
   if (drive->dataHandle == NULL) {
      // The completion is called directly so that the record is freed and the sense set on the
      // same path as for a failure from the driver.
      ReadAudioDone(rc, 0, 0, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOMEDIUM));
      return;
   }
   AIOMgr_Ioctl(drive->dataHandle, CDROMREADAUDIO, &rc->audio, 0, ReadAudioDone, rc);
}
