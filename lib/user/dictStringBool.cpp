/*
 * dictStringBool.cpp --
 *
 *    The boolean words of configuration values, apart from the dictionary
 *    so that programs without one (the Windows libraries) read them alike.
 */

#include <strings.h>

#include "dictionary.h"

namespace {

const char *const kTrueWords[] = {"true", "t", "yes", "y", "on", "1"};
const char *const kFalseWords[] = {"false", "f", "no", "n", "off", "0"};

bool
IsOneOf(const char *text, const char *const (&words)[6])
{
   for (const char *word : words) {
      if (strcasecmp(text, word) == 0) {
         return true;
      }
   }
   return false;
}

} // namespace

bool
DictStringToBool(const char *text, bool *error)
{
   if (*text == '\0' || IsOneOf(text, kTrueWords)) {
      return true;
   }
   if (!IsOneOf(text, kFalseWords) && error != NULL) {
      *error = true;
   }
   return false;
}
