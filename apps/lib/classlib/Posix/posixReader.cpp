/*
 * Reads from a descriptor held by a FileDescriptor, which decides whether closing really closes
 * it. Standard input is borrowed, so its Close does nothing.
 */
#include "classlib/Posix/posixReader.h"

#include <cerrno>
#include <unistd.h>

#include "classlib/IO/ioExceptions.h"

namespace zel {
namespace IO {

PosixReader::PosixReader(const char *name, int fd, bool ownsFd)
   : mFd(fd, ownsFd)
{
   mName.Assign(String::Copy, name);
}

int32_t
PosixReader::Read(char *buffer, int32_t max)
{
   // Answered here because a read of 0 bytes would return 0 and look like the end of data.
   if (max <= 0) {
      return 0;
   }
   for (;;) {
      ssize_t n = read(mFd.Get(), buffer, (size_t)max);
      if (n > 0) {
         return (int32_t)n;
      }
      if (n == 0) {
         return -1;
      }
      if (errno != EINTR) {
         throw NewSystemIOException();
      }
   }
}

void
PosixReader::Close()
{
   mFd.Close();
}

StandardReader::StandardReader()
   : PosixReader("<input>", 0, false)
{
}

void
StandardReader::Close()
{
}

Reader *
CreateStandardReader()
{
   return new StandardReader();
}

Reader *
GetStandardInput()
{
   // One shared reader, built on the first call; callers must not delete it.
   static StandardReader input;
   return &input;
}

} // namespace IO
} // namespace zel
