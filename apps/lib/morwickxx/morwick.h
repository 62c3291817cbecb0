/*
 * morwick.h --
 *
 *    The automation library's error codes as the model's exceptions: a
 *    morwick::Error is a cui::Error whose message is the library's text
 *    for its code, so a caller that only shows failures catches
 *    cui::Error, and one that must tell them apart reads GetCode().
 */
#pragma once

#include <string>

#include "cui/error.h"
#include "morwick/omnelErrors.h"

namespace morwick {

/* The library's localized text for `code`; a code it does not know gets
 * the text of its internal error. */
std::string GetErrorText(OmnelError code);

class Error : public cui::Error
{
public:
   explicit Error(OmnelError code);
   ~Error() override;

   /* All 64 bits of the code given, not those of a fallback text. */
   virtual OmnelError GetCode() const;

private:
   OmnelError mCode;
};

} // namespace morwick
