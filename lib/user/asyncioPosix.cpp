/*
 * asyncioPosix.cpp --
 *
 *    Timed reads and writes on descriptors, with poll() against a deadline.
 */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "asyncio.h"
#include "panic.h"
#include "timeutil.h"

namespace {

/* Waits for `events` on fd until the absolute deadline (milliseconds). */
bool
WaitUntil(int fd, short events, int64_t deadline)
{
   int64_t now = TimeUtil_MonotonicMs();
   if (now > deadline) {
      return false;
   }
   struct pollfd pfd;
   for (;;) {
      pfd.fd = fd;
      pfd.events = events;
      pfd.revents = 0;
      int64_t left = deadline - now;
      int rc = poll(&pfd, 1, left > INT32_MAX ? INT32_MAX : (int)left);
      if (rc == 1) {
         break;
      }
      if (rc < 0 && errno != EINTR) {
         return false;
      }
      now = TimeUtil_MonotonicMs();
      if (now > deadline || (rc == 0 && now == deadline)) {
         return false;
      }
   }
   if (pfd.revents & (POLLERR | POLLNVAL)) {
      return false;
   }
   return (pfd.revents & (events | POLLHUP)) != 0;
}

int64_t
Deadline(int32_t timeoutMs)
{
   return TimeUtil_MonotonicMs() + (int64_t)timeoutMs;
}

bool
ReadOnceUntil(int fd, void *buf, size_t len, ssize_t *count, int64_t deadline)
{
   if (!WaitUntil(fd, POLLIN, deadline)) {
      *count = -1;
      return false;
   }
   ssize_t n;
   do {
      n = read(fd, buf, len);
   } while (n < 0 && errno == EINTR);
   *count = n;
   return n > 0;
}

bool
WriteOnceUntil(int fd, const void *buf, size_t len, ssize_t *count, int64_t deadline)
{
   for (;;) {
      /*
       * A blocking socket would hold a large write until all of it fits,
       * long past the deadline: ask the socket for what fits now, and wait
       * only when nothing does (a request mostly fits at once).  The flag
       * also keeps a closed peer from raising SIGPIPE.  Anything but a
       * socket may block in write, so it waits for room first.
       */
      ssize_t n = send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
         if (!WaitUntil(fd, POLLOUT, deadline)) {
            *count = -1;
            return false;
         }
         n = write(fd, buf, len);
      }
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         // No room now; wait for some within the time.
         if (!WaitUntil(fd, POLLOUT, deadline)) {
            *count = -1;
            return false;
         }
         continue;
      }
      *count = n;
      return n > 0;
   }
}

} // namespace

bool
AsyncIO_WaitReadable(int fd, int32_t timeoutMs)
{
   return WaitUntil(fd, POLLIN, Deadline(timeoutMs));
}

bool
AsyncIO_WaitWritable(int fd, int32_t timeoutMs)
{
   return WaitUntil(fd, POLLOUT, Deadline(timeoutMs));
}

bool
AsyncIO_ReadOnce(int fd, void *buf, size_t len, ssize_t *count, int32_t timeoutMs)
{
   ASSERT(buf != NULL);
   ASSERT(count != NULL);
   return ReadOnceUntil(fd, buf, len, count, Deadline(timeoutMs));
}

bool
AsyncIO_ReadTimeout(int fd, void *buf, size_t len, size_t *count, int32_t timeoutMs)
{
   ASSERT(buf != NULL);
   ASSERT(count != NULL);
   int64_t deadline = Deadline(timeoutMs);
   size_t done = 0;
   *count = 0;
   if (len == 0) {
      return true;
   }
   if (TimeUtil_MonotonicMs() > deadline) {
      return false;
   }
   while (done < len) {
      ssize_t n;
      if (!ReadOnceUntil(fd, (char *)buf + done, len - done, &n, deadline)) {
         break;
      }
      done += (size_t)n;
      if (done < len && TimeUtil_MonotonicMs() > deadline) {
         break;
      }
   }
   *count = done;
   return done == len;
}

bool
AsyncIO_WriteOnce(int fd, const void *buf, size_t len, ssize_t *count, int32_t timeoutMs)
{
   ssize_t n;
   bool ok = WriteOnceUntil(fd, buf, len, &n, Deadline(timeoutMs));
   if (count != NULL) {
      *count = n;
   }
   return ok;
}

bool
AsyncIO_WriteTimeout(int fd, const void *buf, size_t len, size_t *count, int32_t timeoutMs)
{
   int64_t deadline = Deadline(timeoutMs);
   size_t done = 0;
   if (count != NULL) {
      *count = 0;
   }
   if (len == 0) {
      return true;
   }
   if (TimeUtil_MonotonicMs() > deadline) {
      return false;
   }
   while (done < len) {
      ssize_t n;
      if (!WriteOnceUntil(fd, (const char *)buf + done, len - done, &n, deadline)) {
         break;
      }
      done += (size_t)n;
      if (done < len && TimeUtil_MonotonicMs() > deadline) {
         break;
      }
   }
   if (count != NULL) {
      *count = done;
   }
   return done == len;
}

bool
AsyncIO_SetNonBlocking(int fd)
{
   int flags = fcntl(fd, F_GETFL);
   return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
