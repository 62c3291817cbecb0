/*
 * ovlWin32.cpp --
 *
 *    Overlapped I/O (ovl.h) on Windows, over the host half of the file
 *    layer (ovlHost.h), which moves the bytes.  The stream is one of:
 *
 *      - a handle opened for overlapped I/O (a named pipe, a file): each
 *        direction has its OVERLAPPED record, whose event is what a poll
 *        loop waits on for that direction;
 *      - a Winsock socket (OVL_KIND_FD, told apart from a handle by asking
 *        Winsock for its type), under a plain secured socket of our own;
 *      - a secured socket (OVL_KIND_SSL).
 *
 *    On a socket both directions give the socket's event (bound by
 *    WSAEventSelect to FD_READ, FD_WRITE and FD_CLOSE): the room a waiting
 *    write needs is told by that event, and a writer waiting alone, with
 *    no read under way, must still hear of it.  The event is auto-reset,
 *    so the wait takes the signal and a wake-up that finds nothing to do
 *    costs one more try that would block.  Kernel handles fit in 32 bits,
 *    so Ovl_GetFd hands out the events' handle values.
 */

#include <winsock2.h>
#include <windows.h>

#include <stdlib.h>

#include "netSocket.h"
#include "ovl.h"
#include "ovlHost.h"
#include "panic.h"
#include "ssl.h"

struct Ovl {
   void *handle;
   int kind;
   SSLSock wrapper;   // the plain secured socket over a bare socket, or NULL
   OvlHost host;
   int fd[2];         // what a poll loop waits on, per direction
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

/* True when `handle` is a Winsock socket rather than another handle. */
static bool
IsSocket(void *handle)
{
   int type = 0;
   int size = sizeof type;
   return getsockopt((SOCKET)(intptr_t)handle, SOL_SOCKET, SO_TYPE, (char *)&type, &size) == 0;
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
   bool ready;
   if (kind == OVL_KIND_FD && !IsSocket(handle)) {
      ready = OvlHost_Init(&ovl->host, (HANDLE)handle);
   } else {
      SSLSock sock = (SSLSock)handle;
      if (kind == OVL_KIND_FD) {
         ovl->wrapper = SSL_New((int)(intptr_t)handle, false);
         sock = ovl->wrapper;
      }
      ready = sock != NULL && OvlHost_InitSocket(&ovl->host, sock);
   }
   if (!ready) {
      Warning("OVL: cannot watch the stream: error %lu\n", GetLastError());
      if (ovl->wrapper != NULL) {
         SSL_Shutdown(ovl->wrapper);   // the socket stays the caller's
      }
      free(ovl);
      return OVL_STATUS_ERROR;
   }
   for (int dir = OVL_READ; dir <= OVL_WRITE; dir++) {
      int which = ovl->host.isSocket ? OVL_READ : dir;
      ovl->fd[dir] = (int)(intptr_t)ovl->host.direction[which].overlapped.hEvent;
   }
   *out = ovl;
   return OVL_STATUS_SUCCESS;
}

OvlStatus
Ovl_Destroy(Ovl *ovl)
{
   OvlHost_Destroy(&ovl->host);
   if (ovl->kind == OVL_KIND_SSL) {
      SSL_Shutdown((SSLSock)ovl->handle);
   } else if (ovl->wrapper != NULL) {
      SSL_Shutdown(ovl->wrapper);
      NetSocket_Close((int)(intptr_t)ovl->handle);
   } else {
      CloseHandle((HANDLE)ovl->handle);
   }
   free(ovl);
   return OVL_STATUS_SUCCESS;
}

OvlStatus
Ovl_GetFd(Ovl *ovl, OvlDirection dir, int *fd)
{
   *fd = ovl->fd[dir];
   return *fd == 0 ? OVL_STATUS_ERROR : OVL_STATUS_SUCCESS;
}

bool
Ovl_IsPending(const Ovl *ovl, OvlDirection dir)
{
   return ovl->host.direction[dir].pending;
}

OvlStatus
Ovl_StartIo(Ovl *ovl, OvlDirection dir, void *buf, uint32_t length, uint32_t *count)
{
   ASSERT(!Ovl_IsPending(ovl, dir));
   *count = 0;
   return (OvlStatus)OvlHostStartIo(&ovl->host, dir, buf, length, count);
}

OvlStatus
Ovl_CompleteIo(Ovl *ovl, OvlDirection dir, uint32_t *count)
{
   ASSERT(Ovl_IsPending(ovl, dir));
   *count = 0;
   return (OvlStatus)OvlHostFinishIo(&ovl->host, dir, count);
}
