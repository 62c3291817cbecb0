/*
 * keySafeErrorTest.cpp --
 *
 *    The texts of the key safe's result codes.
 */

#include <gtest/gtest.h>

#include "keySafe.h"

// Each code is checked in two forms: the message string, with its identifier in parentheses ahead
// of the English, and the English alone. Code 12 stands for the unknown ones and still gets a
// text.
TEST(KeySafeError, TextsOfKnownAndUnknownCodes)
{
   struct Case {
      unsigned code;
      const char *msg;
      const char *english;
   } cases[] = {
      {0, "@&!*@*@(msg.keysafe.success)The operation completed successfully",
       "The operation completed successfully"},
      {3, "@&!*@*@(msg.keysafe.needKey)Required key was not supplied",
       "Required key was not supplied"},
      {7, "@&!*@*@(msg.keysafe.empty)Key safe contains no locators",
       "Key safe contains no locators"},
      {10, "@&!*@*@(msg.keysafe.param)Bad parameter", "Bad parameter"},
      {11, "@&!*@*@(msg.keysafe.tooMuchWork)Key derivation work past the limit of one call",
       "Key derivation work past the limit of one call"},
      {12, "@&!*@*@(msg.keysafe.inval)Unknown KeySafe error", "Unknown KeySafe error"},
   };
   for (const Case &c : cases) {
      // The table holds plain numbers, hence the cast to the enum. The number is printed on a
      // mismatch, as the texts alone would not name the row.
      EXPECT_STREQ(KeySafeError_ToMsgString((KeySafeError)c.code), c.msg) << c.code;
      EXPECT_STREQ(KeySafeError_ToString((KeySafeError)c.code), c.english) << c.code;
   }
}
