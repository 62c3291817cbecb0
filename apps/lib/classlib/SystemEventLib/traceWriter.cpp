/*
 * Logs each call as an entry of its own and then forwards it to the target. The entry comes first,
 * so a call that fails in the target has already been traced, while an exception from logging
 * keeps the call from reaching the target.
 */
#include "classlib/SystemEventLib/traceWriter.h"

#include "classlib/StringLib/stringLib.h"
#include "classlib/SystemEventLib/logger.h"

namespace zel {
namespace SystemEventLib {

TraceWriter::TraceWriter(Logger *logger, int32_t level, IO::Writer *target)
   : mLogger(logger), mLevel(level), mTarget(target)
{
}

// Only the target is released; the logger is held without a reference and must outlive this
// writer.
TraceWriter::~TraceWriter()
{
   zel::Release(mTarget);
}

void
TraceWriter::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "TraceWriter");
}

bool
TraceWriter::Admits() const
{
   return mLogger != nullptr && mLogger->GetThreshold() >= mLevel;
}

int32_t
TraceWriter::Write(const char *bytes, int32_t count)
{
   if (Admits()) {
      mLogger->BeginEntry(mLevel);
      // LogItems also closes the entry when writing the items fails.
      LogItems(mLogger, "TraceWriter: \"", String(String::Borrowed, bytes, count), "\"");
   }
   return mTarget->Write(bytes, count);
}

void
TraceWriter::Flush()
{
   if (Admits()) {
      mLogger->BeginEntry(mLevel);
      LogItems(mLogger, "TraceWriter::Flush");
   }
   mTarget->Flush();
}

void
TraceWriter::Close()
{
   if (Admits()) {
      mLogger->BeginEntry(mLevel);
      LogItems(mLogger, "TraceWriter::Close");
   }
   mTarget->Close();
}

IO::Writer *
CreateTraceWriter(Logger *logger, int32_t level, IO::Writer *target)
{
   return new TraceWriter(logger, level, target);
}

} // namespace SystemEventLib
} // namespace zel
