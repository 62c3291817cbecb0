/*
 * Keeps the settings it is given and accepts writes without storing them. The constructor calls
 * OpenCurrent and Roll only for a file count of at least 1, which leaves mCurrentFile at -1;
 * otherwise it stays 0. mTarget starts null and is not set later, so Flush takes the lock and
 * finds nothing to flush.
 */
#include "classlib/SystemEventLib/rolloverWriter.h"

#include "classlib/StringLib/stringLib.h"
#include "classlib/ThreadLib/mutex.h"

namespace zel {
namespace SystemEventLib {

RolloverWriter::RolloverWriter(const char *path, const char *name, uint32_t value,
                               int32_t fileCount)
   : mMutex(ThreadLib::CreateMutex()), mTarget(nullptr), mPath(String::Copy, path),
     mValue(value), mFileCount(fileCount), mCurrentFile(0), mFresh(true)
{
   mName.Assign(String::Copy, name);
   if (fileCount >= 1) {
      mCurrentFile = OpenCurrent();
      Roll();
   }
}

RolloverWriter::~RolloverWriter()
{
   zel::Release(mTarget);
   zel::Release(mMutex);
}

void
RolloverWriter::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "RolloverWriter");
}

int32_t
RolloverWriter::OpenCurrent()
{
   return -1;
}

void
RolloverWriter::Roll()
{
}

int32_t
RolloverWriter::Write(const char *, int32_t count)
{
   // Reports the full count, so a caller sees the bytes as written.
   return count;
}

void
RolloverWriter::Flush()
{
   ThreadLib::MutexLocker hold(mMutex);
   if (mTarget != nullptr) {
      mTarget->Flush();
   }
}

void
RolloverWriter::Close()
{
}

IO::Writer *
CreateRolloverWriter(const char *path, const char *name, uint32_t value, int32_t fileCount)
{
   return new RolloverWriter(path, name, value, fileCount);
}

} // namespace SystemEventLib
} // namespace zel
