/*
 * posixWriter.h --
 *
 *    Writers over file descriptors.  Write goes on until the system has
 *    taken every byte (retrying when a signal interrupts it) and throws
 *    IOException when it fails, so nothing is lost quietly.  Close closes
 *    the descriptor once; a writer deleted without Close closes it too.
 *    The standard writer (descriptor 1, "<output>") never closes its
 *    descriptor.
 */
#pragma once

#include "classlib/IO/writer.h"
#include "classlib/Posix/fileDescriptor.h"

namespace zel {
namespace IO {

class PosixWriter : public WriterImpl
{
public:
   PosixWriter(const char *name, int fd, bool ownsFd = true);

   int32_t Write(const char *bytes, int32_t count) override;
   void Close() override;

protected:
   FileDescriptor mFd;
};

class StandardWriter : public PosixWriter
{
public:
   StandardWriter();
   void Close() override;
};

} // namespace IO
} // namespace zel
