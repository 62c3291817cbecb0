/*
 * vmdbPoll.h --
 *
 *    Poll hooks: the table through which the tree database watches
 *    descriptors (and, optionally, runs timers) on the program's event loop.
 *    The database never runs a loop itself; the program hands it one of these
 *    records and whoever runs the loop runs the callbacks.
 *
 *    A record begins with its table of operations, in this fixed order:
 *      AddRef, Release, AddWatch, RemoveWatch, AddTimer, RemoveTimer.
 *    AddTimer and RemoveTimer are optional (both NULL or both present).
 *
 *    Invariants shared by every form:
 *      - a condition is a nonzero set of VMDB_POLL_READ, VMDB_POLL_WRITE and
 *        VMDB_POLL_EXCEPT, nothing else;
 *      - a watch is named by (condition, callback, data); RemoveWatch removes
 *        the newest such watch and does nothing when there is none;
 *      - a watch stays armed until it is removed (level-triggered): callers
 *        remove it as soon as they no longer wait;
 *      - callbacks receive only their data, which for database objects is an
 *        integer handle from a process-wide table, never a pointer.
 *
 *    Two forms are provided (lib/vmdbpoll):
 *      - VmdbPoll_AllocOnGtk: the console's form, one static record per
 *        process whose watches are sources on the GLib default main context
 *        (the GTK main loop).  No timers.  Used from the loop's thread only.
 *      - VmdbPollPlain_Alloc: a heap record with its own poll(2) loop for
 *        tests, stand-in peers and headless programs.  It has timers, is safe
 *        to use from several threads, and whoever calls VmdbPollPlain_RunOnce
 *        runs the callbacks.
 *    On Windows the one form is VmdbPoll_AllocOnPoll, on the Windows poll
 *    loop, whose descriptors are wait handles.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "vmdb.h"

#define VMDB_POLL_READ 1
#define VMDB_POLL_WRITE 2
#define VMDB_POLL_EXCEPT 4
#define VMDB_POLL_ALL (VMDB_POLL_READ | VMDB_POLL_WRITE | VMDB_POLL_EXCEPT)

typedef void (*VmdbPollCallback)(void *data);

typedef struct VmdbPollOps {
   int (*AddRef)(VmdbPoll *poll);
   int (*Release)(VmdbPoll *poll);
   VmdbResult (*AddWatch)(VmdbPoll *poll, int condition, VmdbPollCallback callback,
                          void *data, int fd);
   void (*RemoveWatch)(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data);
   /* Optional: a periodic timer, named by (callback, data). */
   VmdbResult (*AddTimer)(VmdbPoll *poll, VmdbPollCallback callback, void *data,
                          uint64_t periodMicroseconds);
   void (*RemoveTimer)(VmdbPoll *poll, VmdbPollCallback callback, void *data);
} VmdbPollOps;

struct VmdbPoll {
   const VmdbPollOps *ops;
};

/* Callers go through these rather than through the table. */
static inline int
VmdbPoll_AddRef(VmdbPoll *poll)
{
   return poll->ops->AddRef(poll);
}

static inline int
VmdbPoll_Release(VmdbPoll *poll)
{
   return poll->ops->Release(poll);
}

static inline VmdbResult
VmdbPoll_AddWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data, int fd)
{
   return poll->ops->AddWatch(poll, condition, callback, data, fd);
}

static inline void
VmdbPoll_RemoveWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data)
{
   poll->ops->RemoveWatch(poll, condition, callback, data);
}

static inline bool
VmdbPoll_HasTimers(const VmdbPoll *poll)
{
   return poll->ops->AddTimer != NULL;
}

/* VMDB_E_NOT_IMPLEMENTED when the form has no timers. */
static inline VmdbResult
VmdbPoll_AddTimer(VmdbPoll *poll, VmdbPollCallback callback, void *data,
                  uint64_t periodMicroseconds)
{
   if (poll->ops->AddTimer == NULL) {
      return VMDB_E_NOT_IMPLEMENTED;
   }
   return poll->ops->AddTimer(poll, callback, data, periodMicroseconds);
}

static inline void
VmdbPoll_RemoveTimer(VmdbPoll *poll, VmdbPollCallback callback, void *data)
{
   if (poll->ops->RemoveTimer != NULL) {
      poll->ops->RemoveTimer(poll, callback, data);
   }
}

#ifdef _WIN32
#include "poll.h"

/*
 * The Windows form: a record with one use (the last Release frees it,
 * removing any watches still there).  Each wait handle it watches is one
 * periodic read registration in `classSet` of the Windows poll loop, which
 * serves every watch on that handle, read or write alike (a socket's two
 * directions name one event): when the handle is signalled each of them
 * runs.  Whoever runs those classes runs the callbacks.  A class that takes
 * no more handles makes AddWatch answer VMDB_E_FAIL.  No timers.  NULL when
 * memory runs out.
 */
VmdbPoll *VmdbPoll_AllocOnPoll(PollClassSet classSet);
#else
/*
 * The GTK form.  Returns the process's static record with one use; a call
 * while watches are still registered keeps them (and adds a use), so that
 * their GLib sources are never orphaned.
 */
VmdbPoll *VmdbPoll_AllocOnGtk(void);
/* True when poll is the GTK record (tests and assertions). */
bool VmdbPoll_IsGtk(const VmdbPoll *poll);

/*
 * The plain form.  VmdbPollPlain_Alloc returns a record with one use; the
 * last Release frees it (removing any watches and timers still there).
 * NULL when memory or a descriptor runs out.
 */
VmdbPoll *VmdbPollPlain_Alloc(void);
/*
 * Waits up to timeoutMs (-1: no bound) for a watch or timer to be due, then
 * runs every due callback once.  Returns the number of callbacks run (0 on
 * time-out), or -1 when poll(2) failed.  Only one thread runs a given record
 * at a time; a callback may add and remove watches, timers and even run the
 * loop again (nested runs serve the same record).
 */
int VmdbPollPlain_RunOnce(VmdbPoll *poll, int timeoutMs);
/*
 * Runs until *done is true or timeoutMs passed (-1: no bound).  Returns true
 * when *done became true.  *done is read between rounds, so a callback or
 * another thread (followed by VmdbPollPlain_Interrupt) can end the run.
 */
bool VmdbPollPlain_RunUntil(VmdbPoll *poll, const bool *done, int timeoutMs);
/* Makes a RunOnce that is waiting return at once (any thread). */
void VmdbPollPlain_Interrupt(VmdbPoll *poll);
/* Number of watches registered (tests). */
int VmdbPollPlain_WatchCount(VmdbPoll *poll);
#endif
