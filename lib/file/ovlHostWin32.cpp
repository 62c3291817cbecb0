/*
 * ovlHostWin32.cpp --
 *
 *    Overlapped transfers on handles and on secured sockets.
 */

#include <errno.h>
#include <string.h>
#include <winsock2.h>

#include "ovlHost.h"
#include "panic.h"

enum {
   OVLHOST_DONE = 0,
   OVLHOST_PENDING = 1,
   OVLHOST_CLOSED = 4,
   OVLHOST_FAILED = 9,
};

/*
 * The two events.  A handle's are manual-reset: each stays set from its
 * transfer's completion until OvlHostFinishIo takes the result.  A
 * socket's read event is auto-reset: the socket sets it for any of its
 * network events, also ones no one is reading for (a message that waits to
 * be taken, the room a waiting writer wants), and a manual event would then
 * wake its waiters again and again; what the socket recorded stays there
 * for WSAEnumNetworkEvents whoever takes the signal.
 */
static bool
InitEvents(OvlHost *ovl, HANDLE handle, bool socket)
{
   memset(ovl, 0, sizeof *ovl);
   ovl->handle = handle;
   for (int i = 0; i < 2; i++) {
      BOOL manualReset = !(socket && i == 0);
      ovl->direction[i].overlapped.hEvent = CreateEventA(NULL, manualReset, FALSE, NULL);
      if (ovl->direction[i].overlapped.hEvent == NULL) {
         OvlHost_Destroy(ovl);
         return false;
      }
   }
   return true;
}

bool
OvlHost_Init(OvlHost *ovl, HANDLE handle)
{
   return InitEvents(ovl, handle, false);
}

bool
OvlHost_InitSocket(OvlHost *ovl, SSLSock sock)
{
   if (!InitEvents(ovl, INVALID_HANDLE_VALUE, true)) {
      return false;
   }
   ovl->sock = sock;
   ovl->isSocket = true;
   if (WSAEventSelect((SOCKET)SSL_GetFd(sock), ovl->direction[0].overlapped.hEvent,
                      FD_READ | FD_WRITE | FD_CLOSE) != 0) {
      OvlHost_Destroy(ovl);
      return false;
   }
   return true;
}

void
OvlHost_Destroy(OvlHost *ovl)
{
   if (ovl->isSocket && ovl->sock != NULL) {
      WSAEventSelect((SOCKET)SSL_GetFd(ovl->sock), NULL, 0);
   }
   if (!ovl->isSocket) {
      // A transfer still under way would finish into this record and its
      // buffer after they are gone: it is cancelled and waited for.
      for (OvlHostDirection &d : ovl->direction) {
         if (d.pending) {
            DWORD done;
            CancelIoEx(ovl->handle, &d.overlapped);
            GetOverlappedResult(ovl->handle, &d.overlapped, &done, TRUE);
            d.pending = false;
         }
      }
   }
   for (OvlHostDirection &d : ovl->direction) {
      if (d.overlapped.hEvent != NULL) {
         CloseHandle(d.overlapped.hEvent);
         d.overlapped.hEvent = NULL;
      }
   }
}

/*
 * One try on a secured socket.  A read takes the socket's events first
 * (which resets the read event), so a write that waits for room is told of
 * it; a transfer that would block stays pending until the event fires.
 */
/* A failed transfer on a handle: the other end's close (a pipe's writer
 * gone, a file's end) is the peer's close, as a socket's read of 0 bytes. */
static int
HandleFailure(DWORD error)
{
   return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? OVLHOST_CLOSED
                                                                  : OVLHOST_FAILED;
}

static int
SocketTry(OvlHost *ovl, int direction, void *buffer, uint32_t size, uint32_t *transferred)
{
   OvlHostDirection *d = &ovl->direction[direction];
   OvlHostDirection *write = &ovl->direction[1];
   ssize_t n;
   if (direction == 0) {
      WSANETWORKEVENTS events;
      if (WSAEnumNetworkEvents((SOCKET)SSL_GetFd(ovl->sock), d->overlapped.hEvent, &events) != 0) {
         return OVLHOST_FAILED;
      }
      if ((events.lNetworkEvents & FD_WRITE) != 0 && write->pending) {
         SetEvent(write->overlapped.hEvent);
      }
      n = SSL_Read(ovl->sock, (char *)buffer, size);
      if (n == 0) {
         return OVLHOST_CLOSED;
      }
   } else {
      if (write->pending) {
         ResetEvent(write->overlapped.hEvent);
      }
      n = SSL_Write(ovl->sock, (const char *)buffer, size);
   }
   if (n >= 0) {
      *transferred = (uint32_t)n;
      return OVLHOST_DONE;
   }
   if (errno == EAGAIN || errno == EWOULDBLOCK) {
      d->pending = true;
      d->buffer = buffer;
      d->size = size;
      return OVLHOST_PENDING;
   }
   return OVLHOST_FAILED;
}

int
OvlHostStartIo(OvlHost *ovl, int direction, void *buffer, uint32_t size, uint32_t *transferred)
{
   if (direction != 0 && direction != 1) {
      return OVLHOST_FAILED;
   }
   if (ovl->isSocket) {
      return SocketTry(ovl, direction, buffer, size, transferred);
   }
   OvlHostDirection *d = &ovl->direction[direction];
   VERIFY(!d->pending);
   DWORD done = 0;
   BOOL ok = direction == 0 ? ReadFile(ovl->handle, buffer, size, &done, &d->overlapped)
                            : WriteFile(ovl->handle, buffer, size, &done, &d->overlapped);
   if (ok) {
      // Done at once: the event must not tell the poll loop of it again.
      ResetEvent(d->overlapped.hEvent);
      *transferred = done;
      return OVLHOST_DONE;
   }
   DWORD error = GetLastError();
   if (error == ERROR_IO_PENDING) {
      d->pending = true;
      d->buffer = buffer;
      d->size = size;
      return OVLHOST_PENDING;
   }
   return HandleFailure(error);
}

static int
FinishOnHandle(OvlHost *ovl, int direction, uint32_t *transferred)
{
   OvlHostDirection *d = &ovl->direction[direction];
   DWORD done = 0;
   if (GetOverlappedResult(ovl->handle, &d->overlapped, &done, FALSE)) {
      d->pending = false;
      *transferred = done;
      return OVLHOST_DONE;
   }
   DWORD error = GetLastError();
   switch (error) {
   case ERROR_IO_INCOMPLETE:
      return OVLHOST_PENDING;
   case ERROR_OPERATION_ABORTED:
      // Cancelled under us (CancelIo, or the thread that started it ended):
      // the caller still wants the transfer.
      d->pending = false;
      return OvlHostStartIo(ovl, direction, d->buffer, d->size, transferred);
   default:
      d->pending = false;
      return HandleFailure(error);
   }
}

int
OvlHostFinishIo(OvlHost *ovl, int direction, uint32_t *transferred)
{
   if (direction != 0 && direction != 1) {
      return OVLHOST_FAILED;
   }
   OvlHostDirection *d = &ovl->direction[direction];
   VERIFY(d->pending);
   int status = ovl->isSocket ? SocketTry(ovl, direction, d->buffer, d->size, transferred)
                              : FinishOnHandle(ovl, direction, transferred);
   if (status != OVLHOST_PENDING) {
      // Ended: the direction's event must not report it again.
      d->pending = false;
      ResetEvent(d->overlapped.hEvent);
   }
   return status;
}
