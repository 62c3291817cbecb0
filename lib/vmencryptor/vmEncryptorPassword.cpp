/*
 * vmEncryptorPassword.cpp --
 *
 *    The password entry of a machine's configurations: replaced with the
 *    credentials that open them, or with a recovery private key.  The data
 *    key stays; only the key safe's password pair changes.
 */

#include "cryptoFile.h"
#include "log.h"
#include "util.h"
#include "vmEncryptorInt.h"

namespace {

/* Removes every pair whose inner locator is a password; whether there was one. */
bool
DropPasswordPairs(KeySafe *safe)
{
   // The list is edited in place inside the key safe, so the removals become part of the
   // dictionary and are stored when it is written.
   KeyLocator *list = const_cast<KeyLocator *>(KeySafe_GetLocator(safe));
   bool seen = false;
   KeyLocator *p = KeyLocator_ListFirst(list);
   while (p != NULL) {
      // The next entry is fetched before the current one can be unlinked and destroyed.
      KeyLocator *next = KeyLocator_ListNext(list, p);
      const KeyLocatorPair *pair = KeyLocator_GetPair(p);
      if (pair != NULL && KeyLocator_GetType(pair->locator) == KEYLOCATOR_TYPE_PHRASE) {
         KeyLocator_ListUnlink(list, p);
         KeyLocator_Destroy(p);
         seen = true;
      }
      p = next;
   }
   return seen;
}

// Each step runs only while err is still success, so every path reaches the single cleanup at the
// end. The file is touched only by the final write; an earlier failure discards the edited copy in
// memory.
VMEncryptorError
ChangeOnDict(const char *path, KeyLocatorState *state, KeySafeUserRing *ring,
             const char *password, bool requireExisting)
{
   static const char who[] = "VMEncryptorChangePasswordOnDict";
   Dictionary *dict = Dictionary_Create();
   VMEncryptorError err = VMENCRYPTOR_SUCCESS;
   KeySafeUserRing *passwordRing = NULL;
   KeySafe *safe = NULL;
   // Loading and unlocking are separate steps here so that a dictionary that is not encrypted can
   // be told apart and get its own result code.
   if (!Dictionary_Load(dict, path, 0)) {
      Log("%s: Dictionary load failed, path \"%s\"\n", who, path);
      err = VMENCRYPTOR_DICTIONARY;
   } else if (!Dictionary_IsEncrypted(dict)) {
      err = VMENCRYPTOR_NEED_AUTH_KEYS;
   } else if (!Dictionary_Unlock(dict, ring, state, 0) ||
              (safe = Dictionary_GetKeySafe(dict)) == NULL) {
      Log("%s: Dictionary unlock failed, path \"%s\"\n", who, path);
      err = VMENCRYPTOR_DICTIONARY;
   }
   // The removal must stand before requireExisting in this condition. The other way round, a reset
   // would skip it and the old password would go on opening the file. It must also come before the
   // new password is added, or that one would be removed as well.
   if (err == VMENCRYPTOR_SUCCESS && !DropPasswordPairs(safe) && requireExisting) {
      Log("%s: Trying to change existing password but no existing password seen on "
          "dictionary file \"%s\"\n",
          who, path);
      err = VMENCRYPTOR_NO_PASSWORD;
   }
   if (err == VMENCRYPTOR_SUCCESS) {
      KeySafeError ke = KeySafeUserRing_Create(&passwordRing);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         Log("%s: KSURC failed: %s.\n", who, KeySafeError_ToString(ke));
         err = VMENCRYPTOR_KEYSAFE;
      }
   }
   if (err == VMENCRYPTOR_SUCCESS) {
      // With a locator state the password is added through it; a reset passes NULL and takes the
      // plain call.
      KeySafeError ke = state != NULL
                           ? KeySafeUserRing_AddPasswordEx(passwordRing, password, state)
                           : KeySafeUserRing_AddPassword(passwordRing, password);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         Log("%s: KSURAPWC failed: %s.\n", who, KeySafeError_ToString(ke));
         err = VMENCRYPTOR_KEYSAFE;
      }
   }
   if (err == VMENCRYPTOR_SUCCESS) {
      // The safe belongs to the dictionary and is not freed here, while the password ring remains
      // ours and is destroyed below.
      KeySafeError ke = KeySafe_AddUserRing(safe, passwordRing);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         Log("%s: KSAL failed: %s.\n", who, KeySafeError_ToString(ke));
         err = VMENCRYPTOR_KEYSAFE;
      }
   }
   if (err == VMENCRYPTOR_SUCCESS && !Dictionary_Write(dict, path)) {
      Log("%s: Write of dictionary file \"%s\" failed\n", who, path);
      err = VMENCRYPTOR_DICTIONARY;
   }
   KeySafeUserRing_Destroy(passwordRing);
   Dictionary_Free(dict);
   return err;
}

VMEncryptorError
ChangePasswordInt(const char *config, KeyLocatorState *state, KeySafeUserRing *ring,
                  const char *password, bool requireExisting)
{
   static const char who[] = "VMEncryptorChangePasswordInt";
   if (config == NULL || password == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   // Starting from zero lets VMEncryptorConfigsFree run on every exit, even when the saved path
   // was never built.
   VMEncryptorConfigs configs = {};
   configs.path = UTIL_STRDUP(config);
   /* The credentials must open the configuration before either file changes. */
   if (!VMEncryptorLoad(config, state, ring, &configs.config)) {
      Log("%s: Config load failed, path \"%s\"\n", who, config);
      VMEncryptorConfigsFree(&configs);
      return VMENCRYPTOR_DICTIONARY;
   }
   // This loads the file again by itself; the dictionary loaded above serves only to prove the
   // credentials and is not written. The saved configuration is tried only after this one has been
   // changed.
   VMEncryptorError err = ChangeOnDict(config, state, ring, password, requireExisting);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("%s: Change password on config file \"%s\" failed: %s\n", who, config,
          VMEncryptor_Err2String(err));
   } else if (VMEncryptorSavedExists(&configs)) {
      err = ChangeOnDict(configs.savedPath, state, ring, password, requireExisting);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("%s: Change password on saved config file \"%s\" failed: %s\n", who,
             configs.savedPath, VMEncryptor_Err2String(err));
      }
   }
   VMEncryptorConfigsFree(&configs);
   return err;
}

}  // namespace

VMEncryptorError
VMEncryptor_ChangePassword(const char *config, KeyLocatorState *state, KeySafeUserRing *ring,
                           const char *password)
{
   // Passing true makes a configuration without a password pair fail with VMENCRYPTOR_NO_PASSWORD
   // instead of gaining a password.
   return ChangePasswordInt(config, state, ring, password, true);
}

// The private key takes the place of the old password: it goes into a ring that unlocks the
// configurations, and the new password is then set in the usual way. No existing password is
// required, so this also works where there is none.
VMEncryptorError
VMEncryptor_ResetPassword(const char *config, const char *keyFile, const char *keyFilePassword,
                          const char *password)
{
   static const char who[] = "VMEncryptor_ResetPassword";
   if (config == NULL || keyFile == NULL || password == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   CryptoKey *key = NULL;
   CryptoError ce = CryptoFile_ImportKey(keyFile, keyFilePassword, &key);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      Log("%s: Failed to import key from file '%s': %s.\n", who, keyFile,
          CryptoError_ToString(ce));
      return VMENCRYPTOR_UNRECOVERABLE;
   }
   /* Only a public-key cipher has a private part to ask about. */
   if (CryptoCipher_GetType(CryptoKey_GetCipher(key)) != CRYPTO_CIPHER_TYPE_PUBLIC_KEY ||
       !CryptoKey_HasPrivateKey(key)) {
      Log("%s: Imported key is not a private key.\n", who);
      CryptoKey_Free(key);
      return VMENCRYPTOR_NOT_PRIVATE_KEY;
   }
   KeySafeUserRing *ring = NULL;
   KeySafeError ke = KeySafeUserRing_Create(&ring);
   if (ke != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: Failed to create private key ring: %s.\n", who, KeySafeError_ToString(ke));
   } else if ((ke = KeySafeUserRing_AddLocator(ring, key)) != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: Failed to add key to the user ring: %s.\n", who, KeySafeError_ToString(ke));
   }
   // The key is freed whether or not it was added, because the ring does not rely on this object.
   CryptoKey_Free(key);
   // ke is success only if the ring was both created and filled, so no attempt is made with an
   // empty ring.
   VMEncryptorError err = ke == KEYSAFE_ERROR_SUCCESS
                             ? ChangePasswordInt(config, NULL, ring, password, false)
                             : VMENCRYPTOR_KEYSAFE;
   KeySafeUserRing_Destroy(ring);
   return err;
}
