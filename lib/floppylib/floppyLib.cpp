/*
 * floppyLib.cpp --
 *
 *    Set-up of the floppy library, the controller state, the dispatch of
 *    operations to a drive's back end and the result bytes of data
 *    commands.
 */

#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "floppyLibInt.h"
#include "panic.h"
#include "runtimeHooks.h"

// Chooses the I/O back-end names once, creates and destroys the controller with its drives, and
// forwards operations to the current drive's back end. An operation leaves its outcome in the
// drive's `last`, which the forwarding function returns. FloppyLibCommandPosition turns the
// command bytes into the byte position that transfers start from, and the two result builders read
// the same command bytes again, so these must stay unchanged until the result is built.
static bool gInitDone;
static char *gNames[2];
static const char *gTestNames[2];

// Only the first call has an effect; a later call with the other `useSimple` value keeps the names
// already chosen.
void
FloppyLib_Init(bool useSimple)
{
   if (gInitDone) {
      return;
   }
   gInitDone = true;
   if (useSimple) {
      gNames[FLOPPY_KIND_DEVICE] = strdup("Simple");
      gNames[FLOPPY_KIND_IMAGE] = strdup("Simple");
   } else {
      gNames[FLOPPY_KIND_DEVICE] = Config_GetString("Generic", "floppy.aiomgr");
      gNames[FLOPPY_KIND_IMAGE] = Config_GetString("RukSimple", "floppy.image.aiomgr");
   }
   ASSERT_MEM_ALLOC(gNames[FLOPPY_KIND_DEVICE]);
   ASSERT_MEM_ALLOC(gNames[FLOPPY_KIND_IMAGE]);
}

// A test's name wins over the configured one, and "Simple" stands in while neither is set, so the
// result is never NULL.
const char *
FloppyLibBackEndName(FloppyMediumKind kind)
{
   ASSERT(kind == FLOPPY_KIND_DEVICE || kind == FLOPPY_KIND_IMAGE);
   if (gTestNames[kind] != NULL) {
      return gTestNames[kind];
   }
   /* A primitive before set-up: the plain back end, as the service would pick. */
   return gNames[kind] != NULL ? gNames[kind] : "Simple";
}

// Keeps the pointers, not copies, so the strings must stay valid until they are replaced or reset
// with NULL.
void
FloppyLibSetBackEndNames(const char *device, const char *image)
{
   gTestNames[FLOPPY_KIND_DEVICE] = device;
   gTestNames[FLOPPY_KIND_IMAGE] = image;
}

const char *
FloppyLib_ResultText(int32_t result)
{
   if (result >= 0) {
      return "bytes transferred";
   }
   switch (result) {
   case FLOPPYLIB_ERROR:
      return "error";
   case FLOPPYLIB_PENDING:
      return "pending";
   case FLOPPYLIB_EOF:
      return "end of file";
   case FLOPPYLIB_CANCELLED:
      return "cancelled";
   case FLOPPYLIB_DISCONNECT:
      return "disconnect requested";
   default:
      return "unknown result";
   }
}

// Rounds the size up to whole sectors: 513 becomes 1024, while 0 still gets one sector, so the
// block can be used for sector I/O.
uint8_t *
FloppyLibAllocAligned(size_t size)
{
   void *block = NULL;
   size_t rounded = (size + FLOPPY_SECTOR_SIZE - 1) & ~(size_t)(FLOPPY_SECTOR_SIZE - 1);
   if (rounded == 0) {
      rounded = FLOPPY_SECTOR_SIZE;
   }
   if (posix_memalign(&block, FLOPPY_SECTOR_SIZE, rounded) != 0) {
      block = NULL;
   }
   ASSERT_MEM_ALLOC(block);
   // Clears the padding as well as the requested bytes. FloppyLib_Transfer relies on this: the
   // unused tail of a bounce buffer goes to the medium as zeros.
   memset(block, 0, rounded);
   return (uint8_t *)block;
}

// The block comes back zeroed, so only fields whose idle value is not zero are set here, along
// with each drive's number and its link back to the controller. Drive 0 starts as the current one,
// but its back end is still NULL, and CurrentDrive asserts until one is set.
FloppyController *
FloppyLib_CreateController(void)
{
   FloppyController *controller =
      (FloppyController *)FloppyLibAllocAligned(sizeof(FloppyController));
   for (uint32_t i = 0; i < FLOPPY_MAX_DRIVES; i++) {
      FloppyDrive *drive = &controller->drives[i];
      drive->number = i;
      drive->controller = controller;
      drive->detail = -1;
      drive->change = FLOPPY_CHANGE_NO_MEDIUM;
      // The empty cache is marked by -1 because 0 is a real offset, the start of the medium.
      drive->cacheStart = -1;
      drive->cacheEnd = -1;
   }
   controller->current = &controller->drives[0];
   return controller;
}

// Accepts NULL. The drives must be closed and idle first, because an operation still running would
// go on using memory freed here.
void
FloppyLib_DestroyController(FloppyController *controller)
{
   if (controller == NULL) {
      return;
   }
   for (uint32_t i = 0; i < FLOPPY_MAX_DRIVES; i++) {
      FloppyDrive *drive = &controller->drives[i];
      ASSERT(drive->handle == NULL && !drive->busy);
      free(drive->cacheBuffer);
   }
   free(controller);
}

void
FloppyLibCacheEmpty(FloppyDrive *drive)
{
   drive->cacheStart = -1;
   drive->cacheEnd = -1;
}

int32_t
FloppyLibFinish(FloppyDrive *drive, FloppyDoneFn done, void *doneData)
{
   // Taken before the callback runs, since `done` may start another operation on the drive and
   // overwrite `last`; the caller still gets the result of its own operation.
   int32_t last = drive->last;
   if (done != NULL) {
      done(last, doneData);
   }
   return last;
}

static FloppyDrive *
CurrentDrive(FloppyController *controller)
{
   /* The requester's own state: a missing piece is a programming error. */
   ASSERT(controller != NULL);
   ASSERT(controller->current != NULL);
   ASSERT(controller->current->backEnd != NULL);
   return controller->current;
}

// The back end's function returns nothing; its outcome is read from the drive's `last`. The drive
// is looked up before the call, so the value comes from the drive that did the work even if
// `current` changes meanwhile. The forwarding functions below work the same way.
int32_t
FloppyLib_Read(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = CurrentDrive(controller);
   drive->backEnd->read(controller, done, doneData);
   return drive->last;
}

int32_t
FloppyLib_Write(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = CurrentDrive(controller);
   drive->backEnd->write(controller, done, doneData);
   return drive->last;
}

int32_t
FloppyLib_Format(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = CurrentDrive(controller);
   drive->backEnd->format(controller, done, doneData);
   return drive->last;
}

int32_t
FloppyLib_PassThrough(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = CurrentDrive(controller);
   drive->backEnd->passThrough(controller, done, doneData);
   return drive->last;
}

int32_t
FloppyLib_DiskChange(FloppyController *controller, FloppyDoneFn done, void *doneData)
{
   FloppyDrive *drive = CurrentDrive(controller);
   drive->backEnd->diskChange(controller, done, doneData);
   return drive->last;
}

int32_t
FloppyLib_SenseDriveStatus(FloppyController *controller)
{
   FloppyDrive *drive = CurrentDrive(controller);
   drive->backEnd->senseStatus(controller);
   return drive->last;
}

int32_t
FloppyLib_Disconnect(FloppyController *controller)
{
   FloppyDrive *drive = CurrentDrive(controller);
   drive->backEnd->disconnect(controller);
   return drive->last;
}

static void
ResultTail(FloppyController *controller)
{
   controller->result[7] = 0x1B;
   controller->result[8] = 0xFF;
}

// Reports the sector after the last one transferred. With EOT 18, two sectors from sector 3 give
// end = 5 and R = 5, with cylinder and head unchanged.
void
FloppyLib_SuccessResult(FloppyController *controller, uint32_t sectors)
{
   const uint8_t *cmd = controller->commandBytes;
   uint8_t *res = controller->result;
   uint32_t c = cmd[2];
   uint32_t h = cmd[3];
   uint32_t r = cmd[4];
   uint32_t eot = cmd[6];
   uint32_t end = r + sectors;
   bool multiTrack = (cmd[0] & FLOPPY_OP_MULTITRACK) != 0;

   res[0] = cmd[1] & FLOPPY_ST0_HEAD_DRIVE;
   res[1] = 0;
   res[2] = 0;
   if (eot != 0 && end > eot) {
      // A multi-track command runs on from head 0 to head 1 of the same cylinder. With R = 17, two
      // sectors and EOT 18, end is 19, which is within 36, so H becomes 1 and R becomes 19 % 18 =
      // 1. Past 36 the position moves to head 0 of the next cylinder.
      if (multiTrack && h == 0 && end <= 2 * eot) {
         h = 1;
      } else if (multiTrack) {
         c++;
         h = 0;
      } else {
         c++;
      }
   }
   /* The guest's EOT is refused at 0 before any transfer; kept safe here too. */
   uint32_t nextR = eot == 0 ? end : end % eot;
   res[3] = (uint8_t)c;
   res[4] = (uint8_t)h;
   // An end that is a multiple of EOT gives remainder 0, which is no sector number, so EOT is
   // reported: one sector from 17 with EOT 18 gives R = 18.
   res[5] = (uint8_t)(nextR == 0 ? eot : nextR);
   res[6] = 2;
   ResultTail(controller);
}

// Cylinder, head and sector are echoed from the command unchanged, so the result does not show how
// far a transfer got.
void
FloppyLib_ErrorResult(FloppyController *controller, uint8_t st1)
{
   const uint8_t *cmd = controller->commandBytes;
   uint8_t *res = controller->result;
   res[0] = (uint8_t)((cmd[1] & FLOPPY_ST0_HEAD_DRIVE) | FLOPPY_ST0_ABNORMAL);
   res[1] = st1;
   res[2] = st1 == FLOPPY_ST1_MISSING_MARK ? FLOPPY_ST2_MISSING_MARK : 0;
   res[3] = cmd[2];
   res[4] = cmd[3];
   res[5] = cmd[4];
   res[6] = 2;
   ResultTail(controller);
}

/*
 * Takes the drive's position from the command.  0, or the ST1 bit of the
 * refusal when the command addresses no sector of the medium or asks for
 * more than the data buffer holds.  Sector 0 would otherwise wrap the
 * position to almost 4 GiB.
 */
uint8_t
FloppyLibCommandPosition(FloppyController *controller, FloppyDrive *drive, const char *prefix)
{
   const uint8_t *cmd = controller->commandBytes;
   uint32_t cylinder = cmd[2];
   // The head comes from bit 2 of the second command byte, while the result builders report the
   // fourth byte, cmd[3].
   uint32_t head = (cmd[1] >> 2) & 1;
   uint32_t sector = cmd[4];
   uint32_t eot = cmd[6];

   if (controller->transferLength > FLOPPY_BUFFER_SIZE) {
      Log("%sTransfer of %u bytes exceeds the data buffer (drive=%d).\n", prefix,
          controller->transferLength, (int)drive->number);
      return FLOPPY_ST1_MISSING_MARK;
   }
   if (cylinder >= drive->cylinders || head >= drive->heads) {
      Log("%sTrack %u/%u outside the %u/%u/%u geometry (drive=%d).\n", prefix, cylinder,
          head, drive->cylinders, drive->heads, drive->sectorsPerTrack, (int)drive->number);
      return FLOPPY_ST1_MISSING_MARK;
   }
   if (sector == 0 || sector > drive->sectorsPerTrack || eot == 0) {
      Log("%sSector %u (last %u) outside the %u/%u/%u geometry (drive=%d).\n",
          prefix, sector, eot, drive->cylinders, drive->heads, drive->sectorsPerTrack,
          (int)drive->number);
      return FLOPPY_ST1_NO_DATA;
   }
   // Written only after the checks have passed, so a refused command leaves the drive's previous
   // position in place.
   drive->cylinder = cylinder;
   drive->head = head;
   drive->sector = sector;
   // Sectors count from 1, hence the one sector taken off at the end. Cylinder 1, head 1, sector 3
   // with 2 heads and 18 sectors per track: ((1 * 2 + 1) * 18 + 3) * 512 - 512 = 28672.
   drive->position =
      ((cylinder * drive->heads + head) * drive->sectorsPerTrack + sector) * FLOPPY_SECTOR_SIZE -
      FLOPPY_SECTOR_SIZE;
   return 0;
}
