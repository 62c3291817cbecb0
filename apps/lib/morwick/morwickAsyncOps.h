/*
 * morwickAsyncOps.h --
 *
 *    The operation queue: every long public operation is a MorwickAsyncOp
 *    with a start and a completion function, queued and run later by the
 *    queue runner.  Where the runner runs is chosen at set-up:
 *
 *      - option 0x1 (caller-driven): inside Morwick_StartAsyncOp, in the
 *        calling thread;
 *      - option 0x8 (no worker threads): on the application's poll loop,
 *        which runs the runner through the work event's watch, or in a
 *        caller of MorwickAsyncOps_Pump;
 *      - otherwise: on worker threads that run the library's own poll
 *        object (the plain VmdbPoll form) in passes of at most one second.
 *
 *    An operation is created, pending, active (taken by the runner), and
 *    finished: its completion function is called exactly once, whether or
 *    not it ran, and the record is freed.  The queue lock is never held
 *    while a start or completion function runs.  Both run with the
 *    operation's machine (its VM handle) locked, except the completions of
 *    a power-off (1) and a suspend (3).
 */
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "morwick/morwickHandles.h"
#include "morwick/morwickSync.h"
#include "vmdb.h"

enum {
   MORWICK_OPTION_CALLER_DRIVEN = 0x1,
   MORWICK_OPTION_NO_HOST_SERVICES = 0x2,
   MORWICK_OPTION_ALLOC_PREFERENCES = 0x4,
   MORWICK_OPTION_NO_WORKERS = 0x8,
   MORWICK_OPTION_NO_SCRIPTS = 0x20,
   MORWICK_OPTION_NO_LOG = 0x40,
};

/* Operation codes that this part of the library issues itself. */
enum {
   MORWICK_OP_DEFERRED = 21, /* events, job completions, queued destroys */
   MORWICK_OP_REGISTER_VM = 80,
   MORWICK_OP_UNREGISTER_VM = 81,
};

/* Operation flags. */
enum {
   MORWICK_OPF_ACTIVE = 0x1,
   MORWICK_OPF_NOT_CONNECTION_BOUND = 0x2,
   MORWICK_OPF_WAITS_FOR_EVENT = 0x4,
   /* Internal: the start function is running; an end asked for meanwhile
    * waits until it has returned, so that nobody frees the operation
    * under it. */
   MORWICK_OPF_STARTING = 0x100,
   MORWICK_OPF_FINISH_PENDING = 0x200,
   MORWICK_OPF_DISCARD_PENDING = 0x400,
};

typedef struct MorwickAsyncOp MorwickAsyncOp;
typedef struct MorwickAsyncOpQueue MorwickAsyncOpQueue;
typedef void (*MorwickAsyncOpStartFn)(MorwickAsyncOp *op);
typedef void (*MorwickAsyncOpDoneFn)(OmnelError error, MorwickAsyncOp *op, MorwickHandle job);

struct MorwickAsyncOp {
   int32_t opCode;
   MorwickAsyncOpStartFn start;
   MorwickAsyncOpDoneFn done;
   uint32_t flags;
   VmdbCtx *dbCtx;
   char *commandPath;
   MorwickHandle vmHandle;
   void *vmRecord;
   MorwickAsyncOpQueue *queue;
   MorwickHandle job;
   MorwickHandle secondHandle;
   uint8_t *request;
   char *buffer;
   int32_t unsetFully;
   intptr_t words[7];
   void *buffers[3];
   intptr_t extra[6];
   uint64_t cookie; /* unique per operation, never reused */
   /* The machine's busy progress as this operation last saw it (0-100),
    * and the phases it has passed (morwickVMOpen.cpp). */
   int32_t busyProgress;
   int32_t busyPhase;
   OmnelError pendingError;
   MorwickAsyncOp *next;
};

struct MorwickAsyncOpQueue {
   uint32_t options;
   pthread_mutex_t workerLock; /* recursive; held for one poll pass */
   SyncEvent workEvent;
   SyncEvent idleEvent;
   int32_t workerCount;
   MorwickThread **workers;
   pthread_mutex_t queueLock; /* recursive; guards the lists */
   MorwickAsyncOp *first;
   MorwickAsyncOp *last;
   MorwickAsyncOp *active; /* newest first */
   int32_t ending;         /* unlinked, completion still running */
   VmdbPoll *poll;
   bool watchAdded;
   /* The thread that set the queue up: with no workers, the thread that
    * runs the application's loop and the only one that pumps it. */
   pthread_t loopThread;
   pthread_mutex_t pumpLock;
   bool pumpAllowed;
   bool pumpInProgress;
};

OmnelError MorwickAsyncOps_Init(uint32_t options, int32_t workerCount, VmdbPoll *poll,
                                MorwickAsyncOpQueue **queue);
void MorwickAsyncOps_Exit(MorwickAsyncOpQueue *queue);

/*
 * The queue that deferred work (events, job completions) goes to: the
 * global state's.  Null while the library is not started, when deferred
 * work runs at once in the raising thread.
 */
void MorwickAsyncOps_SetCurrent(MorwickAsyncOpQueue *queue);
MorwickAsyncOpQueue *MorwickAsyncOps_GetCurrent(void);
bool MorwickAsyncOps_IsCallerDriven(const MorwickAsyncOpQueue *queue);

MorwickAsyncOp *Morwick_AllocAsyncOp(int32_t opCode, MorwickAsyncOpStartFn start,
                                     MorwickAsyncOpDoneFn done, MorwickAsyncOpQueue *queue,
                                     MorwickHandle vmHandle, MorwickHandle job);
void Morwick_StartAsyncOp(MorwickAsyncOp *op);
void Morwick_AsyncOpFinish(OmnelError error, MorwickAsyncOp *op);
void Morwick_DiscardAsyncOp(MorwickAsyncOp *op);
/* The operation when it is still active (a cookie is matched, never followed). */
MorwickAsyncOp *MorwickAsyncOps_FindByCookie(MorwickAsyncOpQueue *queue, uint64_t cookie);
uint64_t MorwickAsyncOp_Cookie(const MorwickAsyncOp *op);

/* The VM's first active operation with one of the codes, in the order of
 * the codes; null when none.  Ones whose end already waits are left. */
MorwickAsyncOp *MorwickAsyncOps_FindActive(MorwickAsyncOpQueue *queue, MorwickHandle vm,
                                           const int32_t *codes, int count);
/* Finishes with the error every active and then every pending operation
 * of the VM except `except` and those flagged 0x2 (not bound to its
 * connection).  A pending one's start function never runs. */
void MorwickAsyncOps_FinishVMOps(MorwickAsyncOpQueue *queue, MorwickHandle vm,
                                 MorwickAsyncOp *except, OmnelError error);
/* Finishes the VM's operations that wait for an event (flag 0x4). */
void MorwickAsyncOps_FinishWaiting(MorwickAsyncOpQueue *queue, MorwickHandle vm,
                                   OmnelError error);

void MorwickAsyncOps_RunQueue(MorwickAsyncOpQueue *queue);
void MorwickAsyncOps_WaitIdle(MorwickAsyncOpQueue *queue);
/* One pass of the poll loop in the calling thread (option 0x8 only): it
 * waits up to a second for something to be ready, and ends early when
 * MorwickAsyncOps_WakeLoop is called. */
void MorwickAsyncOps_Pump(MorwickAsyncOpQueue *queue);
/* Ends a pass of the application's loop that waits (option 0x8), so that
 * a waiter on the loop thread looks at what another thread changed; any
 * thread may call it.  Nothing for the other modes. */
void MorwickAsyncOps_WakeLoop(MorwickAsyncOpQueue *queue);
/* True on the loop thread of a queue without workers: a wait there must
 * pump, since nobody else runs the queue. */
bool MorwickAsyncOps_MustPump(const MorwickAsyncOpQueue *queue);
bool MorwickAsyncOps_IsWorkerThread(const MorwickAsyncOpQueue *queue);
/* On a worker, one more pass of the poll loop inside the current one, for
 * a wait on work that the loop itself must do; elsewhere nothing. */
void MorwickAsyncOps_NestedPass(MorwickAsyncOpQueue *queue, int timeoutMs);

/*
 * A database command's status, read at the operation's command path on its
 * context: "done" finishes it with 0; "error" with the database's error
 * code translated, or, for a message-only error (code -57 or -44, or none),
 * with the code its text names (1 when none).  Any other status leaves it
 * running.  True when the operation was finished.
 */
bool MorwickAsyncOp_CommandStatus(MorwickAsyncOp *op);
/* Watches the command's "status" on the operation's context, delivered on
 * `poll`; each change reads it as above.  The watch names the operation
 * by its cookie and ends with the operation's context. */
OmnelError MorwickAsyncOp_WatchCommand(MorwickAsyncOp *op, VmdbPoll *poll);

/* The common completion: one result with the VM handle and the error, one part done. */
void MorwickAsyncOp_DefaultDone(OmnelError error, MorwickAsyncOp *op, MorwickHandle job);
