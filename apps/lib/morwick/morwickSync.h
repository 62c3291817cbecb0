/*
 * morwickSync.h --
 *
 *    The library's concurrency helpers: a synchronisation event built on a
 *    pipe (waitable directly, or registered with a poll loop through its
 *    read descriptor) and worker threads with a cooperative stop flag.
 *
 *    Signalling is idempotent: between two waits at most one byte sits in
 *    the pipe, so a burst of signals causes one wake-up and the pipe never
 *    fills.  A wake-up is never lost, but a waiter may wake for an earlier
 *    signal: callers re-check their own condition after every wake-up.
 */
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

typedef struct SyncEvent {
   uint8_t initialized;
   uint32_t signalled; /* changed by atomic exchange only */
   int readFd;
   int writeFd;
} SyncEvent;

bool SyncEvent_Init(SyncEvent *event);
void SyncEvent_Destroy(SyncEvent *event);
void SyncEvent_Signal(SyncEvent *event);
bool SyncEvent_TryWait(SyncEvent *event);
int SyncEvent_GetHandle(const SyncEvent *event);
bool SyncEvent_Wait(SyncEvent *event);

typedef struct MorwickThread MorwickThread;
typedef void (*MorwickThreadFn)(MorwickThread *thread);

struct MorwickThread {
   pthread_t thread;
   MorwickThreadFn start;
   uint8_t stop; /* read and written atomically */
   void *arg;
};

MorwickThread *MorwickThread_Start(MorwickThreadFn start, void *arg);
/* Sets the stop flag, waits for the thread to end and frees the record. */
void MorwickThread_Stop(MorwickThread *thread);
bool MorwickThread_IsCurrent(const MorwickThread *thread);
bool MorwickThread_ShouldStop(MorwickThread *thread);
