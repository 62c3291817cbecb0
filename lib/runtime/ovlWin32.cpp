/*
 * ovlWin32.cpp --
 *
 *    Overlapped I/O on Winsock sockets (ovl.h): a non-blocking recv or send
 *    that remembers its buffer when the socket would block.  The handle is
 *    a SOCKET (widened) or an SSL socket over one.
 *
 *    What a poll loop waits on is an auto-reset event that the socket sets
 *    (WSAEventSelect) when bytes arrive, when room frees up after a send
 *    that would have blocked, and when the peer closes; both directions
 *    share it, and Ovl_GetFd hands out its handle value (kernel handles fit
 *    in 32 bits).  The selection also keeps the socket non-blocking.  A
 *    wake-up that finds nothing to do costs one more call that would block:
 *    readers and writers always try before they wait.
 */

#include <winsock2.h>
#include <windows.h>

#include <errno.h>
#include <stdlib.h>

#include "netSocket.h"
#include "ovl.h"
#include "panic.h"
#include "ssl.h"
#include "util.h"

struct OvlDir {
   bool pending;
   void *buf;
   uint32_t length;
   int fd;
};

struct Ovl {
   void *handle;
   int kind;
   SOCKET sock;
   HANDLE event;
   OvlDir dir[2];
};

static int gOvlUsers;

bool
Ovl_Init(void)
{
   /* Winsock is started by whoever made the socket; the count keeps the
    * pairing honest. */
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
   Ovl *ovl = (Ovl *)calloc(1, sizeof *ovl);
   if (ovl == NULL) {
      return OVL_STATUS_NO_MEMORY;
   }
   ovl->handle = handle;
   ovl->kind = kind;
   ovl->sock = kind == OVL_KIND_SSL ? (SOCKET)SSL_GetFd((SSLSock)handle) : (SOCKET)(intptr_t)handle;
   ovl->event = CreateEventA(NULL, FALSE, FALSE, NULL);
   if (ovl->event == NULL) {
      free(ovl);
      return OVL_STATUS_NO_MEMORY;
   }
   if (WSAEventSelect(ovl->sock, ovl->event, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
      Warning("OVL: cannot watch socket: error %d\n", WSAGetLastError());
      CloseHandle(ovl->event);
      free(ovl);
      return OVL_STATUS_ERROR;
   }
   int fd = (int)(intptr_t)ovl->event;
   ovl->dir[OVL_READ].fd = fd;
   ovl->dir[OVL_WRITE].fd = fd;
   *out = ovl;
   return OVL_STATUS_SUCCESS;
}

OvlStatus
Ovl_Destroy(Ovl *ovl)
{
   WSAEventSelect(ovl->sock, NULL, 0);
   CloseHandle(ovl->event);
   if (ovl->kind == OVL_KIND_SSL) {
      SSL_Shutdown((SSLSock)ovl->handle);
   } else {
      NetSocket_Close((int)ovl->sock);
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

/* One call (retried on EINTR); keeps the buffer when it would block. */
static OvlStatus
OvlHostStartIo(Ovl *ovl, OvlDirection dir, void *buf, uint32_t length, uint32_t *count)
{
   ssize_t n;
   do {
      if (ovl->kind == OVL_KIND_SSL) {
         n = dir == OVL_READ ? SSL_Read((SSLSock)ovl->handle, (char *)buf, length)
                             : SSL_Write((SSLSock)ovl->handle, (const char *)buf, length);
      } else {
         int fd = (int)ovl->sock;
         n = dir == OVL_READ ? NetSocket_Recv(fd, buf, length) : NetSocket_Send(fd, buf, length);
      }
   } while (n < 0 && errno == EINTR);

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
   if (status != OVL_STATUS_PENDING) {
      d->pending = false;
   }
   return status;
}
