/*
 * cryptoWrap.cpp --
 *
 *    Password-wrapped data (cryptoPass2Key.h).
 */

#include <stdlib.h>
#include <string.h>

#include "cryptoDict.h"
#include "cryptoInt.h"
#include "cryptoPass2Key.h"
#include "panic.h"
#include "runtimeHooks.h"

/* The algorithms a new wrapped text names. */
static const char kWrapPass2Key[] = "PBKDF2-HMAC-SHA-1";
// These names are used for the lookups and also written into the text, and ReadParams looks up the
// names it finds there. A change here affects only texts written afterwards.
static const char kWrapCipher[] = "AES-128";
static const char kWrapMAC[] = "HMAC-SHA-1";

/* Rounds a new text is written with; stored texts were written with 1000. */
#define WRAP_DEFAULT_ROUNDS 1000
/* The most rounds a text may ask of its reader: some seconds of work. */
#define WRAP_DEFAULT_MAX_ROUNDS 2000000

// Gives the round count for a new text, at least 1. A preference of 0 or -5 is warned about and
// replaced by 1000, while 1 is accepted as it stands.
static int
WriterRounds(void)
{
   int32_t rounds = Preference_GetLong(WRAP_DEFAULT_ROUNDS, "crypto.pass2key.rounds");
   if (rounds < 1) {
      Warning("crypto: crypto.pass2key.rounds (%d) below 1; using %d\n", (int)rounds,
              WRAP_DEFAULT_ROUNDS);
      return WRAP_DEFAULT_ROUNDS;
   }
   return rounds;
}

// Derives a key from the password, seals the data under it and exports a dictionary with what
// opening needs besides the password. After the lookups each step runs only while err is success,
// and all paths meet at the frees at the end, so a new step needs the same guard and no early
// return.
CryptoError
Crypto_PasswordWrapData(const char *password, size_t passwordLength, const uint8_t *data,
                        size_t dataLength, char **text, size_t *textLength)
{
   ASSERT(password != NULL);
   ASSERT(data != NULL || dataLength == 0);
   ASSERT(text != NULL && textLength != NULL);
   *text = NULL;
   *textLength = 0;

   const CryptoCipher *cipher = NULL;
   const CryptoPass2Key *pass2key = NULL;
   const CryptoKeyedHash *mac = NULL;
   CryptoError err = CryptoCipher_FromString(kWrapCipher, &cipher);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Warning("crypto: can't find `%s' cipher: %s.\n", kWrapCipher, CryptoError_ToString(err));
      return err;
   }
   VERIFY(CryptoPass2Key_FromString(kWrapPass2Key, &pass2key) == CRYPTO_ERROR_SUCCESS);
   VERIFY(CryptoKeyedHash_FromString(kWrapMAC, &mac) == CRYPTO_ERROR_SUCCESS);

   int rounds = WriterRounds();
   uint8_t *salt = NULL, *sealed = NULL;
   size_t saltLength = 0, sealedLength = 0;
   CryptoKey *key = NULL;
   CryptoDict *dict = NULL;
   // The salt goes in as NULL, and what comes back is stored in the text with the rounds: the
   // reader must derive from the same two values to get the same key.
   err = CryptoPass2Key_MakeKey(pass2key, cipher, rounds, password, passwordLength, &salt,
                                &saltLength, &key);
   if (err == CRYPTO_ERROR_SUCCESS) {
      // With the 16-byte block and 20-byte MAC, 5 bytes of data seal to 16 (IV) + 16 (padded) + 20
      // = 52 bytes. 16 bytes of data gain a whole block of padding and seal to 68.
      err = CryptoKey_EncryptWithMAC(key, mac, data, dataLength, &sealed, &sealedLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Create(&dict);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      CryptoDict_Set(dict, "type", "wrappedData");
      CryptoDict_Set(dict, "pass2key", kWrapPass2Key);
      CryptoDict_Set(dict, "cipher", kWrapCipher);
      CryptoDict_SetUint(dict, "rounds", (unsigned long)rounds);
      CryptoError saltErr = CryptoDict_SetBase64(dict, "salt", salt, saltLength);
      CryptoDict_Set(dict, "mac", kWrapMAC);
      CryptoError dataErr = CryptoDict_SetBase64(dict, "data", sealed, sealedLength);
      // Failures of the setters are gathered here, the dictionary's own error first, then the
      // salt's, then the data's. Export runs only when all three are clear.
      if (CryptoDict_HasError(dict)) {
         err = CRYPTO_ERROR_NOMEM;
      } else if (saltErr != CRYPTO_ERROR_SUCCESS) {
         err = saltErr;
      } else if (dataErr != CRYPTO_ERROR_SUCCESS) {
         err = dataErr;
      } else {
         err = CryptoDict_Export(dict, CRYPTO_DICT_FORM_SEPARATED, text, textLength);
      }
   }
   CryptoKey_Free(key);
   CryptoDict_Free(dict);
   CryptoZeroFree(salt, saltLength);
   CryptoZeroFree(sealed, sealedLength);
   return err;
}

/* The wrapped text's parameters, in the order their failures are reported. */
typedef struct WrapParams {
   const CryptoPass2Key *pass2key;
   const CryptoCipher *cipher;
   uint32_t rounds;
   uint8_t *salt;
   size_t saltLength;
   const CryptoKeyedHash *mac;
   uint8_t *sealed;
   size_t sealedLength;
} WrapParams;

// Stops at the first failure and leaves the later fields as they were. The caller must therefore
// pass a zeroed struct, and must release salt and sealed whatever the result.
static CryptoError
ReadParams(const CryptoDict *dict, WrapParams *p)
{
   // An absent name reads as "" through CryptoDict_Get, so a text without this entry reaches the
   // lookup as an empty name.
   CryptoError err = CryptoPass2Key_FromString(CryptoDict_Get(dict, "pass2key"), &p->pass2key);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &p->cipher);
      /* Keys derive only for symmetric ciphers. */
      if (err == CRYPTO_ERROR_SUCCESS &&
          CryptoCipher_GetType(p->cipher) != CRYPTO_CIPHER_TYPE_SYMMETRIC) {
         err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
      }
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_GetUint(dict, "rounds", &p->rounds);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_GetBase64(dict, "salt", &p->salt, &p->saltLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKeyedHash_FromString(CryptoDict_Get(dict, "mac"), &p->mac);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_GetBase64(dict, "data", &p->sealed, &p->sealedLength);
   }
   return err;
}

CryptoError
Crypto_PasswordUnwrapData(const char *password, size_t passwordLength, const char *text,
                          size_t textLength, uint8_t **data, size_t *dataLength)
{
   ASSERT(password != NULL);
   ASSERT(text != NULL || textLength == 0);
   ASSERT(data != NULL && dataLength != NULL);
   *data = NULL;
   *dataLength = 0;

   CryptoDict *dict = NULL;
   CryptoError err = CryptoDict_Import(text, textLength, &dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return CRYPTO_ERROR_NOMEM;
   }
   WrapParams p = {};
   CryptoKey *key = NULL;
   err = ReadParams(dict, &p);
   if (err == CRYPTO_ERROR_SUCCESS) {
      /* The text sets the work; a hostile one must not hold the reader for hours. */
      int32_t maxRounds =
         Preference_GetLong(WRAP_DEFAULT_MAX_ROUNDS, "crypto.pass2key.maxRounds");
      // This must come before MakeKey, which is handed the rounds. The limit is a positive
      // int32_t, so the cast of p.rounds to int below cannot turn negative.
      if (p.rounds > (uint32_t)(maxRounds > 0 ? maxRounds : WRAP_DEFAULT_MAX_ROUNDS)) {
         Log("Crypto_PasswordUnwrapData: %u rounds exceed the limit of %d\n", p.rounds,
             (int)maxRounds);
         err = CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoPass2Key_MakeKey(p.pass2key, p.cipher, (int)p.rounds, password, passwordLength,
                                   &p.salt, &p.saltLength, &key);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_DecryptWithMAC(key, p.mac, p.sealed, p.sealedLength, data, dataLength);
      if (err != CRYPTO_ERROR_SUCCESS) {
         Log("Crypto_PasswordUnwrapData: decryption failed\n");
         // A wrong password gives a wrong key, which shows only as padding or a MAC that fails to
         // verify, just as damaged data does. The caller gets one answer for both.
         err = CRYPTO_ERROR_BAD_PASSWORD;
      }
   }
   CryptoKey_Free(key);
   CryptoDict_Free(dict);
   CryptoZeroFree(p.salt, p.saltLength);
   CryptoZeroFree(p.sealed, p.sealedLength);
   return err;
}
