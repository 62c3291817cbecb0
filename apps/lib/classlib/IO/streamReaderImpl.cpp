/*
 * Buffers a stream so that callers can take bytes singly or in blocks, with an optional cap on how
 * many are delivered. Fill refills the buffer only once it is used up, Feed appends to it, and Get
 * and Read consume it through mReadIndex. Both consumers set mReadIndex and mBuffered back to 0
 * when they meet, so later data starts at the front. mDelivered counts towards mLimit across both.
 */
#include "classlib/IO/streamReader.h"

#include <climits>
#include <cstring>

#include "classlib/exceptions.h"
#include "classlib/IO/ioExceptions.h"
#include "classlib/IO/stream.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/SystemEventLib/logger.h"

namespace zel {
namespace IO {

static const int32_t kCapacity = 8192;
static const int32_t kChunkSize = 4096;
static const int32_t kReadTimeoutMs = 30000;

// The extra byte holds the NUL written after the buffered data. A limit of 0 means no limit.
StreamReaderImpl::StreamReaderImpl(Stream *stream, const char *name)
   : mDelivered(0), mLimit(0), mStream(stream), mBuffer(new char[kCapacity + 1]),
     mBuffered(0), mCapacity(kCapacity), mReadIndex(0), mChunkSize(kChunkSize),
     mName(String::Copy, name)
{
}

StreamReaderImpl::~StreamReaderImpl()
{
   delete[] mBuffer;
}

void
StreamReaderImpl::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "StreamReaderImpl");
}

const char *
StreamReaderImpl::GetName() const
{
   return mName.GetData();
}

bool
StreamReaderImpl::AtLimit() const
{
   return mLimit > 0 && mDelivered >= mLimit;
}

bool
StreamReaderImpl::Fill()
{
   if (mReadIndex < mBuffered) {
      return true;
   }
   int32_t count;
   try {
      count = mStream->Read(mBuffer, mChunkSize, kReadTimeoutMs);
   } catch (TimeoutException *) {
      SystemEventLib::LogAt(SystemEventLib::LevelInfo, "StreamReaderImpl::Get: Read TIMEOUT");
      throw;
   } catch (Throwable *) {
      SystemEventLib::LogAt(SystemEventLib::LevelInfo, "StreamReaderImpl::Get: Read EXCEPTION");
      throw;
   }
   if (count <= 0) {
      return false;
   }
   // A larger count would put the NUL and later reads beyond what was asked for.
   if (count > mChunkSize) {
      throw new IOException("Read");
   }
   mBuffered = count;
   mBuffer[count] = '\0';
   mReadIndex = 0;
   return true;
}

int32_t
StreamReaderImpl::Get()
{
   if (AtLimit() || !Fill()) {
      return 0;
   }
   // Bytes are sign-extended, so 0x80 comes back as -128; a NUL byte gives 0, just as the end
   // does.
   int32_t c = (signed char)mBuffer[mReadIndex++];
   if (mReadIndex == mBuffered) {
      mReadIndex = mBuffered = 0;
   }
   mDelivered++;
   return c;
}

int32_t
StreamReaderImpl::Read(char *buffer, int32_t max)
{
   if (max <= 0) {
      return 0;
   }
   int32_t stored = 0;
   while (stored < max && !AtLimit()) {
      /* Ask the stream again only while nothing has been stored, so a
       * short message is handed on instead of waiting for more. */
      if (mReadIndex >= mBuffered && (stored > 0 || !Fill())) {
         break;
      }
      int32_t take = mBuffered - mReadIndex;
      if (take > max - stored) {
         take = max - stored;
      }
      // With a limit of 100, 90 delivered and 50 buffered, take drops to 10 and the other 40 stay
      // buffered.
      if (mLimit > 0 && take > mLimit - mDelivered) {
         take = mLimit - mDelivered;
      }
      memcpy(buffer + stored, mBuffer + mReadIndex, (size_t)take);
      stored += take;
      mReadIndex += take;
      mDelivered += take;
      if (mReadIndex == mBuffered) {
         mReadIndex = mBuffered = 0;
      }
   }
   // Nothing stored means the limit or the end of the stream was reached, as a max of 0 or less
   // has already returned 0.
   return stored > 0 ? stored : -1;
}

// Leaves the stream open and the buffered bytes readable.
void
StreamReaderImpl::Close()
{
}

void
StreamReaderImpl::SetLimit(int32_t count)
{
   mLimit = count;
   // Counting starts afresh, and bytes already buffered count against the new limit when
   // delivered.
   mDelivered = 0;
}

void
StreamReaderImpl::Feed(const char *bytes, int32_t count)
{
   if (count <= 0) {
      return;
   }
   // Added in 64 bits so the sum cannot overflow before the check, which also leaves room for the
   // NUL.
   int64_t needed = (int64_t)mBuffered + count;
   if (needed > INT32_MAX - 1) {
      throw NewRuntimeException("StreamReaderImpl::Feed: too much data");
   }
   // 4096 buffered plus 5000 fed needs 9096, above 8192, so the buffer is replaced. Consumed bytes
   // are copied too, which keeps mReadIndex valid.
   if (needed > mCapacity) {
      char *grown = new char[(size_t)needed + 1];
      memcpy(grown, mBuffer, (size_t)mBuffered);
      delete[] mBuffer;
      mBuffer = grown;
      mCapacity = (int32_t)needed;
   }
   memcpy(mBuffer + mBuffered, bytes, (size_t)count);
   mBuffered = (int32_t)needed;
   mBuffer[mBuffered] = '\0';
}

int32_t
StreamReaderImpl::Remaining() const
{
   // With a limit this is what may still be delivered, buffered or not; without one it is only
   // what is buffered.
   return mLimit > 0 ? mLimit - mDelivered : mBuffered - mReadIndex;
}

StreamReader *
CreateStreamReader(Stream *stream, const char *name)
{
   return new StreamReaderImpl(stream, name);
}

} // namespace IO
} // namespace zel
