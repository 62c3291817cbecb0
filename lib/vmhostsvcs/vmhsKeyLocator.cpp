/*
 * vmhsKeyLocator.cpp --
 *
 *    Keys of encrypted machines.  The key-locator library asks the host
 *    services for the kinds of key it cannot find alone; on this platform
 *    none of them can be supplied without the user, so the answer is
 *    always "no key" and the machine's record remembers which source was
 *    missing, for "cfgStatus/locked/reason".  Each managed machine keeps a
 *    key cache of its own, published as "keyLocatorCache" below its root so
 *    that a state made later (a reload, another command) starts primed.
 */

#include <stdlib.h>
#include <string.h>

#include "cryptoKey.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "log.h"
#include "str.h"
#include "vmhsKeyLocator.h"

static void
VMHSKeySetMissing(VMHSVM *vm, const char *name)
{
   if (vm != NULL) {
      Str_Strcpy(vm->missingKeySource, name, sizeof vm->missingKeySource);
   }
}

bool
VMHSKeyLocatorCallback(KeyLocatorState *, void *clientData, const KeyLocatorIndirect *indirect,
                       uint8_t **bytes, size_t *length)
{
   VMHSVM *vm = (VMHSVM *)clientData;
   *bytes = NULL;
   *length = 0;
   VMHSKeySetMissing(vm, "");
   switch (indirect->type) {
   case KEYLOCATOR_TYPE_PHRASE:
      VMHSKeySetMissing(vm, "passphrase");
      break;
   case KEYLOCATOR_TYPE_LDAP:
      /* No directory-service key source exists on this platform. */
      VMHSKeySetMissing(vm, "ldap");
      break;
   case KEYLOCATOR_TYPE_SCRIPT:
      VMHSKeySetMissing(vm, "script");
      break;
   case KEYLOCATOR_TYPE_ROLE:
      if (indirect->u.role == KEYLOCATOR_ROLE_OBFUSCATION) {
         /* The platform has no obfuscation key to hand out. */
         VMHSKeySetMissing(vm, "role");
      } else {
         Log("VMHSKeyLocatorCallback: Unsupported role %d seen\n", (int)indirect->u.role);
      }
      break;
   default:
      Log("VMHSKeyLocatorCallback: Unsupported key type %d seen\n", (int)indirect->type);
      break;
   }
   return false;
}

VmdbResult
VMHSKeyStateCreate(void *clientData, KeyLocatorState **out)
{
   *out = NULL;
   KeyLocatorState *state = NULL;
   if (!KeyLocator_CreateState(VMHSKeyLocatorCallback, clientData, &state)) {
      return VMDB_E_MEMORY;
   }
   if (KeyLocator_EnableCache(state) != KEYLOCATOR_SUCCESS) {
      KeyLocator_DestroyState(state);
      return VMDB_E_MEMORY;
   }
   *out = state;
   return VMDB_S_OK;
}

VmdbResult
VMHSCryptoGetLocatorState(VmdbCtx *ctx, const char *vmRoot, KeyLocatorState **out)
{
   *out = NULL;
   KeyLocatorState *state = NULL;
   VmdbResult res = VMHSKeyStateCreate(NULL, &state);
   if (res < 0) {
      return res;
   }
   char path[VMDB_PATH_SIZE];
   Str_Snprintf(path, sizeof path, "%skeyLocatorCache", vmRoot);
   char *text = NULL;
   if (Vmdb_AllocGet(ctx, NULL, path, &text) >= 0 && text != NULL && *text != '\0' &&
       KeyLocator_ImportCache(state, text, strlen(text)) != KEYLOCATOR_SUCCESS) {
      res = VMDB_E_FAIL;
   }
   if (text != NULL) {
      /* It holds every cached key, wrapped. */
      memset(text, 0, strlen(text));
      free(text);
   }
   if (res < 0) {
      KeyLocator_DestroyState(state);
      return res;
   }
   *out = state;
   return VMDB_S_OK;
}

VmdbResult
VMHSCryptoPublishKeyCache(VmdbCtx *ctx, VMHSVM *vm)
{
   char *text = NULL;
   size_t length = 0;
   if (KeyLocator_ExportCache(vm->keyLocator, &text, &length) != KEYLOCATOR_SUCCESS) {
      return VMDB_E_FAIL;
   }
   char path[VMDB_PATH_SIZE];
   Str_Snprintf(path, sizeof path, "%skeyLocatorCache", vm->vmRoot);
   VmdbResult res = Vmdb_Set(ctx, path, text);
   memset(text, 0, length);
   free(text);
   return res;
}

bool
VMHSCryptoImportKey(const char *keyText, CryptoKey **keyOut, KeySafeUserRing **ringOut)
{
   CryptoKey *key = NULL;
   KeySafeUserRing *ring = NULL;
   bool ok = CryptoKey_ImportAny(keyText, strlen(keyText), NULL, &key) == CRYPTO_ERROR_SUCCESS &&
             KeySafeUserRing_Create(&ring) == KEYSAFE_ERROR_SUCCESS &&
             KeySafeUserRing_AddLocator(ring, key) == KEYSAFE_ERROR_SUCCESS;
   if (!ok) {
      KeySafeUserRing_Destroy(ring);
      CryptoKey_Free(key);
      return false;
   }
   if (keyOut != NULL) {
      *keyOut = key;
   } else {
      CryptoKey_Free(key);
   }
   if (ringOut != NULL) {
      *ringOut = ring;
   } else {
      KeySafeUserRing_Destroy(ring);
   }
   return true;
}

/*
 * A locked (encrypted) machine loaded with a password.  The table lock is
 * held throughout, so the record cannot be removed under the load.
 */
VmdbResult
VMHS_UnlockVMCfg(VMHSState *state, const char *vmRoot, const char *password)
{
   if (state == NULL || vmRoot == NULL || password == NULL) {
      return VMDB_E_POINTER;
   }
   VMHSClearLastError(state);
   SyncRecMutex_Lock(&state->vmLock);
   VmdbResult res = VMDB_S_FALSE;
   auto it = state->vms.find(vmRoot);
   bool locked = false;
   if (it != state->vms.end() && !it->second->marked &&
       VMHS_IsVMCfgLocked(state, vmRoot, &locked) >= 0 && locked) {
      VMHSVM *vm = it->second;
      KeySafeUserRing *ring = NULL;
      if (KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS ||
          KeySafeUserRing_AddPasswordEx(ring, password, vm->keyLocator) !=
             KEYSAFE_ERROR_SUCCESS) {
         res = VMDB_E_MEMORY;
      } else {
         char *text = NULL;
         res = VMHSVMLoadConfig(vm, ring, &text);
         if (text != NULL && *text != '\0') {
            VMHSSetLastError(state, "%s", text);
         }
         free(text);
         if (res >= 0) {
            char status[VMDB_PATH_SIZE];
            Str_Snprintf(status, sizeof status, "%scfgStatus", vmRoot);
            res = Vmdb_Set(vm->ctx, status, "ok");
         }
      }
      KeySafeUserRing_Destroy(ring);
   }
   SyncRecMutex_Unlock(&state->vmLock);
   return res;
}
