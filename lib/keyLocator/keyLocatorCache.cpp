/*
 * keyLocatorCache.cpp --
 *
 *    A state's cache of resolved keys, and its text form.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cryptoDict.h"
#include "keyLocatorInt.h"
#include "panic.h"

namespace {

// Releases one entry with its id text and its key reference. It doesn't unlink anything, so the
// caller must first take the entry off the list or overwrite the link that leads to it.
void
DropEntry(KeyLocatorCacheEntry *entry)
{
   free(entry->uniqueId);
   CryptoKey_Free(entry->key);
   free(entry);
}

// Writes "size" and then a numbered pair of names per entry, newest first: the first entry gives
// uniqueId0 and expKey0, the second uniqueId1 and expKey1. ImportEntries reads the same names, so
// both must change together. Once a step fails, ok stays false and the later ones are skipped.
KeyLocatorError
ExportLocked(KeyLocatorState *state, char **text, size_t *length)
{
   if (!state->cacheEnabled) {
      return KEYLOCATOR_ERROR_CACHE_DISABLED;
   }
   CryptoDict *dict = NULL;
   if (CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   char *password = KeyLocatorExportPassword();
   bool ok = CryptoDict_SetUint(dict, "size", state->cacheCount) == CRYPTO_ERROR_SUCCESS;
   int i = 0;
   for (KeyLocatorCacheEntry *e = state->cache; ok && e != NULL; e = e->next, i++) {
      char name[32];
      snprintf(name, sizeof name, "uniqueId%d", i);
      char *exported = NULL;
      size_t exportedLength = 0;
      ok = CryptoDict_Set(dict, name, e->uniqueId) == CRYPTO_ERROR_SUCCESS &&
           CryptoKey_Export(e->key, password, &exported, &exportedLength) ==
              CRYPTO_ERROR_SUCCESS;
      // The exported text is wiped here whether or not the dictionary accepted it, because ok is
      // set again inside this block.
      if (ok) {
         snprintf(name, sizeof name, "expKey%d", i);
         ok = CryptoDict_SetBase64(dict, name, reinterpret_cast<const uint8_t *>(exported),
                                   exportedLength) == CRYPTO_ERROR_SUCCESS;
         Crypto_ZeroFree(exported, exportedLength);
      }
   }
   free(password);
   ok = ok && CryptoDict_Export(dict, CRYPTO_DICT_FORM_SEPARATED, text, length) ==
                 CRYPTO_ERROR_SUCCESS;
   CryptoDict_Free(dict);
   // No partial text reaches the caller: the outputs are reset on any failure.
   if (!ok) {
      *text = NULL;
      *length = 0;
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   return KEYLOCATOR_SUCCESS;
}

/* CryptoDict_Get answers an empty text for a missing name too. */
bool
HasName(const CryptoDict *dict, const char *name)
{
   // Only the "not found" result counts as missing. A value that is present but no number fails
   // with another code and so still counts as present, which lets an id be empty or any text.
   uint32_t unused;
   return CryptoDict_GetUint(dict, name, &unused) != CRYPTO_ERROR_NAME_NOT_FOUND;
}

// Adds the entries of an exported text to the cache, stopping at the first failure. Entries added
// before it stay in place, so the caller has to clear the cache when this returns an error. Needs
// the mutex held, as KeyLocatorCacheAddLocked asserts it.
KeyLocatorError
ImportEntries(KeyLocatorState *state, const char *text, size_t length)
{
   CryptoDict *dict = NULL;
   if (CryptoDict_Import(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   uint32_t size = 0;
   KeyLocatorError err = KEYLOCATOR_SUCCESS;
   // A missing or unreadable count is a crypto error, while a readable count over the limit is a
   // malformed cache. With the cache cleared beforehand, the limit also means that no imported
   // entry pushes out another.
   if (CryptoDict_GetUint(dict, "size", &size) != CRYPTO_ERROR_SUCCESS) {
      err = KEYLOCATOR_ERROR_CRYPTO;
   } else if (size > KEYLOCATOR_CACHE_MAX) {
      err = KEYLOCATOR_ERROR_CACHE_MALFORMED;
   }
   char *password = KeyLocatorExportPassword();
   for (uint32_t i = 0; err == KEYLOCATOR_SUCCESS && i < size; i++) {
      char name[32];
      snprintf(name, sizeof name, "uniqueId%u", i);
      // The id belongs to the dictionary and is copied when the entry is added, so the dictionary
      // must outlive the loop.
      const char *id = CryptoDict_Get(dict, name);
      if (!HasName(dict, name)) {
         err = KEYLOCATOR_ERROR_CACHE_MALFORMED;
         break;
      }
      snprintf(name, sizeof name, "expKey%u", i);
      uint8_t *exported = NULL;
      size_t exportedLength = 0;
      CryptoKey *key = NULL;
      if (CryptoDict_GetBase64(dict, name, &exported, &exportedLength) != CRYPTO_ERROR_SUCCESS ||
          CryptoKey_ImportAny(reinterpret_cast<const char *>(exported), exportedLength, password,
                              &key) != CRYPTO_ERROR_SUCCESS) {
         err = KEYLOCATOR_ERROR_CRYPTO;
      } else {
         // A repeated id, even one that differs only in case, comes back as a duplicate error and
         // ends the import.
         err = KeyLocatorCacheAddLocked(state, id, key);
      }
      if (exported != NULL) {
         Crypto_ZeroFree(exported, exportedLength);
      }
      // The cache took its own reference, so the one held here is given up in either case.
      CryptoKey_Free(key);
   }
   free(password);
   CryptoDict_Free(dict);
   return err;
}

} // namespace

// Returns a new reference that the caller must free, so the key stays valid even if its entry is
// dropped later. A disabled cache looks the same as a miss.
CryptoKey *
KeyLocatorCacheLookupLocked(KeyLocatorState *state, const char *uniqueId)
{
   ASSERT(state->held);
   if (!state->cacheEnabled) {
      return NULL;
   }
   for (KeyLocatorCacheEntry *e = state->cache; e != NULL; e = e->next) {
      if (strcasecmp(e->uniqueId, uniqueId) == 0) {
         return CryptoKey_Ref(e->key);
      }
   }
   return NULL;
}

KeyLocatorError
KeyLocatorCacheAddLocked(KeyLocatorState *state, const char *uniqueId, CryptoKey *key)
{
   ASSERT(state->held && uniqueId != NULL && key != NULL);
   if (!state->cacheEnabled) {
      return KEYLOCATOR_ERROR_CACHE_DISABLED;
   }
   // Ends up as the link that points to the last, oldest entry. With A, B and C in the list it
   // moves to A's next, then to B's next, and stays there because C has no successor. With one
   // entry it remains the list head.
   KeyLocatorCacheEntry **oldest = &state->cache;
   for (KeyLocatorCacheEntry *e = state->cache; e != NULL; e = e->next) {
      // Ids match without regard to case. The existing entry keeps its key and its place in the
      // list.
      if (strcasecmp(e->uniqueId, uniqueId) == 0) {
         return KEYLOCATOR_ERROR_CACHE_DUPLICATE;
      }
      if (e->next != NULL) {
         oldest = &e->next;
      }
   }
   // The new entry is complete before the list is touched, so running out of memory leaves the
   // cache as it was.
   KeyLocatorCacheEntry *entry =
      static_cast<KeyLocatorCacheEntry *>(calloc(1, sizeof *entry));
   if (entry == NULL || (entry->uniqueId = strdup(uniqueId)) == NULL) {
      free(entry);
      return KEYLOCATOR_ERROR_NOMEM;
   }
   entry->key = CryptoKey_Ref(key);
   // At the limit the oldest entry makes room and the count stays the same, since one leaves as
   // one arrives. This happens before the new entry is linked, while oldest still points at the
   // right link.
   if (state->cacheCount >= KEYLOCATOR_CACHE_MAX) {
      DropEntry(*oldest);
      *oldest = NULL;
   } else {
      state->cacheCount++;
   }
   entry->next = state->cache;
   state->cache = entry;
   return KEYLOCATOR_SUCCESS;
}

CryptoKey *
KeyLocatorCacheLookup(KeyLocatorState *state, const char *uniqueId)
{
   KeyLocatorLock(state);
   CryptoKey *key = KeyLocatorCacheLookupLocked(state, uniqueId);
   KeyLocatorUnlock(state);
   return key;
}

KeyLocatorError
KeyLocatorCacheAdd(KeyLocatorState *state, const char *uniqueId, CryptoKey *key)
{
   KeyLocatorLock(state);
   KeyLocatorError err = KeyLocatorCacheAddLocked(state, uniqueId, key);
   KeyLocatorUnlock(state);
   return err;
}

void
KeyLocatorCacheClearLocked(KeyLocatorState *state)
{
   ASSERT(state->held);
   while (state->cache != NULL) {
      KeyLocatorCacheEntry *e = state->cache;
      state->cache = e->next;
      DropEntry(e);
   }
   state->cacheCount = 0;
}

KeyLocatorError
KeyLocator_EnableCache(KeyLocatorState *state)
{
   ASSERT(state != NULL);
   KeyLocatorLock(state);
   state->cacheEnabled = true;
   KeyLocatorUnlock(state);
   return KEYLOCATOR_SUCCESS;
}

// Drops the entries but leaves the cache enabled or disabled as it was.
KeyLocatorError
KeyLocator_ClearCache(KeyLocatorState *state)
{
   ASSERT(state != NULL);
   KeyLocatorLock(state);
   KeyLocatorCacheClearLocked(state);
   KeyLocatorUnlock(state);
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_ExportCache(KeyLocatorState *state, char **text, size_t *length)
{
   ASSERT(state != NULL && text != NULL && length != NULL);
   *text = NULL;
   *length = 0;
   KeyLocatorLock(state);
   KeyLocatorError err = ExportLocked(state, text, length);
   KeyLocatorUnlock(state);
   return err;
}

KeyLocatorError
KeyLocator_ImportCache(KeyLocatorState *state, const char *text, size_t length)
{
   ASSERT(state != NULL && text != NULL);
   KeyLocatorLock(state);
   KeyLocatorError err = KEYLOCATOR_ERROR_CACHE_DISABLED;
   if (state->cacheEnabled) {
      // The old entries go before the text is read, so a failed import leaves an empty cache and
      // not the former one.
      KeyLocatorCacheClearLocked(state);
      CryptoRoundBudget budget;
      CryptoRoundBudget_Open(&budget);
      // The import runs to its end before the budget is looked at, and the budget is closed only
      // after that.
      err = KeyLocatorBudgetResult(&budget, ImportEntries(state, text, length));
      CryptoRoundBudget_Close(&budget);
      if (err != KEYLOCATOR_SUCCESS) {
         // All the entries or none.
         KeyLocatorCacheClearLocked(state);
      }
   }
   KeyLocatorUnlock(state);
   return err;
}

uint32_t
KeyLocator_GetCacheCount(KeyLocatorState *state)
{
   ASSERT(state != NULL);
   KeyLocatorLock(state);
   uint32_t count = state->cacheCount;
   KeyLocatorUnlock(state);
   return count;
}
