/*
 * cryptoKey.h --
 *
 *    Symmetric keys (reference counted; bytes and cipher state never change
 *    after creation, so a key may be shared by threads), their text form,
 *    block, CBC and counter-mode operations, and the one authenticated
 *    format of the system, the sealed form:
 *
 *       IV (B bytes) || CBC(key, IV, data || padding) (P bytes) || MAC (M bytes)
 *
 *    B is the cipher's block size; P = (n / B + 1) * B for n data bytes, the
 *    padding being 1..B bytes each holding the padding length; the MAC is
 *    the keyed hash of the n data bytes (not the padding), keyed with the
 *    key's own bytes.  With AES and "HMAC-SHA-1" an empty text seals to 52
 *    bytes.  Stored data depend on this layout, one key for both cipher and
 *    MAC included.
 *
 *    Text form of a key: a crypto dictionary (cryptoDict.h, separator form)
 *    "type=key:cipher=<name>:key=<Base64 bytes>"; with a password, that
 *    text password-wrapped (cryptoPass2Key.h, type "wrappedData").
 *
 *    Counter mode: byte p of a stream is XORed with byte p % B of the
 *    encryption of the counter block for p / B, that block index being a
 *    64-bit little-endian number in bytes 0-7 and zeros after.  There is no
 *    nonce: the offset alone selects the key stream.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto.h"

typedef struct CryptoKey CryptoKey;

/* A key holding a copy of the bytes (1 when the length does not fit the cipher). */
CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes, size_t length,
                             CryptoKey **key);
CryptoKey *CryptoKey_Ref(CryptoKey *key);
/* NULL allowed; the last reference zeroes and frees the key. */
void CryptoKey_Free(CryptoKey *key);
CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key);
const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key);
/* The key's own buffer, not a copy. */
void CryptoKey_GetKeyBytes(const CryptoKey *key, const uint8_t **bytes, size_t *length);

/*
 * The text form, NUL-terminated (the length does not count the NUL),
 * password-wrapped when `password` is not NULL.  The caller frees it,
 * zeroing it first.
 */
CryptoError CryptoKey_Export(const CryptoKey *key, const char *password, char **text,
                             size_t *length);
/* 8 for a wrong password, 7 for a wrapped text without password. */
CryptoError CryptoKey_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key);
/* CryptoKey_Import, then every cipher's own importer; any failure is 1 here. */
CryptoError CryptoKey_ImportAny(const char *text, size_t length, const char *password,
                                CryptoKey **key);

/* One block; length 0 does nothing, any length but the block size gives 3. */
CryptoError CryptoKey_EncryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                                   size_t length);
CryptoError CryptoKey_DecryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                                   size_t length);
/*
 * CBC over whole blocks; `iv` comes back holding the last cipher-text block
 * so that the next call continues the chain.  `in` and `out` may be the same
 * buffer.  A wrong IV size or a length that is not a whole number of blocks
 * zeroes the output and gives 3.
 */
CryptoError CryptoKey_CBCEncrypt(const CryptoKey *key, uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length);
CryptoError CryptoKey_CBCDecrypt(const CryptoKey *key, uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length);
/* Counter mode at a byte offset of the stream; both directions are one transform. */
CryptoError CryptoKey_CTREncrypt(const CryptoKey *key, uint64_t offset, const uint8_t *in,
                                 uint8_t *out, size_t length);
CryptoError CryptoKey_CTRDecrypt(const CryptoKey *key, uint64_t offset, const uint8_t *in,
                                 uint8_t *out, size_t length);
/* (length / B + 1) * B. */
size_t CryptoKey_GetPaddedSize(const CryptoKey *key, size_t length);

/*
 * The sealed form (above).  The caller owns the result and frees it; the
 * opened data is not NUL-terminated.  A damaged or wrongly keyed input gives
 * 1 from DecryptWithMAC, never data.
 */
CryptoError CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *data, size_t length, uint8_t **sealed,
                                     size_t *sealedLength);
CryptoError CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *sealed, size_t length, uint8_t **data,
                                     size_t *dataLength);

/*
 * Public-key operations, for keys of a type-1 cipher (none is registered in
 * this build; a symmetric key gives 4 from Sign and Verify).
 */
bool CryptoKey_HasPrivateKey(const CryptoKey *key);
CryptoError CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey);
CryptoError CryptoKey_Sign(const CryptoKey *key, const uint8_t *data, size_t length,
                           const CryptoHash *hash, uint8_t **signature, size_t *signatureLength);
CryptoError CryptoKey_Verify(const CryptoKey *key, const uint8_t *data, size_t length,
                             const CryptoHash *hash, const uint8_t *signature,
                             size_t signatureLength);
