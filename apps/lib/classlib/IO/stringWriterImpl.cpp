/*
 * Gathers written bytes in one heap block that Write enlarges and GetString hands out. Once there
 * is text, the length stays below the capacity, which leaves a byte for the NUL that GetString
 * adds. A null buffer with a capacity above zero is a normal state after the buffer was given
 * away, and both Write and Reset allocate again from it.
 */
#include "classlib/IO/stringWriter.h"

#include <climits>
#include <cstring>

#include "classlib/exceptions.h"
#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace IO {

StringWriterImpl::StringWriterImpl(int32_t capacity)
   : mBuffer(nullptr), mCapacity(capacity > 0 ? capacity : 0), mLength(0)
{
   if (mCapacity > 0) {
      mBuffer = new char[(size_t)mCapacity];
   }
}

StringWriterImpl::~StringWriterImpl()
{
   delete[] mBuffer;
}

void
StringWriterImpl::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "StringWriterImpl");
}

const char *
StringWriterImpl::GetName() const
{
   return "<string>";
}

int32_t
StringWriterImpl::Write(const char *bytes, int32_t count)
{
   if (count <= 0) {
      return 0;
   }
   // Summed in 64 bits so that the limit check below sees the true size.
   int64_t needed = (int64_t)mLength + count;
   // A write that would exactly fill the buffer also grows it: with 30 of 32 bytes used, 2 more
   // make needed 32, and the new capacity is 32 * 3 / 2 + 5 = 53.
   if (mBuffer == nullptr || mCapacity <= needed) {
      int64_t capacity = mCapacity;
      if (mCapacity <= needed) {
         capacity = needed * 3 / 2 + 5;
         if (capacity > INT32_MAX) {
            throw NewRuntimeException("StringWriter: text too long");
         }
      }
      char *grown = new char[(size_t)capacity];
      if (mBuffer != nullptr && mLength > 0) {
         memcpy(grown, mBuffer, (size_t)mLength);
      }
      delete[] mBuffer;
      mBuffer = grown;
      mCapacity = (int32_t)capacity;
   }
   memcpy(mBuffer + mLength, bytes, (size_t)count);
   mLength += count;
   return count;
}

void
StringWriterImpl::Flush()
{
}

void
StringWriterImpl::Close()
{
   delete[] mBuffer;
   mBuffer = nullptr;
   mCapacity = 0;
   mLength = 0;
}

void
StringWriterImpl::GetString(String::Kind kind, String &out)
{
   if (mLength == 0 || mBuffer == nullptr) {
      out.AssignEmpty();
      return;
   }
   /* Length always stays below capacity, so the NUL fits. */
   mBuffer[mLength] = '\0';
   if (kind == String::Owned) {
      out.AssignAdopt(String::Owned, mBuffer, mLength);
      /* The buffer is the string's now: the next write starts a new one. */
      mBuffer = nullptr;
      // The capacity is kept, so the next block is at least as large as this one.
      mLength = 0;
   } else {
      out.Assign(kind == String::Borrowed ? String::Borrowed : String::Copy, mBuffer, mLength);
   }
}

int32_t
StringWriterImpl::GetLength() const
{
   return mLength;
}

void
StringWriterImpl::Reset()
{
   if (mBuffer == nullptr && mCapacity > 0) {
      mBuffer = new char[(size_t)mCapacity];
   }
   mLength = 0;
}

StringWriter *
CreateStringWriter(int32_t capacity)
{
   return new StringWriterImpl(capacity);
}

} // namespace IO
} // namespace zel
