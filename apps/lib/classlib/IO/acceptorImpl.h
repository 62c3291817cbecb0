/*
 * acceptorImpl.h --
 *
 *    zel::IO::AcceptorImpl: a listening socket the dispatcher watches; each
 *    accepted connection becomes a server-side stream offered to the accept
 *    handler.
 */
#pragma once

#include "classlib/IO/completionHandler.h"
#include "classlib/IO/socketStream.h"

namespace zel {
namespace IO {

class AcceptorImpl : public Acceptor, public CompletionHandler
{
public:
   AcceptorImpl(DispatcherImpl *dispatcher, int32_t fd, AcceptHandler *handler);
   ~AcceptorImpl() override;

   void Close() override;

   int32_t GetFd() override { return mFd; }
   void OnReady() override;
   void Release() override { delete this; }
   void CloseTransport() override;

private:
   void Offer(int32_t fd, const struct sockaddr *address, int32_t addressLength);

   AcceptHandler *mHandler;
   int32_t mFd;
};

} // namespace IO
} // namespace zel
