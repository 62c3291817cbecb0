/*
 * extentOpenFile.cpp --
 *
 *    How the file-backed extent kinds open their files through the I/O
 *    manager: the back end the open flags choose, with the buffered one
 *    as the fallback.
 */

#include <limits.h>
#include <strings.h>

#include "diskLibDevice.h"
#include "diskLibExtent.h"
#include "fileIO.h"
#include "runtimeHooks.h"

DiskLibError
DiskExtent_OpenFile(const char *logPrefix, uint32_t openFlags, const char *fileName,
                    AIOMgrHandle **handle)
{
   const DiskLibOptions *options = DiskLib_Options();
   const char *buffered = options->bufferedAioMgr;
   const char *backEnd =
      (openFlags & DISKLIB_OPEN_BUFFERED) != 0 ? buffered : options->unbufferedAioMgr;
   int access = FILEIO_OPEN_ACCESS_READ;
   if ((openFlags & DISKLIB_OPEN_READ_ONLY) == 0) {
      access |= FILEIO_OPEN_ACCESS_WRITE;
   }
   if ((openFlags & DISKLIB_OPEN_SYNC_WRITES) != 0) {
      access |= FILEIO_OPEN_SYNC;
   }
   char buf[PATH_MAX];
   const char *opened = DeviceOpenName(fileName, buf, sizeof buf);
   AIOMgrError ae = AIOMgr_Open(handle, opened, access, FILEIO_OPEN, backEnd);
   if (ae != AIOMGR_SUCCESS && strcasecmp(backEnd, buffered) != 0) {
      Warning("%s Opening unbuffered failed; trying Simple\n", logPrefix);
      ae = AIOMgr_Open(handle, opened, access, FILEIO_OPEN, buffered);
   }
   if (ae != AIOMGR_SUCCESS) {
      *handle = NULL;
      DiskLib_SetFailedFileName(fileName);
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   return DISKLIBERR_SUCCESS;
}
