/*
 * The thread pool with real threads, under a clock the test moves so that
 * the reaper fires exactly when the test says: starting threads on demand,
 * reaping idle ones, work before exit markers, work that throws, and a
 * shutdown that meets the reaper while it fires.
 */

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "classlib/exceptions.h"
#include "classlib/ThreadLib/threadPoolImpl.h"
#include "classlib/TimeLib/timerService.h"
#include "classlibTestUtil.h"

using namespace zel;
using namespace zel::ThreadLib;
using classlibtest::WaitUntil;

namespace {

const int64_t kStart = 1797000000000;

/* A work item that says it started and then waits for the gate. */
struct Gate {
   std::atomic<int> started{0};
   std::atomic<bool> open{false};

   static void Run(void *arg)
   {
      Gate *gate = static_cast<Gate *>(arg);
      gate->started++;
      EXPECT_TRUE(WaitUntil([gate] { return gate->open.load(); }));
   }
};

/* A timer that says it fired, optionally waiting for a gate first. */
struct Probe : TimeLib::Timer {
   std::atomic<bool> fired{false};
   std::atomic<bool> *gate = nullptr;

   void Fire() override
   {
      std::atomic<bool> *wait = gate;
      /* The last touch of the probe when it has no gate: the test may
       * drop it as soon as it sees the flag. */
      fired = true;
      if (wait != nullptr) {
         EXPECT_TRUE(WaitUntil([wait] { return wait->load(); }));
      }
   }
};

/* Moves the clock to `when` and waits until every timer due by then has
 * fired.  A first probe wakes the service; it may fire ahead of timers
 * due at the same time, but those are in the same expired run, which the
 * service finishes before it takes up the second probe. */
void
RunTimersUntil(classlibtest::FakeClock &clock, int64_t when)
{
   clock.Set(when);
   for (int i = 0; i < 2; i++) {
      Probe probe;
      TimeLib::ScheduleAt(&probe, when, false);
      ASSERT_TRUE(WaitUntil([&] { return probe.fired.load(); }));
   }
}

TEST(ClasslibThreadPool, InitStartsAtLeastOneThread)
{
   classlibtest::StartTimers();
   ThreadPoolImpl pool;
   pool.Init(0, 4, 30);
   EXPECT_EQ(1, pool.GetLiveThreads());
   pool.Shutdown();
   EXPECT_EQ(0, pool.GetLiveThreads());
}

TEST(ClasslibThreadPool, ReaperArithmetic)
{
   struct Case {
      int32_t lowestIdle, live, minimum, stopped;
   } cases[] = {
      {3, 5, 2, 2},
      {1, 3, 1, 1},
      {4, 5, 4, 1},
      {0, 5, 1, 0},   // nobody idle all period
      {2, 2, 2, 0},   // at the minimum
      {9, 10, 1, 5},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.stopped, ThreadPoolImpl::ThreadsToReap(c.lowestIdle, c.live, c.minimum))
         << c.lowestIdle << "/" << c.live << "/" << c.minimum;
   }
}

TEST(ClasslibThreadPool, GrowsOnDemandAndReapsIdleThreads)
{
   classlibtest::FakeClock clock(kStart);
   classlibtest::StartTimers();
   ThreadPoolImpl pool;
   pool.Init(1, 4, 30);
   Gate gate;
   /* The first item goes to the idle thread Init started; each item runs
    * before the next is queued, so no thread is idle at the next
    * Schedule: one new thread per item up to the maximum. */
   ASSERT_TRUE(WaitUntil([&] { return pool.GetIdleThreads() == 1; }));
   for (int i = 1; i <= 4; i++) {
      pool.Schedule(Gate::Run, &gate);
      ASSERT_TRUE(WaitUntil([&] { return gate.started.load() == i; }));
      EXPECT_EQ(i, pool.GetLiveThreads());
   }
   pool.Schedule(Gate::Run, &gate);
   EXPECT_EQ(4, pool.GetLiveThreads()) << "the maximum holds; the item waits";
   EXPECT_EQ(1, pool.GetQueuedItems());
   gate.open = true;
   ASSERT_TRUE(WaitUntil([&] { return pool.GetIdleThreads() == 4; }));
   EXPECT_EQ(5, gate.started.load());

   /* The first reaping finds that threads were busy during the period;
    * the second sees four idle all along and stops half of them. */
   RunTimersUntil(clock, kStart + 30000);
   EXPECT_EQ(4, pool.GetLiveThreads());
   RunTimersUntil(clock, kStart + 60000);
   ASSERT_TRUE(WaitUntil([&] { return pool.GetLiveThreads() == 2; }));
   RunTimersUntil(clock, kStart + 90000);
   ASSERT_TRUE(WaitUntil([&] { return pool.GetLiveThreads() == 1; }));
   RunTimersUntil(clock, kStart + 120000);
   EXPECT_EQ(1, pool.GetLiveThreads()) << "never below the minimum";
   pool.Shutdown();
}

std::atomic<int> gRan{0};

void
Count(void *)
{
   gRan++;
}

void
ThrowBadWork(void *)
{
   throw NewRuntimeException("bad work");
}

TEST(ClasslibThreadPool, WorkQueuedBeforeShutdownRunsFirst)
{
   classlibtest::StartTimers();
   ThreadPoolImpl pool;
   pool.Init(1, 1, 30);
   Gate gate;
   pool.Schedule(Gate::Run, &gate);
   ASSERT_TRUE(WaitUntil([&] { return gate.started.load() == 1; }));
   gRan = 0;
   pool.Schedule(Count, nullptr);
   pool.Schedule(Count, nullptr);
   std::atomic<bool> down{false};
   std::thread stopper([&] {
      pool.Shutdown();
      down = true;
   });
   /* The exit marker is queued behind the two calls. */
   ASSERT_TRUE(WaitUntil([&] { return pool.GetQueuedItems() == 3; }));
   gate.open = true;
   ASSERT_TRUE(WaitUntil([&] { return down.load(); }));
   stopper.join();
   EXPECT_EQ(2, gRan.load());
   EXPECT_EQ(0, pool.GetLiveThreads());
}

TEST(ClasslibThreadPool, ThrowingWorkIsLoggedAndTheThreadGoesOn)
{
   classlibtest::CapturedLog log;
   classlibtest::StartTimers();
   ThreadPoolImpl pool;
   pool.Init(1, 1, 30);
   gRan = 0;
   pool.Schedule(ThrowBadWork, nullptr);
   pool.Schedule(Count, nullptr);
   ASSERT_TRUE(WaitUntil([&] { return gRan.load() == 1; }));
   EXPECT_EQ(1, pool.GetLiveThreads());
   pool.Shutdown();
   EXPECT_NE(std::string::npos, log.Text().find(" info] ThreadPool::Run: Exception: bad work\n"))
      << log.Text();
}

TEST(ClasslibThreadPool, ShutdownWhileTheReaperFires)
{
   classlibtest::FakeClock clock(kStart);
   classlibtest::StartTimers();
   ThreadPoolImpl *pool = new ThreadPoolImpl();
   pool->Init(1, 2, 30);

   /* Due with the reaper and queued after it, the probe fires first, from
    * the same expired run: the reaper is out of the queue but not yet run
    * while the probe holds the service thread. */
   std::atomic<bool> gate{false};
   Probe probe;
   probe.gate = &gate;
   TimeLib::ScheduleAt(&probe, kStart + 30000, false);
   clock.Set(kStart + 30000);   // both come due in one move of the clock
   Probe nudge;                 // wakes the service, which sleeps on the old clock
   TimeLib::ScheduleAt(&nudge, kStart + 30000, false);
   ASSERT_TRUE(WaitUntil([&] { return probe.fired.load(); }));

   std::atomic<bool> down{false};
   std::thread stopper([&] {
      pool->Shutdown();
      down = true;
   });
   ASSERT_TRUE(WaitUntil([&] { return pool->IsShuttingDown(); }));
   EXPECT_FALSE(down.load()) << "waits for the reaper";
   gate = true;
   ASSERT_TRUE(WaitUntil([&] { return down.load(); }));
   stopper.join();
   delete pool;   // the reaper is gone: nothing freed twice, nothing cancelled late
}

} // namespace
