/*
 * morwick.cpp --
 *
 *    morwick::Error and the text of an automation error code.
 */

#include "morwickxx/morwick.h"

#include <stdlib.h>

#include "morwick/morwickErrors.h"
#include "panic.h"

namespace morwick {

std::string
GetErrorText(OmnelError code)
{
   char *text = Morwick_GetErrorText(code);
   if (text == nullptr) {
      /* The library falls back to its internal-error text for any code. */
      Panic("ASSERT %s:%d\n", "apps/lib/morwickxx/morwick", __LINE__);
   }
   std::string out = text;
   free(text);
   return out;
}

Error::Error(OmnelError code)
   : cui::Error(GetErrorText(code)),
     mCode(code)
{
}

Error::~Error() = default;

OmnelError
Error::GetCode() const
{
   return mCode;
}

} // namespace morwick
