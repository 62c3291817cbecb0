/*
 * Runs a select loop that turns each ready descriptor into one completion on a thread pool.
 * Register enters a handler in mTable, Arm adds its descriptor to mInterest, and Dispatch takes it
 * out again before it schedules OnReady; Arm, Remove or Done then ends the completion. mMutex
 * guards the table, the interest set and the handlers' flags. Whichever call leaves a handler
 * neither held nor dispatching releases it, after the mutex is dropped.
 */
#include "classlib/IO/dispatcherImpl.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "classlib/IO/acceptorImpl.h"
#include "classlib/IO/ioExceptions.h"
#include "classlib/IO/streamImpl.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/SystemEventLib/logger.h"
#include "classlib/ThreadLib/mutex.h"
#include "classlib/ThreadLib/threadPool.h"
#include "classlib/systemHooks.h"

namespace zel {
namespace IO {

using SystemEventLib::LogAt;

namespace {

// Listen tries this many consecutive ports, starting with the one requested.
const int kPortsTried = 10;
const int kBacklog = 5;

/* Shared by every dispatcher of the process and never cleared. */
std::atomic<bool> gStop{false};

// With a handler in place, writing to a broken connection fails with EPIPE instead of ending the
// process.
void
IgnoreSignal(int)
{
}

void
StopOnInterrupt(int)
{
   // Only stores the flag, since little else is allowed inside a signal handler. Run reads it at
   // its next idle timeout.
   gStop.store(true);
}

void
InstallSignalHandling()
{
   static std::once_flag once;
   // Signal handlers belong to the whole process, so later dispatchers must not install them
   // again.
   std::call_once(once, [] {
      struct sigaction action = {};
      sigemptyset(&action.sa_mask);
      action.sa_handler = IgnoreSignal;
      sigaction(SIGUSR1, &action, nullptr);
      sigaction(SIGPIPE, &action, nullptr);
      action.sa_handler = StopOnInterrupt;
      sigaction(SIGINT, &action, nullptr);
   });
}

void
RunReady(void *handler)
{
   static_cast<CompletionHandler *>(handler)->OnReady();
}

/* Closes the half-made socket and throws with the error that stopped it. */
[[noreturn]] void
FailSocket(int fd)
{
   // Built before close, which may overwrite errno.
   IOException *e = NewSystemIOException();
   close(fd);
   throw e;
}

} // namespace

void
CheckDescriptor(int32_t fd)
{
   // The table and fd_set have FD_SETSIZE places, so valid numbers run from 0 to FD_SETSIZE - 1;
   // FD_SET beyond that would write outside the set.
   if (fd < 0 || fd >= FD_SETSIZE) {
      char text[64];
      snprintf(text, sizeof text, "descriptor %d is outside the select set", fd);
      throw new IOException(static_cast<const char *>(text));
   }
}

bool
MakeNonBlocking(int32_t fd)
{
   // Reads the current flags first so that the others survive the change.
   int flags = fcntl(fd, F_GETFL);
   return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

Dispatcher *
CreateDispatcher()
{
   return new DispatcherImpl();
}

DispatcherImpl::DispatcherImpl()
{
   InstallSignalHandling();
   FD_ZERO(&mInterest);
   if (pipe2(mWake, O_NONBLOCK | O_CLOEXEC) != 0) {
      throw NewSystemIOException();
   }
   // Both ends are closed first because CheckDescriptor throws here. The write end needs no range
   // check, as select watches only the read end.
   if (mWake[0] >= FD_SETSIZE) {
      close(mWake[0]);
      close(mWake[1]);
      CheckDescriptor(mWake[0]);
   }
   mMutex = ThreadLib::CreateMutex();
   mPool = ThreadLib::CreateThreadPool();
}

DispatcherImpl::~DispatcherImpl()
{
   // The pool goes first, because completions use the mutex and the wake pipe.
   delete mPool;
   zel::Release(mMutex);
   close(mWake[0]);
   close(mWake[1]);
}

void
DispatcherImpl::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "DispatcherImpl");
}

Acceptor *
DispatcherImpl::Listen(int port, AcceptHandler *handler)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      throw NewSystemIOException();
   }
   if (fd >= FD_SETSIZE) {
      close(fd);
      CheckDescriptor(fd);
   }
   int on = 1;
   if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      FailSocket(fd);
   }
   int reached = port;
   bool bound = false;
   // Any bind failure moves on to the next port: 8000 tries 8000 to 8009. The log line names the
   // port reached, and if none binds, the last error is thrown.
   for (; reached < port + kPortsTried; reached++) {
      struct sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(static_cast<uint16_t>(reached));
      if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
         bound = true;
         break;
      }
   }
   if (!bound) {
      FailSocket(fd);
   }
   LogAt(SystemEventLib::LevelInfo, "Bound to port ", reached);
   if (listen(fd, kBacklog) != 0 || !MakeNonBlocking(fd)) {
      FailSocket(fd);
   }
   AcceptorImpl *acceptor = new AcceptorImpl(this, fd, handler);
   Register(fd, acceptor);
   // Arming starts the accepting, so the acceptor must be in the table by now; Arm ignores an
   // unregistered handler.
   Arm(acceptor, false);
   return acceptor;
}

// Blocks the caller until the connection is made, and only then switches the socket to
// non-blocking. An unknown host gives null, while a socket or connect failure throws. The stream
// comes back registered but not armed here.
SocketStream *
DispatcherImpl::Connect(const char *hostName, int port, StreamHandler *handler)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      throw NewSystemIOException();
   }
   if (fd >= FD_SETSIZE) {
      close(fd);
      CheckDescriptor(fd);
   }
   struct addrinfo hints = {};
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo *found = nullptr;
   if (hostName == nullptr || getaddrinfo(hostName, nullptr, &hints, &found) != 0 ||
       found == nullptr) {
      LogAt(SystemEventLib::LevelInfo, "gethostbyname couldn't find ",
            hostName != nullptr ? hostName : "");
      close(fd);
      return nullptr;
   }
   struct sockaddr_in address = *reinterpret_cast<struct sockaddr_in *>(found->ai_addr);
   freeaddrinfo(found);
   address.sin_port = htons(static_cast<uint16_t>(port));
   int result;
   do {
      result = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
   } while (result != 0 && errno == EINTR);
   if (result != 0 || !MakeNonBlocking(fd)) {
      FailSocket(fd);
   }
   StreamImpl *stream = new StreamImpl(this, fd, true, handler);
   Register(fd, stream);
   return stream;
}

SocketStream *
DispatcherImpl::Attach(int descriptor, StreamHandler *handler)
{
   // Checked before the stream is made, so a refused descriptor stays open with the caller.
   CheckDescriptor(descriptor);
   StreamImpl *stream = new StreamImpl(this, descriptor, true, handler);
   Register(descriptor, stream);
   return stream;
}

void
DispatcherImpl::Schedule(void (*function)(void *), void *argument)
{
   mPool->Schedule(function, argument);
}

void
DispatcherImpl::Shutdown()
{
   // Returns at once and affects every dispatcher in the process; Run leaves later, at an idle
   // timeout.
   gStop.store(true);
}

void
DispatcherImpl::Register(int32_t fd, CompletionHandler *handler)
{
   CheckDescriptor(fd);
   ThreadLib::MutexLocker lock(mMutex);
   mTable[fd] = handler;
   handler->registered = true;
}

// Puts a registered handler back under watch. A completion passes clearDispatching as true to end
// itself in the same locked step; the handler may be gone afterwards and must not be touched.
void
DispatcherImpl::Arm(CompletionHandler *handler, bool clearDispatching)
{
   bool release = false;
   {
      ThreadLib::MutexLocker lock(mMutex);
      /* Cleared whether or not the handler is still registered: one the
       * application closed during its completion is released right here. */
      if (clearDispatching) {
         handler->dispatching = false;
      }
      if (handler->registered) {
         int fd = handler->GetFd();
         FD_SET(fd, &mInterest);
         if (fd > mHighest) {
            mHighest = fd;
         }
         // The loop may be sleeping in select on an older copy of mInterest, and without this byte
         // would notice the new descriptor up to a second late. A full pipe makes the write fail
         // harmlessly, since its unread bytes already wake the loop.
         char byte = 0;
         ssize_t ignored = write(mWake[1], &byte, 1);
         (void)ignored;
      } else {
         release = !handler->held && !handler->dispatching;
      }
   }
   // Release runs outside the mutex because a destructor may call application code, as the
   // acceptor's does with Detach.
   if (release) {
      handler->Release();
   }
}

// The caller holds mMutex. Repeated calls do nothing, but a registered handler must still own its
// table slot, so its descriptor may not be closed before this runs.
void
DispatcherImpl::Unregister(CompletionHandler *handler)
{
   if (!handler->registered) {
      return;
   }
   int fd = handler->GetFd();
   if (fd < 0 || fd >= FD_SETSIZE || mTable[fd] != handler) {
      abort();
   }
   mTable[fd] = nullptr;
   handler->registered = false;
   FD_CLR(fd, &mInterest);
}

// Ends the watching but leaves held alone: an object the application still holds survives until
// CloseHandler.
void
DispatcherImpl::Remove(CompletionHandler *handler, bool clearDispatching)
{
   bool release;
   {
      ThreadLib::MutexLocker lock(mMutex);
      if (clearDispatching) {
         handler->dispatching = false;
      }
      Unregister(handler);
      release = !handler->held && !handler->dispatching;
   }
   if (release) {
      handler->Release();
   }
}

// Ends a completion without arming the handler again; it stays registered if it was.
void
DispatcherImpl::Done(CompletionHandler *handler)
{
   bool release;
   {
      ThreadLib::MutexLocker lock(mMutex);
      handler->dispatching = false;
      release = !handler->held;
   }
   if (release) {
      handler->Release();
   }
}

// Gives up the application's hold, which can be done only once. If a completion is queued or
// running, the release is left to the call that ends it.
void
DispatcherImpl::CloseHandler(CompletionHandler *handler)
{
   bool release;
   {
      ThreadLib::MutexLocker lock(mMutex);
      Unregister(handler);
      if (!handler->held) {
         abort();
      }
      handler->held = false;
      release = !handler->dispatching;
   }
   if (release) {
      handler->Release();
   }
}

DispatcherImpl::HandlerState
DispatcherImpl::StateOf(CompletionHandler *handler)
{
   ThreadLib::MutexLocker lock(mMutex);
   int fd = handler->GetFd();
   // The range test comes before FD_ISSET, since a closed transport reports -1.
   bool armed = handler->registered && fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &mInterest);
   return {handler->registered, armed, handler->dispatching};
}

void
DispatcherImpl::Run()
{
   mPool->Init(2, 10, 30);
   mLoopPid = getpid();
   for (;;) {
      fd_set ready;
      int32_t highest;
      {
         ThreadLib::MutexLocker lock(mMutex);
         // select overwrites the set it is given, so it gets a copy, and the mutex is free while
         // it waits.
         ready = mInterest;
         highest = mHighest;
      }
      FD_SET(mWake[0], &ready);
      int top = highest > mWake[0] ? highest : mWake[0];
      // Set anew each round, because Linux select changes it to the time left.
      struct timeval timeout = {1, 0};
      int count = select(top + 1, &ready, nullptr, nullptr, &timeout);
      if (count < 0) {
         // An interrupted select is expected after a signal and is not logged.
         if (errno != EINTR) {
            String text;
            GetSystemErrorText(text);
            LogAt(SystemEventLib::LevelError, "select: ", text);
         }
         continue;
      }
      if (count == 0) {
         if (gStop.load()) {
            break;
         }
         continue;
      }
      if (FD_ISSET(mWake[0], &ready)) {
         char drain[64];
         // Empties the pipe so that old bytes do not wake the next select; being non-blocking,
         // read fails once nothing is left. The pipe then leaves the set and the count, as it has
         // no handler.
         while (read(mWake[0], drain, sizeof drain) > 0) {
         }
         FD_CLR(mWake[0], &ready);
         count--;
      }
      Dispatch(ready, highest, count);
   }
   LogAt(SystemEventLib::LevelInfo, "Shutting down");
   CloseArmed();
   mPool->Shutdown();
}

void
DispatcherImpl::Dispatch(const fd_set &ready, int32_t highest, int32_t count)
{
   int32_t handled = 0;
   for (int fd = 0; fd <= highest && handled < count; fd++) {
      if (!FD_ISSET(fd, &ready)) {
         continue;
      }
      handled++;
      ThreadLib::MutexLocker lock(mMutex);
      CompletionHandler *handler = mTable[fd];
      // Checked again under the mutex, because the handler may have been closed since the set was
      // copied.
      if (FD_ISSET(fd, &mInterest) && handler != nullptr) {
         // Disarming before scheduling keeps the next select round from queuing the same handler
         // twice.
         FD_CLR(fd, &mInterest);
         handler->dispatching = true;
         mPool->Schedule(RunReady, handler);
      }
   }
}

/* Armed descriptors are closed through their owners, which keep -1, so a
 * later Close of the stream cannot reach a number reused meanwhile.  The
 * standard descriptors are never the dispatcher's to close. */
void
DispatcherImpl::CloseArmed()
{
   ThreadLib::MutexLocker lock(mMutex);
   for (int fd = 3; fd <= mHighest; fd++) {
      CompletionHandler *handler = mTable[fd];
      if (FD_ISSET(fd, &mInterest) && handler != nullptr) {
         // Must come before CloseTransport, which sets the descriptor to -1 and would make
         // Unregister abort. The handler object itself is not released here.
         Unregister(handler);
         handler->CloseTransport();
      }
   }
}

} // namespace IO
} // namespace zel
