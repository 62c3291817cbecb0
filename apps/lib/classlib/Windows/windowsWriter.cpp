/*
 * Pushes bytes to a Win32 handle through a replaceable function pointer, which starts out as a
 * thin wrapper over WriteFile. The base writer owns its handle and closes it in Close or, failing
 * that, in the destructor, with INVALID_HANDLE_VALUE marking that the close is done. The
 * standard-output writer overrides both, so the process's handle is never closed from here.
 */
#include "classlib/Windows/windowsWriter.h"

#include <atomic>

#include "classlib/IO/ioExceptions.h"
#include "classlib/Windows/windowsNames.h"

namespace zel {
namespace IO {

static int __stdcall
SystemWriteFile(void *handle, const void *bytes, unsigned long count, unsigned long *written,
                void *overlapped)
{
   return WriteFile(handle, bytes, count, written, (OVERLAPPED *)overlapped);
}

static std::atomic<WindowsWriter::WriteFn> gWriteFile{SystemWriteFile};

void
WindowsWriter::SetWriteFileForTest(WriteFn fn)
{
   gWriteFile = fn != nullptr ? fn : SystemWriteFile;
}

WindowsWriter::WindowsWriter(const char *name, void *handle)
   : mHandle(handle)
{
   mName.Assign(String::Copy, name);
}

WindowsWriter::~WindowsWriter()
{
   if (mHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(mHandle);
   }
}

/* Every byte or an exception: a short write is continued, never dropped. */
int32_t
WindowsWriter::Write(const char *bytes, int32_t count)
{
   int32_t done = 0;
   while (done < count) {
      unsigned long n = 0;
      if (!gWriteFile.load()(mHandle, bytes + done, (unsigned long)(count - done), &n, NULL)) {
         throw NewSystemIOException();
      }
      if (n == 0) {
         // Nothing moved and no error: a full disk says so this way.
         SetLastError(ERROR_DISK_FULL);
         throw NewSystemIOException();
      }
      // With count 10 and a first write of 4, the next call gets bytes + 4 and a count of 6.
      done += (int32_t)n;
   }
   return done;
}

void
WindowsWriter::Close()
{
   if (mHandle == INVALID_HANDLE_VALUE) {
      return;
   }
   HANDLE handle = mHandle;
   // Marked closed before the call, so when CloseHandle fails and this throws, neither the
   // destructor nor a second Close tries the handle again.
   mHandle = INVALID_HANDLE_VALUE;
   if (!CloseHandle(handle)) {
      throw NewSystemIOException();
   }
}

StandardWriter::StandardWriter(void *handle)
   : WindowsWriter("<output>", handle)
{
}

StandardWriter::~StandardWriter()
{
   mHandle = INVALID_HANDLE_VALUE;   // the process's handle stays open
}

void
StandardWriter::Close()
{
}

} // namespace IO
} // namespace zel
