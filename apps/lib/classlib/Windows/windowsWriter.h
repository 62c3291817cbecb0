/*
 * windowsWriter.h --
 *
 *    Writers on Win32 file handles: a file opened by path, and the standard
 *    output (whose handle a close leaves open).  A write goes on until every
 *    byte is written: a failed or empty write throws IOException with the
 *    system's text, and the bytes before it are in the file.
 */
#pragma once

#include "classlib/IO/writer.h"

namespace zel {
namespace IO {

class WindowsWriter : public WriterImpl
{
public:
   /* Owns `handle` (a Win32 HANDLE) until closed or destroyed. */
   WindowsWriter(const char *name, void *handle);
   ~WindowsWriter() override;

   int32_t Write(const char *bytes, int32_t count) override;
   void Close() override;

   /* The system call every writer makes (WriteFile's form); NULL puts
    * WriteFile back.  For tests that need a full disk. */
   typedef int (__stdcall *WriteFn)(void *handle, const void *bytes, unsigned long count,
                                    unsigned long *written, void *overlapped);
   static void SetWriteFileForTest(WriteFn fn);

protected:
   void *mHandle;   // INVALID_HANDLE_VALUE once closed
};

class StandardWriter : public WindowsWriter
{
public:
   explicit StandardWriter(void *handle);
   ~StandardWriter() override;
   void Close() override;
};

} // namespace IO
} // namespace zel
