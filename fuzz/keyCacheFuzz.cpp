/*
 * The key cache reader fed arbitrary text: an import loads every entry or
 * none, and a loaded cache exports and reads back with as many entries.
 */

#include <stdint.h>
#include <stdlib.h>

#include "cryptoFuzzHooks.h"
#include "keyLocator.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoFuzzSetUp();
   static KeyLocatorState *state, *other;
   if (state == NULL) {
      KeyLocator_CreateState(NULL, NULL, &state);
      KeyLocator_CreateState(NULL, NULL, &other);
      KeyLocator_EnableCache(state);
      KeyLocator_EnableCache(other);
   }
   if (KeyLocator_ImportCache(state, (const char *)data, size) != KEYLOCATOR_SUCCESS) {
      CryptoFuzzCheck(KeyLocator_GetCacheCount(state) == 0);
      return 0;
   }
   CryptoFuzzCheck(KeyLocator_GetCacheCount(state) <= KEYLOCATOR_CACHE_MAX);
   char *text = NULL;
   size_t length = 0;
   CryptoFuzzCheck(KeyLocator_ExportCache(state, &text, &length) == KEYLOCATOR_SUCCESS);
   CryptoFuzzCheck(KeyLocator_ImportCache(other, text, length) == KEYLOCATOR_SUCCESS);
   CryptoFuzzCheck(KeyLocator_GetCacheCount(other) == KeyLocator_GetCacheCount(state));
   free(text);
   return 0;
}
