/*
 * syncInt.h --
 *
 *    What the platform parts of the sync module share with its portable
 *    part (the recursive mutex over the platform's mutex).
 */
#pragma once

#include <stdint.h>

/* The lock word of a free mutex (never a process identity). */
constexpr uint64_t kSyncLockFree = 1;

/* The calling thread's system-wide id, as a recursive mutex records it. */
int64_t SyncCurrentThreadId(void);

struct SyncMutex;
/* Takes a free lock word for `self`; false when it is held. */
bool SyncMutexTryLock(struct SyncMutex *mutex, uint64_t self);
