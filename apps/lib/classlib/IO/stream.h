/*
 * stream.h --
 *
 *    zel::IO::Stream: a connected byte stream with blocking reads and writes
 *    bounded by a time-out.  Read returns the count read, 0 at the end of
 *    the stream; Write writes everything and returns the length.  A wait
 *    past the time-out throws TimeoutException, a failure IOException.
 *    RequestRead asks the stream's dispatcher to deliver up to count bytes
 *    to the stream's handler when they arrive.
 */
#pragma once

#include <cstdint>

#include "classlib/interface.h"

namespace zel {
namespace IO {

class Stream : public virtual Interface
{
public:
   virtual bool RequestRead(int32_t count) = 0;
   virtual int32_t Read(char *buffer, int32_t length, int32_t timeoutMs) = 0;
   virtual int32_t Write(const char *buffer, int32_t length, int32_t timeoutMs) = 0;
   virtual void Close() = 0;
};

} // namespace IO
} // namespace zel
