/*
 * Keeps timers in a doubly linked queue sorted by due time and fires them from one thread.
 * ScheduleIn and ScheduleAt set the due time and pass on to Add, which links the timer and signals
 * the condition; the thread in Run then recomputes its wait, cuts the expired run off the head and
 * fires or dispatches it with the lock released. gService.mutex guards the queue, the ids and the
 * dispatcher, while the mutex from StartMutex guards starting. The service must be started before
 * a timer is added or cancelled, since the queue's mutex is made there.
 */
#include "classlib/TimeLib/timerService.h"

#include <climits>

#include "classlib/exceptions.h"
#include "classlib/IO/dispatcher.h"
#include "classlib/IO/formatItem.h"
#include "classlib/SystemEventLib/logger.h"
#include "classlib/ThreadLib/condition.h"
#include "classlib/ThreadLib/mutex.h"
#include "classlib/ThreadLib/thread.h"
#include "classlib/throwable.h"
#include "classlib/TimeLib/clock.h"

namespace zel {
namespace TimeLib {

/* The longest single wait: a timer further away is looked at again after
 * this, so no due time can overflow the wait's 32-bit count. */
static const int64_t kLongestWaitMs = 3600000;

/* The service's state and the queue operations that need a Timer's links. */
class TimerQueue
{
public:
   ThreadLib::Mutex *mutex = nullptr;
   ThreadLib::Condition *condition = nullptr;
   IO::Dispatcher *dispatcher = nullptr;
   uint64_t nextId = 1000;
   Timer *head = nullptr;
   Timer *tail = nullptr;
   bool started = false;

   uint64_t Add(Timer *timer);
   bool Cancel(uint64_t id);
   /* Cuts off the run of timers due at or before `now`. */
   Timer *TakeExpired(int64_t now);
   static Timer *Next(Timer *timer) { return timer->mNext; }
   static void SetDue(Timer *timer, int64_t due, bool runOnPool)
   {
      timer->mDue = due;
      timer->mRunOnPool = runOnPool;
   }
};

static TimerQueue gService;

static ThreadLib::Mutex *
StartMutex()
{
   // Made on first use, so it exists whatever the order in which the program's static objects are
   // initialised.
   static ThreadLib::Mutex *mutex = ThreadLib::CreateMutex();
   return mutex;
}

// The timer must not be in the queue already, as its links are overwritten here. A timer that is
// queued again gets a new id, so an id taken earlier no longer cancels it.
uint64_t
TimerQueue::Add(Timer *timer)
{
   if (mutex == nullptr) {
      throw NewRuntimeException("AddTimer: the timer service is not started");
   }
   ThreadLib::MutexLocker hold(mutex);
   uint64_t id = nextId++;
   timer->mId = id;
   Timer *at = head;
   // Stops at the first timer not due earlier: adding 20 to 10, 20, 30 puts it before the old 20.
   while (at != nullptr && at->mDue < timer->mDue) {
      at = at->mNext;
   }
   if (at == nullptr) {
      timer->mPrevious = tail;
      timer->mNext = nullptr;
      if (tail != nullptr) {
         tail->mNext = timer;
      } else {
         head = timer;
      }
      tail = timer;
   } else {
      timer->mNext = at;
      timer->mPrevious = at->mPrevious;
      if (at->mPrevious != nullptr) {
         at->mPrevious->mNext = timer;
      } else {
         head = timer;
      }
      at->mPrevious = timer;
   }
   // The new timer may be the head, due sooner than the service thread's present wait ends.
   condition->Signal();
   return id;
}

bool
TimerQueue::Cancel(uint64_t id)
{
   ThreadLib::MutexLocker hold(mutex);
   for (Timer *t = head; t != nullptr; t = t->mNext) {
      if (t->mId == id) {
         if (t->mPrevious != nullptr) {
            t->mPrevious->mNext = t->mNext;
         } else {
            head = t->mNext;
         }
         if (t->mNext != nullptr) {
            t->mNext->mPrevious = t->mPrevious;
         } else {
            tail = t->mPrevious;
         }
         t->mNext = t->mPrevious = nullptr;
         return true;
      }
   }
   return false;
}

Timer *
TimerQueue::TakeExpired(int64_t now)
{
   Timer *first = head;
   Timer *last = nullptr;
   for (Timer *t = head; t != nullptr && t->mDue <= now; t = t->mNext) {
      last = t;
   }
   if (last == nullptr) {
      return nullptr;
   }
   head = last->mNext;
   if (head != nullptr) {
      head->mPrevious = nullptr;
   } else {
      tail = nullptr;
   }
   // Ends the cut-off run, which is walked through mNext outside the lock.
   last->mNext = nullptr;
   return first;
}

int32_t
WaitMillis(int64_t due, int64_t now)
{
   if (due <= now) {
      return 0;
   }
   /* due - now may not fit even in 64 bits when now is far negative. */
   if (now < 0 && due > INT64_MAX + now) {
      return (int32_t)kLongestWaitMs;
   }
   // The difference cannot overflow here. due 5000 and now 2000 give 3000; a difference of 7200000
   // is cut to 3600000.
   int64_t wait = due - now;
   return (int32_t)(wait < kLongestWaitMs ? wait : kLongestWaitMs);
}

static void
LogTimerException(const char *what, Throwable *e)
{
   if (SystemEventLib::LogAdmits(SystemEventLib::LevelInfo)) {
      SystemEventLib::Logger *logger = SystemEventLib::GetLogger();
      logger->BeginEntry(SystemEventLib::LevelInfo);
      IO::Write(logger, what, static_cast<const Throwable *>(e));
      IO::WriteStackTrace(logger, e);
      logger->EndEntry();
   }
   delete e;
}

static void
FireOnPool(void *argument)
{
   try {
      static_cast<Timer *>(argument)->Fire();
   } catch (Throwable *e) {
      LogTimerException("Unhandled exception in timer: ", e);
   }
}

class ThreadImpl : public ThreadLib::Thread
{
public:
   void Run() override
   {
      for (;;) {
         Timer *expired;
         IO::Dispatcher *dispatcher;
         {
            ThreadLib::MutexLocker hold(gService.mutex);
            if (gService.head == nullptr) {
               gService.condition->Wait(gService.mutex);
            } else {
               int32_t wait = WaitMillis(gService.head->GetDueTime(), NowMillis());
               if (wait > 0) {
                  gService.condition->TimedWait(gService.mutex, wait);
               }
            }
            // The clock is read again after the wait. A wait that ended early, by a signal or the
            // hour's limit, may find nothing due; the null run then skips firing and the loop
            // waits again.
            expired = gService.TakeExpired(NowMillis());
            dispatcher = gService.dispatcher;
         }
         while (expired != nullptr) {
            Timer *timer = expired;
            // Read before firing, because Fire may queue the timer again, which rewrites mNext, or
            // delete it.
            expired = TimerQueue::Next(timer);
            if (timer->RunsOnPool() && dispatcher != nullptr) {
               dispatcher->Schedule(FireOnPool, timer);
               continue;
            }
            try {
               timer->Fire();
            } catch (Throwable *e) {
               LogTimerException("Unhandled timer exception: ", e);
            }
         }
      }
   }
};

bool
StartTimerService(IO::Dispatcher *dispatcher)
{
   ThreadLib::MutexLocker start(StartMutex());
   if (gService.started) {
      // The running service thread reads the dispatcher under this mutex.
      ThreadLib::MutexLocker hold(gService.mutex);
      gService.dispatcher = dispatcher;
      return true;
   }
   gService.mutex = ThreadLib::CreateMutex();
   gService.condition = ThreadLib::CreateCondition();
   gService.head = gService.tail = nullptr;
   gService.nextId = 1000;
   gService.dispatcher = dispatcher;
   /* The thread lives as long as the process; nothing stops it. */
   static ThreadImpl thread;
   gService.started = ThreadLib::StartThread(&thread);
   return gService.started;
}

bool
IsTimerServiceStarted()
{
   ThreadLib::MutexLocker start(StartMutex());
   return gService.started;
}

uint64_t
AddTimer(Timer *timer)
{
   return gService.Add(timer);
}

uint64_t
ScheduleIn(Timer *timer, uint64_t delayMs, bool runOnPool)
{
   int64_t now = NowMillis();
   // Tests before adding, so the sum cannot pass INT64_MAX: with now 1000, a delay above INT64_MAX
   // - 1000 gives INT64_MAX. A negative now counts as 0 in the limit, as adding it only lowers the
   // sum.
   int64_t due = delayMs > (uint64_t)(INT64_MAX - (now > 0 ? now : 0))
                    ? INT64_MAX
                    : now + (int64_t)delayMs;
   TimerQueue::SetDue(timer, due, runOnPool);
   return AddTimer(timer);
}

uint64_t
ScheduleAt(Timer *timer, int64_t dueMs, bool runOnPool)
{
   TimerQueue::SetDue(timer, dueMs, runOnPool);
   return AddTimer(timer);
}

bool
CancelTimer(uint64_t id)
{
   return gService.Cancel(id);
}

} // namespace TimeLib
} // namespace zel
