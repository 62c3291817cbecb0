/*
 * condition.h --
 *
 *    zel::ThreadLib::Condition: a condition variable used with a Mutex.
 *    TimedWait waits until now (time of day) + milliseconds and returns 0
 *    when woken, the platform's time-out code (ETIMEDOUT) otherwise; a
 *    negative count waits not at all.
 */
#pragma once

#include <cstdint>
#include <ctime>

#include "classlib/interface.h"

namespace zel {
namespace ThreadLib {

class Mutex;

class Condition : public virtual Interface
{
public:
   virtual void Wait(Mutex *mutex) = 0;
   virtual int32_t TimedWait(Mutex *mutex, int32_t milliseconds) = 0;
   virtual void Signal() = 0;
   virtual void Broadcast() = 0;
};

Condition *CreateCondition();

/* now + milliseconds with the nanoseconds kept below one second. */
struct timespec DeadlineAfter(const struct timespec &now, int32_t milliseconds);

} // namespace ThreadLib
} // namespace zel
