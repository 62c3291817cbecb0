/*
 * Supplies the shared parts of a reader: its identity text and the name kept in mName.
 */
#include "classlib/IO/reader.h"

#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace IO {

void
ReaderImpl::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "ReaderImpl");
}

const char *
ReaderImpl::GetName() const
{
   return mName.GetData();
}

} // namespace IO
} // namespace zel
