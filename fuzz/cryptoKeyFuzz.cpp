/*
 * Key import fed arbitrary text, with a password: a key it accepts must
 * export and import again to the same bytes.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoFuzzHooks.h"
#include "cryptoKey.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoFuzzSetUp();
   CryptoKey *key = NULL;
   if (CryptoKey_ImportAny((const char *)data, size, "alice", &key) != CRYPTO_ERROR_SUCCESS) {
      CryptoFuzzCheck(key == NULL);
      return 0;
   }
   char *text = NULL;
   size_t length = 0;
   CryptoFuzzCheck(CryptoKey_Export(key, NULL, &text, &length) == CRYPTO_ERROR_SUCCESS);
   CryptoKey *back = NULL;
   CryptoFuzzCheck(CryptoKey_Import(text, length, NULL, &back) == CRYPTO_ERROR_SUCCESS);
   const uint8_t *a, *b;
   size_t aLength, bLength;
   CryptoKey_GetKeyBytes(key, &a, &aLength);
   CryptoKey_GetKeyBytes(back, &b, &bLength);
   CryptoFuzzCheck(aLength == bLength && memcmp(a, b, aLength) == 0);
   CryptoKey_Free(back);
   CryptoKey_Free(key);
   free(text);
   return 0;
}
