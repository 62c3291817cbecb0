/*
 * cryptoHash.cpp --
 *
 *    The hash registry: "SHA-1" and its 16-byte truncation "SHA-1-128",
 *    both over the runtime's SHA-1 context.
 */

#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "sha1.h"

// Computes digests in one call or in pieces, through a table of init, update and final functions
// for each hash. CryptoHashState_Create allocates the state and its context,
// CryptoHashState_Process feeds data in as many calls as needed, and CryptoHashState_Finish writes
// the digest and frees both. Each state must therefore be finished exactly once and not touched
// afterwards. CryptoHash_Compute runs the whole sequence for data already at hand.
static CryptoError
SHA1HashInit(CryptoHashState *state)
{
   SHA1_CTX *ctx = static_cast<SHA1_CTX *>(calloc(1, sizeof *ctx));
   if (ctx == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   SHA1Init(ctx);
   state->context = ctx;
   return CRYPTO_ERROR_SUCCESS;
}

static void
SHA1HashUpdate(CryptoHashState *state, const void *data, size_t length)
{
   // `data` may be NULL when the length is 0, so SHA1Update is not called then.
   if (length != 0) {
      SHA1Update(static_cast<SHA1_CTX *>(state->context), data, length);
   }
}

/* Writes `outputSize` bytes of the digest (NULL: none) and drops the context. */
static void
SHA1HashFinish(CryptoHashState *state, uint8_t *output, size_t outputSize)
{
   SHA1_CTX *ctx = static_cast<SHA1_CTX *>(state->context);
   if (output != NULL) {
      uint8_t digest[SHA1_HASH_LEN];
      SHA1Final(digest, ctx);
      // The full digest goes to a local buffer first because SHA1Final writes 20 bytes, more than
      // the 16 that "SHA-1-128" callers provide. `outputSize` must not exceed SHA1_HASH_LEN.
      memcpy(output, digest, outputSize);
      Crypto_Zero(digest, sizeof digest);
   }
   CryptoZeroFree(ctx, sizeof *ctx);
   state->context = NULL;
}

static void
SHA1HashFinal(CryptoHashState *state, uint8_t *output)
{
   SHA1HashFinish(state, output, SHA1_HASH_LEN);
}

static void
SHA1_128HashFinal(CryptoHashState *state, uint8_t *output)
{
   SHA1HashFinish(state, output, 16);
}

static const CryptoHash kSHA1 = {"SHA-1", 64, SHA1_HASH_LEN, SHA1HashInit, SHA1HashUpdate,
                                 SHA1HashFinal};
// Shares init and update with kSHA1, so its output is the first 16 bytes of the SHA-1 digest of
// the same data.
static const CryptoHash kSHA1_128 = {"SHA-1-128", 64, 16, SHA1HashInit, SHA1HashUpdate,
                                     SHA1_128HashFinal};
// Has no closing NULL; CRYPTO_FIND takes the count from the array, so this must stay an array and
// not become a pointer.
static const CryptoHash *const kHashes[] = {&kSHA1, &kSHA1_128};

CryptoError
CryptoHash_FromString(const char *name, const CryptoHash **hash)
{
   ASSERT(name != NULL);
   ASSERT(hash != NULL);
   *hash = CRYPTO_FIND(kHashes, name);
   return *hash != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoHash_ToString(const CryptoHash *hash)
{
   ASSERT(hash != NULL);
   return hash->name;
}

uint32_t
CryptoHash_GetBlockSize(const CryptoHash *hash)
{
   ASSERT(hash != NULL);
   return hash->blockSize;
}

uint32_t
CryptoHash_GetOutputSize(const CryptoHash *hash)
{
   ASSERT(hash != NULL);
   return hash->outputSize;
}

CryptoError
CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t length, uint8_t *output,
                   size_t outputLength)
{
   CryptoHashState *state = CryptoHashState_Create(hash);
   // A NULL state carries no error code, so each failure to create one is reported as out of
   // memory.
   if (state == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoHashState_Process(state, data, length);
   return CryptoHashState_Finish(state, output, outputLength);
}

CryptoHashState *
CryptoHashState_Create(const CryptoHash *hash)
{
   ASSERT(hash != NULL);
   CryptoHashState *state = static_cast<CryptoHashState *>(calloc(1, sizeof *state));
   if (state == NULL) {
      return NULL;
   }
   state->hash = hash;
   if (hash->init(state) != CRYPTO_ERROR_SUCCESS) {
      // The context was not built, so only the state itself is left to release.
      free(state);
      return NULL;
   }
   return state;
}

void
CryptoHashState_Process(CryptoHashState *state, const void *data, size_t length)
{
   ASSERT(state != NULL);
   ASSERT(data != NULL || length == 0);
   state->hash->update(state, data, length);
}

// Frees the state on each path, errors included. `outputLength` must equal the hash's output size;
// a NULL output with length 0 abandons the computation and counts as success.
CryptoError
CryptoHashState_Finish(CryptoHashState *state, uint8_t *output, size_t outputLength)
{
   ASSERT(state != NULL);
   ASSERT(output != NULL || outputLength == 0);
   const CryptoHash *hash = state->hash;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (outputLength == hash->outputSize) {
      hash->final(state, output);
   } else {
      if (output != NULL) {
         Log("hash outputs %u bytes but buffer is %zu bytes\n", hash->outputSize, outputLength);
         err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      }
      // The context still has to be released; on a size mismatch the caller's buffer is left
      // unwritten.
      hash->final(state, NULL);
   }
   CryptoZeroFree(state, sizeof *state);
   return err;
}

const CryptoHash *
CryptoHashState_GetHash(const CryptoHashState *state)
{
   ASSERT(state != NULL);
   return state->hash;
}
