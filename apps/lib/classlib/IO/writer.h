/*
 * writer.h --
 *
 *    zel::IO::Writer accepts blocks of bytes and can be flushed and closed;
 *    failures are thrown as zel::IO::IOException and writers that wrap
 *    another pass its exceptions on unchanged.  Write returns the number of
 *    bytes taken, which is always the count asked for unless it throws.
 *    WriterImpl keeps the name (null until a subclass sets one) and flushes
 *    nothing.
 */
#pragma once

#include <cstdint>

#include "classlib/interface.h"
#include "classlib/StringLib/zelString.h"

namespace zel {
namespace IO {

class Writer : public virtual Interface
{
public:
   virtual const char *GetName() const = 0;
   virtual int32_t Write(const char *bytes, int32_t count) = 0;
   virtual void Flush() = 0;
   virtual void Close() = 0;
};

class WriterImpl : public Writer
{
public:
   void ToString(String &out) const override;
   const char *GetName() const override;
   void Flush() override;

protected:
   String mName;
};

} // namespace IO
} // namespace zel
