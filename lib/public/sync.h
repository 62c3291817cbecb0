/*
 * sync.h --
 *
 *    Wait queues, mutexes and recursive mutexes that work across threads and,
 *    with a named queue, across processes sharing the records in memory.
 *
 *    A wait queue never blocks in a system lock call: a sleeper gets a
 *    descriptor that becomes readable when the queue is woken and polls it,
 *    so a wait can join other descriptors.  Every sleeper follows
 *        SyncWaitQ_Add, re-check its condition, poll for reading,
 *        SyncWaitQ_Remove.
 *    One wake-up wakes every sleeper registered before it.
 *
 *    An anonymous queue (no name) keeps one non-blocking pipe at all times;
 *    a wake-up replaces it and writes one byte into the old one, whose read
 *    end every sleeper holds a duplicate of.  A named queue keeps a name
 *    prefix; the sleepers of wake-up number s share the FIFO "<name>.<s>"
 *    (s in lower-case hexadecimal without leading zeros, nothing after the
 *    "." for 0), created with mode 0600 by the first sleeper and removed by
 *    the wake-up, so no FIFO outlives a wake-up or a destroy.
 *
 *    The records hold no pointers and are plain memory: a mutex whose queue
 *    is named may live in memory shared by several processes.  The lock word
 *    is 1 when free; a holder stores its process's identity there (see
 *    Sync_ProcessIdentity: the process id with its start time, so a reused
 *    id is never taken for the holder), taking it only by compare-and-swap.
 *    An uncontended lock and unlock make no system call.  A wake-up lost to
 *    a race costs a sleeper at most five seconds: every sleeper re-checks
 *    the lock word that often.
 *
 *    A holder that dies does not hold the lock for ever.  A locker that
 *    finds another process's identity in the word sleeps on the queue and on
 *    that process's end (a pidfd), and when the process is gone takes the
 *    word over by compare-and-swap: SyncMutex_LockRobust then answers
 *    SYNC_LOCK_OWNER_DIED, so that the taker can check what the dead holder
 *    guarded before going on (the plain lock calls treat it as held).  A
 *    recursive mutex taken over starts again at depth 1 for its new owner.
 *
 *    Running out of descriptors is fatal; other system failures give false.
 *    Records are owned by the caller: init before use, destroy when no
 *    thread uses them any more (init and destroy are not concurrent with
 *    other use).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#define SYNC_WAITQ_NAME_SIZE 256

#ifdef _WIN32
#include <stddef.h>

/*
 * The Windows wait queue: a sleeper gets an event handle that is set on the
 * next wake-up; it waits on it and hands it back to SyncWaitQ_Remove.  An
 * anonymous queue keeps the current generation's event; a named one keeps
 * none: generation s's event is named "<name>.<s in hexadecimal>" and lives
 * while a sleeper or waker holds it open, so that processes share it.  A
 * sleeper that registers after the generation moved gets an event that is
 * already set.
 */
typedef struct SyncWaitQ {
   bool initialized;
   volatile int64_t sequence;   /* wake-ups so far */
   volatile uint32_t waiters;   /* set by a sleeper, cleared by the next wake-up */
   char name[SYNC_WAITQ_NAME_SIZE];   /* empty for an anonymous queue */
   void *event;                 /* anonymous: the current generation's event */
} SyncWaitQ;

/* SyncWaitQ_Add's answer when no handle could be had: do not sleep. */
#define SYNC_WAITQ_NO_HANDLE ((void *)(intptr_t)-1)

bool SyncWaitQ_Init(SyncWaitQ *wq, const char *name);
void SyncWaitQ_Destroy(SyncWaitQ *wq);
void *SyncWaitQ_Add(SyncWaitQ *wq);
bool SyncWaitQ_Remove(SyncWaitQ *wq, void *handle);
bool SyncWaitQ_WakeUp(SyncWaitQ *wq);
/* The event name of generation `sequence` of a named queue. */
void SyncWaitQ_EventName(const SyncWaitQ *wq, int64_t sequence, char *buf, size_t size);
#else

typedef struct SyncWaitQ {
   bool initialized;
   uint64_t sequence;   /* wake-ups so far; names a named queue's FIFO */
   uint32_t waiters;    /* set by a sleeper, cleared by the next wake-up */
   char pathName[SYNC_WAITQ_NAME_SIZE];   /* empty for an anonymous queue */
   uint64_t pipe;       /* anonymous: read end (low half), write end (high) */
} SyncWaitQ;

/* pathName NULL: anonymous.  An empty name is a caller bug. */
bool SyncWaitQ_Init(SyncWaitQ *wq, const char *pathName);
void SyncWaitQ_Destroy(SyncWaitQ *wq);
/* A descriptor that becomes readable on the next wake-up, or -1. */
int SyncWaitQ_Add(SyncWaitQ *wq);
/* Closes a descriptor from SyncWaitQ_Add; true when it was closed. */
bool SyncWaitQ_Remove(SyncWaitQ *wq, int fd);
bool SyncWaitQ_WakeUp(SyncWaitQ *wq);

#endif

typedef struct SyncMutex {
   SyncWaitQ wq;
   uint64_t lock;       /* 1 free, else the holder's process identity */
} SyncMutex;

typedef struct SyncRecMutex {
   SyncMutex mutex;
   int64_t ownerId;     /* kernel thread id of the owner, -1 for nobody */
   uint32_t depth;      /* locks the owner holds */
} SyncRecMutex;

typedef enum SyncLockResult {
   SYNC_LOCK_OK = 0,
   SYNC_LOCK_OWNER_DIED = 1,   /* held; the last holder's process died holding it */
   SYNC_LOCK_FAILED = -1,      /* not held: a system call failed */
} SyncLockResult;

const char *Sync_LockResultToText(SyncLockResult result);

/*
 * The calling process as lock words and shared records name it: never 0
 * or 1, different for every process that has run since boot.  Bits 60 to
 * 62 of an identity are 0, so that a shared word may carry a small tag
 * beside the identity (Sync_IdentityLives and Sync_IdentityPid ignore it).
 */
#define SYNC_IDENTITY_TAG_SHIFT 60
#define SYNC_IDENTITY_TAG_MASK 7u
uint64_t Sync_ProcessIdentity(void);
/* True while the process an identity names runs. */
bool Sync_IdentityLives(uint64_t identity);
/* The process id inside an identity. */
pid_t Sync_IdentityPid(uint64_t identity);

bool SyncMutex_Init(SyncMutex *mutex, const char *pathName);
void SyncMutex_Destroy(SyncMutex *mutex);
/* True when the caller now holds the mutex; false on a system failure. */
bool SyncMutex_Lock(SyncMutex *mutex);
SyncLockResult SyncMutex_LockRobust(SyncMutex *mutex);
bool SyncMutex_Unlock(SyncMutex *mutex);

bool SyncRecMutex_Init(SyncRecMutex *mutex, const char *pathName);
void SyncRecMutex_Destroy(SyncRecMutex *mutex);
bool SyncRecMutex_Lock(SyncRecMutex *mutex);
SyncLockResult SyncRecMutex_LockRobust(SyncRecMutex *mutex);
/* The calling thread must own the mutex. */
bool SyncRecMutex_Unlock(SyncRecMutex *mutex);
