/*
 * Duplicates each write to an owned writer and to the shared standard output writer, which it
 * neither owns nor closes.
 */
#include "classlib/IO/consoleCopyWriter.h"

#include "classlib/IO/files.h"
#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace IO {

ConsoleCopyWriter::ConsoleCopyWriter(Writer *inner)
   : mInner(inner)
{
}

ConsoleCopyWriter::~ConsoleCopyWriter()
{
   Release(mInner);
}

void
ConsoleCopyWriter::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "ConsoleCopyWriter");
}

int32_t
ConsoleCopyWriter::Write(const char *bytes, int32_t count)
{
   // The inner writer goes first: if it throws, nothing is copied to the console. Its count alone
   // is returned.
   int32_t written = mInner->Write(bytes, count);
   GetStandardOutput()->Write(bytes, count);
   return written;
}

void
ConsoleCopyWriter::Flush()
{
   mInner->Flush();
   GetStandardOutput()->Flush();
}

void
ConsoleCopyWriter::Close()
{
   mInner->Close();
}

Writer *
CreateConsoleCopyWriter(Writer *inner)
{
   return new ConsoleCopyWriter(inner);
}

} // namespace IO
} // namespace zel
