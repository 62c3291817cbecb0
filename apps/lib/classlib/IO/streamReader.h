/*
 * streamReader.h --
 *
 *    A reader over a zel::IO::Stream (not owned) with a buffer of its own.
 *    Read delivers every byte the stream gives, NUL bytes included, up to
 *    max; it asks the stream for more (up to 4096 bytes, 30 s time-out)
 *    only when nothing is buffered.  A limit set with SetLimit caps the
 *    bytes delivered from then on; Read returns -1 once it is reached, and
 *    at the end of the stream.  Feed adds bytes as if the stream had sent
 *    them.  A time-out or a failure of the stream is logged and thrown on
 *    (TimeoutException, IOException), never taken for the end of input.
 *
 *    Get returns one byte, or 0 at the end or at the limit.
 */
#pragma once

#include "classlib/IO/reader.h"

namespace zel {
namespace IO {

class Stream;

class StreamReader : public Reader
{
public:
   virtual int32_t Get() = 0;
   virtual void SetLimit(int32_t count) = 0;
   virtual void Feed(const char *bytes, int32_t count) = 0;
   virtual int32_t Remaining() const = 0;
};

class StreamReaderImpl : public StreamReader
{
public:
   StreamReaderImpl(Stream *stream, const char *name);
   ~StreamReaderImpl() override;

   void ToString(String &out) const override;
   const char *GetName() const override;
   int32_t Read(char *buffer, int32_t max) override;
   void Close() override;
   int32_t Get() override;
   void SetLimit(int32_t count) override;
   void Feed(const char *bytes, int32_t count) override;
   int32_t Remaining() const override;

private:
   bool AtLimit() const;
   /* Fills an empty buffer from the stream; false at the end. */
   bool Fill();

   int32_t mDelivered;
   int32_t mLimit;
   Stream *mStream;
   char *mBuffer;
   int32_t mBuffered;
   int32_t mCapacity;
   int32_t mReadIndex;
   int32_t mChunkSize;
   String mName;
};

StreamReader *CreateStreamReader(Stream *stream, const char *name);

} // namespace IO
} // namespace zel
