/*
 * cryptoKeyedHash.cpp --
 *
 *    The keyed-hash registry: "HMAC-SHA-1" and its 16-byte truncation
 *    "HMAC-SHA-1-128", computed by libcrypto's HMAC (RFC 2104; a key
 *    longer than the 64-byte block is first replaced by its digest).
 */

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "sha1.h"

/* Fetched once; algorithm objects are safe to share between threads. */
static EVP_MAC *
HMACAlgorithm(void)
{
   static EVP_MAC *mac = EVP_MAC_fetch(NULL, OSSL_MAC_NAME_HMAC, NULL);
   return mac;
}

static CryptoError
HMACInit(CryptoKeyedHashState *state, const uint8_t *key, size_t keyLength)
{
   EVP_MAC *mac = HMACAlgorithm();
   if (mac == NULL) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
   if (ctx == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   char digest[] = OSSL_DIGEST_NAME_SHA1;
   OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
   };
   /* An empty key is still a key: libcrypto takes a NULL key as "keep the old one". */
   static const uint8_t kNoKey[1] = {0};
   if (EVP_MAC_init(ctx, keyLength != 0 ? key : kNoKey, keyLength, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   state->context = ctx;
   return CRYPTO_ERROR_SUCCESS;
}

static void
HMACUpdate(CryptoKeyedHashState *state, const void *data, size_t length)
{
   if (length != 0) {
      EVP_MAC_update(static_cast<EVP_MAC_CTX *>(state->context),
                     static_cast<const unsigned char *>(data), length);
   }
}

/* Writes `outputSize` bytes of the MAC (NULL: none) and drops the context. */
static CryptoError
HMACFinish(CryptoKeyedHashState *state, uint8_t *output, size_t outputSize)
{
   EVP_MAC_CTX *ctx = static_cast<EVP_MAC_CTX *>(state->context);
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (output != NULL) {
      uint8_t mac[SHA1_HASH_LEN];
      size_t macLength = 0;
      if (EVP_MAC_final(ctx, mac, &macLength, sizeof mac) != 1 || macLength != sizeof mac) {
         err = CRYPTO_ERROR_OPERATION_FAILED;
         memset(output, 0, outputSize);
      } else {
         memcpy(output, mac, outputSize);
      }
      Crypto_Zero(mac, sizeof mac);
   }
   /* Frees and cleanses the key schedule. */
   EVP_MAC_CTX_free(ctx);
   state->context = NULL;
   return err;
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
      err = CRYPTO_ERROR_SUCCESS;
      if (output != NULL) {
         Log("keyedHash outputs %u bytes but buffer is %zu bytes\n", keyedHash->outputSize,
             outputLength);
         err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      }
      keyedHash->final(state, NULL);
   }
   CryptoZeroFree(state, sizeof *state);
   return err;
}

const CryptoKeyedHash *
CryptoKeyedHashState_GetKeyedHash(const CryptoKeyedHashState *state)
{
   ASSERT(state != NULL);
   return state->keyedHash;
}
