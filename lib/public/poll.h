/*
 * poll.h --
 *
 *    The one poll interface through which the portable core schedules
 *    timers, descriptor callbacks and idle work.  In the console every entry
 *    becomes a source on the GLib (GTK) main loop of the default context;
 *    the console never runs a loop of its own, so Poll_Loop and
 *    Poll_LoopTimeout stop the program.
 *
 *    The state (common-state slot 0) keeps the active entries, newest first,
 *    under one recursive mutex.  Invariants:
 *      - a one-shot entry is off the list before its function runs, so the
 *        function may register itself again;
 *      - a periodic entry runs until Poll_CallbackRemove finds it by class,
 *        flags, function and client data (the type is not compared);
 *      - a source that fires for an entry that is no longer listed does
 *        nothing, so a function may remove itself or another entry at any
 *        time.
 *    Misuse (no function, a lock, a bad class, read and write together, an
 *    unknown type, a main-loop entry with info, a negative delay) stops the
 *    program: callers are code, never outside input.
 */
#pragma once

/*
 * This header shares its name with the system's <poll.h>, and lib/public is
 * searched first: pull the system header in too, so that code including
 * <poll.h> for poll(2) still gets it.
 */
#ifndef _WIN32
#include_next <poll.h>
#endif

#include <stdbool.h>
#include <stdint.h>

typedef void (*PollerFunction)(void *clientData);

typedef enum PollType {
   POLL_VIRTUALREALTIME = -1, /* not implemented on this loop */
   POLL_VTIME = 0,            /* not implemented on this loop */
   POLL_REALTIME = 1,         /* info: delay in microseconds */
   POLL_DEVICE = 2,           /* info: file descriptor */
   POLL_MAIN_LOOP = 3,        /* run when the loop is idle; info must be 0 */
} PollType;

enum {
   POLL_FLAG_PERIODIC = 0x01,     /* else removed when it fires */
   POLL_FLAG_RESERVED_2 = 0x02,   /* carried and compared; no effect here */
   POLL_FLAG_READ = 0x04,         /* devices */
   POLL_FLAG_WRITE = 0x08,        /* devices; never with READ */
   POLL_FLAG_RESERVED_16 = 0x10,  /* carried and compared; no effect here */
};

/* A class word must have its top bit and bit 0 set. */
typedef uint32_t PollClassSet;
#define POLL_CLASS_MAIN ((PollClassSet)0x80000001u)

#ifdef _WIN32
/* The Windows loop on wait objects (lib/poll): its own entry points. */
#include "pollWin32.h"
#else
void Poll_InitGtk(void *implementation);
void Poll_ExitGtk(void);

/* Returns 0.  `lock` must be NULL: this loop takes no per-entry lock. */
int Poll_Callback(PollClassSet classSet, int flags, PollerFunction function,
                  void *clientData, PollType type, intptr_t info, void *lock);
/* Removes the newest entry with the same class, flags, function and data. */
bool Poll_CallbackRemove(PollClassSet classSet, int flags, PollerFunction function,
                         void *clientData, PollType type);

int Poll_CB_RTime(PollerFunction function, void *clientData, int64_t delayMicroseconds,
                  bool periodic, void *lock);
bool Poll_CB_RTimeRemove(PollerFunction function, void *clientData, bool periodic);

/* Not implemented in the console: both stop the program. */
[[noreturn]] void Poll_Loop(bool loop, bool *exitFlag, PollClassSet classSet);
[[noreturn]] void Poll_LoopTimeout(bool loop, bool *exitFlag, PollClassSet classSet,
                                   int timeoutMicroseconds);
/*
 * One blocking pass of the main loop: waits until some source is ready and
 * dispatches it.  For callers that must wait for a reply while the loop
 * keeps serving (the legacy call layer).
 */
void Poll_IterateBlocking(void);
#endif
