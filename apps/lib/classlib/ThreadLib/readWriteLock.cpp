/*
 * Builds the lock from a reader count and a writer flag guarded by one mutex, which is held only
 * while they change, not while a caller owns the lock. Waiting releases the mutex, and each waiter
 * retests its loop condition on waking, since Broadcast wakes readers and writers together to
 * compete.
 */
#include "classlib/ThreadLib/readWriteLock.h"

#include "classlib/systemHooks.h"
#include "classlib/ThreadLib/condition.h"
#include "classlib/ThreadLib/mutex.h"

namespace zel {
namespace ThreadLib {

ReadWriteLock::ReadWriteLock()
   : mMutex(CreateMutex()), mCondition(CreateCondition()), mReaders(0), mWriter(false)
{
}

ReadWriteLock::~ReadWriteLock()
{
   Release(mCondition);
   Release(mMutex);
}

void
ReadWriteLock::ReadLock()
{
   MutexLocker hold(mMutex);
   while (mWriter) {
      mCondition->Wait(mMutex);
   }
   mReaders++;
}

void
ReadWriteLock::ReadUnlock()
{
   MutexLocker hold(mMutex);
   if (mReaders <= 0) {
      Abort();
   }
   if (--mReaders == 0) {
      mCondition->Broadcast();
   }
}

void
ReadWriteLock::WriteLock()
{
   MutexLocker hold(mMutex);
   while (mReaders > 0 || mWriter) {
      mCondition->Wait(mMutex);
   }
   mWriter = true;
}

void
ReadWriteLock::WriteUnlock()
{
   MutexLocker hold(mMutex);
   if (!mWriter) {
      Abort();
   }
   mWriter = false;
   mCondition->Broadcast();
}

} // namespace ThreadLib
} // namespace zel
