/*
 * cryptoKeyTextWin32Test.cpp --
 *
 *    Key texts from passwords, against PBKDF2-HMAC-SHA-1 values worked out
 *    apart from this code (1000 rounds, 16 bytes, the system's salt
 *    "Tamric key text1").
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "cryptoPass2Key.h"

namespace {

TEST(CryptoKeyTextTest, PasswordsGiveTheirKnownTexts)
{
   struct Case {
      const char *password, *text;
   } cases[] = {
      {"password", "e/W/TuqILSN5f69Q/1/Ztw=="},
      {"", "n4uxbks9A+ipzNIZvgPqhQ=="},
      {"alice:secret", "0wmgjQy3o1Azlj48Na2R8w=="},
   };
   for (const Case &c : cases) {
      char *text = NULL;
      EXPECT_EQ(CRYPTO_ERROR_SUCCESS, Crypto_PasswordToKeyText(c.password, strlen(c.password),
                                                               &text)) << c.password;
      EXPECT_STREQ(c.text, text) << c.password;
      free(text);
   }
}

}  // namespace
