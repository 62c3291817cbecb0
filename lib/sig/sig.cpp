/*
 * sig.cpp --
 *
 *    One handler for every managed signal, the per-signal records that say
 *    what a delivery does, the main-loop poll that hands deferred deliveries
 *    to their callbacks, and the unexpected-signal procedure that reports a
 *    crash and dumps core.
 *
 *    The records are shared between the handler and the main loop.  Counts
 *    and busy flags change with atomic operations, and every change outside
 *    the handler happens with the handled signals blocked on that thread, so
 *    the handler never sees a half-made change of its own thread.
 */

#include <errno.h>
#include <glib.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include "err.h"
#include "id.h"
#include "panic.h"
#include "sig.h"
#include "sigInt.h"
#include "util.h"
#include "vthread.h"

namespace {

struct SigRecord {
   int mode;              // 0 while the signal is not managed
   bool chain;
   int pending;           // deferred deliveries not yet handed over (atomic)
   int busy;              // handed over, Sig_Continue not yet called (atomic)
   SigCallbackFunc callback;
   void *data;
   struct sigaction previous;   // the disposition before Sig_Init
};

SigRecord gRecords[SIG_MAX_SIGNAL + 1];
int gTotalPending;        // sum of the pending counts (atomic)
bool gInitialized;
bool gCoreDump = true;    // "signal.coreDump"
bool gLoop = false;       // "signal.loop"
guint gPollId;
int gUnexpectedDepth;     // nesting of the unexpected-signal procedure

const int kDefaultModeSignals[] = {
   SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
   SIGALRM, SIGTERM, SIGSTKFLT, SIGTSTP, SIGURG, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGIO,
};
const int kSystemIgnoredSignals[] = {SIGPIPE, SIGTTIN, SIGTTOU};
/* Signals a thread raises on itself when it faults: never held back. */
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

const int kPollIntervalMs = 100;
const int kBugRegisterOverCallback = 5516;

bool
Contains(const int *list, size_t count, int signo)
{
   for (size_t i = 0; i < count; i++) {
      if (list[i] == signo) {
         return true;
      }
   }
   return false;
}

void
SigHandledSet(sigset_t *set)
{
   /* The layer handles every signal. */
   sigfillset(set);
}

[[noreturn]] void
SigMaskFailed(int err)
{
   Warning("SIG sigprocmask failed: %s\n", Err_Errno2String(err));
   NOT_IMPLEMENTED();
}

[[noreturn]] void
SigActionFailed(int signo)
{
   Warning("SIG sigaction failed on signal %d: %s\n", signo, Err_ErrString());
   NOT_IMPLEMENTED();
}

void
SigUnblockOne(int signo, sigset_t *oldMask)
{
   sigset_t one;
   sigemptyset(&one);
   sigaddset(&one, signo);
   int err = pthread_sigmask(SIG_UNBLOCK, &one, oldMask);
   if (err != 0) {
      SigMaskFailed(err);
   }
}

bool
SigIsFunction(const struct sigaction *sa)
{
   return sa->sa_handler != SIG_DFL && sa->sa_handler != SIG_IGN;
}

void
SigCallPrevious(int signo, siginfo_t *info, void *context)
{
   const struct sigaction *prev = &gRecords[signo].previous;
   if (prev->sa_flags & SA_SIGINFO) {
      prev->sa_sigaction(signo, info, context);
   } else {
      prev->sa_handler(signo);
   }
}

/*
 * Delivers `signo` with its default action to this thread: the handler
 * blocks every signal, so it stays pending until the one unblock below.
 * The signal goes to this thread alone; sent to the process, another thread
 * could take it while this one waits.
 */
void
SigRaiseDefault(int signo)
{
   struct sigaction dfl, prev;
   memset(&dfl, 0, sizeof dfl);
   dfl.sa_handler = SIG_DFL;
   sigemptyset(&dfl.sa_mask);
   if (sigaction(signo, &dfl, &prev) != 0) {
      SigActionFailed(signo);
   }
   raise(signo);
   sigset_t oldMask;
   SigUnblockOne(signo, &oldMask);
   Sig_SetMask(&oldMask);
   if (sigaction(signo, &prev, NULL) != 0) {
      SigActionFailed(signo);
   }
}

[[noreturn]] void
SigCoreDump(int signo)
{
   pid_t pid = fork();
   if (pid < 0) {
      Log("SigCoreDump: fork failed %d\n", errno);
   } else if (pid > 0) {
      /*
       * The parent ends at once, with a failure status: it crashed, and
       * whoever waits for it must not take the crash for success.  Only the initial thread
       * takes the thread library's exit, which ends the process there; a
       * faulting worker must not leave the rest of a crashed process
       * running, so it ends the process directly.
       */
      if (getpid() == Util_GetCurrentThreadId()) {
         VThread_ExitThread(false);
      }
      _exit(1);
   }

   /*
    * The child of a crashed process: only write(2) from here on, since
    * another thread may have held the log's or the allocator's lock at the
    * fork, and nothing of it would ever be released here.
    */
   Id_SetRESUid((uid_t)-1, getuid(), (uid_t)-1);
   const char *word;
   struct rlimit64 limit;
   if (getrlimit64(RLIMIT_CORE, &limit) != 0) {
      Util_WriteStderrSafe("Unable to get core dump limit: ", Util_ErrnoTextSafe(errno), ".\n",
                           NULL);
      word = "Attempting to dump";
   } else if (limit.rlim_cur != RLIM64_INFINITY) {
      char kb[21];
      Util_WriteStderrSafe("Your core dump size limit is ",
                           Util_FormatDecimalSafe(limit.rlim_cur / 1024, kb), " kb.\n", NULL);
      word = "Attempting to dump";
   } else {
      word = "Dumping";
   }
   Util_WriteStderrSafe(word, " core ...\n", NULL);
   SigRaiseDefault(SIGABRT);
   Util_WriteStderrSafe("SigCoreDump: the abort did not end the process\n", NULL);
   _exit(1);
}

struct SigContextRegs {
   unsigned long ip, sp, bp, ax, bx, cx, dx, si, di;
};

SigContextRegs
SigReadContext(void *context)
{
   SigContextRegs regs = {};
#if defined(__x86_64__)
   if (context != NULL) {
      const greg_t *g = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
      regs.ip = (unsigned long)g[REG_RIP];
      regs.sp = (unsigned long)g[REG_RSP];
      regs.bp = (unsigned long)g[REG_RBP];
      regs.ax = (unsigned long)g[REG_RAX];
      regs.bx = (unsigned long)g[REG_RBX];
      regs.cx = (unsigned long)g[REG_RCX];
      regs.dx = (unsigned long)g[REG_RDX];
      regs.si = (unsigned long)g[REG_RSI];
      regs.di = (unsigned long)g[REG_RDI];
   }
#elif defined(__i386__)
   if (context != NULL) {
      const greg_t *g = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
      regs.ip = (unsigned long)g[REG_EIP];
      regs.sp = (unsigned long)g[REG_ESP];
      regs.bp = (unsigned long)g[REG_EBP];
      regs.ax = (unsigned long)g[REG_EAX];
      regs.bx = (unsigned long)g[REG_EBX];
      regs.cx = (unsigned long)g[REG_ECX];
      regs.dx = (unsigned long)g[REG_EDX];
      regs.si = (unsigned long)g[REG_ESI];
      regs.di = (unsigned long)g[REG_EDI];
   }
#endif
   return regs;
}

/*
 * The words above the interrupted stack pointer belong to live frames of
 * the interrupted code; the address sanitizer would call some of them red
 * zones, so this read is not instrumented.
 */
__attribute__((no_sanitize("address"))) void
SigLogStack(unsigned long sp)
{
   if (sp == 0) {
      return;
   }
   for (int line = 0; line < 8; line++) {
      const volatile uint32_t *w = (const volatile uint32_t *)(sp + 16UL * line);
      Log("SIGNAL: stack %p : 0x%08x 0x%08x 0x%08x 0x%08x\n", (const void *)w,
          w[0], w[1], w[2], w[3]);
   }
}

bool
SigIsStopOrEnd(int signo)
{
   return signo == SIGHUP || signo == SIGINT || signo == SIGTERM || signo == SIGTSTP;
}

void
SigUnexpected(int signo, void *context)
{
   bool wasRoot = geteuid() == 0;
   Id_SetRESUid((uid_t)-1, getuid(), (uid_t)-1);

   SigContextRegs regs = SigReadContext(context);
   gUnexpectedDepth++;
   if (gUnexpectedDepth == 2) {
      Panic("Loop on signal %d -- pid %d at 0x%08lx.\n", signo, (int)getpid(), regs.ip);
   }
   if (gUnexpectedDepth > 2) {
      exit(1);
   }

   if (SigIsStopOrEnd(signo)) {
      Warning("Caught signal %d -- pid %d (eip 0x%08lx)\n", signo, (int)getpid(), regs.ip);
   } else {
      Warning("Caught signal %d -- pid %d\n", signo, (int)getpid());
      Log("SIGNAL: eip 0x%lx esp 0x%lx ebp 0x%lx\n", regs.ip, regs.sp, regs.bp);
      Log("SIGNAL: eax 0x%lx ebx 0x%lx ecx 0x%lx edx 0x%lx esi 0x%lx edi 0x%lx\n",
          regs.ax, regs.bx, regs.cx, regs.dx, regs.si, regs.di);
      SigLogStack(regs.sp);
      Util_Backtrace(0);
   }

   if (SigIsStopOrEnd(signo)) {
      SigRaiseDefault(signo);
      // Still here: it was a stop, and a SIGCONT woke the process.
      Id_SetRESUid((uid_t)-1, wasRoot ? 0 : getuid(), (uid_t)-1);
      gUnexpectedDepth = 0;
      return;
   }

   sigset_t all;
   sigfillset(&all);
   pthread_sigmask(SIG_BLOCK, &all, NULL);
   for (int s = 1; s <= SIG_MAX_SIGNAL; s++) {
      struct sigaction cur;
      if (sigaction(s, NULL, &cur) == 0 && cur.sa_handler != SIG_IGN) {
         struct sigaction dfl;
         memset(&dfl, 0, sizeof dfl);
         dfl.sa_handler = SIG_DFL;
         sigaction(s, &dfl, NULL);   // some numbers belong to the C library
      }
   }
   sigset_t profOnly;
   sigemptyset(&profOnly);
   sigaddset(&profOnly, SIGPROF);
   pthread_sigmask(SIG_SETMASK, &profOnly, NULL);

   if (gCoreDump) {
      SigCoreDump(signo);
   }
   if (gLoop) {
      Warning("Looping...\n");
      for (;;) {
         pause();
      }
   }
   Panic("Exiting on unexpected signal.\n");
}

void
SigHandler(int signo, siginfo_t *info, void *context)
{
   int savedErrno = errno;
   ASSERT(signo >= 1 && signo <= SIG_MAX_SIGNAL);
   SigRecord *r = &gRecords[signo];

   switch (r->mode) {
   case SIG_MODE_DEFAULT:
      if (r->chain) {
         if (SigIsFunction(&r->previous)) {
            SigCallPrevious(signo, info, context);
         }
      } else {
         SigUnexpected(signo, context);
      }
      break;
   case SIG_MODE_DEFERRED:
      __atomic_add_fetch(&r->pending, 1, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&gTotalPending, 1, __ATOMIC_SEQ_CST);
      break;
   case SIG_MODE_IMMEDIATE:
      if (r->chain && SigIsFunction(&r->previous)) {
         SigCallPrevious(signo, info, context);
      }
      __atomic_store_n(&r->busy, 1, __ATOMIC_SEQ_CST);
      r->callback(signo, r->data);
      break;
   case SIG_MODE_IGNORE:
      break;
   default:
      NOT_REACHED();
   }
   errno = savedErrno;
}

gboolean
SigPollSource(gpointer)
{
   SigPoll();
   return G_SOURCE_CONTINUE;
}

} // namespace

void
SigPoll(void)
{
   int total = __atomic_load_n(&gTotalPending, __ATOMIC_SEQ_CST);
   ASSERT(total >= 0);
   if (total == 0) {
      return;
   }
   for (;;) {
      sigset_t oldMask;
      Sig_Block(&oldMask);
      int signo;
      for (signo = 1; signo <= SIG_MAX_SIGNAL; signo++) {
         SigRecord *r = &gRecords[signo];
         if (__atomic_load_n(&r->pending, __ATOMIC_SEQ_CST) >= 1 &&
             !__atomic_load_n(&r->busy, __ATOMIC_SEQ_CST)) {
            break;
         }
      }
      if (signo > SIG_MAX_SIGNAL) {
         Sig_SetMask(&oldMask);
         return;
      }
      SigRecord *r = &gRecords[signo];
      __atomic_sub_fetch(&gTotalPending, 1, __ATOMIC_SEQ_CST);
      __atomic_sub_fetch(&r->pending, 1, __ATOMIC_SEQ_CST);
      __atomic_store_n(&r->busy, 1, __ATOMIC_SEQ_CST);
      SigCallbackFunc callback = r->callback;
      void *data = r->data;
      Sig_SetMask(&oldMask);
      callback(signo, data);
   }
}

bool
Sig_Init(void)
{
   if (gInitialized) {
      Log("Sig_Init already initialized \n");
      return true;
   }
   gCoreDump = Preference_GetBool(true, "signal.coreDump");
   gLoop = Preference_GetBool(false, "signal.loop");

   sigset_t oldMask;
   Sig_Block(&oldMask);
   for (int signo = 1; signo <= SIG_MAX_SIGNAL; signo++) {
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      int mode;
      if (Contains(kDefaultModeSignals, G_N_ELEMENTS(kDefaultModeSignals), signo)) {
         mode = SIG_MODE_DEFAULT;
      } else if (signo == SIGCHLD) {
         mode = SIG_MODE_IGNORE;
      } else if (Contains(kSystemIgnoredSignals, G_N_ELEMENTS(kSystemIgnoredSignals), signo)) {
         sa.sa_handler = SIG_IGN;
         if (sigaction(signo, &sa, NULL) != 0) {
            SigActionFailed(signo);
         }
         continue;
      } else {
         continue;
      }
      sa.sa_sigaction = SigHandler;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      sigfillset(&sa.sa_mask);
      if (sigaction(signo, &sa, &gRecords[signo].previous) != 0) {
         SigActionFailed(signo);
      }
      gRecords[signo].mode = mode;
   }
   Sig_SetMask(&oldMask);

   gPollId = g_timeout_add(kPollIntervalMs, SigPollSource, NULL);
   gInitialized = true;
   return true;
}

void
Sig_Exit(void)
{
   if (gPollId != 0) {
      g_source_remove(gPollId);
      gPollId = 0;
   }
}

void
Sig_Callback(int signo, int mode, SigCallbackFunc callback, void *data)
{
   ASSERT(signo >= 1 && signo <= SIG_MAX_SIGNAL);
   SigRecord *r = &gRecords[signo];
   int m = mode & 0xf;

   if (m == SIG_MODE_DEFAULT) {
      if (r->mode != SIG_MODE_DEFERRED && r->mode != SIG_MODE_IMMEDIATE) {
         NOT_REACHED();
      }
      if (r->mode == SIG_MODE_DEFERRED) {
         sigset_t oldMask;
         Sig_Block(&oldMask);
         int pending = __atomic_exchange_n(&r->pending, 0, __ATOMIC_SEQ_CST);
         if (pending > 0) {
            Warning("Dropping unhandled signal %d.\n", signo);
            __atomic_sub_fetch(&gTotalPending, pending, __ATOMIC_SEQ_CST);
         }
         Sig_SetMask(&oldMask);
      }
      callback = NULL;
      data = NULL;
   } else {
      ASSERT(m >= SIG_MODE_DEFERRED && m <= SIG_MODE_IGNORE);
      ASSERT_BUG(kBugRegisterOverCallback,
                 r->mode == SIG_MODE_DEFAULT || r->mode == SIG_MODE_IGNORE);
      if (m == 3) {
         NOT_IMPLEMENTED();
      }
   }

   sigset_t oldMask;
   Sig_Block(&oldMask);
   ASSERT(__atomic_load_n(&r->pending, __ATOMIC_SEQ_CST) == 0);
   ASSERT(!__atomic_load_n(&r->busy, __ATOMIC_SEQ_CST));
   r->mode = m;
   r->chain = (mode & SIG_MODE_CHAIN) != 0;
   r->callback = callback;
   r->data = data;
   Sig_SetMask(&oldMask);
}

void
Sig_Continue(int signo)
{
   ASSERT(signo >= 1 && signo <= SIG_MAX_SIGNAL);
   ASSERT(__atomic_load_n(&gRecords[signo].busy, __ATOMIC_SEQ_CST));
   __atomic_store_n(&gRecords[signo].busy, 0, __ATOMIC_SEQ_CST);
}

int
Sig_Block(sigset_t *oldMask)
{
   sigset_t handled;
   SigHandledSet(&handled);
   int err = pthread_sigmask(SIG_BLOCK, &handled, oldMask);
   if (err != 0) {
      SigMaskFailed(err);
   }
   return 0;
}

void
Sig_SetMask(const sigset_t *mask)
{
   int err = pthread_sigmask(SIG_SETMASK, mask, NULL);
   if (err != 0) {
      SigMaskFailed(err);
   }
}

void
Sig_ForceSig(void)
{
   sigset_t set;
   SigHandledSet(&set);
   for (int signo : kFaultSignals) {
      sigdelset(&set, signo);
   }
   int err = pthread_sigmask(SIG_BLOCK, &set, NULL);
   if (err != 0) {
      SigMaskFailed(err);
   }
}
