/*
 * vmEncryptorVM.cpp --
 *
 *    Whole-machine operations: a new crypto state, new data keys, new users,
 *    one configuration sealed under the obfuscation key.  The order is
 *    fixed: disks (copied, then put in place one by one), ancillary files,
 *    and the configurations last, so that until their final write they
 *    stay sealed for the users who could open them before.
 */

#include <stdlib.h>

#include "keySafe.h"
#include "log.h"
#include "obfuskey.h"
#include "util.h"
#include "vmEncryptorInt.h"

namespace {

/* Disks, then ancillary files; `who` prefixes the log lines. */
VMEncryptorError
ConvertFiles(VMEncryptorConfigs *configs, bool encrypt, bool protect, const char *who,
             VMEncryptorProgressFunc progress, void *progressData)
{
   // Carries the prepared work from the start step to the commit step. If the start fails, neither
   // the commit nor the ancillary files are attempted.
   VMEncryptorDisks *disks = NULL;
   VMEncryptorError err =
      VMEncryptorStartDisks(configs, encrypt, protect, progress, progressData, &disks);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("%s: VRDS failed: %s\n", who, VMEncryptor_Err2String(err));
      return err;
   }
   err = VMEncryptorCommitDisks(configs, disks);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("%s: VRDC failed: %s\n", who, VMEncryptor_Err2String(err));
      return err;
   }
   // Runs only once the disks are committed. An error here falls through to the return, and both
   // callers then skip RekeyAndWrite, so the configurations are not written.
   err = VMEncryptorRekeyAncillary(configs, protect);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("%s: VRADC failed: %s\n", who, VMEncryptor_Err2String(err));
   }
   return err;
}

/*
 * Seals both configurations for `ring` (NULL: plain) and writes them; the
 * keys that were kept for the files' old versions go with this write.
 */
VMEncryptorError
RekeyAndWrite(VMEncryptorConfigs *configs, KeySafeUserRing *ring, const char *who)
{
   VMEncryptorDropOldKeys(configs->config);
   VMEncryptorDropOldKeys(configs->saved);
   // Both dictionaries are resealed before either is written, so a rekey that fails for one of
   // them returns before the first write.
   if (!Dictionary_Rekey(configs->config, ring)) {
      Log("%s: Rekey of config file \"%s\" failed\n", who, configs->path);
      return VMENCRYPTOR_DICTIONARY;
   }
   if (configs->saved != NULL && !Dictionary_Rekey(configs->saved, ring)) {
      Log("%s: Rekey of saved config file \"%s\" failed\n", who, configs->savedPath);
      return VMENCRYPTOR_DICTIONARY;
   }
   if (!Dictionary_Write(configs->config, configs->path)) {
      Log("%s: Write of config file \"%s\" failed\n", who, configs->path);
      return VMENCRYPTOR_DICTIONARY;
   }
   if (configs->saved != NULL && !Dictionary_Write(configs->saved, configs->savedPath)) {
      Log("%s: Write of saved config file \"%s\" failed\n", who, configs->savedPath);
      return VMENCRYPTOR_DICTIONARY;
   }
   return VMENCRYPTOR_SUCCESS;
}

/* Loads and unlocks the configuration and, when there is one, the saved one. */
VMEncryptorError
LoadBoth(const char *config, KeyLocatorState *state, KeySafeUserRing *ring, const char *who,
         VMEncryptorConfigs *configs)
{
   // The callers pass a zeroed structure and release it with VMEncryptorConfigsFree on failure as
   // well, so nothing is undone here when a load fails.
   configs->path = UTIL_STRDUP(config);
   if (!VMEncryptorLoad(config, state, ring, &configs->config)) {
      Log("%s: DLAU failed, path \"%s\"\n", who, config);
      return VMENCRYPTOR_DICTIONARY;
   }
   // With no saved file, configs->saved keeps its NULL, which is what RekeyAndWrite tests before
   // touching the second configuration. savedPath is read only after VMEncryptorSavedExists has
   // said yes.
   if (VMEncryptorSavedExists(configs) &&
       !VMEncryptorLoad(configs->savedPath, state, ring, &configs->saved)) {
      Log("%s: Couldn't load saved config file, path \"%s\"\n", who, configs->savedPath);
      return VMENCRYPTOR_DICTIONARY;
   }
   return VMENCRYPTOR_SUCCESS;
}

}  // namespace

// Opens the configuration with ring or state, settles the ring it will be sealed for, converts the
// files, then records the new word and writes. The steps are chained on err: the first failure
// skips the rest and falls to the shared cleanup. ring serves to open the present configuration,
// newRing to seal the new one.
VMEncryptorError
VMEncryptor_SetVMCryptoState(const char *config, VMEncryptorCryptoState newState,
                             KeyLocatorState *state, KeySafeUserRing *ring,
                             KeySafeUserRing *newRing, VMEncryptorProgressFunc progress,
                             void *progressData)
{
   static const char who[] = "VMEncryptor_SetVMCryptoState";
   const bool encrypt = VMEncryptor_StateHas(newState, VMENCRYPTOR_HAS_ENCRYPTION);
   const bool obfuscate = VMEncryptor_StateHas(newState, VMENCRYPTOR_HAS_OBFUSCATION);
   const bool protect = encrypt || obfuscate;
   if (config == NULL || (unsigned)newState > VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED ||
       (encrypt && !obfuscate && newRing == NULL)) {
      Log("%s: Bad parameter\n", who);
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   VMEncryptorConfigs configs = {};
   configs.path = UTIL_STRDUP(config);
   KeySafeUserRing *configRing = NULL;
   VMEncryptorError err = VMENCRYPTOR_SUCCESS;
   // Load and unlock are done separately here, unlike in LoadBoth, so that a configuration that
   // cannot be opened is reported as VMENCRYPTOR_CANNOT_UNLOCK and not as a dictionary error.
   configs.config = Dictionary_Create();
   if (!Dictionary_Load(configs.config, config, 0)) {
      Log("%s: Dictionary_Load failed, path \"%s\"\n", who, config);
      err = VMENCRYPTOR_DICTIONARY;
   } else if (!Dictionary_Unlock(configs.config, ring, state, 0)) {
      Log("%s: Dictionary_Unlock failed, path \"%s\"\n", who, config);
      err = VMENCRYPTOR_CANNOT_UNLOCK;
   } else if (VMEncryptorGetState(configs.config) == newState) {
      // Already in the wanted state: success without converting or writing anything, and newRing
      // is not applied. Changing only the users is the job of VMEncryptor_SetAuthenticationKeys.
      VMEncryptorConfigsFree(&configs);
      return VMENCRYPTOR_SUCCESS;
   }
   if (err == VMENCRYPTOR_SUCCESS && VMEncryptorSavedExists(&configs) &&
       !VMEncryptorLoad(configs.savedPath, state, ring, &configs.saved)) {
      Log("%s: DLAU failed, path \"%s\"\n", who, configs.savedPath);
      err = VMENCRYPTOR_DICTIONARY;
   }
   /* The configurations' new ring is settled before any file changes. */
   if (err == VMENCRYPTOR_SUCCESS && newRing != NULL) {
      KeySafeError ke = KeySafeUserRing_Clone(newRing, &configRing);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         Log("%s: KSURClone failed: %s.\n", who, KeySafeError_ToString(ke));
         err = VMENCRYPTOR_KEYSAFE;
      }
   } else if (err == VMENCRYPTOR_SUCCESS && obfuscate &&
              !Obfuskey_CreateObfuscationRing(NULL, &configRing)) {
      Log("%s: Obfuskey_COR failed\n", who);
      err = VMENCRYPTOR_CRYPTO;
   }
   if (err == VMENCRYPTOR_SUCCESS) {
      err = ConvertFiles(&configs, encrypt, protect, who, progress, progressData);
   }
   if (err == VMENCRYPTOR_SUCCESS) {
      const char *word = VMEncryptor_StateToString(newState);
      // Set after the files are converted and before the reseal, so the word is part of what
      // RekeyAndWrite seals and writes. Both configurations must name the same state.
      Dict_SetString(configs.config, word, "cryptoState");
      if (configs.saved != NULL) {
         Dict_SetString(configs.saved, word, "cryptoState");
      }
      err = RekeyAndWrite(&configs, configRing, who);
   }
   KeySafeUserRing_Destroy(configRing);
   VMEncryptorConfigsFree(&configs);
   return err;
}

// Runs the same conversion as a state change, but with the machine's present state as the target,
// so the "cryptoState" word is left alone and the configurations are sealed again for the same
// users.
VMEncryptorError
VMEncryptor_ReencryptVM(const char *config, KeyLocatorState *state, KeySafeUserRing *ring,
                        VMEncryptorProgressFunc progress, void *progressData)
{
   static const char who[] = "VMEncryptor_ReencryptVM";
   if (config == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   VMEncryptorConfigs configs = {};
   KeySafeUserRing *users = NULL;
   VMEncryptorError err = LoadBoth(config, state, ring, who, &configs);
   VMEncryptorCryptoState current = VMENCRYPTOR_STATE_NONE;
   if (err == VMENCRYPTOR_SUCCESS) {
      current = VMEncryptorGetState(configs.config);
      // A plain machine has nothing to re-encrypt, so this counts as success. users is still NULL
      // at this point and only configs needs releasing.
      if (!Dictionary_IsEncrypted(configs.config) || current == VMENCRYPTOR_STATE_NONE) {
         VMEncryptorConfigsFree(&configs);
         return VMENCRYPTOR_SUCCESS;
      }
   }
   if (err == VMENCRYPTOR_SUCCESS) {
      // RekeyAndWrite takes a NULL ring to mean plain, so the users must be known before the files
      // are converted. When the caller gave no ring, they are recovered from the configuration's
      // own key safe with state. Either way the result belongs to this function and is destroyed
      // below.
      KeySafeError ke = ring != NULL
                           ? KeySafeUserRing_Clone(ring, &users)
                           : KeySafe_GetUserRing(Dictionary_GetKeySafe(configs.config), state,
                                                 &users);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         Log("%s: KSRUR failed: %s.\n", who, KeySafeError_ToString(ke));
         err = VMENCRYPTOR_KEYSAFE;
      }
   }
   if (err == VMENCRYPTOR_SUCCESS) {
      err = ConvertFiles(&configs, current != VMENCRYPTOR_STATE_OBFUSCATED, true, who, progress,
                         progressData);
   }
   if (err == VMENCRYPTOR_SUCCESS) {
      err = RekeyAndWrite(&configs, users, who);
   }
   KeySafeUserRing_Destroy(users);
   VMEncryptorConfigsFree(&configs);
   return err;
}

// Reseals the configurations alone: ConvertFiles is not called, so disks and ancillary files stay
// as they are and the cost does not depend on their size.
VMEncryptorError
VMEncryptor_SetAuthenticationKeys(const char *config, KeyLocatorState *state,
                                  KeySafeUserRing *ring, KeySafeUserRing *newRing)
{
   static const char who[] = "VMEncryptor_SetAuthenticationKeys";
   if (config == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   VMEncryptorConfigs configs = {};
   VMEncryptorError err = LoadBoth(config, state, ring, who, &configs);
   if (err == VMENCRYPTOR_SUCCESS && newRing == NULL &&
       VMEncryptor_StateHas(VMEncryptorGetState(configs.config), VMENCRYPTOR_HAS_ENCRYPTION)) {
      Log("%s: Attempted to remove authentication keys from an encrypted VM. Bad dog.\n", who);
      err = VMENCRYPTOR_NEED_AUTH_KEYS;
   }
   if (err == VMENCRYPTOR_SUCCESS) {
      err = RekeyAndWrite(&configs, newRing, who);
   }
   VMEncryptorConfigsFree(&configs);
   return err;
}

VMEncryptorError
VMEncryptor_SetConfigObfuscation(const char *config, CryptoKey *obfuscationKey, bool obfuscate)
{
   static const char who[] = "VMEncryptor_SetConfigObfuscation";
   if (config == NULL || obfuscationKey == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   KeySafeUserRing *ring = NULL;
   if (!Obfuskey_RingForKey(obfuscationKey, &ring)) {
      Log("%s: cannot make the obfuscation ring\n", who);
      return VMENCRYPTOR_KEYSAFE;
   }
   Dictionary *dict = NULL;
   VMEncryptorError err = VMENCRYPTOR_SUCCESS;
   if (!VMEncryptorLoad(config, NULL, ring, &dict)) {
      Log("%s: DLAU failed, path \"%s\"\n", who, config);
      err = VMENCRYPTOR_DICTIONARY;
   } else if (!Dictionary_Rekey(dict, obfuscate ? ring : NULL)) {
      Log("%s: Rekey of config file \"%s\" failed\n", who, config);
      err = VMENCRYPTOR_DICTIONARY;
   } else if (!Dictionary_Write(dict, config)) {
      Log("%s: Write of config file \"%s\" failed\n", who, config);
      err = VMENCRYPTOR_DICTIONARY;
   }
   // Load, rekey and write failures all come through here; the earlier returns happen before there
   // is a dictionary or ring to release.
   Dictionary_Free(dict);
   KeySafeUserRing_Destroy(ring);
   return err;
}
