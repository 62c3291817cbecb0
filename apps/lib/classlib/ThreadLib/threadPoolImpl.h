/*
 * threadPoolImpl.h --
 *
 *    The thread pool.  One mutex guards all of its state; calls run outside
 *    it.  Work items are kept on a free list for reuse, so a pool in steady
 *    use allocates nothing per Schedule.  An item without a function is an
 *    exit marker: the thread that takes it leaves.  Markers go behind all
 *    queued work.
 */
#pragma once

#include "classlib/ThreadLib/threadPool.h"

namespace zel {
namespace ThreadLib {

class Mutex;
class Condition;
class ThreadPoolTimer;

class ThreadPoolImpl : public ThreadPool
{
public:
   ThreadPoolImpl();
   ~ThreadPoolImpl() override;

   void Init(int32_t minimum, int32_t maximum, int32_t idlePeriodSeconds) override;
   void Shutdown() override;
   void Schedule(WorkFunction function, void *argument) override;

   /* The reaper timer's firing operation. */
   void ReapThreads();
   /* How many threads a reaping stops: half of those idle through the
    * whole period, rounded up, but never below the minimum. */
   static int32_t ThreadsToReap(int32_t lowestIdle, int32_t live, int32_t minimum);

   /* For diagnostics and tests. */
   int32_t GetLiveThreads() const;
   int32_t GetIdleThreads() const;
   bool IsShuttingDown() const;
   int32_t GetQueuedItems() const;

private:
   struct WorkItem {
      WorkItem *next;
      WorkFunction function;
      void *argument;
   };

   friend class TPThreadImpl;

   /* All with the mutex held. */
   void Enqueue(WorkFunction function, void *argument);
   bool StartPoolThread();
   void RunLoop();
   void ArmReaper();

   Mutex *mMutex;
   Condition *mWork;
   Condition *mExit;
   WorkItem *mHead;
   WorkItem *mTail;
   WorkItem *mFree;
   int32_t mMinimum;
   int32_t mMaximum;
   int32_t mLive;
   int32_t mIdle;
   int32_t mLowestIdle;
   int32_t mIdlePeriod;
   ThreadPoolTimer *mReaper;
   bool mShuttingDown;
};

} // namespace ThreadLib
} // namespace zel
