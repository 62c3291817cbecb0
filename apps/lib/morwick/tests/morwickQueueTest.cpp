#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "morwick/morwickCallback.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickPropertyList.h"
#include "morwickQueueFixture.h"

namespace {

using morwicktest::Mode;
using morwicktest::QueueTest;

std::vector<int> started;
std::vector<std::pair<int, OmnelError>> finished;

void
RecordStart(MorwickAsyncOp *op)
{
   QueueTest::Record([op] { started.push_back((int)op->words[0]); });
   Morwick_AsyncOpFinish(OMNEL_OK, op);
}

void
RecordDone(OmnelError error, MorwickAsyncOp *op, MorwickHandle)
{
   QueueTest::Record([op, error] { finished.emplace_back((int)op->words[0], error); });
}

/* Starts nothing: the operation stays active until someone finishes it. */
void
StayActive(MorwickAsyncOp *)
{
   QueueTest::Record([] {});
}

class Queue : public QueueTest {
protected:
   void SetUp() override
   {
      started.clear();
      finished.clear();
      QueueTest::SetUp();
   }

   MorwickAsyncOp *NewOp(int tag, MorwickAsyncOpStartFn start = RecordStart,
                         MorwickAsyncOpDoneFn done = RecordDone, MorwickHandle job = 0)
   {
      MorwickAsyncOp *op = Morwick_AllocAsyncOp(0, start, done, queue, 0, job);
      op->words[0] = tag;
      return op;
   }

   /* An operation of the machine `vm` (any handle serves as one). */
   MorwickAsyncOp *VMOp(int tag, MorwickHandle vm, MorwickAsyncOpStartFn start,
                        uint32_t flags = 0, int32_t code = 0,
                        MorwickAsyncOpDoneFn done = RecordDone)
   {
      MorwickAsyncOp *op = Morwick_AllocAsyncOp(code, start, done, queue, vm, 0);
      op->words[0] = tag;
      op->flags |= flags;
      return op;
   }

   bool IsActive(const MorwickAsyncOp *op)
   {
      return MorwickAsyncOps_FindByCookie(queue, op->cookie) != nullptr;
   }
};

/* Holds the runner inside a start function until the test opens it. */
struct Gate {
   std::mutex mutex;
   std::condition_variable cv;
   bool entered = false;
   bool open = false;
};
Gate gate;

void
WaitAtGate(MorwickAsyncOp *op)
{
   {
      std::unique_lock<std::mutex> lock(gate.mutex);
      gate.entered = true;
      gate.cv.notify_all();
      gate.cv.wait_for(lock, std::chrono::seconds(morwicktest::kBoundSeconds),
                       [] { return gate.open; });
   }
   Morwick_AsyncOpFinish(OMNEL_OK, op);
}

TEST_P(Queue, TenOperationsRunInStartOrder)
{
   for (int i = 0; i < 10; i++) {
      Morwick_StartAsyncOp(NewOp(i));
   }
   ASSERT_TRUE(RunUntil([] { return finished.size() == 10; }));
   std::vector<int> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
   EXPECT_EQ(Read(started), expected);
   MorwickAsyncOps_WaitIdle(queue);
}

TEST_P(Queue, FinishingAPendingOperationCompletesItsJob)
{
   MorwickHandle job = 0;
   ASSERT_EQ(Morwick_CreateJob(&job), OMNEL_OK);
   MorwickAsyncOp *op = NewOp(1, RecordStart, MorwickAsyncOp_DefaultDone, job);
   Morwick_AsyncOpFinish(OMNEL_E_CANCELLED, op); /* never started */
   bool done = false;
   ASSERT_TRUE(RunUntil([&] { return Morwick_JobIsDone(job, &done) == OMNEL_OK && done; }));
   EXPECT_EQ(Morwick_JobGetResultError(job), OMNEL_E_CANCELLED);
   MorwickAsyncOps_WaitIdle(queue);
}

TEST_P(Queue, TeardownFinishesTheRemainderWithFailure)
{
   MorwickAsyncOp *active = NewOp(1, StayActive);
   Morwick_StartAsyncOp(active);
   if (GetParam() == Mode::GLibLoop) {
      /* Queued but never run: nobody iterated the loop. */
      Morwick_StartAsyncOp(NewOp(2));
   }
   StopQueue();
   size_t expected = GetParam() == Mode::GLibLoop ? 2 : 1;
   ASSERT_EQ(finished.size(), expected);
   for (const auto &f : finished) {
      EXPECT_EQ(f.second, OMNEL_E_FAIL) << f.first;
   }
}

TEST_P(Queue, WaitIdleReturnsOnceNothingIsLeft)
{
   MorwickAsyncOps_WaitIdle(queue); /* empty: at once */
   MorwickAsyncOp *op = NewOp(5, StayActive);
   Morwick_StartAsyncOp(op);
   std::thread finisher;
   if (GetParam() == Mode::Threaded) {
      ASSERT_TRUE(RunUntil([&] { return MorwickAsyncOps_FindByCookie(queue, op->cookie); }));
      finisher = std::thread([op] { Morwick_AsyncOpFinish(OMNEL_OK, op); });
   } else {
      Morwick_AsyncOpFinish(OMNEL_OK, op);
   }
   MorwickAsyncOps_WaitIdle(queue);
   if (finisher.joinable()) {
      finisher.join();
   }
   EXPECT_EQ(Read(finished).size(), 1u);
}

TEST_P(Queue, CookiesNameOnlyActiveOperations)
{
   MorwickAsyncOp *a = NewOp(1, StayActive);
   MorwickAsyncOp *b = NewOp(2, StayActive);
   EXPECT_NE(a->cookie, b->cookie);
   uint64_t cookieA = a->cookie;
   Morwick_StartAsyncOp(a);
   ASSERT_TRUE(RunUntil([&] { return MorwickAsyncOps_FindByCookie(queue, cookieA) != nullptr; }));
   EXPECT_EQ(MorwickAsyncOps_FindByCookie(queue, b->cookie), nullptr); /* not started */
   /* Ended from here while a worker may still be inside its start
    * function: the end waits for that, then the cookie names nothing. */
   Morwick_AsyncOpFinish(OMNEL_OK, a);
   EXPECT_TRUE(RunUntil([&] { return MorwickAsyncOps_FindByCookie(queue, cookieA) == nullptr; }));
   Morwick_AsyncOpFinish(OMNEL_OK, b);
}

/*
 * A machine that stopped: its active operations end with the error and
 * then its pending ones, which never start; those not bound to its
 * connection (flag 0x2) and another machine's go on.
 */
TEST_P(Queue, AStoppedMachinesActiveThenPendingOperationsEnd)
{
   MorwickHandle vm = 0, other = 0;
   ASSERT_EQ(Morwick_CreatePropertyList(&vm), OMNEL_OK);
   ASSERT_EQ(Morwick_CreatePropertyList(&other), OMNEL_OK);
   MorwickAsyncOp *active = VMOp(1, vm, StayActive);
   MorwickAsyncOp *kept = VMOp(2, vm, StayActive, MORWICK_OPF_NOT_CONNECTION_BOUND);
   MorwickAsyncOp *others = VMOp(3, other, StayActive);
   for (MorwickAsyncOp *op : {active, kept, others}) {
      Morwick_StartAsyncOp(op);
   }
   ASSERT_TRUE(RunUntil([&] { return IsActive(active) && IsActive(kept) && IsActive(others); }));

   /* Operations stay pending while the runner cannot take them: held at
    * the gate by the worker, not run by the loop, and never in the
    * caller-driven mode, where a start runs at once. */
   gate.entered = gate.open = false;
   bool pending = GetParam() != Mode::CallerDriven;
   if (GetParam() == Mode::Threaded) {
      Morwick_StartAsyncOp(NewOp(9, WaitAtGate));
      std::unique_lock<std::mutex> lock(gate.mutex);
      ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(morwicktest::kBoundSeconds),
                                   [] { return gate.entered; }));
   }
   MorwickAsyncOp *queued = nullptr, *keptQueued = nullptr;
   if (pending) {
      queued = VMOp(4, vm, RecordStart);
      keptQueued = VMOp(5, vm, RecordStart, MORWICK_OPF_NOT_CONNECTION_BOUND);
      Morwick_StartAsyncOp(queued);
      Morwick_StartAsyncOp(keptQueued);
   }

   MorwickAsyncOps_FinishVMOps(queue, vm, nullptr, OMNEL_E_VM_NOT_RUNNING);
   std::vector<std::pair<int, OmnelError>> ended = {{1, OMNEL_E_VM_NOT_RUNNING}};
   if (pending) {
      ended.emplace_back(4, OMNEL_E_VM_NOT_RUNNING);
   }
   EXPECT_EQ(Read(finished), ended);
   EXPECT_TRUE(IsActive(kept));
   EXPECT_TRUE(IsActive(others));

   {
      std::lock_guard<std::mutex> lock(gate.mutex);
      gate.open = true;
      gate.cv.notify_all();
   }
   Morwick_AsyncOpFinish(OMNEL_OK, kept);
   Morwick_AsyncOpFinish(OMNEL_OK, others);
   /* The gate's own operation ends too. */
   size_t total = GetParam() == Mode::Threaded ? 6 : pending ? 5 : 3;
   ASSERT_TRUE(RunUntil([&] { return finished.size() == total; }));
   MorwickAsyncOps_WaitIdle(queue);
   std::vector<int> ran = pending ? std::vector<int>{5} : std::vector<int>{};
   EXPECT_EQ(Read(started), ran); /* 4 never started */
   Omnel_ReleaseHandle(vm);
   Omnel_ReleaseHandle(other);
}

/* Whether another thread can take the machine's lock while a completion
 * runs, by operation code. */
std::map<int32_t, bool> lockedDuringCompletion;

void
ProbeMachineLock(OmnelError, MorwickAsyncOp *op, MorwickHandle)
{
   MorwickHandleState *h = Morwick_GetHandleState(op->vmHandle, MORWICK_FIND_ANY, nullptr);
   bool busy = false;
   std::thread probe([&] {
      if (pthread_mutex_trylock(&h->lock->mutex) == 0) {
         pthread_mutex_unlock(&h->lock->mutex);
      } else {
         busy = true;
      }
   });
   probe.join();
   int32_t code = op->opCode;
   QueueTest::Record([code, busy] { lockedDuringCompletion[code] = busy; });
}

TEST_P(Queue, CompletionsHoldTheMachinesLockExceptPowerOffAndSuspend)
{
   MorwickHandle vm = 0;
   ASSERT_EQ(Morwick_CreatePropertyList(&vm), OMNEL_OK);
   lockedDuringCompletion.clear();
   const struct {
      int32_t code;
      bool locked;
   } cases[] = {{0, true}, {1, false}, {2, true}, {3, false}, {55, true}};
   for (const auto &c : cases) {
      /* Started and left active, then ended from this thread. */
      MorwickAsyncOp *op = VMOp(c.code, vm, StayActive, 0, c.code, ProbeMachineLock);
      Morwick_StartAsyncOp(op);
      ASSERT_TRUE(RunUntil([&] { return IsActive(op); })) << c.code;
      Morwick_AsyncOpFinish(OMNEL_OK, op);
   }
   MorwickAsyncOps_WaitIdle(queue);
   auto seen = Read(lockedDuringCompletion);
   for (const auto &c : cases) {
      ASSERT_EQ(seen.count(c.code), 1u) << c.code;
      EXPECT_EQ(seen[c.code], c.locked) << "code " << c.code;
   }
   Omnel_ReleaseHandle(vm);
}

/*
 * Without workers, a wait on the loop thread runs the loop: while nothing
 * is ready its passes must sleep in the poll (a timeout other than 0),
 * not go round.  The poll function of the default context shows each
 * wait of the loop; another thread ends the operation, or the job's part,
 * only once the loop sleeps, and the wait returns for it.
 */
struct LoopPolls {
   std::mutex mutex;
   std::condition_variable cv;
   int sleeping = 0; /* polls that could wait */
   int spinning = 0; /* polls with timeout 0 */
   /* Run on the loop thread before its first poll that could wait. */
   std::function<void()> beforeSleep;
   /* Polls that could wait wait for a ready descriptor only: a pass then
    * ends on an event, never on its own timer. */
   bool onEventsOnly = false;
   int ranOut = 0; /* such polls that nothing ended */
};
LoopPolls loopPolls;

gint
RecordPoll(GPollFD *fds, guint count, gint timeout)
{
   std::function<void()> hook;
   bool onEventsOnly;
   {
      std::lock_guard<std::mutex> lock(loopPolls.mutex);
      (timeout != 0 ? loopPolls.sleeping : loopPolls.spinning)++;
      loopPolls.cv.notify_all();
      if (timeout != 0) {
         hook.swap(loopPolls.beforeSleep);
      }
      onEventsOnly = loopPolls.onEventsOnly;
   }
   if (hook) {
      hook();
   }
   if (timeout == 0 || !onEventsOnly) {
      return g_poll(fds, count, timeout);
   }
   gint ready = g_poll(fds, count, morwicktest::kBoundSeconds * 1000);
   if (ready == 0) {
      std::lock_guard<std::mutex> lock(loopPolls.mutex);
      loopPolls.ranOut++;
   }
   return ready;
}

class LoopWait : public Queue {
protected:
   void SetUp() override
   {
      Queue::SetUp();
      saved = g_main_context_get_poll_func(nullptr);
      g_main_context_set_poll_func(nullptr, RecordPoll);
   }
   void TearDown() override
   {
      g_main_context_set_poll_func(nullptr, saved);
      {
         std::lock_guard<std::mutex> lock(loopPolls.mutex);
         loopPolls.beforeSleep = nullptr;
         loopPolls.onEventsOnly = false;
         loopPolls.ranOut = 0;
      }
      Queue::TearDown();
   }

   /* Runs `end` on another thread once the loop sleeps in a wait. */
   std::thread WhenTheLoopSleeps(std::function<void()> end)
   {
      {
         std::lock_guard<std::mutex> lock(loopPolls.mutex);
         loopPolls.sleeping = loopPolls.spinning = 0;
      }
      return std::thread([end] {
         std::unique_lock<std::mutex> lock(loopPolls.mutex);
         /* Far beyond a sleep's start; a loop that spins never gets here. */
         bool slept = loopPolls.cv.wait_for(lock, std::chrono::seconds(morwicktest::kBoundSeconds),
                                            [] { return loopPolls.sleeping > 0; });
         lock.unlock();
         EXPECT_TRUE(slept) << "the loop never slept";
         end();
      });
   }

   GPollFunc saved = nullptr;
};

TEST_P(LoopWait, WaitsOnTheLoopThreadSleepInThePoll)
{
   MorwickAsyncOp *op = NewOp(1, StayActive);
   Morwick_StartAsyncOp(op);
   ASSERT_TRUE(RunUntil([&] { return IsActive(op); }));
   std::thread finisher = WhenTheLoopSleeps([op] { Morwick_AsyncOpFinish(OMNEL_OK, op); });
   MorwickAsyncOps_WaitIdle(queue);
   finisher.join();
   EXPECT_EQ(Read(finished).size(), 1u);

   MorwickHandle job = 0;
   ASSERT_EQ(Morwick_CreateJob(&job), OMNEL_OK);
   std::thread part = WhenTheLoopSleeps([job] { MorwickJob_FinishPart(job, 0, OMNEL_E_CANCELLED); });
   EXPECT_EQ(Morwick_JobWait(job, 0), OMNEL_E_CANCELLED);
   part.join();
   Omnel_ReleaseHandle(job);
}

/*
 * A job completed on another thread, in the window between the loop
 * thread's look at the job and its sleep in the pass: here the other
 * thread runs the queue (the job's deferred completion with it) once the
 * loop is about to poll, and takes the work event's wake-up with it.  The
 * queue stays busy, so its falling idle wakes nobody.  The wait must end
 * on the completion's own wake-up; the loop's polls end only on events.
 */
TEST_P(LoopWait, AJobCompletedOnAnotherThreadEndsTheLoopsWait)
{
   MorwickAsyncOp *busy = NewOp(1, StayActive);
   Morwick_StartAsyncOp(busy);
   ASSERT_TRUE(RunUntil([&] { return IsActive(busy); }));
   MorwickHandle job = 0;
   ASSERT_EQ(Morwick_CreateJob(&job), OMNEL_OK);
   MorwickAsyncOpQueue *q = queue;
   /* Nothing left over from the start: a wake-up the loop has not yet
    * taken would end its next pass whatever the completion does. */
   while (g_main_context_iteration(nullptr, FALSE)) {
   }
   {
      std::lock_guard<std::mutex> lock(loopPolls.mutex);
      loopPolls.onEventsOnly = true;
      loopPolls.beforeSleep = [q, job] {
         std::thread([q, job] {
            MorwickJob_FinishPart(job, 0, OMNEL_E_CANCELLED);
            MorwickAsyncOps_RunQueue(q);
         }).join();
      };
   }
   EXPECT_EQ(Morwick_JobWait(job, 0), OMNEL_E_CANCELLED);
   {
      std::lock_guard<std::mutex> lock(loopPolls.mutex);
      EXPECT_FALSE(loopPolls.beforeSleep) << "the loop never slept";
      EXPECT_EQ(loopPolls.ranOut, 0) << "the wait slept through the completion";
      loopPolls.onEventsOnly = false;
   }
   Morwick_AsyncOpFinish(OMNEL_OK, busy);
   MorwickAsyncOps_WaitIdle(queue);
   Omnel_ReleaseHandle(job);
}

/*
 * A wait inside the runner (a start function run by the work event's
 * watch): an operation queued from another thread while the wait sleeps
 * in its pass must end that pass, since the watch that would take it is
 * the one running.  The loop's polls end only on events.
 */
MorwickHandle innerJob = 0;
OmnelError innerResult = OMNEL_OK;

void
FinishInnerJob(MorwickAsyncOp *op)
{
   MorwickJob_FinishPart(innerJob, 0, OMNEL_E_CANCELLED);
   RecordStart(op);
}

void
WaitForInnerJob(MorwickAsyncOp *op)
{
   MorwickAsyncOpQueue *q = op->queue;
   /* Nothing left over: a wake-up the loop has not yet taken would end
    * the wait's first pass whatever the queue does. */
   while (g_main_context_iteration(nullptr, FALSE)) {
   }
   {
      std::lock_guard<std::mutex> lock(loopPolls.mutex);
      loopPolls.onEventsOnly = true;
      loopPolls.beforeSleep = [q] {
         std::thread([q] {
            MorwickAsyncOp *inner = Morwick_AllocAsyncOp(0, FinishInnerJob, RecordDone, q, 0, 0);
            inner->words[0] = 2;
            Morwick_StartAsyncOp(inner);
         }).join();
      };
   }
   OmnelError err = Morwick_JobWait(innerJob, 0);
   QueueTest::Record([err] { innerResult = err; });
   RecordStart(op);
}

TEST_P(LoopWait, AnOperationQueuedFromAnotherThreadEndsAWaitInsideTheRunner)
{
   ASSERT_EQ(Morwick_CreateJob(&innerJob), OMNEL_OK);
   innerResult = OMNEL_OK;
   Morwick_StartAsyncOp(NewOp(1, WaitForInnerJob));
   ASSERT_TRUE(RunUntil([] { return finished.size() == 2; }));
   EXPECT_EQ(Read(innerResult), OMNEL_E_CANCELLED);
   {
      std::lock_guard<std::mutex> lock(loopPolls.mutex);
      EXPECT_FALSE(loopPolls.beforeSleep) << "the wait never slept";
      EXPECT_EQ(loopPolls.ranOut, 0) << "the wait slept through the queued operation";
      loopPolls.onEventsOnly = false;
   }
   MorwickAsyncOps_WaitIdle(queue);
   Omnel_ReleaseHandle(innerJob);
   innerJob = 0;
}

INSTANTIATE_TEST_SUITE_P(NoWorkers, LoopWait, ::testing::Values(Mode::GLibLoop),
                         morwicktest::ModeName);

INSTANTIATE_TEST_SUITE_P(Modes, Queue,
                         ::testing::Values(Mode::Threaded, Mode::GLibLoop, Mode::CallerDriven),
                         morwicktest::ModeName);

/* ---- Events ---- */

struct Call {
   MorwickHandle handle;
   uint32_t type;
   MorwickHandle extra;
   intptr_t tag;
   bool inRaisingCall;
};
std::vector<Call> calls;
std::atomic<bool> raising{false};
std::thread::id raisingThread;

void
RecordEvent(MorwickHandle handle, uint32_t type, MorwickHandle extra, void *data)
{
   /* Inside the raising call: on its thread while it has not returned. */
   bool inCall = raising.load() && std::this_thread::get_id() == raisingThread;
   QueueTest::Record([=] { calls.push_back({handle, type, extra, (intptr_t)data, inCall}); });
}

class Events : public QueueTest {
protected:
   void SetUp() override
   {
      calls.clear();
      QueueTest::SetUp();
      ASSERT_EQ(Morwick_CreatePropertyList(&handle), OMNEL_OK);
      state = Morwick_GetHandleState(handle, MORWICK_FIND_ANY, nullptr);
   }

   void Fire(uint32_t type, MorwickHandle extra = 0)
   {
      raisingThread = std::this_thread::get_id();
      raising = true;
      Morwick_FireEvent(state, type, extra);
      raising = false;
   }

   MorwickHandle handle = 0;
   MorwickHandleState *state = nullptr;
};

TEST_P(Events, SeventeenCallbacksNewestFirst)
{
   for (intptr_t i = 0; i < 17; i++) {
      ASSERT_EQ(Morwick_AddEventCallback(handle, 5, RecordEvent, (void *)i), OMNEL_OK);
   }
   Morwick_AddEventCallback(handle, 6, RecordEvent, (void *)99);
   MorwickHandle extra = 0;
   Morwick_CreatePropertyList(&extra);
   Fire(5, extra);
   Omnel_ReleaseHandle(extra); /* the queued delivery keeps its own reference */
   ASSERT_TRUE(RunUntil([] { return calls.size() == 17; }));
   for (intptr_t i = 0; i < 17; i++) {
      EXPECT_EQ(calls[i].tag, 16 - i);
      EXPECT_EQ(calls[i].handle, handle);
      EXPECT_EQ(calls[i].type, 5u);
      EXPECT_EQ(calls[i].extra, extra);
      /* Only the caller-driven mode delivers inside the raising call. */
      EXPECT_EQ(calls[i].inRaisingCall, GetParam() == Mode::CallerDriven);
   }
   MorwickAsyncOps_WaitIdle(queue);
   EXPECT_FALSE(Morwick_IsValidHandle(extra));
}

TEST_P(Events, RemovalTakesTheNewestDuplicate)
{
   Morwick_AddEventCallback(handle, 2, RecordEvent, (void *)1);
   Morwick_AddEventCallback(handle, 2, RecordEvent, (void *)2);
   Morwick_AddEventCallback(handle, 2, RecordEvent, (void *)1);
   EXPECT_EQ(Morwick_RemoveEventCallback(handle, 2, RecordEvent, (void *)1), OMNEL_OK);
   EXPECT_EQ(Morwick_CountEventCallbacks(state, 2), 2);
   Fire(2);
   ASSERT_TRUE(RunUntil([] { return calls.size() == 2; }));
   EXPECT_EQ(calls[0].tag, 2); /* the older duplicate stays, behind 2 */
   EXPECT_EQ(calls[1].tag, 1);
}

TEST_P(Events, NullProcedureAndDeadIds)
{
   EXPECT_EQ(Morwick_AddEventCallback(handle, 2, nullptr, nullptr), OMNEL_OK);
   EXPECT_EQ(Morwick_RemoveEventCallback(handle, 2, nullptr, nullptr), OMNEL_E_NOT_FOUND);
   EXPECT_EQ(Morwick_AddEventCallback(4000, 2, RecordEvent, nullptr), OMNEL_E_INVALID_HANDLE);
   EXPECT_EQ(Morwick_RemoveEventCallback(-3, 2, RecordEvent, nullptr), OMNEL_E_INVALID_HANDLE);
}

TEST_P(Events, SilencedHandlesRaiseNothing)
{
   Morwick_AddEventCallback(handle, 5, RecordEvent, nullptr);
   __atomic_fetch_or(&state->flags, MORWICK_HF_EVENTS_OFF, __ATOMIC_ACQ_REL);
   EXPECT_EQ(Morwick_CountEventCallbacks(state, 5), 0);
   Fire(5);
   __atomic_fetch_and(&state->flags, ~(uint32_t)MORWICK_HF_EVENTS_OFF, __ATOMIC_ACQ_REL);
   Morwick_MarkHandleDeleted(handle);
   Fire(5);
   MorwickAsyncOps_WaitIdle(queue);
   EXPECT_TRUE(Read(calls).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, Events,
                         ::testing::Values(Mode::Threaded, Mode::GLibLoop, Mode::CallerDriven),
                         morwicktest::ModeName);

/* ---- Jobs ---- */

class Jobs : public QueueTest {
protected:
   void SetUp() override
   {
      calls.clear();
      QueueTest::SetUp();
      job = Morwick_CreateJobWithCallback(RecordEvent, (void *)7);
      ASSERT_NE(job, 0);
   }

   int Count(uint32_t type)
   {
      int n = 0;
      for (const Call &c : calls) {
         n += c.type == type;
      }
      return n;
   }

   bool Done()
   {
      bool done = false;
      return Morwick_JobIsDone(job, &done) == OMNEL_OK && done;
   }

   MorwickHandle job = 0;
};

TEST_P(Jobs, ThreePartJobCompletesOnce)
{
   MorwickJob_BeginParts(job);
   for (int i = 0; i < 3; i++) {
      MorwickJob_AddPart(job);
   }
   MorwickJob_FinishPart(job, 0, OMNEL_OK);
   MorwickJob_FinishPart(job, 0, OMNEL_OK);
   MorwickJob_EndParts(job);
   EXPECT_FALSE(Done());
   MorwickJob_FinishPart(job, 0, OMNEL_E_FILE_ERROR);
   ASSERT_TRUE(RunUntil([&] { return Count(OMNEL_EVENT_JOB_COMPLETED) == 1; }));
   MorwickAsyncOps_WaitIdle(queue);
   EXPECT_EQ(Read(calls).size(), 2u); /* progress 100, then completed */
   EXPECT_EQ(calls[0].type, (uint32_t)OMNEL_EVENT_JOB_PROGRESS);
   int32_t results = 0;
   Morwick_JobGetNumResults(job, &results);
   EXPECT_EQ(results, 3);

   /* A team job without members completes at once. */
   MorwickHandle empty = Morwick_CreateJobWithCallback(nullptr, nullptr);
   MorwickJob_BeginParts(empty);
   MorwickJob_EndParts(empty);
   bool done = false;
   Morwick_JobIsDone(empty, &done);
   EXPECT_TRUE(done);
}

TEST_P(Jobs, ProgressNeverGoesDown)
{
   int32_t percent = -1;
   MorwickJob_SetProgressTotal(job, 200);
   MorwickJob_SetProgressDone(job, 50);
   Morwick_JobGetProgress(job, &percent);
   EXPECT_EQ(percent, 25);
   MorwickJob_SetProgressDone(job, 199);
   Morwick_JobGetProgress(job, &percent);
   EXPECT_EQ(percent, 99);
   MorwickJob_SetProgressTotal(job, 400);
   MorwickJob_SetProgressDone(job, 50);
   Morwick_JobGetProgress(job, &percent);
   EXPECT_EQ(percent, 99);
   MorwickJob_FinishPart(job, 0, OMNEL_OK);
   Morwick_JobGetProgress(job, &percent);
   EXPECT_EQ(percent, 100);
   ASSERT_TRUE(RunUntil([&] { return Count(OMNEL_EVENT_JOB_COMPLETED) == 1; }));
   EXPECT_EQ(Morwick_JobGetProgress(4000, &percent), OMNEL_E_INVALID_ARG);
}

TEST_P(Jobs, SelectingResults)
{
   EXPECT_EQ(Morwick_JobGetResultError(job), OMNEL_E_BAD_VM_INDEX);
   EXPECT_EQ(Morwick_JobSelectResult(job, 0), OMNEL_E_BAD_VM_INDEX);
   MorwickJob_BeginParts(job);
   for (OmnelError e : {10u, 11u, 12u}) {
      MorwickJob_AddPart(job);
      MorwickJob_FinishPart(job, 0, e);
   }
   MorwickJob_EndParts(job);
   EXPECT_EQ(Morwick_JobSelectResult(job, 2), OMNEL_OK);
   EXPECT_EQ(Morwick_JobGetCurrentResultIndex(job), 2);
   EXPECT_EQ(Morwick_JobGetResultError(job), 12u);
   EXPECT_EQ(Morwick_JobSelectResult(job, 3), OMNEL_E_BAD_VM_INDEX);
   EXPECT_EQ(Morwick_JobGetCurrentResultIndex(job), 2);
   EXPECT_EQ(Morwick_JobSelectResult(job, -5), OMNEL_OK);
   EXPECT_EQ(Morwick_JobGetCurrentResultIndex(job), 0);
   EXPECT_EQ(Morwick_JobGetResultError(job), 10u);
   EXPECT_EQ(Morwick_JobGetCurrentResultIndex(4000), -1);
   ASSERT_TRUE(RunUntil([&] { return Count(OMNEL_EVENT_JOB_COMPLETED) == 1; }));
}

TEST_P(Jobs, PendingMessagesFollowErrorAndHandle)
{
   MorwickHandle vm = 0;
   Morwick_CreatePropertyList(&vm);
   MorwickJob_AppendPendingString(job, MORWICK_JOB_MESSAGES, "first");
   MorwickJob_AppendPendingString(job, MORWICK_JOB_MESSAGES, "second");
   MorwickJob_FinishPartWithHandle(job, vm, OMNEL_OK, MORWICK_JOB_RESULT_HANDLE, vm);
   void *data;
   MorwickHandleState *h = Morwick_GetHandleState(job, MORWICK_HANDLE_JOB, &data);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(MorwickJob_CountResultProperty(job, MORWICK_JOB_MESSAGES), 2);
   char *text = nullptr;
   EXPECT_EQ(MorwickJob_GetResultStringAt(job, MORWICK_JOB_MESSAGES, 1, &text), OMNEL_OK);
   EXPECT_STREQ(text, "second");
   free(text);
   /* Entry order inside the result: 3001, 3000, the messages, then 3010. */
   std::vector<int32_t> ids;
   MORWICK_LOCK(h);
   auto *first = *(MorwickPropertyList **)((char *)data + sizeof(void *));
   for (MorwickPropertyValue *e = first->first; e != nullptr; e = e->next) {
      ids.push_back(e->id);
   }
   MORWICK_UNLOCK(h);
   EXPECT_EQ(ids, (std::vector<int32_t>{3001, 3000, 3045, 3045, 3010}));
   EXPECT_EQ(Morwick_GetHandleRefCount(vm), 3);
   ASSERT_TRUE(RunUntil([&] { return Count(OMNEL_EVENT_JOB_COMPLETED) == 1; }));
}

TEST_P(Jobs, ReArmingDropsOldResults)
{
   MorwickJob_FinishPart(job, 0, OMNEL_E_FILE_ERROR);
   ASSERT_TRUE(RunUntil([&] { return Count(OMNEL_EVENT_JOB_COMPLETED) == 1; }));
   MorwickAsyncOps_WaitIdle(queue);
   MorwickAsyncOp *op = Morwick_AllocAsyncOp(0, StayActive, MorwickAsyncOp_DefaultDone, queue, 0,
                                             job);
   Morwick_StartAsyncOp(op);
   int32_t results = -1;
   Morwick_JobGetNumResults(job, &results);
   EXPECT_EQ(results, 0);
   EXPECT_EQ(Morwick_JobGetResultError(job), OMNEL_E_BAD_VM_INDEX);
   ASSERT_TRUE(RunUntil([&] { return MorwickAsyncOps_FindByCookie(queue, op->cookie); }));
   Morwick_AsyncOpFinish(OMNEL_OK, op);
   ASSERT_TRUE(RunUntil([&] { return Count(OMNEL_EVENT_JOB_COMPLETED) == 2; }));
   EXPECT_EQ(Morwick_JobGetResultError(job), OMNEL_OK);
}

TEST_P(Jobs, WaitFromAnotherThread)
{
   if (GetParam() == Mode::CallerDriven) {
      /* The waiting thread would be the only one able to finish the job. */
      EXPECT_EQ(Morwick_JobWait(job, 0), OMNEL_E_NOT_SUPPORTED);
      return;
   }
   MorwickHandle vm = 0;
   Morwick_CreatePropertyList(&vm);
   std::atomic<bool> waiting{false};
   OmnelError waited = 99;
   MorwickHandle got = 0;
   std::thread waiter([&] {
      waiting = true;
      waited = Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &got, 0);
      QueueTest::Record([] {});
   });
   while (!waiting) {
      std::this_thread::yield();
   }
   MorwickJob_FinishPartWithHandle(job, vm, OMNEL_OK, MORWICK_JOB_RESULT_HANDLE, vm);
   ASSERT_TRUE(RunUntil([&] { return Count(OMNEL_EVENT_JOB_COMPLETED) == 1; }));
   waiter.join();
   EXPECT_EQ(waited, OMNEL_OK);
   EXPECT_EQ(got, vm);
   Omnel_ReleaseHandle(got);
}

INSTANTIATE_TEST_SUITE_P(Modes, Jobs,
                         ::testing::Values(Mode::Threaded, Mode::GLibLoop, Mode::CallerDriven),
                         morwicktest::ModeName);

} // namespace
