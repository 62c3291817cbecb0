/*
 * stringBuffer.h --
 *
 *    zel::StringLib::StringBuffer: a growable character sequence that text
 *    is appended to one character at a time.  Like zel::Throwable it is a
 *    root of its own (not a zel::Interface) that still begins with the
 *    destructor and ToString.
 */
#pragma once

namespace zel {

class String;

namespace StringLib {

class StringBuffer
{
public:
   virtual ~StringBuffer() = default;
   virtual void ToString(String &out) const = 0;
   virtual void Append(char c) = 0;
};

} // namespace StringLib
} // namespace zel
