/*
 * reader.h --
 *
 *    zel::IO::Reader hands out blocks of bytes until it reports the end of
 *    input by returning -1 from Read (never by an exception); failures are
 *    thrown as zel::IO::IOException.  ReaderImpl keeps the name that
 *    GetName returns (null until a subclass sets one).
 */
#pragma once

#include <cstdint>

#include "classlib/interface.h"
#include "classlib/StringLib/zelString.h"

namespace zel {
namespace IO {

class Reader : public virtual Interface
{
public:
   /* The source's name, or null. */
   virtual const char *GetName() const = 0;
   /* 1 to max bytes placed in buffer, or -1 at the end of input. */
   virtual int32_t Read(char *buffer, int32_t max) = 0;
   virtual void Close() = 0;
};

class ReaderImpl : public Reader
{
public:
   void ToString(String &out) const override;
   const char *GetName() const override;

protected:
   String mName;
};

} // namespace IO
} // namespace zel
