/*
 * Compares each byte with explicit ASCII ranges, so the locale has no say and a UTF-8 letter such
 * as é fails at its first byte.
 */
#include "classlib/XMLParseLib/plainName.h"

namespace zel {
namespace XMLParseLib {

bool
IsPlainName(const char *name)
{
   if (name == nullptr || *name == '\0') {
      return false;
   }
   for (const char *p = name; *p; p++) {
      char c = *p;
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '%' || c == '-';
      if (!ok) {
         return false;
      }
   }
   return true;
}

} // namespace XMLParseLib
} // namespace zel
