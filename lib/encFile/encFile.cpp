/*
 * encFile.cpp --
 *
 *    Opening, flushing and closing encrypted data files, and the check of
 *    a file's header before any content is trusted.
 */

#include <stdlib.h>
#include <string.h>

#include "encFileInt.h"
#include "runtimeHooks.h"

/* Bounds of a header that this module will allocate a cache for. */
enum {
   // These limits are applied in LoadHeader to sizes taken from the disk before the MAC has been
   // checked, so a damaged header can't ask for a huge buffer.
   kMinDataSize = 16,
   kMaxDataSize = 262144,
   kMaxExtraSize = 4096,
};

// Copes with a half-made cache, where only one buffer was allocated. The wipe lengths come from
// the header and blockSize, so neither may change while the buffers exist.
static void
FreeCache(EncFile *file)
{
   if (file->cache.plain != NULL) {
      Crypto_Zero(file->cache.plain, file->header.dataSize);
      free(file->cache.plain);
   }
   if (file->cache.disk != NULL) {
      Crypto_Zero(file->cache.disk, file->blockSize);
      free(file->cache.disk);
   }
   // Cleared because this can run twice on one file: AllocCache calls it when memory runs out, and
   // Destroy calls it again as EncFile_Open gives up.
   file->cache.plain = NULL;
   file->cache.disk = NULL;
}

/* Releases everything but the descriptor, which the caller has closed. */
static void
Destroy(EncFile *file)
{
   // Goes first, since it needs the pointers and sizes that the wipe of the struct erases.
   FreeCache(file);
   CryptoKey_Free(file->key);
   Crypto_Zero(file, sizeof *file);
   free(file);
}

// Needs header.dataSize and blockSize to be set. The cache starts out invalid, so the first access
// to a block has to fill it.
static EncFileError
AllocCache(EncFile *file)
{
   file->cache.plain = (uint8_t *)calloc(1, file->header.dataSize);
   file->cache.disk = (uint8_t *)calloc(1, file->blockSize);
   if (file->cache.plain == NULL || file->cache.disk == NULL) {
      FreeCache(file);
      return ENCFILE_NOMEM;
   }
   file->cache.valid = false;
   file->cache.changed = false;
   return ENCFILE_SUCCESS;
}

/* A new, empty encrypted file: its header block goes to disk at once. */
static EncFileError
CreateHeader(EncFile *file, uint32_t ivSize, uint32_t macSize)
{
   EncFileHeader *h = &file->header;
   h->magic = ENCFILE_MAGIC;
   h->version = ENCFILE_VERSION;
   h->ivSize = ivSize;
   h->macSize = macSize;
   // The IV and MAC share the fixed block size with the data, and what they leave is the content
   // per block. It is raised to the header's size if smaller, because block 0 carries the packed
   // header in its data part.
   uint32_t dataSize = ENCFILE_BLOCK_SIZE - ivSize - macSize;
   h->dataSize = dataSize < ENCFILE_HEADER_SIZE ? ENCFILE_HEADER_SIZE : dataSize;
   h->extraSize = 0;
   h->length = 0;
   file->blockSize = (uint64_t)h->dataSize + h->ivSize + h->macSize + h->extraSize;
   // Block 0, the header, counts as in use, so content starts at block 1 and an empty file has one
   // block.
   file->blocksInUse = 1;
   // This flag is what makes EncFileFlushEncrypted write block 0; the fresh cache is invalid, so
   // no data block goes out before it.
   file->headerChanged = true;
   EncFileError err = AllocCache(file);
   return err != ENCFILE_SUCCESS ? err : EncFileFlushEncrypted(file);
}

/* Reads and checks the header of an existing file, then block 0 under its MAC. */
static EncFileError
LoadHeader(EncFile *file, uint64_t fileSize, uint32_t ivSize, uint32_t macSize)
{
   uint8_t raw[ENCFILE_HEADER_SIZE];
   // The raw read below leaves the descriptor inside block 0, so EncFileReadBlock must seek rather
   // than rely on a remembered position.
   file->filePos = ENCFILE_POS_UNKNOWN;
   FileIOResult fr = FileIO_Read(&file->fd, raw, sizeof raw, NULL);
   if (fr != FILEIO_SUCCESS) {
      return (EncFileError)fr;
   }
   EncFileHeader *h = &file->header;
   EncFileHeaderUnpack(raw, h);
   if (h->magic != ENCFILE_MAGIC) {
      return ENCFILE_BAD_MAGIC;
   }
   if (h->version != ENCFILE_VERSION) {
      return ENCFILE_BAD_VERSION;
   }
   // The sizes must match those of the key's cipher and the keyed hash. The remainder is taken
   // last, so a stored ivSize that differs from the cipher's, such as 0, never becomes the
   // divisor. CBC needs whole cipher blocks.
   if (h->ivSize != ivSize || h->macSize != macSize || h->dataSize % h->ivSize != 0) {
      return ENCFILE_BAD_MAC;
   }
   if (h->dataSize < kMinDataSize || h->dataSize > kMaxDataSize || h->extraSize > kMaxExtraSize) {
      return ENCFILE_CORRUPT;
   }
   file->blockSize = (uint64_t)h->dataSize + h->ivSize + h->macSize + h->extraSize;
   uint64_t wholeBlocks = fileSize / file->blockSize;
   // One block is the header and holds no content. With 4000 data bytes in blocks of 4048, a file
   // of 12144 bytes has three blocks and may claim a length of at most 8000. The bound also keeps
   // the rounding below from overflowing.
   if (wholeBlocks < 1 || h->length > (wholeBlocks - 1) * h->dataSize) {
      return ENCFILE_CORRUPT;
   }
   // Rounds up and adds the header block: with 4000 data bytes per block, length 0 gives 1, 4000
   // gives 2 and 4001 gives 3.
   file->blocksInUse = (h->length + h->dataSize - 1) / h->dataSize + 1;
   EncFileError err = AllocCache(file);
   return err != ENCFILE_SUCCESS ? err : EncFileReadBlock(file, 0);
}

// A non-NULL file->key marks the file as encrypted for the other entry points. On failure nothing
// is undone here; EncFile_Open closes the descriptor and calls Destroy, which gives up the key
// reference.
static EncFileError
OpenEncrypted(EncFile *file, CryptoKey *key)
{
   file->key = CryptoKey_Ref(key);
   if (CryptoKeyedHash_FromString(ENCFILE_KEYED_HASH, &file->keyedHash) != CRYPTO_ERROR_SUCCESS) {
      return ENCFILE_CRYPTO;
   }
   uint32_t ivSize = CryptoCipher_GetBlockSize(CryptoKey_GetCipher(key));
   uint32_t macSize = CryptoKeyedHash_GetOutputSize(file->keyedHash);
   int64_t size = FileIO_GetSize(&file->fd);
   if (size < 0) {
      return ENCFILE_ERROR;
   }
   // A file of no bytes, just created or emptied, gets a new header; anything longer must already
   // have a valid one.
   return size == 0 ? CreateHeader(file, ivSize, macSize)
                    : LoadHeader(file, (uint64_t)size, ivSize, macSize);
}

/* A plain file must not be an encrypted one read without its key. */
static EncFileError
CheckPlain(EncFile *file)
{
   EncFileError err = EncFileReadMagic(&file->fd);
   // A file with other leading bytes, or too few of them, counts as plain. Other read failures go
   // back to the caller.
   if (err != ENCFILE_SUCCESS && err != ENCFILE_BAD_MAGIC && err != ENCFILE_EOF) {
      return err;
   }
   if (err == ENCFILE_SUCCESS) {
      return ENCFILE_NEED_KEY;
   }
   // The caller starts at the beginning, as after any open.
   return FileIO_Seek(&file->fd, 0, FILEIO_SEEK_BEGIN) == 0 ? ENCFILE_SUCCESS : ENCFILE_ERROR;
}

// On failure *out stays NULL and nothing is left open. Codes from the file layer are passed on by
// a cast, and EncFile_Err2MsgString hands them back to that layer for their text.
EncFileError
EncFile_Open(EncFile **out, const char *path, int access, FileIOOpenAction action,
             CryptoKey *key)
{
   *out = NULL;
   EncFile *file = (EncFile *)calloc(1, sizeof *file);
   if (file == NULL) {
      return ENCFILE_NOMEM;
   }
   FileIO_Invalidate(&file->fd);
   file->filePos = ENCFILE_POS_UNKNOWN;
   // Read access is added even for writers, since the header check reads the file and a write to
   // part of a block reads that block first.
   FileIOResult fr = FileIO_Open(&file->fd, path, access | FILEIO_OPEN_ACCESS_READ, action);
   if (fr != FILEIO_SUCCESS) {
      Destroy(file);
      return (EncFileError)fr;
   }
   EncFileError err = key != NULL ? OpenEncrypted(file, key) : CheckPlain(file);
   if (err != ENCFILE_SUCCESS) {
      FileIO_Close(&file->fd);
      Destroy(file);
      return err;
   }
   *out = file;
   return ENCFILE_SUCCESS;
}

// Plain files keep nothing in the cache, so there is nothing to write. For encrypted files this
// hands the blocks to the file layer but does not sync; EncFile_Copy does that separately.
EncFileError
EncFile_Flush(EncFile *file)
{
   return file->key == NULL ? ENCFILE_SUCCESS : EncFileFlushEncrypted(file);
}

// Carries on after a failed flush, so the descriptor and memory are released either way and the
// file must not be used again. The -1 is the caller's only sign that late writes were lost.
int
EncFile_Close(EncFile *file)
{
   if (file == NULL) {
      return 0;
   }
   int result = 0;
   if (EncFile_Flush(file) != ENCFILE_SUCCESS) {
      result = -1;
   }
   if (FileIO_Close(&file->fd) != 0) {
      result = -1;
   }
   Destroy(file);
   return result;
}
