/*
 * morwickSync.cpp --
 *
 *    Pipe-based synchronisation events and worker threads (morwickSync.h).
 */
#include "morwick/morwickSync.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "panic.h"
#include "util.h"

/* Worker stacks: enough for the poll loop and the callbacks it runs. */
static const size_t kWorkerStackSize = 0x80000;

// Both ends are non-blocking, so reading an empty pipe or writing a full one returns EAGAIN
// instead of hanging. On failure the descriptors stay -1, which SyncEvent_Destroy skips.
bool
SyncEvent_Init(SyncEvent *event)
{
   int fds[2];
   event->readFd = event->writeFd = -1;
   event->signalled = 0;
   event->initialized = 0;
   if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      return false;
   }
   event->readFd = fds[0];
   event->writeFd = fds[1];
   event->initialized = 1;
   return true;
}

void
SyncEvent_Destroy(SyncEvent *event)
{
   if (event->readFd >= 0) {
      close(event->readFd);
   }
   if (event->writeFd >= 0) {
      close(event->writeFd);
   }
   event->readFd = event->writeFd = -1;
   event->initialized = 0;
}

void
SyncEvent_Signal(SyncEvent *event)
{
   VERIFY(event->initialized);
   // Only the caller that turns the flag from 0 to 1 writes a byte; three signals before a wait
   // give one write.
   if (__atomic_exchange_n(&event->signalled, 1, __ATOMIC_ACQ_REL) == 1) {
      return;
   }
   ssize_t n;
   do {
      n = write(event->writeFd, "X", 1);
   } while (n < 0 && errno == EINTR);
   /* A full pipe already holds a wake-up. */
   VERIFY(n == 1 || errno == EAGAIN);
}

bool
SyncEvent_TryWait(SyncEvent *event)
{
   VERIFY(event->initialized);
   char byte;
   ssize_t n;
   do {
      n = read(event->readFd, &byte, 1);
   } while (n < 0 && errno == EINTR);
   VERIFY(n >= 0 || errno == EAGAIN);
   // The flag is cleared after the read. In the other order, a signal landing in between would
   // have its byte swallowed by the read while the flag stayed 1, and later signals would then
   // write nothing to wake a poller.
   return __atomic_exchange_n(&event->signalled, 0, __ATOMIC_ACQ_REL) == 1;
}

int
SyncEvent_GetHandle(const SyncEvent *event)
{
   return event->readFd;
}

bool
SyncEvent_Wait(SyncEvent *event)
{
   for (;;) {
      /* Unsignalled, the pipe can only hold a wake-up already taken: the
       * poll below returns for it at once and the read drains it. */
      if (__atomic_load_n(&event->signalled, __ATOMIC_ACQUIRE) && SyncEvent_TryWait(event)) {
         return true;
      }
      struct pollfd pfd = {event->readFd, POLLIN, 0};
      int rc = poll(&pfd, 1, -1);
      VERIFY(rc >= 0 || errno == EINTR);
      if (rc > 0 && SyncEvent_TryWait(event)) {
         return true;
      }
   }
}

static void *
MorwickThreadMain(void *data)
{
   MorwickThread *thread = (MorwickThread *)data;
   thread->start(thread);
   return nullptr;
}

MorwickThread *
MorwickThread_Start(MorwickThreadFn start, void *arg)
{
   VERIFY(start != nullptr);
   // Zeroed memory means the stop flag is already 0 when the worker first looks.
   MorwickThread *thread = (MorwickThread *)Util_SafeCalloc(1, sizeof *thread);
   thread->start = start;
   thread->arg = arg;
   pthread_attr_t attr;
   pthread_attr_init(&attr);
   pthread_attr_setstacksize(&attr, kWorkerStackSize);
   int rc = pthread_create(&thread->thread, &attr, MorwickThreadMain, thread);
   pthread_attr_destroy(&attr);
   if (rc != 0) {
      free(thread);
      return nullptr;
   }
   return thread;
}

// The flag is seen only when the worker calls MorwickThread_ShouldStop, so a worker asleep in
// SyncEvent_Wait has to be signalled as well or the join does not return. The record is freed
// here, so the pointer is dead afterwards. Must not run on the worker itself, which cannot join
// itself.
void
MorwickThread_Stop(MorwickThread *thread)
{
   if (thread == nullptr) {
      return;
   }
   __atomic_store_n(&thread->stop, 1, __ATOMIC_RELEASE);
   pthread_join(thread->thread, nullptr);
   free(thread);
}

bool
MorwickThread_IsCurrent(const MorwickThread *thread)
{
   return thread != nullptr && pthread_equal(thread->thread, pthread_self());
}

bool
MorwickThread_ShouldStop(MorwickThread *thread)
{
   // Pairs with the release store in MorwickThread_Stop: a worker that sees the flag also sees
   // what the stopping thread wrote before it.
   return __atomic_load_n(&thread->stop, __ATOMIC_ACQUIRE) != 0;
}
