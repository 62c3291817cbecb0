/*
 * ipcWin32.h --
 *
 *    The Windows pieces beneath the IPC layer: critical sections whose
 *    failing entry stops the process cleanly, and the in-process channel
 *    (type IPCWIN32_CHANNEL_TYPE) through which two IPC threads of one
 *    process exchange messages over two locked queues.  A queue's event is
 *    set while it holds messages and when the other side closes; the
 *    receiving thread's poll loop waits on it.
 *
 *    Messages are chained through their first word.  The side that created
 *    the queues owns and frees them, after the peer has detached.
 */
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

#include "poll.h"

#define IPCWIN32_CHANNEL_TYPE 1000
/* The portable core's other channel table. */
#define IPCWIN32_PORTABLE_CHANNEL_TYPE 999
/* Receive results besides a message. */
#define IPCWIN32_EMPTY ((intptr_t)-2)
#define IPCWIN32_CLOSED ((intptr_t)0)
/* Send's result: the messages are queued. */
#define IPCWIN32_SENT (-3)
/* The registration of a receive queue's event with the poll loop. */
#define IPCWIN32_POLL_CLASSES ((PollClassSet)0x80000003u)
#define IPCWIN32_POLL_FLAGS (POLL_FLAG_PERIODIC | POLL_FLAG_READ)

typedef struct IPCWin32Message {
   struct IPCWin32Message *next;
} IPCWin32Message;

typedef struct IPCWin32Queue {
   void *reserved[2];
   IPCWin32Message *head;
   IPCWin32Message **tailLink;   /* NULL when empty */
   HANDLE event;
   bool signalled;               /* this side set the event for messages */
   CRITICAL_SECTION lock;
} IPCWin32Queue;

struct IPCWin32Thread;
struct IPCWin32Endpoint;
struct IPCWin32Channel;

typedef struct IPCWin32ChannelOps {
   void (*marker)(void);   /* never called */
   struct IPCWin32Channel *(*duplicate)(struct IPCWin32Channel *channel, bool swap);
   HANDLE (*waitHandle)(struct IPCWin32Endpoint *endpoint);
   intptr_t (*receive)(struct IPCWin32Thread *thread);
   int (*send)(struct IPCWin32Thread *thread);
   void (*close)(struct IPCWin32Endpoint *endpoint);
   void (*free)(struct IPCWin32Endpoint *endpoint);
   intptr_t type;
} IPCWin32ChannelOps;

typedef struct IPCWin32Endpoint {
   struct IPCWin32Thread *thread;
   const IPCWin32ChannelOps *ops;
   IPCWin32Queue *receiveQueue;
   IPCWin32Queue *sendQueue;
   struct IPCWin32Endpoint *peer;   /* NULL once either side closed */
   bool owner;
} IPCWin32Endpoint;

typedef struct IPCWin32Channel {
   const IPCWin32ChannelOps *ops;
   IPCWin32Endpoint *endpoint;
   char *name;
} IPCWin32Channel;

/* What the channel needs of an IPC thread record. */
typedef struct IPCWin32Thread {
   IPCWin32Channel *channel;
   IPCWin32Message *pendingHead;       /* outgoing, not yet sent */
   IPCWin32Message **pendingTailLink;  /* link of the last pending message */
   uint32_t pendingCount;
   uint32_t pendingBytes;
   PollerFunction readCallback;        /* registered on the receive event */
   bool closing;                       /* must be clear when the channel closes */
} IPCWin32Thread;

void IPCWin32_InitLock(CRITICAL_SECTION *lock);
/* A raising entry stops the process with a clear message. */
void IPCWin32_Lock(CRITICAL_SECTION *lock);
void IPCWin32_Unlock(CRITICAL_SECTION *lock);

/* The in-process operations (type IPCWIN32_CHANNEL_TYPE). */
const IPCWin32ChannelOps *IPCWin32_ChannelOps(void);
/* A new channel owning both queues, for `thread`. */
IPCWin32Channel *IPCWin32_Create(const char *name, IPCWin32Thread *thread);
IPCWin32Channel *IPCWin32_Duplicate(IPCWin32Channel *channel, bool swap);
HANDLE IPCWin32_GetWaitHandle(IPCWin32Endpoint *endpoint);
/* Registers the receive event with the poll loop (classes 0 and 1). */
int IPCWin32_Register(IPCWin32Thread *thread);
intptr_t IPCWin32_Receive(IPCWin32Thread *thread);
int IPCWin32_Send(IPCWin32Thread *thread);
void IPCWin32_Close(IPCWin32Endpoint *endpoint);
void IPCWin32_Free(IPCWin32Endpoint *endpoint);
/* Frees a channel record (name included), not its endpoint. */
void IPCWin32_FreeChannel(IPCWin32Channel *channel);
/* Queues a message on the thread's pending list. */
void IPCWin32_Enqueue(IPCWin32Thread *thread, IPCWin32Message *message, uint32_t bytes);
#endif
