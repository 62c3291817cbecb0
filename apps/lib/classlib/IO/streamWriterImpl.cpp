/*
 * Passes each write straight to the stream without buffering and checks the returned count, so the
 * caller gets either the full count or an exception. Exceptions thrown by the stream pass through
 * unchanged.
 */
#include "classlib/IO/streamWriterImpl.h"

#include "classlib/IO/ioExceptions.h"
#include "classlib/IO/stream.h"
#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace IO {

static const int32_t kWriteTimeoutMs = 30000;

StreamWriterImpl::StreamWriterImpl(Stream *stream)
   : mStream(stream)
{
}

void
StreamWriterImpl::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "StreamWriterImpl");
}

int32_t
StreamWriterImpl::Write(const char *bytes, int32_t count)
{
   int32_t written = mStream->Write(bytes, count, kWriteTimeoutMs);
   // Covers streams that report failure by their result rather than by throwing.
   if (written < 0) {
      throw NewSystemIOException();
   }
   if (written != count) {
      throw new IOException("write incomplete");
   }
   return written;
}

void
StreamWriterImpl::Close()
{
   mStream->Close();
}

Writer *
CreateStreamWriter(Stream *stream)
{
   return new StreamWriterImpl(stream);
}

} // namespace IO
} // namespace zel
