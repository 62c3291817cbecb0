/*
 * Reads from an owned Win32 handle; INVALID_HANDLE_VALUE in mHandle means nothing is left to
 * close.
 */
#include "classlib/Windows/windowsReader.h"

#include "classlib/IO/ioExceptions.h"
#include "classlib/Windows/windowsNames.h"

namespace zel {
namespace IO {

WindowsReader::WindowsReader(const char *name, void *handle)
   : mHandle(handle)
{
   mName.Assign(String::Copy, name);
}

WindowsReader::~WindowsReader()
{
   if (mHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(mHandle);
   }
}

int32_t
WindowsReader::Read(char *buffer, int32_t max)
{
   DWORD n = 0;
   if (!ReadFile(mHandle, buffer, max > 0 ? (DWORD)max : 0, &n, NULL)) {
      throw NewSystemIOException();
   }
   // ReadFile succeeds with zero bytes at the end of a file, which becomes -1 here.
   return n > 0 ? (int32_t)n : -1;
}

void
WindowsReader::Close()
{
   if (mHandle == INVALID_HANDLE_VALUE) {
      return;
   }
   HANDLE handle = mHandle;
   // Marked before closing, so the destructor does not close it again if this throws.
   mHandle = INVALID_HANDLE_VALUE;
   if (!CloseHandle(handle)) {
      throw NewSystemIOException();
   }
}

StandardReader::StandardReader(void *handle)
   : WindowsReader("<input>", handle)
{
}

StandardReader::~StandardReader()
{
   // Runs before the base destructor, which then skips CloseHandle.
   mHandle = INVALID_HANDLE_VALUE;   // the process's handle stays open
}

void
StandardReader::Close()
{
}

} // namespace IO
} // namespace zel
