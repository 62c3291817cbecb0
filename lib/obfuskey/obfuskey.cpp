/*
 * obfuskey.cpp --
 *
 *    Obfuscation keys and their ring.
 */

#include <stddef.h>

#include "log.h"
#include "obfuskey.h"

// Generates a new AES-128 key that the caller must free with CryptoKey_Free. On failure *key is
// NULL.
bool
Obfuskey_CreateObfuscationKey(CryptoKey **key)
{
   *key = NULL;
   const CryptoCipher *aes = NULL;
   if (CryptoCipher_FromString("AES-128", &aes) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Generate(aes, key) != CRYPTO_ERROR_SUCCESS) {
      *key = NULL;
      return false;
   }
   return true;
}

bool
Obfuskey_GetObfuscationKey(void *argument, CryptoKey **key)
{
   (void)argument;
   /* No key is shared by the hosts of this platform. */
   *key = NULL;
   return false;
}

bool
Obfuskey_RingForKey(CryptoKey *key, KeySafeUserRing **ring)
{
   *ring = NULL;
   KeyLocator *role = NULL;
   if (key == NULL ||
       KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_OBFUSCATION, &role) != KEYLOCATOR_SUCCESS) {
      return false;
   }
   KeySafeUserRing *made = NULL;
   bool ok = KeySafeUserRing_Create(&made) == KEYSAFE_ERROR_SUCCESS &&
             KeySafeUserRing_AddKey(made, role, key) == KEYSAFE_ERROR_SUCCESS;
   // The role is released on both paths, before the result is examined.
   KeyLocator_Destroy(role);
   if (!ok) {
      KeySafeUserRing_Destroy(made);
      return false;
   }
   *ring = made;
   return true;
}

bool
Obfuskey_CreateObfuscationRing(void *argument, KeySafeUserRing **ring)
{
   *ring = NULL;
   CryptoKey *key = NULL;
   if (!Obfuskey_GetObfuscationKey(argument, &key)) {
      return false;
   }
   bool ok = Obfuskey_RingForKey(key, ring);
   CryptoKey_Free(key);
   return ok;
}
