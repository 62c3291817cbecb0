/*
 * classlibTestUtil.h --
 *
 *    Helpers of the class library's tests: a clock the test moves by hand,
 *    a bounded wait for a condition another thread brings about, a log
 *    target the test reads back, and a one-time start of the timer service.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <sched.h>
#include <string>

#include "classlib/IO/stringWriter.h"
#include "classlib/SystemEventLib/logger.h"
#include "classlib/TimeLib/clock.h"
#include "classlib/TimeLib/timerService.h"

namespace classlibtest {

/* The test's clock: set with FakeClock::Set, restored by the destructor. */
class FakeClock
{
public:
   explicit FakeClock(int64_t start)
   {
      Now().store(start);
      zel::TimeLib::SetClock(Read);
   }
   ~FakeClock() { zel::TimeLib::SetClock(nullptr); }
   void Set(int64_t millis) { Now().store(millis); }
   void Advance(int64_t millis) { Now().fetch_add(millis); }

private:
   static std::atomic<int64_t> &Now()
   {
      static std::atomic<int64_t> now{0};
      return now;
   }
   static int64_t Read() { return Now().load(); }
};

/* Waits, yielding, until `done` holds; false when it still does not after
 * `limitMs` of real time. */
inline bool
WaitUntil(const std::function<bool()> &done, int limitMs = 10000)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
   while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      sched_yield();
   }
   return true;
}

inline void
StartTimers()
{
   ASSERT_TRUE(zel::TimeLib::StartTimerService(nullptr));
}

/* A process logger over an in-memory writer; the test reads Text() once
 * the threads that log are done. */
class CapturedLog
{
public:
   explicit CapturedLog(int32_t threshold = zel::SystemEventLib::LevelInfo)
      : mWriter(zel::IO::CreateStringWriter()),
        mLogger(zel::SystemEventLib::CreateLogger(mWriter))
   {
      mLogger->SetThreshold(threshold);
      zel::SystemEventLib::SetLogger(mLogger);
   }
   ~CapturedLog()
   {
      zel::SystemEventLib::SetLogger(nullptr);
      mLogger->Release();
   }
   std::string Text()
   {
      zel::String s;
      mWriter->GetString(zel::String::Copy, s);
      return std::string(s.GetData() != nullptr ? s.GetData() : "", (size_t)s.GetLength());
   }
   zel::SystemEventLib::Logger *Get() { return mLogger; }

private:
   zel::IO::StringWriter *mWriter;
   zel::SystemEventLib::Logger *mLogger;
};

/* The message of the exception of class E that `body` throws (as the
 * library throws them: a pointer, freed here), or "-" when it throws none. */
template <typename E, typename F>
std::string
MessageOf(F body)
{
   try {
      body();
   } catch (E *e) {
      std::string message = e->GetMessage();
      delete e;
      return message;
   }
   return "-";
}

inline std::string
Text(const zel::String &s)
{
   return std::string(s.GetData() != nullptr ? s.GetData() : "", (size_t)s.GetLength());
}

} // namespace classlibtest
