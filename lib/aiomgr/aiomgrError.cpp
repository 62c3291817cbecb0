/*
 * aiomgrError.cpp --
 *
 *    The manager's error codes: their one constructor and their texts.
 */

#include <errno.h>

#include "aiomgr.h"
#include "err.h"
#include "fileIO.h"
#include "runtimeHooks.h"

AIOMgrError
AIOMgr_MakeError(uint32_t kind, uint32_t value)
{
   switch (kind) {
   case AIOMGR_KIND_ERRNO:
      return value == 0 ? AIOMGR_SUCCESS : (AIOMgrError)(value << 8 | AIOMGR_KIND_ERRNO);
   case AIOMGR_KIND_FILEIO:
      switch (value) {
      case FILEIO_SUCCESS:
         return AIOMGR_SUCCESS;
      case FILEIO_ERROR: {
         /*
          * The cause is in errno.  A general failure that left errno at 0
          * must still read as a failure, never as success.
          */
         int err = errno != 0 ? errno : EIO;
         return AIOMgr_MakeError(AIOMGR_KIND_ERRNO, (uint32_t)err);
      }
      case FILEIO_READ_ERROR_EOF:
         return AIOMGR_ENDOFFILE;
      default:
         return (AIOMgrError)(value << 4 | AIOMGR_KIND_FILEIO);
      }
   default:
      return (AIOMgrError)(value << 4 | kind);
   }
}

const char *
AIOMgr_Err2MsgString(AIOMgrError error)
{
   switch (AIOMGR_ERROR_KIND(error)) {
   case AIOMGR_KIND_SUCCESS:
      return MSG_MAGIC "msg.aiomgr.success)The command completed successfully";
   case AIOMGR_KIND_ASYNC:
      return MSG_MAGIC "msg.aiomgr.async)Command completes asynchronously";
   case AIOMGR_KIND_ERRNO:
      return Err_Errno2String(AIOMGR_ERROR_ERRNO(error));
   case AIOMGR_KIND_FILEIO: {
      uint32_t result = (error >> 4) & 0xF;
      /* The file layer has no text for its end marker; past it, its unknown text. */
      return FileIO_ErrorText(result == FILEIO_ERROR_LAST ? (FileIOResult)0xF
                                                          : (FileIOResult)result);
   }
   case AIOMGR_KIND_INVALID:
      return MSG_MAGIC "msg.aiomgr.invalid)Invalid IO manager type";
   case AIOMGR_KIND_SECTORCHECK:
      return MSG_MAGIC "msg.aiomgr.sectorcheck)Disk sector size check failed";
   case AIOMGR_KIND_ENDOFFILE:
      return MSG_MAGIC "msg.aiomgr.endoffile)Read beyond the end of file";
   default:
      return MSG_MAGIC "msg.aiomgr.unknown)Invalid IO Manager error";
   }
}

const char *
AIOMgr_Err2String(AIOMgrError error)
{
   return Msg_StripMSGID(AIOMgr_Err2MsgString(error));
}
