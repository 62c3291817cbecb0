/*
 * ipcWin32.cpp --
 *
 *    Critical sections and the in-process IPC channel of the Windows build
 *    (see ipcWin32.h).
 */

#include <windows.h>

#include <initializer_list>
#include <stdlib.h>
#include <string.h>

#include "hostinfo.h"
#include "ipcWin32.h"
#include "panic.h"

namespace {

/*
 * EnterCriticalSection may raise (out of memory for its wait event on old
 * systems).  mingw's GCC has no structured exception blocks, so a vectored
 * handler stops the process when an exception arises while this thread is
 * inside the entry.
 */
thread_local bool enteringLock;
// Handle of the vectored handler, shared by the whole process. It stays NULL until the first
// IPCWin32_Lock call installs the handler.
PVOID lockGuard;

// Windows calls this for exceptions on every thread, so the thread-local flag singles out those
// raised inside EnterCriticalSection. Others are passed on to the next handler unchanged.
LONG CALLBACK
LockEntryRaised(EXCEPTION_POINTERS *info)
{
   if (enteringLock) {
      Panic("Could not enter a Windows critical section, exception raised.\n");
   }
   return EXCEPTION_CONTINUE_SEARCH;
}

void
NeverCalled(void)
{
   NOT_REACHED();
}

// The type tag guards against an operations table that belongs to another kind of channel.
void
CheckType(const IPCWin32ChannelOps *ops)
{
   ASSERT(ops != NULL && ops->type == IPCWIN32_CHANNEL_TYPE);
}

// The event is manual-reset and starts unset, which matches the zeroed signalled flag. It has to
// stay set across waits because IPCWin32_Receive takes only one message per call and more may
// remain.
IPCWin32Queue *
QueueNew(void)
{
   IPCWin32Queue *queue = (IPCWin32Queue *)calloc(1, sizeof *queue);
   ASSERT_MEM_ALLOC(queue);
   queue->event = CreateEventA(NULL, TRUE, FALSE, NULL);
   ASSERT(queue->event != NULL);
   IPCWin32_InitLock(&queue->lock);
   return queue;
}

IPCWin32Endpoint *
ChannelEndpoint(IPCWin32Thread *thread)
{
   ASSERT(thread != NULL && thread->channel != NULL);
   CheckType(thread->channel->ops);
   return thread->channel->endpoint;
}

// A NULL name becomes an allocated empty string, so a channel's name can always be compared and
// freed.
char *
DupName(const char *name)
{
   char *copy = _strdup(name == NULL ? "" : name);
   ASSERT_MEM_ALLOC(copy);
   return copy;
}

const IPCWin32ChannelOps kInProcessOps = {
   NeverCalled,
   IPCWin32_Duplicate,
   IPCWin32_GetWaitHandle,
   IPCWin32_Receive,
   IPCWin32_Send,
   IPCWin32_Close,
   IPCWin32_Free,
   IPCWIN32_CHANNEL_TYPE,
};

} // namespace

void
IPCWin32_InitLock(CRITICAL_SECTION *lock)
{
   InitializeCriticalSection(lock);
}

void
IPCWin32_Lock(CRITICAL_SECTION *lock)
{
   // Two threads may both find NULL here and both add a handler. The compare-exchange keeps one,
   // and the loser removes its own.
   if (lockGuard == NULL) {
      PVOID handler = AddVectoredExceptionHandler(1, LockEntryRaised);
      if (InterlockedCompareExchangePointer(&lockGuard, handler, NULL) != NULL) {
         RemoveVectoredExceptionHandler(handler);   // another thread won
      }
   }
   enteringLock = true;
   EnterCriticalSection(lock);
   // Cleared as soon as the lock is held, so exceptions raised by code inside the critical section
   // do not cause the panic.
   enteringLock = false;
}

void
IPCWin32_Unlock(CRITICAL_SECTION *lock)
{
   LeaveCriticalSection(lock);
}

const IPCWin32ChannelOps *
IPCWin32_ChannelOps(void)
{
   return &kInProcessOps;
}

// Builds the owning end of a channel and attaches it to the thread. Until IPCWin32_Duplicate links
// a second end the peer is NULL, so a receive on the empty queue reports IPCWIN32_CLOSED.
IPCWin32Channel *
IPCWin32_Create(const char *name, IPCWin32Thread *thread)
{
   IPCWin32Endpoint *endpoint = (IPCWin32Endpoint *)calloc(1, sizeof *endpoint);
   IPCWin32Channel *channel = (IPCWin32Channel *)calloc(1, sizeof *channel);
   ASSERT_MEM_ALLOC(endpoint);
   ASSERT_MEM_ALLOC(channel);
   endpoint->thread = thread;
   endpoint->ops = &kInProcessOps;
   endpoint->receiveQueue = QueueNew();
   endpoint->sendQueue = QueueNew();
   endpoint->owner = true;
   channel->ops = &kInProcessOps;
   channel->endpoint = endpoint;
   channel->name = DupName(name);
   thread->channel = channel;
   return channel;
}

// Makes the second end over the same two queues. With swap, if this end sends on A and receives on
// B, the copy receives on A and sends on B. The name is copied because each channel frees its own.
IPCWin32Channel *
IPCWin32_Duplicate(IPCWin32Channel *channel, bool swap)
{
   CheckType(channel->ops);
   IPCWin32Channel *copy = (IPCWin32Channel *)malloc(sizeof *copy);
   IPCWin32Endpoint *endpoint = (IPCWin32Endpoint *)malloc(sizeof *endpoint);
   ASSERT_MEM_ALLOC(copy);
   ASSERT_MEM_ALLOC(endpoint);
   *copy = *channel;
   copy->name = DupName(channel->name);
   *endpoint = *channel->endpoint;
   if (swap) {
      endpoint->receiveQueue = channel->endpoint->sendQueue;
      endpoint->sendQueue = channel->endpoint->receiveQueue;
   }
   // Only the original end destroys the shared queues; a second owner would free them twice.
   endpoint->owner = false;
   // The new end belongs to no thread until IPCWin32_Register sets one, which IPCWin32_Close
   // requires.
   endpoint->thread = NULL;
   endpoint->peer = channel->endpoint;
   channel->endpoint->peer = endpoint;
   copy->endpoint = endpoint;
   return copy;
}

HANDLE
IPCWin32_GetWaitHandle(IPCWin32Endpoint *endpoint)
{
   CheckType(endpoint->ops);
   return endpoint->receiveQueue->event;
}

// Polls the receive queue's event with the thread as callback data. IPCWin32_Close must pass the
// same classes, flags, callback and thread to remove the entry.
int
IPCWin32_Register(IPCWin32Thread *thread)
{
   IPCWin32Endpoint *endpoint = ChannelEndpoint(thread);
   ASSERT(thread->readCallback != NULL);
   endpoint->thread = thread;
   return Poll_Callback(IPCWIN32_POLL_CLASSES, IPCWIN32_POLL_FLAGS, thread->readCallback, thread,
                        POLL_DEVICE, (intptr_t)IPCWin32_GetWaitHandle(endpoint), NULL);
}

// Returns the oldest message as an integer, or a status code if there is none. Messages still
// queued are delivered before a close is reported, because the peer is considered only when the
// queue was empty.
intptr_t
IPCWin32_Receive(IPCWin32Thread *thread)
{
   IPCWin32Endpoint *endpoint = ChannelEndpoint(thread);
   IPCWin32Queue *queue = endpoint->receiveQueue;
   ASSERT(queue != NULL);
   IPCWin32_Lock(&queue->lock);
   IPCWin32Message *message = queue->head;
   if (message != NULL) {
      queue->head = message->next;
      message->next = NULL;
      if (queue->head == NULL) {
         // The link pointed into the message now being handed out, so it must not outlive the
         // removal. With two messages queued, the first receive leaves the event set and the
         // second resets it.
         queue->tailLink = NULL;
         if (queue->signalled) {
            ResetEvent(queue->event);
            queue->signalled = false;
         }
      }
   }
   bool peerThere = endpoint->peer != NULL;
   IPCWin32_Unlock(&queue->lock);
   if (message != NULL) {
      return (intptr_t)message;
   }
   return peerThere ? IPCWIN32_EMPTY : IPCWIN32_CLOSED;
}

// Appends to the thread's own pending list without a lock. The receiver sees nothing until
// IPCWin32_Send moves the list to the shared queue.
void
IPCWin32_Enqueue(IPCWin32Thread *thread, IPCWin32Message *message, uint32_t bytes)
{
   message->next = NULL;
   if (thread->pendingHead == NULL) {
      thread->pendingHead = message;
   } else {
      *thread->pendingTailLink = message;
   }
   thread->pendingTailLink = &message->next;
   thread->pendingCount++;
   thread->pendingBytes += bytes;
}

// Splices the whole pending list onto the send queue in one step, keeping its order. If the queue
// holds m0 and m1 to m3 are pending, m0's next becomes m1 and tailLink moves to m3's next field.
// An empty pending list also returns IPCWIN32_SENT.
int
IPCWin32_Send(IPCWin32Thread *thread)
{
   IPCWin32Endpoint *endpoint = ChannelEndpoint(thread);
   IPCWin32Queue *queue = endpoint->sendQueue;
   ASSERT(queue != NULL);
   IPCWin32_Lock(&queue->lock);
   if (thread->pendingHead != NULL) {
      ASSERT(thread->pendingTailLink != NULL && *thread->pendingTailLink == NULL);
      if (queue->head == NULL) {
         queue->head = thread->pendingHead;
      } else {
         *queue->tailLink = thread->pendingHead;
      }
      queue->tailLink = thread->pendingTailLink;
      thread->pendingHead = NULL;
      thread->pendingTailLink = NULL;
      thread->pendingCount = 0;
      thread->pendingBytes = 0;
      // The event is set only when it is not already marked, which saves a system call while the
      // receiver still has messages to take.
      if (!queue->signalled) {
         SetEvent(queue->event);
         queue->signalled = true;
      }
   } else {
      ASSERT(thread->pendingTailLink == NULL);
   }
   IPCWin32_Unlock(&queue->lock);
   if (Hostinfo_OSVersion(0) == 4) {
      Sleep(0);   // let the receiver run on the old single-queue schedulers
   }
   return IPCWIN32_SENT;
}

// Stops polling and unlinks both ends. In a swapped pair this send queue is the peer's receive
// queue, so its lock is the one the peer holds when it reads its peer pointer.
void
IPCWin32_Close(IPCWin32Endpoint *endpoint)
{
   CheckType(endpoint->ops);
   IPCWin32Thread *thread = endpoint->thread;
   ASSERT(thread != NULL);
   ASSERT(Poll_CallbackRemove(IPCWIN32_POLL_CLASSES, IPCWIN32_POLL_FLAGS, thread->readCallback,
                              thread, POLL_DEVICE));
   ASSERT(!thread->closing);
   IPCWin32Queue *queue = endpoint->sendQueue;
   IPCWin32_Lock(&queue->lock);
   if (endpoint->peer != NULL) {
      endpoint->peer->peer = NULL;
   }
   endpoint->peer = NULL;
   // Not marked signalled: the peer's next receive reports the close.
   SetEvent(queue->event);
   IPCWin32_Unlock(&queue->lock);
}

// Requires the ends to be unlinked first, as IPCWin32_Close does. Freeing the owner destroys both
// queues, so the other end must no longer use them by then.
void
IPCWin32_Free(IPCWin32Endpoint *endpoint)
{
   ASSERT(endpoint != NULL && endpoint->peer == NULL);
   if (endpoint->owner) {
      for (IPCWin32Queue *queue : {endpoint->receiveQueue, endpoint->sendQueue}) {
         ASSERT(queue != NULL && queue->event != NULL);
         CloseHandle(queue->event);
         DeleteCriticalSection(&queue->lock);
         free(queue);
      }
   }
   free(endpoint);
}

// Releases the name and the channel record only; the endpoint is released separately by
// IPCWin32_Free.
void
IPCWin32_FreeChannel(IPCWin32Channel *channel)
{
   free(channel->name);
   free(channel);
}
