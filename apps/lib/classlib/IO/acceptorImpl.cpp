/*
 * Takes one connection from a listening socket per readiness event and offers it to the accept
 * handler. The dispatcher disarms the acceptor before it schedules OnReady, so each normal path
 * out of OnReady and Offer ends in Arm to go on or Remove to stop. Either call may delete the
 * acceptor, so it must come last.
 */
#include "classlib/IO/acceptorImpl.h"

#include <cerrno>
#include <netinet/in.h>
#include <unistd.h>

#include "classlib/IO/dispatcherImpl.h"
#include "classlib/IO/ioExceptions.h"
#include "classlib/IO/streamImpl.h"
#include "classlib/StringLib/zelString.h"
#include "classlib/SystemEventLib/logger.h"
#include "classlib/systemHooks.h"

namespace zel {
namespace IO {

using SystemEventLib::LogAt;

AcceptorImpl::AcceptorImpl(DispatcherImpl *dispatcher, int32_t fd, AcceptHandler *handler)
   : CompletionHandler(dispatcher), mHandler(handler), mFd(fd)
{
}

AcceptorImpl::~AcceptorImpl()
{
   CloseTransport();
   if (mHandler != nullptr) {
      mHandler->Detach();
   }
}

// With no completion queued or running, the acceptor is deleted before this returns; otherwise the
// completion's last Arm or Remove deletes it.
void
AcceptorImpl::Close()
{
   mDispatcher->CloseHandler(this);
}

void
AcceptorImpl::CloseTransport()
{
   if (mFd != -1) {
      close(mFd);
      mFd = -1;
   }
}

void
AcceptorImpl::OnReady()
{
   struct sockaddr_in address = {};
   socklen_t length = 16;
   int fd;
   do {
      fd = accept(mFd, reinterpret_cast<struct sockaddr *>(&address), &length);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0) {
      // The connection can vanish between select and accept. The non-blocking socket then reports
      // this instead of stalling a pool thread.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
         mDispatcher->Arm(this, true);
         return;
      }
      String text;
      GetSystemErrorText(text);
      LogAt(SystemEventLib::LevelError, "accept: ", text);
      mHandler->Closed();
      mDispatcher->Remove(this, true);
      return;
   }
   if (fd >= FD_SETSIZE) {
      /* The table and the select set stop at FD_SETSIZE: the connection is
       * dropped and the acceptor goes on. */
      close(fd);
      LogAt(SystemEventLib::LevelError, "accept: descriptor ", fd, " out of range");
      mDispatcher->Arm(this, true);
      return;
   }
   Offer(fd, reinterpret_cast<struct sockaddr *>(&address), static_cast<int32_t>(length));
}

void
AcceptorImpl::Offer(int32_t fd, const struct sockaddr *address, int32_t addressLength)
{
   StreamImpl *stream = new StreamImpl(mDispatcher, fd, false, nullptr);
   StreamHandler *handler = nullptr;
   int32_t readCount = 0;
   // False ends the whole acceptor, while true with a null handler refuses just this connection.
   if (!mHandler->OnAccept(stream, address, addressLength, &handler, &readCount)) {
      delete stream;
      mHandler->Closed();
      mDispatcher->Remove(this, true);
      return;
   }
   if (handler == nullptr) {
      LogAt(SystemEventLib::LevelInfo, "Refused accepted socket.");
      delete stream;
   } else {
      // Set before Register puts the stream in the table, so no completion can find it without a
      // handler.
      stream->SetHandler(handler);
      if (!MakeNonBlocking(fd)) {
         throw NewSystemIOException();
      }
      mDispatcher->Register(fd, stream);
      if (readCount >= 1) {
         stream->RequestRead(readCount);
      }
   }
   mDispatcher->Arm(this, true);
}

} // namespace IO
} // namespace zel
