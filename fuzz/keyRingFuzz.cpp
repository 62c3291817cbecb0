/*
 * The user key ring reader fed arbitrary text: an accepted ring exports and
 * reads back with as many entries.
 */

#include <stdint.h>
#include <stdlib.h>

#include "cryptoFuzzHooks.h"
#include "keySafe.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoFuzzSetUp();
   KeySafeUserRing *ring = NULL;
   if (KeySafeUserRing_Import((const char *)data, size, &ring) != KEYSAFE_ERROR_SUCCESS) {
      CryptoFuzzCheck(ring == NULL);
      return 0;
   }
   char *text = NULL;
   size_t length = 0;
   if (KeySafeUserRing_Export(ring, &text, &length) == KEYSAFE_ERROR_SUCCESS) {
      KeySafeUserRing *back = NULL;
      CryptoFuzzCheck(KeySafeUserRing_Import(text, length, &back) == KEYSAFE_ERROR_SUCCESS);
      CryptoFuzzCheck(KeySafeUserRing_GetCount(back) == KeySafeUserRing_GetCount(ring));
      KeySafeUserRing_Destroy(back);
      free(text);
   }
   KeySafeUserRing_Destroy(ring);
   return 0;
}
