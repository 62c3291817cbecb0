/*
 * Collects bytes in a heap buffer of fixed size, with mUsed counting those not yet passed on. A
 * size of zero or less becomes 1024.
 */
#include "classlib/IO/bufferedWriter.h"

#include <cstring>

#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace IO {

BufferedWriter::BufferedWriter(Writer *inner, int32_t size)
   : mInner(inner), mBuffer(nullptr), mSize(size > 0 ? size : 1024), mUsed(0)
{
   mBuffer = new char[(size_t)mSize];
}

BufferedWriter::~BufferedWriter()
{
   Release(mInner);
   delete[] mBuffer;
}

void
BufferedWriter::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "BufferedWriter");
}

int32_t
BufferedWriter::Write(const char *bytes, int32_t count)
{
   if (count <= 0) {
      return 0;
   }
   int32_t free = mSize - mUsed;
   if (count <= free) {
      memcpy(mBuffer + mUsed, bytes, (size_t)count);
      mUsed += count;
      return count;
   }
   memcpy(mBuffer + mUsed, bytes, (size_t)free);
   // Counts the buffer as full before the inner call, so that a throw leaves its bytes kept.
   mUsed = mSize;
   mInner->Write(mBuffer, mSize);
   mUsed = 0;
   const char *rest = bytes + free;
   int32_t left = count - free;
   // With size 1024, 1000 bytes kept and 3000 arriving, 24 fill the buffer, two full blocks go
   // straight through and 928 stay. A remainder of exactly 1024 is also kept.
   while (left > mSize) {
      mInner->Write(rest, mSize);
      rest += mSize;
      left -= mSize;
   }
   memcpy(mBuffer, rest, (size_t)left);
   mUsed = left;
   return count;
}

void
BufferedWriter::Flush()
{
   if (mUsed > 0) {
      mInner->Write(mBuffer, mUsed);
      mUsed = 0;
   }
   mInner->Flush();
}

void
BufferedWriter::Close()
{
   Flush();
   mInner->Close();
}

Writer *
CreateBufferedWriter(Writer *inner, int32_t size)
{
   return new BufferedWriter(inner, size);
}

} // namespace IO
} // namespace zel
