/*
 * keySafeRing.cpp --
 *
 *    User key rings and their text form.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoDict.h"
#include "keySafeInt.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace {

// The password comes from the keySafe.ringExportPassword preference, with
// KEYSAFE_DEFAULT_RING_PASSWORD as fallback. KeySafeUserRing_Export wraps the entries' keys with
// it and ImportRing hands it to the unwrapping, so both sides have to see the same value. The
// caller frees the string.
char *
RingPassword(void)
{
   return Preference_GetString(KEYSAFE_DEFAULT_RING_PASSWORD, "keySafe.ringExportPassword");
}

/* Answers the fresh locator's password request. */
bool
GivePassword(KeyLocatorState *state, void *clientData, const KeyLocatorIndirect *indirect,
             uint8_t **bytes, size_t *length)
{
   (void)state;
   (void)indirect;
   // AddPasswordEx passes the password here as client data, with its const cast away; nothing
   // writes through it.
   const char *password = static_cast<const char *>(clientData);
   *length = strlen(password);
   *bytes = KeySafeCopyBytes(reinterpret_cast<const uint8_t *>(password), *length);
   // The length leaves out the NUL, so "pw5" is handed over as 3 bytes. A failed copy is reported
   // as no answer.
   return *bytes != NULL;
}

// An entry owns its locator, one reference to its key and its copy of the password, so all three
// are released here. The list is not touched: unlink the entry first.
void
FreeEntry(KeySafeUserKey *e)
{
   if (e->locator != NULL) {
      KeyLocator_Destroy(e->locator);
   }
   CryptoKey_Free(e->key);
   if (e->password != NULL) {
      // No length is stored beside the password, so strlen has to run before the bytes are wiped.
      Crypto_ZeroFree(e->password, strlen(e->password));
   }
   free(e);
}

/* Appends an entry that takes `locator`. */
KeySafeError
AppendEntry(KeySafeUserRing *ring, KeyLocator *locator, CryptoKey *key, char *password)
{
   // The zeroed block leaves `next` NULL, which makes the new entry a valid end of the list.
   KeySafeUserKey *e = static_cast<KeySafeUserKey *>(calloc(1, sizeof *e));
   if (e == NULL) {
      // The locator and password are consumed on failure too, so callers must not release them
      // after this call, whatever it returns.
      KeyLocator_Destroy(locator);
      if (password != NULL) {
         Crypto_ZeroFree(password, strlen(password));
      }
      return KEYSAFE_ERROR_NOMEM;
   }
   e->locator = locator;
   // The entry takes its own reference, so the caller still frees the one it holds.
   e->key = CryptoKey_Ref(key);
   e->password = password;
   // Adding at the tail keeps entries in the order they were added. KeySafeUserRing_GetKey's
   // indices and the userkey names in the exported text follow that order.
   if (ring->last == NULL) {
      ring->first = e;
   } else {
      ring->last->next = e;
   }
   ring->last = e;
   // The count must match the length of the list: GetKey walks the list with no NULL check, and
   // Export asserts that they agree.
   ring->count++;
   return KEYSAFE_ERROR_SUCCESS;
}

// An entry becomes a dictionary of two base64 fields: the locator's text with its closing NUL,
// which ImportEntry insists on, and the key wrapped under the ring password. The entry's own
// password is not written.
KeySafeError
ExportEntry(const KeySafeUserKey *e, const char *password, char **text, size_t *length)
{
   char *locatorText = NULL;
   if (KeyLocator_ToString(e->locator, &locatorText) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR_ERROR;
   }
   char *keyText = NULL;
   size_t keyLength = 0;
   CryptoDict *dict = NULL;
   // The chain stops at the first failure. What was not reached is still NULL or 0, so one cleanup
   // below serves both outcomes.
   bool ok = CryptoKey_Export(e->key, password, &keyText, &keyLength) == CRYPTO_ERROR_SUCCESS &&
             CryptoDict_Create(&dict) == CRYPTO_ERROR_SUCCESS &&
             CryptoDict_SetBase64(dict, "locator", reinterpret_cast<uint8_t *>(locatorText),
                                  strlen(locatorText) + 1) == CRYPTO_ERROR_SUCCESS &&
             CryptoDict_SetBase64(dict, "key", reinterpret_cast<uint8_t *>(keyText),
                                  keyLength) == CRYPTO_ERROR_SUCCESS &&
             CryptoDict_Export(dict, CRYPTO_DICT_FORM_SEPARATED, text, length) ==
                CRYPTO_ERROR_SUCCESS;
   CryptoDict_Free(dict);
   Crypto_ZeroFree(keyText, keyLength);
   free(locatorText);
   return ok ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_CRYPTO_ERROR;
}

KeySafeError
ImportEntry(KeySafeUserRing *ring, const uint8_t *text, size_t length, const char *password)
{
   CryptoDict *dict = NULL;
   if (CryptoDict_Import(reinterpret_cast<const char *>(text), length, &dict) !=
       CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   uint8_t *locatorText = NULL;
   size_t locatorLength = 0;
   uint8_t *keyText = NULL;
   size_t keyLength = 0;
   KeyLocator *locator = NULL;
   CryptoKey *key = NULL;
   KeySafeError err = KEYSAFE_ERROR_SUCCESS;
   // The locator is checked before the key is touched, so an entry with a bad locator is refused
   // before any unwrapping is done for its key.
   if (CryptoDict_GetBase64(dict, "locator", &locatorText, &locatorLength) !=
       CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO_ERROR;
   } else if (locatorLength == 0 || locatorText[locatorLength - 1] != '\0') {
      // The zero test must come first, because locatorLength - 1 would wrap around. The closing
      // NUL is what lets KeyLocator_FromString read the bytes as a C string.
      err = KEYSAFE_ERROR_BAD_FORMAT;
   } else if (KeyLocator_FromString(reinterpret_cast<char *>(locatorText), &locator) !=
              KEYLOCATOR_SUCCESS) {
      err = KEYSAFE_ERROR_LOCATOR_ERROR;
   } else if (CryptoDict_GetBase64(dict, "key", &keyText, &keyLength) != CRYPTO_ERROR_SUCCESS ||
              CryptoKey_ImportAny(reinterpret_cast<char *>(keyText), keyLength, password,
                                  &key) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   free(locatorText);
   Crypto_ZeroFree(keyText, keyLength);
   CryptoDict_Free(dict);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      err = AppendEntry(ring, locator, key, NULL);
      // AppendEntry has taken the locator even if it failed, so clearing the pointer keeps the
      // cleanup below from destroying it twice.
      locator = NULL;
   }
   if (locator != NULL) {
      KeyLocator_Destroy(locator);
   }
   CryptoKey_Free(key);
   return err;
}

// Entries join the ring one by one, so a failure can leave the first ones in it. The caller has to
// discard the ring on error, as KeySafeUserRing_Import does.
KeySafeError
ImportRing(KeySafeUserRing *ring, const char *text, size_t length)
{
   CryptoDict *dict = NULL;
   if (CryptoDict_Import(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   uint32_t count = 0;
   KeySafeError err = KEYSAFE_ERROR_SUCCESS;
   if (CryptoDict_GetUint(dict, "numkeys", &count) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   char *password = RingPassword();
   // A missing entry ends the loop, so a large count costs nothing.
   for (uint32_t i = 0; err == KEYSAFE_ERROR_SUCCESS && i < count; i++) {
      // The longest name is "userkey4294967295", 17 characters and a NUL, so it always fits.
      char name[32];
      snprintf(name, sizeof name, "userkey%u", i);
      uint8_t *entry = NULL;
      size_t entryLength = 0;
      if (CryptoDict_GetBase64(dict, name, &entry, &entryLength) != CRYPTO_ERROR_SUCCESS) {
         err = KEYSAFE_ERROR_CRYPTO_ERROR;
      } else {
         err = ImportEntry(ring, entry, entryLength, password);
      }
      Crypto_ZeroFree(entry, entryLength);
   }
   free(password);
   CryptoDict_Free(dict);
   return err;
}

} // namespace

KeySafeError
KeySafeUserRing_Create(KeySafeUserRing **ring)
{
   ASSERT(ring != NULL);
   *ring = static_cast<KeySafeUserRing *>(calloc(1, sizeof(KeySafeUserRing)));
   return *ring != NULL ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_NOMEM;
}

// NULL is accepted, which failure paths such as the one in KeySafeUserRing_Import rely on.
void
KeySafeUserRing_Destroy(KeySafeUserRing *ring)
{
   if (ring == NULL) {
      return;
   }
   while (ring->first != NULL) {
      KeySafeUserKey *e = ring->first;
      // The head moves on before the entry is freed, since `next` lives inside it.
      ring->first = e->next;
      FreeEntry(e);
   }
   free(ring);
}

// The ring stores its own copy of the locator and its own reference to the key, so the caller
// keeps both arguments.
KeySafeError
KeySafeUserRing_AddKey(KeySafeUserRing *ring, const KeyLocator *locator, CryptoKey *key)
{
   ASSERT(ring != NULL && locator != NULL && key != NULL);
   KeyLocator *copy = NULL;
   // A raw key locator carries the key itself. A null locator takes its place, so the key cannot
   // reach a text through the locator.
   KeyLocatorError err = KeyLocator_GetType(locator) == KEYLOCATOR_TYPE_RAWKEY
                            ? KeyLocator_CreateNull(&copy)
                            : KeyLocator_Copy(locator, &copy);
   if (err != KEYLOCATOR_SUCCESS) {
      return err == KEYLOCATOR_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_LOCATOR_ERROR;
   }
   return AppendEntry(ring, copy, key, NULL);
}

KeySafeError
KeySafeUserRing_AddLocator(KeySafeUserRing *ring, CryptoKey *key)
{
   ASSERT(ring != NULL && key != NULL);
   KeyLocator *wrapper = NULL;
   // The wrapper is there just to go through AddKey, which swaps it for a null locator. The entry
   // ends up with the key and no hint of where it came from.
   if (KeyLocator_CreateRawKey(key, &wrapper) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR_ERROR;
   }
   KeySafeError err = KeySafeUserRing_AddKey(ring, wrapper, key);
   KeyLocator_Destroy(wrapper);
   return err;
}

KeySafeError
KeySafeUserRing_AddPassword(KeySafeUserRing *ring, const char *password)
{
   return KeySafeUserRing_AddPasswordEx(ring, password, NULL);
}

// A fresh phrase locator is made and its key derived, with GivePassword answering the request in
// place of a user. The entry also keeps a copy of the password, because another phrase locator
// yields another key and needs the password to derive it.
KeySafeError
KeySafeUserRing_AddPasswordEx(KeySafeUserRing *ring, const char *password,
                              KeyLocatorState *state)
{
   ASSERT(ring != NULL && password != NULL);
   KeyLocator *phrase = NULL;
   if (KeyLocator_CreatePhrase(&phrase) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR_ERROR;
   }
   CryptoKey *key = NULL;
   if (KeyLocator_GetKey(state, phrase, true, GivePassword, const_cast<char *>(password),
                         &key) != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(phrase);
      return KEYSAFE_ERROR_LOCATOR_ERROR;
   }
   char *copy = strdup(password);
   if (copy == NULL) {
      // AppendEntry has not run yet, so the locator and key are still this function's to release.
      KeyLocator_Destroy(phrase);
      CryptoKey_Free(key);
      return KEYSAFE_ERROR_NOMEM;
   }
   KeySafeError err = AppendEntry(ring, phrase, key, copy);
   CryptoKey_Free(key);
   return err;
}

bool
KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring)
{
   ASSERT(ring != NULL);
   return ring->count == 0;
}

uint32_t
KeySafeUserRing_GetCount(const KeySafeUserRing *ring)
{
   ASSERT(ring != NULL);
   return ring->count;
}

// Indices start at 0 in the order of adding: a ring of two accepts 0 and 1 and refuses 2. The
// caller receives a new reference and must free it; on refusal the output is NULL.
KeySafeError
KeySafeUserRing_GetKey(const KeySafeUserRing *ring, uint32_t index, CryptoKey **key)
{
   ASSERT(ring != NULL && key != NULL);
   *key = NULL;
   if (index >= ring->count) {
      return KEYSAFE_ERROR_BAD_PARAMETER;
   }
   const KeySafeUserKey *e = ring->first;
   while (index-- > 0) {
      e = e->next;
   }
   *key = CryptoKey_Ref(e->key);
   return KEYSAFE_ERROR_SUCCESS;
}

// Locators are copied and keys shared by reference, but passwords are left behind. After an error
// the entries already copied stay in `ring`.
KeySafeError
KeySafeUserRing_Append(KeySafeUserRing *ring, const KeySafeUserRing *other)
{
   ASSERT(ring != NULL && other != NULL);
   // Counted first, so that appending a ring to itself copies each entry once.
   uint32_t n = other->count;
   const KeySafeUserKey *e = other->first;
   // With a ring of two appended to itself, n stays 2 while the list grows to four, and the walk
   // ends before it reads the first copy.
   for (uint32_t i = 0; i < n; i++, e = e->next) {
      KeyLocator *copy = NULL;
      KeyLocatorError lerr = KeyLocator_Copy(e->locator, &copy);
      if (lerr != KEYLOCATOR_SUCCESS) {
         return lerr == KEYLOCATOR_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM
                                               : KEYSAFE_ERROR_LOCATOR_ERROR;
      }
      KeySafeError err = AppendEntry(ring, copy, e->key, NULL);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         return err;
      }
   }
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **copy)
{
   ASSERT(ring != NULL && copy != NULL);
   KeySafeError err = KeySafeUserRing_Create(copy);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      err = KeySafeUserRing_Append(*copy, ring);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         // A failed Append may have copied some entries, so the partial ring is dropped and the
         // caller sees NULL.
         KeySafeUserRing_Destroy(*copy);
         *copy = NULL;
      }
   }
   return err;
}

KeySafeError
KeySafeUserRing_Export(const KeySafeUserRing *ring, char **text, size_t *length)
{
   ASSERT(ring != NULL && text != NULL && length != NULL);
   *text = NULL;
   *length = 0;
   CryptoDict *dict = NULL;
   if (CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   char *password = RingPassword();
   KeySafeError err = KEYSAFE_ERROR_SUCCESS;
   uint32_t written = 0;
   for (const KeySafeUserKey *e = ring->first; e != NULL && err == KEYSAFE_ERROR_SUCCESS;
        e = e->next) {
      char *entry = NULL;
      size_t entryLength = 0;
      err = ExportEntry(e, password, &entry, &entryLength);
      if (err == KEYSAFE_ERROR_SUCCESS) {
         char name[32];
         // Names count up from userkey0 without gaps, which is how ImportRing looks them up again.
         snprintf(name, sizeof name, "userkey%u", written);
         if (CryptoDict_SetBase64(dict, name, reinterpret_cast<uint8_t *>(entry),
                                  entryLength) != CRYPTO_ERROR_SUCCESS) {
            err = KEYSAFE_ERROR_CRYPTO_ERROR;
         }
         written++;
      }
      Crypto_ZeroFree(entry, entryLength);
   }
   free(password);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      ASSERT(written == ring->count);
      // The count is set after the entries, so numkeys follows them in the text.
      if (CryptoDict_SetUint(dict, "numkeys", written) != CRYPTO_ERROR_SUCCESS ||
          CryptoDict_Export(dict, CRYPTO_DICT_FORM_SEPARATED, text, length) !=
             CRYPTO_ERROR_SUCCESS) {
         *text = NULL;
         *length = 0;
         err = KEYSAFE_ERROR_CRYPTO_ERROR;
      }
   }
   CryptoDict_Free(dict);
   return err;
}

KeySafeError
KeySafeUserRing_Import(const char *text, size_t length, KeySafeUserRing **ring)
{
   ASSERT(text != NULL && ring != NULL);
   *ring = NULL;
   // The ring is built in a local and handed over only when complete, so the caller's pointer
   // stays NULL on failure.
   KeySafeUserRing *r = NULL;
   KeySafeError err = KeySafeUserRing_Create(&r);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      // Every entry's key and locator text are unwrapped with the rounds they ask for.
      CryptoRoundBudget budget;
      CryptoRoundBudget_Open(&budget);
      // The argument is evaluated first, so KeySafeBudgetResult looks at the budget after the
      // import has spent from it. Close must wait until then.
      err = KeySafeBudgetResult(&budget, ImportRing(r, text, length));
      CryptoRoundBudget_Close(&budget);
   }
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafeUserRing_Destroy(r);
      return err;
   }
   *ring = r;
   return KEYSAFE_ERROR_SUCCESS;
}
