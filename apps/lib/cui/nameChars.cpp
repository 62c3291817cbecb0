/*
 * nameChars.cpp --
 *
 *    Forbidden characters of names.
 */

#include "cui/nameChars.h"

namespace cui {

/* The order is the one users see in the message that lists them. */
const std::string invalidNameChars = "!#%^&*><:;'\"<>/?";
const std::string invalidDiskNameChars = "!#%^&*><;'\"<>?";

bool
CheckNameChars(const std::string &name, const std::string &forbidden, char *badChar)
{
   for (char c : forbidden) {
      if (name.find(c) != std::string::npos) {
         *badChar = c;
         return false;
      }
   }
   return true;
}

} // namespace cui
