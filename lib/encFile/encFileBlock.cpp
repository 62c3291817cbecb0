/*
 * encFileBlock.cpp --
 *
 *    Moving single blocks of an encrypted data file between the disk and
 *    the cache: encryption, authentication and the descriptor's position.
 */

#include <openssl/crypto.h>
#include <string.h>

#include "encFileInt.h"
#include "runtimeHooks.h"

// Fixes the byte order on disk whatever the machine's own: 0x01020304 is stored as 04 03 02 01.
static void
PutLE32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

static void
PutLE64(uint8_t *p, uint64_t v)
{
   for (int i = 0; i < 8; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

static uint32_t
GetLE32(const uint8_t *p)
{
   // Each byte is widened before its shift; a plain p[3] << 24 would work on a signed int and
   // could reach the sign bit.
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t
GetLE64(const uint8_t *p)
{
   return (uint64_t)GetLE32(p) | (uint64_t)GetLE32(p + 4) << 32;
}

// Fills bytes 0 to 31: six 32-bit fields, then the 64-bit length at 24. EncFileHeaderUnpack must
// use the same offsets, and a change to them makes existing files unreadable.
void
EncFileHeaderPack(const EncFileHeader *header, uint8_t out[ENCFILE_HEADER_SIZE])
{
   PutLE32(out, header->magic);
   PutLE32(out + 4, header->version);
   PutLE32(out + 8, header->dataSize);
   PutLE32(out + 12, header->ivSize);
   PutLE32(out + 16, header->macSize);
   PutLE32(out + 20, header->extraSize);
   PutLE64(out + 24, header->length);
}

void
EncFileHeaderUnpack(const uint8_t in[ENCFILE_HEADER_SIZE], EncFileHeader *header)
{
   header->magic = GetLE32(in);
   header->version = GetLE32(in + 4);
   header->dataSize = GetLE32(in + 8);
   header->ivSize = GetLE32(in + 12);
   header->macSize = GetLE32(in + 16);
   header->extraSize = GetLE32(in + 20);
   header->length = GetLE64(in + 24);
}

// Works without a key because block 0 is stored unencrypted. It moves the descriptor past the four
// bytes, so a caller that goes on using it must seek back, as CheckPlain does.
EncFileError
EncFileReadMagic(FileIODescriptor *fd)
{
   uint8_t magic[4];
   FileIOResult fr = FileIO_Read(fd, magic, sizeof magic, NULL);
   if (fr != FILEIO_SUCCESS) {
      return (EncFileError)fr;
   }
   return GetLE32(magic) == ENCFILE_MAGIC ? ENCFILE_SUCCESS : ENCFILE_BAD_MAGIC;
}

/* The keyed hash of block n over its data and IV fields as they stand in the disk buffer. */
static CryptoError
ComputeMac(const EncFile *file, uint64_t n, uint8_t *mac)
{
   const uint8_t *keyBytes;
   size_t keyLength;
   CryptoKey_GetKeyBytes(file->key, &keyBytes, &keyLength);
   CryptoKeyedHashState *state = CryptoKeyedHashState_Create(file->keyedHash, keyBytes, keyLength);
   if (state == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8_t number[8];
   // Hashing the block number ties a block to its place: a valid block copied to another position
   // fails its check.
   PutLE64(number, n);
   CryptoKeyedHashState_Process(state, number, sizeof number);
   CryptoKeyedHashState_Process(state, file->cache.disk,
                                (size_t)file->header.dataSize + file->header.ivSize);
   return CryptoKeyedHashState_Finish(state, mac, file->header.macSize);
}

// filePos mirrors the descriptor's offset, so reading or writing blocks in sequence needs no seek.
// Any code that moves the descriptor must update it or set it to ENCFILE_POS_UNKNOWN.
static bool
SeekToBlock(EncFile *file, uint64_t n)
{
   uint64_t offset = n * file->blockSize;
   if (file->filePos == offset) {
      return true;
   }
   if (FileIO_Seek(&file->fd, (int64_t)offset, FILEIO_SEEK_BEGIN) != (int64_t)offset) {
      // After a failed seek the position is in doubt, so the next access must seek again.
      file->filePos = ENCFILE_POS_UNKNOWN;
      return false;
   }
   file->filePos = offset;
   return true;
}

// Replaces the cached block, so changes in it must be written first; the callers use ReleaseCache
// for that. The cache is marked valid again only at the end, so a failure at any step leaves no
// half-loaded block to be used.
EncFileError
EncFileReadBlock(EncFile *file, uint64_t n)
{
   EncFileCache *cache = &file->cache;
   const EncFileHeader *h = &file->header;
   cache->valid = false;
   if (!SeekToBlock(file, n)) {
      Log("EncFileReadBlock: seek failed.\n");
      return ENCFILE_ERROR;
   }
   FileIOResult fr = FileIO_Read(&file->fd, cache->disk, file->blockSize, NULL);
   if (fr != FILEIO_SUCCESS) {
      Log("EncFileReadBlock: read failed: %s.\n", FileIO_MsgError(fr));
      // A failed read may have moved the descriptor part of the way.
      file->filePos = ENCFILE_POS_UNKNOWN;
      return (EncFileError)fr;
   }
   file->filePos += file->blockSize;

   // On disk a block is laid out as data, IV, MAC, then any extra bytes.
   uint8_t *data = cache->disk;
   uint8_t *iv = data + h->dataSize;
   uint8_t *storedMac = iv + h->ivSize;
   uint8_t mac[64];
   CryptoError ce = ComputeMac(file, n, mac);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      Log("EncFileReadBlock: MAC failed: %s\n", CryptoError_ToString(ce));
      return ENCFILE_CRYPTO;
   }
   // The comparison takes the same time wherever the bytes differ, and it comes before decryption,
   // so altered data never reaches the plain buffer.
   bool same = CRYPTO_memcmp(mac, storedMac, h->macSize) == 0;
   Crypto_Zero(mac, sizeof mac);
   if (!same) {
      return ENCFILE_BAD_MAC;
   }

   // The header block is authenticated but not encrypted, since its sizes must be read before the
   // cache exists.
   if (n == 0) {
      memcpy(cache->plain, data, h->dataSize);
   } else {
      uint8_t ivCopy[64];
      memcpy(ivCopy, iv, h->ivSize);
      ce = CryptoKey_CBCDecrypt(file->key, ivCopy, h->ivSize, data, cache->plain, h->dataSize);
      if (ce != CRYPTO_ERROR_SUCCESS) {
         Log("EncFileReadBlock: crypto failed: %s\n", CryptoError_ToString(ce));
         return ENCFILE_CRYPTO;
      }
   }
   // Bytes past the end of the content are cleared, so they read as zeros if the file later grows.
   // With 4000 data bytes per block and length 5000, block 2 is the last and bytes 1000 to 3999
   // are zeroed.
   uint32_t tail = (uint32_t)(h->length % h->dataSize);
   if (n != 0 && n == file->blocksInUse - 1 && tail != 0) {
      memset(cache->plain + tail, 0, h->dataSize - tail);
   }
   cache->number = n;
   cache->valid = true;
   cache->changed = false;
   return ENCFILE_SUCCESS;
}

// Writes whatever cache->plain holds as block cache->number, without looking at the valid or
// changed flags. On failure changed is not cleared, so a later flush can try again.
EncFileError
EncFileWriteBlock(EncFile *file)
{
   EncFileCache *cache = &file->cache;
   const EncFileHeader *h = &file->header;
   uint8_t *data = cache->disk;
   uint8_t *iv = data + h->dataSize;
   uint8_t *mac = iv + h->ivSize;

   if (cache->number == 0) {
      memcpy(data, cache->plain, h->dataSize);
      // Block 0 uses no IV, but the field is hashed and stored, and the disk buffer may still hold
      // the IV of another block.
      memset(iv, 0, h->ivSize);
   } else {
      /*
       * A fresh IV per write: a rewritten block never repeats the IV it had
       * under other content, which CBC needs to keep equal prefixes hidden.
       */
      CryptoError ce = Crypto_GetRandomBytes(iv, h->ivSize);
      if (ce == CRYPTO_ERROR_SUCCESS) {
         uint8_t chain[64];
         // Encryption gets a copy, so the IV in the disk buffer, hashed and stored below, stays
         // the one the ciphertext began with.
         memcpy(chain, iv, h->ivSize);
         ce = CryptoKey_CBCEncrypt(file->key, chain, h->ivSize, cache->plain, data, h->dataSize);
      }
      if (ce != CRYPTO_ERROR_SUCCESS) {
         Log("EncFileWriteBlock: crypto failed: %s.\n", CryptoError_ToString(ce));
         return ENCFILE_CRYPTO;
      }
   }
   // Must follow encryption, because the MAC covers the ciphertext and IV, the same bytes that
   // EncFileReadBlock checks before decrypting.
   CryptoError ce = ComputeMac(file, cache->number, mac);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      Log("EncFileWriteBlock: MAC failed: %s.\n", CryptoError_ToString(ce));
      return ENCFILE_CRYPTO;
   }
   if (!SeekToBlock(file, cache->number)) {
      Log("EncFileWriteBlock: seek failed.\n");
      return ENCFILE_ERROR;
   }
   FileIOResult fr = FileIO_Write(&file->fd, cache->disk, file->blockSize, NULL);
   if (fr != FILEIO_SUCCESS) {
      Log("EncFileWriteBlock: write failed: %s.\n", FileIO_MsgError(fr));
      // Part of the block may have been written, so the offset is no longer known.
      file->filePos = ENCFILE_POS_UNKNOWN;
      return (EncFileError)fr;
   }
   file->filePos += file->blockSize;
   cache->changed = false;
   return ENCFILE_SUCCESS;
}

// The data block goes first, because the header is then built in the same plain buffer and would
// overwrite unsaved content. After a header write the cache holds block 0, and the next access to
// content loads its block again.
EncFileError
EncFileFlushEncrypted(EncFile *file)
{
   EncFileCache *cache = &file->cache;
   if (cache->valid && cache->changed) {
      EncFileError err = EncFileWriteBlock(file);
      if (err != ENCFILE_SUCCESS) {
         return err;
      }
   }
   if (file->headerChanged) {
      memset(cache->plain, 0, file->header.dataSize);
      EncFileHeaderPack(&file->header, cache->plain);
      cache->number = 0;
      cache->valid = true;
      cache->changed = true;
      EncFileError err = EncFileWriteBlock(file);
      if (err != ENCFILE_SUCCESS) {
         return err;
      }
      // Cleared only after success, so a failed header write is repeated by the next flush.
      file->headerChanged = false;
   }
   return ENCFILE_SUCCESS;
}
