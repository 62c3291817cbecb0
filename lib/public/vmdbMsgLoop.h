/*
 * vmdbMsgLoop.h --
 *
 *    Windows: the two ways in which a database context gets its change
 *    callbacks run on the right thread.
 *
 *    The message-loop binding ties a context to a thread that retrieves
 *    window messages.  While bound, the database wakes the context by
 *    posting the registered thread message "Tamric.vmdbSignalMsg" (wParam
 *    0, lParam the context) to that thread; a WH_GETMESSAGE hook installed
 *    on the thread catches it as the thread retrieves it (GetMessage, or a
 *    PeekMessage, removing or not) and runs the context's callbacks there.
 *    The hook runs for every message the thread retrieves and passes every
 *    one on; a signal for a context that is no longer bound to the thread
 *    runs nothing.
 *
 *    Process-wide state (made on first use, installed by compare-and-swap,
 *    kept until the process ends): a recursive mutex, the signal message
 *    number, and a table of per-thread records keyed by the thread id in
 *    lower-case hexadecimal ("%x").  A thread's record holds its hook and
 *    the table of its bound contexts keyed by address ("%p"); it stays
 *    (with its hook) when its last context is unbound.  The mutex is never
 *    held while callbacks run, so callbacks may bind and unbind contexts.
 *
 *    The poll adapter (VmdbPoll_AllocOnPoll, vmdbPoll.h) is the other way:
 *    the database's wait handles become periodic read devices of the
 *    Windows poll loop.
 */
#pragma once

#include <stdint.h>

#include "vmdb.h"

typedef enum VmdbMsgLoopResult {
   VMDB_MSGLOOP_BOUND = 0,
   VMDB_MSGLOOP_ALREADY_BOUND = 1,     /* to this very thread */
   VMDB_MSGLOOP_WRONG_THREAD = -3,     /* threadId is not the calling thread */
   VMDB_MSGLOOP_NO_RESOURCES = -7,     /* memory, the hook or the message */
} VmdbMsgLoopResult;

/* The wait without a bound. */
#define VMDB_MSGLOOP_INFINITE 0xFFFFFFFFu
/* A wait never sleeps longer than this at a time. */
#define VMDB_MSGLOOP_SLICE_MS 50u

const char *VmdbMsgLoop_ResultToText(int result);

/*
 * Binds ctx to threadId, which must be the calling thread's id.  A context
 * bound to another thread is unbound first.  On success the context's wait
 * function (VMDB_P_WAIT_FN) becomes one step of VmdbMsgLoop_Wait; on
 * failure nothing is left bound.
 */
int VmdbMsgLoop_Bind(VmdbCtx *ctx, uint32_t threadId);
/* Takes ctx out of its thread's table; nothing when it is not bound. */
void VmdbMsgLoop_Unbind(VmdbCtx *ctx);
/* The thread ctx is bound to, 0 when none. */
uint32_t VmdbMsgLoop_BoundThread(VmdbCtx *ctx);
/* The registered signal message (0 before the first bind). */
uint32_t VmdbMsgLoop_SignalMessage(void);

/*
 * Waits for the calling thread's signal message: while *remainingMs is not
 * 0, takes a queued signal (its callbacks run as it is retrieved) and
 * returns, or sleeps up to VMDB_MSGLOOP_SLICE_MS (or what remains, when
 * less) woken by posted messages, then counts the elapsed time off
 * *remainingMs (unless it is VMDB_MSGLOOP_INFINITE).  Needs a bind first.
 */
void VmdbMsgLoop_Wait(uint32_t *remainingMs);

/*
 * For tests: the clock and the sleep the wait uses (NULL restores the
 * system's).  sleep gets the slice in milliseconds and returns as
 * MsgWaitForMultipleObjects does.
 */
typedef struct VmdbMsgLoopClock {
   uint32_t (*ticks)(void);
   uint32_t (*sleep)(uint32_t ms);
} VmdbMsgLoopClock;
void VmdbMsgLoop_SetClock(const VmdbMsgLoopClock *clock);
