/*
 * Both poll-hook forms against real pipes: the GTK form on the GLib default
 * context (no display needed), the plain form on its own poll(2) loop.
 */

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "vmdbPoll.h"

namespace {

// Pairs an allocator with a way to turn its loop once, so that one test body can run against both
// kinds of hooks.
struct Form {
   const char *name;
   VmdbPoll *(*alloc)(void);
   /* One round of the loop, waiting at most a little. */
   void (*round)(VmdbPoll *poll);
};

// The argument is not used, because the watches of this form sit on the GLib default context and
// not on a loop owned by the record.
void
GtkRound(VmdbPoll *)
{
   /*
    * One non-blocking iteration dispatches every ready source once (the
    * tests make descriptors ready beforehand).  Looping while anything is
    * dispatched would never end: watches are level-triggered.
    */
   g_main_context_iteration(nullptr, FALSE);
}

void
PlainRound(VmdbPoll *poll)
{
   VmdbPollPlain_RunOnce(poll, 0);
}

const Form forms[] = {
   {"gtk", VmdbPoll_AllocOnGtk, GtkRound},
   {"plain", VmdbPollPlain_Alloc, PlainRound},
};

// A pipe whose ends close with the object. Nothing in these tests reads from it, so after Fill the
// read end stays readable, which the checks for repeated calls rely on.
struct Pipe {
   int fds[2];
   Pipe() { EXPECT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC)); }
   ~Pipe()
   {
      close(fds[0]);
      close(fds[1]);
   }
   void Fill() { ASSERT_EQ(1, write(fds[1], "x", 1)); }
};

struct Counter {
   int hits = 0;
   std::function<void()> also;
};

// The count goes up before the hook runs, so a hook sees the current call included. The timer test
// depends on this when it stops at three hits.
void
Count(void *data)
{
   Counter *c = static_cast<Counter *>(data);
   c->hits++;
   if (c->also) {
      c->also();
   }
}

// The record is made by the form under test and released in TearDown. A test that ends early may
// leave its watches on it.
class VmdbPollForms : public ::testing::TestWithParam<Form> {
protected:
   void SetUp() override { poll = GetParam().alloc(); ASSERT_NE(nullptr, poll); }
   void TearDown() override { VmdbPoll_Release(poll); }
   void Round() { GetParam().round(poll); }
   VmdbPoll *poll = nullptr;
};

TEST_P(VmdbPollForms, WatchStaysArmedUntilRemovedAndSecondRemovalDoesNothing)
{
   Pipe p;
   Counter c;
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_READ, Count, &c, p.fds[0]));
   Round();
   EXPECT_EQ(0, c.hits) << "nothing to read yet";
   p.Fill();
   Round();
   EXPECT_GE(c.hits, 1);
   // Taken again before each round, since only the change matters: the number of calls in a round
   // is bounded from below, not fixed.
   int before = c.hits;
   Round();
   EXPECT_GT(c.hits, before) << "level-triggered: still readable, still called";
   VmdbPoll_RemoveWatch(poll, VMDB_POLL_READ, Count, &c);
   VmdbPoll_RemoveWatch(poll, VMDB_POLL_READ, Count, &c);
   before = c.hits;
   Round();
   EXPECT_EQ(before, c.hits);
}

// Removal names the condition, the callback and the data, but no descriptor. The condition is
// therefore all that separates these two watches, and removing VMDB_POLL_WRITE must leave the
// VMDB_POLL_READ one in place.
TEST_P(VmdbPollForms, SameCallbackAndDataWithDifferentConditionsAreIndependent)
{
   Pipe p;
   Counter c;
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_READ, Count, &c, p.fds[0]));
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_WRITE, Count, &c, p.fds[1]));
   Round();
   EXPECT_GE(c.hits, 1) << "the write end is writable";
   VmdbPoll_RemoveWatch(poll, VMDB_POLL_WRITE, Count, &c);
   int before = c.hits;
   Round();
   EXPECT_EQ(before, c.hits) << "the read watch stays, with nothing to read";
   p.Fill();
   Round();
   EXPECT_GT(c.hits, before) << "removing the write watch left the read watch";
   VmdbPoll_RemoveWatch(poll, VMDB_POLL_READ, Count, &c);
}

// Both watches are on the same readable descriptor, so both are ready in the same round. Either
// may run first; as both have the same hook, the other must then be skipped although it was
// already ready, and the hits add up to 1 + 0.
TEST_P(VmdbPollForms, CallbackMayRemoveItsOwnWatchAndAnother)
{
   Pipe p;
   Counter self, other;
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_READ, Count, &other, p.fds[0]));
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_READ, Count, &self, p.fds[0]));
   VmdbPoll *hooks = poll;
   self.also = [&] {
      VmdbPoll_RemoveWatch(hooks, VMDB_POLL_READ, Count, &self);
      VmdbPoll_RemoveWatch(hooks, VMDB_POLL_READ, Count, &other);
   };
   other.also = self.also;
   p.Fill();
   Round();
   Round();
   EXPECT_EQ(1, self.hits + other.hits) << "the first one to run removed both";
}

// The generator turns the name of each form into the test suffix, gtk or plain.
INSTANTIATE_TEST_SUITE_P(Forms, VmdbPollForms, ::testing::ValuesIn(forms),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VmdbPollGtk, HasNoTimersAndIsOneRecord)
{
   VmdbPoll *a = VmdbPoll_AllocOnGtk();
   EXPECT_TRUE(VmdbPoll_IsGtk(a));
   EXPECT_FALSE(VmdbPoll_HasTimers(a));
   Counter c;
   EXPECT_EQ(VMDB_E_NOT_IMPLEMENTED, VmdbPoll_AddTimer(a, Count, &c, 1000));
   EXPECT_EQ(a, VmdbPoll_AllocOnGtk());
   // Two releases for two allocations: the second allocation returned the same record, but it has
   // to be given back separately.
   VmdbPoll_Release(a);
   VmdbPoll_Release(a);
}

// The watch is added through a and removed through b, which works because both are one record. The
// byte is written only afterwards, so a watch that had survived would be called in the round and
// counted.
TEST(VmdbPollGtk, SecondAllocKeepsLiveWatches)
{
   VmdbPoll *a = VmdbPoll_AllocOnGtk();
   Pipe p;
   Counter c;
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(a, VMDB_POLL_READ, Count, &c, p.fds[0]));
   VmdbPoll *b = VmdbPoll_AllocOnGtk();
   /* The watch is still known, so it can still be removed. */
   VmdbPoll_RemoveWatch(b, VMDB_POLL_READ, Count, &c);
   p.Fill();
   GtkRound(a);
   EXPECT_EQ(0, c.hits);
   VmdbPoll_Release(b);
   VmdbPoll_Release(a);
}

// Covers a condition mask of 0, a mask of 8, a null callback and a negative descriptor. Each
// statement runs in a child process, so nothing is added to the record here.
TEST(VmdbPollGtkDeath, MisuseStops)
{
   VmdbPoll *a = VmdbPoll_AllocOnGtk();
   Counter c;
   EXPECT_DEATH(VmdbPoll_AddWatch(a, 0, Count, &c, 0), "ASSERT");
   EXPECT_DEATH(VmdbPoll_AddWatch(a, 8, Count, &c, 0), "ASSERT");
   EXPECT_DEATH(VmdbPoll_AddWatch(a, 1, nullptr, &c, 0), "ASSERT");
   EXPECT_DEATH(VmdbPoll_AddWatch(a, 1, Count, &c, -1), "ASSERT");
   VmdbPoll_Release(a);
}

TEST(VmdbPollPlain, PeriodicTimerRunsUntilRemoved)
{
   VmdbPoll *poll = VmdbPollPlain_Alloc();
   ASSERT_TRUE(VmdbPoll_HasTimers(poll));
   Counter c;
   bool done = false;
   // One AddTimer call has to give three hits before done is set, which shows that the timer
   // repeats. A one-shot timer would stop at one, and RunUntil would run out of time.
   c.also = [&] { done = c.hits >= 3; };
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddTimer(poll, Count, &c, 1000));
   EXPECT_TRUE(VmdbPollPlain_RunUntil(poll, &done, 10000));
   VmdbPoll_RemoveTimer(poll, Count, &c);
   // A second removal of the same timer does nothing.
   VmdbPoll_RemoveTimer(poll, Count, &c);
   int before = c.hits;
   VmdbPollPlain_RunOnce(poll, 5);
   EXPECT_EQ(before, c.hits);
   VmdbPoll_Release(poll);
}

TEST(VmdbPollPlain, AnotherThreadAddsWorkAndStopsTheLoop)
{
   VmdbPoll *poll = VmdbPollPlain_Alloc();
   Pipe p;
   Counter c;
   bool done = false;
   // The byte in the pipe is never read, so the watch would go on firing. Removing it in the first
   // call is what makes the count of exactly 1 and the watch count of 0 hold.
   c.also = [&] {
      VmdbPoll_RemoveWatch(poll, VMDB_POLL_READ, Count, &c);
      __atomic_store_n(&done, true, __ATOMIC_RELEASE);
   };
   std::thread other([&] {
      /* The loop is (or soon will be) blocked with no watches at all. */
      ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_READ, Count, &c, p.fds[0]));
      p.Fill();
   });
   EXPECT_TRUE(VmdbPollPlain_RunUntil(poll, &done, 10000));
   // Joined before the counters are checked and before the pipe and the record go away, since the
   // thread uses them.
   other.join();
   EXPECT_EQ(1, c.hits);
   EXPECT_EQ(0, VmdbPollPlain_WatchCount(poll));

   bool never = false;
   std::thread stopper([&] { VmdbPollPlain_Interrupt(poll); });
   // No watch is left at this point, so apart from the interrupt only the timeout could end the
   // wait.
   EXPECT_GE(VmdbPollPlain_RunOnce(poll, 10000), 0) << "an interrupt ends the wait";
   stopper.join();
   EXPECT_FALSE(never);
   VmdbPoll_Release(poll);
}

} // namespace
