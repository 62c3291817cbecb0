/*
 * cryptoPass2Key.cpp --
 *
 *    Keys from passwords: the registry of password-to-key algorithms, whose
 *    one entry is PBKDF2 (RFC 2898) with HMAC-SHA-1, computed by libcrypto.
 */

#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "cryptoPass2Key.h"
#include "panic.h"
#include "runtimeHooks.h"

/* Size of the salt made for a new derivation. */
#define PASS2KEY_SALT_SIZE 8

// Derives key bytes from a password through a small table of algorithms looked up by name.
// CryptoPass2Key_MakeKey builds on CryptoPass2Key_Compute, which sizes the output for a cipher and
// makes a salt if the caller has none; CryptoPass2KeyDerive skips both and fills a buffer of the
// caller's size. Both routes pass through RunWithinBudget, so a derivation draws its rounds from
// the budget before the algorithm's compute function runs.
struct CryptoPass2Key {
   const char *name;
   CryptoError (*compute)(const CryptoPass2Key *algorithm, int rounds, const char *password,
                          size_t passwordLength, const uint8_t *salt, size_t saltLength,
                          uint8_t *output, size_t outputLength);
};

static CryptoError
PBKDF2Compute(const CryptoPass2Key *algorithm, int rounds, const char *password,
              size_t passwordLength, const uint8_t *salt, size_t saltLength, uint8_t *output,
              size_t outputLength)
{
   if (rounds < 1) {
      Log("PBKDF2: at least one round required (%d requested)\n", rounds);
      Crypto_Zero(output, outputLength);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   // The libcrypto call takes these lengths as int, so a larger size_t must be turned away before
   // the casts below; 2147483648, one above INT_MAX, would not fit.
   if (passwordLength > INT_MAX || saltLength > INT_MAX || outputLength > INT_MAX) {
      Crypto_Zero(output, outputLength);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   /* libcrypto takes a NULL buffer for "none given"; an empty one is still given. */
   static const char kEmpty[1] = {0};
   if (PKCS5_PBKDF2_HMAC(passwordLength != 0 ? password : kEmpty, (int)passwordLength,
                         saltLength != 0 ? salt : (const uint8_t *)kEmpty, (int)saltLength,
                         rounds, EVP_sha1(), (int)outputLength, output) != 1) {
      // Any result but 1 is a failure. The output is zeroed so that a caller who misses the error
      // does not go on with partly written bytes.
      Crypto_Zero(output, outputLength);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

/* The algorithm, once the thread's round budget (if one is open) grants its rounds. */
static CryptoError
RunWithinBudget(const CryptoPass2Key *algorithm, int rounds, const char *password,
                size_t passwordLength, const uint8_t *salt, size_t saltLength, uint8_t *output,
                size_t outputLength)
{
   // The draw comes before the work, so a refused derivation costs no hashing. The output is
   // zeroed as in the algorithm's own failure paths.
   if (!CryptoRoundBudgetDraw(rounds)) {
      Crypto_Zero(output, outputLength);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return algorithm->compute(algorithm, rounds, password, passwordLength, salt, saltLength,
                             output, outputLength);
}

static const CryptoPass2Key kPBKDF2 = {"PBKDF2-HMAC-SHA-1", PBKDF2Compute};
static const CryptoPass2Key *const kPass2Keys[] = {&kPBKDF2};

CryptoError
CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **algorithm)
{
   ASSERT(name != NULL && algorithm != NULL);
   *algorithm = CRYPTO_FIND(kPass2Keys, name);
   return *algorithm != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoPass2Key_ToString(const CryptoPass2Key *algorithm)
{
   ASSERT(algorithm != NULL);
   return algorithm->name;
}

// The salt is both input and output. A non-NULL *salt is used as it is and stays the caller's; a
// NULL one is replaced by 8 fresh random bytes, which the caller must keep to derive the same key
// again and must free. On success *bytes holds cipher->keySize bytes, also the caller's to free.
// On failure *bytes is NULL and a salt made here is taken back.
CryptoError
CryptoPass2Key_Compute(const CryptoPass2Key *algorithm, const CryptoCipher *cipher, int rounds,
                       const char *password, size_t passwordLength, uint8_t **salt,
                       size_t *saltLength, uint8_t **bytes, size_t *length)
{
   ASSERT(algorithm != NULL && cipher != NULL);
   ASSERT(cipher->type == CRYPTO_CIPHER_TYPE_SYMMETRIC);
   ASSERT(password != NULL);
   ASSERT(salt != NULL && saltLength != NULL && bytes != NULL && length != NULL);
   *bytes = NULL;
   *length = 0;

   bool madeSalt = false;
   if (*salt == NULL) {
      uint8_t *fresh = static_cast<uint8_t *>(malloc(PASS2KEY_SALT_SIZE));
      if (fresh == NULL) {
         *saltLength = 0;
         return CRYPTO_ERROR_NOMEM;
      }
      CryptoError err = Crypto_GetRandomBytes(fresh, PASS2KEY_SALT_SIZE);
      if (err != CRYPTO_ERROR_SUCCESS) {
         Crypto_ZeroFree(fresh, PASS2KEY_SALT_SIZE);
         *saltLength = 0;
         return err;
      }
      *salt = fresh;
      *saltLength = PASS2KEY_SALT_SIZE;
      // Remembered because *salt is no longer NULL from here on, and the failure path must tell a
      // salt made here from one the caller passed in.
      madeSalt = true;
   }

   CryptoError err = CRYPTO_ERROR_SUCCESS;
   size_t size = cipher->keySize;
   uint8_t *out = static_cast<uint8_t *>(malloc(size));
   if (out == NULL) {
      err = CRYPTO_ERROR_NOMEM;
   } else if (rounds < 1) {
      // Checked before RunWithinBudget, so a zero or negative count never reaches the budget.
      Log("CryptoPass2Key_Compute: at least one round required (%d requested)\n", rounds);
      err = CRYPTO_ERROR_OPERATION_FAILED;
   } else {
      err = RunWithinBudget(algorithm, rounds, password, passwordLength, *salt, *saltLength, out,
                            size);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_ZeroFree(out, size);
      // A caller's own salt is left alone; only one made in this call is freed, which puts *salt
      // back to NULL as it was on entry.
      if (madeSalt) {
         Crypto_ZeroFree(*salt, *saltLength);
         *salt = NULL;
         *saltLength = 0;
      }
      return err;
   }
   *bytes = out;
   *length = size;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoPass2Key_MakeKey(const CryptoPass2Key *algorithm, const CryptoCipher *cipher, int rounds,
                       const char *password, size_t passwordLength, uint8_t **salt,
                       size_t *saltLength, CryptoKey **key)
{
   ASSERT(key != NULL && salt != NULL && saltLength != NULL);
   *key = NULL;
   // Has to be read before the call below, which may fill in *salt.
   bool madeSalt = *salt == NULL;
   uint8_t *bytes = NULL;
   size_t length = 0;
   CryptoError err = CryptoPass2Key_Compute(algorithm, cipher, rounds, password, passwordLength,
                                            salt, saltLength, &bytes, &length);
   // No salt cleanup is needed here, since CryptoPass2Key_Compute has already undone its own.
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CryptoKey_Create(cipher, bytes, length, key);
   Crypto_ZeroFree(bytes, length);
   // The derivation worked but the key could not be built, so a fresh salt would belong to no key
   // and is withdrawn here.
   if (err != CRYPTO_ERROR_SUCCESS && madeSalt) {
      Crypto_ZeroFree(*salt, *saltLength);
      *salt = NULL;
      *saltLength = 0;
   }
   return err;
}

// Works on the caller's salt and output buffer and allocates nothing itself; a NULL salt is
// accepted only with length 0 and is not replaced by a random one.
CryptoError
CryptoPass2KeyDerive(const CryptoPass2Key *algorithm, int rounds, const char *password,
                     size_t passwordLength, const uint8_t *salt, size_t saltLength,
                     uint8_t *output, size_t outputLength)
{
   ASSERT(algorithm != NULL && password != NULL && output != NULL);
   ASSERT(salt != NULL || saltLength == 0);
   return RunWithinBudget(algorithm, rounds, password, passwordLength, salt, saltLength, output,
                          outputLength);
}
