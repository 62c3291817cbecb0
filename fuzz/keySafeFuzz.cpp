/*
 * The key safe reader fed arbitrary text: an accepted safe exports, and
 * unlocking it with a ring and through a state answers 0, 3, 7 or 11 (the
 * round budget spent).
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoFuzzHooks.h"
#include "keySafe.h"

// The first input builds one ring with a single key and one state that answers through Password;
// later inputs share both. Each input is imported as a safe, and a refusal must leave the pointer
// null. An accepted safe is exported, unlocked with the ring and the state, and destroyed.
static bool
Password(KeyLocatorState *, void *, const KeyLocatorIndirect *indirect, uint8_t **bytes,
         size_t *length)
{
   if (indirect->type != KEYLOCATOR_TYPE_PHRASE) {
      return false;
   }
   *length = 8;
   *bytes = (uint8_t *)malloc(8);
   // The password goes out without a NUL, so its end is known only from the length.
   memcpy(*bytes, "alice-pw", 8);
   return true;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoFuzzSetUp();
   static KeySafeUserRing *ring;
   static KeyLocatorState *state;
   if (ring == NULL) {
      const CryptoCipher *aes = NULL;
      CryptoKey *key = NULL;
      CryptoCipher_FromString("AES-128", &aes);
      uint8_t bytes[16] = {0};
      CryptoKey_Create(aes, bytes, sizeof bytes, &key);
      KeySafeUserRing_Create(&ring);
      KeySafeUserRing_AddLocator(ring, key);
      CryptoKey_Free(key);
      KeyLocator_CreateState(Password, NULL, &state);
   }
   KeySafe *safe = NULL;
   if (KeySafe_Import((const char *)data, size, &safe) != KEYSAFE_ERROR_SUCCESS) {
      CryptoFuzzCheck(safe == NULL);
      return 0;
   }
   char *text = NULL;
   size_t length = 0;
   // A failed export is tolerated; the text is freed only after a successful one.
   if (KeySafe_Export(safe, &text, &length) == KEYSAFE_ERROR_SUCCESS) {
      free(text);
   }
   KeySafeError err = KeySafe_Unlock(state, safe, ring);
   // A safe that stays locked is a normal outcome, so three errors pass besides success.
   CryptoFuzzCheck(err == KEYSAFE_ERROR_SUCCESS || err == KEYSAFE_ERROR_NEED_KEY ||
                   err == KEYSAFE_ERROR_NO_LOCATORS || err == KEYSAFE_ERROR_TOO_MUCH_WORK);
   KeySafe_Destroy(safe);
   return 0;
}
