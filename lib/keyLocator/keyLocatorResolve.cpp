/*
 * keyLocatorResolve.cpp --
 *
 *    States and resolution: turning a locator into a key through the
 *    application's callback, and opening pairs.
 */

#include <stdlib.h>
#include <string.h>

#include "cryptoDict.h"
#include "cryptoPass2Key.h"
#include "keyLocatorInt.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace {

/* A hostile parameter text must not hold a resolver for hours. */
const int32_t kDefaultMaxRounds = 2000000;

/* Derives the key of a "phrase" record from a password. */
KeyLocatorError
DeriveFromPhrase(const KeyLocatorIndirect *ind, const char *password, size_t passwordLength,
                 CryptoKey **key)
{
   *key = NULL;
   CryptoDict *dict = NULL;
   const CryptoPass2Key *algorithm = NULL;
   const CryptoCipher *cipher = NULL;
   uint32_t rounds = 0;
   uint8_t *salt = NULL;
   size_t saltLength = 0;
   // A setting of zero or less falls back to the default, so the limit is positive and its cast to
   // unsigned keeps its value. With the default, a record asking for 2000001 rounds is refused.
   int32_t maxRounds = Preference_GetLong(kDefaultMaxRounds, "crypto.pass2key.maxRounds");
   if (maxRounds <= 0) {
      maxRounds = kDefaultMaxRounds;
   }
   // The steps depend on each other from left to right, and the first failure stops the chain. The
   // round limit is tested before MakeKey, so an excessive count costs no derivation time, and the
   // cast of rounds to int can't overflow.
   bool ok =
      CryptoDict_Import(reinterpret_cast<const char *>(ind->u.phrase.params),
                        ind->u.phrase.length, &dict) == CRYPTO_ERROR_SUCCESS &&
      CryptoPass2Key_FromString(CryptoDict_Get(dict, "pass2key"), &algorithm) ==
         CRYPTO_ERROR_SUCCESS &&
      CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher) == CRYPTO_ERROR_SUCCESS &&
      CryptoDict_GetUint(dict, "rounds", &rounds) == CRYPTO_ERROR_SUCCESS &&
      rounds <= (uint32_t)maxRounds &&
      CryptoDict_GetBase64(dict, "salt", &salt, &saltLength) == CRYPTO_ERROR_SUCCESS &&
      CryptoPass2Key_MakeKey(algorithm, cipher, (int)rounds, password, passwordLength, &salt,
                             &saltLength, key) == CRYPTO_ERROR_SUCCESS;
   Crypto_ZeroFree(salt, saltLength);
   CryptoDict_Free(dict);
   // Every failure, a round count over the limit included, comes back as the same crypto error.
   if (!ok) {
      CryptoKey_Free(*key);
      *key = NULL;
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   return KEYLOCATOR_SUCCESS;
}

/* One step: an indirect locator becomes the locator the callback's answer gives. */
KeyLocatorError
ResolveStep(KeyLocatorState *state, const KeyLocator *current, KeyLocatorCallback callback,
            void *clientData, KeyLocator **next)
{
   *next = NULL;
   // The union is read as an indirect locator below, so the kind has to be checked first. A wrong
   // kind is reported even when there is no callback.
   if (!KeyLocatorIsCacheable(current->type)) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   if (callback == NULL) {
      return KEYLOCATOR_ERROR_NEED_CALLBACK;
   }
   uint8_t *answer = NULL;
   size_t length = 0;
   // The answer buffer passes to this function, which wipes and frees it even when the callback
   // reports failure.
   if (!callback(state, clientData, current->u.indirect, &answer, &length)) {
      Crypto_ZeroFree(answer, length);
      return KEYLOCATOR_ERROR_NO_KEY;
   }
   KeyLocatorError err;
   // For a phrase the answer is a password of the given length and needs no final NUL. The step
   // yields a rawkey, which ends the caller's loop. For the other kinds the answer is the text of
   // another locator.
   if (current->type == KEYLOCATOR_TYPE_PHRASE) {
      CryptoKey *key = NULL;
      err = DeriveFromPhrase(current->u.indirect, reinterpret_cast<const char *>(answer),
                             length, &key);
      if (err == KEYLOCATOR_SUCCESS) {
         err = KeyLocator_CreateRawKey(key, next);
         CryptoKey_Free(key);
      }
   } else if (answer == NULL || length == 0 || answer[length - 1] != '\0') {
      err = KEYLOCATOR_ERROR_BAD_TEXT;
   } else {
      // An answer with a NUL before its end is cut there, as any C text.
      err = KeyLocator_FromString(reinterpret_cast<const char *>(answer), next);
   }
   Crypto_ZeroFree(answer, length);
   return err;
}

} // namespace

// The held flag changes only while the mutex is owned: it is set after locking and cleared before
// unlocking. The Locked functions assert it to catch a caller that forgot the lock.
void
KeyLocatorLock(KeyLocatorState *state)
{
   VERIFY(SyncMutex_Lock(&state->mutex));
   state->held = true;
}

void
KeyLocatorUnlock(KeyLocatorState *state)
{
   ASSERT(state->held);
   state->held = false;
   VERIFY(SyncMutex_Unlock(&state->mutex));
}

// The zeroed state starts with an empty, disabled cache. The client data is only stored and handed
// to the callback; destroying the state doesn't free it.
bool
KeyLocator_CreateState(KeyLocatorCallback callback, void *clientData, KeyLocatorState **state)
{
   ASSERT(state != NULL);
   *state = NULL;
   KeyLocatorState *s = static_cast<KeyLocatorState *>(calloc(1, sizeof *s));
   if (s == NULL) {
      return false;
   }
   if (!SyncMutex_Init(&s->mutex, NULL)) {
      free(s);
      return false;
   }
   s->callback = callback;
   s->clientData = clientData;
   *state = s;
   return true;
}

void
KeyLocator_DestroyState(KeyLocatorState *state)
{
   ASSERT(state != NULL);
   // The lock is taken because clearing the cache asserts it, and released because a locked mutex
   // must not be destroyed. No other thread may still be using the state.
   KeyLocatorLock(state);
   KeyLocatorCacheClearLocked(state);
   KeyLocatorUnlock(state);
   SyncMutex_Destroy(&state->mutex);
   free(state);
}

// Looks in the cache, then replaces the locator step by step until it is a rawkey. The state may
// be NULL, which means no cache and no default callback. On success the caller owns a key
// reference.
KeyLocatorError
KeyLocator_GetKey(KeyLocatorState *state, const KeyLocator *locator, bool useCache,
                  KeyLocatorCallback callback, void *clientData, CryptoKey **key)
{
   ASSERT(locator != NULL && key != NULL);
   *key = NULL;
   bool caching = state != NULL && useCache && KeyLocatorIsCacheable(locator->type);
   if (caching) {
      *key = KeyLocatorCacheLookup(state, locator->u.indirect->uniqueId);
      if (*key != NULL) {
         return KEYLOCATOR_SUCCESS;
      }
   }
   // The callback and its client data are taken from the state together, so one caller's data
   // never reaches another's callback.
   if (callback == NULL && state != NULL) {
      callback = state->callback;
      clientData = state->clientData;
   }
   // Working on a copy lets the loop destroy each locator it leaves behind without touching the
   // caller's.
   KeyLocator *current;
   KeyLocatorError err = KeyLocator_Copy(locator, &current);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   // Each step may parse an answer's wrapped keys or derive a phrase's key:
   // all of them share one budget.
   CryptoRoundBudget budget;
   CryptoRoundBudget_Open(&budget);
   // A script locator answered with a phrase locator takes two steps: the first yields the phrase,
   // the second asks for its password and makes the rawkey. A locator that is a rawkey already
   // takes none. The step limit ends a chain of answers that keeps leading to further locators.
   for (unsigned steps = 0; current->type != KEYLOCATOR_TYPE_RAWKEY; steps++) {
      KeyLocator *next = NULL;
      err = steps < KEYLOCATOR_MAX_STEPS
               ? ResolveStep(state, current, callback, clientData, &next)
               : KEYLOCATOR_ERROR_TOO_MANY_STEPS;
      // Destroyed before the error check, so success and failure both release it.
      KeyLocator_Destroy(current);
      if (err != KEYLOCATOR_SUCCESS) {
         err = KeyLocatorBudgetResult(&budget, err);
         CryptoRoundBudget_Close(&budget);
         return err;
      }
      current = next;
   }
   CryptoRoundBudget_Close(&budget);
   *key = CryptoKey_Ref(current->u.key);
   // The reference taken above keeps the key alive once its node is gone.
   KeyLocator_Destroy(current);
   // The key is stored under the id the caller asked for, not those of the steps between. The
   // mutex isn't held during the callback, so another thread may have added the same id meanwhile;
   // that duplicate error is ignored.
   if (caching) {
      (void)KeyLocatorCacheAdd(state, locator->u.indirect->uniqueId, *key);
   }
   return KEYLOCATOR_SUCCESS;
}

// Never calls back: a disabled cache and a missing entry both give the no-key error.
KeyLocatorError
KeyLocator_GetCachedKey(KeyLocatorState *state, const KeyLocator *locator, CryptoKey **key)
{
   ASSERT(state != NULL && locator != NULL && key != NULL);
   *key = NULL;
   if (!KeyLocatorIsCacheable(locator->type)) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   *key = KeyLocatorCacheLookup(state, locator->u.indirect->uniqueId);
   return *key != NULL ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NO_KEY;
}

KeyLocatorError
KeyLocator_OpenPair(KeyLocatorState *state, const KeyLocator *pair, CryptoKey *key,
                    bool useCache, uint8_t **data, size_t *length)
{
   ASSERT(pair != NULL && key != NULL && data != NULL && length != NULL);
   *data = NULL;
   *length = 0;
   if (pair->type != KEYLOCATOR_TYPE_PAIR) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   const KeyLocatorPair *p = pair->u.pair;
   if (p->sealed == NULL ||
       CryptoKey_DecryptWithMAC(key, p->keyedHash, p->sealed, p->sealedLength, data, length) !=
       CRYPTO_ERROR_SUCCESS) {
      *data = NULL;
      *length = 0;
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   // The key has just passed the MAC check on this pair, so it is remembered under the pair's own
   // locator. A later KeyLocator_GetKey for that locator can then find it without a callback.
   if (state != NULL && useCache && KeyLocatorIsCacheable(p->locator->type)) {
      (void)KeyLocatorCacheAdd(state, p->locator->u.indirect->uniqueId, key);
   }
   return KEYLOCATOR_SUCCESS;
}
