/*
 * diskEncryptKeys.cpp --
 *
 *    Encryption parameters, reference-counted data keys, the list a chain
 *    collects, and the data-key text kept in a link's key safe.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoDict.h"
#include "diskLibEncrypt.h"
#include "panic.h"
#include "util.h"

// Turns symmetric keys and their IVs into counted data keys, gathers them in a singly linked list
// under numeric IDs, and converts that list to and from dictionary text. Each list node holds its
// own reference, so a data key lives until its last holder releases it. Sealing exports the list
// as text, wraps that text in a key safe for a user ring, then wipes it; importing parses such
// text back into a list. Key material is zeroed before its memory is freed.
struct DiskLibDataKeyList {
   struct Node {
      Node *next;
      uint32_t keyID;
      DiskLibDataKey *dataKey;
   } *head;
};

namespace {

/* Entry names live in 64-byte buffers that are zeroed after use. */
struct EntryName {
   char text[64];
   EntryName(const char *field, uint32_t i)
   {
      // Field "iv" with i = 3 gives "dataKey3.iv"; export and import both build names here, so the
      // two stay in step.
      snprintf(text, sizeof text, "dataKey%u.%s", i, field);
   }
   // A temporary lives to the end of its full expression, so passing EntryName(...).text straight
   // into a call is valid and the wipe follows the call.
   ~EntryName() { Crypto_Zero(text, sizeof text); }
};

// Accepts NULL, so error paths can pass a pointer that was never filled in.
void
FreeSecret(void *p, size_t length)
{
   if (p != NULL) {
      Crypto_Zero(p, length);
      free(p);
   }
}

}  // namespace

// Returns NULL when the option names no known cipher. The ring and key list start out NULL.
DiskLibEncryptionInfo *
DiskLibEncryptionInfo_Create(bool encrypt)
{
   const char *name = DiskLib_Options()->dataCipherName;
   const CryptoCipher *cipher = NULL;
   if (name == NULL || CryptoCipher_FromString(name, &cipher) != CRYPTO_ERROR_SUCCESS) {
      return NULL;
   }
   DiskLibEncryptionInfo *info =
      static_cast<DiskLibEncryptionInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->encrypt = encrypt;
   info->cipher = cipher;
   return info;
}

void
DiskLibEncryptionInfo_Destroy(DiskLibEncryptionInfo *info)
{
   if (info != NULL) {
      KeySafeUserRing_Destroy(info->userRing);
      DiskLibDataKeyList_Destroy(info->keyList);
      free(info);
   }
}

// The record takes over the ring, which DiskLibEncryptionInfo_Destroy later destroys; a second
// ring would trip the assertion.
void
DiskLibEncryptionInfo_SetUserRing(DiskLibEncryptionInfo *info, KeySafeUserRing *ring)
{
   ASSERT(info->userRing == NULL);
   info->userRing = ring;
}

// Takes ownership of both key and iv, which the last release frees, so iv must come from malloc.
// The caller holds the first reference.
DiskLibDataKey *
DiskLibDataKey_Create(CryptoKey *key, uint8_t *iv, uint32_t ivLength)
{
   const CryptoCipher *cipher = CryptoKey_GetCipher(key);
   ASSERT(CryptoCipher_GetType(cipher) == CRYPTO_CIPHER_TYPE_SYMMETRIC);
   // DiskLibEncrypt_Sector XORs the 64-bit sector number into the first eight IV bytes, hence the
   // minimum of 8.
   ASSERT(ivLength == CryptoCipher_GetBlockSize(cipher) && ivLength >= 8);
   DiskLibDataKey *dk = static_cast<DiskLibDataKey *>(Util_SafeCalloc(1, sizeof *dk));
   dk->refCount = 1;
   dk->key = key;
   dk->iv = iv;
   dk->ivLength = ivLength;
   return dk;
}

DiskLibError
DiskLibDataKey_Generate(const CryptoCipher *cipher, DiskLibDataKey **dataKey)
{
   *dataKey = NULL;
   // Refused as an error here because DiskLibDataKey_Create would assert on such a cipher.
   if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_TYPE_SYMMETRIC) {
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, CRYPTO_ERROR_OPERATION_FAILED);
   }
   CryptoKey *key = NULL;
   CryptoError ce = CryptoKey_Generate(cipher, &key);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, ce);
   }
   uint32_t ivLength = CryptoCipher_GetBlockSize(cipher);
   uint8_t *iv = static_cast<uint8_t *>(Util_SafeMalloc(ivLength));
   ce = Crypto_GetRandomBytes(iv, ivLength);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      FreeSecret(iv, ivLength);
      CryptoKey_Free(key);
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, ce);
   }
   *dataKey = DiskLibDataKey_Create(key, iv, ivLength);
   return DISKLIBERR_SUCCESS;
}

DiskLibDataKey *
DiskLibDataKey_Ref(DiskLibDataKey *dataKey)
{
   if (dataKey != NULL) {
      ASSERT(dataKey->refCount >= 1);
      dataKey->refCount++;
   }
   return dataKey;
}

void
DiskLibDataKey_Release(DiskLibDataKey *dataKey)
{
   if (dataKey == NULL) {
      return;
   }
   ASSERT(dataKey->refCount >= 1);
   // Only the last holder gets here with zero; the key and IV go before the structure that points
   // to them.
   if (--dataKey->refCount == 0) {
      CryptoKey_Free(dataKey->key);
      FreeSecret(dataKey->iv, dataKey->ivLength);
      Crypto_Zero(dataKey, sizeof *dataKey);
      free(dataKey);
   }
}

const CryptoCipher *
DiskLibDataKey_GetCipher(const DiskLibDataKey *dataKey)
{
   return CryptoKey_GetCipher(dataKey->key);
}

DiskLibDataKeyList *
DiskLibDataKeyList_Create(void)
{
   return static_cast<DiskLibDataKeyList *>(Util_SafeCalloc(1, sizeof(DiskLibDataKeyList)));
}

void
DiskLibDataKeyList_Destroy(DiskLibDataKeyList *list)
{
   if (list == NULL) {
      return;
   }
   while (list->head != NULL) {
      DiskLibDataKeyList::Node *n = list->head;
      list->head = n->next;
      DiskLibDataKey_Release(n->dataKey);
      Crypto_Zero(n, sizeof *n);
      free(n);
   }
   free(list);
}

// Takes a reference of its own, so the caller still has to release its one. Duplicate IDs are not
// checked; the newest sits at the head and is found first.
void
DiskLibDataKeyList_Add(DiskLibDataKeyList *list, uint32_t keyID, DiskLibDataKey *dataKey)
{
   auto *n = static_cast<DiskLibDataKeyList::Node *>(Util_SafeCalloc(1, sizeof(*list->head)));
   n->keyID = keyID;
   n->dataKey = DiskLibDataKey_Ref(dataKey);
   n->next = list->head;
   list->head = n;
}

// A hit comes back with a new reference that the caller must release.
DiskLibDataKey *
DiskLibDataKeyList_Find(const DiskLibDataKeyList *list, uint32_t keyID)
{
   for (const DiskLibDataKeyList::Node *n = list->head; n != NULL; n = n->next) {
      if (n->keyID == keyID) {
         return DiskLibDataKey_Ref(n->dataKey);
      }
   }
   return NULL;
}

uint32_t
DiskLibDataKeyList_Import(DiskLibDataKeyList *list, const char *text, size_t length)
{
   CryptoDict *dict = NULL;
   if (CryptoDict_Import(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
      return 0;
   }
   uint32_t added = 0;
   for (uint32_t i = 1;; i++) {
      uint32_t keyID;
      {
         EntryName name("keyID", i);
         // Entries count up from 1, and the first index without a readable hexadecimal ID ends the
         // import. "0000002a" reads as 42.
         if (sscanf(CryptoDict_Get(dict, name.text), "%8x", &keyID) != 1) {
            break;
         }
      }
      CryptoKey *key = NULL;
      {
         EntryName name("key", i);
         const char *keyText = CryptoDict_Get(dict, name.text);
         if (CryptoKey_ImportAny(keyText, strlen(keyText), NULL, &key) != CRYPTO_ERROR_SUCCESS) {
            // A bad entry is skipped without being counted, and the loop goes on with the next
            // index.
            continue;
         }
      }
      const CryptoCipher *cipher = CryptoKey_GetCipher(key);
      if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_TYPE_SYMMETRIC) {
         CryptoKey_Free(key);
         continue;
      }
      uint8_t *iv = NULL;
      size_t ivLength = 0;
      CryptoError ce;
      {
         EntryName name("iv", i);
         ce = CryptoDict_GetBase64(dict, name.text, &iv, &ivLength);
      }
      // The length must match the block size exactly, as DiskLibDataKey_Create asserts.
      if (ce != CRYPTO_ERROR_SUCCESS || ivLength != CryptoCipher_GetBlockSize(cipher)) {
         FreeSecret(iv, ivLength);
         CryptoKey_Free(key);
         continue;
      }
      DiskLibDataKey *dk = DiskLibDataKey_Create(key, iv, (uint32_t)ivLength);
      DiskLibDataKeyList_Add(list, keyID, dk);
      // Drops the creation reference: the count went from 1 to 2 in the add and returns to 1, held
      // by the list.
      DiskLibDataKey_Release(dk);
      added++;
   }
   CryptoDict_Free(dict);
   return added;
}

CryptoError
DiskLibDataKeyList_Export(const DiskLibDataKeyList *list, char **text, size_t *length)
{
   *text = NULL;
   *length = 0;
   CryptoDict *dict = NULL;
   CryptoError ce = CryptoDict_Create(&dict);
   uint32_t i = 1;
   // The first failure stops the loop, and ce carries it past the final export to the caller.
   for (const DiskLibDataKeyList::Node *n = list->head; ce == CRYPTO_ERROR_SUCCESS && n != NULL;
        n = n->next, i++) {
      char id[16];
      snprintf(id, sizeof id, "%08x", n->keyID);
      ce = CryptoDict_Set(dict, EntryName("keyID", i).text, id);
      char *keyText = NULL;
      size_t keyLength = 0;
      if (ce == CRYPTO_ERROR_SUCCESS) {
         ce = CryptoKey_Export(n->dataKey->key, NULL, &keyText, &keyLength);
      }
      if (ce == CRYPTO_ERROR_SUCCESS) {
         ce = CryptoDict_Set(dict, EntryName("key", i).text, keyText);
      }
      // Runs on failure too; the extra byte covers the string's terminator.
      FreeSecret(keyText, keyLength + 1);
      if (ce == CRYPTO_ERROR_SUCCESS) {
         ce = CryptoDict_SetBase64(dict, EntryName("iv", i).text, n->dataKey->iv,
                                   n->dataKey->ivLength);
      }
   }
   if (ce == CRYPTO_ERROR_SUCCESS) {
      ce = CryptoDict_Export(dict, CRYPTO_DICT_FORM_LINES, text, length);
   }
   CryptoDict_Free(dict);
   return ce;
}

DiskLibError
DiskLibDataKeyList_Seal(KeySafeUserRing *ring, const DiskLibDataKeyList *list,
                        KeySafe **keySafe)
{
   *keySafe = NULL;
   // Checked before the export, so no plain key text is produced when there is nothing to seal it
   // with.
   if (ring == NULL || KeySafeUserRing_IsEmpty(ring)) {
      return DiskLib_MakeError(DISKLIBERR_NOKEY, 0);
   }
   char *text = NULL;
   size_t length = 0;
   CryptoError ce = DiskLibDataKeyList_Export(list, &text, &length);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, ce);
   }
   KeySafeError ke = KeySafe_Create(ring, (const uint8_t *)text, length, keySafe);
   // Wiped before ke is examined, so the plain text is gone on both outcomes.
   FreeSecret(text, length + 1);
   if (ke != KEYSAFE_ERROR_SUCCESS) {
      *keySafe = NULL;
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke);
   }
   return DISKLIBERR_SUCCESS;
}
