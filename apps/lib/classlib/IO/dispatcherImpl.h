/*
 * dispatcherImpl.h --
 *
 *    zel::IO::DispatcherImpl: one select loop over a table of 1024 handlers
 *    indexed by descriptor; ready handlers are disarmed and their
 *    completions run on the dispatcher's pool, so a handler runs at most
 *    once at a time and its completion decides whether to arm it again.
 *    Descriptors of 1024 and above never enter the table or a select set:
 *    they are refused with IOException.
 *
 *    The loop is woken through a pipe of its own whenever a handler is
 *    armed (a signal could land on another thread).  It leaves at a
 *    one-second idle moment once the process-wide stop flag is set, by
 *    Shutdown or by the interrupt signal; the flag is never cleared.
 */
#pragma once

#include <cstdint>
#include <sys/select.h>

#include "classlib/IO/dispatcher.h"

namespace zel {

namespace ThreadLib {
class Mutex;
class ThreadPool;
}

namespace IO {

class CompletionHandler;

/* Throws IOException for a descriptor the select set cannot hold. */
void CheckDescriptor(int32_t fd);
/* Sets O_NONBLOCK; false with errno on failure. */
bool MakeNonBlocking(int32_t fd);

class DispatcherImpl : public Dispatcher
{
public:
   DispatcherImpl();
   ~DispatcherImpl() override;

   void ToString(String &out) const override;
   Acceptor *Listen(int port, AcceptHandler *handler) override;
   SocketStream *Connect(const char *hostName, int port, StreamHandler *handler) override;
   SocketStream *Attach(int descriptor, StreamHandler *handler) override;
   void Run() override;
   void Schedule(void (*function)(void *), void *argument) override;
   void Shutdown() override;

   void Register(int32_t fd, CompletionHandler *handler);
   void Arm(CompletionHandler *handler, bool clearDispatching);
   void Remove(CompletionHandler *handler, bool clearDispatching);
   void Done(CompletionHandler *handler);
   void CloseHandler(CompletionHandler *handler);
   /* A consistent view of a handler's flags, for diagnostics. */
   struct HandlerState {
      bool registered;
      bool armed;
      bool dispatching;
   };
   HandlerState StateOf(CompletionHandler *handler);

private:
   void Unregister(CompletionHandler *handler);
   void Dispatch(const fd_set &ready, int32_t highest, int32_t count);
   void CloseArmed();

   ThreadLib::Mutex *mMutex;
   int mLoopPid = 0;
   int32_t mHighest = -1;
   fd_set mInterest;
   CompletionHandler *mTable[FD_SETSIZE] = {};
   ThreadLib::ThreadPool *mPool;
   int mWake[2] = {-1, -1};
};

} // namespace IO
} // namespace zel
