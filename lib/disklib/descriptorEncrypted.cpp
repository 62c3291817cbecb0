/*
 * descriptorEncrypted.cpp --
 *
 *    A descriptor sealed in the encrypted container, in a file of its own
 *    or in the descriptor area of a hosted sparse extent: unsealed with the
 *    caller's key ring at open, sealed again with the same key safe when
 *    written back.
 */

#include <stdlib.h>
#include <string.h>

#include "crypto.h"
#include "descriptorInt.h"
#include "diskDescriptor.h"
#include "panic.h"
#include "runtimeHooks.h"

DiskLibError
DescriptorOpenEncrypted(DiskDescriptor *desc, uint32_t openFlags, KeySafeUserRing *keyRing,
                        DiskLibDataKeyList *dataKeyList, DiskExtent **firstExtent,
                        DiskLibDataKey **dataKey)
{
   *firstExtent = NULL;
   if (keyRing == NULL) {
      return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
   }
   KeySafe *safe = NULL;
   uint8_t *sealed = NULL;
   size_t sealedLength = 0;
   DiskLibError err = ReadEncryptedDescriptorFromFile(desc->fileName, openFlags,
                                                      desc->descriptorOffset,
                                                      desc->descriptorSize, NULL, &safe,
                                                      &sealed, &sealedLength);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-DSCPTR:DescriptorOpenEncrypted: ReadEncryptedDescriptorFromFile failed\n");
      return err;
   }
   CryptoKey *key = NULL;
   uint8_t *plain = NULL;
   size_t plainLength = 0;
   if (KeySafe_Unlock(NULL, safe, keyRing) != KEYSAFE_ERROR_SUCCESS) {
      Log("DISKLIB-DSCPTR:DescriptorOpenEncrypted: KeySafe_Unlock failed\n");
      err = DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
   } else {
      err = GetKeyFromKeySafe(safe, &key);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      const CryptoKeyedHash *hash = NULL;
      VERIFY(CryptoKeyedHash_FromString(DISKLIB_ENCDESC_KEYED_HASH, &hash) ==
             CRYPTO_ERROR_SUCCESS);
      if (CryptoKey_DecryptWithMAC(key, hash, sealed, sealedLength, &plain, &plainLength) !=
          CRYPTO_ERROR_SUCCESS) {
         Log("DISKLIB-DSCPTR:DescriptorOpenEncrypted: CryptoKey_DecryptWithMAC failed\n");
         plain = NULL;
         err = DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      /* The safe stays open with the descriptor: writing it back seals with its key. */
      desc->sealingKeySafe = safe;
      safe = NULL;
      err = DescriptorParseText(reinterpret_cast<const char *>(plain), plainLength, true, desc,
                                openFlags, keyRing, dataKeyList, firstExtent, dataKey);
   }
   CryptoKey_Free(key);
   if (plain != NULL) {
      Crypto_ZeroFree(plain, plainLength);
   }
   Crypto_ZeroFree(sealed, sealedLength);
   KeySafe_Destroy(safe);
   return err;
}

DiskLibError
DescriptorWriteEncrypted(DiskDescriptor *desc)
{
   ASSERT(desc->kind == DESCRIPTOR_ENCRYPTED);
   if (desc->sealingKeySafe == NULL) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   DynBuf text;
   DynBuf_Init(&text);
   DiskLibError err = DescriptorBuildText(desc, &text);
   uint8_t *container = NULL;
   size_t containerLength = 0;
   if (DISKLIB_SUCCEEDED(err)) {
      DescriptorNoIOInfo info;
      ComposeNoIOInfo(desc->ddb, desc->CID, &info);
      err = EncryptDescriptorFile(static_cast<const char *>(DynBuf_Get(&text)),
                                  DynBuf_GetSize(&text), &info, desc->sealingKeySafe,
                                  &container, &containerLength);
   }
   size_t textLength = DynBuf_GetSize(&text);
   Crypto_ZeroFree(DynBuf_Detach(&text), textLength);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DescriptorWriteFile(desc->fileName, desc->descriptorOffset, desc->descriptorSize,
                                container, containerLength);
      if (DISKLIB_SUCCEEDED(err) && desc->descriptorOffset == 0) {
         /* A container of its own is the whole file: it is read back at its new size. */
         desc->descriptorSize = containerLength;
      }
   }
   free(container);
   return err;
}
