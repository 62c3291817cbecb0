/*
 * stringWriter.h --
 *
 *    zel::IO::StringWriter collects what is written in a growing buffer.
 *    When a write does not fit (capacity <= length + count) the capacity
 *    becomes (length + count) x 1.5 + 5; growth past int32 throws
 *    zel::RuntimeException.  GetString hands the text out with the kind
 *    asked for: Owned gives the buffer away (the writer starts a new one on
 *    its next write), Borrowed lends it until the next write, Copy copies.
 *    Close frees the buffer; Reset empties the text and keeps the capacity.
 */
#pragma once

#include "classlib/IO/writer.h"

namespace zel {
namespace IO {

class StringWriter : public Writer
{
public:
   virtual void GetString(String::Kind kind, String &out) = 0;
   virtual int32_t GetLength() const = 0;
   virtual void Reset() = 0;
};

class StringWriterImpl : public StringWriter
{
public:
   explicit StringWriterImpl(int32_t capacity);
   ~StringWriterImpl() override;

   void ToString(String &out) const override;
   const char *GetName() const override;
   int32_t Write(const char *bytes, int32_t count) override;
   void Flush() override;
   void Close() override;
   void GetString(String::Kind kind, String &out) override;
   int32_t GetLength() const override;
   void Reset() override;

   int32_t GetCapacity() const { return mCapacity; }

private:
   char *mBuffer;
   int32_t mCapacity;
   int32_t mLength;
};

StringWriter *CreateStringWriter(int32_t capacity = 32);

} // namespace IO
} // namespace zel
