/*
 * crypto.h --
 *
 *    The crypto library's common ground: its result codes, the fixed
 *    registries of ciphers, hashes and keyed hashes (looked up by their
 *    exact, case-sensitive names, because the names are written into stored
 *    keys, wrapped data, key safes and disk descriptors), the process-wide
 *    random byte source, and the zeroing routine used on every buffer that
 *    held secret material before it is freed.
 *
 *    Every operation of the library returns a CryptoError; 0 is success and
 *    a failing call clears its outputs.  The registries are constant tables
 *    compiled in; nothing registers an algorithm at run time.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Unsigned and fixed in size, so that any code a caller passes on is a value. */
typedef enum CryptoError : uint32_t {
   CRYPTO_ERROR_SUCCESS = 0,
   CRYPTO_ERROR_OPERATION_FAILED = 1,
   CRYPTO_ERROR_UNKNOWN_ALGORITHM = 2,
   CRYPTO_ERROR_BAD_BUFFER_SIZE = 3,
   CRYPTO_ERROR_INVALID_OPERATION = 4,
   CRYPTO_ERROR_RANDOM_DEVICE = 5,
   CRYPTO_ERROR_NOMEM = 6,
   CRYPTO_ERROR_NEED_PASSWORD = 7,
   CRYPTO_ERROR_BAD_PASSWORD = 8,
   CRYPTO_ERROR_IOERROR = 9,
   CRYPTO_ERROR_UNKNOWN_ERROR = 10,
   CRYPTO_ERROR_NAME_NOT_FOUND = 11,
   CRYPTO_ERROR_NO_CRYPTO = 12,
} CryptoError;

/*
 * The localisable message of a code ("@&!*@*@(msg.crypto.badPass)Wrong
 * password supplied"); codes past the table share one "unknown" message.
 */
const char *CryptoError_ToMsgString(CryptoError error);
/* The same message without its marker and identifier: English text only. */
const char *CryptoError_ToString(CryptoError error);

/*
 *----------------------------------------------------------------------
 * Algorithm registries.
 *
 * Ciphers: "AES-128", "AES-192", "AES-256" (symmetric, 16-byte blocks,
 * keys of 16, 24 and 32 bytes).  The registry has room for public-key
 * ciphers (type 1) but holds none.
 *
 * Hashes: "SHA-1" (64-byte blocks, 20-byte digest) and "SHA-1-128" (the
 * first 16 bytes of the SHA-1 digest).  Keyed hashes: "HMAC-SHA-1" (20
 * bytes) and "HMAC-SHA-1-128" (its first 16 bytes).
 *----------------------------------------------------------------------
 */

typedef struct CryptoCipher CryptoCipher;
typedef struct CryptoHash CryptoHash;
typedef struct CryptoHashState CryptoHashState;
typedef struct CryptoKeyedHash CryptoKeyedHash;
typedef struct CryptoKeyedHashState CryptoKeyedHashState;
typedef struct CryptoKeyedHashKey CryptoKeyedHashKey;

typedef enum CryptoCipherType {
   CRYPTO_CIPHER_TYPE_SYMMETRIC = 0,
   CRYPTO_CIPHER_TYPE_PUBLIC_KEY = 1,
} CryptoCipherType;

/* 2 and NULL for an unknown name. */
CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **cipher);
const char *CryptoCipher_ToString(const CryptoCipher *cipher);
CryptoCipherType CryptoCipher_GetType(const CryptoCipher *cipher);
/* Symmetric ciphers only. */
uint32_t CryptoCipher_GetBlockSize(const CryptoCipher *cipher);
uint32_t CryptoCipher_GetKeySize(const CryptoCipher *cipher);

CryptoError CryptoHash_FromString(const char *name, const CryptoHash **hash);
const char *CryptoHash_ToString(const CryptoHash *hash);
uint32_t CryptoHash_GetBlockSize(const CryptoHash *hash);
uint32_t CryptoHash_GetOutputSize(const CryptoHash *hash);
/* `outputLength` must be the hash's output size (else 3, nothing written). */
CryptoError CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t length,
                               uint8_t *output, size_t outputLength);
/* NULL when the state cannot be made. */
CryptoHashState *CryptoHashState_Create(const CryptoHash *hash);
void CryptoHashState_Process(CryptoHashState *state, const void *data, size_t length);
/*
 * Writes the digest and frees the state, whatever the result; a NULL output
 * with length 0 abandons the computation.
 */
CryptoError CryptoHashState_Finish(CryptoHashState *state, uint8_t *output, size_t outputLength);
const CryptoHash *CryptoHashState_GetHash(const CryptoHashState *state);

CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash);
const char *CryptoKeyedHash_ToString(const CryptoKeyedHash *keyedHash);
uint32_t CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash);
CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                    size_t keyLength, const void *data, size_t length,
                                    uint8_t *output, size_t outputLength);
CryptoKeyedHashState *CryptoKeyedHashState_Create(const CryptoKeyedHash *keyedHash,
                                                  const uint8_t *key, size_t keyLength);
void CryptoKeyedHashState_Process(CryptoKeyedHashState *state, const void *data, size_t length);
CryptoError CryptoKeyedHashState_Finish(CryptoKeyedHashState *state, uint8_t *output,
                                        size_t outputLength);
const CryptoKeyedHash *CryptoKeyedHashState_GetKeyedHash(const CryptoKeyedHashState *state);

/*
 * A keyed hash with its key set up once, for many messages under one key
 * (a MAC per disk sector): each Compute gives the bytes
 * CryptoKeyedHash_Compute gives with the same key.  A key is only read
 * after creation, so threads may share it.  The key bytes are not kept;
 * Destroy wipes what was derived from them.
 */
CryptoError CryptoKeyedHashKey_Create(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                      size_t keyLength, CryptoKeyedHashKey **hashKey);
/* `outputLength` must be the keyed hash's output size (else 3, nothing written). */
CryptoError CryptoKeyedHashKey_Compute(const CryptoKeyedHashKey *hashKey, const void *data,
                                       size_t length, uint8_t *output, size_t outputLength);
const CryptoKeyedHash *CryptoKeyedHashKey_GetKeyedHash(const CryptoKeyedHashKey *hashKey);
/* NULL allowed. */
void CryptoKeyedHashKey_Destroy(CryptoKeyedHashKey *hashKey);

/*
 *----------------------------------------------------------------------
 * Random bytes and zeroing.
 *
 * One process-wide random source, the default one (the operating system's
 * generator) until Crypto_SetRandomSource names another.  It is set before
 * threads use the library and has no lock.
 *----------------------------------------------------------------------
 */

typedef struct CryptoRandomSource CryptoRandomSource;
typedef CryptoError (*CryptoRandomGetBytesFn)(CryptoRandomSource *source, void *buffer,
                                              size_t length);
struct CryptoRandomSource {
   CryptoRandomGetBytesFn getBytes;
   CryptoRandomGetBytesFn getBytes2;
   void (*seed)(CryptoRandomSource *source);   /* NULL: the source takes no seed */
};

/* On failure the buffer is zeroed and the source's code returned. */
CryptoError Crypto_GetRandomBytes(void *buffer, size_t length);
/* NULL puts the default source back; returns the source now current. */
CryptoRandomSource *Crypto_SetRandomSource(CryptoRandomSource *source);
void Crypto_SeedRandom(CryptoRandomSource *source);
CryptoError Default_GetRandomBytes(CryptoRandomSource *source, void *buffer, size_t length);
/* Zeroes the bytes in a way the optimiser keeps (before every free of a secret). */
void Crypto_Zero(void *buffer, size_t length);
/* Zeroes and frees a heap block (NULL allowed). */
void Crypto_ZeroFree(void *buffer, size_t length);
