/*
 * streamWriterImpl.h --
 *
 *    A writer over a zel::IO::Stream (not owned), each write bounded by a
 *    30 s time-out.  A failed write throws IOException with the system's
 *    text, a short one "write incomplete".  Close closes the stream.
 */
#pragma once

#include "classlib/IO/writer.h"

namespace zel {
namespace IO {

class Stream;

class StreamWriterImpl : public WriterImpl
{
public:
   explicit StreamWriterImpl(Stream *stream);
   void ToString(String &out) const override;
   int32_t Write(const char *bytes, int32_t count) override;
   void Close() override;

private:
   Stream *mStream;
};

Writer *CreateStreamWriter(Stream *stream);

} // namespace IO
} // namespace zel
