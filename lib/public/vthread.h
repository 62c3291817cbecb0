/*
 * vthread.h --
 *
 *    The thread table: every thread of the process that takes part gets a
 *    small id (0 to 63), a name of at most 31 characters and an entry, so
 *    that the log and the fatal path can say which thread spoke, related
 *    threads can watch each other and end together, and priorities can be
 *    raised in steps.
 *
 *    Ids 0 to 3 are fixed ids a caller registers itself under with
 *    VThread_InitThread (the console's main thread is 2, "vaze"); ids from
 *    4 up are handed out by VThread_AllocateID and VThread_CreateThread.
 *    An entry goes from free to allocated, to running, to exiting (first
 *    VThread_ExitThread), and back to free only through
 *    VThread_DestroyThread or VThread_ReleaseID.
 *
 *    The calling thread's name is what the early interface's
 *    VThread_CurName answers once a thread has registered; a thread the
 *    table does not know is "unknown thread".
 *
 *    Nothing here locks the table: a thread writes its own entry, and
 *    allocation and release of ids are serialized by the callers.  Misuse
 *    (ids out of range, entries not allocated, names set twice) stops the
 *    process.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef int32_t VThreadID;

#define VTHREAD_MAX_THREADS 64
#define VTHREAD_ALLOCSTART_ID 4
#define VTHREAD_INVALID_ID (-1)
#define VTHREAD_NAME_SIZE 32
/* The console's main thread. */
#define VTHREAD_UI_ID 2

typedef void (*VThreadStartFunc)(void *arg);
typedef void (*VThreadExitHook)(unsigned count);

/* Registers the calling thread under a fixed id (0 to 3). */
void VThread_InitThread(VThreadID id, const char *name);
/* The calling thread's id; VTHREAD_INVALID_ID for a thread that never
 * registered.  Asking before any thread registered is a caller bug. */
VThreadID VThread_CurrentID(void);
VThreadID VThread_AllocateID(void);
void VThread_ReleaseID(VThreadID id);

/*
 * Starts `fn(arg)` in a new joinable thread under `id` (-1: allocate one,
 * released again by VThread_DestroyThread).  Returns once the new thread has
 * registered itself; the id, or -1 after telling the user why it failed.
 * When `fn` returns the thread ends through VThread_ExitThread(true).
 */
VThreadID VThread_CreateThread(VThreadStartFunc fn, void *arg, VThreadID id, const char *name);
/* Joins the thread (unless it is the caller) and clears its entry. */
void VThread_DestroyThread(VThreadID id);

void VThread_SetWatched(VThreadID id, bool watched);
void VThread_SetParent(VThreadID id, VThreadID parent);
/* False when a watched parent or child of the calling thread has died. */
bool VThread_CheckWatched(void);
/* True; ends the calling thread (not cleanly) when VThread_CheckWatched fails. */
bool VThread_ExitIfWatchedDied(void);

/*
 * Ends the calling thread; the first call runs the exit hook.  Any thread
 * but the process's initial one ends alone (status 0 when clean, 1 if not);
 * the initial thread, and a thread the table does not know, end the
 * process with that status.
 */
[[noreturn]] void VThread_ExitThread(bool clean);
/* Sets or (NULL) clears the calling thread's exit hook. */
void VThread_SetExitHook(VThreadExitHook hook);

/*
 * Adds the deltas to the thread's three boost counters and applies the nice
 * offset they give: 0 unless the first counter is positive, then -19 with a
 * positive third counter, -15 with a positive second one, else -10.  False
 * (errno kept) when the system refused the new priority.
 */
bool VThread_AdjustPriority(VThreadID id, int delta1, int delta2, int delta3);
/* Ends the thread and joins it; true when it was ended and joined. */
bool VThread_Kill(VThreadID id);
/* Sends the thread SIGCONT; the system's result. */
int VThread_Continue(VThreadID id);

int32_t VThread_GetSystemId(VThreadID id);
void VThread_SetSystemId(VThreadID id, int32_t systemId);

/* Process system and user CPU time and the calling thread's age, in ms. */
bool VThread_GetTimes(uint32_t *systemMs, uint32_t *userMs, uint32_t *elapsedMs);

#ifdef _WIN32
/* The name recorded for a thread number (Windows build). */
const char *VThreadWin32_Name(VThreadID id);
#endif
