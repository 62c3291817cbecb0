/*
 * netSocketWin32.cpp --
 *
 *    The socket operations on Winsock.  Winsock's error codes are turned
 *    into the errno values the portable callers test.
 */

#include <winsock2.h>
#include <ws2tcpip.h>

#include <errno.h>
#include <mutex>
#include <set>

#include "log.h"
#include "netSocket.h"

namespace {

// Carries out socket calls through Winsock while keeping POSIX conventions for the caller: -1 on
// failure, with errno translated from the Winsock error. Winsock has to be started by
// NetSocket_Init first. Because it offers no way to ask a socket for its blocking mode, a set
// guarded by the lock remembers which sockets were made non-blocking.
std::mutex gLock;
std::set<int> gNonBlocking;

int
ErrnoOf(int wsaError)
{
   switch (wsaError) {
   case WSAEWOULDBLOCK:
   case WSAEINPROGRESS:
      return EAGAIN;
   case WSAEINTR:
      return EINTR;
   case WSAECONNRESET:
   case WSAECONNABORTED:
   case WSAENETRESET:
      return ECONNRESET;
   case WSAESHUTDOWN:
   case WSAENOTCONN:
      return EPIPE;
   case WSAENOTSOCK:
      return EBADF;
   case WSAETIMEDOUT:
      return ETIMEDOUT;
   case WSAECONNREFUSED:
      return ECONNREFUSED;
   case WSAEINVAL:
      return EINVAL;
   default:
      // Unlisted codes still give a nonzero error.
      return EIO;
   }
}

ssize_t
Result(int n)
{
   // Must run straight after the failed call, before another Winsock call can replace the last
   // error.
   if (n == SOCKET_ERROR) {
      errno = ErrnoOf(WSAGetLastError());
      return -1;
   }
   return n;
}

} // namespace

bool
NetSocket_Init(void)
{
   static std::once_flag once;
   static int result;
   // Later calls reuse the first result, even a failure.
   std::call_once(once, [] {
      WSADATA data;
      result = WSAStartup(MAKEWORD(2, 2), &data);
      if (result != 0) {
         Log("SOCKET: Winsock cannot start: %d\n", result);
      }
   });
   return result == 0;
}

ssize_t
NetSocket_Recv(int fd, void *buf, size_t len)
{
   // Winsock takes an int length, so a larger request is cut and may transfer less than asked.
   return Result(recv((SOCKET)fd, (char *)buf, len > INT_MAX ? INT_MAX : (int)len, 0));
}

ssize_t
NetSocket_Send(int fd, const void *buf, size_t len)
{
   return Result(send((SOCKET)fd, (const char *)buf, len > INT_MAX ? INT_MAX : (int)len, 0));
}

int
NetSocket_Close(int fd)
{
   {
      // Forgotten before closing, since a new socket may receive the same number right after and
      // must not lose its own entry.
      std::lock_guard<std::mutex> guard(gLock);
      gNonBlocking.erase(fd);
   }
   return closesocket((SOCKET)fd) == 0 ? 0 : (int)Result(SOCKET_ERROR);
}

bool
NetSocket_SetNonBlocking(int fd, bool nonBlocking)
{
   u_long mode = nonBlocking ? 1 : 0;
   if (ioctlsocket((SOCKET)fd, FIONBIO, &mode) != 0) {
      Result(SOCKET_ERROR);
      return false;
   }
   // Recorded only after the mode really changed.
   std::lock_guard<std::mutex> guard(gLock);
   if (nonBlocking) {
      gNonBlocking.insert(fd);
   } else {
      gNonBlocking.erase(fd);
   }
   return true;
}

bool
NetSocket_IsNonBlocking(int fd)
{
   std::lock_guard<std::mutex> guard(gLock);
   // Sockets never set through this module count as blocking.
   return gNonBlocking.count(fd) != 0;
}

int
NetSocket_Wait(int fd, bool forWrite, int timeoutMs)
{
   WSAPOLLFD pfd = {};
   pfd.fd = (SOCKET)fd;
   pfd.events = forWrite ? POLLWRNORM : POLLRDNORM;
   int n = WSAPoll(&pfd, 1, timeoutMs < 0 ? -1 : timeoutMs);
   if (n == SOCKET_ERROR) {
      return (int)Result(SOCKET_ERROR);
   }
   return n > 0 ? 1 : 0;
}

int
NetSocket_LastError(void)
{
   return ErrnoOf(WSAGetLastError());
}

int
NetSocket_PendingError(int fd)
{
   int pending = 0;
   int len = sizeof pending;
   if (getsockopt((SOCKET)fd, SOL_SOCKET, SO_ERROR, (char *)&pending, &len) != 0) {
      errno = ErrnoOf(WSAGetLastError());
      return -1;
   }
   // The pending error is itself a Winsock code and needs the same translation.
   return pending == 0 ? 0 : ErrnoOf(pending);
}

void
NetSocket_Shutdown(int fd)
{
   shutdown((SOCKET)fd, SD_BOTH);
}
