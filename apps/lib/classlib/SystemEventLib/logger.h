/*
 * logger.h --
 *
 *    zel::SystemEventLib::Logger: the class library's log, itself a writer
 *    over a target writer.  An entry is BeginEntry(level), the body written
 *    to the logger, EndEntry(); entries of one logger never interleave
 *    (BeginEntry waits while another is in progress).  Each entry starts
 *    with a header:
 *
 *        "[DATE CCYY-MM-DD hh:mm:ss <level>] "  more than an hour after the
 *                                               last date stamp (always for
 *                                               a new logger's first entry)
 *        "[hh:mm:ss.mmm <level>] "              otherwise: the time since
 *                                               that stamp
 *
 *    and ends with a newline and a flush of the target.  A "panic" entry
 *    aborts the process once its newline has been flushed.
 *
 *    Levels: 0 "none" (no entry in progress), 1 "quiet", 2 "panic",
 *    3 "error", 4 "warning", 5 "info", 6 "verbose", 7 "trivia".  Entries
 *    above the threshold (5 by default) are not written; LogAt checks.
 *
 *    A child logger shares its parent's target, lock and stamp; it has its
 *    own threshold, entry state and reference count and holds a reference
 *    on the parent.  A root logger owns its target.  The clock is read
 *    through zel::TimeLib::NowMillis.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "classlib/IO/formatItem.h"
#include "classlib/IO/writer.h"

namespace zel {

namespace ThreadLib {
class Mutex;
class Condition;
class RefCount;
}

namespace SystemEventLib {

enum Level {
   LevelNone = 0,
   LevelQuiet = 1,
   LevelPanic = 2,
   LevelError = 3,
   LevelWarning = 4,
   LevelInfo = 5,
   LevelVerbose = 6,
   LevelTrivia = 7,
};

/* The level's name, or null outside 0..7. */
const char *LevelName(int32_t level);

class Logger : public virtual IO::Writer
{
public:
   ~Logger() override;

   void ToString(String &out) const override;
   const char *GetName() const override;
   int32_t Write(const char *bytes, int32_t count) override;
   void Flush() override;
   void Close() override;
   virtual void BeginEntry(int32_t level);
   virtual void EndEntry();

   Logger *CreateChild();
   void AddRef();
   /* Destroys the logger when that was the last reference. */
   void Release();

   int32_t GetThreshold() const { return mThreshold.load(std::memory_order_relaxed); }
   void SetThreshold(int32_t level) { mThreshold.store(level, std::memory_order_relaxed); }
   /* Exact, case-sensitive names; false leaves the threshold. */
   bool SetLevelByName(const String &name);
   /* Throws zel::RuntimeException "Unknown log level" outside the table. */
   const char *GetLevelName() const;
   /* Ends an entry whose body failed, without writing its newline. */
   void AbandonEntry();

private:
   friend Logger *CreateLogger(IO::Writer *target);
   Logger(IO::Writer *target, Logger *parent);

   ThreadLib::Mutex *mMutex;
   ThreadLib::Condition *mCondition;
   ThreadLib::RefCount *mRefCount;
   std::atomic<int32_t> mThreshold;
   int32_t mCurrentLevel;
   IO::Writer *mTarget;
   bool mBusy;
   Logger *mParent;
   int64_t *mLastStamp;
   int64_t *mStampInterval;
};

/* A root logger that takes over `target`. */
Logger *CreateLogger(IO::Writer *target);

/* The process logger: null until set.  SetLogger takes no reference and
 * releases no previous logger. */
Logger *GetLogger();
void SetLogger(Logger *logger);

/* Writes one to nine items into the entry in progress and ends it. */
template <typename... Values>
inline void
LogItems(Logger *logger, const Values &...values)
{
   try {
      IO::Write(logger, values...);
   } catch (...) {
      logger->AbandonEntry();
      throw;
   }
   logger->EndEntry();
}

/* A log statement: one entry on the process logger when its threshold
 * admits the level. */
template <typename... Values>
inline void
LogAt(int32_t level, const Values &...values)
{
   Logger *logger = GetLogger();
   if (logger != nullptr && logger->GetThreshold() >= level) {
      logger->BeginEntry(level);
      LogItems(logger, values...);
   }
}

/* True when the process logger would write an entry of this level. */
bool LogAdmits(int32_t level);

} // namespace SystemEventLib
} // namespace zel
