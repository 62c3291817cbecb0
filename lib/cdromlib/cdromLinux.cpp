/*
 * cdromLinux.cpp --
 *
 *    The host back end: a CD-ROM drive of this Linux machine.  Sectors are
 *    read through a data descriptor; everything else goes through the
 *    Uniform CD-ROM Driver's control requests on a second, control
 *    descriptor.  Both are opened through the I/O manager under the back
 *    end the options name for host drives; the connect-time checks (the
 *    verifying open and its requests, the kernel version, the raw check)
 *    go through the device layer, so a simulated drive can stand for the
 *    host's.
 *
 *    What the driver answers is outside input too: track numbers bound the
 *    table of contents, and no answer is copied past the guest's buffer.
 */

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "cdromInt.h"
#include "diskLibDevice.h"
#include "err.h"
#include "fileIO.h"
#include "hostDeviceInfo.h"
#include "hostinfo.h"
#include "id.h"
#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "timeutil.h"
#include "url.h"
#include "util.h"

// After the library's own header: the driver's audio status macros carry
// the same values as the library's names for them.
#include <linux/cdrom.h>
#include <linux/fs.h>

#define ATAPI_LGPFX "ATAPI_CDROM: "

/* The capacity reported when the device cannot tell, and the most reported. */
static const uint32_t HOST_DEFAULT_BLOCKS = 4173332;
/* Frames of the two-second pregap before track 1. */
static const uint32_t HOST_PREGAP_FRAMES = 150;
/* Bytes of one audio frame. */
static const uint32_t HOST_AUDIO_FRAME = 2352;
/* Information pages named in user messages. */
enum { HOST_PAGE_BAD_KERNEL = 17, HOST_PAGE_NO_RAW = 33 };

/* ---------------------------------------------------------------------- */
/* The clock, the kernel and the requests. */

static uint32_t
MonotonicSeconds(void)
{
   return (uint32_t)(TimeUtil_MonotonicMs() / 1000);
}

static CDROMClockFn gClock = MonotonicSeconds;

uint32_t
CDROMNowSeconds(void)
{
   return gClock();
}

void
CDROMSetClockForTest(CDROMClockFn clock)
{
   gClock = clock != NULL ? clock : MonotonicSeconds;
}

/* The kernel as major * 4096 + minor. */
static int
KernelCode(void)
{
   return Device_OSVersion(0) * 4096 + Device_OSVersion(1);
}

static int
Kernel(int major, int minor)
{
   return major * 4096 + minor;
}

/* A request argument that is a number (a slot, option flags). */
static void *
Arg(uintptr_t value)
{
   return (void *)value;
}

static void *const kCurrentSlot = Arg(CDSL_CURRENT);

static bool
Ok(AIOMgrError e)
{
   return AIOMGR_ERROR_KIND(e) == AIOMGR_KIND_SUCCESS;
}

/* The request's return value of a successful code. */
static uint32_t
Value(AIOMgrError e)
{
   return (uint32_t)e >> 4;
}

static int
Errno(AIOMgrError e)
{
   return AIOMGR_ERROR_KIND(e) == AIOMGR_KIND_ERRNO ? AIOMGR_ERROR_ERRNO(e) : -1;
}

/* A control request on `handle`; no descriptor answers as no medium does. */
static AIOMgrError
Request(AIOMgrHandle *handle, unsigned long request, void *argument)
{
   if (handle == NULL || handle == CDROM_CONTROL_REOPEN) {
      return AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOMEDIUM);
   }
   return AIOMgr_IoctlSimple(handle, request, argument);
}

static AIOMgrError
Control(CDROMDevice *drive, unsigned long request, void *argument)
{
   return Request(drive->controlHandle, request, argument);
}

static AIOMgrError
Data(CDROMDevice *drive, unsigned long request, void *argument)
{
   return Request(drive->dataHandle, request, argument);
}

static AIOMgrError
OpenDevice(const CDROMDevice *drive, int access, AIOMgrHandle **handle)
{
   char *path = Hostinfo_RootedPath(drive->path);
   AIOMgrError err =
      AIOMgr_Open(handle, path, access, FILEIO_OPEN, CDROMOptions()->hostAIOManager);
   free(path);
   return err;
}

static AIOMgrError
OpenControl(CDROMDevice *drive)
{
   AIOMgrHandle *handle = NULL;
   AIOMgrError err = OpenDevice(drive,
                                FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_NONBLOCK |
                                   FILEIO_OPEN_PRIVILEGED | FILEIO_OPEN_PRIVILEGED_IOCTL,
                                &handle);
   drive->controlHandle = Ok(err) ? handle : NULL;
   return err;
}

static void
CloseControl(CDROMDevice *drive)
{
   if (CDROMHasControl(drive)) {
      AIOMgr_Close(drive->controlHandle);
   }
   drive->controlHandle = NULL;
}

static void
CloseData(CDROMDevice *drive)
{
   if (drive->dataHandle != NULL) {
      AIOMgr_Close(drive->dataHandle);
      drive->dataHandle = NULL;
   }
   drive->opened = 0;
}

/* ---------------------------------------------------------------------- */
/* The "no medium" period. */

static bool
InNoMediumPeriod(const CDROMDevice *drive, uint32_t now, uint32_t *remaining)
{
   if (drive->noMediumSince == 0) {
      return false;
   }
   uint32_t passed = now - drive->noMediumSince;
   if (passed >= drive->statusCacheSeconds) {
      return false;
   }
   if (remaining != NULL) {
      *remaining = drive->statusCacheSeconds - passed;
   }
   return true;
}

static void
RememberNoMedium(CDROMDevice *drive, uint32_t now)
{
   drive->noMediumSince = now != 0 ? now : 1;   // 0 means "none"
}

/* CDROM_DRIVE_STATUS on the control descriptor: -1 when it cannot answer. */
static int
DriveStatus(CDROMDevice *drive)
{
   if (!CDROMHasControl(drive)) {
      return -1;
   }
   AIOMgrError e = Control(drive, CDROM_DRIVE_STATUS, kCurrentSlot);
   return Ok(e) ? (int)Value(e) : -1;
}

static bool
NoDisc(int driveStatus)
{
   return driveStatus == CDS_NO_DISC || driveStatus == CDS_TRAY_OPEN ||
          driveStatus == CDS_DRIVE_NOT_READY;
}

/* ---------------------------------------------------------------------- */
/* Acquire, release, close, open. */

static void
UnlockDoor(CDROMDevice *drive)
{
   AIOMgrError e = Control(drive, CDROM_LOCKDOOR, Arg(0));
   if (!Ok(e)) {
      Log(ATAPI_LGPFX "LOCKDOOR failed: %s (%d).\n", AIOMgr_Err2String(e), Errno(e));
   }
}

static bool
Acquire(CDROMDevice *drive)
{
   if (!CDROMHasControl(drive)) {
      AIOMgrError err = OpenControl(drive);
      if (!Ok(err)) {
         Log(ATAPI_LGPFX "Failed to reopen CDROM '%s' for ioctls: %s (%d).\n", drive->path,
             AIOMgr_Err2String(err), Errno(err));
         return false;
      }
   }
   AIOMgrError e = Control(drive, CDROM_CLEAR_OPTIONS, Arg(drive->savedOptions));
   if (!Ok(e)) {
      Log(ATAPI_LGPFX "Failed to clear flags: %#x: %s (%d).\n", drive->savedOptions,
          AIOMgr_Err2String(e), Errno(e));
   } else {
      UnlockDoor(drive);
   }
   return true;
}

static void
HostAcquire(CDROMDevice *drive)
{
   Acquire(drive);
}

static void
HostRelease(CDROMDevice *drive)
{
   if (CDROMHasControl(drive)) {
      AIOMgrError e = Control(drive, CDROM_SET_OPTIONS, Arg(drive->savedOptions));
      if (!Ok(e)) {
         Log(ATAPI_LGPFX "Unable to restore flags %#x: %s (%d).\n", drive->savedOptions,
             AIOMgr_Err2String(e), Errno(e));
      }
   }
   CloseControl(drive);
}

static void
HostClose(CDROMDevice *drive)
{
   if (drive->locked) {
      NOT_TESTED();   // a locked drive closed
   }
   CloseData(drive);
   if (CDROMHasControl(drive)) {
      UnlockDoor(drive);
   }
}

/* Makes the medium usable: OK, NO_MEDIUM or MEDIUM_CHANGED. */
static CDROMStatus
OpenMedium(CDROMDevice *drive)
{
   if (drive->locked && !drive->opened) {
      Log(CDROM_LGPFX "Opening CDROM when already locked \n");
   }
   if (drive->opened) {
      if (drive->dataHandle != NULL) {
         return CDROM_STATUS_OK;
      }
      drive->opened = 0;
      return CDROM_STATUS_NO_MEDIUM;
   }
   if (CDROMHasControl(drive)) {
      // A failed status request tells nothing: opening the medium decides.
      if (NoDisc(DriveStatus(drive))) {
         return CDROM_STATUS_NO_MEDIUM;
      }
      AIOMgrError e = Control(drive, CDROM_MEDIA_CHANGED, kCurrentSlot);
      if (Ok(e) && Value(e) == 1) {
         return CDROM_STATUS_MEDIUM_CHANGED;   // the next command opens
      }
   }
   AIOMgrHandle *handle = NULL;
   AIOMgrError err =
      OpenDevice(drive, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_PRIVILEGED, &handle);
   if (!Ok(err) || handle == NULL) {
      drive->dataHandle = NULL;
      drive->opened = 0;
      return CDROM_STATUS_NO_MEDIUM;
   }
   drive->dataHandle = handle;
   drive->opened = 1;
   return CDROM_STATUS_OK;
}

static void
HostOpen(CDROMDevice *drive, CDROMDoneFn done, void *doneData)
{
   done(OpenMedium(drive), doneData);
}

/* ---------------------------------------------------------------------- */
/* Presence and emptiness. */

static bool
HostIsEmpty(CDROMDevice *drive)
{
   return InNoMediumPeriod(drive, CDROMNowSeconds(), NULL);
}

static bool
HostIsPresent(CDROMDevice *drive)
{
   uint32_t now = CDROMNowSeconds();
   if (InNoMediumPeriod(drive, now, NULL)) {
      return false;
   }
   int status = DriveStatus(drive);
   if (NoDisc(status)) {
      RememberNoMedium(drive, now);
      return false;
   }
   if (status == CDS_DISC_OK) {
      drive->noMediumSince = 0;
      return true;
   }
   struct cdrom_tochdr header = {};
   AIOMgrError e = Data(drive, CDROMREADTOCHDR, &header);
   if (!Ok(e)) {
      RememberNoMedium(drive, now);
      return false;
   }
   uint32_t value = Value(e);
   if (value != 0) {
      if (((value >> 24) & 0xF) == 2) {
         Log("CDROM_present -- not!\n");
      } else {
         Log("CDROM_present: Unexpected return value %#x\n", value);
      }
      RememberNoMedium(drive, now);
      return false;
   }
   drive->noMediumSince = 0;
   return true;
}

/* ---------------------------------------------------------------------- */
/* Reading sectors. */

typedef struct HostRead {
   CDROMDevice *drive;
   struct iovec iov;
   CDROMDoneFn done;
   void *doneData;
} HostRead;

/* Told once per process: the read failure may be the host kernel's. */
static void
BadKernelNotice(const char *path)
{
   static bool shown;
   if (shown) {
      return;
   }
   shown = true;
   if (KernelCode() >= Kernel(2, 3)) {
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

static void
HostReadDone(void *clientData, uint32_t, uint64_t bytes, AIOMgrError result)
{
   HostRead *rd = (HostRead *)clientData;
   CDROMDevice *drive = rd->drive;
   CDROMStatus status = CDROM_STATUS_OK;
   // A short read would hand the guest a buffer partly left from before.
   if (Ok(result) && bytes < rd->iov.iov_len) {
      result = AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO);
   }
   if (!Ok(result)) {
      if (AIOMGR_ERROR_KIND(result) == AIOMGR_KIND_FILEIO) {
         BadKernelNotice(drive->path);
      }
      Log(ATAPI_LGPFX "readv(%s) failed: %s (%d).\n", drive->path, AIOMgr_Err2String(result),
          Errno(result));
      status = HostIsPresent(drive) ? CDROM_STATUS_ILLEGAL_MODE : CDROM_STATUS_NO_MEDIUM;
   }
   CDROMDoneFn done = rd->done;
   void *doneData = rd->doneData;
   free(rd);
   done(status, doneData);
}

static void
HostReadSectors(CDROMDevice *drive, const CDROMIOVector *vector, CDROMDoneFn done,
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
   AIOMgr_Queue(drive->dataHandle, &rd->iov, 1, 0,
                (uint64_t)vector->startSector * CDROM_SECTOR_SIZE, rd->iov.iov_len, 0,
                HostReadDone, rd);
}

/* ---------------------------------------------------------------------- */
/* TEST UNIT READY. */

static void
HostTestUnitReady(CDROMDevice *drive, const uint8_t *, CDROMResult *result, CDROMDoneFn done,
                  void *doneData)
{
   uint32_t now = CDROMNowSeconds();
   uint32_t remaining = 0;
   if (InNoMediumPeriod(drive, now, &remaining)) {
      Log(CDROM_LGPFX "Status cached (ttl=%ld seconds)\n", (long)remaining);
      CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT);
      done(CDROM_STATUS_OK, doneData);
      return;
   }

   bool discSeen = false;
   bool changed = false;
   int status = DriveStatus(drive);
   if (NoDisc(status)) {
      CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT);
      RememberNoMedium(drive, now);
      done(CDROM_STATUS_OK, doneData);
      return;
   }
   if (status == CDS_DISC_OK) {
      discSeen = true;
      AIOMgrError e = Control(drive, CDROM_MEDIA_CHANGED, kCurrentSlot);
      changed = Ok(e) && Value(e) == 1;
   }

   if (changed) {
      if (drive->mediaChangeWorkaround) {
         HostRelease(drive);
      }
      HostClose(drive);
      OpenMedium(drive);
      if (drive->locked) {
         drive->backEnd->lockDoor(drive, true, CDROMIgnoreDone, NULL);
      }
      if (drive->mediaChangeWorkaround) {
         Acquire(drive);
      }
   }
   CDROMMapStatus(result, OpenMedium(drive));

   bool asked = false;
   bool answered = false;
   uint8_t audio = 0;
   if (drive->dataHandle != NULL) {
      struct cdrom_subchnl sub = {};
      sub.cdsc_format = CDROM_MSF;
      AIOMgrError e = Data(drive, CDROMSUBCHNL, &sub);
      asked = true;
      answered = Ok(e) && Value(e) == 0;
      if (answered) {
         audio = sub.cdsc_audiostatus;
      } else if (discSeen) {
         answered = true;
         audio = 0;
      }
   }

   if (changed) {
      CDROMSetSense(result, CDROM_SENSE_UNIT_ATTENTION, CDROM_ASC_MEDIUM_CHANGED);
      drive->noMediumSince = 0;
   } else if (asked && !answered) {
      CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT);
      RememberNoMedium(drive, now);
   } else {
      result->ascq = audio;
      drive->noMediumSince = 0;
   }
   done(CDROM_STATUS_OK, doneData);
}

/* ---------------------------------------------------------------------- */
/* Medium type and capacity. */

static uint8_t
HostMediumType(CDROMDevice *drive)
{
   if (!CDROMHasControl(drive)) {
      return 0;
   }
   AIOMgrError e = Control(drive, CDROM_DISC_STATUS, kCurrentSlot);
   if (!Ok(e)) {
      return 0;
   }
   switch (Value(e)) {
   case CDS_AUDIO:
      return 2;
   case CDS_DATA_1:
   case CDS_DATA_2:
      return 1;
   case CDS_XA_2_1:
   case CDS_XA_2_2:
      return 4;
   case CDS_MIXED:
      return 3;
   case CDS_NO_DISC:
      Log(ATAPI_LGPFX "In CDROMHost_type() with no disc?\n");
      return CDROM_MEDIUM_DOOR_CLOSED_EMPTY;
   default:
      return 0;
   }
}

static bool
HostReadCapacity(CDROMDevice *drive, uint32_t *blockSize, uint32_t *blockCount)
{
   uint64_t blocks = HOST_DEFAULT_BLOCKS;
   if (CDROMHasControl(drive)) {
      unsigned long sectors = 0;
      if (Ok(Control(drive, BLKGETSIZE, &sectors))) {
         blocks = sectors / 4;
      }
   }
   if (blocks == 0) {
      // No whole block: there is no last block to name.
      *blockSize = 0;
      *blockCount = 0;
      return false;
   }
   *blockSize = CDROM_SECTOR_SIZE;
   *blockCount = (uint32_t)(blocks < HOST_DEFAULT_BLOCKS ? blocks : HOST_DEFAULT_BLOCKS);
   return true;
}

/* ---------------------------------------------------------------------- */
/* Audio. */

static void
PutMSF(uint32_t frames, uint8_t *minute, uint8_t *second, uint8_t *frame)
{
   uint32_t x = frames & 0xFFFFFF;
   *minute = (uint8_t)(x / 4500);
   *second = (uint8_t)(x % 4500 / 75);
   *frame = (uint8_t)(x % 75);
}

static void
HostStopAudio(CDROMDevice *drive, CDROMDoneFn done, void *doneData)
{
   CloseData(drive);
   AIOMgrError e;
   if (CDROMHasControl(drive)) {
      e = Control(drive, CDROMSTOP, NULL);
   } else {
      if (OpenMedium(drive) == CDROM_STATUS_NO_MEDIUM || drive->dataHandle == NULL) {
         Log(ATAPI_LGPFX "Unable to issue STOP command.\n");
         done(CDROM_STATUS_OK, doneData);
         return;
      }
      e = Data(drive, CDROMSTOP, NULL);
   }
   if (Ok(e)) {
      drive->audioStatus = CDROM_AUDIO_NONE;
   } else {
      Log(ATAPI_LGPFX "CDROMSTOP failed: %s (%d).\n", AIOMgr_Err2String(e), Errno(e));
   }
   done(CDROM_STATUS_OK, doneData);
}

static void
HostPauseResume(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, CDROMDoneFn done,
                void *doneData)
{
   bool resume = (cdb[8] & 1) != 0;
   AIOMgrError e = Data(drive, resume ? CDROMRESUME : CDROMPAUSE, NULL);
   if (Ok(e) && resume) {
      drive->audioStatus = CDROM_AUDIO_PLAYING;
   } else if (Ok(e) && Value(e) == 0) {
      drive->audioStatus = CDROM_AUDIO_PAUSED;
   }
   if (!Ok(e)) {
      if (resume) {
         Log(ATAPI_LGPFX "RESUME failed: %s (%d).\n", AIOMgr_Err2String(e), Errno(e));
      }
      CDROMSetSense(result, CDROM_SENSE_ABORTED_COMMAND, CDROM_ASC_PLAY_ABORTED);
   }
   done(CDROM_STATUS_OK, doneData);
}

static void
PlayMSF(CDROMDevice *drive, const struct cdrom_msf *msf, CDROMResult *result, bool logFailure)
{
   struct cdrom_msf arg = *msf;
   AIOMgrError e = Data(drive, CDROMPLAYMSF, &arg);
   if (Ok(e) && Value(e) == 0) {
      drive->audioStatus = CDROM_AUDIO_PLAYING;
   } else if (!Ok(e)) {
      if (logFailure) {
         Log(ATAPI_LGPFX "CDROMPLAYMSF failed: %s (%d).\n", AIOMgr_Err2String(e), Errno(e));
      }
      CDROMSetSense(result, CDROM_SENSE_ILLEGAL_REQUEST, CDROM_ASC_ILLEGAL_MODE);
   }
}

static void
HostPlayAudio(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, CDROMDoneFn done,
              void *doneData)
{
   uint32_t length = CDROMGet16(cdb + 7);
   if (length != 0) {
      uint32_t start = CDROMGet32(cdb + 2);
      struct cdrom_msf msf = {};
      PutMSF(start + HOST_PREGAP_FRAMES, &msf.cdmsf_min0, &msf.cdmsf_sec0, &msf.cdmsf_frame0);
      PutMSF(start + length + HOST_PREGAP_FRAMES, &msf.cdmsf_min1, &msf.cdmsf_sec1,
             &msf.cdmsf_frame1);
      PlayMSF(drive, &msf, result, false);
   }
   done(CDROM_STATUS_OK, doneData);
}

static void
HostPlayAudioMSF(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, CDROMDoneFn done,
                 void *doneData)
{
   if (cdb[3] == 0xFF && cdb[4] == 0xFF && cdb[5] == 0xFF) {
      CDROMNotImplemented(cdb, result, 0);   // play from the current position
   } else {
      struct cdrom_msf msf = {cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8]};
      PlayMSF(drive, &msf, result, true);
   }
   done(CDROM_STATUS_OK, doneData);
}

/* ---------------------------------------------------------------------- */
/* START STOP UNIT and the door. */

static void
EjectFailed(CDROMResult *result)
{
   static uint32_t lastPosted;
   static bool posted;
   uint32_t now = CDROMNowSeconds();
   if (!posted || now - lastPosted >= 5) {
      posted = true;
      lastPosted = now;
      Msg_Post(MSG_WARNING,
               "@&!*@*@(msg.cdrom.ejectFailCode)The CD-ROM drive failed to eject the disc.  "
               "Please make sure the CD-ROM is not in use by the host or attached to any other "
               "virtual machines.\n");
   }
   CDROMSetSense(result, CDROM_SENSE_HARDWARE_ERROR, CDROM_ASC_EJECT_FAILED);
}

/* The tray request on the control descriptor, or on the opened medium. */
static AIOMgrError
TrayRequest(CDROMDevice *drive, unsigned long request, bool closeFirst)
{
   if (CDROMHasControl(drive)) {
      if (closeFirst) {
         HostClose(drive);
      }
      return Control(drive, request, NULL);
   }
   // Without a control descriptor the medium's own descriptor carries it;
   // when none can be opened the request fails like the drive would.
   OpenMedium(drive);
   return Data(drive, request, NULL);
}

static void
HostStartStopUnit(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                  CDROMDoneFn done, void *doneData)
{
   switch (cdb[4] & 3) {
   case 2:
      if (drive->locked) {
         Log(ATAPI_LGPFX "Eject requested while drive locked!\n");
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_REMOVAL_PREVENTED);
      } else if (!Ok(TrayRequest(drive, CDROMEJECT, true))) {
         EjectFailed(result);
      }
      break;
   case 3:
      if (!Ok(TrayRequest(drive, CDROMCLOSETRAY, false))) {
         CDROMSetSense(result, CDROM_SENSE_HARDWARE_ERROR, CDROM_ASC_EJECT_FAILED);
      }
      break;
   default:
      Log(ATAPI_LGPFX "Ignoring a Unit Start or Stop\n");
      done(CDROMMapStatus(result, OpenMedium(drive)), doneData);
      return;
   }
   done(CDROM_STATUS_OK, doneData);
}

static void
HostLockDoor(CDROMDevice *drive, bool prevent, CDROMDoneFn done, void *doneData)
{
   if (CDROMHasControl(drive)) {
      AIOMgrError e = Control(drive, prevent ? CDROM_SET_OPTIONS : CDROM_CLEAR_OPTIONS,
                              Arg(CDO_LOCK));
      if (!Ok(e)) {
         Log(CDROM_LGPFX "%s door failed: %s (%d).  Ignored.\n", prevent ? "Lock" : "Unlock",
             AIOMgr_Err2String(e), Errno(e));
      }
   }
   if (prevent) {
      // The kernel holds the door while the medium's descriptor is open.
      if (OpenMedium(drive) != CDROM_STATUS_NO_MEDIUM) {
         drive->locked = 1;
      }
   } else {
      drive->locked = 0;
      HostClose(drive);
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
   if (!Ok(Data(drive, CDROMREADTOCENTRY, &entry))) {
      return false;
   }
   p[0] = 0x00;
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

static void
HostReadTOC(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
            uint32_t allocationLength)
{
   int format = cdb[2] & 7;
   if (format == 0) {
      format = cdb[9] >> 6;
   }
   bool msf = (cdb[1] & 2) != 0;
   // At most tracks 1 to 255 and the lead-out, whatever the driver says.
   uint8_t answer[4 + 256 * 8] = {0};
   size_t count = 4;
   struct cdrom_tochdr header = {};

   switch (format) {
   case 0: {
      if (!Ok(Data(drive, CDROMREADTOCHDR, &header))) {
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT);
         return;
      }
      answer[2] = header.cdth_trk0;
      answer[3] = header.cdth_trk1;
      unsigned first = header.cdth_trk0 > cdb[6] ? header.cdth_trk0 : cdb[6];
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
      ms.addr_format = CDROM_LBA;
      if (!Ok(Data(drive, CDROMMULTISESSION, &ms))) {
         CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT);
         return;
      }
      if (ms.xa_flag) {
         Log(ATAPI_LGPFX "Multisession disc present, but only reporting one session.\n");
      }
      answer[2] = 1;
      answer[3] = 1;
      if (!Ok(Data(drive, CDROMREADTOCHDR, &header))) {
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

   CDROMPut16(answer, (uint16_t)(count - 2));
   uint32_t n = count < allocationLength ? (uint32_t)count : allocationLength;
   if (n != 0) {
      memcpy(data, answer, n);
   }
   result->transferCount = (uint16_t)n;
}

static void
PutAddress(uint8_t *p, const union cdrom_addr *address, bool msf)
{
   if (msf) {
      p[0] = 0x00;
      p[1] = address->msf.minute;
      p[2] = address->msf.second;
      p[3] = address->msf.frame;
   } else {
      CDROMPut32(p, (uint32_t)address->lba);
   }
}

static void
HostReadSubChannel(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
                   uint32_t allocationLength, CDROMDoneFn done, void *doneData)
{
   if (cdb[3] != 1) {
      Log(ATAPI_LGPFX "We don't do subchannel requests of type %#x\n", cdb[3]);
      CDROMNotImplemented(cdb, result, 0);
      done(CDROM_STATUS_OK, doneData);
      return;
   }
   bool msf = (cdb[1] & 2) != 0;
   struct cdrom_subchnl sub = {};
   sub.cdsc_format = msf ? CDROM_MSF : CDROM_LBA;
   if (!Ok(Data(drive, CDROMSUBCHNL, &sub))) {
      CDROMSetSense(result, CDROM_SENSE_NOT_READY, CDROM_ASC_MEDIUM_NOT_PRESENT);
      done(CDROM_STATUS_OK, doneData);
      return;
   }
   drive->audioStatus = sub.cdsc_audiostatus;

   uint8_t answer[16] = {0};
   answer[1] = sub.cdsc_audiostatus;
   uint32_t count = 4;
   uint32_t n = CDROMGet16(cdb + 7);
   n = n < allocationLength ? n : allocationLength;
   if ((cdb[2] & 0x40) && n != 4) {
      uint8_t adr = sub.cdsc_adr > 3 ? 1 : sub.cdsc_adr;
      answer[4] = 0x01;
      answer[5] = (uint8_t)(adr << 4 | (sub.cdsc_ctrl & 0xF));
      answer[6] = sub.cdsc_trk;
      answer[7] = sub.cdsc_ind;
      PutAddress(answer + 8, &sub.cdsc_absaddr, msf);
      PutAddress(answer + 12, &sub.cdsc_reladdr, msf);
      count = 16;
   }
   count = count < n ? count : n;
   if (count != 0) {
      memcpy(data, answer, count);
   }
   result->transferCount = (uint16_t)count;
   done(CDROM_STATUS_OK, doneData);
}

/* ---------------------------------------------------------------------- */
/* READ CD. */

typedef struct HostReadCD {
   CDROMResult *result;
   CDROMIOVector vector;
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

static void
HostReadCDCommand(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
                  uint32_t bufferLength, bool msf, CDROMDoneFn done, void *doneData)
{
   int64_t start;
   int64_t length;
   if (msf) {
      start = ((int64_t)cdb[3] * 60 + cdb[4]) * 75 + cdb[5] - HOST_PREGAP_FRAMES;
      int64_t end = ((int64_t)cdb[6] * 60 + cdb[7]) * 75 + cdb[8] - HOST_PREGAP_FRAMES;
      length = end - start;
   } else {
      start = CDROMGet32(cdb + 2);
      length = CDROMGet24(cdb + 6);
   }
   if (length == 0) {
      done(CDROM_STATUS_OK, doneData);
      return;
   }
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
      HostReadSectors(drive, &rc->vector, ReadCDDataDone, rc);
      return;
   }
   rc->audio.addr.lba = (int)start;
   rc->audio.addr_format = CDROM_LBA;
   rc->audio.nframes = 1;
   rc->audio.buf = data;
   if (drive->dataHandle == NULL) {
      ReadAudioDone(rc, 0, 0, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOMEDIUM));
      return;
   }
   AIOMgr_Ioctl(drive->dataHandle, CDROMREADAUDIO, &rc->audio, 0, ReadAudioDone, rc);
}

/* ---------------------------------------------------------------------- */
/* Connecting. */

/* The node must open and answer a CD-ROM request. */
static bool
VerifyDevice(const char *path)
{
   char *node = Hostinfo_RootedPath(path);
   bool wasSuperUser = Id_BeginSuperUser();
   int fd = Device_NodeOpen(node, O_RDONLY | O_NONBLOCK);
   int openErr = errno;
   Id_EndSuperUser(wasSuperUser);
   free(node);
   if (fd < 0) {
      Msg_Append("@&!*@*@(msg.cdromLin.badFileName)Unable to open host CD-ROM drive \"%s\": "
                 "%s.\n",
                 path, Err_Errno2String(openErr));
      Log(CDROM_LGPFX "Verify Open '%s' failed: '%s'\n", path, Err_Errno2String(openErr));
      return false;
   }
   struct cdrom_volctrl volume = {};
   bool ok = Device_NodeIoctl(fd, CDROMVOLREAD, &volume) == 0 ||
             Device_NodeIoctl(fd, CDROM_DRIVE_STATUS, kCurrentSlot) >= 0;
   int ioctlErr = errno;
   close(fd);
   if (!ok) {
      Msg_Append("@&!*@*@(msg.cdromLin.badFileType)CD-ROM: '%s' exists, but does not appear "
                 "to be a CD-ROM device.\n",
                 path);
      Log(CDROM_LGPFX "Verify Ioctl '%s' failed: '%s'\n", path, Err_Errno2String(ioctlErr));
   }
   return ok;
}

static void
Setup(CDROMDevice *drive, bool mediaChangeWorkaround)
{
   const CDROMLibOptions *options = CDROMOptions();
   drive->sendPacketHeuristic = KernelCode() > Kernel(2, 5);
   drive->useSGIO = (options->useSGIO & 0xFF) != 0;

   AIOMgrError err = OpenControl(drive);
   if (!Ok(err)) {
      Log(ATAPI_LGPFX "Failed to open ioctl descriptor for '%s' : %s (%d).\n", drive->path,
          AIOMgr_Err2String(err), Errno(err));
      return;
   }
   drive->savedOptions = 0;
   drive->mediaChangeWorkaround = mediaChangeWorkaround;
   if (mediaChangeWorkaround) {
      Log(CDROM_LGPFX " Implementing mediaChange workaround.\n");
   }

   AIOMgrError current = Control(drive, CDROM_SET_OPTIONS, Arg(0));
   if (!Ok(current)) {
      CloseControl(drive);
      if (KernelCode() >= Kernel(2, 2)) {
         Msg_Hint(true, 0,
                  "@&!*@*@(msg.cdrom22.noUniformDriver)Your Linux kernel CD-ROM driver does "
                  "not appear to use the Uniform CD-ROM Driver. As a result, you may see "
                  "problems detecting CD-ROM changes and poorer performance, especially with "
                  "guest operating systems that poll the CD-ROM drive frequently.\n");
      } else {
         Msg_Hint(true, 0,
                  "@&!*@*@(msg.cdrom.noUniformDriver)Your Linux kernel CD-ROM driver does not "
                  "appear to use the Uniform CD-ROM Driver. As a result, you may see problems "
                  "detecting CD-ROM changes and poorer performance, especially with guest "
                  "operating systems that poll the CD-ROM drive frequently. Linux 2.2.4 and "
                  "later kernels use the Uniform Driver in almost all CD-ROM drivers, including "
                  "the IDE and SCSI drivers.\n");
      }
      return;
   }
   drive->savedOptions = Value(current) & (CDO_LOCK | CDO_AUTO_CLOSE);
   AIOMgrError e = Control(drive, CDROM_CLEAR_OPTIONS, Arg(drive->savedOptions));
   if (!Ok(e)) {
      Log(ATAPI_LGPFX "Unable to change OPTIONS flags : %s (%d).\n", AIOMgr_Err2String(e),
          Errno(e));
   }
   CloseControl(drive);

   if (Acquire(drive)) {
      e = Control(drive, CDROM_LOCKDOOR, Arg(0));
      if (!Ok(e) && Errno(e) != EBUSY) {
         Log(ATAPI_LGPFX "CDROM_LOCKDOOR: '%s' : %s (%d).\n", drive->path,
             AIOMgr_Err2String(e), Errno(e));
         Msg_Hint(true, 0,
                  "@&!*@*@(msg.cdrom.noDoorLock)Your Linux kernel CD-ROM driver does not "
                  "appear to support software control over the door lock. This support was "
                  "first added in Linux kernel 2.2.4. If your drive has a lockable door, you "
                  "may want to upgrade your Linux kernel to version 2.2.4 or higher.\n");
         Log(ATAPI_LGPFX "Disabling better CDROM handling b/c no Door Locking\n");
      }
      CloseControl(drive);
      drive->controlHandle = CDROM_CONTROL_REOPEN;
   }

   if (drive->sendPacketHeuristic) {
      Log(CDROM_LGPFX " SEND PACKET API Heuristic active.\n");
   }
   if (drive->useSGIO) {
      Log(CDROM_LGPFX " Using SG_IO ioctl for pass-through.\n");
   } else if (drive->sendPacketHeuristic) {
      Log(CDROM_LGPFX " SG_IO ioctl disabled for pass-through.\n");
   }
}

bool
CDROMHostConnect(CDROMDevice *drive)
{
   const CDROMLibOptions *options = CDROMOptions();
   if (strcasecmp(drive->path, "auto detect") == 0) {
      free(drive->path);
      drive->path = UTIL_STRDUP("/dev/cdrom");
   }
   if (!VerifyDevice(drive->path)) {
      return false;
   }
   drive->backEnd = drive->generic ? &CDROMHostGenericBackEnd : &CDROMHostBackEnd;
   Setup(drive, options->mediaChangeWorkaround != 0);

   if (drive->controlHandle != NULL) {
      Acquire(drive);
   } else if (!(options->allowNonUniformDriver & 0xFF)) {
      Msg_Append("@&!*@*@(msg.cdromconnect.noUnified)Your Linux kernel CD-ROM driver does not "
                 "appear to use the Uniform CD-ROM Driver with %s.  It cannot be connected as "
                 "a virtual CD-ROM.\n",
                 drive->path);
      return false;
   }

   if (drive->generic) {
      bool raw = CDROMHasControl(drive) && KernelCode() >= Kernel(2, 4);
      if (raw && !CDROM_RawVerify(drive->path)) {
         char *url = URL_GetInfoURL(HOST_PAGE_NO_RAW, false);
         Msg_Append("@&!*@*@(msg.cdrom.noRawSupport)Due to known deficiencies in the host IDE "
                    "driver, your CD-ROM device will not work properly as configured. To use "
                    "full CD/DVD device capabilities, please set up your device to use the "
                    "ide-scsi driver on the host. Otherwise please restart your virtual machine "
                    "with legacy emulation mode enabled for this device. Please see the web "
                    "page \"%s\" for more information on workarounds.\n",
                    url != NULL ? url : "");
         free(url);
         HostClose(drive);
         HostRelease(drive);
         return false;
      }
      if (!raw) {
         Msg_Append("@&!*@*@(msg.cdromconnect.noGeneric)Support for cdrom-raw mode is not "
                    "available with this host operating system. It requires that the host "
                    "CD-ROM driver be capable of the %s ioctl, introduced with the 2.4.x Linux "
                    "kernels. enable  legacy emulation mode for this device and restart your "
                    "virtual machine.\n",
                    "CDROM_SEND_PACKET");
         HostClose(drive);
         HostRelease(drive);
         return false;
      }
   }

   if (drive->locked) {
      // A drive closed while locked and now connected again.
      drive->locked = 0;
      drive->backEnd->lockDoor(drive, true, CDROMIgnoreDone, NULL);
      if (drive->dataHandle != NULL) {
         AIOMgr_Drain(drive->dataHandle, 0, 0);
      }
      if (!drive->locked) {
         Msg_Post(MSG_ERROR,
                  "@&!*@*@(msg.cdromconnect.lockfail)Failed to reacquire the lock on the "
                  "CD-ROM. The guest operating system may become confused about the state of "
                  "the drive.\n");
      }
   }
   return true;
}

/* ---------------------------------------------------------------------- */

#define HOST_SLOTS_AFTER_PASSTHROUGH                                                     \
   HostReadCDCommand, HostReadTOC, HostReadSubChannel, HostTestUnitReady, HostMediumType, \
      HostReadCapacity, HostStopAudio, HostPauseResume, HostPlayAudio, HostPlayAudioMSF,   \
      HostStartStopUnit, HostLockDoor, HostIsPresent, HostIsEmpty

const CDROMBackEnd CDROMHostBackEnd = {
   HostOpen, HostClose, HostAcquire, HostRelease, HostReadSectors, NULL,
   HOST_SLOTS_AFTER_PASSTHROUGH,
};

const CDROMBackEnd CDROMHostGenericBackEnd = {
   HostOpen, HostClose, HostAcquire, HostRelease, HostReadSectors, CDROMHostPassThrough,
   HOST_SLOTS_AFTER_PASSTHROUGH,
};
