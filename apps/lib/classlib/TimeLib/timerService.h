/*
 * timerService.h --
 *
 *    The process-wide timer service: one thread and a queue of timers in
 *    ascending due time (a new timer goes before the queued ones due at the
 *    same time, so equal due times fire newest first).  Identifiers start
 *    at 1000 and are never reused.  The service never holds its lock while
 *    a timer fires, so Fire may queue and cancel timers, and callers may
 *    hold their own locks while queueing or cancelling.
 *
 *    Timers flagged to run on a pool are handed to the dispatcher's
 *    Schedule; the others fire on the service thread.  Library exceptions
 *    from Fire are logged at "info" and never stop the service.
 *
 *    The service sleeps until the head timer is due, but never longer than
 *    an hour at once, so a timer far away neither wraps into a busy loop
 *    nor fires early.
 */
#pragma once

#include <cstdint>

#include "classlib/TimeLib/timer.h"

namespace zel {
namespace IO {
class Dispatcher;
}

namespace TimeLib {

/* Starts the service thread; a second call only replaces the dispatcher. */
bool StartTimerService(IO::Dispatcher *dispatcher);
bool IsTimerServiceStarted();
uint64_t AddTimer(Timer *timer);
/* Due NowMillis() + delayMs, at most the largest clock value. */
uint64_t ScheduleIn(Timer *timer, uint64_t delayMs, bool runOnPool);
uint64_t ScheduleAt(Timer *timer, int64_t dueMs, bool runOnPool);
/* True when a queued timer with that id was taken out; false when it fired
 * (or is firing), was cancelled or was never queued. */
bool CancelTimer(uint64_t id);

/* How long the service waits for a head timer due at `due` when the clock
 * reads `now`: 0 when it is due, at most an hour. */
int32_t WaitMillis(int64_t due, int64_t now);

} // namespace TimeLib
} // namespace zel
