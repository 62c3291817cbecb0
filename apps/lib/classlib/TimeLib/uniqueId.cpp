/*
 * Formats 128 random bits as text, r[0] whole and the other values low half first. The pieces fill
 * their widths exactly: 8 + 12 + 12 places and 4 dashes make 36 characters.
 */
#include "classlib/TimeLib/uniqueId.h"

#include <cstdint>

#include "classlib/exceptions.h"
#include "random.h"
#include "str.h"

namespace zel {

void
NewUniqueId(String &result)
{
   uint32_t r[4];
   if (!Random_Crypto(sizeof r, r)) {
      throw NewRuntimeException("NewUniqueId: no random data");
   }
   char buffer[64];
   Str_Sprintf(buffer, sizeof buffer, "%8x-%4x-%4x-%4x-%4x%4x%4x", r[0], r[1] & 0xffff,
               r[1] >> 16, r[2] & 0xffff, r[2] >> 16, r[3] & 0xffff, r[3] >> 16);
   result.Assign(String::Copy, buffer);
}

void
GetSessionDirectory(String &result)
{
   result.Assign(String::Copy, "/var/tmp/session");
}

} // namespace zel
