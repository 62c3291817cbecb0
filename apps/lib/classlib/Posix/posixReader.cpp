#include "classlib/Posix/posixReader.h"

#include <cerrno>
#include <unistd.h>

#include "classlib/IO/ioExceptions.h"

namespace zel {
namespace IO {

PosixReader::PosixReader(const char *name, int fd)
   : mFd(fd)
{
   mName.Assign(String::Copy, name);
}

PosixReader::~PosixReader()
{
   if (mOwnsFd && mFd >= 0) {
      close(mFd);
   }
}

int32_t
PosixReader::Read(char *buffer, int32_t max)
{
   if (max <= 0) {
      return 0;
   }
   for (;;) {
      ssize_t n = read(mFd, buffer, (size_t)max);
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
   if (mFd < 0) {
      return;
   }
   int fd = mFd;
   mFd = -1;
   /* Linux releases the descriptor even when close is interrupted. */
   if (close(fd) != 0 && errno != EINTR) {
      throw NewSystemIOException();
   }
}

StandardReader::StandardReader()
   : PosixReader("<input>", 0)
{
   mOwnsFd = false;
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
   static StandardReader input;
   return &input;
}

} // namespace IO
} // namespace zel
