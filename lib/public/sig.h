/*
 * sig.h --
 *
 *    The process's signal layer.  One handler serves every signal the
 *    process manages; what a delivery does is chosen per signal:
 *
 *      SIG_MODE_DEFAULT    the unexpected-signal procedure (log the machine
 *                          context, then dump core, loop or stop); with
 *                          SIG_MODE_CHAIN, the handler installed before
 *                          Sig_Init instead, when that was a function
 *      SIG_MODE_DEFERRED   the handler only counts the delivery; the main
 *                          loop hands deliveries to the callback, one at a
 *                          time, every 100 ms
 *      SIG_MODE_IMMEDIATE  the callback runs inside the handler (chained
 *                          after the previous handler with SIG_MODE_CHAIN)
 *      SIG_MODE_IGNORE     nothing
 *
 *    A callback that was handed a signal keeps it busy until it calls
 *    Sig_Continue; deliveries meanwhile are counted, not lost.  Immediate
 *    callbacks run in a signal handler and must do only what is safe there.
 *
 *    Sig_Init installs the handler once per process: mode DEFAULT for
 *    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGUSR1,
 *    SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGTSTP, SIGURG, SIGXCPU,
 *    SIGXFSZ, SIGVTALRM and SIGIO; mode IGNORE for SIGCHLD; SIGPIPE, SIGTTIN
 *    and SIGTTOU are ignored by the system (a write to a closed socket
 *    returns an error); every other signal is left alone.  Only a managed
 *    signal (DEFAULT or IGNORE) can be given a callback.
 *
 *    Threads: Sig_ForceSig, called by every thread the thread library
 *    starts, blocks the handled signals in that thread so that they reach
 *    the main thread; the fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
 *    SIGTRAP, SIGSYS, SIGABRT) stay open so that a crash in a worker is
 *    still reported.
 */
#pragma once

#include <signal.h>
#include <stdbool.h>

enum {
   SIG_MODE_DEFAULT = 1,
   SIG_MODE_DEFERRED = 2,
   /* 3 is not supported: registering it stops the program. */
   SIG_MODE_IMMEDIATE = 4,
   SIG_MODE_IGNORE = 5,
   SIG_MODE_CHAIN = 16,   /* a flag added to the mode */
};

#define SIG_MAX_SIGNAL 63

typedef void (*SigCallbackFunc)(int signo, void *data);

/* Installs the handler and the 100 ms poll on the main loop; true. */
bool Sig_Init(void);
/* Removes the poll from the main loop. */
void Sig_Exit(void);
/* Sets what a delivery of `signo` does (mode plus SIG_MODE_CHAIN). */
void Sig_Callback(int signo, int mode, SigCallbackFunc callback, void *data);
/* The callback of `signo` is ready for the next delivery. */
void Sig_Continue(int signo);
/* Blocks the handled signals for the calling thread; 0.  oldMask may be NULL. */
int Sig_Block(sigset_t *oldMask);
void Sig_SetMask(const sigset_t *mask);
/* The signal set-up of a thread started by the thread library. */
void Sig_ForceSig(void);
