/*
 * The key locator text reader fed arbitrary text: a tree it accepts prints,
 * reads back and copies; resolving it through a callback that answers
 * every kind ends in a key or an error, never a crash or a loop.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoFuzzHooks.h"
#include "keyLocator.h"

static bool
Answer(KeyLocatorState *, void *, const KeyLocatorIndirect *indirect, uint8_t **bytes,
       size_t *length)
{
   // A password for phrases, a role (so a loop if followed blindly) for the rest.
   const char *text = indirect->type == KEYLOCATOR_TYPE_PHRASE
                         ? "alice-pw"
                         : "tamric:key/role/AAECAwQFBgc%3d/obfuscation";
   *length = strlen(text) + (indirect->type == KEYLOCATOR_TYPE_PHRASE ? 0 : 1);
   *bytes = (uint8_t *)malloc(*length);
   memcpy(*bytes, text, *length);
   return true;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoFuzzSetUp();
   char *text = (char *)malloc(size + 1);
   memcpy(text, data, size);
   text[size] = '\0';
   KeyLocator *locator = NULL;
   if (KeyLocator_FromString(text, &locator) == KEYLOCATOR_SUCCESS) {
      char *printed = NULL;
      if (KeyLocator_ToString(locator, &printed) == KEYLOCATOR_SUCCESS) {
         KeyLocator *back = NULL;
         CryptoFuzzCheck(KeyLocator_FromString(printed, &back) == KEYLOCATOR_SUCCESS);
         CryptoFuzzCheck(KeyLocator_GetType(back) == KeyLocator_GetType(locator));
         KeyLocator_Destroy(back);
         free(printed);
      }
      KeyLocator *copy = NULL;
      CryptoFuzzCheck(KeyLocator_Copy(locator, &copy) == KEYLOCATOR_SUCCESS);
      KeyLocator_Destroy(copy);
      CryptoKey *key = NULL;
      if (KeyLocator_GetKey(NULL, locator, false, Answer, NULL, &key) == KEYLOCATOR_SUCCESS) {
         CryptoFuzzCheck(key != NULL);
      }
      CryptoKey_Free(key);
      KeyLocator_Destroy(locator);
   }
   free(text);
   return 0;
}
