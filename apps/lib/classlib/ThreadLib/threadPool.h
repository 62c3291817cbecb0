/*
 * threadPool.h --
 *
 *    zel::ThreadLib::ThreadPool: runs scheduled calls on detached threads.
 *    Init starts the minimum number of threads (at least one) and arms a
 *    reaper on the timer service; Schedule queues a call (first in, first
 *    out) and starts a thread only when none is idle and the maximum is not
 *    reached; the reaper lets half of the threads that stayed idle through
 *    a whole period leave, never going below the minimum; Shutdown lets
 *    every queued call run, stops every thread and the reaper and waits for
 *    them.  A call that throws a library exception is logged at "info" and
 *    the thread goes on.
 *
 *    The timer service must be running and (for its messages) the process
 *    logger set before Init.  Lock order: the pool's lock, then the timer
 *    service's.
 */
#pragma once

#include <cstdint>

namespace zel {
namespace ThreadLib {

typedef void (*WorkFunction)(void *argument);

class ThreadPool
{
public:
   virtual ~ThreadPool() = default;
   /* Throws zel::RuntimeException "Can't create minimum threads". */
   virtual void Init(int32_t minimum, int32_t maximum, int32_t idlePeriodSeconds) = 0;
   virtual void Shutdown() = 0;
   virtual void Schedule(WorkFunction function, void *argument) = 0;
};

ThreadPool *CreateThreadPool();

} // namespace ThreadLib
} // namespace zel
