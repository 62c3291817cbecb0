/*
 * timer.h --
 *
 *    zel::TimeLib::Timer: something the timer service fires once at its due
 *    time.  Timers belong to their creator; the service only links them
 *    into its queue from AddTimer until they expire or are cancelled.  A
 *    timer fires again only when it is queued again (from Fire, say).
 */
#pragma once

#include <cstdint>

namespace zel {
namespace TimeLib {

class Timer
{
public:
   Timer() = default;
   Timer(const Timer &) = delete;
   Timer &operator=(const Timer &) = delete;
   virtual ~Timer() = default;

   virtual void Fire() = 0;
   /* Kept for timers that want a second hook; the service never calls it. */
   virtual void Unused() {}

   int64_t GetDueTime() const { return mDue; }
   uint64_t GetId() const { return mId; }
   bool RunsOnPool() const { return mRunOnPool; }

private:
   friend class TimerQueue;

   Timer *mPrevious = nullptr;
   Timer *mNext = nullptr;
   int64_t mDue = 0;
   uint64_t mId = 0;
   bool mRunOnPool = false;
};

} // namespace TimeLib
} // namespace zel
