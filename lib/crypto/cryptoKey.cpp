/*
 * cryptoKey.cpp --
 *
 *    Key records, block, CBC and counter-mode operations.  A cipher's own
 *    CBC and counter mode serve when it has them; the generic forms here
 *    use its single-block operations.
 */

#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "panic.h"
#include "runtimeHooks.h"

/* Blocks of up to this size keep their working buffers on the stack. */
#define CRYPTO_STACK_BLOCK 32

// Manages reference-counted key records and runs cipher operations on them. CryptoKey_Create
// copies the key bytes and lets the cipher build its state from them; the last CryptoKey_Free
// releases that state and zeroes the record. The data operations check the key, the cipher type
// and the sizes, then call the cipher's own function or, for CBC and counter mode, a generic loop
// over single blocks. Misuse such as a NULL key is asserted, while an unsuitable cipher type or a
// wrong size mostly comes back as an error code.
static void
CheckKey(const CryptoKey *key)
{
   ASSERT(key != NULL);
   ASSERT(key->refCount.load() != 0);
}

static void
CheckSymmetric(const CryptoKey *key)
{
   CheckKey(key);
   ASSERT(key->cipher->type == CRYPTO_CIPHER_TYPE_SYMMETRIC);
}

CryptoError
CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes, size_t length, CryptoKey **key)
{
   ASSERT(cipher != NULL);
   ASSERT(bytes != NULL || length == 0);
   ASSERT(key != NULL);
   *key = NULL;

   // Zeroed memory means `state` is NULL and `hasPrivateKey` false until the cipher's initKey sets
   // them.
   CryptoKey *k = static_cast<CryptoKey *>(calloc(1, sizeof *k));
   if (k == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   /* malloc(0) may give NULL; keep one byte so that NULL always means failure. */
   k->bytes = static_cast<uint8_t *>(malloc(length != 0 ? length : 1));
   if (k->bytes == NULL) {
      free(k);
      return CRYPTO_ERROR_NOMEM;
   }
   if (length != 0) {
      memcpy(k->bytes, bytes, length);
   }
   k->length = length;
   k->cipher = cipher;
   // Counted before initKey runs, so the record already passes CheckKey if the cipher uses it
   // there.
   k->refCount.store(1);
   if (cipher->initKey != NULL) {
      CryptoError err = cipher->initKey(k);
      if (err != CRYPTO_ERROR_SUCCESS) {
         // releaseKey is not called on this path, so an initKey that fails must itself undo
         // whatever it allocated.
         CryptoZeroFree(k->bytes, length);
         CryptoZeroFree(k, sizeof *k);
         return err;
      }
   }
   *key = k;
   return CRYPTO_ERROR_SUCCESS;
}

// The caller must already hold a reference. Each call needs one matching CryptoKey_Free.
CryptoKey *
CryptoKey_Ref(CryptoKey *key)
{
   CheckKey(key);
   key->refCount.fetch_add(1);
   return key;
}

void
CryptoKey_Free(CryptoKey *key)
{
   if (key == NULL) {
      return;
   }
   CheckKey(key);
   // fetch_sub returns the count before the subtraction. With two holders the first call sees 2
   // and returns; the second sees 1 and tears the key down.
   if (key->refCount.fetch_sub(1) != 1) {
      return;
   }
   // The cipher gets the record while bytes and state are still intact, so this has to come before
   // the zeroing.
   if (key->cipher->releaseKey != NULL) {
      key->cipher->releaseKey(key);
   }
   CryptoZeroFree(key->bytes, key->length);
   CryptoZeroFree(key, sizeof *key);
}

CryptoError
CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key)
{
   ASSERT(cipher != NULL);
   ASSERT(key != NULL);
   *key = NULL;
   if (cipher->generateKeyBytes == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   uint8_t *bytes = NULL;
   size_t length = 0;
   // On failure the cipher must leave nothing to free, because the bytes are released only after
   // success.
   CryptoError err = cipher->generateKeyBytes(cipher, &bytes, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("CryptoKey_Generate: generation of %s key failed\n", cipher->name);
      return err;
   }
   err = CryptoKey_Create(cipher, bytes, length, key);
   // CryptoKey_Create took a copy, so this one is zeroed whether or not the key was made.
   CryptoZeroFree(bytes, length);
   return err;
}

const CryptoCipher *
CryptoKey_GetCipher(const CryptoKey *key)
{
   CheckKey(key);
   return key->cipher;
}

// Lends the record's own buffer: the caller must not free it or use it after dropping its
// reference.
void
CryptoKey_GetKeyBytes(const CryptoKey *key, const uint8_t **bytes, size_t *length)
{
   CheckKey(key);
   ASSERT(bytes != NULL);
   ASSERT(length != NULL);
   *bytes = key->bytes;
   *length = key->length;
}

size_t
CryptoKey_GetPaddedSize(const CryptoKey *key, size_t length)
{
   CheckSymmetric(key);
   size_t block = CryptoCipher_GetBlockSize(key->cipher);
   // At least one byte of padding is added. With 16-byte blocks, 15 bytes give 16, but 16 give 32
   // and 0 gives 16.
   return (length / block + 1) * block;
}

/*
 *----------------------------------------------------------------------
 * Single blocks.
 *----------------------------------------------------------------------
 */

static CryptoError
OneBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out, size_t length, bool encrypt)
{
   CheckKey(key);
   if (key->cipher->type != CRYPTO_CIPHER_TYPE_SYMMETRIC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // Nothing to do for an empty request, so the pointers may be NULL here.
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   ASSERT(in != NULL && out != NULL);
   // Takes exactly one block: 32 bytes with a 16-byte cipher are refused, not processed as two.
   if (length != CryptoCipher_GetBlockSize(key->cipher)) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   return encrypt ? key->cipher->encryptBlock(key, in, out) : key->cipher->decryptBlock(key, in, out);
}

CryptoError
CryptoKey_EncryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out, size_t length)
{
   return OneBlock(key, in, out, length, true);
}

CryptoError
CryptoKey_DecryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out, size_t length)
{
   return OneBlock(key, in, out, length, false);
}

/*
 *----------------------------------------------------------------------
 * CBC.
 *----------------------------------------------------------------------
 */

static CryptoError
GenericCBCEncrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv,
                  size_t blocks)
{
   size_t b = key->cipher->blockSize;
   for (size_t n = 0; n < blocks; n++, in += b, out += b) {
      for (size_t i = 0; i < b; i++) {
         // Reads and writes the same index, so encrypting in place works.
         out[i] = in[i] ^ iv[i];
      }
      CryptoError err = key->cipher->encryptBlock(key, out, out);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
      // Each cipher text block is the chain value of the next. After the last one `iv` holds it,
      // so another call with the same `iv` continues the stream.
      memcpy(iv, out, b);
   }
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
GenericCBCDecrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv,
                  size_t blocks)
{
   size_t b = key->cipher->blockSize;
   uint8_t stackSaved[CRYPTO_STACK_BLOCK];
   uint8_t *saved = stackSaved;
   if (b > CRYPTO_STACK_BLOCK) {
      saved = static_cast<uint8_t *>(malloc(b));
      if (saved == NULL) {
         return CRYPTO_ERROR_NOMEM;
      }
   }
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   for (size_t n = 0; n < blocks; n++, in += b, out += b) {
      /* `out` may be `in`: keep the cipher text, the next block's chain value. */
      memcpy(saved, in, b);
      err = key->cipher->decryptBlock(key, saved, out);
      if (err != CRYPTO_ERROR_SUCCESS) {
         // Leaves the loop instead of returning, so that the buffer is still zeroed and freed.
         break;
      }
      for (size_t i = 0; i < b; i++) {
         out[i] ^= iv[i];
      }
      // Only now may `iv` change: the XOR above needed the previous cipher text block.
      memcpy(iv, saved, b);
   }
   Crypto_Zero(saved, b);
   if (saved != stackSaved) {
      free(saved);
   }
   return err;
}

static CryptoError
CBC(const CryptoKey *key, uint8_t *iv, size_t ivLength, const uint8_t *in, uint8_t *out,
    size_t length, bool encrypt)
{
   CheckKey(key);
   if (key->cipher->type != CRYPTO_CIPHER_TYPE_SYMMETRIC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   ASSERT(iv != NULL);
   ASSERT((in != NULL && out != NULL) || length == 0);
   const char *fn = encrypt ? "CryptoKey_CBCEncrypt" : "CryptoKey_CBCDecrypt";
   uint32_t b = CryptoCipher_GetBlockSize(key->cipher);
   if (ivLength != b) {
      Log("%s: wrong IV size (expected %u bytes, got %zu)\n", fn, b, ivLength);
      // A refused call leaves zeros in the output, not old contents that could pass for a result.
      // When `out` is `in`, this erases the input too.
      if (length != 0) {
         memset(out, 0, length);
      }
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   // No padding is done here; the caller brings the text to whole blocks, with
   // CryptoKey_GetPaddedSize giving the size.
   if (length % b != 0) {
      Log("%s: text size (%zu bytes) not a multiple of block size (%u bytes)\n", fn, length, b);
      memset(out, 0, length);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   // Tested after the IV size, so an empty text with a wrong IV still fails.
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   const CryptoCipher *c = key->cipher;
   if (encrypt) {
      return c->cbcEncrypt != NULL ? c->cbcEncrypt(key, in, out, iv, length / b)
                                   : GenericCBCEncrypt(key, in, out, iv, length / b);
   }
   return c->cbcDecrypt != NULL ? c->cbcDecrypt(key, in, out, iv, length / b)
                                : GenericCBCDecrypt(key, in, out, iv, length / b);
}

CryptoError
CryptoKey_CBCEncrypt(const CryptoKey *key, uint8_t *iv, size_t ivLength, const uint8_t *in,
                     uint8_t *out, size_t length)
{
   return CBC(key, iv, ivLength, in, out, length, true);
}

CryptoError
CryptoKey_CBCDecrypt(const CryptoKey *key, uint8_t *iv, size_t ivLength, const uint8_t *in,
                     uint8_t *out, size_t length)
{
   return CBC(key, iv, ivLength, in, out, length, false);
}

/*
 *----------------------------------------------------------------------
 * Counter mode.
 *----------------------------------------------------------------------
 */

/* Bytes of counter blocks encrypted per batch. */
#define CRYPTO_CTR_BATCH 512

// XORs the data with encrypted counter blocks, starting at any byte of the stream. A text can thus
// be processed in parts, if each call passes the offset its part begins at. Using the same key and
// offset for different texts repeats the key stream.
CryptoError
CryptoCounterMode(const CryptoKey *key, CryptoBlocksFn encryptBlocks, uint64_t offset,
                  const uint8_t *in, uint8_t *out, size_t length)
{
   size_t b = key->cipher->blockSize;
   ASSERT(b >= 8);
   uint8_t stackBuffers[2 * CRYPTO_CTR_BATCH];
   uint8_t *counters = stackBuffers;
   // 16-byte blocks give 32 per batch. A block larger than the batch size gets heap buffers for
   // one block at a time.
   size_t perBatch = CRYPTO_CTR_BATCH / b;
   if (perBatch == 0) {
      perBatch = 1;
      counters = static_cast<uint8_t *>(malloc(2 * b));
      if (counters == NULL) {
         return CRYPTO_ERROR_NOMEM;
      }
   }
   // The second half of the buffer receives the encrypted counters.
   uint8_t *stream = counters + perBatch * b;
   // The loop below writes only the first 8 bytes of each block; the rest must be zero throughout.
   memset(counters, 0, perBatch * b);

   // Offset 20 with 16-byte blocks starts in block 1, of which the first 4 bytes are skipped.
   uint64_t index = offset / b;
   size_t skip = (size_t)(offset % b);
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   while (length > 0) {
      // Rounds up to whole blocks, skipped bytes included. With skip 4 and length 30 that is (4 +
      // 30 + 15) / 16 = 3; these hold 48 - 4 = 44 usable bytes, of which 30 are taken.
      size_t needed = (skip + length + b - 1) / b;
      size_t blocks = needed < perBatch ? needed : perBatch;
      for (size_t i = 0; i < blocks; i++, index++) {
         uint8_t *block = counters + i * b;
         for (int byte = 0; byte < 8; byte++) {
            // Lowest byte first: index 258 is stored as 2, 1 and six zeros. Changing the order
            // would make existing cipher texts unreadable.
            block[byte] = (uint8_t)(index >> (8 * byte));
         }
      }
      err = encryptBlocks(key, counters, stream, blocks);
      if (err != CRYPTO_ERROR_SUCCESS) {
         break;
      }
      size_t take = blocks * b - skip;
      if (take > length) {
         take = length;
      }
      for (size_t i = 0; i < take; i++) {
         out[i] = in[i] ^ stream[skip + i];
      }
      in += take;
      out += take;
      length -= take;
      // Only the first batch can begin inside a block.
      skip = 0;
   }
   // The key stream would reveal the text to whoever has the cipher text, so both halves are
   // cleared, after an error as well.
   Crypto_Zero(counters, perBatch * b * 2);
   if (counters != stackBuffers) {
      free(counters);
   }
   return err;
}

// Gives a cipher's single-block function the shape CryptoCounterMode expects.
static CryptoError
GenericEncryptBlocks(const CryptoKey *key, const uint8_t *in, uint8_t *out, size_t blocks)
{
   size_t b = key->cipher->blockSize;
   for (size_t n = 0; n < blocks; n++) {
      CryptoError err = key->cipher->encryptBlock(key, in + n * b, out + n * b);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoKey_CTREncrypt(const CryptoKey *key, uint64_t offset, const uint8_t *in, uint8_t *out,
                     size_t length)
{
   CheckKey(key);
   if (key->cipher->type != CRYPTO_CIPHER_TYPE_SYMMETRIC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   ASSERT((in != NULL && out != NULL) || length == 0);
   if (key->cipher->ctr != NULL) {
      return key->cipher->ctr(key, offset, in, out, length);
   }
   return CryptoCounterMode(key, GenericEncryptBlocks, offset, in, out, length);
}

CryptoError
CryptoKey_CTRDecrypt(const CryptoKey *key, uint64_t offset, const uint8_t *in, uint8_t *out,
                     size_t length)
{
   // XOR with the same key stream undoes itself, so decrypting is the same operation.
   return CryptoKey_CTREncrypt(key, offset, in, out, length);
}

/*
 *----------------------------------------------------------------------
 * Public-key operations.  No such cipher is registered here; these only
 * dispatch to the cipher's slots.
 *----------------------------------------------------------------------
 */

static void
CheckPublicKey(const CryptoKey *key)
{
   CheckKey(key);
   ASSERT(key->cipher->type == CRYPTO_CIPHER_TYPE_PUBLIC_KEY);
}

bool
CryptoKey_HasPrivateKey(const CryptoKey *key)
{
   CheckPublicKey(key);
   return key->hasPrivateKey;
}

// The caller gets a reference to free in both cases: the same record when it has no private part,
// otherwise a new key built from the derived bytes.
CryptoError
CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey)
{
   CheckPublicKey(key);
   ASSERT(publicKey != NULL);
   *publicKey = NULL;
   if (!key->hasPrivateKey) {
      *publicKey = CryptoKey_Ref(key);
      return CRYPTO_ERROR_SUCCESS;
   }
   if (key->cipher->derivePublicKeyBytes == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   uint8_t *bytes = NULL;
   size_t length = 0;
   CryptoError err = key->cipher->derivePublicKeyBytes(key, &bytes, &length);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(key->cipher, bytes, length, publicKey);
      CryptoZeroFree(bytes, length);
   }
   return err;
}

/* The digest of the data under `hash`, in `digest` (room for 64 bytes). */
static CryptoError
Digest(const CryptoHash *hash, const uint8_t *data, size_t length, uint8_t *digest)
{
   // Matches the 64-byte buffers in CryptoKey_Sign and CryptoKey_Verify; a hash with longer output
   // needs all three changed.
   ASSERT(hash->outputSize <= 64);
   return CryptoHash_Compute(hash, data, length, digest, hash->outputSize);
}

CryptoError
CryptoKey_Sign(const CryptoKey *key, const uint8_t *data, size_t length, const CryptoHash *hash,
               uint8_t **signature, size_t *signatureLength)
{
   CheckKey(key);
   ASSERT(hash != NULL && signature != NULL && signatureLength != NULL);
   *signature = NULL;
   *signatureLength = 0;
   // Signing needs the private part. A key of the wrong kind is reported here, not asserted as in
   // CryptoKey_HasPrivateKey.
   if (key->cipher->type != CRYPTO_CIPHER_TYPE_PUBLIC_KEY || !key->hasPrivateKey ||
       key->cipher->sign == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   uint8_t digest[64];
   CryptoError err = Digest(hash, data, length, digest);
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The cipher gets the digest, not the data, together with the hash it was made with.
      err = key->cipher->sign(key, hash, digest, hash->outputSize, signature, signatureLength);
   }
   Crypto_Zero(digest, sizeof digest);
   return err;
}

CryptoError
CryptoKey_Verify(const CryptoKey *key, const uint8_t *data, size_t length, const CryptoHash *hash,
                 const uint8_t *signature, size_t signatureLength)
{
   CheckKey(key);
   ASSERT(hash != NULL && signature != NULL);
   // Does not ask for a private part: the public key is enough to verify.
   if (key->cipher->type != CRYPTO_CIPHER_TYPE_PUBLIC_KEY || key->cipher->verify == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   uint8_t digest[64];
   CryptoError err = Digest(hash, data, length, digest);
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The result is the cipher's own, so anything but CRYPTO_ERROR_SUCCESS means the signature
      // was not accepted.
      err = key->cipher->verify(key, hash, digest, hash->outputSize, signature, signatureLength);
   }
   Crypto_Zero(digest, sizeof digest);
   return err;
}
