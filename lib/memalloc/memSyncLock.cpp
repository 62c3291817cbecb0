/*
 * memSyncLock.cpp --
 *
 *    The runtime's mutex as the lock of a region record.
 */

#include "memAllocator.h"
#include "panic.h"
#include "sync.h"

static void
SyncAcquire(MemAllocLock *lock)
{
   // Going on without the lock would corrupt a region others use.
   VERIFY(SyncMutex_Lock(((MemSyncLock *)lock)->mutex));
}

static void
SyncRelease(MemAllocLock *lock)
{
   SyncMutex_Unlock(((MemSyncLock *)lock)->mutex);
}

void
MemSyncLock_Init(MemSyncLock *lock, SyncMutex *mutex)
{
   lock->ops.acquire = SyncAcquire;
   lock->ops.release = SyncRelease;
   lock->mutex = mutex;
}
