/*
 * snapshotStateFile.cpp --
 *
 *    The "Snapshot" group of a snapshot's state file (the machine's
 *    configuration with room to grow, and its NVRAM), and the process-wide
 *    key of state files when they are encrypted.
 *
 *    The key's 16 bytes are the setting "snapshots.checkpointKey" (32 hex
 *    digits); every process that shares state files must use the same.
 *    The key is made once, under a lock, by whichever thread asks first.
 */

#include <ctype.h>
#include <mutex>
#include <stdlib.h>
#include <string.h>

#include "crypto.h"
#include "cryptoKey.h"
#include "keySafe.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

// Moves a machine's configuration and NVRAM between memory and a state file. For a save,
// SnapshotConfigDataGet reads both files into a SnapshotConfigData and SnapshotSaveConfigData
// writes them out; for a load, the latter replaces the structure's buffers with what the state
// file holds. An nvramSize of UINT64_MAX means "no NVRAM" in both directions. State files opened
// here by path take their key ring from SnapshotGetCheckpointKey, which builds it on first need
// and keeps it in gKeyRing.
const char kGroup[] = "Snapshot";
const char kCfgItem[] = "cfgFile";
const char kNvramItem[] = "nvramFile";
/* Room after the stored configuration, so that a slightly longer one can
 * later be written over it in place. */
const uint64_t kCfgReserve = 8192;

// Held from the NULL check of gKeyRing through the store, so two threads cannot both build a ring.
std::mutex gKeyLock;
KeySafeUserRing *gKeyRing = NULL;

// Converts two digits to one byte at a time: "0a1f" at the start gives 0x0a, 0x1f. When it returns
// false, bytes may be partly filled.
bool
ParseKey(const char *text, uint8_t bytes[SNAPSHOT_CHECKPOINT_KEY_SIZE])
{
   if (text == NULL || strlen(text) != 2 * SNAPSHOT_CHECKPOINT_KEY_SIZE) {
      return false;
   }
   for (size_t i = 0; i < SNAPSHOT_CHECKPOINT_KEY_SIZE; i++) {
      char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
      // strtoul alone would accept pairs such as "+1" and read "zz" as 0, so both characters are
      // checked first.
      if (!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1])) {
         return false;
      }
      bytes[i] = (uint8_t)strtoul(pair, NULL, 16);
   }
   return true;
}

KeySafeUserRing *
MakeKeyRing(void)
{
   char *text = Preference_GetString(SNAPSHOT_CHECKPOINT_KEY_DEFAULT, "snapshots.checkpointKey");
   uint8_t bytes[SNAPSHOT_CHECKPOINT_KEY_SIZE];
   bool parsed = ParseKey(text, bytes);
   free(text);
   if (!parsed) {
      Log("SNAPSHOT: \"snapshots.checkpointKey\" is not %d hex digits.\n",
          2 * SNAPSHOT_CHECKPOINT_KEY_SIZE);
      return NULL;
   }
   const CryptoCipher *cipher = NULL;
   CryptoKey *key = NULL;
   KeySafeUserRing *ring = NULL;
   // The chain stops at the first failure and the pointers of steps not reached stay NULL.
   bool ok = CryptoCipher_FromString("AES-128", &cipher) == CRYPTO_ERROR_SUCCESS &&
             CryptoKey_Create(cipher, bytes, sizeof bytes, &key) == CRYPTO_ERROR_SUCCESS &&
             KeySafeUserRing_Create(&ring) == KEYSAFE_ERROR_SUCCESS &&
             KeySafeUserRing_AddLocator(ring, key) == KEYSAFE_ERROR_SUCCESS;
   memset(bytes, 0, sizeof bytes);
   CryptoKey_Free(key);
   if (!ok) {
      KeySafeUserRing_Destroy(ring);
      return NULL;
   }
   return ring;
}

}  // namespace

// True with a NULL ring means encryption is switched off; false means it is on but no ring could
// be made. A failure is not remembered, so the next call tries again. The ring is shared by the
// whole process and callers must not destroy it.
bool
SnapshotGetCheckpointKey(KeySafeUserRing **keyRing)
{
   ASSERT(keyRing != NULL);
   *keyRing = NULL;
   if (!Preference_GetBool(false, "snapshots.encrypt")) {
      return true;
   }
   std::lock_guard<std::mutex> guard(gKeyLock);
   if (gKeyRing == NULL) {
      gKeyRing = MakeKeyRing();
   }
   *keyRing = gKeyRing;
   return gKeyRing != NULL;
}

void
SnapshotConfigDataFree(SnapshotConfigData *data)
{
   if (data != NULL) {
      free(data->cfgData);
      free(data->nvramData);
      free(data);
   }
}

SnapshotError
SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData **data)
{
   ASSERT(info != NULL && data != NULL);
   SnapshotConfigData *d =
      static_cast<SnapshotConfigData *>(Util_SafeCalloc(1, sizeof *d));
   SnapshotError err = SnapshotReadWholeFile(info->path, (void **)&d->cfgData, &d->cfgSize);
   if (Snapshot_IsSuccess(err) && info->nvramPath != NULL) {
      err = SnapshotReadWholeFile(info->nvramPath, (void **)&d->nvramData, &d->nvramSize);
      // A configured NVRAM file that does not exist is no error. Only a machine with no NVRAM path
      // gets the UINT64_MAX mark, which makes a save leave the item out.
      if (err.type == SNAPSHOT_ERR_NOTFOUND) {
         err = SnapshotMakeSuccess();
      }
   } else if (Snapshot_IsSuccess(err)) {
      d->nvramSize = UINT64_MAX;
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotConfigDataGet failed %d\n", (int)err.type);
      SnapshotConfigDataFree(d);
      d = NULL;
   }
   *data = d;
   return err;
}

// Exactly one of open and path is given. With open, the caller has already begun the file and its
// group and must end them; with path, this function begins, ends and frees its own dumper. If the
// file cannot be begun, data is left untouched.
SnapshotError
SnapshotSaveConfigData(Dumper *open, const char *path, SnapshotConfigData *data, bool save)
{
   ASSERT(data != NULL && (open != NULL) != (path != NULL));
   Dumper *dumper = open;
   bool ok = true;
   if (dumper == NULL) {
      KeySafeUserRing *ring = NULL;
      if (!SnapshotGetCheckpointKey(&ring)) {
         return Snapshot_MakeError(SNAPSHOT_ERR_DUMPER, 0);
      }
      dumper = Dumper_Allocate();
      if (save) {
         ok = Dumper_BeginSave(dumper, 1, path, false, 0, ring);
         ok = ok && Dumper_BeginSaveGroup(dumper, kGroup);
      } else {
         ok = Dumper_IsSuccess(Dumper_BeginRestoreEx(dumper, path, false, false, ring)) &&
              Dumper_BeginRestoreGroup(dumper, kGroup);
      }
      if (!ok) {
         Dumper_Free(dumper);
         return Snapshot_MakeError(SNAPSHOT_ERR_DUMPER, 0);
      }
   }
   if (save) {
      void *cfg = data->cfgData;
      uint64_t cfgSize = data->cfgSize;
      ok = SnapshotDumpBlob(dumper, true, kCfgItem, &cfg, &cfgSize, kCfgReserve);
      if (data->nvramSize != UINT64_MAX) {
         void *nvram = data->nvramData;
         uint64_t nvramSize = data->nvramSize;
         ok = SnapshotDumpBlob(dumper, true, kNvramItem, &nvram, &nvramSize, 0) && ok;
      }
   } else {
      // A load frees what data held, so its pointers must be NULL or from the heap.
      free(data->cfgData);
      free(data->nvramData);
      data->cfgData = NULL;
      data->nvramData = NULL;
      void *cfg = NULL;
      ok = SnapshotDumpBlob(dumper, false, kCfgItem, &cfg, &data->cfgSize, 0);
      data->cfgData = static_cast<char *>(cfg);
      // If 11192 bytes come back for a 3000-byte text, cfgSize becomes 3000. Text with no zero
      // byte keeps its full size, as strnlen stops there.
      if (ok && data->cfgSize > 0) {
         // The stored reserve is zeros; the text ends at the first one.
         data->cfgSize = strnlen(data->cfgData, (size_t)data->cfgSize);
      }
      void *nvram = NULL;
      if (ok && Dumper_FindItem(dumper, kNvramItem, -1, -1)) {
         ok = SnapshotDumpBlob(dumper, false, kNvramItem, &nvram, &data->nvramSize, 0);
         data->nvramData = static_cast<char *>(nvram);
      } else {
         free(nvram);
         data->nvramSize = UINT64_MAX;
      }
   }
   if (open == NULL) {
      if (save) {
         // The call stands before "&& ok" so that group and file are closed even after an earlier
         // failure.
         ok = Dumper_EndSaveGroup(dumper) && ok;
         ok = Dumper_EndSave(dumper, 1) && ok;
      } else {
         Dumper_EndRestoreGroup(dumper, kGroup);
         ok = Dumper_EndRestore(dumper, false) && ok;
      }
      Dumper_Free(dumper);
   }
   return ok ? SnapshotMakeSuccess() : Snapshot_MakeError(SNAPSHOT_ERR_DUMPER, 0);
}
