/*
 * cryptoKeyText.cpp --
 *
 *    The text form of a key: export, and import of the plain and the
 *    password-wrapped forms.
 */

#include <stdlib.h>
#include <string.h>

#include "cryptoDict.h"
#include "cryptoInt.h"
#include "cryptoPass2Key.h"
#include "panic.h"
#include "runtimeHooks.h"

// Turns a key into text and back. Export lets a cipher with its own exportKey write the text;
// otherwise it builds a dictionary of type, cipher name and base64 key bytes, and wraps that text
// when a password is given. Import picks the plain or the wrapped path by the dictionary's type
// entry, and the wrapped path sends the unwrapped text back through CryptoKey_ImportAny, which
// tries the dictionary form first and then the ciphers' own importers.
CryptoError
CryptoKey_Export(const CryptoKey *key, const char *password, char **text, size_t *length)
{
   ASSERT(key != NULL && key->refCount.load() != 0);
   ASSERT(text != NULL && length != NULL);
   *text = NULL;
   *length = 0;
   if (key->cipher->exportKey != NULL) {
      return key->cipher->exportKey(key, password, text, length);
   }

   CryptoDict *dict = NULL;
   CryptoError err = CryptoDict_Create(&dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   CryptoDict_Set(dict, "type", "key");
   CryptoDict_Set(dict, "cipher", key->cipher->name);
   err = CryptoDict_SetBase64(dict, "key", key->bytes, key->length);
   // The results of the two CryptoDict_Set calls are not looked at, so this check is what catches
   // a failed entry; it replaces whatever SetBase64 returned.
   if (CryptoDict_HasError(dict)) {
      err = CRYPTO_ERROR_NOMEM;
   }
   char *plain = NULL;
   size_t plainLength = 0;
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Export(dict, CRYPTO_DICT_FORM_SEPARATED, &plain, &plainLength);
   }
   CryptoDict_Free(dict);
   // With no password the plain text itself becomes the caller's. If a step before the export
   // failed, plain is still NULL and the length 0.
   if (err != CRYPTO_ERROR_SUCCESS || password == NULL) {
      *text = plain;
      *length = plainLength;
      return err;
   }
   err = Crypto_PasswordWrapData(password, strlen(password), (const uint8_t *)plain, plainLength,
                                 text, length);
   // The unwrapped text holds the raw key in base64, so it is wiped whether or not the wrapping
   // worked.
   CryptoZeroFree(plain, plainLength);
   return err;
}

static CryptoError
ImportEncryptedKey(const char *text, size_t length, const char *password, CryptoKey **key)
{
   if (password == NULL) {
      Log("ImportEncryptedKey: cannot import encrypted key without password\n");
      return CRYPTO_ERROR_NEED_PASSWORD;
   }
   uint8_t *plain = NULL;
   size_t plainLength = 0;
   CryptoError err =
      Crypto_PasswordUnwrapData(password, strlen(password), text, length, &plain, &plainLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   /* Without a password a wrapped text inside stops here: the nesting is one deep. */
   err = CryptoKey_ImportAny((const char *)plain, plainLength, NULL, key);
   CryptoZeroFree(plain, plainLength);
   return err;
}

static CryptoError
ImportPlainKey(const CryptoDict *dict, CryptoKey **key)
{
   const CryptoCipher *cipher = NULL;
   CryptoError err = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   uint8_t *bytes = NULL;
   size_t length = 0;
   err = CryptoDict_GetBase64(dict, "key", &bytes, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CryptoKey_Create(cipher, bytes, length, key);
   CryptoZeroFree(bytes, length);
   return err;
}

CryptoError
CryptoKey_Import(const char *text, size_t length, const char *password, CryptoKey **key)
{
   ASSERT(text != NULL || length == 0);
   ASSERT(key != NULL);
   *key = NULL;
   CryptoDict *dict = NULL;
   CryptoError err = CryptoDict_Import(text, length, &dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const char *type = CryptoDict_Get(dict, "type");
   if (!CryptoDictHas(dict, "type")) {
      Log("CryptoKey_Import: not in export format\n");
      err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   } else if (strcmp(type, "key") == 0) {
      err = ImportPlainKey(dict, key);
   } else if (strcmp(type, "wrappedData") == 0) {
      // The unwrapping gets the original text, not the parsed dictionary, which served only to
      // read the type.
      err = ImportEncryptedKey(text, length, password, key);
   } else {
      Log("CryptoKey_Import: don't know import key type '%s'\n", type);
      err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   CryptoDict_Free(dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoKey_Free(*key);
      *key = NULL;
   }
   return err;
}

// The error of the first attempt is dropped: on failure the caller sees the last cipher importer's
// error, or CRYPTO_ERROR_OPERATION_FAILED if no cipher has one. A missing password is therefore
// not reported as such here, while CryptoKey_Import does report it.
CryptoError
CryptoKey_ImportAny(const char *text, size_t length, const char *password, CryptoKey **key)
{
   ASSERT(key != NULL);
   CryptoError err = CryptoKey_Import(text, length, password, key);
   if (err == CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CRYPTO_ERROR_OPERATION_FAILED;
   for (size_t i = 0; gCryptoCiphers[i] != NULL; i++) {
      if (gCryptoCiphers[i]->importKey == NULL) {
         continue;
      }
      err = gCryptoCiphers[i]->importKey(text, length, password, key);
      if (err == CRYPTO_ERROR_SUCCESS) {
         return err;
      }
      *key = NULL;
   }
   return err;
}
