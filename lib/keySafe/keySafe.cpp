/*
 * keySafe.cpp --
 *
 *    Key safes: sealing a secret for a ring's users, the text form, and
 *    unlocking with a ring or through a key locator state.
 */

#include <stdlib.h>
#include <string.h>

#include "keySafeInt.h"
#include "panic.h"

namespace {

// The order in which UnlockWithin tries the kinds through the state, with phrases last. Pairs
// around a locator of another kind are not tried through the state at all.
const KeyLocatorType kStateOrder[] = {
   KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_TYPE_SCRIPT, KEYLOCATOR_TYPE_LDAP, KEYLOCATOR_TYPE_PHRASE,
};

/* Answers a "phrase" request with the password in clientData. */
bool
GivePassword(KeyLocatorState *state, void *clientData, const KeyLocatorIndirect *indirect,
             uint8_t **bytes, size_t *length)
{
   (void)state;
   const char *password = static_cast<const char *>(clientData);
   // The password answers phrases only; a request of another kind is declined, not given a wrong
   // secret.
   if (indirect->type != KEYLOCATOR_TYPE_PHRASE) {
      return false;
   }
   *length = strlen(password);
   *bytes = KeySafeCopyBytes(reinterpret_cast<const uint8_t *>(password), *length);
   // The requester gets a block of its own, without the terminating NUL, and not the ring entry's
   // password itself. Failure to allocate counts as no answer.
   return *bytes != NULL;
}

/* Seals the safe's secret for each entry, linking each pair in front. */
KeySafeError
SealForRing(KeySafe *safe, const KeySafeUserRing *ring)
{
   // Linking in front reverses the ring: entries a, b on an empty list give the pairs b, a. If a
   // later entry fails, the pairs linked before it stay in the list, and KeySafe_Create then
   // destroys the whole safe.
   for (KeySafeUserKey *e = ring->first; e != NULL; e = e->next) {
      KeyLocator *pair = NULL;
      if (KeyLocator_CreatePair(e->locator, e->key, safe->data, safe->length, &pair) !=
          KEYLOCATOR_SUCCESS) {
         return KEYSAFE_ERROR_LOCATOR_ERROR;
      }
      VERIFY(KeyLocator_ListLinkFirst(safe->locator, pair));
   }
   return KEYSAFE_ERROR_SUCCESS;
}

/* Keeps opened data as the safe's secret. */
void
TakeData(KeySafe *safe, uint8_t *data, size_t length)
{
   if (data == NULL) {
      // An empty secret still marks the safe unlocked.
      data = static_cast<uint8_t *>(calloc(1, 1));
      VERIFY(data != NULL);
   }
   // The safe takes over the block. It must be locked at this point, since an older secret would
   // be overwritten without being wiped; KeySafe_Unlock sees to that by returning early for an
   // unlocked safe.
   safe->data = data;
   safe->length = length;
}

/* Tries one ring entry on one pair. */
bool
OpenWithEntry(KeyLocatorState *state, KeySafe *safe, const KeyLocator *pair,
              const KeySafeUserKey *entry)
{
   const KeyLocator *inner = KeyLocator_GetPair(pair)->locator;
   CryptoKey *key = NULL;
   // Two phrases share a password but not a salt, so the entry's ready key fits only the pair it
   // was derived for. For other combinations the entry's key is tried as it is, and opening the
   // pair decides whether it fits.
   if (KeyLocator_GetType(inner) == KEYLOCATOR_TYPE_PHRASE &&
       KeyLocator_GetType(entry->locator) == KEYLOCATOR_TYPE_PHRASE) {
      // The pair's own salt and rounds decide the key: derive it afresh.
      if (entry->password == NULL ||
          KeyLocator_GetKey(NULL, inner, false, GivePassword, entry->password, &key) !=
             KEYLOCATOR_SUCCESS) {
         return false;
      }
   } else {
      // Taking a reference gives both branches a key to release, so the single CryptoKey_Free
      // below is right for either.
      key = CryptoKey_Ref(entry->key);
   }
   uint8_t *data = NULL;
   size_t length = 0;
   bool opened = KeyLocator_OpenPair(state, pair, key, true, &data, &length) ==
                 KEYLOCATOR_SUCCESS;
   CryptoKey_Free(key);
   if (opened) {
      TakeData(safe, data, length);
   }
   return opened;
}

/*
 * The key of a pair's user through the state, checked by opening the pair.
 * A key resolved here enters the cache only once it has opened the pair: a
 * mistyped password must not be remembered, or the user could never be
 * asked again.  The opened data are the caller's.
 */
CryptoKey *
KeyThroughState(KeyLocatorState *state, const KeyLocator *pair, uint8_t **data, size_t *length)
{
   const KeyLocator *inner = KeyLocator_GetPair(pair)->locator;
   CryptoKey *key = NULL;
   // The cache is asked first, so a user whose key is already known is not asked again. Only a
   // miss goes on to resolve the key, with no callback of its own.
   if (KeyLocator_GetCachedKey(state, inner, &key) != KEYLOCATOR_SUCCESS &&
       KeyLocator_GetKey(state, inner, false, NULL, NULL, &key) != KEYLOCATOR_SUCCESS) {
      return NULL;
   }
   if (KeyLocator_OpenPair(state, pair, key, true, data, length) != KEYLOCATOR_SUCCESS) {
      CryptoKey_Free(key);
      return NULL;
   }
   return key;
}

// The key serves only to open the pair and is dropped at once, while the opened data move into the
// safe. On failure the safe is left as it was.
bool
OpenThroughState(KeyLocatorState *state, KeySafe *safe, const KeyLocator *pair)
{
   uint8_t *data = NULL;
   size_t length = 0;
   CryptoKey *key = KeyThroughState(state, pair, &data, &length);
   if (key == NULL) {
      return false;
   }
   CryptoKey_Free(key);
   TakeData(safe, data, length);
   return true;
}

// The zeroed record is relied on: NULL data means locked, and NULL members let KeySafe_Destroy
// take a safe that was only half built.
KeySafe *
NewSafe(void)
{
   return static_cast<KeySafe *>(calloc(1, sizeof(KeySafe)));
}

} // namespace

uint8_t *
KeySafeCopyBytes(const uint8_t *bytes, size_t length)
{
   // An empty input still needs a block, because malloc(0) may return NULL. Callers would read
   // that as out of memory, and in a safe NULL data would mean locked.
   uint8_t *copy = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
   // Skipping the copy lets `bytes` be NULL when the length is 0, as KeySafe_Create permits.
   if (copy != NULL && length > 0) {
      memcpy(copy, bytes, length);
   }
   return copy;
}

KeySafeError
KeySafeBudgetResult(const CryptoRoundBudget *budget, KeySafeError err)
{
   // Only failures are rewritten. A call that succeeded stays a success even if it used the budget
   // up.
   return err != KEYSAFE_ERROR_SUCCESS && CryptoRoundBudget_IsSpent(budget)
             ? KEYSAFE_ERROR_TOO_MUCH_WORK
             : err;
}

// Makes an unlocked safe holding a copy of the data, then one pair for each ring entry. The copy
// has to be in place first, since SealForRing seals what the safe holds. A NULL ring gives an
// unlocked safe with an empty list.
KeySafeError
KeySafe_Create(KeySafeUserRing *ring, const uint8_t *data, size_t length, KeySafe **safe)
{
   ASSERT(safe != NULL && (data != NULL || length == 0));
   *safe = NULL;
   KeySafe *s = NewSafe();
   if (s == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   if (KeyLocator_CreateList(&s->locator) != KEYLOCATOR_SUCCESS) {
      KeySafe_Destroy(s);
      return KEYSAFE_ERROR_LOCATOR_ERROR;
   }
   s->data = KeySafeCopyBytes(data, length);
   s->length = length;
   if (s->data == NULL) {
      KeySafe_Destroy(s);
      return KEYSAFE_ERROR_NOMEM;
   }
   if (ring != NULL) {
      KeySafeError err = SealForRing(s, ring);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         KeySafe_Destroy(s);
         return err;
      }
   }
   *safe = s;
   return KEYSAFE_ERROR_SUCCESS;
}

// Seals a key, in its exported text form, as the secret of a new safe; the caller may ask for the
// safe, its text or both. A NULL *key asks for a fresh AES-128 key, which is then the caller's.
KeySafeError
KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **key, KeySafe **safe, char **text,
             size_t *length)
{
   ASSERT(ring != NULL && key != NULL && (safe != NULL || text != NULL));
   ASSERT(text == NULL || length != NULL);
   if (safe != NULL) {
      *safe = NULL;
   }
   if (text != NULL) {
      *text = NULL;
      *length = 0;
   }
   // Remembers whose key it is: on failure a key made here is freed and *key goes back to NULL,
   // while a key the caller brought is left alone.
   bool generated = false;
   if (*key == NULL) {
      const CryptoCipher *cipher = NULL;
      if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
          CryptoKey_Generate(cipher, key) != CRYPTO_ERROR_SUCCESS) {
         *key = NULL;
         return KEYSAFE_ERROR_CRYPTO_ERROR;
      }
      generated = true;
   }
   char *keyText = NULL;
   size_t keyLength = 0;
   KeySafe *s = NULL;
   // This value stands if the export below fails, and then skips the steps that need a safe.
   KeySafeError err = KEYSAFE_ERROR_CRYPTO_ERROR;
   if (CryptoKey_Export(*key, NULL, &keyText, &keyLength) == CRYPTO_ERROR_SUCCESS) {
      err = KeySafe_Create(ring, reinterpret_cast<const uint8_t *>(keyText), keyLength, &s);
      // The exported text is the key in clear. The safe has its own copy by now, so this one is
      // wiped whether or not the safe was made.
      Crypto_ZeroFree(keyText, keyLength);
   }
   if (err == KEYSAFE_ERROR_SUCCESS && text != NULL) {
      err = KeySafe_Export(s, text, length);
   }
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafe_Destroy(s);
      if (generated) {
         CryptoKey_Free(*key);
         *key = NULL;
      }
      return err;
   }
   if (safe != NULL) {
      *safe = s;
   } else {
      KeySafe_Destroy(s);
   }
   return KEYSAFE_ERROR_SUCCESS;
}

// Reads a text into a locked safe. The kind of locator is not checked here; KeySafe_Unlock answers
// a text that is no list with NO_LOCATORS.
KeySafeError
KeySafe_Import(const char *text, size_t length, KeySafe **safe)
{
   ASSERT(text != NULL && safe != NULL);
   *safe = NULL;
   // The text comes with a length and need not be terminated, while the reader takes a C string,
   // hence the copy with one byte more.
   char *copy = static_cast<char *>(malloc(length + 1));
   if (copy == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   memcpy(copy, text, length);
   copy[length] = '\0';
   KeySafe *s = NewSafe();
   // Preset so that a failed NewSafe leaves by the same exit as a failed reading.
   KeyLocatorError err = KEYLOCATOR_ERROR_NOMEM;
   if (s != NULL) {
      err = KeyLocator_FromString(copy, &s->locator);
   }
   free(copy);
   if (err != KEYLOCATOR_SUCCESS) {
      KeySafe_Destroy(s);
      if (err == KEYLOCATOR_ERROR_TOO_MUCH_WORK) {
         return KEYSAFE_ERROR_TOO_MUCH_WORK;
      }
      // The reader also answers NOMEM for sealed data that are not Base64. Only a missing safe
      // record is therefore reported as out of memory; with the record in hand the same code
      // becomes a locator error.
      return err == KEYLOCATOR_ERROR_NOMEM && s == NULL ? KEYSAFE_ERROR_NOMEM
                                                        : KEYSAFE_ERROR_LOCATOR_ERROR;
   }
   *safe = s;
   return KEYSAFE_ERROR_SUCCESS;
}

// Works on a locked safe as well, since only the locator is written and the secret appears in it
// just in sealed form. The length leaves out the terminating NUL.
KeySafeError
KeySafe_Export(const KeySafe *safe, char **text, size_t *length)
{
   ASSERT(safe != NULL && text != NULL && length != NULL);
   *length = 0;
   if (KeyLocator_ToString(safe->locator, text) != KEYLOCATOR_SUCCESS) {
      *text = NULL;
      return KEYSAFE_ERROR_LOCATOR_ERROR;
   }
   *length = strlen(*text);
   return KEYSAFE_ERROR_SUCCESS;
}

/*
 * Tries the ring's entries on every pair, then the state's kinds in order.
 * Each pair a phrase opens costs a derivation with that pair's rounds, so
 * the tries stop once the budget has refused one.
 */
static KeySafeError
UnlockWithin(const CryptoRoundBudget *budget, KeyLocatorState *state, KeySafe *safe,
             const KeySafeUserRing *ring)
{
   const KeyLocator *list = safe->locator;
   if (ring != NULL) {
      // Two entries and three pairs make up to six tries, as nothing ties an entry to a pair
      // before it is opened.
      for (const KeySafeUserKey *e = ring->first; e != NULL; e = e->next) {
         for (const KeyLocator *p = KeyLocator_ListFirst(list); p != NULL;
              p = KeyLocator_ListNext(list, p)) {
            if (KeyLocator_GetPair(p) != NULL && OpenWithEntry(state, safe, p, e)) {
               return KEYSAFE_ERROR_SUCCESS;
            }
            // A refused derivation looks like any other failed try, so the budget is asked after
            // each one.
            if (CryptoRoundBudget_IsSpent(budget)) {
               return KEYSAFE_ERROR_TOO_MUCH_WORK;
            }
         }
      }
   }
   if (state == NULL) {
      return KEYSAFE_ERROR_NEED_KEY;
   }
   // The whole list is walked once for each kind, so its order counts only among pairs of one
   // kind. With a phrase pair ahead of a script pair, the script is still tried first.
   for (KeyLocatorType kind : kStateOrder) {
      for (const KeyLocator *p = KeyLocator_ListFirst(list); p != NULL;
           p = KeyLocator_ListNext(list, p)) {
         const KeyLocatorPair *pair = KeyLocator_GetPair(p);
         if (pair != NULL && KeyLocator_GetType(pair->locator) == kind &&
             OpenThroughState(state, safe, p)) {
            return KEYSAFE_ERROR_SUCCESS;
         }
         if (CryptoRoundBudget_IsSpent(budget)) {
            return KEYSAFE_ERROR_TOO_MUCH_WORK;
         }
      }
   }
   return KEYSAFE_ERROR_NEED_KEY;
}

KeySafeError
KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe, KeySafeUserRing *ring)
{
   ASSERT(safe != NULL && (state != NULL || ring != NULL));
   // This test has to come before the one for an empty list: a safe created without a ring is
   // unlocked yet has no pairs, and must count as a success.
   if (safe->data != NULL) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   if (KeyLocator_ListFirst(safe->locator) == NULL) {
      // Also a safe whose text is some other kind than a list.
      return KEYSAFE_ERROR_NO_LOCATORS;
   }
   CryptoRoundBudget budget;
   CryptoRoundBudget_Open(&budget);
   // UnlockWithin has many returns; keeping them in a function of their own means the budget is
   // closed after each of them.
   KeySafeError err = UnlockWithin(&budget, state, safe, ring);
   CryptoRoundBudget_Close(&budget);
   return err;
}

// Reads a text, unlocks it and hands out the safe, the key held in it, or both. A secret that is
// no key fails the call when a key was asked for, and the safe is then destroyed although it did
// unlock.
KeySafeError
KeySafe_ImportAndUnlock(KeyLocatorState *state, const char *text, size_t length,
                        KeySafeUserRing *ring, KeySafe **safe, CryptoKey **key)
{
   ASSERT(text != NULL && (safe != NULL || key != NULL) && (state != NULL || ring != NULL));
   if (safe != NULL) {
      *safe = NULL;
   }
   if (key != NULL) {
      *key = NULL;
   }
   KeySafe *s = NULL;
   // Reading the text and unlocking it spend one budget between them.
   CryptoRoundBudget budget;
   // Opened before the import because reading may already unwrap keys. With 50 rounds allowed and
   // 30 spent on reading, 20 are left for unlocking.
   CryptoRoundBudget_Open(&budget);
   KeySafeError err = KeySafe_Import(text, length, &s);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      err = KeySafe_Unlock(state, s, ring);
   }
   CryptoRoundBudget_Close(&budget);
   if (err == KEYSAFE_ERROR_SUCCESS && key != NULL &&
       CryptoKey_ImportAny(reinterpret_cast<const char *>(s->data), s->length, NULL, key) !=
          CRYPTO_ERROR_SUCCESS) {
      *key = NULL;
      err = KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafe_Destroy(s);
      return err;
   }
   if (safe != NULL) {
      *safe = s;
   } else {
      KeySafe_Destroy(s);
   }
   return KEYSAFE_ERROR_SUCCESS;
}

// Lends the safe's own block, which lasts until KeySafe_Lock or KeySafe_Destroy. An empty secret
// gives a non-NULL pointer with length 0, so it can be told from a locked safe.
KeySafeError
KeySafe_GetData(const KeySafe *safe, const uint8_t **data, size_t *length)
{
   ASSERT(safe != NULL && data != NULL && length != NULL);
   if (safe->data == NULL) {
      *data = NULL;
      *length = 0;
      return KEYSAFE_ERROR_LOCKED;
   }
   *data = safe->data;
   *length = safe->length;
   return KEYSAFE_ERROR_SUCCESS;
}

// Wipes the secret but keeps the pairs, so the safe can be unlocked again. A safe without pairs
// cannot: KeySafe_Unlock then answers NO_LOCATORS.
void
KeySafe_Lock(KeySafe *safe)
{
   ASSERT(safe != NULL);
   Crypto_ZeroFree(safe->data, safe->length);
   // The pointer must be cleared, as it is the mark of an unlocked safe and KeySafe_Destroy would
   // free it a second time.
   safe->data = NULL;
   safe->length = 0;
}

bool
KeySafe_IsLocked(const KeySafe *safe)
{
   ASSERT(safe != NULL);
   return safe->data == NULL;
}

// Sealing needs the secret in clear, so a locked safe is refused. Pairs are added to those present
// without looking for duplicates: adding one ring twice gives each entry two pairs.
KeySafeError
KeySafe_AddUserRing(KeySafe *safe, KeySafeUserRing *ring)
{
   ASSERT(safe != NULL && ring != NULL);
   if (safe->data == NULL) {
      return KEYSAFE_ERROR_LOCKED;
   }
   return SealForRing(safe, ring);
}

// Builds a ring of those users whose keys the state can supply. Pairs that do not open are passed
// over, so success may come with a ring that lacks users or is empty. The safe itself is not
// changed and may be locked.
KeySafeError
KeySafe_GetUserRing(const KeySafe *safe, KeyLocatorState *state, KeySafeUserRing **ring)
{
   ASSERT(safe != NULL && state != NULL && ring != NULL);
   KeySafeError err = KeySafeUserRing_Create(ring);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      return err;
   }
   CryptoRoundBudget budget;
   // Opened only after the ring exists, so the early return above leaves no budget open.
   CryptoRoundBudget_Open(&budget);
   const KeyLocator *list = safe->locator;
   for (const KeyLocator *p = KeyLocator_ListFirst(list);
        p != NULL && err == KEYSAFE_ERROR_SUCCESS; p = KeyLocator_ListNext(list, p)) {
      const KeyLocatorPair *pair = KeyLocator_GetPair(p);
      if (pair == NULL) {
         continue;
      }
      // Only a key that opens its pair is a user's key.
      uint8_t *data = NULL;
      size_t length = 0;
      CryptoKey *key = KeyThroughState(state, p, &data, &length);
      // The data served only as proof that the key fits, so they are wiped at once.
      Crypto_ZeroFree(data, length);
      if (key != NULL) {
         err = KeySafeUserRing_AddKey(*ring, pair->locator, key);
         CryptoKey_Free(key);
      } else if (CryptoRoundBudget_IsSpent(&budget)) {
         // A pair that fails is normally skipped, but once the budget is spent the later ones
         // could fail for that reason alone. The call then fails instead of returning a ring cut
         // short.
         err = KEYSAFE_ERROR_TOO_MUCH_WORK;
      }
   }
   CryptoRoundBudget_Close(&budget);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafeUserRing_Destroy(*ring);
      *ring = NULL;
   }
   return err;
}

// The locator still belongs to the safe, and the caller must not destroy it.
const KeyLocator *
KeySafe_GetLocator(const KeySafe *safe)
{
   ASSERT(safe != NULL);
   return safe->locator;
}

// The copy has its own locator and its own secret, so locking one safe leaves the other as it is.
// A locked safe gives a locked copy, and an empty secret stays unlocked because KeySafeCopyBytes
// returns a block even for length 0.
KeySafeError
KeySafe_Clone(const KeySafe *safe, KeySafe **copy)
{
   ASSERT(safe != NULL && copy != NULL);
   *copy = NULL;
   KeySafe *s = NewSafe();
   if (s == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   if (KeyLocator_Copy(safe->locator, &s->locator) != KEYLOCATOR_SUCCESS) {
      KeySafe_Destroy(s);
      return KEYSAFE_ERROR_LOCATOR_ERROR;
   }
   if (safe->data != NULL) {
      s->data = KeySafeCopyBytes(safe->data, safe->length);
      s->length = safe->length;
      if (s->data == NULL) {
         KeySafe_Destroy(s);
         return KEYSAFE_ERROR_NOMEM;
      }
   }
   *copy = s;
   return KEYSAFE_ERROR_SUCCESS;
}

// Takes NULL and half-built safes, which the error paths above rely on. The secret is wiped before
// its block is released.
void
KeySafe_Destroy(KeySafe *safe)
{
   if (safe == NULL) {
      return;
   }
   if (safe->locator != NULL) {
      KeyLocator_Destroy(safe->locator);
   }
   Crypto_ZeroFree(safe->data, safe->length);
   free(safe);
}
