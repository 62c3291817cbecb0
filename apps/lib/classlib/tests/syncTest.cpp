/*
 * Synchronisation: the mutex's flag, the condition's deadline (never an
 * invalid argument, whatever the start's microseconds), semaphores,
 * reference counts that are spent at 0, the readers-writer lock and
 * per-thread slots.
 */

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "classlib/exceptions.h"
#include "classlib/ThreadLib/condition.h"
#include "classlib/ThreadLib/mutex.h"
#include "classlib/ThreadLib/readWriteLock.h"
#include "classlib/ThreadLib/refCount.h"
#include "classlib/ThreadLib/semaphore.h"
#include "classlib/ThreadLib/threadLocal.h"
#include "classlibTestUtil.h"

using namespace zel;
using namespace zel::ThreadLib;

namespace {

// Hands back the message of the RuntimeException that body throws. The tests read "-" as "nothing
// was thrown", so one comparison covers both outcomes.
template <typename F>
std::string
RuntimeFailure(F body)
{
   return classlibtest::MessageOf<RuntimeException>(body);
}

TEST(ClasslibSync, MutexFlag)
{
   Mutex *mutex = CreateMutex();
   EXPECT_EQ("CheckLock", RuntimeFailure([&] { mutex->CheckLock(); }));
   mutex->Lock();
   EXPECT_EQ("-", RuntimeFailure([&] { mutex->CheckLock(); }));
   // Starts as true, so a false after the join can only come from the other thread's TryLock. The
   // join also orders that write before the read.
   bool tried = true;
   std::thread other([&] { tried = mutex->TryLock(); });
   other.join();
   EXPECT_FALSE(tried);
   EXPECT_EQ("-", RuntimeFailure([&] { mutex->CheckLock(); })) << "the holder's flag stays";
   mutex->Unlock();
   EXPECT_EQ("CheckLock", RuntimeFailure([&] { mutex->CheckLock(); }));
   EXPECT_TRUE(mutex->TryLock());
   mutex->Unlock();
   Release(mutex);
}

TEST(ClasslibSync, DeadlineKeepsNanosecondsBelowASecond)
{
   struct Case {
      long startNs;
      int32_t ms;
      time_t seconds;
      long ns;
   } cases[] = {
      {600000000, 1500, 2, 100000000},
      {999999999, 1, 1, 999999},
      {0, 1500, 1, 500000000},
      {500000000, 500, 1, 0},
      {999999999, 2147483647, 2147484, 646999999},
      {123, -5, 0, 123},
   };
   // First row: 600000000 ns plus 1500 ms is 2.1 s, so 2 seconds and 100000000 ns. The longest
   // wait carries as well: 999999999 + 647000000 ns passes one second and leaves 646999999. A
   // negative wait leaves the start as it was.
   for (const Case &c : cases) {
      struct timespec start = {0, c.startNs};
      struct timespec deadline = DeadlineAfter(start, c.ms);
      EXPECT_EQ(c.seconds, deadline.tv_sec) << c.startNs << " + " << c.ms;
      EXPECT_EQ(c.ns, deadline.tv_nsec) << c.startNs << " + " << c.ms;
   }
}

TEST(ClasslibSync, TimedWaitTimesOut)
{
   Mutex *mutex = CreateMutex();
   Condition *condition = CreateCondition();
   mutex->Lock();
   // Nobody signals the condition, so only the deadline can end this wait. The mutex is locked
   // before the wait and still has to be unlocked after it.
   int32_t result = condition->TimedWait(mutex, 1500);
   EXPECT_EQ(ETIMEDOUT, result);
   mutex->Unlock();
   Release(condition);
   Release(mutex);
}

TEST(ClasslibSync, SemaphoreAndRefCount)
{
   Semaphore *semaphore = CreateSemaphore(0);
   // Post comes first because this is the only thread: with the count at 0, Wait would block for
   // good.
   semaphore->Post();
   semaphore->Wait();
   Release(semaphore);

   RefCount count;
   // A new count stands at 1. Inc makes it 2, the first Dec leaves 1 and answers false, the second
   // reaches 0 and answers true. From then on both calls throw.
   count.Inc();
   EXPECT_FALSE(count.Dec());
   EXPECT_TRUE(count.Dec());
   EXPECT_EQ("RefCount::Inc", RuntimeFailure([&] { count.Inc(); }));
   EXPECT_EQ("RefCount::Dec", RuntimeFailure([&] { count.Dec(); }));
}

TEST(ClasslibSync, ReadWriteLockExcludesWriters)
{
   ReadWriteLock lock;
   // A plain int on purpose: the lock alone protects it. Two writers at once could lose an
   // increment, and the total would fall short of 4 * 200 = 800.
   int shared = 0;
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 200; i++) {
            lock.WriteLock();
            shared++;
            lock.WriteUnlock();
            lock.ReadLock();
            EXPECT_GT(shared, 0);
            lock.ReadUnlock();
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(800, shared);
   // In this style the death test's child runs the test binary afresh instead of going on from a
   // fork. The lock is free by now, and the empty pattern accepts whatever the child prints as it
   // dies.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(lock.ReadUnlock(), "");
   EXPECT_DEATH(lock.WriteUnlock(), "");
}

TEST(ClasslibSync, ThreadLocalSlots)
{
   _ThreadLocal *slot = CreateThreadLocal();
   int mine = 1, theirs = 2;
   EXPECT_EQ(nullptr, slot->Get());
   slot->Set(&mine);
   // Set to a non-null address first, so the null seen later proves that the other thread's slot
   // was empty.
   void *seen = &mine;
   std::thread other([&] {
      seen = slot->Get();
      slot->Set(&theirs);
   });
   other.join();
   EXPECT_EQ(nullptr, seen);
   EXPECT_EQ(&mine, slot->Get());
   delete slot;
}

} // namespace
