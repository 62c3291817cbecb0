/*
 * dispatcher.h --
 *
 *    zel::IO::Dispatcher: the socket loop that watches streams and
 *    acceptors and runs their completions and scheduled calls on its own
 *    thread pool.  The timer service hands timers that run on a pool to a
 *    dispatcher's Schedule.
 */
#pragma once

#include "classlib/interface.h"

namespace zel {
namespace IO {

class Acceptor;
class AcceptHandler;
class SocketStream;
class StreamHandler;

class Dispatcher : public virtual Interface
{
public:
   virtual Acceptor *Listen(int port, AcceptHandler *handler) = 0;
   virtual SocketStream *Connect(const char *hostName, int port, StreamHandler *handler) = 0;
   virtual SocketStream *Attach(int descriptor, StreamHandler *handler) = 0;
   virtual void Run() = 0;
   virtual void Schedule(void (*function)(void *), void *argument) = 0;
   virtual void Shutdown() = 0;
};

/* A new dispatcher.  The first one installs the process's signal handling:
 * the broken-pipe signal and user signal 1 do nothing, the interrupt
 * signal sets the stop flag that ends every dispatcher's loop. */
Dispatcher *CreateDispatcher();

} // namespace IO
} // namespace zel
