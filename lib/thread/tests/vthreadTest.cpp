/*
 * The thread table: registration and names, threads that start and end
 * without taking the process with them, exit hooks, watching, priorities
 * and the misuse that stops the process.  The table belongs to the whole
 * process, so every case runs in a fresh forked child.
 */

#include <gtest/gtest.h>
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "childProcess.h"
#include "runtimeHooks.h"
#include "vthread.h"

namespace {

/* Checks inside the child: a failed one is printed and fails the child. */
int gChildFailures;
// A failed check is only counted, so the body runs on and one child can report several failures.
// The flush comes at once because the code under test may end the process at a later step.
#define CHILD_CHECK(cond)                                                  \
   do {                                                                    \
      if (!(cond)) {                                                       \
         printf("line %d: CHECK failed: %s\n", __LINE__, #cond);           \
         fflush(stdout);                                                   \
         gChildFailures++;                                                 \
      }                                                                    \
   } while (0)

/* Runs `body` in a child and expects it to pass its checks and return. */
template <typename F>
void
ExpectChildPasses(F body)
{
   // Expectations made inside the child would stay in the child's copy of memory, so the verdict
   // travels back as an exit status and the real expectations are made here in the parent.
   ChildResult r = RunInChild([&] {
      gChildFailures = 0;
      body();
      fflush(stdout);
      // _exit skips the exit handlers and static destructors inherited from the parent. It also
      // skips writing out stdio, hence the flush before it.
      _exit(gChildFailures == 0 ? 0 : 1);
   });
   EXPECT_FALSE(r.timedOut);
   EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out << r.err;
   EXPECT_EQ(0, r.status) << r.out << r.err;
}

int32_t
KernelId(void)
{
   // Asks the kernel directly, so the expected id does not come from the code being tested.
   return (int32_t)syscall(SYS_gettid);
}

/* Ends when a byte arrives on (or the writer closes) `fd`, bounded. */
bool
WaitReadable(int fd)
{
   // The limit is 10000 ms, ten seconds. A closed writer counts as an event even though only
   // POLLIN is requested; a timeout gives 0 and an error -1, and both read as false.
   struct pollfd pfd = {fd, POLLIN, 0};
   return poll(&pfd, 1, 10000) == 1;
}

void
DropToNobody(void)
{
   // The groups must go first: once the user ids are changed, the process may no longer change its
   // groups. Setting the real, effective and saved ids together leaves none to switch back to.
   setgroups(0, NULL);
   setresgid(65534, 65534, 65534);
   setresuid(65534, 65534, 65534);
}

} // namespace

TEST(VThread, MainThreadOfTheConsoleIsTwoNamedVaze)
{
   ExpectChildPasses([] {
      // Asked before registration on purpose: VThreadInitOnce, run by the first registration, is
      // what installs the table's name lookup.
      CHILD_CHECK(std::string("unknown thread") == VThread_CurName());
      VThread_InitThread(VTHREAD_UI_ID, "vaze");
      CHILD_CHECK(VThread_CurrentID() == 2);
      CHILD_CHECK(std::string("vaze") == VThread_CurName());
      CHILD_CHECK(VThread_GetSystemId(2) == KernelId());

      // A thread the table does not know: no id, and a name that is not a panic.
      std::thread([] {
         // The thread-local slot holds the id plus one, so an empty slot (0) means unregistered
         // and cannot be mistaken for id 0.
         CHILD_CHECK(VThread_CurrentID() == VTHREAD_INVALID_ID);
         CHILD_CHECK(std::string("unknown thread") == VThread_CurName());
      }).join();
   });
}

namespace {

// Filled in by the worker and read by its creator after the join, so it must outlive the thread.
// The defaults are values a good run does not leave behind: -2 is neither a table index nor the
// invalid id.
struct Started {
   VThreadID id = -2;
   std::string name;
   int32_t systemId = 0;
   bool interruptBlocked = false;
   bool faultsOpen = false;
};

void
RecordStart(void *arg)
{
   Started *s = static_cast<Started *>(arg);
   s->id = VThread_CurrentID();
   s->name = VThread_CurName();
   s->systemId = KernelId();
   sigset_t mask;
   // With a NULL set nothing is changed; the call only reads the current mask.
   pthread_sigmask(SIG_BLOCK, NULL, &mask);
   s->interruptBlocked = sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) &&
                         sigismember(&mask, SIGCHLD) && sigismember(&mask, SIGUSR1);
   s->faultsOpen = !sigismember(&mask, SIGSEGV) && !sigismember(&mask, SIGBUS) &&
                   !sigismember(&mask, SIGFPE) && !sigismember(&mask, SIGILL);
}

} // namespace

TEST(VThread, CreatedThreadRunsAndEndsWithoutEndingTheProcess)
{
   ExpectChildPasses([] {
      VThread_InitThread(VTHREAD_UI_ID, "vaze");
      Started first;
      // Passing -1 asks for a dynamic id. The search starts at gAllocHint and takes the first free
      // entry, expected to be 4.
      VThreadID id = VThread_CreateThread(RecordStart, &first, -1, "worker");
      CHILD_CHECK(id == 4);
      VThread_DestroyThread(id);   // joins: the thread has ended
      CHILD_CHECK(first.id == 4);
      CHILD_CHECK(first.name == "worker");
      CHILD_CHECK(first.systemId != 0 && first.systemId != KernelId());
      // The worker's signal set-up: asynchronous signals go to the main
      // thread, a fault in the worker still reaches the handler.
      CHILD_CHECK(first.interruptBlocked);
      CHILD_CHECK(first.faultsOpen);
      CHILD_CHECK(VThread_CurrentID() == 2);

      // The dynamic id went back: the next thread gets it again.
      Started second;
      // VThread_DestroyThread wiped the dynamic entry and the search always starts from the same
      // place, so 4 is the first free id again.
      id = VThread_CreateThread(RecordStart, &second, -1, "again");
      CHILD_CHECK(id == 4);
      VThread_DestroyThread(id);
      CHILD_CHECK(second.name == "again");
   });
}

TEST(VThread, CreatedThreadWithoutRegisteredMainThreadEndsAlone)
{
   ExpectChildPasses([] {
      Started s;
      // VThread_CreateThread does the module's set-up itself, so an unregistered caller may use
      // it; the new entry's parent is then the invalid id.
      VThreadID id = VThread_CreateThread(RecordStart, &s, -1, "lonely");
      CHILD_CHECK(id == 4);
      VThread_DestroyThread(id);
      CHILD_CHECK(s.id == 4);
      // The creation made the thread-local key, so this returns the invalid id instead of stopping
      // on the assertion for a missing key.
      CHILD_CHECK(VThread_CurrentID() == VTHREAD_INVALID_ID);
   });
}

TEST(VThread, NamesAreCutToThirtyOneCharacters)
{
   struct Case {
      std::string given, stored;
   } cases[] = {
      {"", "unknown thread"},
      {"short", "short"},
      {std::string(31, 'a'), std::string(31, 'a')},
      {std::string(32, 'b'), std::string(31, 'b')},
      {std::string(40, 'c'), std::string(31, 'c')},
   };
   // Each case needs a fresh table, because VThread_InitThread insists that the entry has no name
   // yet. Both ways of naming a thread are tried, registration and creation.
   for (const Case &c : cases) {
      ExpectChildPasses([&] {
         VThread_InitThread(0, c.given.c_str());
         if (VThread_CurName() != c.stored) {
            printf("name \"%s\" stored as \"%s\"\n", c.given.c_str(), VThread_CurName());
            gChildFailures++;
         }
         Started s;
         VThreadID id = VThread_CreateThread(RecordStart, &s, -1, c.given.c_str());
         VThread_DestroyThread(id);
         CHILD_CHECK(s.name == c.stored);
      });
   }
}

namespace {

int gHookRuns;

void
HookThatExitsAgain(unsigned count)
{
   gHookRuns++;
   // The first exit raised exitCount to 1 and called this hook. This call raises it to 2, skips
   // the hook and ends the thread, so control does not come back here.
   VThread_ExitThread(true);   // a second exit from the hook must not re-run it
}

void
SetHookAndReturn(void *)
{
   // The hook goes into the caller's own entry, so the worker has to set it itself. Returning from
   // here makes VThreadStart call VThread_ExitThread(true), which runs it.
   VThread_SetExitHook(HookThatExitsAgain);
}

} // namespace

TEST(VThread, ExitFromWithinTheExitHookRunsTheHookOnce)
{
   ExpectChildPasses([] {
      VThread_InitThread(VTHREAD_UI_ID, "vaze");
      gHookRuns = 0;
      VThreadID id = VThread_CreateThread(SetHookAndReturn, NULL, -1, "hooked");
      VThread_DestroyThread(id);
      CHILD_CHECK(gHookRuns == 1);
   });
}

TEST(VThread, InitialThreadExitEndsTheProcessWithItsStatus)
{
   struct Case {
      bool clean;
      int status;
   } cases[] = {{true, 0}, {false, 1}};
   for (const Case &c : cases) {
      ChildResult r = RunInChild([&] {
         VThread_InitThread(VTHREAD_UI_ID, "vaze");
         VThread_SetExitHook([](unsigned) { printf("hook\n"); fflush(stdout); });
         // On the initial thread this ends in exit() rather than pthread_exit(), so the status
         // becomes the child's own: 0 for clean, 1 otherwise. The hook runs in both cases.
         VThread_ExitThread(c.clean);
      });
      EXPECT_TRUE(r.exited) << c.clean;
      EXPECT_EQ(c.status, r.status) << c.clean;
      EXPECT_EQ("hook\n", r.out) << c.clean;
   }
}

namespace {

void
BlockForever(void *)
{
   for (;;) {
      // Waits on nothing without a time limit. poll is a cancellation point, which VThread_Kill
      // depends on; the loop resumes the wait if a signal interrupts it.
      poll(NULL, 0, -1);
   }
}

} // namespace

namespace {

struct ExitOrder {
   int fd;
   bool clean;
};

void
ExitWhenTold(void *arg)
{
   ExitOrder *order = static_cast<ExitOrder *>(arg);
   // The result is ignored: after a timeout the thread exits too, so a test that goes wrong does
   // not leave it waiting forever.
   WaitReadable(order->fd);
   VThread_ExitThread(order->clean);
}

} // namespace

TEST(VThread, WatchedThreadThatDiesIsNoticedUnlessItEndedCleanly)
{
   ChildResult r = RunInChild([] {
      gChildFailures = 0;
      VThread_InitThread(VTHREAD_UI_ID, "vaze");

      // A clean end takes the thread out of watching.
      int go[2];
      CHILD_CHECK(pipe(go) == 0);
      ExitOrder clean = {go[0], true};
      VThreadID id = VThread_CreateThread(ExitWhenTold, &clean, -1, "tidy");
      // Creation made the caller the parent of this thread, and VThread_CheckWatched looks only at
      // the caller's parent and children.
      VThread_SetWatched(id, true);
      CHILD_CHECK(VThread_CheckWatched());
      // Closing the write end wakes the worker. Until then it is held in poll, so the check above
      // surely finds it alive.
      close(go[1]);
      VThread_DestroyThread(id);   // joins; a still-watched entry would stop us here
      CHILD_CHECK(VThread_CheckWatched());

      // An unclean end leaves it watched: the parent notices.
      CHILD_CHECK(pipe(go) == 0);
      ExitOrder unclean = {go[0], false};
      id = VThread_CreateThread(ExitWhenTold, &unclean, -1, "sloppy");
      VThread_SetWatched(id, true);
      CHILD_CHECK(VThread_CheckWatched());
      CHILD_CHECK(VThread_ExitIfWatchedDied());
      close(go[1]);
      bool noticed = false;
      // The thread cannot be joined first, since VThread_DestroyThread refuses a watched entry. So
      // this polls until the exiting flag shows, with a bound that turns a missed death into a
      // failed check.
      for (int i = 0; i < 10000000 && !noticed; i++) {
         noticed = !VThread_CheckWatched();
         sched_yield();
      }
      CHILD_CHECK(noticed);
      fflush(stdout);
      _exit(gChildFailures == 0 ? 0 : 1);
   });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(0, r.status) << r.out << r.err;
   EXPECT_EQ(std::string::npos, r.err.find("\"tidy\" died"));
   EXPECT_NE(std::string::npos, r.err.find("VTHREAD watched thread 4 \"sloppy\" died\n")) << r.err;
}

TEST(VThread, MainThreadEndsWhenAWatchedRelativeDied)
{
   ChildResult r = RunInChild([] {
      VThread_InitThread(VTHREAD_UI_ID, "vaze");
      VThreadID id = VThread_AllocateID();
      VThread_SetParent(id, VTHREAD_UI_ID);
      VThread_SetWatched(id, true);
      // The number lies above the process ids Linux hands out, so kill() reports ESRCH and the
      // entry counts as dead. VThread_ExitIfWatchedDied then exits with status 1 and the printf is
      // not reached.
      VThread_SetSystemId(id, 0x7ffffff0);   // no such process
      VThread_ExitIfWatchedDied();
      printf("still here\n");
   });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(1, r.status);
   EXPECT_EQ("", r.out);
   EXPECT_NE(std::string::npos, r.err.find("VTHREAD watched thread 4 \"\" died\n")) << r.err;
}

TEST(VThread, KillEndsOneThreadAndTheProcessGoesOn)
{
   ExpectChildPasses([] {
      VThread_InitThread(VTHREAD_UI_ID, "vaze");
      VThreadID id = VThread_CreateThread(BlockForever, NULL, -1, "stuck");
      CHILD_CHECK(VThread_Continue(id) == 0);
      CHILD_CHECK(VThread_Kill(id));
      // VThread_Kill has already joined the thread and cleared hasHandle, so this does not join a
      // second time; it only resets the entry.
      VThread_DestroyThread(id);
      CHILD_CHECK(VThread_CurrentID() == 2);
   });
}

TEST(VThread, PriorityFollowsTheBoostCounters)
{
   // The deltas add up from step to step. The counters go (1,0,0), (1,1,0), (1,1,1), (1,1,0),
   // (0,1,0), (1,0,0). The fifth step gives 0 although the second counter is still 1, because
   // nothing counts while the first is not positive.
   struct Step {
      int d1, d2, d3;
      int offset;
   } steps[] = {
      {1, 0, 0, -10},
      {0, 1, 0, -15},
      {0, 0, 1, -19},
      {0, 0, -1, -15},
      {-1, 0, 0, 0},
      {1, -1, 0, -10},
   };
   ExpectChildPasses([&] {
      // Root may lower the nice value; the base is whatever the child has.
      VThread_InitThread(VTHREAD_UI_ID, "vaze");
      errno = 0;
      // Must be read before the first step changes it. The kernel stops at -20, so the -19 step
      // can match only for a base of -1 or more.
      int base = getpriority(PRIO_PROCESS, 0);
      for (const Step &s : steps) {
         bool ok = VThread_AdjustPriority(VTHREAD_UI_ID, s.d1, s.d2, s.d3);
         int now = getpriority(PRIO_PROCESS, 0);
         if (!ok || now != base + s.offset) {
            printf("deltas (%d,%d,%d): ok=%d nice=%d, want %d\n", s.d1, s.d2, s.d3, ok, now,
                   base + s.offset);
            gChildFailures++;
         }
      }
   });
}

TEST(VThread, UnprivilegedPriorityRaiseFailsAndSaysWhy)
{
   ChildResult r = RunInChild([] {
      DropToNobody();
      VThread_InitThread(VTHREAD_UI_ID, "vaze");
      errno = 0;
      bool ok = VThread_AdjustPriority(VTHREAD_UI_ID, 1, 0, 0);
      // Saved before printf, which may change errno. VThreadApplyPriority puts the setpriority
      // error back after logging it.
      int err = errno;
      printf("%d %d\n", ok, err == EACCES || err == EPERM);
      // The counters moved regardless: taking them back applies nothing new.
      printf("%d\n", VThread_AdjustPriority(VTHREAD_UI_ID, -1, 0, 0));
      fflush(stdout);
   });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ("0 1\n1\n", r.out);
   EXPECT_NE(std::string::npos, r.err.find("VTHREAD setpriority failed: ")) << r.err;
}

TEST(VThread, MisuseStopsTheProcess)
{
   struct Case {
      const char *what;
      void (*body)();
      const char *message;
   } cases[] = {
      {"id asked before any thread registered", [] { VThread_CurrentID(); }, "ASSERT "},
      {"fixed id registered twice", [] {
          VThread_InitThread(1, "one");
          VThread_InitThread(1, "again");
       }, "ASSERT "},
      {"id out of range", [] { VThread_InitThread(VTHREAD_MAX_THREADS, "big"); }, "ASSERT "},
      {"releasing the caller's own id", [] {
          VThread_InitThread(VTHREAD_UI_ID, "vaze");
          // The caller must be registered first, because the own-id check is made only once the
          // thread-local key exists.
          VThread_ReleaseID(VTHREAD_UI_ID);
       }, "ASSERT "},
      {"replacing an exit hook", [] {
          VThread_InitThread(VTHREAD_UI_ID, "vaze");
          VThread_SetExitHook([](unsigned) {});
          // Two lambdas are two different functions. Setting the same hook again, or NULL, would
          // be accepted.
          VThread_SetExitHook([](unsigned) {});
       }, "NOT_IMPLEMENTED "},
      {"running out of ids", [] {
          // The search starts above 0, so fewer than VTHREAD_MAX_THREADS ids can be had and the
          // loop is sure to ask for one too many.
          for (int i = 0; i < VTHREAD_MAX_THREADS; i++) {
             VThread_AllocateID();
          }
       }, "bugNr="},
      {"destroying a watched thread", [] {
          VThreadID id = VThread_AllocateID();
          VThread_SetWatched(id, true);
          // No thread was started on this id, so there is nothing to join and the call goes on to
          // the assertion that the entry is unwatched.
          VThread_DestroyThread(id);
       }, "ASSERT "},
      {"starting a thread half-privileged", [] {
          // Real user nobody, effective root: a set-user-id start-up path.
          setresuid(65534, 0, 0);
          VThread_CreateThread([](void *) {}, NULL, -1, "half");
       }, "ASSERT "},
   };
   for (const Case &c : cases) {
      ChildResult r = RunInChild(c.body);
      EXPECT_TRUE(r.exited) << c.what;
      EXPECT_NE(0, r.status) << c.what;
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
   }
}

TEST(VThread, TimesAreReported)
{
   ExpectChildPasses([] {
      VThread_InitThread(VTHREAD_UI_ID, "vaze");
      // Each starts at 2^31, just outside the accepted range, so a value that is not written fails
      // the check below.
      uint32_t sys = 1u << 31, user = 1u << 31, elapsed = 1u << 31;
      CHILD_CHECK(VThread_GetTimes(&sys, &user, &elapsed));
      // A fresh child has used far less than 24 days of anything.
      CHILD_CHECK(sys < (1u << 31) && user < (1u << 31) && elapsed < (1u << 31));
   });
}
