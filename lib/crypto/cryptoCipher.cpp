/*
 * cryptoCipher.cpp --
 *
 *    The cipher registry and the record accessors.
 */

#include <string.h>

#include "cryptoInt.h"
#include "panic.h"

// Holds the table of ciphers, finds a record in it by name and reads its fields for callers. The
// records are constant and shared, so a pointer from CryptoCipher_FromString needs no release.
const CryptoCipher *const gCryptoCiphers[] = {
   &gCryptoAES128,
   &gCryptoAES192,
   &gCryptoAES256,
   NULL,
};

CryptoError
CryptoCipher_FromString(const char *name, const CryptoCipher **cipher)
{
   ASSERT(name != NULL);
   ASSERT(cipher != NULL);
   *cipher = NULL;
   // A table with no cipher at all is reported apart from a name that is not in it.
   if (gCryptoCiphers[0] == NULL) {
      return CRYPTO_ERROR_NO_CRYPTO;
   }
   *cipher = CRYPTO_FIND(gCryptoCiphers, name);
   if (*cipher != NULL) {
      return CRYPTO_ERROR_SUCCESS;
   }
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoCipher_ToString(const CryptoCipher *cipher)
{
   ASSERT(cipher != NULL);
   return cipher->name;
}

CryptoCipherType
CryptoCipher_GetType(const CryptoCipher *cipher)
{
   ASSERT(cipher != NULL);
   return cipher->type;
}

uint32_t
CryptoCipher_GetBlockSize(const CryptoCipher *cipher)
{
   ASSERT(cipher != NULL);
   ASSERT(cipher->type == CRYPTO_CIPHER_TYPE_SYMMETRIC);
   // With this range, CryptoKey_GetPaddedSize adds from 1 to 254 bytes.
   ASSERT(cipher->blockSize >= 1 && cipher->blockSize <= 254);
   return cipher->blockSize;
}

uint32_t
CryptoCipher_GetKeySize(const CryptoCipher *cipher)
{
   ASSERT(cipher != NULL);
   return cipher->keySize;
}
