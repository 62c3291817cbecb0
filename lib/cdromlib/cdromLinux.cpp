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
 *    Here: connecting, the descriptors' life, opening the medium, presence
 *    and TEST UNIT READY (with the cached "no medium" answer), capacity,
 *    the door and the tray.  Reads, the table of contents and audio are in
 *    cdromLinuxRead.cpp.
 */

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "cdromInt.h"
#include "cdromLinuxInt.h"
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

/* The capacity reported when the device cannot tell, and the most reported. */
static const uint32_t HOST_DEFAULT_BLOCKS = 4173332;
/* The information page named when the raw check refuses a drive. */
enum { HOST_PAGE_NO_RAW = 33 };

/* ---------------------------------------------------------------------- */
/* The clock, the kernel and the requests. */

static uint32_t
MonotonicSeconds(void)
{
   // Cutting the value to 32 bits is harmless to the users of this clock here: they subtract
   // unsigned values, so a wrap cancels out.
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

// Folds the first two version components into one number that compares with Kernel(major, minor).
// The patch level plays no part in these checks.
int
CDROMHostKernel(void)
{
   return Kernel(Device_OSVersion(0), Device_OSVersion(1));
}

/* A request argument that is a number (a slot, option flags). */
static void *
Arg(uintptr_t value)
{
   return (void *)value;
}

// Not a real pointer: the slot number itself travels in the argument word of the request.
static void *const kCurrentSlot = Arg(CDSL_CURRENT);

/* A control request on `handle`; no descriptor answers as no medium does. */
static AIOMgrError
Request(AIOMgrHandle *handle, unsigned long request, void *argument)
{
   // Neither NULL nor the reopen marker may reach the I/O manager as a handle. Turning both into
   // an errno error here lets callers send a request without checking first and handle the result
   // like any other failure.
   if (handle == NULL || handle == CDROM_CONTROL_REOPEN) {
      return AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOMEDIUM);
   }
   return AIOMgr_IoctlSimple(handle, request, argument);
}

AIOMgrError
CDROMHostControl(CDROMDevice *drive, unsigned long request, void *argument)
{
   return Request(drive->controlHandle, request, argument);
}

// Goes to the medium's descriptor, so it fails with ENOMEDIUM until CDROMHostOpenMedium has
// succeeded. CDROMHostControl has its own descriptor and does not depend on an open medium.
AIOMgrError
CDROMHostData(CDROMDevice *drive, unsigned long request, void *argument)
{
   return Request(drive->dataHandle, request, argument);
}

static AIOMgrError
OpenDevice(const CDROMDevice *drive, int access, AIOMgrHandle **handle)
{
   char *path = Hostinfo_RootedPath(drive->path);
   // The rooted path is a separate string owned here, and drive->path stays untouched. The error
   // is kept in a variable so that the string can be freed on success and failure alike.
   AIOMgrError err =
      AIOMgr_Open(handle, path, access, FILEIO_OPEN, CDROMOptions()->hostAIOManager);
   free(path);
   return err;
}

// Leaves controlHandle either open or NULL, not the reopen marker. The old value is overwritten
// without being closed, so call this only when no control descriptor is open. The non-blocking
// flag lets the node open with no disc in the drive.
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

// The reopen marker is dropped without a close, because it is not a handle. Either way the field
// ends up NULL.
static void
CloseControl(CDROMDevice *drive)
{
   if (CDROMHasControl(drive)) {
      AIOMgr_Close(drive->controlHandle);
   }
   drive->controlHandle = NULL;
}

// Can be called repeatedly. The opened flag is cleared even when there was no handle, which brings
// the two fields back into step.
void
CDROMHostCloseData(CDROMDevice *drive)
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
   // Unsigned subtraction stays right across a wrap: from 0xFFFFFFFE to 3 is 5 seconds, so a
   // 10-second cache has 5 left. A statusCacheSeconds of 0 ends the period at once and so turns
   // the cache off.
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
   // The value -1 is neither a "no disc" state nor CDS_DISC_OK, so callers that get it fall
   // through to their other means of finding out.
   if (!CDROMHasControl(drive)) {
      return -1;
   }
   AIOMgrError e = CDROMHostControl(drive, CDROM_DRIVE_STATUS, kCurrentSlot);
   return Ok(e) ? (int)Value(e) : -1;
}

static bool
NoDisc(int driveStatus)
{
   // An open tray and a drive that is not ready count as no disc. CDS_NO_INFO does not, since it
   // says nothing about the medium.
   return driveStatus == CDS_NO_DISC || driveStatus == CDS_TRAY_OPEN ||
          driveStatus == CDS_DRIVE_NOT_READY;
}

/* ---------------------------------------------------------------------- */
/* Acquire, release, close, open. */

static void
UnlockDoor(CDROMDevice *drive)
{
   AIOMgrError e = CDROMHostControl(drive, CDROM_LOCKDOOR, Arg(0));
   if (!Ok(e)) {
      Log(ATAPI_LGPFX "LOCKDOOR failed: %s (%d).\n", AIOMgr_Err2String(e), Errno(e));
   }
}

// Takes over the drive: opens the control descriptor if there is none (the reopen marker counts as
// none), then clears the lock and auto-close options that Setup found set. The door is unlocked
// only once the options are cleared. False means that no descriptor could be opened; a failed
// option request is just logged.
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
   AIOMgrError e = CDROMHostControl(drive, CDROM_CLEAR_OPTIONS, Arg(drive->savedOptions));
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

// Undoes Acquire. The options are restored before the descriptor is closed, because the request
// has to go through it. Afterwards controlHandle is NULL, so the next Acquire opens a new one.
static void
HostRelease(CDROMDevice *drive)
{
   if (CDROMHasControl(drive)) {
      AIOMgrError e = CDROMHostControl(drive, CDROM_SET_OPTIONS, Arg(drive->savedOptions));
      if (!Ok(e)) {
         Log(ATAPI_LGPFX "Unable to restore flags %#x: %s (%d).\n", drive->savedOptions,
             AIOMgr_Err2String(e), Errno(e));
      }
   }
   CloseControl(drive);
}

// Closes the medium but keeps the control descriptor. The data descriptor goes first, because the
// Linux driver can refuse an unlock while the device has other opens. drive->locked is left alone,
// and HostTestUnitReady relies on that to lock again after a disc change.
static void
HostClose(CDROMDevice *drive)
{
   if (drive->locked) {
      NOT_TESTED();   // a locked drive closed
   }
   CDROMHostCloseData(drive);
   if (CDROMHasControl(drive)) {
      UnlockDoor(drive);
   }
}

/* Makes the medium usable: OK, NO_MEDIUM or MEDIUM_CHANGED. */
CDROMStatus
CDROMHostOpenMedium(CDROMDevice *drive)
{
   if (drive->locked && !drive->opened) {
      Log(CDROM_LGPFX "Opening CDROM when already locked \n");
   }
   // The flag without a handle is a stale state: it is reset and reported as no medium, and the
   // following call makes a real attempt to open.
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
      // The driver clears its change flag as it reports it, so a change is seen here once and the
      // next call gets past this point.
      AIOMgrError e = CDROMHostControl(drive, CDROM_MEDIA_CHANGED, kCurrentSlot);
      if (Ok(e) && Value(e) == 1) {
         return CDROM_STATUS_MEDIUM_CHANGED;   // the next command opens
      }
   }
   AIOMgrHandle *handle = NULL;
   // Opened without the non-blocking flag, so the driver itself checks for a disc. The caller sees
   // each failure as NO_MEDIUM, whatever the cause.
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
   done(CDROMHostOpenMedium(drive), doneData);
}

/* ---------------------------------------------------------------------- */
/* Presence and emptiness. */

static bool
HostIsEmpty(CDROMDevice *drive)
{
   // Answers from the cached period alone and sends no request. It is therefore false until
   // CDROMHostIsPresent or HostTestUnitReady has found the drive empty.
   return InNoMediumPeriod(drive, CDROMNowSeconds(), NULL);
}

// Tries the cheapest evidence first: the cached period, then the drive status, then a read of the
// table of contents header. Each negative answer from the drive starts a new period; each positive
// one ends it.
bool
CDROMHostIsPresent(CDROMDevice *drive)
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
   // Reached when the status is unknown. Only the success of the request counts, not the header's
   // contents. It uses the data descriptor, so without an open medium the answer is "not present".
   struct cdrom_tochdr header = {};
   AIOMgrError e = CDROMHostData(drive, CDROMREADTOCHDR, &header);
   if (!Ok(e)) {
      RememberNoMedium(drive, now);
      return false;
   }
   uint32_t value = Value(e);
   // A non-zero value means absent in both branches; the test of bits 24 to 27 only selects the
   // log line.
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
/* TEST UNIT READY. */

static void
HostTestUnitReady(CDROMDevice *drive, const uint8_t *, CDROMResult *result, CDROMDoneFn done,
                  void *doneData)
{
   // Read once, so that a period started further down counts from the beginning of this command.
   uint32_t now = CDROMNowSeconds();
   uint32_t remaining = 0;
   // Within the period the drive is not touched at all, which keeps a guest that polls an empty
   // drive from sending requests each time. The completion is OK here and below; the sense tells
   // the guest about the medium.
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
      // Asked only when a disc is known to be there. The result is kept in changed, because the
      // driver does not report the same change twice.
      AIOMgrError e = CDROMHostControl(drive, CDROM_MEDIA_CHANGED, kCurrentSlot);
      changed = Ok(e) && Value(e) == 1;
   }

   // The old data descriptor belongs to the previous disc, so it is closed and opened again, and a
   // locked door is locked once more. With the workaround, HostRelease also closes the control
   // descriptor first. HostClose then skips the unlock, the open goes straight to the data
   // descriptor, and Acquire takes control back at the end.
   if (changed) {
      if (drive->mediaChangeWorkaround) {
         HostRelease(drive);
      }
      HostClose(drive);
      CDROMHostOpenMedium(drive);
      if (drive->locked) {
         drive->backEnd->lockDoor(drive, true, CDROMIgnoreDone, NULL);
      }
      if (drive->mediaChangeWorkaround) {
         Acquire(drive);
      }
   }
   // After the reopen above this normally finds the medium open and answers OK. The sense written
   // here is provisional: the branches at the end may replace it.
   CDROMMapStatus(result, CDROMHostOpenMedium(drive));

   bool asked = false;
   bool answered = false;
   uint8_t audio = 0;
   if (drive->dataHandle != NULL) {
      struct cdrom_subchnl sub = {};
      // The driver rejects a sub-channel request whose format is neither LBA nor MSF, so a zeroed
      // structure would not do.
      sub.cdsc_format = CDROM_MSF;
      AIOMgrError e = CDROMHostData(drive, CDROMSUBCHNL, &sub);
      asked = true;
      answered = Ok(e) && Value(e) == 0;
      if (answered) {
         // A failed sub-channel request does not mean a lost medium when the drive status has just
         // reported a disc. It then counts as answered, with audio status 0.
         audio = sub.cdsc_audiostatus;
      } else if (discSeen) {
         answered = true;
         audio = 0;
      }
   }

   // A change outranks the rest, so the guest gets 06/28 even if the sub-channel request failed.
   // If no medium could be opened, nothing was asked: the last branch runs with audio 0 and the
   // sense key from CDROMMapStatus stands. Otherwise the audio status is handed back in the
   // qualifier.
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
   // The result is a medium type code for mode sense: 1 data, 2 audio, 3 mixed, 4 for the XA
   // forms. 0 stands for a drive that cannot tell.
   if (!CDROMHasControl(drive)) {
      return 0;
   }
   AIOMgrError e = CDROMHostControl(drive, CDROM_DISC_STATUS, kCurrentSlot);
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
      if (Ok(CDROMHostControl(drive, BLKGETSIZE, &sectors))) {
         // BLKGETSIZE counts 512-byte units, four to a 2048-byte block: 1,331,200 units give
         // 332,800 blocks. Fewer than four units give 0, which is reported below as no capacity.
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
/* START STOP UNIT and the door. */

static void
EjectFailed(CDROMResult *result)
{
   // Both statics are shared by all drives, so messages are at least 5 seconds apart overall.
   // posted is separate because a clock value of 0 cannot mark "not yet shown". The sense is set
   // on each failure, with or without a message.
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
      // The Linux driver refuses an eject while the device is open elsewhere or its door is kept
      // locked. HostClose takes care of both for this drive's own descriptor and leaves the
      // control descriptor open for the request.
      if (closeFirst) {
         HostClose(drive);
      }
      return CDROMHostControl(drive, request, NULL);
   }
   // Without a control descriptor the medium's own descriptor carries it;
   // when none can be opened the request fails like the drive would.
   CDROMHostOpenMedium(drive);
   return CDROMHostData(drive, request, NULL);
}

// Both tray actions complete with OK and report failure through the sense, while start and stop (1
// and 0) just open the medium and pass on the mapped status. Closing the tray is allowed even when
// the door is locked.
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
      done(CDROMMapStatus(result, CDROMHostOpenMedium(drive)), doneData);
      return;
   }
   done(CDROM_STATUS_OK, doneData);
}

static void
HostLockDoor(CDROMDevice *drive, bool prevent, CDROMDoneFn done, void *doneData)
{
   // The option is set before the medium is opened below, because the driver acts on it at open
   // time. A failure is logged and the rest still runs.
   if (CDROMHasControl(drive)) {
      AIOMgrError e = CDROMHostControl(drive, prevent ? CDROM_SET_OPTIONS : CDROM_CLEAR_OPTIONS,
                              Arg(CDO_LOCK));
      if (!Ok(e)) {
         Log(CDROM_LGPFX "%s door failed: %s (%d).  Ignored.\n", prevent ? "Lock" : "Unlock",
             AIOMgr_Err2String(e), Errno(e));
      }
   }
   if (prevent) {
      // The kernel holds the door while the medium's descriptor is open.
      if (CDROMHostOpenMedium(drive) != CDROM_STATUS_NO_MEDIUM) {
         drive->locked = 1;
      }
   } else {
      // Cleared before HostClose, which would otherwise see a locked drive being closed. The
      // medium is closed too, and a later command has to open it again.
      drive->locked = 0;
      HostClose(drive);
   }
   done(CDROM_STATUS_OK, doneData);
}

/* ---------------------------------------------------------------------- */
/* Connecting. */

/* The node must open and answer a CD-ROM request. */
static bool
VerifyDevice(const char *path)
{
   char *node = Hostinfo_RootedPath(path);
   // Raised rights cover the open and nothing else. errno is saved at once, because giving up the
   // rights or freeing the string could change it before the message is built.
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
   // Either request is enough, since a drive may support just one of them. The descriptor serves
   // this check only and is closed whatever the result.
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

// Reports through controlHandle instead of a return value. The reopen marker means that control
// requests work and the descriptor should be opened again; NULL means that it could not be opened
// or that the driver does not know the option requests. CDROMHostConnect decides what to do about
// it.
static void
Setup(CDROMDevice *drive, bool mediaChangeWorkaround)
{
   const CDROMLibOptions *options = CDROMOptions();
   drive->sendPacketHeuristic = CDROMHostKernel() > Kernel(2, 5);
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

   // Setting no option bits changes nothing and returns the current options, so this both probes
   // for the Uniform driver and reads the state to be restored later.
   AIOMgrError current = CDROMHostControl(drive, CDROM_SET_OPTIONS, Arg(0));
   if (!Ok(current)) {
      CloseControl(drive);
      if (CDROMHostKernel() >= Kernel(2, 2)) {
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
   // Only these two bits are managed. For example, options of 0xD (auto-close 1, use-flags 4, lock
   // 8) are saved as 0x9, and the use-flags bit is not touched.
   drive->savedOptions = Value(current) & (CDO_LOCK | CDO_AUTO_CLOSE);
   AIOMgrError e = CDROMHostControl(drive, CDROM_CLEAR_OPTIONS, Arg(drive->savedOptions));
   if (!Ok(e)) {
      Log(ATAPI_LGPFX "Unable to change OPTIONS flags : %s (%d).\n", AIOMgr_Err2String(e),
          Errno(e));
   }
   CloseControl(drive);

   if (Acquire(drive)) {
      e = CDROMHostControl(drive, CDROM_LOCKDOOR, Arg(0));
      // EBUSY means that the request is supported but the drive is in use elsewhere, so it does
      // not count as a missing door lock. Other errors bring a hint, and connecting still goes on.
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
   // The path is freed and replaced, so drive->path must be a heap string owned by the record.
   if (strcasecmp(drive->path, "auto detect") == 0) {
      free(drive->path);
      drive->path = UTIL_STRDUP("/dev/cdrom");
   }
   if (!VerifyDevice(drive->path)) {
      return false;
   }
   // Installed before Setup because the relocking at the end calls lockDoor through this table.
   drive->backEnd = drive->generic ? &CDROMHostGenericBackEnd : &CDROMHostBackEnd;
   Setup(drive, options->mediaChangeWorkaround != 0);

   // The reopen marker counts as non-NULL here and makes Acquire open the real descriptor. Without
   // control requests the drive is accepted only if the options allow a driver of that kind.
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
      // Pass-through needs a real control descriptor, which CDROMHasControl tests with the marker
      // excluded, and a 2.4 or later kernel. CDROM_RawVerify runs only when both hold.
      bool raw = CDROMHasControl(drive) && CDROMHostKernel() >= Kernel(2, 4);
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
         // HostClose comes first because its unlock needs the control descriptor, which
         // HostRelease closes after restoring the saved options.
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
      // The flag was cleared just above so that it can show the result: lockDoor sets it again
      // only if a medium was found. If it is still 0 afterwards, the user gets an error message
      // but the drive stays connected.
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

#define HOST_SLOTS_AFTER_PASSTHROUGH                                                         \
   CDROMHostReadCD, CDROMHostReadTOC, CDROMHostReadSubChannel, HostTestUnitReady,             \
      HostMediumType, HostReadCapacity, CDROMHostStopAudio, CDROMHostPauseResume,             \
      CDROMHostPlayAudio, CDROMHostPlayAudioMSF, HostStartStopUnit, HostLockDoor,             \
      CDROMHostIsPresent, HostIsEmpty

// Slot order is fixed by CDROMBackEnd. This table and the generic one differ only in slot 5, and
// the shared macro keeps the later slots the same in both.
const CDROMBackEnd CDROMHostBackEnd = {
   HostOpen, HostClose, HostAcquire, HostRelease, CDROMHostReadSectors, NULL,
   HOST_SLOTS_AFTER_PASSTHROUGH,
};

const CDROMBackEnd CDROMHostGenericBackEnd = {
   HostOpen, HostClose, HostAcquire, HostRelease, CDROMHostReadSectors, CDROMHostPassThrough,
   HOST_SLOTS_AFTER_PASSTHROUGH,
};
