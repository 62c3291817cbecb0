/*
 * Gives writers a default identity text, a name read from mName and a flush without effect.
 */
#include "classlib/IO/writer.h"

#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace IO {

void
WriterImpl::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "WriterImpl");
}

const char *
WriterImpl::GetName() const
{
   return mName.GetData();
}

void
WriterImpl::Flush()
{
}

} // namespace IO
} // namespace zel
