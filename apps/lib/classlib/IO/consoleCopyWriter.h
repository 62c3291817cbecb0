/*
 * consoleCopyWriter.h --
 *
 *    A writer that passes everything to the writer it owns and a copy to
 *    the standard output writer.  Close closes only the inner writer.
 */
#pragma once

#include "classlib/IO/writer.h"

namespace zel {
namespace IO {

class ConsoleCopyWriter : public WriterImpl
{
public:
   explicit ConsoleCopyWriter(Writer *inner);
   ~ConsoleCopyWriter() override;

   void ToString(String &out) const override;
   int32_t Write(const char *bytes, int32_t count) override;
   void Flush() override;
   void Close() override;

private:
   Writer *mInner;
};

Writer *CreateConsoleCopyWriter(Writer *inner);

} // namespace IO
} // namespace zel
