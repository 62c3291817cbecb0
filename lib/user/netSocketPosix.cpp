/*
 * netSocketPosix.cpp --
 *
 *    The socket operations on POSIX: the plain calls.  A "socket" may be a
 *    pipe here (tests hand pipes to SSL records), so reads and writes are
 *    read() and a write that holds SIGPIPE back.
 */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netSocket.h"
#include "util.h"

bool
NetSocket_Init(void)
{
   return true;
}

ssize_t
NetSocket_Recv(int fd, void *buf, size_t len)
{
   return read(fd, buf, len);
}

ssize_t
NetSocket_Send(int fd, const void *buf, size_t len)
{
   return Util_WriteNoSigpipe(fd, buf, len);
}

int
NetSocket_Close(int fd)
{
   return close(fd);
}

bool
NetSocket_SetNonBlocking(int fd, bool nonBlocking)
{
   int flags = fcntl(fd, F_GETFL);
   if (flags < 0) {
      return false;
   }
   int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
   return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

bool
NetSocket_IsNonBlocking(int fd)
{
   int flags = fcntl(fd, F_GETFL);
   return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

int
NetSocket_Wait(int fd, bool forWrite, int timeoutMs)
{
   struct pollfd pfd = {fd, (short)(forWrite ? POLLOUT : POLLIN), 0};
   int n;
   do {
      n = poll(&pfd, 1, timeoutMs < 0 ? -1 : timeoutMs);
   } while (n < 0 && errno == EINTR);
   return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

int
NetSocket_LastError(void)
{
   return errno;
}

int
NetSocket_PendingError(int fd)
{
   int pending = 0;
   socklen_t len = sizeof pending;
   if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
      return -1;
   }
   return pending;
}

void
NetSocket_Shutdown(int fd)
{
   shutdown(fd, SHUT_RDWR);
}
