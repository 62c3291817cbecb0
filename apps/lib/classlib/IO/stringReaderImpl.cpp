/*
 * Reads from text held in memory by moving a position towards its length. The text is not copied,
 * so it must stay alive until the last Read or Close.
 */
#include "classlib/IO/stringReaderImpl.h"

#include <cstring>

#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace IO {

// Null text or a length below 1 makes an empty reader whose first Read returns -1.
StringReaderImpl::StringReaderImpl(const char *text, int32_t length)
   : mText(text), mLength(text != nullptr && length > 0 ? length : 0), mPosition(0)
{
   mName.Assign(String::Borrowed, "<string>");
}

void
StringReaderImpl::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "StringReaderImpl");
}

int32_t
StringReaderImpl::Read(char *buffer, int32_t max)
{
   // Tested before max, so an exhausted reader returns -1 even when max is 0.
   if (mPosition >= mLength) {
      return -1;
   }
   int32_t count = mLength - mPosition;
   if (count > max) {
      count = max;
   }
   if (count <= 0) {
      return 0;
   }
   memcpy(buffer, mText + mPosition, (size_t)count);
   mPosition += count;
   return count;
}

void
StringReaderImpl::Close()
{
   mText = nullptr;
   // Makes later reads return -1 without touching the text.
   mPosition = mLength;
}

Reader *
CreateStringReader(const char *text, int32_t length)
{
   return new StringReaderImpl(text, length);
}

Reader *
CreateStringReader(const String &text)
{
   return new StringReaderImpl(text.GetData(), text.GetLength());
}

} // namespace IO
} // namespace zel
