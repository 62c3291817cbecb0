/*
 * floppyPrimitives.cpp --
 *
 *    The medium primitives both back ends build on: open, close, transfer
 *    (with its bounce buffer for lengths that are not whole sectors),
 *    control requests, sync and size.  Each records its outcome in the
 *    drive's `last` and `detail`.
 */

#include <stdlib.h>
#include <string.h>

#include "fileIO.h"
#include "floppyImage.h"
#include "floppyLibInt.h"
#include "id.h"
#include "panic.h"
#include "runtimeHooks.h"

// Opens, closes and transfers to a drive's medium through the I/O manager and translates the
// manager's codes into the library's results. A transfer starts at the drive's `position`, goes
// through a zero-padded bounce buffer when its length is not whole sectors, and ends in
// TransferEnd, which moves the position on and settles `last`. With a completion function the
// result arrives through PrimitiveDone; without one the call finishes before it returns. The
// caller must hold the drive's `busy` around open, close, transfer, ioctl and sync, and only one
// transfer or ioctl with a completion function may be outstanding, since its state lives in the
// drive.
static uint32_t
RoundUp(uint32_t length)
{
   return (length + FLOPPY_SECTOR_SIZE - 1) & ~(uint32_t)(FLOPPY_SECTOR_SIZE - 1);
}

static bool
IsImage(const FloppyDrive *drive)
{
   return drive->backEnd == &FloppyImage_BackEnd;
}

// Results of 0 or more are byte counts and negative ones are the FLOPPYLIB codes, so both fit in
// `last`. The untranslated code stays in `lastCode`.
int32_t
FloppyLibMapResult(FloppyDrive *drive, const char *name, AIOMgrError code, uint64_t bytes)
{
   uint32_t kind = AIOMGR_ERROR_KIND(code);
   int32_t last = FLOPPYLIB_ERROR;
   int32_t detail = -1;

   switch (kind) {
   case AIOMGR_KIND_SUCCESS:
      // Capped, because a larger count would turn negative in an int32_t and read as an error
      // code.
      last = bytes > INT32_MAX ? INT32_MAX : (int32_t)bytes;
      break;
   case AIOMGR_KIND_ASYNC:
      last = FLOPPYLIB_PENDING;
      break;
   case AIOMGR_KIND_ERRNO:
      detail = AIOMGR_ERROR_ERRNO(code);
      Log(FLOPPYLIB_LOG "%s: syserror %s.\n", name, AIOMgr_Err2String(code));
      break;
   case AIOMGR_KIND_FILEIO: {
      // For this kind the FileIO result sits in bits 4 to 7 of the code. Cancellation and end of
      // file get their own results; the others stay a plain error with the FileIO number as
      // detail.
      uint32_t result = (code >> 4) & 0xF;
      if (result == FILEIO_CANCELLED) {
         Log(FLOPPYLIB_LOG "%s: FileIO cancelled error.\n", name);
         last = FLOPPYLIB_CANCELLED;
      } else if (result == FILEIO_READ_ERROR_EOF) {
         Log(FLOPPYLIB_LOG "%s: FileIO EOF error.\n", name);
         last = FLOPPYLIB_EOF;
      } else {
         Log(FLOPPYLIB_LOG "%s: FileIO error %d.\n", name, (int)result);
         detail = (int32_t)result;
      }
      break;
   }
   case AIOMGR_KIND_INVALID:
      Log(FLOPPYLIB_LOG "%s: unknown AIO Mgr. (%d)\n", name, (int)(code >> 4));
      break;
   case AIOMGR_KIND_SECTORCHECK:
      Log(FLOPPYLIB_LOG "%s: Failed to retrieve the sector size. (%d) \n", name,
          (int)(code >> 4));
      break;
   case AIOMGR_KIND_ENDOFFILE:
      Log(FLOPPYLIB_LOG "%s: EOF Error\n", name);
      last = FLOPPYLIB_EOF;
      break;
   default:
      Log(FLOPPYLIB_LOG "%s: unknown aioMgrError %d, type %d.\n", name, (int)(code >> 4),
          (int)kind);
      break;
   }
   drive->last = last;
   // A detail is kept only for a plain error; with any other outcome it is -1, so an old errno
   // cannot be mistaken for a current one.
   drive->detail = last == FLOPPYLIB_ERROR ? detail : -1;
   drive->lastCode = code;
   return last;
}

// Records the cancellation as the drive's outcome. The flag itself stays set, so later primitives
// that check it are refused too until someone clears it.
static bool
Cancelled(FloppyDrive *drive, const char *what)
{
   if (!drive->cancel) {
      return false;
   }
   Log(FLOPPYLIB_LOG "drive %s: %s cancelled.\n", drive->path, what);
   drive->last = FLOPPYLIB_CANCELLED;
   drive->detail = -1;
   return true;
}

int32_t
FloppyLib_Open(FloppyDrive *drive, int access, int action, FloppyMediumKind kind)
{
   ASSERT(drive->busy);
   ASSERT(drive->handle == NULL);
   if (drive->cancel) {
      Log(FLOPPYLIB_LOG "drive %s: open cancelled.\n", drive->path);
      drive->last = FLOPPYLIB_CANCELLED;
      drive->detail = -1;
      return drive->last;
   }
   // Position and cache describe the previous medium. Left alone, they could serve its sectors for
   // the newly opened one.
   drive->sector = 0;
   drive->position = 0;
   FloppyLibCacheEmpty(drive);

   AIOMgrHandle *handle = NULL;
   AIOMgrError code =
      AIOMgr_Open(&handle, drive->path, access, action, FloppyLibBackEndName(kind));
   if (FloppyLibMapResult(drive, "Open", code, 0) == FLOPPYLIB_ERROR) {
      Log(FLOPPYLIB_LOG "%s %s%s for %s failed: %s\n",
          action >= FILEIO_OPEN_CREATE ? "Create" : "Open",
          (access & FILEIO_OPEN_ACCESS_READ) ? "r" : "",
          (access & FILEIO_OPEN_ACCESS_WRITE) ? "w" : "", drive->path,
          AIOMgr_Err2String(code));
   }
   // The handle is stored only on success, so a non-NULL `handle` means an open medium. Success
   // itself is reported as 0, the byte count passed to the mapping.
   if (AIOMGR_ERROR_KIND(code) == AIOMGR_KIND_SUCCESS) {
      drive->handle = handle;
   }
   return drive->last;
}

// May be called on a drive that is already closed; the cache is emptied in either case.
void
FloppyLib_Close(FloppyDrive *drive)
{
   ASSERT(drive->busy);
   if (drive->handle != NULL) {
      AIOMgr_Close(drive->handle);
      drive->handle = NULL;
   }
   FloppyLibCacheEmpty(drive);
}

/* The back ends' disconnect: the drive closes and reads as empty. */
void
FloppyLibDisconnect(FloppyController *controller, const char *logPrefix)
{
   FloppyDrive *drive = controller->current;
   if (drive->handle == NULL) {
      Log("%sTrying to disconnect floppy that is already disconnected\n", logPrefix);
      return;
   }
   ASSERT(!drive->busy);
   // FloppyLib_Close asserts that the drive is held, so it is claimed for the length of the close.
   drive->busy = 1;
   FloppyLib_Close(drive);
   drive->busy = 0;
   drive->change = FLOPPY_CHANGE_NO_MEDIUM;
   drive->last = 0;
   drive->detail = -1;
   controller->status = 0;
   free(drive->cacheBuffer);
   drive->cacheBuffer = NULL;
}

/* The written bytes that fall inside the cached range replace the cached copy. */
static void
CacheWrite(FloppyDrive *drive, const uint8_t *data, uint32_t length)
{
   if (!drive->cache || drive->cacheBuffer == NULL || drive->cacheStart < 0) {
      return;
   }
   // Must run while `position` still holds the start of the write. For example, with 9216 to 18432
   // cached, 1024 bytes written at 8704 overlap from 9216 to 9728, so 512 bytes starting at data +
   // 512 go to the front of the cache buffer.
   uint64_t start = drive->position;
   uint64_t end = start + length;
   uint64_t from = start > (uint64_t)drive->cacheStart ? start : (uint64_t)drive->cacheStart;
   uint64_t to = end < (uint64_t)drive->cacheEnd ? end : (uint64_t)drive->cacheEnd;
   if (from < to) {
      memcpy(drive->cacheBuffer + (from - (uint64_t)drive->cacheStart), data + (from - start),
             (size_t)(to - from));
   }
}

// The order matters: TransferEnd treats answer 1 as Disconnect and names entries 0 and 1 in that
// order in the question.
static const char *const kDisconnectButtons[] = {
   MSG_MAGIC "button.floppyLib.continue)Continue",
   MSG_MAGIC "button.floppyLib.disconnect)Disconnect",
   NULL,
};

// Common end of synchronous and queued transfers. It settles the result in caller terms, advances
// the position, and releases the bounce buffer so that the next transfer can start.
static void
TransferEnd(FloppyDrive *drive, AIOMgrError code, uint64_t bytes)
{
   bool write = drive->transferWrite != 0;
   int32_t last = FloppyLibMapResult(drive, write ? "write" : "read", code, bytes);

   // Only image files raise the question; a failing host drive passes its error straight on.
   if (last == FLOPPYLIB_ERROR && IsImage(drive)) {
      int answer = Msg_Question(
         kDisconnectButtons, 0,
         MSG_MAGIC "msg.floppyLib.disConnect)Operation on floppy image file %s has failed. "
                   "Try disconnecting the floppy image file, then reconnecting it to the "
                   "virtual machine's floppy drive. Select %s to continue forwarding the error "
                   "to the guest operating system. Select %s to disconnect the image file.\n",
         drive->path, Msg_StripMSGID(kDisconnectButtons[0]),
         Msg_StripMSGID(kDisconnectButtons[1]));
      if (answer == 1) {
         // This only reports the wish to disconnect. The medium stays open here, and acting on the
         // result is left to the caller.
         last = FLOPPYLIB_DISCONNECT;
         drive->detail = -1;
      }
   }
   // Compared with the bytes requested from the manager, not the caller's length, so a read
   // clipped at the end of an image counts as complete.
   if (last >= 0 && (uint64_t)last < drive->request.numBytes) {
      /* A short transfer reports what moved, so that callers can tell. */
      drive->position += (uint32_t)last & ~(uint32_t)(FLOPPY_SECTOR_SIZE - 1);
   } else if (last >= 0) {
      if (!write && drive->bounce != NULL) {
         memcpy(drive->callerBuffer, drive->bounce, drive->callerLength);
      }
      // The caller sees its own length, not the rounded or clipped one: a 700-byte write moves
      // 1024 bytes but reports 700.
      last = (int32_t)drive->callerLength;
      // Only whole sectors move the position on, 512 for a 700-byte transfer, which keeps the
      // alignment that FloppyLib_Transfer asserts.
      drive->position += drive->callerLength & ~(uint32_t)(FLOPPY_SECTOR_SIZE - 1);
   } else if (last == FLOPPYLIB_EOF) {
      last = 0;
   }
   // The cache took the new bytes before the write was issued. After a failed or short write it
   // may not match the medium, so it is dropped.
   if (write && drive->cache && last < (int32_t)drive->callerLength) {
      FloppyLibCacheEmpty(drive);
   }
   free(drive->bounce);
   drive->bounce = NULL;
   drive->callerBuffer = NULL;
   drive->last = last;
}

/* Hands a primitive's result to the completion function it was given. */
static void
PrimitiveDone(FloppyDrive *drive)
{
   FloppyDoneFn done = drive->transferDone;
   void *doneData = drive->transferDoneData;
   // Cleared before the callback runs, so that it can start the next transfer or ioctl, both of
   // which assert that no completion is outstanding.
   drive->transferDone = NULL;
   drive->transferDoneData = NULL;
   FloppyLibFinish(drive, done, doneData);
}

static void
TransferComplete(void *clientData, uint32_t, uint64_t bytes, AIOMgrError code)
{
   FloppyDrive *drive = (FloppyDrive *)clientData;
   TransferEnd(drive, code, bytes);
   PrimitiveDone(drive);
}

// With `done`, the outcome goes to the callback, and the return value is pending or, if the
// transfer has already ended, the final result. Without it, the call completes the transfer and
// returns the result. A cancelled drive is answered before the handle is checked, so it need not
// be open.
int32_t
FloppyLib_Transfer(FloppyDrive *drive, bool write, void *buffer, uint32_t length,
                   FloppyDoneFn done, void *doneData)
{
   ASSERT(drive->busy);
   ASSERT(drive->position % FLOPPY_SECTOR_SIZE == 0);
   ASSERT(drive->bounce == NULL && drive->transferDone == NULL);
   if (Cancelled(drive, write ? "write" : "read")) {
      return FloppyLibFinish(drive, done, doneData);
   }
   ASSERT(drive->handle != NULL);

   uint8_t *caller = (uint8_t *)buffer;
   uint32_t rounded = RoundUp(length);
   uint32_t ioLength = rounded;
   // Only image reads are clipped to `size`. A write past the end makes the image grow instead,
   // and a host drive's size is not consulted.
   if (!write && IsImage(drive)) {
      if (drive->position >= drive->size) {
         /* Past the end of the image: the guest reads blank sectors. */
         memset(caller, 0, length);
         drive->position += length & ~(uint32_t)(FLOPPY_SECTOR_SIZE - 1);
         drive->last = (int32_t)length;
         drive->detail = -1;
         return FloppyLibFinish(drive, done, doneData);
      }
      // With a 1000-byte image and the position at 512, a 512-byte read asks the file for 488
      // bytes.
      uint64_t remaining = drive->size - drive->position;
      if (remaining < ioLength) {
         /* Read only what the file holds; the rest of the sectors is zeros. */
         ioLength = (uint32_t)remaining;
      }
   }

   drive->transferWrite = write;
   drive->callerBuffer = caller;
   drive->callerLength = length;
   uint8_t *ioBuffer = caller;
   // The manager is given whole sectors. Writing 700 bytes copies them into a 1024-byte bounce
   // buffer whose last 324 bytes are already zero; a read is copied back in TransferEnd.
   if (length % FLOPPY_SECTOR_SIZE != 0) {
      drive->bounce = FloppyLibAllocAligned(rounded);
      if (write) {
         memcpy(drive->bounce, caller, length);
      }
      ioBuffer = drive->bounce;
   } else if (ioLength < length) {
      // The read goes straight into the caller's buffer, so the part the file cannot fill is
      // cleared here.
      memset(caller + ioLength, 0, length - ioLength);
   }

   if (write) {
      // Computed in 64 bits so that a position near the 32-bit limit cannot wrap.
      uint64_t end = (uint64_t)drive->position + rounded;
      if (IsImage(drive) && end > drive->size) {
         Log(FLOPPYLIB_LOG "Growing floppy '%s' by %u bytes to %u bytes.\n", drive->path,
             (unsigned)(end - drive->size), (unsigned)end);
         drive->size = end;
      }
      CacheWrite(drive, caller, length);
   }

   IOV_Init(&drive->request, &drive->requestEntry, drive->position / FLOPPY_SECTOR_SIZE,
            rounded / FLOPPY_SECTOR_SIZE, FLOPPY_SECTOR_SIZE, ioBuffer, !write);
   // IOV_Init counts whole sectors, but the tail of an image may be shorter. Both lengths are set
   // to the real byte count, which TransferEnd later compares with the result.
   drive->requestEntry.iov_len = ioLength;
   drive->request.numBytes = ioLength;

   // Set before queueing, since the completion may run before AIOMgr_Queue returns. Setting
   // pending afterwards would overwrite the final result.
   if (done != NULL) {
      drive->transferDone = done;
      drive->transferDoneData = doneData;
      drive->last = FLOPPYLIB_PENDING;
   }
   AIOMgrError code = AIOMgr_Queue(drive->handle, &drive->requestEntry, 1, write,
                                   drive->position, ioLength, 0,
                                   done != NULL ? TransferComplete : NULL, drive);
   if (done != NULL) {
      if (AIOMGR_ERROR_KIND(code) != AIOMGR_KIND_ASYNC) {
         /* Refused before it was queued: the completion never ran. */
         TransferComplete(drive, 0, 0, code);
      }
      return drive->last;
   }
   // The synchronous call returns only a code, so success is taken to mean that all the requested
   // bytes moved.
   TransferEnd(drive, code, ioLength);
   /* A synchronous call that answers "later" breaks the manager's contract. */
   ASSERT(drive->last != FLOPPYLIB_PENDING);
   return drive->last;
}

static void
IoctlComplete(void *clientData, uint32_t, uint64_t, AIOMgrError code)
{
   FloppyDrive *drive = (FloppyDrive *)clientData;
   // A successful control request has no byte count; the code's bits above the low four become
   // `last` instead.
   FloppyLibMapResult(drive, "ioctlCB", code, code >> 4);
   PrimitiveDone(drive);
}

int32_t
FloppyLib_Ioctl(FloppyDrive *drive, unsigned long request, void *argument, bool privileged,
                FloppyDoneFn done, void *doneData)
{
   ASSERT(drive->busy);
   ASSERT(drive->transferDone == NULL);
   if (Cancelled(drive, "ioctl")) {
      return FloppyLibFinish(drive, done, doneData);
   }
   ASSERT(drive->handle != NULL);
   if (done != NULL) {
      drive->transferDone = done;
      drive->transferDoneData = doneData;
      drive->last = FLOPPYLIB_PENDING;
   }
   bool wasRoot = false;
   if (privileged) {
      wasRoot = Id_BeginSuperUser();
   }
   AIOMgrError code = AIOMgr_Ioctl(drive->handle, request, argument, 0,
                                   done != NULL ? IoctlComplete : NULL, drive);
   // Privileges are put back as they were before a refused request reaches IoctlComplete below, so
   // the caller's callback does not run there with the raised rights.
   if (privileged) {
      Id_EndSuperUser(wasRoot);
   }
   if (done != NULL) {
      if (AIOMGR_ERROR_KIND(code) != AIOMGR_KIND_ASYNC) {
         IoctlComplete(drive, 0, 0, code);
      }
      return drive->last;
   }
   int32_t last = FloppyLibMapResult(drive, "GenIoctl", code, code >> 4);
   /* A synchronous call that answers "later" breaks the manager's contract. */
   ASSERT(last != FLOPPYLIB_PENDING);
   return last;
}

int32_t
FloppyLib_Sync(FloppyDrive *drive)
{
   ASSERT(drive->busy);
   if (Cancelled(drive, "sync")) {
      return drive->last;
   }
   ASSERT(drive->handle != NULL);
   int32_t last = FloppyLibMapResult(drive, "Sync", AIOMgr_Sync(drive->handle), 0);
   ASSERT(last != FLOPPYLIB_PENDING);
   return last;
}

// Leaves `last` and `detail` alone and does not need `busy`. A drive that is not open gives false,
// with `*size` untouched.
bool
FloppyLib_GetSize(FloppyDrive *drive, uint64_t *size)
{
   if (drive->handle == NULL) {
      return false;
   }
   return AIOMGR_ERROR_KIND(AIOMgr_GetSize(drive->handle, size)) == AIOMGR_KIND_SUCCESS;
}
