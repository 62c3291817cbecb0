/*
 * w32utilIoWin32.cpp --
 *
 *    Reads and writes with a time-out on handles opened for overlapped I/O.
 */

#include <windows.h>

#include "w32util.h"

namespace {

BOOL
OverlappedIo(bool write, HANDLE handle, void *buffer, DWORD size, DWORD *transferred,
             DWORD timeoutMs)
{
   HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
   if (event == NULL) {
      return FALSE;
   }
   OVERLAPPED overlapped = {};
   overlapped.hEvent = event;
   BOOL ok = write ? WriteFile(handle, buffer, size, transferred, &overlapped)
                   : ReadFile(handle, buffer, size, transferred, &overlapped);
   if (!ok && GetLastError() == ERROR_IO_PENDING) {
      switch (WaitForSingleObject(event, timeoutMs)) {
      case WAIT_OBJECT_0:
         ok = GetOverlappedResult(handle, &overlapped, transferred, FALSE);
         break;
      case WAIT_TIMEOUT:
         // The I/O must be over before the OVERLAPPED record goes out of
         // scope: cancel it and collect its end.
         CancelIo(handle);
         ok = GetOverlappedResult(handle, &overlapped, transferred, TRUE);
         if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) {
            SetLastError(WAIT_TIMEOUT);
         }
         break;
      default:
         ok = FALSE;
         break;
      }
   }
   DWORD error = GetLastError();
   CloseHandle(event);
   SetLastError(error);
   return ok;
}

} // namespace

BOOL
W32Util_ReadFileTimeout(HANDLE handle, void *buffer, DWORD size, DWORD *transferred,
                        DWORD timeoutMs)
{
   return OverlappedIo(false, handle, buffer, size, transferred, timeoutMs);
}

BOOL
W32Util_WriteFileTimeout(HANDLE handle, const void *buffer, DWORD size, DWORD *transferred,
                         DWORD timeoutMs)
{
   return OverlappedIo(true, handle, (void *)buffer, size, transferred, timeoutMs);
}
