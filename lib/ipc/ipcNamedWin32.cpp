/*
 * ipcNamedWin32.cpp --
 *
 *    Connections of kind IPC_CONN_NAMED: two IPC threads of this process
 *    joined by the in-process channel (ipcWin32.h) instead of a socket.
 *    The first IPCConnection_NewToPeer of a name makes the channel and its
 *    two queues; the second of the same name takes the other end.  A
 *    message goes across as the buffer itself: the sender's write hands its
 *    queued messages to the channel, the receiver's read takes them out and
 *    frees them to the state's free list when it is done, so both ends
 *    belong to the one IPC state and the thread that runs its loop.
 *
 *    The queues outlive whichever end goes first: the owner's endpoint is
 *    kept until the other end is freed too, and the last one frees the
 *    queues with any message still in them.
 */

#include <windows.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "ipcInt.h"
#include "ipcWin32.h"
#include "panic.h"

static_assert(offsetof(IPCMessage, next) == 0,
              "the channel chains messages through their first word");

/* What the two ends of one channel share. */
typedef struct IPCNamedPair {
   IPCWin32Endpoint *ownerEnd;   /* freed with the queues, by the last end */
   LONG ends;
   bool joined;                  /* the second end was made */
} IPCNamedPair;

struct IPCNamedPart {
   IPCWin32Thread channel;       /* first: the poll registration's data */
   IPCConnection *conn;
   IPCNamedPair *pair;
   IPCNamedPart *nextWaiting;    /* on the list of ends without a peer yet */
   bool closed;
};

namespace {

/* Ends made by a first call of their name, waiting for the second. */
IPCNamedPart *gWaiting;

void
NamedKindTag(void)
{
   NOT_REACHED();
}

void
NamedReserved(void)
{
   NOT_IMPLEMENTED();
}

int
NamedGetFd(IPCConnection *conn)
{
   return -1;   // no descriptor: the loop waits on the receive queue's event
}

void
NamedReadCallback(void *data)
{
   IPCNamedPart *part = reinterpret_cast<IPCNamedPart *>(static_cast<IPCWin32Thread *>(data));
   IPCReadLoop(part->conn->sock->thread);
}

int
NamedRead(IPCThread *thread, IPCMessage **out)
{
   if (thread->vanished) {
      Warning("%s IPCRead: Ignoring read from vanished thread '%s'\n", IPC_GetCurrentThreadName(),
              thread->name);
      return IPC_IO_WOULD_BLOCK;
   }
   intptr_t got = IPCWin32_Receive(&thread->connection->named->channel);
   if (got == IPCWIN32_EMPTY) {
      return IPC_IO_WOULD_BLOCK;
   }
   if (got == IPCWIN32_CLOSED) {
      return IPC_IO_EOF;
   }
   IPCMessage *m = reinterpret_cast<IPCMessage *>(got);
   ASSERT(m->hdr.magic == IPC_MAGIC);
   *out = m;
   return IPC_IO_MESSAGE;
}

/*
 * Hands the whole write queue to the channel (before the other end is made
 * the messages wait there for it).  Once the peer has closed nothing more
 * goes in, and the thread ends as a socket's does when its peer has hung
 * up.
 */
int
NamedWrite(IPCThread *thread)
{
   IPCNamedPart *part = thread->connection->named;
   if (part->pair->joined && part->channel.channel->endpoint->peer == NULL) {
      return thread->writeHead == NULL ? IPC_IO_QUEUE_EMPTY : IPC_IO_EOF;
   }
   while (thread->writeHead != NULL) {
      IPCMessage *m = thread->writeHead;
      thread->writeHead = m->next;
      ASSERT(m->hdr.magic == IPC_MAGIC);
      IPCWin32_Enqueue(&part->channel, reinterpret_cast<IPCWin32Message *>(m),
                       IPC_HEADER_SIZE + m->hdr.length);
   }
   thread->writeTail = NULL;
   thread->queuedPackets = 0;
   thread->queuedBytes = 0;
   VERIFY(IPCWin32_Send(&part->channel) == IPCWIN32_SENT);
   return IPC_IO_QUEUE_EMPTY;
}

void
FreeQueued(IPCWin32Queue *queue)
{
   IPCWin32_Lock(&queue->lock);
   IPCWin32Message *head = queue->head;
   queue->head = NULL;
   queue->tailLink = NULL;
   IPCWin32_Unlock(&queue->lock);
   while (head != NULL) {
      IPCMessage *m = reinterpret_cast<IPCMessage *>(head);
      head = head->next;
      IPCMsgFree(m);
   }
}

void
Unwait(IPCNamedPart *part)
{
   for (IPCNamedPart **link = &gWaiting; *link != NULL; link = &(*link)->nextWaiting) {
      if (*link == part) {
         *link = part->nextWaiting;
         part->nextWaiting = NULL;
         return;
      }
   }
}

/*
 * Detaches from the peer and wakes it; what is left in this end's receive
 * queue is nobody's to read any more.
 */
void
NamedClose(IPCConnection *conn)
{
   IPCNamedPart *part = conn->named;
   IPCThread *thread = conn->sock->thread;
   if (part->closed) {
      return;
   }
   part->closed = true;
   Unwait(part);
   /*
    * The channel's close insists on the read registration; an end that
    * never started polling gets one for the moment of its close.
    */
   if (thread == NULL || !thread->polling) {
      VERIFY(IPCWin32_Register(&part->channel) == POLL_OK);
   }
   IPCWin32_Close(part->channel.channel->endpoint);
   if (thread != NULL) {
      thread->polling = false;
   }
   FreeQueued(part->channel.channel->endpoint->receiveQueue);
   conn->sock->thread = NULL;
}

void
NamedFree(IPCConnection *conn)
{
   IPCNamedPart *part = conn->named;
   NamedClose(conn);
   IPCNamedPair *pair = part->pair;
   IPCWin32Endpoint *endpoint = part->channel.channel->endpoint;
   if (!endpoint->owner) {
      IPCWin32_Free(endpoint);
   }
   IPCWin32_FreeChannel(part->channel.channel);
   if (InterlockedDecrement(&pair->ends) == 0) {
      /* A message may have slipped in after the receiver's close. */
      FreeQueued(pair->ownerEnd->receiveQueue);
      FreeQueued(pair->ownerEnd->sendQueue);
      IPCWin32_Free(pair->ownerEnd);
      free(pair);
   }
   free(part);
   free(conn->sock);
   conn->named = NULL;
   conn->sock = NULL;
}

const IPCConnOps kNamedOps = {
   NamedKindTag, NamedReserved, NamedGetFd, NamedRead,
   NamedWrite, NamedClose, NamedFree, IPC_CONN_NAMED,
};

IPCNamedPart *
PartNew(void)
{
   IPCNamedPart *part = static_cast<IPCNamedPart *>(calloc(1, sizeof *part));
   ASSERT_MEM_ALLOC(part);
   part->channel.readCallback = NamedReadCallback;
   return part;
}

} // namespace

IPCConnection *
IPCNamedConnectionNew(const char *name, bool noNegotiation)
{
   ASSERT(name != NULL);
   IPCNamedPart *part = NULL;
   IPCNamedPart *first = NULL;
   for (IPCNamedPart *w = gWaiting; w != NULL; w = w->nextWaiting) {
      if (strcmp(w->channel.channel->name, name) == 0) {
         first = w;
         break;
      }
   }
   part = PartNew();
   if (first == NULL) {
      IPCNamedPair *pair = static_cast<IPCNamedPair *>(calloc(1, sizeof *pair));
      ASSERT_MEM_ALLOC(pair);
      IPCWin32_Create(name, &part->channel);
      pair->ownerEnd = part->channel.channel->endpoint;
      pair->ends = 1;
      part->pair = pair;
      part->nextWaiting = gWaiting;
      gWaiting = part;
   } else {
      Unwait(first);
      part->channel.channel = IPCWin32_Duplicate(first->channel.channel, true);
      part->channel.channel->endpoint->thread = &part->channel;
      part->pair = first->pair;
      part->pair->joined = true;
      InterlockedIncrement(&part->pair->ends);
   }
   IPCConnection *conn = static_cast<IPCConnection *>(calloc(1, sizeof *conn));
   IPCSocketPart *sock = static_cast<IPCSocketPart *>(calloc(1, sizeof *sock));
   ASSERT_MEM_ALLOC(conn);
   ASSERT_MEM_ALLOC(sock);
   sock->ops = &kNamedOps;
   sock->fd = -1;
   part->conn = conn;
   conn->ops = &kNamedOps;
   conn->sock = sock;
   conn->named = part;
   conn->noNegotiation = noNegotiation;
   return conn;
}

int
IPCNamedStartPolling(IPCThread *thread)
{
   IPCNamedPart *part = thread->connection->named;
   ASSERT(!part->closed);
   int r = IPCWin32_Register(&part->channel);
   if (r == POLL_OK) {
      thread->polling = true;
   }
   return r;
}
