/*
 * floppyCreate.cpp --
 *
 *    Blank floppy images: 2880 zeroed sectors, mode 0644.  A file that
 *    already exists is overwritten in place and never removed; a file made
 *    here is removed again when it could not be completed.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "floppyImageInt.h"
#include "panic.h"
#include "runtimeHooks.h"

// Builds a blank image through the same open and transfer routines that serve a drive.
// FloppyLib_CreateImage fills in a temporary FloppyDrive, opens the file as new or, if it exists,
// as it stands, sets its mode, and lets WriteBlank send 160 chunks of 18 zeroed sectors. Failures
// are read from the drive's `last` and `lastCode` and appended as messages.
enum {
   BLANK_SECTORS = 2880,
   /* One track of a 1.44 MB floppy per write. */
   BLANK_CHUNK_SECTORS = 18,
};

// The open can fail with a system errno or with a file-module result, and each kind stores its
// reason differently.
static bool
AlreadyExists(const FloppyDrive *drive)
{
   AIOMgrError code = drive->lastCode;
   switch (AIOMGR_ERROR_KIND(code)) {
   case AIOMGR_KIND_ERRNO:
      return AIOMGR_ERROR_ERRNO(code) == EEXIST;
   case AIOMGR_KIND_FILEIO:
      // The file-module result sits in bits 4 to 7 of the code.
      return ((code >> 4) & 0xF) == FILEIO_OPEN_ERROR_EXIST;
   default:
      return false;
   }
}

// `lastCode` counts only when `last` is FLOPPYLIB_ERROR; other results have a text of their own.
static const char *
ErrorText(const FloppyDrive *drive)
{
   return drive->last == FLOPPYLIB_ERROR ? AIOMgr_Err2String(drive->lastCode)
                                         : FloppyLib_ResultText(drive->last);
}

static bool
WriteBlank(FloppyDrive *drive)
{
   const uint32_t chunk = BLANK_CHUNK_SECTORS * FLOPPY_SECTOR_SIZE;
   uint8_t *zeros = FloppyLibAllocAligned(chunk);
   bool ok = true;
   drive->position = 0;
   // Each transfer moves `position` on, so the loop only counts. 2880 is a multiple of 18, so the
   // last chunk ends exactly at the end.
   for (uint32_t done = 0; done < BLANK_SECTORS && ok; done += BLANK_CHUNK_SECTORS) {
      int32_t got = FloppyLib_Transfer(drive, true, zeros, chunk, NULL, NULL);
      if (got < 0) {
         Msg_Append(MSG_MAGIC "msg.floppyimage.badwrite)Error writing to floppy image file "
                              "%s: %s.\n",
                    drive->path, ErrorText(drive));
         ok = false;
      } else if ((uint32_t)got < chunk) {
         // A short write leaves no error code to print, so it is reported as a full disk.
         Msg_Append(MSG_MAGIC "msg.floppyimage.shortwrite)Cannot complete write to image "
                              "file %s: %s.\n",
                    drive->path, Err_Errno2String(ENOSPC));
         ok = false;
      }
   }
   free(zeros);
   return ok;
}

bool
FloppyLib_CreateImage(const char *path)
{
   // A path of exactly FLOPPY_PATH_SIZE characters is refused too, since the strcpy below also
   // needs room for the terminator.
   if (strlen(path) >= FLOPPY_PATH_SIZE) {
      Msg_Append(MSG_MAGIC "msg.floppyimage.badcreate)Cannot create image file %s: %s\n", path,
                 Err_Errno2String(ENAMETOOLONG));
      return false;
   }
   /* A scratch drive with no back end: neither growth nor failures are the guest's business. */
   FloppyDrive *drive = (FloppyDrive *)calloc(1, sizeof *drive);
   ASSERT_MEM_ALLOC(drive);
   strcpy(drive->path, path);
   drive->busy = 1;
   drive->detail = -1;
   FloppyLibCacheEmpty(drive);

   bool created = true;
   bool ok = false;
   const int access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
   FloppyLib_Open(drive, access, FILEIO_OPEN_CREATE_SAFE, FLOPPY_KIND_IMAGE);
   if (drive->handle == NULL && drive->last == FLOPPYLIB_ERROR && AlreadyExists(drive)) {
      // Remembers that the file was there before, so a later failure does not delete it.
      created = false;
      FloppyLib_Open(drive, access, FILEIO_OPEN, FLOPPY_KIND_IMAGE);
      if (drive->handle == NULL) {
         Msg_Append(MSG_MAGIC "msg.floppyimage.badopen)Cannot open image file %s: %s\n", path,
                    ErrorText(drive));
      }
   } else if (drive->handle == NULL) {
      Msg_Append(MSG_MAGIC "msg.floppyimage.badcreate)Cannot create image file %s: %s\n", path,
                 ErrorText(drive));
   }

   if (drive->handle != NULL) {
      if (chmod(path, 0644) != 0) {
         Msg_Append(MSG_MAGIC "msg.floppyimage.badchmod)Cannot set proper mode for image file "
                              "%s: %s\n",
                    path, Err_Errno2String(errno));
      } else {
         ok = WriteBlank(drive);
      }
      FloppyLib_Close(drive);
      // Unlinks only a file made by this call, and only after its handle is closed.
      if (!ok && created) {
         File_Unlink(path);
      }
   }
   free(drive);
   return ok;
}
