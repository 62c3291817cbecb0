/*
 * The signal layer: deferred deliveries counted in the handler and handed
 * over from the main loop one at a time, immediate callbacks inside the
 * handler, chaining to the handler that was there before, the unexpected-
 * signal procedure, and misuse.  Dispositions belong to the whole process,
 * so every case runs in a forked child.
 */

#include <gtest/gtest.h>
#include <errno.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "runtimeHooks.h"
#include "sig.h"
#include "sigInt.h"
#include "vthread.h"

namespace {

// Exercises signal delivery from raise to callback, with each case in a forked child whose output
// and way of ending are judged by the parent. Inside a child, CHILD_CHECK prints and counts
// failures, and RunChecked turns the count into an exit status; cases that expect the process to
// stop use RunInChild directly and match its stderr. Callbacks leave their trace in globals such
// as gSeen and gOrder, which live in the child's own copy of memory. Sig_Init comes before any
// Sig_Callback, and a delivery stays open until Sig_Continue.
int gChildFailures;
// A failed EXPECT in a forked child would not reach the parent's gtest state, so failures are
// printed and counted instead. The flush keeps the text even if a signal kills the child later.
#define CHILD_CHECK(cond)                                                  \
   do {                                                                    \
      if (!(cond)) {                                                       \
         printf("line %d: CHECK failed: %s\n", __LINE__, #cond);           \
         fflush(stdout);                                                   \
         gChildFailures++;                                                 \
      }                                                                    \
   } while (0)

// The exit status carries the verdict: 0 when no check failed, 1 otherwise. Using _exit skips the
// exit handlers and static destructors inherited from the test runner, which is why stdout is
// flushed by hand first.
template <typename F>
ChildResult
RunChecked(F body)
{
   return RunInChild([&] {
      gChildFailures = 0;
      body();
      fflush(stdout);
      _exit(gChildFailures == 0 ? 0 : 1);
   });
}

// For cases where a clean exit is the whole answer. Those that also inspect stderr call RunChecked
// and look at the result themselves.
template <typename F>
void
ExpectChildPasses(F body)
{
   ChildResult r = RunChecked(body);
   EXPECT_FALSE(r.timedOut);
   EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out << r.err;
   EXPECT_EQ(0, r.status) << r.out << r.err;
}

size_t
Count(const std::string &hay, const std::string &needle)
{
   size_t n = 0;
   // The search resumes one character after each match, so overlapping matches count too: "aa" is
   // found twice in "aaa".
   for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) {
      n++;
   }
   return n;
}

/* Deliveries seen by a callback, in order. */
std::vector<int> gSeen;

// Leaves out Sig_Continue on purpose, so the signal stays busy. Cases that raise a signal register
// this as deferred; it then runs from SigPoll and not inside the handler, where growing a vector
// would not be async-signal-safe.
void
RecordAndHold(int signo, void *)
{
   gSeen.push_back(signo);   // busy until the test calls Sig_Continue
}

} // namespace

TEST(Sig, DeferredInterruptIsHandedToItsCallbackFromTheMainLoop)
{
   ExpectChildPasses([] {
      VThread_InitThread(VTHREAD_UI_ID, "vaze");
      CHILD_CHECK(Sig_Init());
      struct State {
         GMainLoop *loop;
         int calls = 0;
         bool timedOut = false;
      } state;
      state.loop = g_main_loop_new(NULL, FALSE);
      Sig_Callback(SIGINT, SIG_MODE_DEFERRED,
                   [](int signo, void *data) {
                      State *s = static_cast<State *>(data);
                      if (signo == SIGINT) {
                         s->calls++;
                      }
                      Sig_Continue(signo);
                      g_main_loop_quit(s->loop);
                   },
                   &state);
      raise(SIGINT);
      CHILD_CHECK(state.calls == 0);   // counted by the handler, not yet handed over
      // Bounds the wait at ten seconds: if the delivery is never handed over, the loop still quits
      // and timedOut fails the case.
      g_timeout_add(10000,
                    [](gpointer data) -> gboolean {
                       State *s = static_cast<State *>(data);
                       s->timedOut = true;
                       g_main_loop_quit(s->loop);
                       return G_SOURCE_REMOVE;
                    },
                    &state);
      g_main_loop_run(state.loop);
      CHILD_CHECK(!state.timedOut);
      CHILD_CHECK(state.calls == 1);
      Sig_Exit();
      g_main_loop_unref(state.loop);
   });
}

// Two SIGINT and one SIGUSR1 are pending at the start. The first poll hands over one of each, the
// second none because both are busy, and the third only the remaining SIGINT, since that signal
// alone was continued.
TEST(Sig, BusyCallbackGetsTheNextDeliveryOnlyAfterContinue)
{
   ExpectChildPasses([] {
      Sig_Init();
      gSeen.clear();
      Sig_Callback(SIGINT, SIG_MODE_DEFERRED, RecordAndHold, NULL);
      Sig_Callback(SIGUSR1, SIG_MODE_DEFERRED, RecordAndHold, NULL);
      raise(SIGINT);
      raise(SIGINT);
      raise(SIGUSR1);

      SigPoll();   // the lowest signal first, one delivery per signal while busy
      // The extra parentheses keep the comma inside the braces from splitting the macro argument
      // in two.
      CHILD_CHECK((gSeen == std::vector<int>{SIGINT, SIGUSR1}));
      SigPoll();
      CHILD_CHECK(gSeen.size() == 2);

      Sig_Continue(SIGINT);
      SigPoll();
      CHILD_CHECK((gSeen == std::vector<int>{SIGINT, SIGUSR1, SIGINT}));
      Sig_Continue(SIGINT);
      Sig_Continue(SIGUSR1);
      SigPoll();
      CHILD_CHECK(gSeen.size() == 3);   // nothing left over
   });
}

// Two deliveries are pending when the callback is removed, yet the drop is logged once, not once
// per delivery. After registering again, one raise gives exactly one call, so no old count
// survives.
TEST(Sig, BackToDefaultDropsPendingDeliveries)
{
   ChildResult r = RunChecked([] {
      Sig_Init();
      gSeen.clear();
      Sig_Callback(SIGINT, SIG_MODE_DEFERRED, RecordAndHold, NULL);
      raise(SIGINT);
      raise(SIGINT);
      Sig_Callback(SIGINT, SIG_MODE_DEFAULT, NULL, NULL);
      SigPoll();
      CHILD_CHECK(gSeen.empty());
      // Managed again from scratch.
      Sig_Callback(SIGINT, SIG_MODE_DEFERRED, RecordAndHold, NULL);
      raise(SIGINT);
      SigPoll();
      CHILD_CHECK(gSeen.size() == 1);
   });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(0, r.status) << r.out << r.err;
   EXPECT_EQ(1u, Count(r.err, "Dropping unhandled signal 2.\n")) << r.err;
}

namespace {

// The callback writes to end 1 and the test body reads end 0. write is async-signal-safe, so it
// can report from inside a handler.
int gReapPipe[2];

void
ReapChildren(int signo, void *)
{
   int status;
   // SIGCHLD does not queue: several children ending close together may cause a single delivery.
   // The loop therefore reaps until waitpid returns 0 (children still running) or -1 (none left),
   // writing one byte per child.
   while (waitpid(-1, &status, WNOHANG) > 0) {
      (void)!write(gReapPipe[1], "r", 1);
   }
   Sig_Continue(signo);
}

} // namespace

TEST(Sig, ImmediateChildSignalReapsChildren)
{
   ExpectChildPasses([] {
      VThread_InitThread(VTHREAD_UI_ID, "vaze");
      Sig_Init();
      CHILD_CHECK(pipe(gReapPipe) == 0);
      Sig_Callback(SIGCHLD, SIG_MODE_IMMEDIATE, ReapChildren, NULL);
      const int kChildren = 4;
      for (int i = 0; i < kChildren; i++) {
         pid_t pid = fork();
         if (pid == 0) {
            // Leaves at once so that the forked copy does not run the rest of the case.
            _exit(0);
         }
         CHILD_CHECK(pid > 0);
      }
      int reaped = 0;
      struct pollfd pfd = {gReapPipe[0], POLLIN, 0};
      // Only the timeout makes poll return 0. A result of -1, as when SIGCHLD interrupts the wait,
      // still goes on to the read. One read may return several bytes, so the sum of bytes is
      // compared with kChildren, not the number of reads.
      while (reaped < kChildren && poll(&pfd, 1, 10000) != 0) {
         char buf[16];
         ssize_t n = read(gReapPipe[0], buf, sizeof buf);
         if (n > 0) {
            reaped += (int)n;
         }
      }
      CHILD_CHECK(reaped == kChildren);
      errno = 0;
      CHILD_CHECK(waitpid(-1, NULL, WNOHANG) == -1 && errno == ECHILD);   // no zombies
   });
}

namespace {

// Both handlers append here. raise returns only after the handler has run, so the string is
// complete when the next line compares it.
std::string gOrder;

void
PreviousHandler(int signo)
{
   gOrder += "previous;";
}

void
ImmediateRecord(int signo, void *)
{
   gOrder += "callback;";
   Sig_Continue(signo);
}

} // namespace

TEST(Sig, ChainCallsTheHandlerThatWasThereBefore)
{
   ExpectChildPasses([] {
      // Has to come before the layer takes over the signal, or there would be no earlier handler
      // to chain to.
      signal(SIGUSR2, PreviousHandler);
      Sig_Init();

      Sig_Callback(SIGUSR2, SIG_MODE_IMMEDIATE | SIG_MODE_CHAIN, ImmediateRecord, NULL);
      gOrder.clear();
      raise(SIGUSR2);
      CHILD_CHECK(gOrder == "previous;callback;");

      // The callback must be removed before another is registered; registering over a live one
      // stops the process, as MisuseStopsTheProcess shows.
      Sig_Callback(SIGUSR2, SIG_MODE_DEFAULT, NULL, NULL);
      Sig_Callback(SIGUSR2, SIG_MODE_IMMEDIATE, ImmediateRecord, NULL);
      gOrder.clear();
      raise(SIGUSR2);
      CHILD_CHECK(gOrder == "callback;");

      // Back to default with the chain flag: only the old handler, never
      // the unexpected-signal procedure.
      Sig_Callback(SIGUSR2, SIG_MODE_DEFAULT | SIG_MODE_CHAIN, NULL, NULL);
      gOrder.clear();
      raise(SIGUSR2);
      CHILD_CHECK(gOrder == "previous;");
   });
}

TEST(Sig, IgnoredModeAndBrokenPipeDoNotReachTheHandler)
{
   ExpectChildPasses([] {
      Sig_Init();
      int fds[2];
      CHILD_CHECK(pipe(fds) == 0);
      // With the read end closed, the write below raises SIGPIPE, whose default action would end
      // the child. Getting EPIPE back shows that the signal was ignored.
      close(fds[0]);
      errno = 0;
      CHILD_CHECK(write(fds[1], "x", 1) == -1 && errno == EPIPE);

      Sig_Callback(SIGUSR1, SIG_MODE_IGNORE, NULL, NULL);
      // The default action of SIGUSR1 is termination, so reaching the end of the body is the check
      // here.
      raise(SIGUSR1);
      raise(SIGCHLD);   // ignored from the start
   });
}

TEST(Sig, SecondInitOnlyLogs)
{
   ChildResult r = RunChecked([] {
      CHILD_CHECK(Sig_Init());
      CHILD_CHECK(Sig_Init());
   });
   EXPECT_EQ(0, r.status) << r.out << r.err;
   EXPECT_EQ(1u, Count(r.err, "Sig_Init already initialized \n"));
}

TEST(Sig, MisuseStopsTheProcess)
{
   // The lambdas capture nothing, so they convert to plain function pointers. Each message is
   // matched as a substring of stderr.
   struct Case {
      const char *what;
      void (*body)();
      const char *message;
   } cases[] = {
      {"mode 3", [] {
          Sig_Init();
          Sig_Callback(SIGINT, 3, RecordAndHold, NULL);
       }, "NOT_IMPLEMENTED "},
      {"a second callback over the first", [] {
          Sig_Init();
          Sig_Callback(SIGINT, SIG_MODE_DEFERRED, RecordAndHold, NULL);
          Sig_Callback(SIGINT, SIG_MODE_IMMEDIATE, RecordAndHold, NULL);
       }, "bugNr=5516"},
      {"a signal the layer does not manage", [] {
          Sig_Init();
          Sig_Callback(SIGWINCH, SIG_MODE_DEFERRED, RecordAndHold, NULL);
       }, "bugNr=5516"},
      {"back to default without a callback", [] {
          Sig_Init();
          Sig_Callback(SIGINT, SIG_MODE_DEFAULT, NULL, NULL);
       }, "NOT_REACHED "},
      {"mode out of range", [] {
          Sig_Init();
          Sig_Callback(SIGINT, 6, RecordAndHold, NULL);
       }, "ASSERT "},
      {"signal number out of range", [] {
          Sig_Init();
          Sig_Callback(64, SIG_MODE_DEFERRED, RecordAndHold, NULL);
       }, "ASSERT "},
      {"continue without a delivery", [] {
          Sig_Init();
          Sig_Callback(SIGINT, SIG_MODE_DEFERRED, RecordAndHold, NULL);
          Sig_Continue(SIGINT);
       }, "ASSERT "},
      {"back to default while the callback is busy", [] {
          Sig_Init();
          Sig_Callback(SIGINT, SIG_MODE_DEFERRED, RecordAndHold, NULL);
          raise(SIGINT);
          // The poll hands the delivery over and RecordAndHold never continues it, so the signal
          // is busy. Deliveries that are merely pending may be dropped, as
          // BackToDefaultDropsPendingDeliveries checks.
          SigPoll();
          Sig_Callback(SIGINT, SIG_MODE_DEFAULT, NULL, NULL);
       }, "ASSERT "},
   };
   for (const Case &c : cases) {
      ChildResult r = RunInChild(c.body);
      // Each misuse must end in an ordinary exit with a failure status, not in death by a signal.
      EXPECT_TRUE(r.exited) << c.what;
      EXPECT_NE(0, r.status) << c.what;
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
   }
}

/* ---- The unexpected-signal procedure. ---- */

TEST(Sig, TerminationWithoutCallbackEndsWithTheDefaultAction)
{
   ChildResult r = RunInChild([] {
      Sig_Init();
      raise(SIGTERM);
      printf("survived\n");
      fflush(stdout);
   });
   // The parent must see a death by SIGTERM itself, not an exit code. Empty stdout shows that
   // raise never returned.
   EXPECT_FALSE(r.exited);
   EXPECT_EQ(SIGTERM, r.signal);
   EXPECT_EQ("", r.out);
   std::string want = "Caught signal 15 -- pid ";
   size_t at = r.err.find(want);
   ASSERT_NE(std::string::npos, at) << r.err;
   EXPECT_NE(std::string::npos, r.err.find(" (eip 0x", at)) << r.err;
   EXPECT_EQ(std::string::npos, r.err.find("SIGNAL: ")) << "no context dump for a plain stop";
}

namespace {

// The preference hook takes no context pointer, so the answers it gives are passed through these
// globals.
bool gPrefCoreDump;
bool gPrefLoop;

bool
TestPrefGetBool(bool defaultValue, const char *name)
{
   if (strcmp(name, "signal.coreDump") == 0) {
      return gPrefCoreDump;
   }
   if (strcmp(name, "signal.loop") == 0) {
      return gPrefLoop;
   }
   return defaultValue;
}

// Installs the hook before Sig_Init, so the chosen preferences are in place from the start. The
// zero core limit keeps an aborting child from leaving a core file and gives the "0 kb" line that
// the cases look for.
void
InitWithPrefs(bool coreDump, bool loop)
{
   gPrefCoreDump = coreDump;
   gPrefLoop = loop;
   RuntimeHooks hooks = {};
   hooks.prefGetBool = TestPrefGetBool;
   RuntimeHooks_Install(&hooks);
   struct rlimit noCore = {0, 0};
   setrlimit(RLIMIT_CORE, &noCore);
   VThread_InitThread(VTHREAD_UI_ID, "vaze");
   Sig_Init();
}

} // namespace

TEST(Sig, FaultLogsTheContextAndDumpsCoreInAForkedChild)
{
   ChildResult r = RunInChild([] {
      InitWithPrefs(true, false);
      raise(SIGSEGV);
      printf("survived\n");
      fflush(stdout);
   });
   // The process itself ends at once with a failure status; its forked copy aborts.
   EXPECT_TRUE(r.exited);
   EXPECT_NE(0, r.status) << r.err;
   EXPECT_EQ("", r.out);
   EXPECT_NE(std::string::npos, r.err.find("Caught signal 11 -- pid ")) << r.err;
   // A fault reports its registers in the SIGNAL lines, so the short form with the eip in
   // brackets, used for SIGTERM, must be absent.
   EXPECT_EQ(std::string::npos, r.err.find("(eip")) << r.err;
   EXPECT_NE(std::string::npos, r.err.find("SIGNAL: eip 0x")) << r.err;
   EXPECT_NE(std::string::npos, r.err.find("SIGNAL: eax 0x")) << r.err;
   EXPECT_EQ(8u, Count(r.err, "SIGNAL: stack 0x")) << r.err;
   EXPECT_NE(std::string::npos, r.err.find("Your core dump size limit is 0 kb.\n")) << r.err;
   EXPECT_NE(std::string::npos, r.err.find("Attempting to dump core ...\n")) << r.err;
}

TEST(Sig, CoreDumpChildNeedsNoLog)
{
   ChildResult r = RunInChild([] {
      InitWithPrefs(true, false);
      // Set inside this child, so any copy forked from it later has a pid that differs from the
      // stored one.
      gLogOwner = getpid();
      RuntimeHooks hooks = {};
      hooks.warningV = LogLockedInForkedChildren;
      hooks.logV = LogLockedInForkedChildren;
      RuntimeHooks_Install(&hooks);
      raise(SIGSEGV);
   }, 10000);
   EXPECT_FALSE(r.timedOut) << r.err;
   EXPECT_NE(std::string::npos, r.err.find("Caught signal 11 -- pid ")) << r.err;
   EXPECT_NE(std::string::npos, r.err.find("Your core dump size limit is 0 kb.\n")) << r.err;
   EXPECT_NE(std::string::npos, r.err.find("Attempting to dump core ...\n")) << r.err;
}

TEST(Sig, FaultWithoutCoreDumpOrLoopStops)
{
   ChildResult r = RunInChild([] {
      InitWithPrefs(false, false);
      raise(SIGBUS);
   });
   EXPECT_TRUE(r.exited);
   EXPECT_NE(0, r.status);
   EXPECT_NE(std::string::npos, r.err.find("Caught signal 7 -- pid ")) << r.err;
   EXPECT_NE(std::string::npos, r.err.find("Exiting on unexpected signal.\n")) << r.err;
   // The fragment matches the "Attempting to dump core ..." line, which must not appear with the
   // core dump preference off.
   EXPECT_EQ(std::string::npos, r.err.find("core ...")) << r.err;
}

// Forks by hand because the child is meant to stay alive: the parent has to read its stderr while
// it runs and then end it.
TEST(Sig, FaultWithLoopSetStaysAlive)
{
   int errPipe[2];
   ASSERT_EQ(0, pipe(errPipe));
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      dup2(errPipe[1], STDERR_FILENO);
      close(errPipe[0]);
      InitWithPrefs(false, true);
      raise(SIGSEGV);
      // Reached only if raise returns; the child would then have ended and the waitpid check below
      // would fail.
      _exit(3);
   }
   // With the parent's write end closed, read returns 0 once the child is gone, which ends the
   // loop early.
   close(errPipe[1]);
   std::string err;
   struct timespec start, now;
   clock_gettime(CLOCK_MONOTONIC, &start);
   while (err.find("Looping...\n") == std::string::npos) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > 10) {
         break;
      }
      struct pollfd pfd = {errPipe[0], POLLIN, 0};
      if (poll(&pfd, 1, 1000) == 1) {
         char buf[4096];
         ssize_t n = read(errPipe[0], buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         // The message may arrive split over several reads, so the search runs over everything
         // collected so far.
         err.append(buf, (size_t)n);
      }
   }
   EXPECT_NE(std::string::npos, err.find("Looping...\n")) << err;
   // With WNOHANG, 0 means that the child exists and has not changed state; its pid would mean
   // that it had ended.
   EXPECT_EQ(0, waitpid(pid, NULL, WNOHANG)) << "the looping process ended";
   kill(pid, SIGKILL);
   waitpid(pid, NULL, 0);
   close(errPipe[0]);
}
