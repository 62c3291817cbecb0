/*
 * cryptoErrorTest.cpp --
 *
 *    The texts of the crypto result codes.
 */

#include <gtest/gtest.h>
#include <string.h>

#include "crypto.h"

// Looks up result codes in both text forms and compares them with literals: the message form
// carries an identifier in front of the English, the plain form is the English alone. Codes past
// the last known one, 12, share a single "unknown" text.
TEST(CryptoError, TextsOfKnownAndUnknownCodes)
{
   struct Case {
      unsigned code;
      const char *msg;
      const char *english;
   } cases[] = {
      {0, "@&!*@*@(msg.crypto.success)The operation completed successfully",
       "The operation completed successfully"},
      {8, "@&!*@*@(msg.crypto.badPass)Wrong password supplied", "Wrong password supplied"},
      {11, "@&!*@*@(msg.crypto.name)Name not found in dictionary", "Name not found in dictionary"},
      {12, "@&!*@*@(msg.crypto.noCrypto)Cryptography not supported", "Cryptography not supported"},
      {13, "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error",
       "Unknown cryptographic error"},
      {0xffffffffu, "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error",
       "Unknown cryptographic error"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(CryptoError_ToMsgString((CryptoError)c.code), c.msg) << c.code;
      EXPECT_STREQ(CryptoError_ToString((CryptoError)c.code), c.english) << c.code;
   }
}

// Compares each code's message with those of all lower codes, which covers every pair once. A new
// code needs the bound of 12 raised here.
TEST(CryptoError, EveryCodeHasItsOwnIdentifier)
{
   for (unsigned code = 0; code <= 12; code++) {
      const char *msg = CryptoError_ToMsgString((CryptoError)code);
      // The 19 characters compared run through the dot after "crypto", so the rest of the
      // identifier is free to differ.
      EXPECT_EQ(strncmp(msg, "@&!*@*@(msg.crypto.", 19), 0) << code;
      for (unsigned other = 0; other < code; other++) {
         EXPECT_STRNE(msg, CryptoError_ToMsgString((CryptoError)other)) << code;
      }
   }
}
