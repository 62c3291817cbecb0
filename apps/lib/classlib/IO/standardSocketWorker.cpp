/*
 * Makes the system calls for a plain socket and turns their results into the statuses the stream
 * loops act on. StatusOf reads errno, so it must run directly after the call it judges.
 */
#include "classlib/IO/socketWorker.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace zel {
namespace IO {

namespace {

int32_t
StatusOf(ssize_t result, int32_t wouldBlock, int32_t *countOut)
{
   // countOut is set only here; on other statuses it keeps the caller's value.
   if (result >= 0) {
      *countOut = static_cast<int32_t>(result);
      return SocketDone;
   }
   return errno == EAGAIN || errno == EWOULDBLOCK ? wouldBlock : SocketFailed;
}

} // namespace

int32_t
StandardSocketWorker::Read(char *buffer, int32_t length, int32_t *countOut)
{
   ssize_t result;
   // A call interrupted by a signal is repeated, not reported as a failure.
   do {
      result = read(GetFd(), buffer, static_cast<size_t>(length));
   } while (result < 0 && errno == EINTR);
   return StatusOf(result, SocketWaitRead, countOut);
}

int32_t
StandardSocketWorker::Write(const char *buffer, int32_t length, int32_t *countOut)
{
   ssize_t result;
   do {
      result = send(GetFd(), buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
   } while (result < 0 && errno == EINTR);
   return StatusOf(result, SocketWaitWrite, countOut);
}

void
StandardSocketWorker::Close()
{
   int32_t fd = mFd.exchange(-1, std::memory_order_acq_rel);
   if (fd != -1) {
      close(fd);
   }
}

} // namespace IO
} // namespace zel
