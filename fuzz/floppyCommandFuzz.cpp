/*
 * Floppy controller commands as a guest issues them, run on a connected
 * 1.44 MB image.  The input is a run of 24-byte records: operation,
 * transfer mode, transfer length (16 bits, so lengths past the data buffer
 * occur), the 16 command bytes and the first sector ID of a FORMAT.  The
 * command selects the drive; drives 1 to 3 have no image.  After every
 * command no drive may be busy, and the image may never have grown by more
 * than one data buffer: an address outside the geometry must not move the
 * position.  The first 512 bytes are also read as a boot sector.
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../lib/floppylib/floppyImageInt.h"
#include "aiomgr.h"
#include "deviceFuzzHooks.h"
#include "floppyImage.h"
#include "floppyLib.h"
#include "runtimeHooks.h"

namespace {

const uint64_t kImageBytes = 1474560;
const size_t kRecord = 24;

char gDir[] = "/tmp/floppyfuzz.XXXXXX";
char gPath[FLOPPY_PATH_SIZE];

void
RemoveImage()
{
   unlink(gPath);
   rmdir(gDir);
}

FloppyController *
Setup()
{
   DeviceFuzzQuietHooks();
   Check(AIOMgr_Init());
   FloppyLib_Init(true);

   Check(mkdtemp(gDir) != NULL);
   snprintf(gPath, sizeof gPath, "%s/a.rkfl", gDir);
   atexit(RemoveImage);
   Check(FloppyLib_CreateImage(gPath));

   FloppyController *controller = FloppyLib_CreateController();
   for (FloppyDrive &drive : controller->drives) {
      drive.backEnd = &FloppyImage_BackEnd;
      drive.enabled = 1;
   }
   FloppyDrive *drive = &controller->drives[0];
   snprintf(drive->path, sizeof drive->path, "%s", gPath);
   snprintf(drive->type, sizeof drive->type, "%s", FLOPPY_TYPE_FILE);
   drive->backEnd = NULL;
   controller->current = drive;
   FloppyImage_Connect(controller);
   Check(controller->status == 0);
   drive->connected = 1;
   return controller;
}

void
Run(FloppyController *controller, const uint8_t *rec)
{
   uint8_t op = rec[0] % 6;
   controller->transferMode = rec[1] % 4;
   controller->transferLength = (uint32_t)rec[2] | (uint32_t)rec[3] << 8;
   memcpy(controller->commandBytes, rec + 4, FLOPPY_COMMAND_SIZE);
   memcpy(controller->data, rec + 20, 4);
   controller->current = &controller->drives[controller->commandBytes[1] & 3];
   controller->status = FLOPPY_STATUS_PENDING;

   switch (op) {
   case 0:
      FloppyLib_Read(controller, NULL, NULL);
      break;
   case 1:
      FloppyLib_Write(controller, NULL, NULL);
      break;
   case 2:
      FloppyLib_PassThrough(controller, NULL, NULL);
      break;
   case 3:
      FloppyLib_Format(controller, NULL, NULL);
      break;
   case 4:
      FloppyLib_DiskChange(controller, NULL, NULL);
      break;
   default:
      FloppyLib_SenseDriveStatus(controller);
      break;
   }
   for (const FloppyDrive &drive : controller->drives) {
      Check(!drive.busy && drive.bounce == NULL);
   }
   const FloppyDrive &image = controller->drives[0];
   Check(image.size <= kImageBytes + FLOPPY_BUFFER_SIZE);
   struct stat st;
   Check(stat(image.path, &st) == 0 && (uint64_t)st.st_size <= kImageBytes + FLOPPY_BUFFER_SIZE);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static FloppyController *controller = Setup();

   uint8_t boot[FLOPPY_SECTOR_SIZE] = {0};
   memcpy(boot, data, size < sizeof boot ? size : sizeof boot);
   FloppyGeometry g;
   uint32_t sectors = size >= 4 ? (uint32_t)data[0] | (uint32_t)data[1] << 8 : 2880;
   if (FloppyImageGeometryFromBootSector(boot, sectors, 255, &g)) {
      Check(g.heads >= 1 && g.heads <= 2 && g.sectorsPerTrack >= 1 && g.cylinders <= 255);
      Check(g.cylinders * g.heads * g.sectorsPerTrack == sectors);
   }

   for (size_t at = 0; at + kRecord <= size && at < 64 * kRecord; at += kRecord) {
      Run(controller, data + at);
   }
   return 0;
}
