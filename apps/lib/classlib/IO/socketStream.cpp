/*
 * Turns a transport that reports would-block into blocking reads and writes, and looks up IPv4
 * host names. Read and Write try the transport first and call Wait only on a wait status, then try
 * again; other failures are logged and thrown as heap-allocated exceptions. The time-out bounds
 * each single wait, so a call that waits several times can last longer than timeoutMs.
 */
#include "classlib/IO/socketStream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>

#include "classlib/IO/ioExceptions.h"
#include "classlib/SystemEventLib/logger.h"

namespace zel {
namespace IO {

using SystemEventLib::LogAt;

int32_t
SocketStream::Read(char *buffer, int32_t length, int32_t timeoutMs)
{
   for (;;) {
      int32_t count = 0;
      int32_t status = mWorker->Read(buffer, length, &count);
      if (status == SocketDone) {
         // May be less than length; a count of 0 is passed on as the end of the stream.
         return count;
      }
      if (status != SocketWaitRead && status != SocketWaitWrite) {
         LogAt(SystemEventLib::LevelTrivia, "Stream::Read: ERROR");
         throw new IOException("Read");
      }
      Wait(status, timeoutMs);
   }
}

int32_t
SocketStream::Write(const char *buffer, int32_t length, int32_t timeoutMs)
{
   int32_t done = 0;
   // The transport may take only part of the data: of 10000 bytes with 4096 taken, the next round
   // sends 5904 from offset 4096. A length of 0 never reaches the transport.
   while (done < length) {
      int32_t count = 0;
      int32_t status = mWorker->Write(buffer + done, length - done, &count);
      if (status == SocketDone) {
         done += count;
      } else if (status == SocketWaitRead || status == SocketWaitWrite) {
         Wait(status, timeoutMs);
      } else {
         LogAt(SystemEventLib::LevelTrivia, "Stream::Write: ERROR");
         throw new IOException("Write");
      }
   }
   return length;
}

int32_t
SocketStream::Wait(int32_t status, int32_t timeoutMs)
{
   int fd = mWorker->GetFd();
   // FD_SET on a number outside 0 to FD_SETSIZE - 1 would touch memory beyond the set; a closed
   // worker gives -1 here.
   if (fd < 0 || fd >= FD_SETSIZE) {
      errno = EBADF;
      LogAt(SystemEventLib::LevelTrivia, "StreamImpl::Read/Write: select ERROR");
      throw NewSystemIOException();
   }
   fd_set set;
   FD_ZERO(&set);
   FD_SET(fd, &set);
   struct timeval timeout;
   // 1500 ms becomes 1 s and 500000 us.
   timeout.tv_sec = timeoutMs / 1000;
   timeout.tv_usec = (timeoutMs % 1000) * 1000;
   int result = status == SocketWaitRead ? select(fd + 1, &set, nullptr, nullptr, &timeout)
                                         : select(fd + 1, nullptr, &set, nullptr, &timeout);
   if (result > 0) {
      return result;
   }
   if (result < 0) {
      // Built before logging, so the text comes from the errno select left.
      IOException *e = NewSystemIOException();
      LogAt(SystemEventLib::LevelTrivia, "StreamImpl::Read/Write: select ERROR");
      throw e;
   }
   LogAt(SystemEventLib::LevelInfo, "StreamImpl::Read/Write: TIMEOUT");
   throw new TimeoutException();
}

bool
ResolveHostName(const char *name, String &resultOut, bool reverseNumeric)
{
   if (name == nullptr) {
      return false;
   }
   // Stored first, so a failed lookup still leaves the caller the name it passed in.
   resultOut.Assign(String::Copy, name);
   // Only the first character picks the direction, so a host name starting with a digit takes the
   // reverse path and fails in inet_pton.
   if (name[0] < '0' || name[0] > '9') {
      struct addrinfo hints = {};
      hints.ai_family = AF_INET;
      hints.ai_flags = AI_CANONNAME;
      struct addrinfo *found = nullptr;
      if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
         LogAt(SystemEventLib::LevelWarning, "Unable to resolve host name: ", name);
         return false;
      }
      if (found->ai_canonname != nullptr) {
         // Copied because freeaddrinfo releases the characters.
         resultOut.Assign(String::Copy, found->ai_canonname);
      }
      freeaddrinfo(found);
      return true;
   }
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   char host[1025];
   // NI_NAMEREQD makes an address without a name fail instead of coming back as numeric text.
   if (inet_pton(AF_INET, name, &address.sin_addr) != 1 ||
       getnameinfo(reinterpret_cast<struct sockaddr *>(&address), sizeof address, host,
                   sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
      LogAt(SystemEventLib::LevelWarning, "Unable to resolve host IP: ", name);
      return false;
   }
   if (!reverseNumeric) {
      return false;
   }
   resultOut.Assign(String::Copy, host);
   return true;
}

} // namespace IO
} // namespace zel
