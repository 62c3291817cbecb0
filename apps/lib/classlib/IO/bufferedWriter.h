/*
 * bufferedWriter.h --
 *
 *    A writer that gathers small writes into a buffer and passes whole
 *    buffers to the writer it owns.  A write that does not fit fills the
 *    buffer and passes it on, passes on further full buffers while more
 *    than one buffer's worth remains, and keeps the rest.  Flush passes the
 *    kept bytes on and flushes the inner writer; bytes whose passing failed
 *    stay kept for the next attempt.  The destructor does not flush.
 */
#pragma once

#include "classlib/IO/writer.h"

namespace zel {
namespace IO {

class BufferedWriter : public WriterImpl
{
public:
   BufferedWriter(Writer *inner, int32_t size);
   ~BufferedWriter() override;

   void ToString(String &out) const override;
   int32_t Write(const char *bytes, int32_t count) override;
   void Flush() override;
   void Close() override;

   int32_t GetUsed() const { return mUsed; }

private:
   Writer *mInner;
   char *mBuffer;
   int32_t mSize;
   int32_t mUsed;
};

Writer *CreateBufferedWriter(Writer *inner, int32_t size = 1024);

} // namespace IO
} // namespace zel
