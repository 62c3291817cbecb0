/*
 * completionHandler.h --
 *
 *    zel::IO::CompletionHandler: what the dispatcher watches.  Its three
 *    flags are guarded by the dispatcher's mutex:
 *
 *        held         the application still holds the object
 *        registered   entered in the dispatcher's table
 *        dispatching  a completion is queued or running
 *
 *    The object is destroyed through Release the moment it is neither held
 *    nor dispatching, so a completion running when the application closes
 *    finishes first.  CloseTransport closes the descriptor through its
 *    owner at shutdown, leaving -1 behind.
 */
#pragma once

#include <cstdint>

namespace zel {
namespace IO {

class DispatcherImpl;

class CompletionHandler
{
public:
   explicit CompletionHandler(DispatcherImpl *dispatcher) : mDispatcher(dispatcher) {}
   virtual ~CompletionHandler() = default;
   CompletionHandler(const CompletionHandler &) = delete;
   CompletionHandler &operator=(const CompletionHandler &) = delete;

   virtual int32_t GetFd() = 0;
   virtual void OnReady() = 0;
   virtual void Release() = 0;
   virtual void CloseTransport() = 0;

   bool held = true;
   bool registered = false;
   bool dispatching = false;
   DispatcherImpl *mDispatcher;
};

} // namespace IO
} // namespace zel
