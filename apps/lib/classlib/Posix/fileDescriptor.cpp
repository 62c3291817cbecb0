#include "classlib/Posix/fileDescriptor.h"

#include <cerrno>
#include <unistd.h>

#include "classlib/IO/ioExceptions.h"

namespace zel {
namespace IO {

FileDescriptor::FileDescriptor(int fd, bool owned)
   : mFd(fd), mOwned(owned)
{
}

FileDescriptor::~FileDescriptor()
{
   if (mOwned && mFd >= 0) {
      close(mFd);
   }
}

void
FileDescriptor::Close()
{
   if (!mOwned || mFd < 0) {
      return;
   }
   int fd = mFd;
   mFd = -1;
   /* Linux releases the descriptor even when close is interrupted. */
   if (close(fd) != 0 && errno != EINTR) {
      throw NewSystemIOException();
   }
}

} // namespace IO
} // namespace zel
