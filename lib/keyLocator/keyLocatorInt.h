/*
 * keyLocatorInt.h --
 *
 *    The locator node and the state, shared by the module's files.
 *
 *    A node is linked into its parent list through prev/next; the list is
 *    circular and the list node keeps its first element.  An unlinked node
 *    points to itself.
 */
#pragma once

#include "cryptoPass2Key.h"
#include "keyLocator.h"
#include "sync.h"

struct KeyLocator {
   KeyLocator *prev;
   KeyLocator *next;
   KeyLocatorType type;
   union {
      CryptoKey *key;                  /* rawkey */
      KeyLocatorIndirect *indirect;    /* phrase, ldap, script, role */
      KeyLocator *first;               /* list: first child or NULL */
      KeyLocatorPair *pair;            /* pair */
   } u;
};

struct KeyLocatorCacheEntry {
   KeyLocatorCacheEntry *next;         /* toward older entries */
   char *uniqueId;
   CryptoKey *key;
};

struct KeyLocatorState {
   SyncMutex mutex;
   bool held;                          /* the state's own operations hold the mutex */
   KeyLocatorCallback callback;
   void *clientData;
   bool cacheEnabled;
   uint32_t cacheCount;
   KeyLocatorCacheEntry *cache;        /* newest first */
};

/*
 * A failed call's result under its round budget: 14 when a derivation was
 * refused for want of rounds (whatever code that failure surfaced as).
 */
KeyLocatorError KeyLocatorBudgetResult(const CryptoRoundBudget *budget, KeyLocatorError err);
/* A node of the kind with nothing set (NULL when memory runs out). */
KeyLocator *KeyLocatorNewNode(KeyLocatorType type);
bool KeyLocatorIsCacheable(KeyLocatorType type);
/* The export password setting, allocated. */
char *KeyLocatorExportPassword(void);

void KeyLocatorLock(KeyLocatorState *state);
void KeyLocatorUnlock(KeyLocatorState *state);
/* Both need the state's mutex held (KeyLocatorLock). */
CryptoKey *KeyLocatorCacheLookupLocked(KeyLocatorState *state, const char *uniqueId);
KeyLocatorError KeyLocatorCacheAddLocked(KeyLocatorState *state, const char *uniqueId,
                                         CryptoKey *key);
/* Takes the mutex; failures to add are the caller's to ignore. */
CryptoKey *KeyLocatorCacheLookup(KeyLocatorState *state, const char *uniqueId);
KeyLocatorError KeyLocatorCacheAdd(KeyLocatorState *state, const char *uniqueId, CryptoKey *key);
void KeyLocatorCacheClearLocked(KeyLocatorState *state);
