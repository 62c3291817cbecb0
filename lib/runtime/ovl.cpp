/*
 * ovl.cpp --
 *
 *    Overlapped I/O on POSIX (ovl.h): a non-blocking read or write that
 *    remembers its buffer when the stream would block.
 */

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "ovl.h"
#include "panic.h"
#include "ssl.h"
#include "util.h"

// Tries each transfer at once and, only if the stream would block, records the buffer and length
// so that a later completion call can repeat the attempt. Reads and writes have separate records,
// so one of each may wait at the same time. Callers go through init, create and start; after a
// pending status they can poll the direction's descriptor, then complete.
struct OvlDir {
   bool pending;
   // The caller's own memory, not a copy: it must stay valid until the transfer completes, since
   // the retry uses it directly.
   void *buf;
   uint32_t length;
   int fd;
};

struct Ovl {
   void *handle;
   int kind;
   OvlDir dir[2];
};

static int gOvlUsers;

bool
Ovl_Init(void)
{
   /* POSIX needs no start-up; the count keeps the pairing honest. */
   gOvlUsers++;
   return true;
}

void
Ovl_Exit(void)
{
   ASSERT(gOvlUsers > 0);
   gOvlUsers--;
}

OvlStatus
Ovl_Create(void *handle, int kind, Ovl **out)
{
   *out = NULL;
   if (gOvlUsers == 0) {
      return OVL_STATUS_NOT_INITIALIZED;
   }
   if (kind < OVL_KIND_FD || kind > OVL_KIND_SSL) {
      return OVL_STATUS_BAD_KIND;
   }
   // Zeroed memory leaves both directions with nothing pending.
   Ovl *ovl = (Ovl *)calloc(1, sizeof *ovl);
   if (ovl == NULL) {
      return OVL_STATUS_NO_MEMORY;
   }
   ovl->handle = handle;
   ovl->kind = kind;
   int fd = kind == OVL_KIND_SSL ? SSL_GetFd((SSLSock)handle) : (int)(intptr_t)handle;
   ovl->dir[OVL_READ].fd = fd;
   ovl->dir[OVL_WRITE].fd = fd;
   *out = ovl;
   return OVL_STATUS_SUCCESS;
}

OvlStatus
Ovl_Destroy(Ovl *ovl)
{
   // The stream goes with the object, so the caller must not close the handle again.
   if (ovl->kind == OVL_KIND_SSL) {
      SSL_Shutdown((SSLSock)ovl->handle);
   } else {
      close((int)(intptr_t)ovl->handle);
   }
   free(ovl);
   return OVL_STATUS_SUCCESS;
}

OvlStatus
Ovl_GetFd(Ovl *ovl, OvlDirection dir, int *fd)
{
   *fd = ovl->dir[dir].fd;
   return *fd < 0 ? OVL_STATUS_ERROR : OVL_STATUS_SUCCESS;
}

bool
Ovl_IsPending(const Ovl *ovl, OvlDirection dir)
{
   return ovl->dir[dir].pending;
}

/* One system call (retried on EINTR); keeps the buffer when it would block. */
static OvlStatus
OvlHostStartIo(Ovl *ovl, OvlDirection dir, void *buf, uint32_t length, uint32_t *count)
{
   ssize_t n;
   do {
      if (ovl->kind == OVL_KIND_SSL) {
         n = dir == OVL_READ ? SSL_Read((SSLSock)ovl->handle, (char *)buf, length)
                             : SSL_Write((SSLSock)ovl->handle, (const char *)buf, length);
      } else {
         /* A peer that has gone fails the write; it never ends the process. */
         int fd = (int)(intptr_t)ovl->handle;
         n = dir == OVL_READ ? read(fd, buf, length) : Util_WriteNoSigpipe(fd, buf, length);
      }
   } while (n < 0 && errno == EINTR);

   // A zero-length read also returns 0, but counts as success, not end of stream.
   if (n == 0 && dir == OVL_READ && length > 0) {
      return OVL_STATUS_EOF;
   }
   if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
         OvlDir *d = &ovl->dir[dir];
         if (!d->pending) {
            d->pending = true;
            d->buf = buf;
            d->length = length;
         }
         return OVL_STATUS_PENDING;
      }
      return OVL_STATUS_ERROR;
   }
   *count = (uint32_t)n;
   // A short transfer is a success: if 40 of 100 bytes are written, count is 40 and the caller
   // must start another write for the remaining 60.
   return OVL_STATUS_SUCCESS;
}

OvlStatus
Ovl_StartIo(Ovl *ovl, OvlDirection dir, void *buf, uint32_t length, uint32_t *count)
{
   ASSERT(!ovl->dir[dir].pending);
   *count = 0;
   return OvlHostStartIo(ovl, dir, buf, length, count);
}

OvlStatus
Ovl_CompleteIo(Ovl *ovl, OvlDirection dir, uint32_t *count)
{
   OvlDir *d = &ovl->dir[dir];
   ASSERT(d->pending);
   *count = 0;
   OvlStatus status = OvlHostStartIo(ovl, dir, d->buf, d->length, count);
   // End of stream and errors also clear the record, so a new start passes its assertion.
   if (status != OVL_STATUS_PENDING) {
      d->pending = false;
   }
   return status;
}
