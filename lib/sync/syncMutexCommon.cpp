/*
 * syncMutexCommon.cpp --
 *
 *    What the mutexes do the same on every platform: the lock word's
 *    compare-and-swap and release (the platform part sleeps and watches the
 *    holder), and the recursive mutex over the platform's mutex: the owning
 *    thread's id and depth beside the lock word, and a fresh start at depth
 *    1 for a taker of a dead holder's lock.
 */

#include <stddef.h>

#include "panic.h"
#include "sync.h"
#include "syncInt.h"

const char *
Sync_LockResultToText(SyncLockResult result)
{
   switch (result) {
   case SYNC_LOCK_OK:
      return "The lock is held";
   case SYNC_LOCK_OWNER_DIED:
      return "The lock is held; its last holder died holding it";
   case SYNC_LOCK_FAILED:
      return "The lock could not be taken";
   }
   return "Unknown lock result";
}

bool
SyncMutex_Init(SyncMutex *mutex, const char *pathName)
{
   ASSERT(mutex != NULL);
   if (!SyncWaitQ_Init(&mutex->wq, pathName)) {
      return false;
   }
   __atomic_store_n(&mutex->lock, kSyncLockFree, __ATOMIC_SEQ_CST);
   return true;
}

void
SyncMutex_Destroy(SyncMutex *mutex)
{
   ASSERT(mutex != NULL);
   SyncWaitQ_Destroy(&mutex->wq);
}

bool
SyncMutexTryLock(SyncMutex *mutex, uint64_t self)
{
   uint64_t expected = kSyncLockFree;
   return __atomic_compare_exchange_n(&mutex->lock, &expected, self, false,
                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

bool
SyncMutex_Lock(SyncMutex *mutex)
{
   return SyncMutex_LockRobust(mutex) != SYNC_LOCK_FAILED;
}

bool
SyncMutex_Unlock(SyncMutex *mutex)
{
   ASSERT(mutex != NULL);
   __atomic_store_n(&mutex->lock, kSyncLockFree, __ATOMIC_RELEASE);
   /* A full barrier: the waiters flag must be read after the release. */
   __atomic_thread_fence(__ATOMIC_SEQ_CST);
   return SyncWaitQ_WakeUp(&mutex->wq);
}

bool
SyncRecMutex_Init(SyncRecMutex *mutex, const char *pathName)
{
   ASSERT(mutex != NULL);
   __atomic_store_n(&mutex->ownerId, -1, __ATOMIC_RELAXED);
   mutex->depth = 0;
   return SyncMutex_Init(&mutex->mutex, pathName);
}

void
SyncRecMutex_Destroy(SyncRecMutex *mutex)
{
   ASSERT(mutex != NULL);
   SyncMutex_Destroy(&mutex->mutex);
}

SyncLockResult
SyncRecMutex_LockRobust(SyncRecMutex *mutex)
{
   ASSERT(mutex != NULL);
   int64_t self = SyncCurrentThreadId();
   /*
    * Only this thread can store its own id there, so a stale read is
    * harmless; the lock word tells a thread of another process that was
    * given a dead holder's thread id from the holder itself.
    */
   if (__atomic_load_n(&mutex->ownerId, __ATOMIC_RELAXED) == self &&
       __atomic_load_n(&mutex->mutex.lock, __ATOMIC_RELAXED) == Sync_ProcessIdentity()) {
      ASSERT(mutex->depth > 0);
      mutex->depth++;
      return SYNC_LOCK_OK;
   }
   SyncLockResult res = SyncMutex_LockRobust(&mutex->mutex);
   if (res == SYNC_LOCK_FAILED) {
      return res;
   }
   if (res == SYNC_LOCK_OWNER_DIED) {
      __atomic_store_n(&mutex->ownerId, -1, __ATOMIC_RELAXED);
      mutex->depth = 0;
   }
   ASSERT(__atomic_load_n(&mutex->ownerId, __ATOMIC_RELAXED) == -1);
   ASSERT(mutex->depth == 0);
   __atomic_store_n(&mutex->ownerId, self, __ATOMIC_RELAXED);
   mutex->depth = 1;
   return res;
}

bool
SyncRecMutex_Lock(SyncRecMutex *mutex)
{
   return SyncRecMutex_LockRobust(mutex) != SYNC_LOCK_FAILED;
}

bool
SyncRecMutex_Unlock(SyncRecMutex *mutex)
{
   ASSERT(mutex != NULL);
   ASSERT(__atomic_load_n(&mutex->ownerId, __ATOMIC_RELAXED) == SyncCurrentThreadId());
   ASSERT(mutex->depth > 0);
   mutex->depth--;
   if (mutex->depth > 0) {
      return true;
   }
   __atomic_store_n(&mutex->ownerId, -1, __ATOMIC_RELAXED);
   return SyncMutex_Unlock(&mutex->mutex);
}
