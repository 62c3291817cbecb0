#include "classlib/Windows/nullReader.h"

#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace IO {

void
NullReader::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "NullReader");
}

/* The end of input at once: a caller that reads until the end must not
 * spin on empty reads. */
int32_t
NullReader::Read(char *, int32_t)
{
   return -1;
}

} // namespace IO
} // namespace zel
