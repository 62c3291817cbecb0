/*
 * cryptoInt.h --
 *
 *    The algorithm records and the key record, shared by the crypto
 *    module's files.  A cipher is a table of optional operations; the key
 *    code uses a cipher's own CBC and counter mode when it has them and its
 *    block operations otherwise.
 */
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "crypto.h"
#include "cryptoKey.h"

struct CryptoCipher {
   const char *name;
   CryptoCipherType type;
   uint32_t blockSize;
   uint32_t keySize;

   /* Builds key->state from key->bytes. */
   CryptoError (*initKey)(CryptoKey *key);
   /* Key-size fresh bytes, zeroed and freed by the caller. */
   CryptoError (*generateKeyBytes)(const CryptoCipher *cipher, uint8_t **bytes, size_t *length);
   CryptoError (*derivePublicKeyBytes)(const CryptoKey *key, uint8_t **bytes, size_t *length);
   void (*releaseKey)(CryptoKey *key);
   CryptoError (*encryptBlock)(const CryptoKey *key, const uint8_t *in, uint8_t *out);
   CryptoError (*decryptBlock)(const CryptoKey *key, const uint8_t *in, uint8_t *out);
   CryptoError (*wrapKey)(const CryptoKey *key, const uint8_t *sessionKey, size_t length,
                          uint8_t **wrapped, size_t *wrappedLength);
   /* Reads the wrapped key from the start of `in`; *used says how far. */
   CryptoError (*unwrapKey)(const CryptoKey *key, const uint8_t *in, size_t length,
                            uint8_t **sessionKey, size_t *sessionKeyLength, size_t *used);
   CryptoError (*sign)(const CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                       size_t digestLength, uint8_t **signature, size_t *signatureLength);
   CryptoError (*verify)(const CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                         size_t digestLength, const uint8_t *signature, size_t signatureLength);
   CryptoError (*importKey)(const char *text, size_t length, const char *password,
                            CryptoKey **key);
   CryptoError (*exportKey)(const CryptoKey *key, const char *password, char **text,
                            size_t *length);
   CryptoError (*cbcEncrypt)(const CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv,
                             size_t blocks);
   CryptoError (*cbcDecrypt)(const CryptoKey *key, const uint8_t *in, uint8_t *out, uint8_t *iv,
                             size_t blocks);
   CryptoError (*ctr)(const CryptoKey *key, uint64_t offset, const uint8_t *in, uint8_t *out,
                      size_t length);
};

struct CryptoHash {
   const char *name;
   uint32_t blockSize;
   uint32_t outputSize;
   CryptoError (*init)(CryptoHashState *state);
   void (*update)(CryptoHashState *state, const void *data, size_t length);
   /* NULL output: only release the context. */
   void (*final)(CryptoHashState *state, uint8_t *output);
};

struct CryptoHashState {
   const CryptoHash *hash;
   void *context;
};

struct CryptoKeyedHash {
   const char *name;
   uint32_t outputSize;
   CryptoError (*init)(CryptoKeyedHashState *state, const uint8_t *key, size_t keyLength);
   void (*update)(CryptoKeyedHashState *state, const void *data, size_t length);
   /* NULL output: only release the context. */
   CryptoError (*final)(CryptoKeyedHashState *state, uint8_t *output);
};

struct CryptoKeyedHashState {
   const CryptoKeyedHash *keyedHash;
   void *context;
};

struct CryptoKey {
   std::atomic<uint32_t> refCount;
   const CryptoCipher *cipher;
   uint8_t *bytes;
   size_t length;
   void *state;          /* the cipher's, from initKey */
   bool hasPrivateKey;   /* public-key ciphers only */
};

/* The cipher registry in order, ending with NULL. */
extern const CryptoCipher *const gCryptoCiphers[];
extern const CryptoCipher gCryptoAES128;
extern const CryptoCipher gCryptoAES192;
extern const CryptoCipher gCryptoAES256;

/* Encrypts whole blocks (ECB), `in` and `out` the same or apart. */
typedef CryptoError (*CryptoBlocksFn)(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                                      size_t blocks);
/*
 * Counter mode over any block cipher of at least 8-byte blocks: counter
 * blocks built here, encrypted in batches by `encryptBlocks`.
 */
CryptoError CryptoCounterMode(const CryptoKey *key, CryptoBlocksFn encryptBlocks,
                              uint64_t offset, const uint8_t *in, uint8_t *out, size_t length);

/* True when the crypto dictionary has the name (CryptoDict_Get cannot tell). */
bool CryptoDictHas(const struct CryptoDict *dict, const char *name);

struct CryptoPass2Key;
/* The algorithm itself, for any output length (the RFC 6070 lengths among them). */
CryptoError CryptoPass2KeyDerive(const struct CryptoPass2Key *algorithm, int rounds,
                                 const char *password, size_t passwordLength,
                                 const uint8_t *salt, size_t saltLength, uint8_t *output,
                                 size_t outputLength);

/*
 * Takes `rounds` from the thread's open round budget before a derivation
 * runs; false (the derivation must not run) when they are not left.
 * Without an open budget nothing is counted.
 */
bool CryptoRoundBudgetDraw(int rounds);

/*
 * The record of exactly that name (byte for byte, case-sensitive) in a
 * registry of record pointers, which may end early with NULL; NULL if none.
 */
template <typename Record>
const Record *
CryptoFindByName(const Record *const *table, size_t count, const char *name)
{
   for (size_t i = 0; i < count && table[i] != NULL; i++) {
      if (strcmp(table[i]->name, name) == 0) {
         return table[i];
      }
   }
   return NULL;
}
#define CRYPTO_FIND(table, name) CryptoFindByName((table), sizeof(table) / sizeof((table)[0]), (name))
