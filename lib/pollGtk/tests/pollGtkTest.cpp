/*
 * The poll interface on a real, headless GLib main loop: timers, idle work
 * and descriptor callbacks on pipes.  Every wait is bounded by a guard
 * timeout on the same loop.
 */

#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "glibLoop.h"
#include "childProcess.h"
#include "panic.h"
#include "poll.h"

namespace {

using glibtest::RunUntil;

/* Lets the loop run for a while so that anything due would have run. */
void
RunFor(guint ms)
{
   // The predicate never holds, so only the time limit ends the wait; the result is ignored
   // because running out of time is the expected end.
   RunUntil([] { return false; }, ms);
}

class PollTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The common state outlives each test and is created once per process, while the poll layer
      // is set up and torn down around each test.
      if (CommonState_Get() == NULL) {
         CommonState_Init();
      }
      Poll_InitGtk(NULL);
   }
   void TearDown() override { Poll_ExitGtk(); }
};

// Passed as the callbacks' client data. It lives on the test's stack, so its entries must not run
// after the test body; TearDown drops any that are left.
struct Counter {
   int fired = 0;
   // Starts true so that a later false can only have been stored by the callback itself.
   bool foundSelfWhileRunning = true;
   int rearmUntil = 0;
   int fd = -1;
};

void
OneShotChecksItIsGone(void *data)
{
   Counter *c = static_cast<Counter *>(data);
   c->fired++;
   // Removal looks for a matching entry, so false here shows that the one-shot entry was unlinked
   // before its function was called.
   c->foundSelfWhileRunning = Poll_CB_RTimeRemove(OneShotChecksItIsGone, data, false);
}

void
Rearming(void *data)
{
   Counter *c = static_cast<Counter *>(data);
   c->fired++;
   // With rearmUntil 3, runs 1 and 2 register again and run 3 does not, giving three firings. The
   // default 0 never registers again.
   if (c->fired < c->rearmUntil) {
      Poll_CB_RTime(Rearming, data, 200, false, NULL);
   }
}

void
Count(void *data)
{
   static_cast<Counter *>(data)->fired++;
}

void
PeriodicRemovingItself(void *data)
{
   Counter *c = static_cast<Counter *>(data);
   // The second run removes the entry while its own function is still on the stack, so dispatch
   // must cope with an entry that disappears during the call.
   if (++c->fired == 2) {
      EXPECT_TRUE(Poll_CB_RTimeRemove(PeriodicRemovingItself, data, true));
   }
}

void
ReadOneByte(void *data)
{
   Counter *c = static_cast<Counter *>(data);
   char byte;
   // The pipe is in blocking mode, so a callback made with nothing to read would hang here, and
   // the loop's guard timeout could not run.
   EXPECT_EQ(1, read(c->fd, &byte, 1));
   c->fired++;
}

} // namespace

TEST_F(PollTest, OneShotTimerIsOffTheListBeforeItRunsAndFiresOnce)
{
   Counter c;
   EXPECT_EQ(0, Poll_CB_RTime(OneShotChecksItIsGone, &c, 500, false, NULL));
   ASSERT_TRUE(RunUntil([&] { return c.fired == 1; }));
   EXPECT_FALSE(c.foundSelfWhileRunning);
   // Keeps the loop going after the first firing, so that an unwanted second one would show up in
   // the count.
   RunFor(20);
   EXPECT_EQ(1, c.fired);
}

TEST_F(PollTest, OneShotTimerThatRegistersItselfAgainFiresAgain)
{
   Counter c;
   c.rearmUntil = 3;
   Poll_CB_RTime(Rearming, &c, 200, false, NULL);
   ASSERT_TRUE(RunUntil([&] { return c.fired == 3; }));
   RunFor(20);
   EXPECT_EQ(3, c.fired);
   // The third run left nothing registered, so there is nothing to remove.
   EXPECT_FALSE(Poll_CB_RTimeRemove(Rearming, &c, false));
}

TEST_F(PollTest, PeriodicTimerRunsUntilRemovedWithTheSameFlags)
{
   Counter c;
   Poll_CB_RTime(Count, &c, 1000, true, NULL);
   ASSERT_TRUE(RunUntil([&] { return c.fired >= 3; }));
   // The one-shot flags (2) do not name the periodic entry (3).
   EXPECT_FALSE(Poll_CB_RTimeRemove(Count, &c, false));
   // Here the flags are right but the class set has an extra bit, so the class must match as well.
   EXPECT_FALSE(Poll_CallbackRemove(POLL_CLASS_MAIN | 2, 3, Count, &c, POLL_REALTIME));
   EXPECT_TRUE(Poll_CB_RTimeRemove(Count, &c, true));
   // The count is some number from 3 up, so the test compares against a snapshot taken after
   // removal.
   int seen = c.fired;
   RunFor(20);
   EXPECT_EQ(seen, c.fired);
   EXPECT_FALSE(Poll_CB_RTimeRemove(Count, &c, true));
}

TEST_F(PollTest, PeriodicTimerMayRemoveItselfFromItsOwnFunction)
{
   Counter c;
   Poll_CB_RTime(PeriodicRemovingItself, &c, 0, true, NULL);
   ASSERT_TRUE(RunUntil([&] { return c.fired == 2; }));
   RunFor(20);
   EXPECT_EQ(2, c.fired);
}

TEST_F(PollTest, MainLoopEntryRunsWhenIdle)
{
   Counter c;
   Poll_Callback(POLL_CLASS_MAIN, 0, Count, &c, POLL_MAIN_LOOP, 0, NULL);
   ASSERT_TRUE(RunUntil([&] { return c.fired == 1; }));
   // With no periodic flag the entry is used up by its single run.
   EXPECT_FALSE(Poll_CallbackRemove(POLL_CLASS_MAIN, 0, Count, &c, POLL_MAIN_LOOP));
}

/*
 * Periodic idle work runs after each pass in which something else ran, and
 * otherwise lets the loop sleep: a process waiting for its peer must block.
 */
TEST_F(PollTest, PeriodicMainLoopEntryLetsAnIdleLoopSleep)
{
   Counter idle;
   Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, Count, &idle, POLL_MAIN_LOOP, 0, NULL);
   ASSERT_TRUE(RunUntil([&] { return idle.fired == 1; }));
   // Nothing else is due: a non-blocking pass finds nothing to run.
   EXPECT_FALSE(g_main_context_iteration(NULL, FALSE));
   EXPECT_EQ(1, idle.fired);

   int fds[2];
   ASSERT_EQ(0, pipe(fds));
   Counter readable;
   // Count never reads the byte, so the pipe stays readable. Without the periodic flag the entry
   // still fires only once, and the loop can go quiet again.
   Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_READ, Count, &readable, POLL_DEVICE, fds[0], NULL);
   ASSERT_EQ(1, write(fds[1], "x", 1));
   // The descriptor callback counts as other work, so the idle entry gets one more run, from 1 to
   // 2.
   ASSERT_TRUE(RunUntil([&] { return readable.fired == 1 && idle.fired == 2; }));
   EXPECT_FALSE(g_main_context_iteration(NULL, FALSE));
   EXPECT_EQ(2, idle.fired);

   EXPECT_TRUE(Poll_CallbackRemove(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, Count, &idle,
                                   POLL_MAIN_LOOP));
   // A timer firing would have given the idle entry another run; its count staying at 2 proves the
   // removal.
   Poll_CB_RTime(Count, &readable, 0, false, NULL);
   ASSERT_TRUE(RunUntil([&] { return readable.fired == 2; }));
   EXPECT_EQ(2, idle.fired);
   close(fds[0]);
   close(fds[1]);
}

TEST_F(PollTest, RemovingTheNewestOfTwoLikeEntriesLeavesTheOther)
{
   Counter c;
   Poll_CB_RTime(Count, &c, 0, false, NULL);
   Poll_CB_RTime(Count, &c, 0, false, NULL);
   // Identical registrations are separate entries and one removal takes one of them: 2 - 1 leaves
   // a single firing.
   EXPECT_TRUE(Poll_CB_RTimeRemove(Count, &c, false));
   ASSERT_TRUE(RunUntil([&] { return c.fired == 1; }));
   RunFor(20);
   EXPECT_EQ(1, c.fired);
}

TEST_F(PollTest, DeviceCallbacksOnAPipe)
{
   int fds[2];
   ASSERT_EQ(0, pipe(fds));

   // Neither read nor write: watches for readability, once.
   Counter once;
   // The callback reads from this field, not from the descriptor given to Poll_Callback, so both
   // must name the same pipe end.
   once.fd = fds[0];
   Poll_Callback(POLL_CLASS_MAIN, 0, ReadOneByte, &once, POLL_DEVICE, fds[0], NULL);
   RunFor(20);
   EXPECT_EQ(0, once.fired) << "fired with nothing to read";
   ASSERT_EQ(1, write(fds[1], "a", 1));
   ASSERT_TRUE(RunUntil([&] { return once.fired == 1; }));
   EXPECT_FALSE(Poll_CallbackRemove(POLL_CLASS_MAIN, 0, ReadOneByte, &once, POLL_DEVICE));

   // Periodic read: fires for each byte until removed.
   Counter periodic;
   periodic.fd = fds[0];
   Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, ReadOneByte, &periodic,
                 POLL_DEVICE, fds[0], NULL);
   // The first callback consumed "a", so the pipe is empty again. Each further byte is written
   // only after the previous one was handled, which ties every firing to one byte.
   ASSERT_EQ(1, write(fds[1], "b", 1));
   ASSERT_TRUE(RunUntil([&] { return periodic.fired == 1; }));
   ASSERT_EQ(1, write(fds[1], "c", 1));
   ASSERT_TRUE(RunUntil([&] { return periodic.fired == 2; }));
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                                   ReadOneByte, &periodic, POLL_DEVICE));

   // Write: an empty pipe is writable at once.
   Counter writable;
   Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_WRITE, Count, &writable, POLL_DEVICE, fds[1], NULL);
   ASSERT_TRUE(RunUntil([&] { return writable.fired == 1; }));

   // By now the one-shot entries have fired and the periodic one is removed, so no entry still
   // watches these descriptors.
   close(fds[0]);
   close(fds[1]);
}

TEST_F(PollTest, ExitRemovesEveryEntryAndItsSource)
{
   Counter c;
   Poll_CB_RTime(Count, &c, 0, true, NULL);
   Poll_Callback(POLL_CLASS_MAIN, 0, Count, &c, POLL_MAIN_LOOP, 0, NULL);
   // Both entries are due at once but the loop has not run yet, so any source left behind would
   // fire in the run below.
   Poll_ExitGtk();
   RunFor(20);
   EXPECT_EQ(0, c.fired);
   // TearDown calls Poll_ExitGtk again and needs an initialised poll layer to shut down.
   Poll_InitGtk(NULL);
}

// Uses no fixture: each case stops its process, so the setup is done inside a child of its own.
TEST(PollMisuse, StopsTheProgram)
{
   struct Case {
      const char *name;
      std::function<void()> call;
      const char *expected;
   } cases[] = {
      {"loop", [] { Poll_Loop(true, NULL, POLL_CLASS_MAIN); }, "NOT_IMPLEMENTED"},
      {"read and write",
       [] { Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_READ | POLL_FLAG_WRITE, Count, NULL,
                          POLL_DEVICE, 0, NULL); }, "ASSERT"},
      {"class without top bit",
       [] { Poll_Callback(0x1, 0, Count, NULL, POLL_REALTIME, 0, NULL); }, "ASSERT"},
      {"lock given",
       [] { int lock; Poll_Callback(POLL_CLASS_MAIN, 0, Count, NULL, POLL_REALTIME, 0, &lock); },
       "ASSERT"},
      {"main loop with info",
       [] { Poll_Callback(POLL_CLASS_MAIN, 0, Count, NULL, POLL_MAIN_LOOP, 5, NULL); }, "ASSERT"},
      {"negative delay", [] { Poll_CB_RTime(Count, NULL, -1, false, NULL); }, "ASSERT"},
      {"virtual time",
       [] { Poll_Callback(POLL_CLASS_MAIN, 0, Count, NULL, POLL_VTIME, 0, NULL); },
       "NOT_IMPLEMENTED"},
      {"second init", [] { Poll_InitGtk(NULL); }, "ASSERT"},
   };
   for (const Case &c : cases) {
      ChildResult r = RunInChild([&] {
         CommonState *common = CommonState_Get() != NULL ? CommonState_Get() : CommonState_Init();
         // Poll_InitGtk asserts when called twice, as the last case shows. Clearing the slot lets
         // the child start afresh whatever earlier tests left, so that the stop comes from the
         // call under test.
         common->slot[COMMONSTATE_POLL] = NULL;
         Poll_InitGtk(NULL);
         c.call();
      });
      ASSERT_TRUE(r.exited) << c.name;
      EXPECT_EQ(255, r.status) << c.name << r.err;
      // The exit status is the same for all cases; only the text tells an assertion from an
      // unimplemented operation.
      EXPECT_NE(std::string::npos, r.err.find(c.expected)) << c.name << ": " << r.err;
   }
}
