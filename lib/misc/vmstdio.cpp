/*
 * vmstdio.cpp --
 *
 *    Line reading (see vmstdio.h).
 */

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "dynbuf.h"
#include "panic.h"
#include "vmstdio.h"

/* Ends the collected line with a NUL and hands it out. */
static StdIO_Status
StdIOFinish(DynBuf *b, char **buf, size_t *count)
{
   size_t len = DynBuf_GetSize(b);
   if (!DynBuf_Append(b, "", 1) || !DynBuf_Trim(b)) {
      DynBuf_Destroy(b);
      errno = ENOMEM;
      return StdIO_Error;
   }
   *buf = static_cast<char *>(DynBuf_Detach(b));
   if (count != NULL) {
      *count = len;
   }
   return StdIO_Success;
}

StdIO_Status
StdIO_ReadNextLine(FILE *stream, char **buf, size_t maxBufLength, size_t *count)
{
   ASSERT(stream != NULL);
   ASSERT(buf != NULL);

   DynBuf b;
   DynBuf_Init(&b);

   for (;;) {
      size_t size = DynBuf_GetSize(&b);
      if (!DynBuf_Enlarge(&b, size + 2) || DynBuf_GetAllocatedSize(&b) - size < 2) {
         DynBuf_Destroy(&b);
         errno = ENOMEM;
         return StdIO_Error;
      }
      if (maxBufLength != 0 && size > maxBufLength) {
         DynBuf_Destroy(&b);
         errno = E2BIG;
         return StdIO_Error;
      }

      char *space = static_cast<char *>(DynBuf_Get(&b)) + size;
      size_t room = DynBuf_GetAllocatedSize(&b) - size;
      if (room > INT32_MAX) {
         room = INT32_MAX;
      }
      /*
       * fgets does not say how much it read, and the line may hold NUL
       * bytes: prefill the space with non-zero bytes, and the last zero
       * byte afterwards is the terminator fgets wrote.
       */
      memset(space, 0xFF, room);
      errno = 0;
      if (fgets(space, (int)room, stream) == NULL) {
         if (errno != 0) {
            int error = errno;
            DynBuf_Destroy(&b);
            errno = error;
            return StdIO_Error;
         }
         if (size == 0) {
            DynBuf_Destroy(&b);
            return StdIO_EOF;
         }
         return StdIOFinish(&b, buf, count);
      }
      char *nul = static_cast<char *>(memrchr(space, '\0', room));
      ASSERT(nul != NULL);
      size_t got = (size_t)(nul - space);
      size += got;
      DynBuf_SetSize(&b, size);

      char *data = static_cast<char *>(DynBuf_Get(&b));
      if (got > 0 && data[size - 1] == '\n') {
         size--;
         /* The CR may have come in the previous read. */
         if (size > 0 && data[size - 1] == '\r') {
            size--;
         }
         DynBuf_SetSize(&b, size);
         return StdIOFinish(&b, buf, count);
      }
   }
}
