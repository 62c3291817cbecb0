/*
 * posixReader.h --
 *
 *    Readers over file descriptors.  Read retries when a signal interrupts
 *    it, returns -1 at the end of data (a read of 0 bytes) and throws
 *    IOException on failure.  Close closes the descriptor once; a reader
 *    deleted without Close closes it too.  The standard reader (descriptor
 *    0, "<input>") never closes its descriptor.
 */
#pragma once

#include "classlib/IO/reader.h"
#include "classlib/Posix/fileDescriptor.h"

namespace zel {
namespace IO {

class PosixReader : public ReaderImpl
{
public:
   PosixReader(const char *name, int fd, bool ownsFd = true);

   int32_t Read(char *buffer, int32_t max) override;
   void Close() override;

protected:
   FileDescriptor mFd;
};

class StandardReader : public PosixReader
{
public:
   StandardReader();
   void Close() override;
};

} // namespace IO
} // namespace zel
