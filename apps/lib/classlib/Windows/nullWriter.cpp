/*
 * Reports each write as fully taken, so a caller looping until its bytes are gone finishes.
 */
#include "classlib/Windows/nullWriter.h"

#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace IO {

void
NullWriter::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "NullWriter");
}

int32_t
NullWriter::Write(const char *, int32_t count)
{
   return count;
}

} // namespace IO
} // namespace zel
