#include "classlib/Posix/posixWriter.h"

#include <cerrno>
#include <unistd.h>

#include "classlib/IO/ioExceptions.h"

namespace zel {
namespace IO {

PosixWriter::PosixWriter(const char *name, int fd)
   : mFd(fd)
{
   mName.Assign(String::Copy, name);
}

PosixWriter::~PosixWriter()
{
   if (mOwnsFd && mFd >= 0) {
      close(mFd);
   }
}

int32_t
PosixWriter::Write(const char *bytes, int32_t count)
{
   int32_t done = 0;
   while (done < count) {
      ssize_t n = write(mFd, bytes + done, (size_t)(count - done));
      if (n > 0) {
         done += (int32_t)n;
      } else if (n < 0 && errno == EINTR) {
         continue;
      } else {
         if (n == 0) {
            errno = EIO;
         }
         throw NewSystemIOException();
      }
   }
   return done;
}

void
PosixWriter::Close()
{
   if (mFd < 0) {
      return;
   }
   int fd = mFd;
   mFd = -1;
   if (close(fd) != 0 && errno != EINTR) {
      throw NewSystemIOException();
   }
}

StandardWriter::StandardWriter()
   : PosixWriter("<output>", 1)
{
   mOwnsFd = false;
}

void
StandardWriter::Close()
{
}

Writer *
CreateStandardWriter()
{
   return new StandardWriter();
}

Writer *
GetStandardOutput()
{
   static StandardWriter output;
   return &output;
}

} // namespace IO
} // namespace zel
