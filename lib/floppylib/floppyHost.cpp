/*
 * floppyHost.cpp --
 *
 *    The host back end: a floppy drive of this Linux machine.  Every
 *    request goes to the open device through the floppy library's
 *    primitives and runs to its end inside the operation; the operation's
 *    completion then sees the drive's `last`.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "config.h"
#include "diskLibDevice.h"
#include "fileIO.h"
#include "floppyHostInt.h"
#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"

/* Bits 2..6 of the minor number pick a fixed format; 0 auto-detects. */
#define FLOPPY_MINOR_FORMAT_BITS 0x7C
/* A raw command interrupted by a signal is tried again this often at most. */
#define FLOPPY_RAW_RETRIES 1000
/* ST0 values of the raw command's result phase. */
#define FLOPPY_ST0_TOP_BITS 0xC0
// Carries out the guest's floppy commands on a real drive with Linux floppy ioctls and ordinary
// transfers. FloppyHost_Connect checks and opens the device and records its geometry, media state
// and generation, the driver's count of disk changes. On newer kernels reads and writes first run
// MediaCheck, which compares that count with the stored one and takes up a new disk. Operations
// mark the drive `busy` while they use the device and clear it before completing. Pass-through
// commands and the drive check share `gLayout`, the record layout the kernel was found to accept.
#define FLOPPY_ST1_END_OF_CYLINDER 0x80
#define FLOPPY_ST1_OVERRUN 0x10
#define FLOPPY_OPCODE_MASK 0x1F
#define FLOPPY_OPCODE_READ_DATA 0x06
#define FLOPPY_RESULT_INVALID_COMMAND 0x80
#define FLOPPY_ST0_EQUIPMENT_CHECK 0x10
#define FLOPPY_ST3_NOT_READY_PROTECTED 0x68

/* Outcomes of the media-change check (a diskChange's `last`). */
enum {
   MEDIA_SAME = 0,
   MEDIA_NEW = 1,
   MEDIA_NONE = 2,
   MEDIA_REOPEN_FAILED = 3,
   // Negative, unlike the others, and not passed on as such: HostDiskChange reports it as
   // MEDIA_NONE.
   MEDIA_FAILED = -1,
};

// Shared by all drives of the process, since they face the same kernel. The first raw command that
// succeeds settles it.
static FloppyRawLayout gLayout = FLOPPY_RAW_UNDECIDED;

FloppyRawLayout
FloppyHostRawLayout(void)
{
   return gLayout;
}

// After this the next raw command tries out the layouts again.
void
FloppyHostResetRawLayout(void)
{
   gLayout = FLOPPY_RAW_UNDECIDED;
}

/* The running kernel's major and minor version, read once. */
static void
KernelVersion(int *major, int *minor)
{
   static int sMajor = -1, sMinor = -1;
   if (sMajor < 0) {
      struct utsname name;
      // Zeros go in first, so a failed uname leaves version 0.0, which counts as an old kernel and
      // is not asked for again.
      sMajor = 0;
      sMinor = 0;
      if (uname(&name) == 0) {
         sscanf(name.release, "%d.%d", &sMajor, &sMinor);
      }
   }
   *major = sMajor;
   *minor = sMinor;
}

// True for 2.4 by its minor number and for 4.0 by its major number, false for 2.2.
static bool
CheckBeforeTransfer(void)
{
   int major, minor;
   KernelVersion(&major, &minor);
   return major >= 3 || minor >= 3;
}

// True for 2.0, false for 2.2 and for 3.0.
static bool
KernelBefore22(void)
{
   int major, minor;
   KernelVersion(&major, &minor);
   return major < 2 || (major == 2 && minor < 2);
}

// memcpy because the record is a plain byte array with fields at fixed offsets; the value keeps
// the host's byte order, which is what the kernel reads.
static void
Put32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, 4);
}

static uint32_t
Get32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}

// The layouts differ in the width of the pointers near the front. From the rate byte on they are
// alike, so that part is written once, relative to `tail`. `out` must have room for the chosen
// layout's full size.
void
FloppyHostEncodeRaw(const FloppyRawCommand *raw, FloppyRawLayout layout, uint8_t *out)
{
   ASSERT(layout == FLOPPY_RAW_32 || layout == FLOPPY_RAW_64);
   bool wide = layout == FLOPPY_RAW_64;
   // Bytes that are not set below, padding included, reach the kernel as zeros.
   memset(out, 0, wide ? FLOPPY_RAW64_SIZE : FLOPPY_RAW32_SIZE);
   uint8_t *tail = out + (wide ? FLOPPY_RAW64_RATE : FLOPPY_RAW32_RATE);
   uintptr_t data = (uintptr_t)raw->data;

   Put32(out + FLOPPY_RAW_FLAGS, raw->flags);
   if (wide) {
      memcpy(out + FLOPPY_RAW64_DATA, &data, sizeof data);
      memset(out + FLOPPY_RAW64_NEXT, 0xFF, 8);
      Put32(out + FLOPPY_RAW64_LENGTH, raw->length);
   } else {
      /* The narrow layout holds a 32-bit address only. */
      Put32(out + FLOPPY_RAW32_DATA, (uint32_t)data);
      Put32(out + FLOPPY_RAW32_LENGTH, raw->length);
   }
   tail[0] = raw->rate;
   tail[FLOPPY_RAW_CMD_COUNT] = raw->commandCount;
   memcpy(tail + FLOPPY_RAW_CMD, raw->command, FLOPPY_RAW_CMD_MAX);
   tail[FLOPPY_RAW_REPLY_COUNT] = raw->replyCount;
   memcpy(tail + FLOPPY_RAW_REPLY, raw->reply, FLOPPY_RAW_CMD_MAX);
   Put32(tail + FLOPPY_RAW_TRACK, (uint32_t)raw->track);
}

// Takes back flags, length and reply; the command, rate and track in `raw` stay as the caller set
// them.
void
FloppyHostDecodeRaw(const uint8_t *in, FloppyRawLayout layout, FloppyRawCommand *raw)
{
   bool wide = layout == FLOPPY_RAW_64;
   const uint8_t *tail = in + (wide ? FLOPPY_RAW64_RATE : FLOPPY_RAW32_RATE);
   raw->flags = Get32(in + FLOPPY_RAW_FLAGS);
   raw->length = Get32(in + (wide ? FLOPPY_RAW64_LENGTH : FLOPPY_RAW32_LENGTH));
   raw->replyCount = tail[FLOPPY_RAW_REPLY_COUNT];
   // Callers copy `replyCount` bytes out of `reply`, so a larger count from the record must not
   // get through.
   if (raw->replyCount > FLOPPY_RAW_CMD_MAX) {
      raw->replyCount = FLOPPY_RAW_CMD_MAX;
   }
   memcpy(raw->reply, tail + FLOPPY_RAW_REPLY, FLOPPY_RAW_CMD_MAX);
}

static int32_t
SendRaw(FloppyDrive *drive, FloppyRawCommand *raw, FloppyRawLayout layout, bool privileged,
        bool probe)
{
   // Sized for the wide layout, so it serves both.
   uint8_t record[FLOPPY_RAW64_SIZE];
   FloppyHostEncodeRaw(raw, layout, record);
   if (probe) {
      /* A 64-bit kernel reads this byte as a command count of 255 and refuses. */
      record[FLOPPY_RAW32_PROBE] = 0xFF;
   }
   int32_t last = FloppyLib_Ioctl(drive, FLOPPY_IOCTL_RAWCMD, record, privileged, NULL, NULL);
   // On failure `raw` is left untouched, so the same command can be sent again in the other layout
   // or after a signal.
   if (last >= 0) {
      FloppyHostDecodeRaw(record, layout, raw);
   }
   return last;
}

// Until a layout is known, the narrow record goes first with its probe byte set. If the kernel
// answers EINVAL, the same command is sent in the wide layout. Whichever succeeds is kept for
// later commands.
int32_t
FloppyHostRawCommand(FloppyDrive *drive, FloppyRawCommand *raw, bool privileged)
{
   if (gLayout != FLOPPY_RAW_UNDECIDED) {
      return SendRaw(drive, raw, gLayout, privileged, false);
   }
   int32_t last = SendRaw(drive, raw, FLOPPY_RAW_32, privileged, true);
   if (last >= 0) {
      gLayout = FLOPPY_RAW_32;
      return last;
   }
   // Another error, such as an interrupted call, says nothing about the layout, so it stays
   // undecided and the next command probes again.
   if (last != FLOPPYLIB_ERROR || drive->detail != EINVAL) {
      return last;
   }
   last = SendRaw(drive, raw, FLOPPY_RAW_64, privileged, false);
   if (last >= 0) {
      gLayout = FLOPPY_RAW_64;
   }
   return last;
}

/* The errno text behind the drive's last failure. */
static const char *
ErrorText(const FloppyDrive *drive)
{
   if (drive->last == FLOPPYLIB_ERROR) {
      return AIOMgr_Err2String(drive->lastCode);
   }
   return FloppyLib_ResultText(drive->last);
}

// `detail` is looked at only when `last` is FLOPPYLIB_ERROR, so a cancelled request does not match
// by a leftover errno.
static bool
FailedWith(const FloppyDrive *drive, int error)
{
   return drive->last == FLOPPYLIB_ERROR && drive->detail == error;
}

/* FDPOLLDRVSTAT, or FDGETDRVSTAT when a signal interrupted it. */
static bool
DriveState(FloppyDrive *drive, bool privileged, uint8_t *state)
{
   memset(state, 0, FLOPPY_DRIVE_STATE_SIZE);
   if (FloppyLib_Ioctl(drive, FLOPPY_IOCTL_POLLDRVSTAT, state, privileged, NULL, NULL) >= 0) {
      return true;
   }
   // Only an interrupted poll is worth the second query; other failures stay in the drive for the
   // caller to log.
   if (!FailedWith(drive, EINTR)) {
      return false;
   }
   return FloppyLib_Ioctl(drive, FLOPPY_IOCTL_GETDRVSTAT, state, privileged, NULL, NULL) >= 0;
}

static uint32_t
StateFlags(const uint8_t *state)
{
   return Get32(state + FLOPPY_DRIVE_STATE_FLAGS);
}

// Signed, because the drive stores a negated generation as a mark for a change still to be looked
// at.
static int32_t
StateGeneration(const uint8_t *state)
{
   return (int32_t)Get32(state + FLOPPY_DRIVE_STATE_GENERATION);
}

/* The disk's format from the driver, or 80/2/18 when it has none. */
static void
ReadGeometry(FloppyDrive *drive)
{
   uint8_t format[32] = {0};
   if (FloppyLib_Ioctl(drive, FLOPPY_IOCTL_GETPRM, format, false, NULL, NULL) < 0) {
      Log(FLOPPYHOST_LOG "Failed to detect Geometry: '%s' \n", ErrorText(drive));
      // The usual 1.44 MB format, so the drive has usable numbers even when the driver knows no
      // format.
      drive->sectorsPerTrack = 18;
      drive->cylinders = 80;
      drive->heads = 2;
      return;
   }
   uint32_t sect = Get32(format + FLOPPY_FORMAT_SECT);
   uint32_t track = Get32(format + FLOPPY_FORMAT_TRACK);
   uint32_t head = Get32(format + FLOPPY_FORMAT_HEAD);
   Log(FLOPPYHOST_LOG "Detected Geometry: %d Sect/Track, %d Tracks, %d Heads\n", (int)sect,
       (int)track, (int)head);
   drive->sectorsPerTrack = sect;
   drive->cylinders = track;
   drive->heads = head;
}

// Non-blocking, so that Linux lets the drive be opened with no disk in it.
static int
OpenAccess(void)
{
   return FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_NONBLOCK |
          FILEIO_OPEN_PRIVILEGED | FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE;
}

/* Reads one byte at the drive's position; true when it arrived. */
static bool
ProbeRead(FloppyDrive *drive, int32_t *got)
{
   uint8_t byte;
   uint32_t position = drive->position;
   *got = FloppyLib_Transfer(drive, false, &byte, 1, NULL, NULL);
   // The transfer moves the position; putting it back keeps the probe invisible to the command
   // under way.
   drive->position = position;
   return *got == 1;
}

// Runs before the device is opened, so a wrong path is turned down without touching the device
// behind it.
static bool
ValidatePath(const FloppyDrive *drive)
{
   struct stat st;
   if (Device_NodeStat(drive->path, &st) != 0) {
      Log(FLOPPYHOST_LOG "Cannot validate floppy device %s: %s.\n", drive->path,
          strerror(errno));
      return false;
   }
   if (!S_ISBLK(st.st_mode)) {
      Log(FLOPPYHOST_LOG "Device %s is not a block device.\n", drive->path);
      return false;
   }
   // Minor 1 passes, as 1 & 0x7C is 0; minor 28 is refused, as 28 & 0x7C is 28 and names a fixed
   // format.
   if ((minor(st.st_rdev) & FLOPPY_MINOR_FORMAT_BITS) != 0) {
      Log(FLOPPYHOST_LOG "Device %s does not support direct access.\n", drive->path);
      return false;
   }
   return true;
}

// The two lowest bits of the minor number are the unit on its controller. If the node cannot be
// examined, the drive's own number stands in.
static uint32_t
DriveNumber(const FloppyDrive *drive)
{
   struct stat st;
   if (Device_NodeStat(drive->path, &st) != 0) {
      return drive->number & 3;
   }
   return minor(st.st_rdev) & 3;
}

/* The reset, a recalibration and the drive's presence; false closes the drive. */
static bool
CheckDrive(FloppyDrive *drive)
{
   bool reset = FloppyLib_Ioctl(drive, FLOPPY_IOCTL_RESET, NULL, false, NULL, NULL) >= 0;
   if (!reset) {
      Log(FLOPPYHOST_LOG "FDC reset on %s failed: %s\n", drive->path, ErrorText(drive));
   }
   // Comes before the reset result is judged, so with this option even a drive whose reset failed
   // is accepted.
   if (Config_GetBool(false, "floppy.allowInvalid")) {
      Log(FLOPPYHOST_LOG "Floppy drive %s is not checked.\n", drive->path);
      return true;
   }
   if (!reset) {
      return false;
   }
   FloppyRawCommand raw = {};
   raw.flags = FLOPPY_RAW_FLAG_INTR | FLOPPY_RAW_FLAG_STOP_IF_FAILURE;
   raw.commandCount = 2;
   raw.command[0] = 0x07;   /* RECALIBRATE */
   raw.command[1] = (uint8_t)DriveNumber(drive);
   if (FloppyHostRawCommand(drive, &raw, true) < 0) {
      Log(FLOPPYHOST_LOG "Cannot determine status of %s: %s.\n", drive->path, ErrorText(drive));
      return false;
   }
   // After a recalibration this bit means that track 0 was never reported, which is how a missing
   // drive shows. A reply of zero bytes is not held against the drive.
   if (raw.replyCount > 0 && (raw.reply[0] & FLOPPY_ST0_EQUIPMENT_CHECK) != 0) {
      Log(FLOPPYHOST_LOG "There is no physical drive %s.\n", drive->path);
      return false;
   }
   return true;
}

// Common end of the failed connects: closes the device if it was opened, hands `status` to the
// controller and leaves the drive idle without a medium. `last` is forced to an error, whatever
// the failing step left there.
static void
ConnectFailed(FloppyController *controller, FloppyDrive *drive, uint32_t status)
{
   if (drive->handle != NULL) {
      FloppyLib_Close(drive);
   }
   controller->status = status;
   drive->change = FLOPPY_CHANGE_NO_MEDIUM;
   drive->last = FLOPPYLIB_ERROR;
   drive->busy = 0;
}

// Needs a current drive that is neither connected, open nor busy. The outcome is in
// `controller->status`: 0 for success, otherwise the reason. Success does not need a disk; without
// a readable one the drive is connected with `change` set to FLOPPY_CHANGE_NO_MEDIUM.
void
FloppyHost_Connect(FloppyController *controller)
{
   ASSERT(controller != NULL && controller->current != NULL);
   FloppyDrive *drive = controller->current;
   ASSERT(!drive->connected && drive->handle == NULL && !drive->busy);
   drive->busy = 1;
   const uint32_t unusable = FLOPPY_STATUS_NO_MEDIUM | FLOPPY_STATUS_GONE;

   if (!ValidatePath(drive)) {
      ConnectFailed(controller, drive, unusable);
      return;
   }
   drive->backEnd = &FloppyHost_BackEnd;
   drive->readOnly = 0;
   if (FloppyLib_Open(drive, OpenAccess(), FILEIO_OPEN, FLOPPY_KIND_DEVICE) < 0) {
      // The errno is examined while the arguments are worked out, before ConnectFailed overwrites
      // `last`. A device in use gets a status of its own.
      ConnectFailed(controller, drive,
                    FailedWith(drive, EBUSY) ? FLOPPY_STATUS_OPEN_FAILED
                                             : FLOPPY_STATUS_NO_MEDIUM);
      return;
   }
   if (!CheckDrive(drive)) {
      ConnectFailed(controller, drive, unusable);
      return;
   }
   uint8_t state[FLOPPY_DRIVE_STATE_SIZE] = {0};
   // A block device run by another driver does not know this ioctl and is turned away here.
   if (FloppyLib_Ioctl(drive, FLOPPY_IOCTL_POLLDRVSTAT, state, false, NULL, NULL) < 0) {
      Log(FLOPPYHOST_LOG "Bogus floppy drive file %s. (%s)\n", drive->path, ErrorText(drive));
      ConnectFailed(controller, drive, unusable);
      return;
   }
   char type[FLOPPY_DRIVE_TYPE_SIZE + 1] = {0};
   // A failed query counts as an empty type name, which is refused below.
   if (FloppyLib_Ioctl(drive, FLOPPY_IOCTL_GETDRVTYP, type, false, NULL, NULL) < 0) {
      type[0] = '\0';
   }
   // The buffer has one byte more than the driver fills, so strstr always finds an end.
   type[FLOPPY_DRIVE_TYPE_SIZE] = '\0';
   if (type[0] == '\0' || strstr(type, "null") != NULL) {
      Log(FLOPPYHOST_LOG "floppy drive '%s' does not exist.\n", type);
      ConnectFailed(controller, drive, unusable);
      return;
   }
   if (drive->cache) {
      // Allocated on first use; a buffer that is already there is used again.
      if (drive->cacheBuffer == NULL) {
         drive->cacheBuffer = FloppyLibAllocAligned(FLOPPY_BUFFER_SIZE);
      }
      FloppyLibCacheEmpty(drive);
   }

   uint32_t flags = StateFlags(state);
   int32_t generation = StateGeneration(state);
   drive->sectorsPerTrack = 18;
   drive->cylinders = 80;
   drive->heads = 2;
   drive->position = 0;
   // The negated generation marks a disk that was not examined. If the driver's count is 5, -5 is
   // stored; should MediaCheck later find 5 with no change flag set, it reports a new disk and
   // stores 5.
   if ((flags & (FLOPPY_FD_VERIFY | FLOPPY_FD_DISK_NEWCHANGE)) != 0) {
      /* A change is pending: the disk is looked at when the guest asks. */
      drive->generation = -generation;
      drive->change = FLOPPY_CHANGE_NEW;
   } else {
      int32_t got;
      if (!ProbeRead(drive, &got)) {
         if (got < 0) {
            Log(FLOPPYHOST_LOG "Disk supposedly present, read %d bytes: '%s'!\n", 1,
                ErrorText(drive));
         } else {
            Log(FLOPPYHOST_LOG "Disk supposedly present, read %d bytesreturned %d!\n", 1, got);
         }
         FloppyLibCacheEmpty(drive);
         // No disk was read, so no count is kept; a later check that finds any other count treats
         // the disk as new.
         drive->generation = 0;
         drive->change = FLOPPY_CHANGE_NO_MEDIUM;
      } else {
         // Adds one when the changed flag is set, as MediaCheck does, so both arrive at the same
         // number for the same disk.
         drive->generation =
            generation + ((flags & FLOPPY_FD_DISK_CHANGED) != 0 ? 1 : 0);
         // Follows the probe because an auto-detecting driver settles on a format only when the
         // disk is read.
         ReadGeometry(drive);
         drive->change = FLOPPY_CHANGE_NEW;
      }
   }
   drive->position = 0;
   controller->status = 0;
   drive->last = 0;
   drive->detail = -1;
   drive->busy = 0;
}

/* Closes and opens the device again after a disk change; false when that fails. */
static bool
Reopen(FloppyDrive *drive)
{
   // The first open is read-only and blocking and is closed at once; the second brings back the
   // access that transfers need. Success means the drive is left open in its normal mode.
   FloppyLib_Close(drive);
   if (FloppyLib_Open(drive, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_PRIVILEGED, FILEIO_OPEN,
                      FLOPPY_KIND_DEVICE) < 0) {
      return false;
   }
   FloppyLib_Close(drive);
   return FloppyLib_Open(drive, OpenAccess(), FILEIO_OPEN, FLOPPY_KIND_DEVICE) >= 0;
}

/*
 * Follows a disk change: MEDIA_SAME, MEDIA_NEW, MEDIA_NONE,
 * MEDIA_REOPEN_FAILED or MEDIA_FAILED when the driver cannot be asked.
 * The drive is busy.
 */
static int
MediaCheck(FloppyDrive *drive)
{
   uint8_t state[FLOPPY_DRIVE_STATE_SIZE];
   if (!DriveState(drive, true, state)) {
      /* The driver cannot tell: the transfer fails rather than guess. */
      Log(FLOPPYHOST_LOG "MediaChanged: Get & Poll Stats ioctls failed, error %d: %s\n",
          (int)drive->detail, ErrorText(drive));
      FloppyLibCacheEmpty(drive);
      return MEDIA_FAILED;
   }
   int32_t generation = StateGeneration(state);
   uint32_t changed = FLOPPY_FD_VERIFY | FLOPPY_FD_DISK_NEWCHANGE | FLOPPY_FD_DISK_CHANGED;
   if ((StateFlags(state) & changed) != 0) {
      // The flush drops the kernel's buffered blocks, so the probe below reads the disk that is in
      // the drive now. A plain failure is only logged and the probe still decides; a cancelled
      // flush ends the check.
      if (FloppyLib_Ioctl(drive, FLOPPY_IOCTL_FLUSH, NULL, true, NULL, NULL) < 0) {
         bool cancelled = drive->last == FLOPPYLIB_CANCELLED;
         Log(FLOPPYHOST_LOG "MediaChanged: FDFLUSH %s: %s num=%d aioHandle=%p present=%d\n",
             cancelled ? "cancelled" : "failed", ErrorText(drive), (int)drive->number,
             (void *)drive->handle, drive->change != FLOPPY_CHANGE_NO_MEDIUM);
         if (cancelled) {
            FloppyLibCacheEmpty(drive);
            return MEDIA_FAILED;
         }
      }
      int32_t got;
      // The stored generation is kept when no disk answers, so a disk put in later still differs
      // from it.
      if (!ProbeRead(drive, &got)) {
         drive->change = FLOPPY_CHANGE_NO_MEDIUM;
         FloppyLibCacheEmpty(drive);
         return MEDIA_NONE;
      }
      // The count was read before the change was taken up. If the driver reported 5 with a change
      // flag, 6 is stored, and a later 6 without flags means the same disk.
      generation++;
   }
   if (generation == drive->generation) {
      drive->change = FLOPPY_CHANGE_NONE;
      return MEDIA_SAME;
   }
   // From here on the disk counts as new, so cached sectors of the old one must not be served.
   FloppyLibCacheEmpty(drive);
   // Matches the mark left by FloppyHost_Connect when the driver's count has not moved since: -5
   // stored and 5 found. The disk is reported as new once, without a reopen.
   if (drive->generation == -generation) {
      drive->generation = generation;
      drive->change = FLOPPY_CHANGE_NEW;
      return MEDIA_NEW;
   }
   // The format is asked for through the old handle, before Reopen closes it.
   ReadGeometry(drive);
   drive->position = 0;
   drive->generation = generation;
   if (!Reopen(drive)) {
      drive->change = FLOPPY_CHANGE_NO_MEDIUM;
      Msg_Post(MSG_ERROR,
               MSG_MAGIC "msg.floppy.reopenFail)Can not reopen the floppy device \"%s\". The "
                         "virtual floppy drive will be disconnected.\n",
               drive->path);
      return MEDIA_REOPEN_FAILED;
   }
   drive->change = FLOPPY_CHANGE_NEW;
   return MEDIA_NEW;
}

/* Outcomes that let a transfer go on. */
static bool
MediaUsable(FloppyDrive *drive)
{
   // Older kernels go straight to the transfer, so there a disk change is followed only in
   // HostDiskChange.
   if (!CheckBeforeTransfer()) {
      return true;
   }
   int outcome = MediaCheck(drive);
   // MEDIA_NONE lets the transfer go on too, and its own result then decides what the guest is
   // told.
   return outcome == MEDIA_SAME || outcome == MEDIA_NEW || outcome == MEDIA_NONE;
}

static void
Finish(FloppyDrive *drive, FloppyDoneFn done, void *doneData)
{
   // Cleared before the completion runs, so that a completion which starts another operation finds
   // the drive idle.
   drive->busy = 0;
   FloppyLibFinish(drive, done, doneData);
}

/* A data command that does not reach the disk. */
static void
Refuse(FloppyController *controller, FloppyDrive *drive, uint8_t st1, uint32_t status,
       FloppyDoneFn done, void *doneData)
{
   FloppyLib_ErrorResult(controller, st1);
   controller->status = status;
   // A negative result from the transfer is kept as the cause. A zero or a short count would look
   // like success, so it becomes an error.
   if (drive->last >= 0) {
      drive->last = FLOPPYLIB_ERROR;
   }
   drive->detail = -1;
   Finish(drive, done, doneData);
}

// Checks the handle, the media and the position in that order, then transfers and reports. Each
// failure ends in Refuse, so the completion is called on every path.
static void
HostRead(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = controller->current;
   if (drive->handle == NULL) {
      Log(FLOPPYHOST_LOG "Attempt to read w/floppy disabled (drive=%d.\n", (int)drive->number);
      drive->last = FLOPPYLIB_ERROR;
      Refuse(controller, drive, FLOPPY_ST1_MISSING_MARK, FLOPPY_STATUS_RESULT, done, doneData);
      return;
   }
   ASSERT(!drive->busy);
   drive->busy = 1;
   drive->last = 0;
   // Comes before the position is worked out, because a new disk may replace the geometry and
   // reset `position`.
   if (!MediaUsable(drive)) {
      Refuse(controller, drive, FLOPPY_ST1_MISSING_MARK, FLOPPY_STATUS_RESULT, done, doneData);
      return;
   }
   uint32_t mode = controller->transferMode;
   // A refusal is the ST1 value for the guest, and 0 means go on. Modes other than read and verify
   // do not belong here and are refused as a missing mark.
   uint8_t refusal = mode == FLOPPY_MODE_READ || mode == FLOPPY_MODE_VERIFY
                        ? FloppyLibCommandPosition(controller, drive, FLOPPYHOST_LOG)
                        : (uint8_t)FLOPPY_ST1_MISSING_MARK;
   if (refusal != 0) {
      Refuse(controller, drive, refusal, FLOPPY_STATUS_RESULT, done, doneData);
      return;
   }
   uint32_t length = controller->transferLength;
   uint8_t *scratch = NULL;
   uint8_t *buffer = controller->data;
   // Verify must read the disk without changing the controller's data, so the sectors go to a
   // scratch buffer that is thrown away.
   if (mode == FLOPPY_MODE_VERIFY) {
      scratch = FloppyLibAllocAligned(FLOPPY_BUFFER_SIZE);
      buffer = scratch;
   }
   int32_t got = FloppyLib_Transfer(drive, false, buffer, length, NULL, NULL);
   free(scratch);
   // From here on the disk was addressed, so failures carry the medium flag too, unlike the
   // refusals above.
   const uint32_t reached = FLOPPY_STATUS_RESULT | FLOPPY_STATUS_MEDIUM;
   // A short read is refused like a failed one, so the guest is not given a partly filled buffer
   // as good data.
   if (got < 0 || (uint32_t)got != length) {
      Refuse(controller, drive, FLOPPY_ST1_MISSING_MARK, reached, done, doneData);
      return;
   }
   FloppyLib_SuccessResult(controller, length / FLOPPY_SECTOR_SIZE);
   // Only a real read has data for the guest to fetch; verify ends with the result alone.
   controller->status = mode == FLOPPY_MODE_READ ? reached | FLOPPY_STATUS_DATA : reached;
   Finish(drive, done, doneData);
}

// Same course as HostRead, but without a verify mode and with write protection told apart from
// other failures.
static void
HostWrite(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = controller->current;
   if (drive->handle == NULL) {
      Log(FLOPPYHOST_LOG "Attempt to write w/floppy disabled (drive=%d).\n",
          (int)drive->number);
      drive->last = FLOPPYLIB_ERROR;
      Refuse(controller, drive, FLOPPY_ST1_MISSING_MARK, FLOPPY_STATUS_RESULT, done, doneData);
      return;
   }
   ASSERT(!drive->busy);
   drive->busy = 1;
   drive->last = 0;
   if (!MediaUsable(drive)) {
      Refuse(controller, drive, FLOPPY_ST1_MISSING_MARK, FLOPPY_STATUS_RESULT, done, doneData);
      return;
   }
   uint8_t refusal = controller->transferMode == FLOPPY_MODE_WRITE
                        ? FloppyLibCommandPosition(controller, drive, FLOPPYHOST_LOG)
                        : (uint8_t)FLOPPY_ST1_MISSING_MARK;
   if (refusal != 0) {
      Refuse(controller, drive, refusal, FLOPPY_STATUS_RESULT, done, doneData);
      return;
   }
   uint32_t length = controller->transferLength;
   // Kept for the log message, as the transfer moves `position`.
   uint32_t offset = drive->position;
   int32_t got = FloppyLib_Transfer(drive, true, controller->data, length, NULL, NULL);
   const uint32_t reached = FLOPPY_STATUS_RESULT | FLOPPY_STATUS_MEDIUM;
   if (got >= 0 && (uint32_t)got == length) {
      FloppyLib_SuccessResult(controller, length / FLOPPY_SECTOR_SIZE);
      controller->status = reached;
      Finish(drive, done, doneData);
      return;
   }
   uint8_t st1 = FLOPPY_ST1_MISSING_MARK;
   if (got >= 0) {
      Log(FLOPPYHOST_LOG "Short write at offset %d (expected %d got %d)\n", (int)offset,
          (int)length, got);
   } else if (FailedWith(drive, EROFS)) {
      Log(FLOPPYHOST_LOG "Attempt to write to read-only disk.\n");
      // The guest sees a write-protected disk rather than a damaged one.
      st1 = FLOPPY_ST1_NOT_WRITABLE;
   } else {
      Log(FLOPPYHOST_LOG "Write failed: %s\n", ErrorText(drive));
   }
   Refuse(controller, drive, st1, reached, done, doneData);
}

// Runs to its end without a completion callback. When the drive is closed or cannot be asked, the
// guest still gets an answer, a drive that is not ready and protected, and `last` stays 0.
static void
HostSenseStatus(FloppyController *controller)
{
   FloppyDrive *drive = controller->current;
   // The head and drive bits of the command return in the low bits of the status byte.
   uint8_t unit = controller->commandBytes[1] & FLOPPY_ST0_HEAD_DRIVE;
   controller->status = FLOPPY_STATUS_RESULT;
   drive->last = 0;
   if (drive->handle == NULL) {
      Log(FLOPPYHOST_LOG "Attempt to get drive status w/floppy disabled\n");
      controller->result[0] = unit | FLOPPY_ST3_NOT_READY_PROTECTED;
      return;
   }
   ASSERT(!drive->busy);
   drive->busy = 1;
   uint8_t state[FLOPPY_DRIVE_STATE_SIZE];
   bool known = DriveState(drive, true, state);
   // Cleared before the result is looked at, so both ways out leave the drive idle.
   drive->busy = 0;
   if (!known) {
      /* Nothing known of the disk: answer as for a protected one. */
      Log(FLOPPYHOST_LOG "Get & Poll Stats ioctls failed: %s\n", ErrorText(drive));
      controller->result[0] = unit | FLOPPY_ST3_NOT_READY_PROTECTED;
      drive->last = 0;
      return;
   }
   bool writable = (StateFlags(state) & FLOPPY_FD_DISK_WRITABLE) != 0;
   controller->result[0] =
      unit | (writable ? FLOPPY_ST3_READY_TWO_SIDED : FLOPPY_ST3_NOT_READY_PROTECTED);
   drive->last = 0;
}

// Answers with the single byte for an invalid command. `command` may be NULL, and then only the
// byte is stored.
static void
PassThroughFailed(FloppyController *controller)
{
   controller->result[0] = FLOPPY_RESULT_INVALID_COMMAND;
   if (controller->command != NULL) {
      controller->command->resultLength = 1;
   }
}

// The command goes to the drive named by `rawDrive`, while `last` and the completion belong to the
// controller's current drive. The two may differ, so `current` is kept apart throughout.
static void
HostPassThrough(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   // A number outside the drive table means the current drive.
   FloppyDrive *drive = controller->rawDrive < FLOPPY_MAX_DRIVES
                           ? &controller->drives[controller->rawDrive]
                           : controller->current;
   FloppyDrive *current = controller->current;
   // The selected drive may be served by another back end, such as an image, which has no device
   // to send a raw command to.
   if (drive->handle == NULL || drive->busy || drive->backEnd != &FloppyHost_BackEnd) {
      Log(FLOPPYHOST_LOG "Attempt to Passthrough w/floppy disabled.\n");
      PassThroughFailed(controller);
      controller->status = FLOPPY_STATUS_RESULT;
      current->last = FLOPPYLIB_ERROR;
      FloppyLibFinish(current, done, doneData);
      return;
   }
   uint32_t length = controller->transferLength;
   if (length > FLOPPY_BUFFER_SIZE) {
      /* The controller would move data past the end of the data buffer. */
      Log(FLOPPYHOST_LOG "Raw transfer of %u bytes exceeds the data buffer.\n", length);
      PassThroughFailed(controller);
      controller->status = FLOPPY_STATUS_RESULT;
      current->last = FLOPPYLIB_ERROR;
      FloppyLibFinish(current, done, doneData);
      return;
   }
   FloppyRawCommand raw = {};
   raw.flags = controller->rawFlags;
   raw.commandCount = controller->command != NULL ? controller->command->commandLength : 0;
   // `command` holds at most this many bytes, so a longer guest command is cut.
   if (raw.commandCount > FLOPPY_RAW_CMD_MAX) {
      raw.commandCount = FLOPPY_RAW_CMD_MAX;
   }
   memcpy(raw.command, controller->commandBytes, FLOPPY_RAW_CMD_MAX);
   raw.data = controller->data;
   raw.length = length;
   raw.track = (int32_t)drive->cylinder;

   drive->busy = 1;
   uint32_t status = FLOPPY_STATUS_RESULT;
   int32_t last = 0;
   // Only an interrupted command is repeated, with 100 microseconds between tries. 1000 repeats
   // add up to at least a tenth of a second before the failure is passed on.
   for (int tries = 0;; tries++) {
      last = FloppyHostRawCommand(drive, &raw, true);
      if (last >= 0 || !FailedWith(drive, EINTR) || tries >= FLOPPY_RAW_RETRIES) {
         break;
      }
      usleep(100);
   }
   if (last < 0) {
      // Only for this failure is the drive also reported as gone; others fail just the one
      // command.
      if (FailedWith(drive, ENOMEM) && KernelBefore22()) {
         Msg_Post(MSG_ERROR,
                  MSG_MAGIC "msg.floppy.noDMA)Your kernel has run out of available memory for "
                            "floppy disk operations (which require memory from a limited "
                            "special pool in pre-2.2.x kernels). The virtual floppy drive will "
                            "be disconnected.\n");
         status |= FLOPPY_STATUS_GONE;
      }
      Log(FLOPPYHOST_LOG "FDRAWCMD ioctl on drive %s %s: %s\n", drive->path,
          last == FLOPPYLIB_CANCELLED ? "cancelled" : "failed", ErrorText(drive));
      PassThroughFailed(controller);
   } else {
      // Values below the abnormal code have both top bits clear, which is a normal end, and pass
      // through unchanged.
      if (raw.replyCount > 0 && raw.reply[0] >= FLOPPY_ST0_ABNORMAL) {
         bool abnormal = (raw.reply[0] & FLOPPY_ST0_TOP_BITS) == FLOPPY_ST0_ABNORMAL;
         bool endOrOverrun =
            (raw.reply[1] == FLOPPY_ST1_END_OF_CYLINDER || raw.reply[1] == FLOPPY_ST1_OVERRUN) &&
            raw.replyCount >= 2;
         // The mask strips the option bits from the command byte: 0xE6 & 0x1F is 0x06, a read.
         bool readNoData = (raw.command[0] & FLOPPY_OPCODE_MASK) == FLOPPY_OPCODE_READ_DATA &&
                           raw.reply[1] == FLOPPY_ST1_NO_DATA && raw.reply[2] == 0 &&
                           raw.replyCount >= 3;
         /* These only tell that the host moved the data without DMA. */
         if (abnormal && (endOrOverrun || readNoData)) {
            Log(FLOPPYHOST_LOG "Either error or host isn't using Floppy DMA\n");
            // Clearing the top bits turns the abnormal end into a normal one: a reply of 0x44,
            // 0x80 reaches the guest as 0x04, 0x00.
            raw.reply[0] &= 0x3F;
            raw.reply[1] = 0;
         } else {
            Log(FLOPPYHOST_LOG "Error detected, this is normal if booting linux off a floppy\n");
         }
      }
      // Stays within `reply`, as FloppyHostDecodeRaw capped the count.
      memcpy(controller->result, raw.reply, raw.replyCount);
      if (controller->command != NULL) {
         controller->command->resultLength = raw.replyCount;
      }
   }
   drive->busy = 0;
   controller->status = status;
   // Copies the result over, since the completion is given `current` even when another drive did
   // the work.
   current->last = drive->last;
   FloppyLibFinish(current, done, doneData);
}

static void
HostDisconnect(FloppyController *controller)
{
   FloppyLibDisconnect(controller, FLOPPYHOST_LOG);
}

// Reports through `last`, which here holds one of the MEDIA values instead of a transfer result.
static void
HostDiskChange(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = controller->current;
   if (drive->handle == NULL) {
      Log(FLOPPYHOST_LOG "Attempt to DIR w/floppy disabled. (drive=%d)\n", (int)drive->number);
      drive->change = FLOPPY_CHANGE_NO_MEDIUM;
      drive->last = (int32_t)MEDIA_NONE;
      FloppyLibFinish(drive, done, doneData);
      return;
   }
   ASSERT(!drive->busy);
   drive->busy = 1;
   int outcome = MediaCheck(drive);
   // A driver that cannot be asked looks to the guest like an empty drive.
   drive->last = outcome == MEDIA_FAILED ? (int32_t)MEDIA_NONE : outcome;
   drive->detail = -1;
   Finish(drive, done, doneData);
}

// Filled by position, so the order must follow the fields of FloppyBackEnd. HostPassThrough serves
// two of the slots.
const FloppyBackEnd FloppyHost_BackEnd = {
   HostRead,        HostWrite,      HostSenseStatus, HostPassThrough,
   HostPassThrough, HostDisconnect, HostDiskChange,
};
