/*
 * pollWin32.h --
 *
 *    The poll loop of the Windows build, on Windows wait objects (included
 *    by poll.h there).  Five classes (0 to 4) of at most 63 wait handles
 *    each; a thread runs the loop for one class, and each pass runs the
 *    class's main-loop callbacks, fires its due timers, then waits once with
 *    MsgWaitForMultipleObjectsEx (alertable) on the class's handles and the
 *    thread's message queue and fires the one handle that became signalled.
 *    Sockets become wait handles through WSAEventSelect; a socket's read and
 *    write registrations share one wait slot and one event.
 *
 *    No lock is taken: callers serialise every call (each class is run by
 *    one thread).  An entry removed while a dispatch holds it is never
 *    called again.  Misuse is fatal; the one recoverable failure is a full
 *    class (POLL_ERR_FULL, nothing stays registered).
 *
 *    Timers live in class 0 only (POLL_CLASS_MAIN), sorted by deadline with
 *    the newest first among equal deadlines.  Periodic timers may fire up to
 *    POLL_EARLY_US early, one-shot timers never; a periodic timer fires at
 *    most once per pass, so a period at or below POLL_EARLY_US cannot keep a
 *    pass from ending.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

enum {
   POLL_CLASS_COUNT = 5,
   /* The wait takes at most 63 handles besides the message queue. */
   POLL_MAX_HANDLES = 63,
   POLL_EARLY_US = 2000,
};

/* The device is a Winsock socket (info is a SOCKET, not a HANDLE). */
#define POLL_FLAG_SOCKET POLL_FLAG_RESERVED_16

typedef enum PollResult {
   POLL_OK = 0,
   POLL_ERR_FULL = 3,   /* a class already waits on POLL_MAX_HANDLES handles */
} PollResult;

const char *Poll_ResultToText(int result);

/* `flag` must be false; once per process, after CommonState_Init. */
void Poll_Init(bool flag);
/* Forgets every registration (socket bindings stay as they are). */
void Poll_Reset(void);

/*
 * type POLL_REALTIME: info the delay in microseconds (periodic: the period);
 * POLL_DEVICE: a HANDLE or (with POLL_FLAG_SOCKET) a SOCKET, widened;
 * POLL_MAIN_LOOP: info 0.  `lock` must be NULL.  POLL_OK or POLL_ERR_FULL.
 */
int Poll_Callback(PollClassSet classSet, int flags, PollerFunction function,
                  void *clientData, PollType type, intptr_t info, void *lock);
bool Poll_CallbackRemove(PollClassSet classSet, int flags, PollerFunction function,
                         void *clientData, PollType type);

int Poll_CB_RTime(PollerFunction function, void *clientData, int64_t delayMicroseconds,
                  bool periodic, void *lock);
bool Poll_CB_RTimeRemove(PollerFunction function, void *clientData, bool periodic);
/* A wait handle read callback in the main class. */
int Poll_CB_Device(PollerFunction function, void *clientData, void *handle, bool periodic);
bool Poll_CB_DeviceRemove(PollerFunction function, void *clientData, bool periodic);

/*
 * Runs passes of class `pollClass` (0 to 4) while `loop` is true (one pass
 * when false), waiting at most timeoutUs in a pass; returns as soon as
 * *exitFlag is true at a checkpoint.
 */
void Poll_LoopTimeout(bool loop, bool *exitFlag, int pollClass, int32_t timeoutUs);
/* Poll_LoopTimeout with one second. */
void Poll_Loop(bool loop, bool *exitFlag, int pollClass);
