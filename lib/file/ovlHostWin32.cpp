/*
 * ovlHostWin32.cpp --
 *
 *    Overlapped transfers on handles.
 */

#include <string.h>

#include "ovlHost.h"
#include "panic.h"

enum {
   OVLHOST_DONE = 0,
   OVLHOST_PENDING = 1,
   OVLHOST_FAILED = 9,
};

bool
OvlHost_Init(OvlHost *ovl, HANDLE handle)
{
   memset(ovl, 0, sizeof *ovl);
   ovl->handle = handle;
   for (OvlHostDirection &d : ovl->direction) {
      d.overlapped.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
      if (d.overlapped.hEvent == NULL) {
         OvlHost_Destroy(ovl);
         return false;
      }
   }
   return true;
}

void
OvlHost_Destroy(OvlHost *ovl)
{
   for (OvlHostDirection &d : ovl->direction) {
      if (d.overlapped.hEvent != NULL) {
         CloseHandle(d.overlapped.hEvent);
         d.overlapped.hEvent = NULL;
      }
   }
}

int
OvlHostStartIo(OvlHost *ovl, int direction, void *buffer, uint32_t size, uint32_t *transferred)
{
   if (ovl->isSocket || (direction != 0 && direction != 1)) {
      return OVLHOST_FAILED;   // secured sockets are served elsewhere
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
   if (GetLastError() == ERROR_IO_PENDING) {
      d->pending = true;
      d->buffer = buffer;
      d->size = size;
      return OVLHOST_PENDING;
   }
   return OVLHOST_FAILED;
}

int
OvlHostFinishIo(OvlHost *ovl, int direction, uint32_t *transferred)
{
   if (ovl->isSocket || (direction != 0 && direction != 1)) {
      return OVLHOST_FAILED;
   }
   OvlHostDirection *d = &ovl->direction[direction];
   VERIFY(d->pending);
   DWORD done = 0;
   if (GetOverlappedResult(ovl->handle, &d->overlapped, &done, FALSE)) {
      d->pending = false;
      *transferred = done;
      return OVLHOST_DONE;
   }
   switch (GetLastError()) {
   case ERROR_IO_INCOMPLETE:
      return OVLHOST_PENDING;
   case ERROR_OPERATION_ABORTED:
      // Cancelled under us (CancelIo, or the thread that started it ended):
      // the caller still wants the transfer.
      d->pending = false;
      return OvlHostStartIo(ovl, direction, d->buffer, d->size, transferred);
   default:
      d->pending = false;
      return OVLHOST_FAILED;
   }
}
