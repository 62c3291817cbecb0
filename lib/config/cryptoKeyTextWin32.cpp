/*
 * cryptoKeyTextWin32.cpp --
 *
 *    A key text from a password: AES-128 key bytes derived with PBKDF2 over
 *    a salt that every copy of the system shares, in Base64.  The same
 *    password always gives the same text.
 */

#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "cryptoPass2Key.h"
#include "panic.h"

static const int kKeyTextRounds = 1000;
/* Shared by every copy of the system: a key text must be reproducible. */
static const uint8_t kKeyTextSalt[16] = {'T', 'a', 'm', 'r', 'i', 'c', ' ', 'k',
                                         'e', 'y', ' ', 't', 'e', 'x', 't', '1'};

CryptoError
Crypto_PasswordToKeyText(const char *password, size_t passwordLength, char **text)
{
   VERIFY(password != NULL && text != NULL);
   *text = NULL;
   const CryptoCipher *cipher = NULL;
   const CryptoPass2Key *pbkdf2 = NULL;
   CryptoError err = CryptoCipher_FromString("AES-128", &cipher);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pbkdf2);
   }
   CryptoKey *key = NULL;
   if (err == CRYPTO_ERROR_SUCCESS) {
      uint8_t *salt = (uint8_t *)kKeyTextSalt;   // only read
      size_t saltLength = sizeof kKeyTextSalt;
      err = CryptoPass2Key_MakeKey(pbkdf2, cipher, kKeyTextRounds, password, passwordLength,
                                   &salt, &saltLength, &key);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      const uint8_t *bytes;
      size_t length;
      CryptoKey_GetKeyBytes(key, &bytes, &length);
      if (!Base64_EasyEncode(bytes, length, text)) {
         *text = NULL;
         err = CRYPTO_ERROR_NOMEM;
      }
   }
   CryptoKey_Free(key);
   return err;
}
