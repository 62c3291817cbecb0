/*
 * cryptoSeal.cpp --
 *
 *    The sealed form (cryptoKey.h): padding, CBC and the keyed hash of the
 *    plain text, and its opening with every check.  With a public-key
 *    cipher, a fresh session key is wrapped by the cipher and the data
 *    sealed under that key.
 */

#include <openssl/crypto.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "panic.h"
#include "runtimeHooks.h"

/* The cipher of the session keys that public-key sealing wraps. */
static const char kSessionCipherName[] = "AES-128";

/* The largest block the working buffers below take (AES has 16). */
#define SEAL_MAX_BLOCK 254

/*
 * CBC-encrypts n bytes and their padding into exactly P output bytes, the
 * chain starting at (and advancing) `iv`.
 */
static CryptoError
EncryptWithPadding(const CryptoKey *key, uint8_t *iv, const uint8_t *plainText, size_t n,
                   uint8_t *cipherText, size_t cipherTextSize)
{
   size_t b = CryptoCipher_GetBlockSize(key->cipher);
   if (cipherTextSize != CryptoKey_GetPaddedSize(key, n)) {
      Log("EncryptWithPadding: cipherTextSize (%zu bytes) incorrect for plainTextSize (%zu bytes)\n",
          cipherTextSize, n);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   size_t whole = n / b * b;
   size_t rest = n - whole;
   CryptoError err = CryptoKey_CBCEncrypt(key, iv, b, plainText, cipherText, whole);
   if (err == CRYPTO_ERROR_SUCCESS) {
      uint8_t last[SEAL_MAX_BLOCK];
      if (rest != 0) {
         memcpy(last, plainText + whole, rest);
      }
      memset(last + rest, (int)(b - rest), b - rest);
      err = CryptoKey_CBCEncrypt(key, iv, b, last, cipherText + whole, b);
      Crypto_Zero(last, sizeof last);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Zero(cipherText, cipherTextSize);
   }
   return err;
}

/*
 * CBC-decrypts C bytes into `plainText` (room for C) and reads the padding:
 * *plainTextLength is what remains without it, the padding bytes zeroed.
 * Unsound padding is no failure here: *padSound is false and the whole C
 * bytes count as plain text, so that the caller computes its keyed hash
 * either way and answers and logs a padding failure exactly as a MAC
 * failure.  An opener that told the two apart, in its result, its log or
 * by skipping the hash, would let whoever sees that decrypt by trial.
 */
static CryptoError
DecryptWithPadding(const CryptoKey *key, const uint8_t *ivIn, const uint8_t *cipherText,
                   size_t cipherTextSize, uint8_t *plainText, size_t plainTextSize,
                   size_t *plainTextLength, bool *padSound)
{
   size_t b = CryptoCipher_GetBlockSize(key->cipher);
   *plainTextLength = 0;
   *padSound = false;
   if (cipherTextSize == 0) {
      Log("DecryptWithPadding: null ciphertext\n");
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   if (cipherTextSize % b != 0) {
      Log("DecryptWithPadding: ciphertext (%zu bytes) not a multiple of block size (%zu bytes)\n",
          cipherTextSize, b);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   if (plainTextSize < cipherTextSize) {
      Log("DecryptWithPadding: plainTextSize (%zu bytes) < cipherTextSize (%zu bytes)\n",
          plainTextSize, cipherTextSize);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   uint8_t iv[SEAL_MAX_BLOCK];
   memcpy(iv, ivIn, b);
   CryptoError err = CryptoKey_CBCDecrypt(key, iv, b, cipherText, plainText, cipherTextSize);
   Crypto_Zero(iv, sizeof iv);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Zero(plainText, cipherTextSize);
      return err;
   }
   // The whole last block is read whatever its last byte says.
   size_t pad = plainText[cipherTextSize - 1];
   unsigned bad = (unsigned)(pad < 1) | (unsigned)(pad > b);
   for (size_t i = 1; i <= b; i++) {
      bad |= (unsigned)(i <= pad) & (unsigned)(plainText[cipherTextSize - i] != pad);
   }
   *padSound = bad == 0;
   *plainTextLength = bad == 0 ? cipherTextSize - pad : cipherTextSize;
   Crypto_Zero(plainText + *plainTextLength, cipherTextSize - *plainTextLength);
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
SymmetricEncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                        const uint8_t *data, size_t n, uint8_t **sealed, size_t *sealedLength)
{
   size_t b = CryptoCipher_GetBlockSize(key->cipher);
   size_t m = CryptoKeyedHash_GetOutputSize(keyedHash);
   if (n > SIZE_MAX - 2 * b - m) {
      return CRYPTO_ERROR_NOMEM;
   }
   size_t p = CryptoKey_GetPaddedSize(key, n);
   size_t total = b + p + m;
   uint8_t *out = static_cast<uint8_t *>(malloc(total));
   if (out == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = Crypto_GetRandomBytes(out, b);
   if (err == CRYPTO_ERROR_SUCCESS) {
      uint8_t iv[SEAL_MAX_BLOCK];
      memcpy(iv, out, b);
      err = EncryptWithPadding(key, iv, data, n, out + b, p);
      Crypto_Zero(iv, sizeof iv);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKeyedHash_Compute(keyedHash, key->bytes, key->length, data, n, out + b + p, m);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_ZeroFree(out, total);
      return err;
   }
   *sealed = out;
   *sealedLength = total;
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
SymmetricDecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                        const uint8_t *sealed, size_t length, uint8_t **data, size_t *dataLength)
{
   size_t b = CryptoCipher_GetBlockSize(key->cipher);
   size_t m = CryptoKeyedHash_GetOutputSize(keyedHash);
   if (length < m + 2 * b) {
      Log("SymmetricDecryptWithMAC: inputSize (%zu bytes) less than minimum (%zu bytes)\n",
          length, m + 2 * b);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   size_t c = length - b - m;
   uint8_t *plain = static_cast<uint8_t *>(malloc(c));
   uint8_t *mac = static_cast<uint8_t *>(malloc(m));
   if (plain == NULL || mac == NULL) {
      free(plain);
      free(mac);
      return CRYPTO_ERROR_NOMEM;
   }
   size_t plainLength = 0;
   bool padSound = false;
   CryptoError err =
      DecryptWithPadding(key, sealed, sealed + b, c, plain, c, &plainLength, &padSound);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKeyedHash_Compute(keyedHash, key->bytes, key->length, plain, plainLength, mac, m);
   }
   /*
    * Constant time: how much of a forged MAC matches must not show.  Bad
    * padding and a bad MAC get one answer and one line (DecryptWithPadding).
    */
   if (err == CRYPTO_ERROR_SUCCESS && (CRYPTO_memcmp(mac, sealed + b + c, m) != 0 || !padSound)) {
      Log("SymmetricDecryptWithMAC: padding or MAC fails to verify\n");
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   Crypto_ZeroFree(mac, m);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_ZeroFree(plain, c);
      return err;
   }
   *data = plain;
   *dataLength = plainLength;
   return CRYPTO_ERROR_SUCCESS;
}

/* The session key's cipher and the keyed hash of the data sealed under it. */
static CryptoError
SessionAlgorithms(const CryptoCipher **cipher, const CryptoKeyedHash **hmac)
{
   CryptoError err = CryptoCipher_FromString(kSessionCipherName, cipher);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Warning("crypto: can't find `%s' cipher: %s.\n", kSessionCipherName,
              CryptoError_ToString(err));
      return err;
   }
   VERIFY(CryptoKeyedHash_FromString("HMAC-SHA-1", hmac) == CRYPTO_ERROR_SUCCESS);
   return CRYPTO_ERROR_SUCCESS;
}

/* Joins two byte strings into one new block. */
static CryptoError
Concatenate(const uint8_t *a, size_t aLength, const uint8_t *b, size_t bLength, uint8_t **out,
            size_t *outLength)
{
   if (aLength > SIZE_MAX - bLength) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8_t *joined = static_cast<uint8_t *>(malloc(aLength + bLength + 1));
   if (joined == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   memcpy(joined, a, aLength);
   memcpy(joined + aLength, b, bLength);
   *out = joined;
   *outLength = aLength + bLength;
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
AsymmetricEncryptWithMAC(const CryptoKey *key, const uint8_t *data, size_t n, uint8_t **sealed,
                         size_t *sealedLength)
{
   const CryptoCipher *sessionCipher;
   const CryptoKeyedHash *hmac;
   CryptoError err = SessionAlgorithms(&sessionCipher, &hmac);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   if (key->cipher->wrapKey == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   CryptoKey *sessionKey = NULL;
   uint8_t *wrapped = NULL, *inner = NULL;
   size_t wrappedLength = 0, innerLength = 0;
   err = CryptoKey_Generate(sessionCipher, &sessionKey);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = key->cipher->wrapKey(key, sessionKey->bytes, sessionKey->length, &wrapped,
                                 &wrappedLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = SymmetricEncryptWithMAC(sessionKey, hmac, data, n, &inner, &innerLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = Concatenate(wrapped, wrappedLength, inner, innerLength, sealed, sealedLength);
   }
   CryptoKey_Free(sessionKey);
   Crypto_ZeroFree(wrapped, wrappedLength);
   Crypto_ZeroFree(inner, innerLength);
   return err;
}

static CryptoError
AsymmetricDecryptWithMAC(const CryptoKey *key, const uint8_t *sealed, size_t length,
                         uint8_t **data, size_t *dataLength)
{
   const CryptoCipher *sessionCipher;
   const CryptoKeyedHash *hmac;
   CryptoError err = SessionAlgorithms(&sessionCipher, &hmac);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   if (key->cipher->unwrapKey == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   uint8_t *sessionBytes = NULL;
   size_t sessionLength = 0, used = 0;
   err = key->cipher->unwrapKey(key, sealed, length, &sessionBytes, &sessionLength, &used);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   if (used > length) {
      Crypto_ZeroFree(sessionBytes, sessionLength);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoKey *sessionKey = NULL;
   err = CryptoKey_Create(sessionCipher, sessionBytes, sessionLength, &sessionKey);
   Crypto_ZeroFree(sessionBytes, sessionLength);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = SymmetricDecryptWithMAC(sessionKey, hmac, sealed + used, length - used, data,
                                    dataLength);
   }
   CryptoKey_Free(sessionKey);
   return err;
}

CryptoError
CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                         const uint8_t *data, size_t length, uint8_t **sealed,
                         size_t *sealedLength)
{
   ASSERT(key != NULL && key->refCount.load() != 0);
   ASSERT(keyedHash != NULL);
   ASSERT(data != NULL || length == 0);
   ASSERT(sealed != NULL && sealedLength != NULL);
   *sealed = NULL;
   *sealedLength = 0;
   if (key->cipher->type == CRYPTO_CIPHER_TYPE_PUBLIC_KEY) {
      return AsymmetricEncryptWithMAC(key, data, length, sealed, sealedLength);
   }
   return SymmetricEncryptWithMAC(key, keyedHash, data, length, sealed, sealedLength);
}

CryptoError
CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                         const uint8_t *sealed, size_t length, uint8_t **data, size_t *dataLength)
{
   ASSERT(key != NULL && key->refCount.load() != 0);
   ASSERT(keyedHash != NULL);
   ASSERT(sealed != NULL || length == 0);
   ASSERT(data != NULL && dataLength != NULL);
   *data = NULL;
   *dataLength = 0;
   if (key->cipher->type == CRYPTO_CIPHER_TYPE_PUBLIC_KEY) {
      if (!key->hasPrivateKey) {
         Log("CryptoKey_DecryptWithMAC: can't decrypt without private key\n");
         return CRYPTO_ERROR_INVALID_OPERATION;
      }
      return AsymmetricDecryptWithMAC(key, sealed, length, data, dataLength);
   }
   return SymmetricDecryptWithMAC(key, keyedHash, sealed, length, data, dataLength);
}
