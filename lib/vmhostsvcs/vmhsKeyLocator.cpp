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
#include <strings.h>

#include "cryptoKey.h"
#include "diskLibEncrypt.h"
#include "file.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "log.h"
#include "str.h"
#include "util.h"
#include "vmdbVmCfgInt.h"
#include "vmEncryptor.h"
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

/* A new ring holding `key` as a plain locator. */
static bool
VMHSCryptoRingOf(CryptoKey *key, KeySafeUserRing **out)
{
   KeySafeUserRing *ring = NULL;
   if (KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS ||
       KeySafeUserRing_AddLocator(ring, key) != KEYSAFE_ERROR_SUCCESS) {
      KeySafeUserRing_Destroy(ring);
      return false;
   }
   *out = ring;
   return true;
}

bool
VMHSCryptoImportKey(const char *keyText, CryptoKey **keyOut, KeySafeUserRing **ringOut)
{
   CryptoKey *key = NULL;
   KeySafeUserRing *ring = NULL;
   if (CryptoKey_ImportAny(keyText, strlen(keyText), NULL, &key) != CRYPTO_ERROR_SUCCESS ||
       !VMHSCryptoRingOf(key, &ring)) {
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

/* Current path of a context, restored when the guard goes. */
namespace {
class VMHSPathGuard {
public:
   explicit VMHSPathGuard(VmdbCtx *ctx) : mCtx(ctx)
   {
      mSaved = Vmdb_GetCurrentPath(ctx, mPath) >= 0;
   }
   ~VMHSPathGuard()
   {
      if (mSaved) {
         Vmdb_SetCurrentPath(mCtx, mPath);
      }
   }

private:
   VmdbCtx *mCtx;
   char mPath[VMDB_PATH_SIZE];
   bool mSaved;
};
}  // namespace

/*
 * One disk device of the configuration: 1 when it does not hold the disk
 * (or its key text does not import), 0 with its key and ring when it does
 * (both NULL for a disk without a key).
 */
static VmdbResult
VMHSCryptoDevDiskKey(VmdbCtx *ctx, const char *cls, int32_t bus, int32_t unit,
                     const char *diskPath, const char *cfgPath, CryptoKey **key,
                     KeySafeUserRing **ring)
{
   char elem[VMDB_PATH_SIZE];
   char node[VMDB_PATH_SIZE];
   if (VmdbVmCfgFindDevNode(ctx, cls, bus, unit, elem) != VMDB_S_OK) {
      return VMDB_S_FALSE;
   }
   Str_Snprintf(node, sizeof node, "%spresent", elem);
   if (!VmdbVmCfgNodeBool(ctx, node, true)) {
      return VMDB_S_FALSE;
   }
   Str_Snprintf(node, sizeof node, "%sclass/%s/subclass/disk/file", elem, cls);
   char *file = NULL;
   if (Vmdb_AllocGet(ctx, NULL, node, &file) < 0 || file == NULL || *file == '\0') {
      free(file);
      return VMDB_S_FALSE;
   }
   char *derived = Util_DeriveFileName(cfgPath, file, NULL);
   char *full = derived != NULL ? File_FullPath(derived) : NULL;
   bool same = full != NULL && strcasecmp(full, diskPath) == 0;
   free(file);
   free(derived);
   free(full);
   if (!same) {
      return VMDB_S_FALSE;
   }
   Str_Snprintf(node, sizeof node, "%sclass/%s/subclass/disk/key", elem, cls);
   char *keyText = NULL;
   VmdbResult res = VMDB_S_OK;
   if (Vmdb_AllocGet(ctx, NULL, node, &keyText) >= 0 && keyText != NULL && *keyText != '\0' &&
       !VMHSCryptoImportKey(keyText, key, ring)) {
      res = VMDB_S_FALSE;
   }
   if (keyText != NULL) {
      memset(keyText, 0, strlen(keyText));
      free(keyText);
   }
   return res;
}

VmdbResult
VMHSCryptoGetDiskKey(VmdbCtx *ctx, const char *diskPath, const char *vmRoot, CryptoKey **key,
                     KeySafeUserRing **ring)
{
   *key = NULL;
   *ring = NULL;
   char *full = File_FullPath(diskPath);
   if (full == NULL) {
      return VMDB_E_FILE_NOT_FOUND;
   }
   VMHSPathGuard guard(ctx);
   char path[VMDB_PATH_SIZE];
   char *cfgPath = NULL;
   Str_Snprintf(path, sizeof path, "%scfgPath", vmRoot);
   VmdbResult res = Vmdb_AllocGet(ctx, NULL, path, &cfgPath);
   if (res >= 0) {
      Str_Snprintf(path, sizeof path, "%sruk/cfgState/val/", vmRoot);
      res = Vmdb_SetCurrentPath(ctx, path);
   }
   if (res >= 0) {
      /* IDE before SCSI on each unit, as the machine would see them. */
      static const char *const kClasses[] = {"ideDev", "scsiDev"};
      res = VMDB_E_FAIL;
      for (int32_t bus = 0; bus < 4 && res < 0; bus++) {
         for (int32_t unit = 0; unit < 16 && res < 0; unit++) {
            for (const char *cls : kClasses) {
               if (VMHSCryptoDevDiskKey(ctx, cls, bus, unit, full, cfgPath, key, ring) ==
                   VMDB_S_OK) {
                  res = VMDB_S_OK;
                  break;
               }
            }
         }
      }
   }
   free(cfgPath);
   free(full);
   return res;
}

VmdbResult
VMHSCryptoNewDiskParams(VmdbCtx *ctx, const char *vmRoot, bool *encrypted, bool *needsKey,
                        DiskLibEncryptionInfo **info, CryptoKey **key, KeySafeUserRing **ring)
{
   *encrypted = false;
   *needsKey = false;
   *info = NULL;
   *key = NULL;
   *ring = NULL;
   char path[VMDB_PATH_SIZE];
   char state[32] = "";
   Str_Snprintf(path, sizeof path, "%sruk/cfgState/val/cryptoState", vmRoot);
   VMEncryptorCryptoState cryptoState =
      Vmdb_Get(ctx, path, state, sizeof state) < 0 ? VMENCRYPTOR_STATE_NONE
                                                   : VMEncryptor_StateFromString(state);
   bool encrypt = VMEncryptor_StateHas(cryptoState, VMENCRYPTOR_HAS_ENCRYPTION);
   *encrypted = encrypt;
   *needsKey = VMEncryptor_StateHas(cryptoState, VMENCRYPTOR_HAS_ANY);
   if (!*needsKey) {
      return VMDB_S_OK;
   }
   DiskLibEncryptionInfo *record = DiskLibEncryptionInfo_Create(encrypt);
   if (record == NULL) {
      return VMDB_E_MEMORY;
   }
   const CryptoCipher *aes = NULL;
   CryptoKey *dataKey = NULL;
   KeySafeUserRing *userRing = NULL;
   /* The record keeps a ring of its own; the caller gets a second for the
    * machine's configuration. */
   KeySafeUserRing *own = NULL;
   if (CryptoCipher_FromString("AES-128", &aes) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Generate(aes, &dataKey) != CRYPTO_ERROR_SUCCESS ||
       !VMHSCryptoRingOf(dataKey, &userRing) || !VMHSCryptoRingOf(dataKey, &own)) {
      KeySafeUserRing_Destroy(userRing);
      CryptoKey_Free(dataKey);
      DiskLibEncryptionInfo_Destroy(record);
      return VMDB_E_FAIL;
   }
   DiskLibEncryptionInfo_SetKeySafe(record, own);
   *info = record;
   *key = dataKey;
   *ring = userRing;
   return VMDB_S_OK;
}
