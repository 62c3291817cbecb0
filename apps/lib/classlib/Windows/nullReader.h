/*
 * nullReader.h --
 *
 *    A reader of nothing: every read is the end of input.  The standard
 *    input of a process that has none.
 */
#pragma once

#include "classlib/IO/reader.h"

namespace zel {
namespace IO {

class NullReader : public Reader
{
public:
   void ToString(String &out) const override;
   const char *GetName() const override { return nullptr; }
   int32_t Read(char *buffer, int32_t max) override;
   void Close() override {}
};

} // namespace IO
} // namespace zel
