/*
 * nullWriter.h --
 *
 *    A writer that drops what it is given: the standard output of a
 *    process that has none.
 */
#pragma once

#include "classlib/IO/writer.h"

namespace zel {
namespace IO {

class NullWriter : public Writer
{
public:
   void ToString(String &out) const override;
   const char *GetName() const override { return nullptr; }
   int32_t Write(const char *bytes, int32_t count) override;
   void Flush() override {}
   void Close() override {}
};

} // namespace IO
} // namespace zel
