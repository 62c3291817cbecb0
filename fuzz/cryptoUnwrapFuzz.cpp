/*
 * Password-unwrapping fed arbitrary text: no crash, no stall (the rounds a
 * text asks for are capped), and every failure leaves no output.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoFuzzHooks.h"
#include "cryptoPass2Key.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoFuzzSetUp();
   uint8_t *plain = NULL;
   size_t length = 0;
   if (Crypto_PasswordUnwrapData("alice", 5, (const char *)data, size, &plain, &length) !=
       CRYPTO_ERROR_SUCCESS) {
      CryptoFuzzCheck(plain == NULL && length == 0);
      return 0;
   }
   free(plain);
   return 0;
}
