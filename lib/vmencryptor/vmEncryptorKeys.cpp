/*
 * vmEncryptorKeys.cpp --
 *
 *    The configuration files as one unit, and the data keys kept in them.
 */

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "file.h"
#include "log.h"
#include "str.h"
#include "vmEncryptorInt.h"

namespace {

/* The key text under "<name><suffix>", imported; NULL when absent or unreadable. */
CryptoKey *
ReadKey(Dictionary *dict, const char *name, const char *suffix)
{
   char *text = Dict_GetString(dict, NULL, "%s%s", name, suffix);
   if (text == NULL) {
      return NULL;
   }
   CryptoKey *key = NULL;
   size_t length = strlen(text);
   if (CryptoKey_ImportAny(text, length, NULL, &key) != CRYPTO_ERROR_SUCCESS) {
      key = NULL;
   }
   // The text is the key itself in readable form, so it is wiped and not just freed. The length is
   // taken before the import for this purpose.
   Crypto_ZeroFree(text, length);
   return key;
}

void
CollectOldKey(const char *name, const char *, int, void *data)
{
   size_t n = strlen(name), s = strlen(VMENCRYPTOR_OLDKEY_SUFFIX);
   // For "scsi0:0.oldKey" n is 14 and s is 7, so the comparison starts at the dot. Requiring n > s
   // keeps the pointer inside the name and leaves out a bare ".oldKey" with nothing before it.
   if (n > s && strcmp(name + n - s, VMENCRYPTOR_OLDKEY_SUFFIX) == 0) {
      static_cast<std::vector<std::string> *>(data)->push_back(name);
   }
}

}  // namespace

bool
VMEncryptorLoad(const char *path, KeyLocatorState *state, KeySafeUserRing *ring,
                Dictionary **dict)
{
   *dict = Dictionary_Create();
   // The dictionary is created first and handed out only if this succeeds; the caller then owns
   // it.
   if (!Dictionary_LoadAndUnlock(*dict, path, ring, state, 0)) {
      Dictionary_Free(*dict);
      *dict = NULL;
      return false;
   }
   return true;
}

bool
VMEncryptorSavedExists(VMEncryptorConfigs *configs)
{
   // The path is built once and kept in configs, which owns it. VMEncryptorWriteConfigs relies on
   // it being set whenever saved is not NULL.
   if (configs->savedPath == NULL) {
      configs->savedPath = Str_Asprintf(NULL, "%s.sav", configs->path);
   }
   return File_Exists(configs->savedPath);
}

void
VMEncryptorConfigsFree(VMEncryptorConfigs *configs)
{
   Dictionary_Free(configs->config);
   Dictionary_Free(configs->saved);
   free(configs->path);
   free(configs->savedPath);
   // Clearing the struct leaves no dangling pointers behind.
   memset(configs, 0, sizeof *configs);
}

bool
VMEncryptorWriteConfigs(VMEncryptorConfigs *configs)
{
   if (!Dictionary_Write(configs->config, configs->path)) {
      Log("VMEncryptor: Write of config file \"%s\" failed\n", configs->path);
      return false;
   }
   if (configs->saved != NULL && !Dictionary_Write(configs->saved, configs->savedPath)) {
      Log("VMEncryptor: Write of saved config file \"%s\" failed\n", configs->savedPath);
      return false;
   }
   return true;
}

VMEncryptorCryptoState
VMEncryptorGetState(Dictionary *dict)
{
   // A dictionary without the entry counts as "none", so an unencrypted configuration needs no
   // special case.
   char *word = Dict_GetString(dict, "none", "cryptoState");
   VMEncryptorCryptoState state = VMEncryptor_StateFromString(word);
   free(word);
   return state;
}

VMEncryptorError
VMEncryptorStoreKey(Dictionary *dict, const char *name, const char *suffix, CryptoKey *key)
{
   char *text = NULL;
   size_t length = 0;
   if (CryptoKey_Export(key, NULL, &text, &length) != CRYPTO_ERROR_SUCCESS) {
      return VMENCRYPTOR_CRYPTO;
   }
   // Only the dictionary in memory changes; the key reaches the file with the next
   // VMEncryptorWriteConfigs.
   bool ok = Dict_SetString(dict, text, "%s%s", name, suffix);
   Crypto_ZeroFree(text, length);
   return ok ? VMENCRYPTOR_SUCCESS : VMENCRYPTOR_DICTIONARY;
}

void
VMEncryptorDropOldKeys(Dictionary *dict)
{
   if (dict == NULL) {
      return;
   }
   // Names are collected first and removed afterwards, so the dictionary does not change while it
   // is being walked.
   std::vector<std::string> names;
   Dictionary_Iterate(dict, CollectOldKey, &names, false);
   for (const std::string &name : names) {
      Dictionary_Unset(dict, name.c_str());
   }
}

// Makes one AES-128 key and gives it out bare, in a new ring, or both; the caller owns what it
// receives. On failure *key is not written, so callers must start it at NULL if they free it
// regardless.
VMEncryptorError
VMEncryptor_NewDataKey(CryptoKey **key, KeySafeUserRing **ring)
{
   if (key == NULL && ring == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   const CryptoCipher *aes = NULL;
   CryptoKey *made = NULL;
   if (CryptoCipher_FromString("AES-128", &aes) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Generate(aes, &made) != CRYPTO_ERROR_SUCCESS) {
      return VMENCRYPTOR_CRYPTO;
   }
   if (ring != NULL) {
      *ring = NULL;
      if (KeySafeUserRing_Create(ring) != KEYSAFE_ERROR_SUCCESS ||
          KeySafeUserRing_AddLocator(*ring, made) != KEYSAFE_ERROR_SUCCESS) {
         KeySafeUserRing_Destroy(*ring);
         *ring = NULL;
         CryptoKey_Free(made);
         return VMENCRYPTOR_KEYSAFE;
      }
   }
   if (key != NULL) {
      *key = made;
   } else {
      // The ring does not depend on this key object, so it can be freed when only the ring was
      // asked for.
      CryptoKey_Free(made);
   }
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError
VMEncryptor_GetDataFileKey(Dictionary *dict, const char *name, CryptoKey **key,
                           KeySafeUserRing **ring)
{
   if (key == NULL && ring == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   // Outputs are cleared before any lookup, so a caller may free them after any failure past this
   // point.
   if (key != NULL) {
      *key = NULL;
   }
   if (ring != NULL) {
      *ring = NULL;
   }
   CryptoKey *current = ReadKey(dict, name, VMENCRYPTOR_KEY_SUFFIX);
   if (current == NULL) {
      // Having no key is a success with NULL outputs, and callers must test for that: it is how a
      // plain disk is recognised.
      return VMENCRYPTOR_SUCCESS;
   }
   if (ring != NULL) {
      /* While a change is under way the file may still be under the key it replaces. */
      CryptoKey *old = ReadKey(dict, name, VMENCRYPTOR_OLDKEY_SUFFIX);
      // The current key goes in before the old one. The old key is added only to the ring, so a
      // caller asking for just the key gets the current one.
      bool ok = KeySafeUserRing_Create(ring) == KEYSAFE_ERROR_SUCCESS &&
                KeySafeUserRing_AddLocator(*ring, current) == KEYSAFE_ERROR_SUCCESS &&
                (old == NULL || KeySafeUserRing_AddLocator(*ring, old) == KEYSAFE_ERROR_SUCCESS);
      CryptoKey_Free(old);
      if (!ok) {
         KeySafeUserRing_Destroy(*ring);
         *ring = NULL;
         CryptoKey_Free(current);
         return VMENCRYPTOR_KEYSAFE;
      }
   }
   if (key != NULL) {
      *key = current;
   } else {
      CryptoKey_Free(current);
   }
   return VMENCRYPTOR_SUCCESS;
}
