/*
 * rolloverWriter.h --
 *
 *    A writer meant to roll its output over several files.  Rolling is not
 *    implemented: no file is ever opened, writes are discarded, Flush
 *    flushes a target only when there is one.
 */
#pragma once

#include "classlib/IO/writer.h"

namespace zel {

namespace ThreadLib {
class Mutex;
}

namespace SystemEventLib {

class RolloverWriter : public IO::WriterImpl
{
public:
   RolloverWriter(const char *path, const char *name, uint32_t value, int32_t fileCount);
   ~RolloverWriter() override;

   void ToString(String &out) const override;
   int32_t Write(const char *bytes, int32_t count) override;
   void Flush() override;
   void Close() override;

   int32_t GetFileCount() const { return mFileCount; }
   int32_t GetCurrentFile() const { return mCurrentFile; }
   uint32_t GetValue() const { return mValue; }
   bool IsFresh() const { return mFresh; }
   const String &GetPath() const { return mPath; }

private:
   /* The platform's open step: nothing is opened here. */
   int32_t OpenCurrent();
   void Roll();

   ThreadLib::Mutex *mMutex;
   IO::Writer *mTarget;
   String mPath;
   uint32_t mValue;
   int32_t mFileCount;
   int32_t mCurrentFile;
   bool mFresh;
};

IO::Writer *CreateRolloverWriter(const char *path, const char *name, uint32_t value,
                                 int32_t fileCount);

} // namespace SystemEventLib
} // namespace zel
