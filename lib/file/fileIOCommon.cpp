/*
 * fileIOCommon.cpp --
 *
 *    The parts of file I/O that do not depend on what a descriptor is: the
 *    file name, the result texts and the lock file taken at open.
 */

#include <stdlib.h>
#include <string.h>

#include "fileIO.h"
#include "fileInt.h"
#include "fileLock.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

// Manages the record's own copy of the file name, turns result codes into text, and takes and
// releases the lock that goes with an open file. The name has to be set before locking and kept
// until unlocking, because the lock is addressed by it. The locked field records whether a lock is
// held, so releasing twice does nothing.
void
FileIO_SetFileName(FileIODescriptor *file, const char *name)
{
   free(file->fileName);
   file->fileName = UTIL_STRDUP(name);
}

void
FileIO_ClearFileName(FileIODescriptor *file)
{
   free(file->fileName);
   file->fileName = NULL;
}

// Each text is a marker, a message id in parentheses and the English wording. The strings are
// literals and must not be freed.
const char *
FileIO_ErrorText(FileIOResult result)
{
   switch (result) {
   case FILEIO_SUCCESS:
      return "@&!*@*@(msg.fileio.success)Success";
   case FILEIO_CANCELLED:
      return "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user";
   case FILEIO_ERROR:
      return "@&!*@*@(msg.fileio.generic)Generic error";
   case FILEIO_OPEN_ERROR_EXIST:
      return "@&!*@*@(msg.fileio.exists)The file already exists";
   case FILEIO_LOCK_FAILED:
      return "@&!*@*@(msg.fileio.lock)Failed to lock the file";
   case FILEIO_READ_ERROR_EOF:
      return "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file";
   case FILEIO_FILE_NOT_FOUND:
      return "@&!*@*@(msg.fileio.notfound)Could not find the file";
   case FILEIO_NO_PERMISSION:
      return "@&!*@*@(msg.fileio.noPerm)Insufficient permissions to access the file";
   case FILEIO_WRITE_ERROR_FBIG:
      return "@&!*@*@(msg.fileio.fBig)The file is too large";
   case FILEIO_WRITE_ERROR_NOSPC:
      return "@&!*@*@(msg.fileio.noSpc)There is no space left on the device";
   case FILEIO_WRITE_ERROR_DQUOT:
      return "@&!*@*@(msg.fileio.dQuot)There is no space left on the device";
   case FILEIO_ERROR_LAST:
      NOT_IMPLEMENTED();
   }
   // Reached for a value outside the listed codes.
   return "@&!*@*@(msg.fileio.unknown)XXX Error message not implemented";
}

const char *
FileIO_MsgError(FileIOResult result)
{
   const char *text = FileIO_ErrorText(result);
   // The marker is 7 characters long and the id ends at the first ')', so
   // "@&!*@*@(msg.fileio.success)Success" yields "Success". The result points into the same
   // literal.
   if (strncmp(text, "@&!*@*@", 7) == 0) {
      const char *close = strchr(text + 7, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return text;
}

// Locking and unlocking both derive the mode here, so they agree as long as they are given the
// same access bits.
static bool
ReadOnlyLock(int access)
{
   return (access & FILEIO_OPEN_ACCESS_WRITE) == 0;
}

FileIOResult
FileIO_Lock(FileIODescriptor *file, int access)
{
   ASSERT(file != NULL);
   // Without this bit success means that no lock was wanted, and locked stays false.
   if ((access & FILEIO_OPEN_LOCKED) == 0) {
      return FILEIO_SUCCESS;
   }
   ASSERT(!file->locked);
   if (FileLock_Lock(file->fileName, ReadOnlyLock(access)) < 1) {
      Warning("FILEIO: Failed to get a lock for file '%s'.\n", file->fileName);
      return FILEIO_LOCK_FAILED;
   }
   file->locked = true;
   return FILEIO_SUCCESS;
}

// Takes access as an argument so that a failing open can release the lock with the value it was
// taken with. It must run before the name is cleared.
void
FileIOUnlockAs(FileIODescriptor *file, int access)
{
   if (file->locked) {
      FileLock_Unlock(file->fileName, ReadOnlyLock(access));
      file->locked = false;
   }
}

void
FileIO_Unlock(FileIODescriptor *file)
{
   ASSERT(file != NULL);
   FileIOUnlockAs(file, (int)file->flags);
}

