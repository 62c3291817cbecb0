/*
 * windowsReader.h --
 *
 *    Readers on Win32 file handles: a file opened by path, and the standard
 *    input (whose handle a close leaves open).  A read gives 1 to max bytes,
 *    or -1 at the end of the file; a failure throws IOException with the
 *    system's text.
 */
#pragma once

#include "classlib/IO/reader.h"

namespace zel {
namespace IO {

class WindowsReader : public ReaderImpl
{
public:
   /* Owns `handle` (a Win32 HANDLE) until closed or destroyed. */
   WindowsReader(const char *name, void *handle);
   ~WindowsReader() override;

   int32_t Read(char *buffer, int32_t max) override;
   void Close() override;

protected:
   void *mHandle;   // INVALID_HANDLE_VALUE once closed
};

class StandardReader : public WindowsReader
{
public:
   explicit StandardReader(void *handle);
   ~StandardReader() override;
   void Close() override;
};

} // namespace IO
} // namespace zel
