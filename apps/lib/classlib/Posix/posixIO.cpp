/*
 * Loops over write and read until the full length is transferred, advancing past each partial
 * count and repeating calls that a signal interrupted.
 */
#include "classlib/Posix/posixIO.h"

#include <cerrno>
#include <unistd.h>

namespace zel {
namespace IO {

bool
WriteFully(int fd, const void *data, size_t length)
{
   const char *p = static_cast<const char *>(data);
   while (length > 0) {
      ssize_t n = write(fd, p, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      p += n;
      length -= (size_t)n;
   }
   return true;
}

bool
ReadFully(int fd, void *data, size_t length)
{
   char *p = static_cast<char *>(data);
   while (length > 0) {
      ssize_t n = read(fd, p, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         if (n == 0) {
            // read leaves errno alone at end of data, so it is cleared to tell an early end from
            // an error.
            errno = 0;
         }
         return false;
      }
      p += n;
      length -= (size_t)n;
   }
   return true;
}

} // namespace IO
} // namespace zel
