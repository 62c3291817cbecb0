/*
 * cryptoKeyedHash.cpp --
 *
 *    The keyed-hash registry: "HMAC-SHA-1" and its 16-byte truncation
 *    "HMAC-SHA-1-128" (RFC 2104; a key longer than the 64-byte block is
 *    first replaced by its digest), and keys set up once for them.
 *
 *    HMAC is built here over the plain SHA-1 context rather than
 *    libcrypto's MAC objects: the key's two padded blocks are digested once
 *    into a pair of contexts, and each message starts from a copy of them.
 *    A copy is a few dozen bytes on the stack, where libcrypto's MAC
 *    re-initialisation allocates and frees digest contexts for every
 *    message, which costs about as much as hashing a disk sector.
 */

#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "sha1.h"

#define HMAC_BLOCK 64
#define HMAC_INNER_PAD 0x36
#define HMAC_OUTER_PAD 0x5c

/* The digests with the key's padded blocks absorbed; only ever copied from. */
typedef struct HMACPads {
   SHA1_CTX inner;
   SHA1_CTX outer;
} HMACPads;

/* A computation under way: its key's pads and the running inner digest. */
typedef struct HMACState {
   HMACPads pads;
   SHA1_CTX running;
} HMACState;

struct CryptoKeyedHashKey {
   const CryptoKeyedHash *keyedHash;
   HMACPads pads;
};

static void
HMACPadsInit(HMACPads *pads, const uint8_t *key, size_t keyLength)
{
   uint8_t block[HMAC_BLOCK] = {0};
   if (keyLength > HMAC_BLOCK) {
      SHA1_CTX digest;
      SHA1Init(&digest);
      SHA1Update(&digest, key, keyLength);
      SHA1Final(block, &digest);
   } else if (keyLength != 0) {
      memcpy(block, key, keyLength);
   }
   for (uint8_t &b : block) {
      b ^= HMAC_INNER_PAD;
   }
   SHA1Init(&pads->inner);
   SHA1Update(&pads->inner, block, sizeof block);
   for (uint8_t &b : block) {
      b ^= HMAC_INNER_PAD ^ HMAC_OUTER_PAD;
   }
   SHA1Init(&pads->outer);
   SHA1Update(&pads->outer, block, sizeof block);
   Crypto_Zero(block, sizeof block);
}

/* Finishes the inner digest `running` (wiped) and writes `outputSize` bytes of the MAC. */
static void
HMACFinishInto(const HMACPads *pads, SHA1_CTX *running, uint8_t *output, size_t outputSize)
{
   uint8_t innerDigest[SHA1_HASH_LEN];
   uint8_t mac[SHA1_HASH_LEN];
   SHA1Final(innerDigest, running);
   SHA1_CTX outer = pads->outer;
   SHA1Update(&outer, innerDigest, sizeof innerDigest);
   SHA1Final(mac, &outer);
   memcpy(output, mac, outputSize);
   Crypto_Zero(innerDigest, sizeof innerDigest);
   Crypto_Zero(mac, sizeof mac);
}

static CryptoError
HMACInit(CryptoKeyedHashState *state, const uint8_t *key, size_t keyLength)
{
   HMACState *hmac = static_cast<HMACState *>(malloc(sizeof *hmac));
   if (hmac == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   HMACPadsInit(&hmac->pads, key, keyLength);
   hmac->running = hmac->pads.inner;
   state->context = hmac;
   return CRYPTO_ERROR_SUCCESS;
}

static void
HMACUpdate(CryptoKeyedHashState *state, const void *data, size_t length)
{
   SHA1Update(&static_cast<HMACState *>(state->context)->running, data, length);
}

/* Writes `outputSize` bytes of the MAC (NULL: none) and drops the context. */
static CryptoError
HMACFinish(CryptoKeyedHashState *state, uint8_t *output, size_t outputSize)
{
   HMACState *hmac = static_cast<HMACState *>(state->context);
   if (output != NULL) {
      HMACFinishInto(&hmac->pads, &hmac->running, output, outputSize);
   }
   Crypto_ZeroFree(hmac, sizeof *hmac);
   state->context = NULL;
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
HMACFinal(CryptoKeyedHashState *state, uint8_t *output)
{
   return HMACFinish(state, output, SHA1_HASH_LEN);
}

static CryptoError
HMAC128Final(CryptoKeyedHashState *state, uint8_t *output)
{
   return HMACFinish(state, output, 16);
}

static const CryptoKeyedHash kHMACSHA1 = {"HMAC-SHA-1", SHA1_HASH_LEN, HMACInit, HMACUpdate,
                                          HMACFinal};
static const CryptoKeyedHash kHMACSHA1_128 = {"HMAC-SHA-1-128", 16, HMACInit, HMACUpdate,
                                              HMAC128Final};
static const CryptoKeyedHash *const kKeyedHashes[] = {&kHMACSHA1, &kHMACSHA1_128};

CryptoError
CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash)
{
   ASSERT(name != NULL);
   ASSERT(keyedHash != NULL);
   *keyedHash = CRYPTO_FIND(kKeyedHashes, name);
   return *keyedHash != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoKeyedHash_ToString(const CryptoKeyedHash *keyedHash)
{
   ASSERT(keyedHash != NULL);
   return keyedHash->name;
}

uint32_t
CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash)
{
   ASSERT(keyedHash != NULL);
   return keyedHash->outputSize;
}

CryptoError
CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const uint8_t *key, size_t keyLength,
                        const void *data, size_t length, uint8_t *output, size_t outputLength)
{
   CryptoKeyedHashState *state = CryptoKeyedHashState_Create(keyedHash, key, keyLength);
   if (state == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoKeyedHashState_Process(state, data, length);
   return CryptoKeyedHashState_Finish(state, output, outputLength);
}

static CryptoError
WrongOutputLength(const CryptoKeyedHash *keyedHash, size_t outputLength)
{
   Log("keyedHash outputs %u bytes but buffer is %zu bytes\n", keyedHash->outputSize,
       outputLength);
   return CRYPTO_ERROR_BAD_BUFFER_SIZE;
}

CryptoKeyedHashState *
CryptoKeyedHashState_Create(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                            size_t keyLength)
{
   ASSERT(keyedHash != NULL);
   ASSERT(key != NULL || keyLength == 0);
   CryptoKeyedHashState *state =
      static_cast<CryptoKeyedHashState *>(calloc(1, sizeof *state));
   if (state == NULL) {
      return NULL;
   }
   state->keyedHash = keyedHash;
   if (keyedHash->init(state, key, keyLength) != CRYPTO_ERROR_SUCCESS) {
      free(state);
      return NULL;
   }
   return state;
}

void
CryptoKeyedHashState_Process(CryptoKeyedHashState *state, const void *data, size_t length)
{
   ASSERT(state != NULL);
   ASSERT(data != NULL || length == 0);
   state->keyedHash->update(state, data, length);
}

CryptoError
CryptoKeyedHashState_Finish(CryptoKeyedHashState *state, uint8_t *output, size_t outputLength)
{
   ASSERT(state != NULL);
   ASSERT(output != NULL || outputLength == 0);
   const CryptoKeyedHash *keyedHash = state->keyedHash;
   CryptoError err;
   if (outputLength == keyedHash->outputSize) {
      err = keyedHash->final(state, output);
   } else {
      err = output != NULL ? WrongOutputLength(keyedHash, outputLength) : CRYPTO_ERROR_SUCCESS;
      keyedHash->final(state, NULL);
   }
   Crypto_ZeroFree(state, sizeof *state);
   return err;
}

const CryptoKeyedHash *
CryptoKeyedHashState_GetKeyedHash(const CryptoKeyedHashState *state)
{
   ASSERT(state != NULL);
   return state->keyedHash;
}

CryptoError
CryptoKeyedHashKey_Create(const CryptoKeyedHash *keyedHash, const uint8_t *key, size_t keyLength,
                          CryptoKeyedHashKey **hashKey)
{
   ASSERT(keyedHash != NULL);
   ASSERT(key != NULL || keyLength == 0);
   ASSERT(hashKey != NULL);
   *hashKey = static_cast<CryptoKeyedHashKey *>(malloc(sizeof **hashKey));
   if (*hashKey == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   (*hashKey)->keyedHash = keyedHash;
   HMACPadsInit(&(*hashKey)->pads, key, keyLength);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoKeyedHashKey_Compute(const CryptoKeyedHashKey *hashKey, const void *data, size_t length,
                           uint8_t *output, size_t outputLength)
{
   ASSERT(hashKey != NULL);
   ASSERT(data != NULL || length == 0);
   ASSERT(output != NULL || outputLength == 0);
   if (outputLength != hashKey->keyedHash->outputSize) {
      return WrongOutputLength(hashKey->keyedHash, outputLength);
   }
   SHA1_CTX running = hashKey->pads.inner;
   SHA1Update(&running, data, length);
   HMACFinishInto(&hashKey->pads, &running, output, outputLength);
   return CRYPTO_ERROR_SUCCESS;
}

const CryptoKeyedHash *
CryptoKeyedHashKey_GetKeyedHash(const CryptoKeyedHashKey *hashKey)
{
   ASSERT(hashKey != NULL);
   return hashKey->keyedHash;
}

void
CryptoKeyedHashKey_Destroy(CryptoKeyedHashKey *hashKey)
{
   Crypto_ZeroFree(hashKey, sizeof *hashKey);
}
