/*
 * diskEncryptContainer.cpp --
 *
 *    The encrypted descriptor container: three length-prefixed chunks (the
 *    clear information, the sealing key safe, the sealed descriptor text)
 *    read from an I/O-manager handle or a file, and built from a text and
 *    the safe whose secret is the sealing key.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibEncrypt.h"
#include "diskLibSparse.h"
#include "fileIO.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Reads and writes the encrypted descriptor container. Writing takes the symmetric key out of a
// key safe, seals the text with it and packs the clear information, the exported safe and the
// sealed text in that order; reading walks the same chunks and hands back the parts asked for,
// leaving the unsealing to the caller. PackageBytes and UnpackageBytes define the framing and must
// stay in step, as must the size limit that both directions enforce. Outputs belong to the caller
// and are cleared on failure.
const CryptoKeyedHash *
SealingHash(void)
{
   const CryptoKeyedHash *hash = NULL;
   VERIFY(CryptoKeyedHash_FromString(DISKLIB_ENCDESC_KEYED_HASH, &hash) ==
          CRYPTO_ERROR_SUCCESS);
   return hash;
}

// Releases and resets the outputs that were asked for. The safe and sealed pointers must already
// hold NULL or an owned object, since their old contents are released.
void
ClearOutputs(DescriptorNoIOInfo *noIOInfo, KeySafe **keySafe, uint8_t **sealed,
             size_t *sealedLength)
{
   if (noIOInfo != NULL) {
      memset(noIOInfo, 0, sizeof *noIOInfo);
   }
   if (keySafe != NULL) {
      KeySafe_Destroy(*keySafe);
      *keySafe = NULL;
   }
   if (sealed != NULL) {
      free(*sealed);
      *sealed = NULL;
   }
   if (sealedLength != NULL) {
      *sealedLength = 0;
   }
}

/* The chunks of a container already in memory. */
DiskLibError
Unpack(const uint8_t *buf, size_t size, DescriptorNoIOInfo *noIOInfo, KeySafe **keySafe,
       uint8_t **sealed, size_t *sealedLength)
{
   const uint8_t *cursor = buf;
   size_t remaining = size;
   const uint8_t *chunk;
   uint32_t length;
   // The first chunk must be exactly as long as the structure, whose layout is thus part of the
   // stored format: changing its size makes existing containers unreadable.
   if (!UnpackageBytes(&cursor, &remaining, &chunk, &length) ||
       length != sizeof(DescriptorNoIOInfo)) {
      return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
   }
   if (noIOInfo != NULL) {
      memcpy(noIOInfo, chunk, sizeof *noIOInfo);
   }
   if (!UnpackageBytes(&cursor, &remaining, &chunk, &length)) {
      Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: UnpackageBytes failed (2)\n");
      return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
   }
   if (keySafe != NULL) {
      KeySafeError ke = KeySafe_Import((const char *)chunk, length, keySafe);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         *keySafe = NULL;
         Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: KeySafe_Import failed\n");
         return DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke);
      }
   }
   if (sealed != NULL) {
      if (!UnpackageBytes(&cursor, &remaining, &chunk, &length)) {
         Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: error unpackaging descriptor\n");
         return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
      }
      *sealed = static_cast<uint8_t *>(Util_SafeMalloc(length));
      memcpy(*sealed, chunk, length);
      if (sealedLength != NULL) {
         *sealedLength = length;
      }
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// Writes the length as four bytes, lowest first, whatever the machine's byte order: 300 becomes
// 44, 1, 0, 0. Running out of memory panics, so callers have no error to handle.
void
PackageBytes(const void *bytes, uint32_t length, DynBuf *buffer)
{
   uint8_t prefix[4] = {(uint8_t)length, (uint8_t)(length >> 8), (uint8_t)(length >> 16),
                        (uint8_t)(length >> 24)};
   if (!DynBuf_Append(buffer, prefix, sizeof prefix) ||
       !DynBuf_Append(buffer, bytes, length)) {
      Panic("PackageBytes: out of memory\n");
   }
}

// Returns a pointer into the caller's buffer, not a copy, so the chunk lives only as long as that
// buffer. On failure the cursor and the remaining count are unchanged.
bool
UnpackageBytes(const uint8_t **cursor, size_t *remaining, const uint8_t **bytes,
               uint32_t *length)
{
   if (*remaining < 4) {
      return false;
   }
   const uint8_t *p = *cursor;
   uint32_t n = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                (uint32_t)p[3] << 24;
   // Comparing with the remainder after the prefix avoids the overflow that n + 4 could have. With
   // 10 bytes left, a length of 6 fits and leaves 0, while 7 is refused. The earlier test keeps
   // the subtraction from wrapping.
   if (n > *remaining - 4) {
      return false;
   }
   *bytes = p + 4;
   *length = n;
   *cursor = p + 4 + n;
   *remaining -= 4 + (size_t)n;
   return true;
}

// Any output may be NULL if it is not wanted. A size of 0 reads nothing and then fails as needing
// repair, because there is no room for a first prefix.
DiskLibError
ReadEncryptedDescriptorFromAIO(AIOMgrHandle *handle, uint64_t offset, uint64_t size,
                               DescriptorNoIOInfo *noIOInfo, KeySafe **keySafe,
                               uint8_t **sealed, size_t *sealedLength)
{
   // On entry these may hold uninitialized pointers, so they are set to NULL directly;
   // ClearOutputs would try to release them.
   if (keySafe != NULL) {
      *keySafe = NULL;
   }
   if (sealed != NULL) {
      *sealed = NULL;
   }
   ClearOutputs(noIOInfo, NULL, NULL, sealedLength);
   // Checked before the buffer is allocated, so a wrong size cannot cause a huge allocation.
   if (size > DISKLIB_ENCDESC_MAX_SIZE) {
      Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: Encrypted descriptor above max "
          "size\n");
      return DiskLib_MakeError(DISKLIBERR_NOTENCDESC, 0);
   }
   uint8_t *buf = NULL;
   if (size != 0) {
      buf = static_cast<uint8_t *>(Sparse_AllocAligned((size_t)size));
      DiskLibError err = Sparse_ReadBytes(handle, offset, buf, (size_t)size);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: AIOMgr_Queue failed\n");
         free(buf);
         return err;
      }
   }
   DiskLibError err = Unpack(buf, (size_t)size, noIOInfo, keySafe, sealed, sealedLength);
   if (DISKLIB_FAILED(err)) {
      // A safe may already have been imported when the sealed chunk turns out to be bad; it is
      // released here.
      ClearOutputs(noIOInfo, keySafe, sealed, sealedLength);
   }
   free(buf);
   return err;
}

DiskLibError
ReadEncryptedDescriptorFromFile(const char *fileName, uint32_t, uint64_t offset, uint64_t size,
                                DescriptorNoIOInfo *noIOInfo, KeySafe **keySafe,
                                uint8_t **sealed, size_t *sealedLength)
{
   AIOMgrHandle *handle = NULL;
   AIOMgrError e = AIOMgr_Open(&handle, fileName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                               AIOMGR_DEFAULT_BACKEND);
   if (e != AIOMGR_SUCCESS) {
      // The reader that normally resets the outputs is not reached when the open fails, so they
      // are reset here.
      if (keySafe != NULL) {
         *keySafe = NULL;
      }
      if (sealed != NULL) {
         *sealed = NULL;
      }
      ClearOutputs(noIOInfo, NULL, NULL, sealedLength);
      return DiskLib_AIOErrorToError(e);
   }
   DiskLibError err = ReadEncryptedDescriptorFromAIO(handle, offset, size, noIOInfo, keySafe,
                                                     sealed, sealedLength);
   AIOMgr_Close(handle);
   return err;
}

// Collects the facts that stay readable without a key. Missing entries are logged, not treated as
// errors: the adapter type stays zeroed and the hardware version falls back to 3.
void
ComposeNoIOInfo(const DiskDB *ddb, uint32_t CID, DescriptorNoIOInfo *noIOInfo)
{
   memset(noIOInfo, 0, sizeof *noIOInfo);
   char *adapter = DDB_Get(ddb, "adapterType");
   if (adapter != NULL) {
      size_t n = strlen(adapter);
      // A name that fills the field is cut to its size and has no terminating zero, so readers
      // must bound their access by the field size. Shorter names are ended by the zeros set above.
      memcpy(noIOInfo->adapterType, adapter,
             n < sizeof noIOInfo->adapterType ? n : sizeof noIOInfo->adapterType);
      free(adapter);
   } else {
      Log("DISKLIB-DSCPTR:ComposeNoIOInfo: couldn't get adapterType\n");
   }
   int hwVersion = 0;
   if (DDB_GetInt(ddb, "virtualHWVersion", &hwVersion)) {
      noIOInfo->virtualHWVersion = (uint32_t)hwVersion;
   } else {
      Log("DISKLIB-DSCPTR:ComposeNoIOInfo: couldn't get hwVersion\n");
      noIOInfo->virtualHWVersion = 3;
   }
   noIOInfo->CID = CID;
}

// Tests the framing of the first two chunks only, importing no safe. Plain text fails at once:
// four printable characters read as a length give at least 0x20202020, far from the structure's
// size. A failed read also answers false.
bool
DescriptorIsEncrypted(AIOMgrHandle *handle, uint64_t offset, uint64_t size)
{
   return DISKLIB_SUCCEEDED(
      ReadEncryptedDescriptorFromAIO(handle, offset, size, NULL, NULL, NULL, NULL));
}

// Hands over a new key that the caller frees with CryptoKey_Free; on failure the output is NULL.
DiskLibError
GetKeyFromKeySafe(const KeySafe *keySafe, CryptoKey **key)
{
   *key = NULL;
   const uint8_t *data = NULL;
   size_t length = 0;
   KeySafeError ke = KeySafe_GetData(keySafe, &data, &length);
   if (ke != KEYSAFE_ERROR_SUCCESS) {
      Log("DISKLIB-DSCPTR:GetKeyFromKeySafe: KeySafe_GetData failed\n");
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke);
   }
   CryptoError ce = CryptoKey_ImportAny((const char *)data, length, NULL, key);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      *key = NULL;
      Log("DISKLIB-DSCPTR:GetKeyFromKeySafe: CryptoKey_Import failed\n");
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, ce);
   }
   // The descriptor is sealed and opened with one and the same key, so a safe holding any other
   // kind is treated as damaged.
   if (CryptoCipher_GetType(CryptoKey_GetCipher(*key)) != CRYPTO_CIPHER_TYPE_SYMMETRIC) {
      Log("DISKLIB-DSCPTR:GetKeyFromKeySafe: imported key not symmetric\n");
      CryptoKey_Free(*key);
      *key = NULL;
      return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
AssembleEncryptedDescriptor(const KeySafe *keySafe, const DescriptorNoIOInfo *noIOInfo,
                            const uint8_t *sealed, size_t sealedLength, uint8_t **container,
                            size_t *containerLength)
{
   *container = NULL;
   *containerLength = 0;
   char *safeText = NULL;
   size_t safeLength = 0;
   KeySafeError ke = KeySafe_Export(keySafe, &safeText, &safeLength);
   if (ke != KEYSAFE_ERROR_SUCCESS) {
      Log("DISKLIB-DSCPTR:AssembleEncryptedDescriptor: KeySafe_Export failed\n");
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke);
   }
   // The 12 covers three length prefixes of 4 bytes each. The limit is the one the reader applies
   // to the whole container.
   if (safeLength + sealedLength + sizeof *noIOInfo + 12 > DISKLIB_ENCDESC_MAX_SIZE) {
      /* Nothing could read it back. */
      free(safeText);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DynBuf buf;
   DynBuf_Init(&buf);
   PackageBytes(noIOInfo, sizeof *noIOInfo, &buf);
   PackageBytes(safeText, (uint32_t)safeLength, &buf);
   PackageBytes(sealed, (uint32_t)sealedLength, &buf);
   free(safeText);
   *containerLength = DynBuf_GetSize(&buf);
   *container = static_cast<uint8_t *>(DynBuf_Detach(&buf));
   return DISKLIBERR_SUCCESS;
}

// The same safe supplies the sealing key and is stored in the container, so whoever can open that
// safe can recover the text.
DiskLibError
EncryptDescriptorFile(const char *text, size_t length, const DescriptorNoIOInfo *noIOInfo,
                      const KeySafe *keySafe, uint8_t **container, size_t *containerLength)
{
   *container = NULL;
   *containerLength = 0;
   CryptoKey *key = NULL;
   DiskLibError err = GetKeyFromKeySafe(keySafe, &key);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint8_t *sealed = NULL;
   size_t sealedLength = 0;
   CryptoError ce = CryptoKey_EncryptWithMAC(key, SealingHash(), (const uint8_t *)text, length,
                                             &sealed, &sealedLength);
   // Freed before the result is examined, so both paths release the key.
   CryptoKey_Free(key);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      Log("DISKLIB-DSCPTR:EncryptDescriptorFile: CryptoKey_EncryptWithMAC failed\n");
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, ce);
   }
   err = AssembleEncryptedDescriptor(keySafe, noIOInfo, sealed, sealedLength, container,
                                     containerLength);
   free(sealed);
   return err;
}
