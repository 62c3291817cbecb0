/*
 * Runs queued calls on detached threads that share one queue, one free list and a few counters,
 * all under mMutex. Schedule appends an item and wakes or starts a thread; RunLoop takes items
 * from the head and calls them with the mutex released. Stopping travels the same queue:
 * ReapThreads and Shutdown append items with a null function, and the thread that takes one
 * leaves. The timer fires ReapThreads, which arms it again until Shutdown takes it back. Schedule
 * starts no thread before Init, since mMaximum is 0 until then.
 */
#include "classlib/ThreadLib/threadPoolImpl.h"

#include "classlib/exceptions.h"
#include "classlib/IO/formatItem.h"
#include "classlib/SystemEventLib/logger.h"
#include "classlib/ThreadLib/condition.h"
#include "classlib/ThreadLib/mutex.h"
#include "classlib/ThreadLib/thread.h"
#include "classlib/ThreadLib/threadPoolTimer.h"
#include "classlib/TimeLib/timerService.h"

namespace zel {
namespace ThreadLib {

using SystemEventLib::LogAt;

/* One per pool thread; the thread deletes it when it leaves. */
class TPThreadImpl final : public Thread
{
public:
   explicit TPThreadImpl(ThreadPoolImpl *pool) : mPool(pool) {}

   void Run() override
   {
      LogAt(SystemEventLib::LevelTrivia, "ThreadPoolImpl: Starting new thread");
      ThreadPoolImpl *pool = mPool;
      // The pointer is copied out first because the object, and mPool with it, is gone after this
      // line. StartPoolThread deletes the object only when StartThread failed.
      delete this;
      pool->mMutex->Lock();
      pool->RunLoop();
      /* RunLoop has released the mutex: the pool may be gone now. */
   }

private:
   ThreadPoolImpl *mPool;
};

void
ThreadPoolTimer::Fire()
{
   mPool->ReapThreads();
}

ThreadPool *
CreateThreadPool()
{
   return new ThreadPoolImpl();
}

ThreadPoolImpl::ThreadPoolImpl()
   : mMutex(CreateMutex()), mWork(CreateCondition()), mExit(CreateCondition()),
     mHead(nullptr), mTail(nullptr), mFree(nullptr), mMinimum(0), mMaximum(0), mLive(0),
     mIdle(0), mLowestIdle(0), mIdlePeriod(0), mReaper(nullptr), mShuttingDown(false)
{
}

ThreadPoolImpl::~ThreadPoolImpl()
{
   Shutdown();
   /* Calls that never ran because no thread was ever started. */
   while (mHead != nullptr) {
      WorkItem *next = mHead->next;
      delete mHead;
      mHead = next;
   }
   zel::Release(mExit);
   zel::Release(mWork);
   zel::Release(mMutex);
}

void
ThreadPoolImpl::Enqueue(WorkFunction function, void *argument)
{
   WorkItem *item = mFree;
   if (item != nullptr) {
      mFree = item->next;
   } else {
      item = new WorkItem;
   }
   item->next = nullptr;
   item->function = function;
   item->argument = argument;
   if (mTail != nullptr) {
      mTail->next = item;
   } else {
      mHead = item;
   }
   mTail = item;
}

bool
ThreadPoolImpl::StartPoolThread()
{
   TPThreadImpl *thread = new TPThreadImpl(this);
   if (!StartThread(thread)) {
      delete thread;
      return false;
   }
   // Counted by the starter under the mutex, not by the new thread, so Schedule and Shutdown see
   // the thread before it has run at all.
   mLive++;
   return true;
}

void
ThreadPoolImpl::ArmReaper()
{
   TimeLib::ScheduleIn(mReaper, (uint64_t)mIdlePeriod * 1000, false);
}

void
ThreadPoolImpl::Init(int32_t minimum, int32_t maximum, int32_t idlePeriodSeconds)
{
   mMutex->Lock();
   if (minimum <= 0) {
      minimum = 1;
   }
   mMinimum = minimum;
   mMaximum = maximum;
   mIdlePeriod = idlePeriodSeconds;
   mIdle = 0;
   mLowestIdle = 0;
   for (int32_t i = 0; i < minimum; i++) {
      if (!StartPoolThread()) {
         // Shutdown locks the mutex itself, so it is given up first. The threads already started
         // are stopped before the exception leaves.
         mMutex->Unlock();
         Shutdown();
         throw NewRuntimeException("Can't create minimum threads");
      }
   }
   mReaper = new ThreadPoolTimer(this);
   ArmReaper();
   mMutex->Unlock();
}

void
ThreadPoolImpl::Schedule(WorkFunction function, void *argument)
{
   {
      MutexLocker hold(mMutex);
      Enqueue(function, argument);
      if (mIdle == 0 && mLive < mMaximum) {
         if (!StartPoolThread()) {
            LogAt(SystemEventLib::LevelError, "ThreadPoolImpl::Schedule: Couldn't create thread");
         }
         /* A new thread finds the item itself. */
         return;
      }
   }
   /* Signalled once the lock is given up, so that the thread woken does not
    * at once block on it.  A thread that was not waiting yet finds the item
    * when it next looks, under the lock. */
   mWork->Signal();
}

void
ThreadPoolImpl::RunLoop()
{
   for (;;) {
      if (mHead == nullptr) {
         mIdle++;
         mWork->Wait(mMutex);
         mIdle--;
         // Records the low-water mark of the period: with 4 idle and mLowestIdle 4, one thread
         // waking makes both 3.
         if (mIdle < mLowestIdle) {
            mLowestIdle = mIdle;
         }
         // Goes back to test the queue, since another thread may have taken the item before this
         // one got the mutex.
         continue;
      }
      WorkItem *item = mHead;
      mHead = item->next;
      if (mHead == nullptr) {
         mTail = nullptr;
      }
      if (item->function == nullptr) {
         item->next = mFree;
         mFree = item;
         break;
      }
      // Calls run unlocked, so a call may use Schedule on this pool and others run meanwhile. The
      // item is already unlinked, so no other thread can reach it.
      mMutex->Unlock();
      try {
         item->function(item->argument);
      } catch (Throwable *e) {
         if (SystemEventLib::LogAdmits(SystemEventLib::LevelInfo)) {
            SystemEventLib::Logger *logger = SystemEventLib::GetLogger();
            logger->BeginEntry(SystemEventLib::LevelInfo);
            IO::Write(logger, "ThreadPool::Run: Exception: ", static_cast<const Throwable *>(e));
            IO::WriteStackTrace(logger, e);
            logger->EndEntry();
         }
         delete e;
      }
      mMutex->Lock();
      item->next = mFree;
      mFree = item;
   }
   LogAt(SystemEventLib::LevelVerbose, "ThreadPool thread exiting ", mIdle);
   /* Said here, with the lock held: once it is released the pool may be
    * destroyed, and the thread touches nothing of it again. */
   LogAt(SystemEventLib::LevelTrivia, "ThreadPoolImpl: Thread exiting");
   if (--mLive == 0) {
      mExit->Broadcast();
   }
   mMutex->Unlock();
}

int32_t
ThreadPoolImpl::ThreadsToReap(int32_t lowestIdle, int32_t live, int32_t minimum)
{
   if (lowestIdle <= 0 || live <= minimum) {
      return 0;
   }
   // Rounds up, then caps: lowestIdle 3, live 10, minimum 2 gives 2; lowestIdle 5, live 4, minimum
   // 2 gives 3, capped to 2.
   int32_t count = (lowestIdle + 1) / 2;
   return count < live - minimum ? count : live - minimum;
}

void
ThreadPoolImpl::ReapThreads()
{
   MutexLocker hold(mMutex);
   LogAt(SystemEventLib::LevelTrivia, "ReapThreads: ", mLowestIdle);
   int32_t count = ThreadsToReap(mLowestIdle, mLive, mMinimum);
   if (count > 0) {
      LogAt(SystemEventLib::LevelVerbose, "Killing ", count, " threads ");
      for (int32_t i = 0; i < count; i++) {
         Enqueue(nullptr, nullptr);
         mWork->Signal();
      }
   }
   // The next period starts from the present idle count, and the mark can only fall until the next
   // reaping.
   mLowestIdle = mIdle;
   if (mShuttingDown) {
      // This runs inside the Fire of that very timer; neither Fire nor the service loop uses it
      // afterwards.
      delete mReaper;
      mReaper = nullptr;
      mExit->Broadcast();
   } else {
      ArmReaper();
   }
}

void
ThreadPoolImpl::Shutdown()
{
   MutexLocker hold(mMutex);
   // One marker per live thread, behind the calls already queued, so those run first. A thread
   // takes only one marker, since it leaves with it.
   for (int32_t i = 0; i < mLive; i++) {
      Enqueue(nullptr, nullptr);
   }
   mWork->Broadcast();
   while (mLive > 0) {
      mExit->Wait(mMutex);
   }
   // With mMaximum at 0 a later Schedule only queues its call and starts no thread.
   mLowestIdle = 0;
   mMaximum = 0;
   mMinimum = 0;
   if (mReaper != nullptr) {
      if (TimeLib::CancelTimer(mReaper->GetId())) {
         delete mReaper;
         mReaper = nullptr;
      } else {
         /* Firing right now: the reaper removes itself once it sees us. */
         mShuttingDown = true;
         // The wait releases the mutex, which ReapThreads needs in order to see mShuttingDown,
         // delete the timer and clear mReaper.
         while (mReaper != nullptr) {
            mExit->Wait(mMutex);
         }
         mShuttingDown = false;
      }
   }
   while (mFree != nullptr) {
      WorkItem *next = mFree->next;
      delete mFree;
      mFree = next;
   }
   /* Markers nobody took (threads that never started) go too. */
   while (mHead != nullptr) {
      WorkItem *next = mHead->next;
      // A real call queued after the threads left is kept for a later Init or for the destructor.
      if (mHead->function != nullptr) {
         break;
      }
      delete mHead;
      mHead = next;
   }
   if (mHead == nullptr) {
      mTail = nullptr;
   }
}

int32_t
ThreadPoolImpl::GetLiveThreads() const
{
   MutexLocker hold(mMutex);
   return mLive;
}

int32_t
ThreadPoolImpl::GetIdleThreads() const
{
   MutexLocker hold(mMutex);
   return mIdle;
}

bool
ThreadPoolImpl::IsShuttingDown() const
{
   MutexLocker hold(mMutex);
   return mShuttingDown;
}

int32_t
ThreadPoolImpl::GetQueuedItems() const
{
   MutexLocker hold(mMutex);
   int32_t count = 0;
   for (WorkItem *item = mHead; item != nullptr; item = item->next) {
      count++;
   }
   return count;
}

} // namespace ThreadLib
} // namespace zel
