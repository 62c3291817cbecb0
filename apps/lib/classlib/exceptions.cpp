/*
 * Makes exceptions with new and returns them unthrown, so that the caller throws the pointer and
 * the handler that catches it deletes it.
 */
#include "classlib/exceptions.h"

#include "classlib/StringLib/stringLib.h"

namespace zel {

IllegalArgumentException *
NewIllegalArgumentException(const char *text)
{
   return new IllegalArgumentException(text);
}

RuntimeException *
NewRuntimeException(const char *text)
{
   return new RuntimeException(text);
}

UnimplementedException *
NewUnimplementedException(const char *text)
{
   return new UnimplementedException(text);
}

RuntimeException *
NewRuntimeException(const Throwable *other)
{
   return new RuntimeException(other != nullptr ? other->GetMessage() : nullptr);
}

RuntimeException *
NewRuntimeException(const String &prefix, const char *text)
{
   // Joined in two steps: "open" and "failed" give "open: " and then "open: failed".
   String withColon;
   StringLib::Concat(prefix, ": ", withColon);
   String message;
   StringLib::Concat(withColon, text, message);
   return new RuntimeException(message);
}

} // namespace zel
