/*
 * Counts references under a private mutex, so that of several threads calling Dec at once at most
 * one sees the count reach 0 and may dispose of the shared object.
 */
#include "classlib/ThreadLib/refCount.h"

#include "classlib/exceptions.h"
#include "classlib/ThreadLib/mutex.h"

namespace zel {
namespace ThreadLib {

RefCount::RefCount()
   : mMutex(CreateMutex()), mCount(1)
{
}

RefCount::~RefCount()
{
   Release(mMutex);
}

void
RefCount::Inc()
{
   MutexLocker hold(mMutex);
   if (mCount <= 0) {
      throw NewRuntimeException("RefCount::Inc");
   }
   mCount++;
}

bool
RefCount::Dec()
{
   MutexLocker hold(mMutex);
   if (mCount <= 0) {
      throw NewRuntimeException("RefCount::Dec");
   }
   return --mCount == 0;
}

} // namespace ThreadLib
} // namespace zel
