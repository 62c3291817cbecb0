/*
 * Sends bytes to a file descriptor and reports failures through errno-based exceptions. The
 * standard writer inherits Write unchanged and replaces Close with nothing.
 */
#include "classlib/Posix/posixWriter.h"

#include <cerrno>
#include <unistd.h>

#include "classlib/IO/ioExceptions.h"

namespace zel {
namespace IO {

PosixWriter::PosixWriter(const char *name, int fd, bool ownsFd)
   : mFd(fd, ownsFd)
{
   mName.Assign(String::Copy, name);
}

int32_t
PosixWriter::Write(const char *bytes, int32_t count)
{
   // The system may take fewer bytes than asked, so done moves the start forward; a count of 0 or
   // less makes no system call.
   int32_t done = 0;
   while (done < count) {
      ssize_t n = write(mFd.Get(), bytes + done, (size_t)(count - done));
      if (n > 0) {
         done += (int32_t)n;
      } else if (n < 0 && errno == EINTR) {
         continue;
      } else {
         // A return of 0 sets no errno, so one is supplied before the exception is made.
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
   mFd.Close();
}

StandardWriter::StandardWriter()
   : PosixWriter("<output>", 1, false)
{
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
   // Built on the first call and shared by its callers, who must not delete it.
   static StandardWriter output;
   return &output;
}

} // namespace IO
} // namespace zel
