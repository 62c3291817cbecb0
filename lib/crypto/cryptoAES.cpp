/*
 * cryptoAES.cpp --
 *
 *    AES (FIPS-197) with 128-, 192- and 256-bit keys behind the three
 *    cipher records, over libcrypto.
 *
 *    A key's state holds one keyed libcrypto context per use (ECB each
 *    direction, CBC encryption), built once when the key is made; an
 *    operation never re-runs the key schedule.  A context carries per-call
 *    state (the CBC chain), so it must not serve two threads at once: an
 *    operation borrows a copy from the key's small pool and gives it back,
 *    and a thread that finds the pool empty copies the keyed context.  The
 *    keyed contexts themselves are only ever read.
 *
 *    Setting a context's IV costs libcrypto about as much as decrypting a
 *    sector, so no operation sets one.  CBC decryption is ECB decryption
 *    followed by the XOR with the cipher text before each block.  CBC
 *    encryption goes on from the chain value the context was left with (its
 *    last cipher-text block, remembered beside it): XORing that value and
 *    the caller's IV into the first plain-text block gives the same cipher
 *    text as starting the chain from the caller's IV.
 *
 *    Counter mode puts a 64-bit little-endian block index in the counter
 *    block, which libcrypto's CTR does not, so the counter blocks are built
 *    here and encrypted with ECB in batches.
 */

#include <mutex>
#include <new>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "panic.h"
#include "runtimeHooks.h"

#define AES_BLOCK 16

typedef enum AESUse {
   AES_ECB_ENCRYPT,
   AES_ECB_DECRYPT,
   AES_CBC_ENCRYPT,
   AES_USES,
} AESUse;

/* More idle copies than this are freed: one per thread that works at once. */
#define AES_SPARE_MAX 16

/* A libcrypto context and, in CBC, the chain value it holds. */
typedef struct AESContext {
   EVP_CIPHER_CTX *ctx;
   uint8_t chain[AES_BLOCK];
} AESContext;

typedef struct AESContextPool {
   AESContext keyed;   /* read only once built */
   std::mutex lock;
   AESContext *spare[AES_SPARE_MAX];
   unsigned spareCount;
} AESContextPool;

typedef struct AESKeyState {
   AESContextPool pools[AES_USES];
} AESKeyState;

/* libcrypto's implementation of one mode for one key size, fetched once. */
static const EVP_CIPHER *
AESAlgorithm(uint32_t keySize, bool cbc)
{
   static EVP_CIPHER *const kAlgorithms[3][2] = {
      {EVP_CIPHER_fetch(NULL, "AES-128-ECB", NULL), EVP_CIPHER_fetch(NULL, "AES-128-CBC", NULL)},
      {EVP_CIPHER_fetch(NULL, "AES-192-ECB", NULL), EVP_CIPHER_fetch(NULL, "AES-192-CBC", NULL)},
      {EVP_CIPHER_fetch(NULL, "AES-256-ECB", NULL), EVP_CIPHER_fetch(NULL, "AES-256-CBC", NULL)},
   };
   return kAlgorithms[(keySize - 16) / 8][cbc ? 1 : 0];
}

static const AESKeyState *
AESState(const CryptoKey *key)
{
   ASSERT(key->state != NULL);
   return static_cast<const AESKeyState *>(key->state);
}

/* Frees a context (which cleanses its key schedule) and what it held. */
static void
AESDiscard(AESContext *context)
{
   EVP_CIPHER_CTX_free(context->ctx);
   Crypto_Zero(context->chain, sizeof context->chain);
   delete context;
}

static AESContext *
AESBorrow(const CryptoKey *key, AESUse use)
{
   AESContextPool *pool = const_cast<AESContextPool *>(&AESState(key)->pools[use]);
   {
      std::lock_guard<std::mutex> hold(pool->lock);
      if (pool->spareCount > 0) {
         return pool->spare[--pool->spareCount];
      }
   }
   AESContext *context = new (std::nothrow) AESContext();
   if (context == NULL) {
      return NULL;
   }
   context->ctx = EVP_CIPHER_CTX_new();
   if (context->ctx == NULL || EVP_CIPHER_CTX_copy(context->ctx, pool->keyed.ctx) != 1) {
      AESDiscard(context);
      return NULL;
   }
   memcpy(context->chain, pool->keyed.chain, AES_BLOCK);
   return context;
}

static void
AESGiveBack(const CryptoKey *key, AESUse use, AESContext *context)
{
   AESContextPool *pool = const_cast<AESContextPool *>(&AESState(key)->pools[use]);
   {
      std::lock_guard<std::mutex> hold(pool->lock);
      if (pool->spareCount < AES_SPARE_MAX) {
         pool->spare[pool->spareCount++] = context;
         return;
      }
   }
   AESDiscard(context);
}

static void
AESReleaseKey(CryptoKey *key)
{
   AESKeyState *state = static_cast<AESKeyState *>(key->state);
   if (state == NULL) {
      return;
   }
   for (AESContextPool &pool : state->pools) {
      /* Freeing a context cleanses its key schedule. */
      EVP_CIPHER_CTX_free(pool.keyed.ctx);
      for (unsigned i = 0; i < pool.spareCount; i++) {
         AESDiscard(pool.spare[i]);
      }
      pool.spareCount = 0;
   }
   delete state;
   key->state = NULL;
}

static CryptoError
AESInitKey(CryptoKey *key)
{
   const CryptoCipher *cipher = key->cipher;
   ASSERT(cipher == &gCryptoAES128 || cipher == &gCryptoAES192 || cipher == &gCryptoAES256);
   if (key->length != cipher->keySize) {
      Log("can't use %u-bit key with %u-bit cipher\n", (unsigned)(key->length * 8),
          cipher->keySize * 8);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   AESKeyState *state = new (std::nothrow) AESKeyState();
   if (state == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   key->state = state;
   for (int use = 0; use < AES_USES; use++) {
      bool cbc = use == AES_CBC_ENCRYPT;
      bool encrypt = use == AES_ECB_ENCRYPT || use == AES_CBC_ENCRYPT;
      const EVP_CIPHER *algorithm = AESAlgorithm(cipher->keySize, cbc);
      EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
      AESContext *keyed = &state->pools[use].keyed;
      keyed->ctx = ctx;
      if (ctx == NULL) {
         AESReleaseKey(key);
         return CRYPTO_ERROR_NOMEM;
      }
      /* The CBC chain starts from the all-zero block in `keyed->chain`. */
      if (algorithm == NULL ||
          EVP_CipherInit_ex2(ctx, algorithm, key->bytes, cbc ? keyed->chain : NULL,
                             encrypt ? 1 : 0, NULL) != 1 ||
          EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
         AESReleaseKey(key);
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
AESGenerateKeyBytes(const CryptoCipher *cipher, uint8_t **bytes, size_t *length)
{
   *bytes = NULL;
   *length = 0;
   uint8_t *buffer = static_cast<uint8_t *>(malloc(cipher->keySize));
   if (buffer == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = Crypto_GetRandomBytes(buffer, cipher->keySize);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_ZeroFree(buffer, cipher->keySize);
      return err;
   }
   *bytes = buffer;
   *length = cipher->keySize;
   return CRYPTO_ERROR_SUCCESS;
}

/* Runs whole blocks through a context, in pieces that fit libcrypto's int lengths. */
static bool
AESRun(EVP_CIPHER_CTX *ctx, const uint8_t *in, uint8_t *out, size_t length)
{
   const size_t kPiece = (size_t)1 << 30;
   while (length > 0) {
      size_t n = length < kPiece ? length : kPiece;
      int written = 0;
      if (EVP_CipherUpdate(ctx, out, &written, in, (int)n) != 1 || (size_t)written != n) {
         return false;
      }
      in += n;
      out += n;
      length -= n;
   }
   return true;
}

/* ECB over whole blocks in one direction; the counter mode's batches use it too. */
static CryptoError
AESECB(const CryptoKey *key, AESUse use, const uint8_t *in, uint8_t *out, size_t blocks)
{
   AESContext *context = AESBorrow(key, use);
   if (context == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   bool ok = AESRun(context->ctx, in, out, blocks * AES_BLOCK);
   AESGiveBack(key, use, context);
   return ok ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

static CryptoError
AESEncryptBlocks(const CryptoKey *key, const uint8_t *in, uint8_t *out, size_t blocks)
{
   return AESECB(key, AES_ECB_ENCRYPT, in, out, blocks);
}

static CryptoError
AESEncryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out)
{
   return AESECB(key, AES_ECB_ENCRYPT, in, out, 1);
}

static CryptoError
AESDecryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out)
{
   return AESECB(key, AES_ECB_DECRYPT, in, out, 1);
}

/*
 * CBC with the chain value in `iv`, which comes back as the last cipher-text
 * block.  The first block goes in as P ^ iv ^ C, C being the chain value the
 * context holds, so that the context's own XOR with C leaves P ^ iv.  A
 * context whose run failed holds an unknown chain and is not given back.
 */
static CryptoError
AESCBCEncrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv, size_t blocks)
{
   if (blocks == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   AESContext *context = AESBorrow(key, AES_CBC_ENCRYPT);
   if (context == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   size_t length = blocks * AES_BLOCK;
   uint8_t first[AES_BLOCK];
   for (size_t i = 0; i < AES_BLOCK; i++) {
      first[i] = in[i] ^ iv[i] ^ context->chain[i];
   }
   bool ok = AESRun(context->ctx, first, out, AES_BLOCK) &&
             AESRun(context->ctx, in + AES_BLOCK, out + AES_BLOCK, length - AES_BLOCK);
   Crypto_Zero(first, sizeof first);
   if (!ok) {
      AESDiscard(context);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   memcpy(context->chain, out + length - AES_BLOCK, AES_BLOCK);
   memcpy(iv, context->chain, AES_BLOCK);
   AESGiveBack(key, AES_CBC_ENCRYPT, context);
   return CRYPTO_ERROR_SUCCESS;
}

/* dst ^= src over whole blocks, a word at a time. */
static void
AESXorInto(uint8_t *__restrict dst, const uint8_t *__restrict src, size_t length)
{
   for (size_t i = 0; i < length; i += sizeof(uint64_t)) {
      uint64_t a, b;
      memcpy(&a, dst + i, sizeof a);
      memcpy(&b, src + i, sizeof b);
      a ^= b;
      memcpy(dst + i, &a, sizeof a);
   }
}

/* Cipher text decrypted per batch, copied aside first since `out` may be `in`. */
#define AES_CBC_BATCH_BLOCKS 64

/*
 * CBC decryption with the chain value in `iv`, which comes back as the last
 * cipher-text block: each batch is ECB-decrypted from its kept copy, then
 * every block is XORed with the cipher text before it.
 */
static CryptoError
AESCBCDecrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv, size_t blocks)
{
   AESContext *context = AESBorrow(key, AES_ECB_DECRYPT);
   if (context == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8_t kept[AES_CBC_BATCH_BLOCKS * AES_BLOCK];
   uint8_t chain[AES_BLOCK];
   memcpy(chain, iv, AES_BLOCK);
   bool ok = true;
   while (ok && blocks > 0) {
      size_t n = blocks < AES_CBC_BATCH_BLOCKS ? blocks : AES_CBC_BATCH_BLOCKS;
      size_t length = n * AES_BLOCK;
      memcpy(kept, in, length);
      ok = AESRun(context->ctx, kept, out, length);
      AESXorInto(out, chain, AES_BLOCK);
      AESXorInto(out + AES_BLOCK, kept, length - AES_BLOCK);
      memcpy(chain, kept + length - AES_BLOCK, AES_BLOCK);
      in += length;
      out += length;
      blocks -= n;
   }
   AESGiveBack(key, AES_ECB_DECRYPT, context);
   if (!ok) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   memcpy(iv, chain, AES_BLOCK);
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
AESCounterMode(const CryptoKey *key, uint64_t offset, const uint8_t *in, uint8_t *out,
               size_t length)
{
   return CryptoCounterMode(key, AESEncryptBlocks, offset, in, out, length);
}

#define AES_RECORD(name, keySize)                                                            \
   {                                                                                         \
      name, CRYPTO_CIPHER_TYPE_SYMMETRIC, AES_BLOCK, keySize, AESInitKey, AESGenerateKeyBytes, \
         NULL, AESReleaseKey, AESEncryptBlock, AESDecryptBlock, NULL, NULL, NULL, NULL, NULL,  \
         NULL, AESCBCEncrypt, AESCBCDecrypt, AESCounterMode                                    \
   }

const CryptoCipher gCryptoAES128 = AES_RECORD("AES-128", 16);
const CryptoCipher gCryptoAES192 = AES_RECORD("AES-192", 24);
const CryptoCipher gCryptoAES256 = AES_RECORD("AES-256", 32);
