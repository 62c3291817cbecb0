/*
 * Frames log entries on a target writer and lets one thread at a time have an entry open on a
 * given logger. BeginEntry claims the logger by setting mBusy under the mutex, then writes the
 * header with the mutex released; the body goes through Write, and EndEntry finishes the line and
 * frees the logger through AbandonEntry. Each successful BeginEntry needs one of those two calls,
 * or the next BeginEntry waits forever. A logger family shares mutex, condition and stamp, but
 * mBusy belongs to each logger.
 */
#include "classlib/SystemEventLib/logger.h"

#include <cstring>

#include "classlib/exceptions.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/systemHooks.h"
#include "classlib/ThreadLib/condition.h"
#include "classlib/ThreadLib/mutex.h"
#include "classlib/ThreadLib/refCount.h"
#include "classlib/TimeLib/clock.h"

namespace zel {
namespace SystemEventLib {

// Indexed by level, so the order must match the Level values; the closing null ends the loop in
// SetLevelByName.
static const char *const kLevelNames[] = {
   "none", "quiet", "panic", "error", "warning", "info", "verbose", "trivia", nullptr,
};

static const int64_t kStampInterval = 3600000;

static std::atomic<Logger *> gLogger{nullptr};

const char *
LevelName(int32_t level)
{
   return level >= LevelNone && level <= LevelTrivia ? kLevelNames[level] : nullptr;
}

Logger *
GetLogger()
{
   return gLogger.load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in GetLogger, so a thread that sees the pointer
// also sees the logger fully constructed.
void
SetLogger(Logger *logger)
{
   gLogger.store(logger, std::memory_order_release);
}

bool
LogAdmits(int32_t level)
{
   Logger *logger = GetLogger();
   return logger != nullptr && logger->GetThreshold() >= level;
}

Logger *
CreateLogger(IO::Writer *target)
{
   return new Logger(target, nullptr);
}

Logger::Logger(IO::Writer *target, Logger *parent)
   : mMutex(nullptr), mCondition(nullptr), mRefCount(new ThreadLib::RefCount()),
     mThreshold(LevelInfo), mCurrentLevel(LevelNone), mTarget(target), mBusy(false),
     mParent(parent), mLastStamp(nullptr), mStampInterval(nullptr)
{
   if (parent == nullptr) {
      mMutex = ThreadLib::CreateMutex();
      mCondition = ThreadLib::CreateCondition();
      // Starting at 0 makes the first entry's distance exceed the interval, which forces a date
      // stamp.
      mLastStamp = new int64_t(0);
      mStampInterval = new int64_t(kStampInterval);
   } else {
      mMutex = parent->mMutex;
      mCondition = parent->mCondition;
      mLastStamp = parent->mLastStamp;
      mStampInterval = parent->mStampInterval;
      // The child copies the threshold once; later changes to the parent's do not reach it.
      mThreshold.store(parent->GetThreshold(), std::memory_order_relaxed);
   }
}

Logger::~Logger()
{
   delete mRefCount;
   // A child gives back only its reference on the parent. The shared objects are freed by the
   // root, which that reference keeps alive until its children are gone.
   if (mParent != nullptr) {
      mParent->Release();
      return;
   }
   zel::Release(mTarget);
   zel::Release(mCondition);
   zel::Release(mMutex);
   delete mLastStamp;
   delete mStampInterval;
}

void
Logger::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "Logger");
}

const char *
Logger::GetName() const
{
   return mTarget->GetName();
}

int32_t
Logger::Write(const char *bytes, int32_t count)
{
   return mTarget->Write(bytes, count);
}

void
Logger::Flush()
{
   mTarget->Flush();
}

void
Logger::Close()
{
   mTarget->Close();
}

Logger *
Logger::CreateChild()
{
   mRefCount->Inc();
   return new Logger(mTarget, this);
}

void
Logger::AddRef()
{
   mRefCount->Inc();
}

void
Logger::Release()
{
   if (mRefCount->Dec()) {
      delete this;
   }
}

bool
Logger::SetLevelByName(const String &name)
{
   for (int32_t level = 0; kLevelNames[level] != nullptr; level++) {
      // Lengths are compared first because the name need not end in a NUL, and so that a mere
      // prefix such as "warn" does not match.
      if (name.GetLength() == StringLib::Length(kLevelNames[level]) &&
          (name.GetLength() == 0 ||
           memcmp(name.GetData(), kLevelNames[level], (size_t)name.GetLength()) == 0)) {
         SetThreshold(level);
         return true;
      }
   }
   return false;
}

const char *
Logger::GetLevelName() const
{
   const char *name = LevelName(GetThreshold());
   if (name == nullptr) {
      throw NewRuntimeException("Unknown log level");
   }
   return name;
}

void
Logger::BeginEntry(int32_t level)
{
   const char *name = LevelName(level);
   if (name == nullptr || level == LevelNone) {
      throw NewIllegalArgumentException("Unknown log level");
   }
   int64_t now = TimeLib::NowMillis();
   bool stamp;
   int64_t sinceStamp;
   {
      ThreadLib::MutexLocker hold(mMutex);
      // The flag is tested again after each wake-up, since a broadcast may concern another logger
      // of the family.
      while (mBusy) {
         mCondition->Wait(mMutex);
      }
      mBusy = true;
      mCurrentLevel = level;
      /* The stamp cell is shared with parent and children, whose entries
       * may run at the same time: decide and move it under the lock. */
      sinceStamp = now - *mLastStamp;
      // The comparison is strict: 3600000 ms after the stamp still prints the elapsed time,
      // 3600001 ms prints a new date.
      stamp = sinceStamp > *mStampInterval;
      if (stamp) {
         *mLastStamp = now;
      }
   }
   try {
      if (stamp) {
         IO::Write(mTarget, "[DATE ", IO::TimeStamp{now}, " ", name, "] ");
      } else {
         IO::Write(mTarget, "[", IO::Duration{sinceStamp}, " ", name, "] ");
      }
   } catch (...) {
      // mBusy is already set here, so a failed header must release the logger before the exception
      // goes on.
      AbandonEntry();
      throw;
   }
}

void
Logger::AbandonEntry()
{
   ThreadLib::MutexLocker hold(mMutex);
   mBusy = false;
   mCurrentLevel = LevelNone;
   /* Parent and children wait on the same condition for their own busy
    * flags: wake them all, or the one that can go on may sleep on. */
   mCondition->Broadcast();
}

void
Logger::EndEntry()
{
   int32_t level;
   {
      ThreadLib::MutexLocker hold(mMutex);
      // Kept in a local because AbandonEntry resets mCurrentLevel before the panic test below.
      level = mCurrentLevel;
   }
   if (level == LevelNone) {
      throw NewRuntimeException("Missing log level");
   }
   try {
      mTarget->Write("\n", 1);
      mTarget->Flush();
   } catch (...) {
      AbandonEntry();
      throw;
   }
   AbandonEntry();
   if (level == LevelPanic) {
      Abort();
   }
}

} // namespace SystemEventLib
} // namespace zel
