/*
 * random.cpp --
 *
 *    Random bytes from the kernel's generator.  getrandom needs no
 *    descriptor (so it works when the process is out of descriptors or in a
 *    chroot without /dev); a kernel without it is served from /dev/urandom.
 */

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "panic.h"
#include "random.h"

/* Fills the buffer from /dev/urandom; false (logged) on failure. */
static bool
RandomFromDevice(size_t size, unsigned char *out)
{
   int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Log("Random_Crypto: Failed to open: %d\n", errno);
      return false;
   }
   size_t got = 0;
   while (got < size) {
      ssize_t n = read(fd, out + got, size - got);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         int error = n < 0 ? errno : 0;
         close(fd);
         Log("Random_Crypto: Short read: %d\n", error);
         return false;
      }
      got += (size_t)n;
   }
   if (close(fd) < 0) {
      Log("Random_Crypto: Failed to close: %d\n", errno);
      return false;
   }
   return true;
}

bool
Random_Crypto(size_t size, void *buffer)
{
   ASSERT(buffer != NULL || size == 0);

   unsigned char *out = static_cast<unsigned char *>(buffer);
   size_t got = 0;
   while (got < size) {
      /* Large requests come back in pieces; a signal may cut any of them. */
      ssize_t n = getrandom(out + got, size - got, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 && errno == ENOSYS) {
         return RandomFromDevice(size - got, out + got);
      }
      if (n <= 0) {
         Log("Random_Crypto: Short read: %d\n", n < 0 ? errno : 0);
         return false;
      }
      got += (size_t)n;
   }
   return true;
}
