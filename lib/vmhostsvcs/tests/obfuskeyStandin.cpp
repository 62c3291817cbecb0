/*
 * obfuskeyStandin.cpp --
 *
 *    TEMPORARY, tests only: a new obfuscation key as the obfuscation key
 *    library makes it (a random AES-128 key), until that library is linked
 *    into the host services.  Remove this file when it is.
 */

#include "crypto.h"
#include "cryptoKey.h"

bool
Obfuskey_CreateObfuscationKey(CryptoKey **key)
{
   const CryptoCipher *cipher = NULL;
   *key = NULL;
   return CryptoCipher_FromString("AES-128", &cipher) == CRYPTO_ERROR_SUCCESS &&
          CryptoKey_Generate(cipher, key) == CRYPTO_ERROR_SUCCESS;
}
