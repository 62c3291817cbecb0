/*
 * The crypto dictionary reader fed arbitrary text: it must never fail but
 * for memory, and what it reads must survive both written forms unchanged.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoDict.h"
#include "cryptoFuzzHooks.h"

// Walks both dictionaries in step, so order counts as well as content: the same entries in another
// order compare as different.
static bool
SameEntries(const CryptoDict *a, const CryptoDict *b)
{
   CryptoDictIter *ia = CryptoDictIter_Create(a);
   CryptoDictIter *ib = CryptoDictIter_Create(b);
   bool same = true;
   const char *na, *va, *nb, *vb;
   for (;;) {
      bool more = CryptoDictIter_Next(ia, &na, &va);
      // Both iterators advance once per round. With three entries against two, the third round
      // gives true and false, which ends the walk as a mismatch.
      if (more != CryptoDictIter_Next(ib, &nb, &vb)) {
         same = false;
         break;
      }
      if (!more) {
         break;
      }
      if (strcmp(na, nb) != 0 || strcmp(va, vb) != 0) {
         same = false;
         break;
      }
   }
   CryptoDictIter_Free(ia);
   CryptoDictIter_Free(ib);
   return same;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoFuzzSetUp();
   CryptoDict *dict = NULL;
   CryptoFuzzCheck(CryptoDict_Import((const char *)data, size, &dict) == CRYPTO_ERROR_SUCCESS);
   for (int flag = 0; flag <= 1; flag++) {
      char *text = NULL;
      size_t length = 0;
      CryptoFuzzCheck(CryptoDict_Export(dict, flag, &text, &length) == CRYPTO_ERROR_SUCCESS);
      // Equality shows that the text is NUL-terminated at length and has no NUL inside it.
      CryptoFuzzCheck(strlen(text) == length);
      CryptoDict *back = NULL;
      CryptoFuzzCheck(CryptoDict_Import(text, length, &back) == CRYPTO_ERROR_SUCCESS);
      // Each form is compared with the first import, so a loss in either one aborts.
      CryptoFuzzCheck(SameEntries(dict, back));
      CryptoDict_Free(back);
      free(text);
   }
   uint32_t number;
   uint8_t *bytes = NULL;
   size_t length = 0;
   // The result is ignored and number is never read, because arbitrary input may lack a usable
   // entry.
   CryptoDict_GetUint(dict, "rounds", &number);
   if (CryptoDict_GetBase64(dict, "data", &bytes, &length) == CRYPTO_ERROR_SUCCESS) {
      free(bytes);
   }
   CryptoDict_Free(dict);
   return 0;
}
