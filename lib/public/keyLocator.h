/*
 * keyLocator.h --
 *
 *    Key locators: how a key can be obtained again without holding it.  A
 *    locator is a tree of nodes, each of one kind:
 *
 *       1 "null"    direct     leads to no key
 *       2 "rawkey"  direct     holds a reference to the key itself
 *       3 "phrase"  indirect   password-to-key parameters (no password)
 *       4 "ldap"    indirect   a directory entry: server, domain, port, ssl, entry
 *       5 "script"  indirect   a script name and optional data
 *       6 "role"    indirect   a role the host knows ("obfuscation", ...)
 *       7 "list"    composite  ordered child locators (possibly none)
 *       8 "pair"    composite  an inner locator, a keyed hash, and data sealed
 *                              (cryptoKey.h) under the key the inner one yields
 *
 *    Every indirect node carries a unique id (Base64 of 8 random bytes, 12
 *    characters) made at creation and kept by copies and the text form; the
 *    key a state resolves for it is cached under that id.  Indirect kinds
 *    are resolved through the application's callback: a password for
 *    "phrase", the text of another locator for the others.  Resolution
 *    follows such answers for at most KEYLOCATOR_MAX_STEPS steps.
 *
 *    Text form, one line:  "tamric:key/" node, where node is the kind word,
 *    "/" and its body:
 *       null      the empty-string token
 *       rawkey    the key's text wrapped under the export password
 *       phrase    id "/" parameters (a crypto dictionary text)
 *       ldap      id "/" server "/" domain "/" port "/" TRUE|FALSE "/" entry
 *       script    id "/" script "/" data
 *       role      id "/" obfuscation|adminIdent|adminRecovery
 *       list      "(" nodes separated by "," ")"
 *       pair      "(" inner node "," keyed-hash name "," Base64 sealed data ")"
 *    Fields keep ASCII letters and digits and write every other byte as "%"
 *    and two lower-case hex digits; an absent value is "<TAMRIC-NULL>" and
 *    an empty one "<TAMRIC-EMPTYSTRING>", both unescaped.  The reader takes
 *    words and tokens in any case and unescaped fields without separators;
 *    it refuses trees nested deeper than KEYLOCATOR_MAX_DEPTH.
 *
 *    Key cache of a state: at most 50 (id, key) entries, newest first, ids
 *    compared ignoring case, off until KeyLocator_EnableCache.  Its text is
 *    a crypto dictionary "size=<n>:uniqueId0=<id>:expKey0=<Base64>:..."
 *    (newest first), each key exported under the export password.
 *
 *    The export password is the setting "keyLocator.exportPassword"; its
 *    default is the one stored locator texts and caches were written with.
 *
 *    Reading a text (KeyLocator_FromString), resolving (KeyLocator_GetKey)
 *    and importing a cache each unwrap or derive keys with the rounds the
 *    input asks for; each such call spends at most one round budget
 *    (cryptoPass2Key.h, "crypto.pass2key.maxTotalRounds") and fails with
 *    KEYLOCATOR_ERROR_TOO_MUCH_WORK past it, its outputs cleared (the
 *    refusal is the one line the crypto library logs on such a call).
 *
 *    Locator trees carry no lock: one thread at a time or read-only.  A
 *    state's cache is used only under the state's mutex; the callback runs
 *    without it.  Every call returns a KeyLocatorError and clears its
 *    outputs on failure; nothing is logged.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto.h"
#include "cryptoKey.h"

typedef enum KeyLocatorType {
   KEYLOCATOR_TYPE_NULL = 1,
   KEYLOCATOR_TYPE_RAWKEY = 2,
   KEYLOCATOR_TYPE_PHRASE = 3,
   KEYLOCATOR_TYPE_LDAP = 4,
   KEYLOCATOR_TYPE_SCRIPT = 5,
   KEYLOCATOR_TYPE_ROLE = 6,
   KEYLOCATOR_TYPE_LIST = 7,
   KEYLOCATOR_TYPE_PAIR = 8,
} KeyLocatorType;

typedef enum KeyLocatorClass {
   KEYLOCATOR_CLASS_DIRECT = 1,
   KEYLOCATOR_CLASS_INDIRECT = 2,
   KEYLOCATOR_CLASS_COMPOSITE = 3,
} KeyLocatorClass;

typedef enum KeyLocatorRole {
   KEYLOCATOR_ROLE_OBFUSCATION = 0,
   KEYLOCATOR_ROLE_ADMIN_IDENT = 1,
   KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,
} KeyLocatorRole;

typedef enum KeyLocatorError {
   KEYLOCATOR_SUCCESS = 0,
   KEYLOCATOR_ERROR_NOMEM = 1,
   KEYLOCATOR_ERROR_NO_KEY = 2,            /* the callback supplied nothing */
   KEYLOCATOR_ERROR_CACHE_DISABLED = 3,
   KEYLOCATOR_ERROR_CACHE_DUPLICATE = 4,
   KEYLOCATOR_ERROR_CACHE_MALFORMED = 5,   /* missing id, more than 50 entries */
   KEYLOCATOR_ERROR_WRONG_TYPE = 6,
   KEYLOCATOR_ERROR_BAD_TEXT = 7,
   KEYLOCATOR_ERROR_CRYPTO = 10,
   KEYLOCATOR_ERROR_NEED_CALLBACK = 12,
   KEYLOCATOR_ERROR_TOO_MANY_STEPS = 13,   /* answers kept naming further locators */
   KEYLOCATOR_ERROR_TOO_MUCH_WORK = 14,    /* past the call's key derivation budget */
} KeyLocatorError;

/* Resolution steps one KeyLocator_GetKey takes at most. */
#define KEYLOCATOR_MAX_STEPS 16
/* Nesting of lists and pairs the text reader accepts. */
#define KEYLOCATOR_MAX_DEPTH 32
/* Entries a state's key cache holds. */
#define KEYLOCATOR_CACHE_MAX 50
#define KEYLOCATOR_DEFAULT_EXPORT_PASSWORD "{3D2E9A05-C6B1-4F7E-8A2D-E1F035C6A9D7}"

const char *KeyLocatorError_ToString(KeyLocatorError error);

typedef struct KeyLocator KeyLocator;
typedef struct KeyLocatorState KeyLocatorState;

/* What an indirect node holds; the callback receives it read-only. */
typedef struct KeyLocatorIndirect {
   KeyLocatorType type;
   char *uniqueId;
   union {
      struct {
         uint8_t *params;      /* crypto dictionary text, not NUL-terminated */
         size_t length;
      } phrase;
      struct {
         char *server;         /* may be NULL */
         char *domain;         /* may be NULL */
         uint32_t port;
         bool ssl;
         char *entry;
      } ldap;
      struct {
         char *script;
         uint8_t *data;        /* may be NULL */
         size_t length;
      } script;
      KeyLocatorRole role;
   } u;
} KeyLocatorIndirect;

typedef struct KeyLocatorPair {
   KeyLocator *locator;                /* inner locator, owned by the pair */
   const CryptoKeyedHash *keyedHash;
   uint8_t *sealed;
   size_t sealedLength;
} KeyLocatorPair;

/*
 * Supplies what only the application knows.  True hands over a heap buffer
 * (malloc) that the library frees: a password for "phrase", or the text of
 * another locator ending in its NUL for the other indirect kinds.  False:
 * nothing can be supplied now.
 */
typedef bool (*KeyLocatorCallback)(KeyLocatorState *state, void *clientData,
                                   const KeyLocatorIndirect *indirect, uint8_t **bytes,
                                   size_t *length);

/* Construction; the caller owns the new tree. */
KeyLocatorError KeyLocator_CreateNull(KeyLocator **locator);
KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator);
/* PBKDF2-HMAC-SHA-1, AES-128, 1000 rounds, 16 fresh salt bytes. */
KeyLocatorError KeyLocator_CreatePhrase(KeyLocator **locator);
KeyLocatorError KeyLocator_CreateLinkToLDAP(const char *server, const char *domain,
                                            uint32_t port, bool ssl, const char *entry,
                                            KeyLocator **locator);
KeyLocatorError KeyLocator_CreateLinkToScript(const char *script, const uint8_t *data,
                                              size_t length, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateLinkToRole(KeyLocatorRole role, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateList(KeyLocator **locator);
/* Copies `inner` and seals `data` under `key` with "HMAC-SHA-1". */
KeyLocatorError KeyLocator_CreatePair(const KeyLocator *inner, const CryptoKey *key,
                                      const uint8_t *data, size_t length,
                                      KeyLocator **locator);

/* Deep copy; keys are shared by reference. */
KeyLocatorError KeyLocator_Copy(const KeyLocator *source, KeyLocator **copy);
void KeyLocator_Destroy(KeyLocator *locator);
KeyLocatorType KeyLocator_GetType(const KeyLocator *locator);
KeyLocatorClass KeyLocator_GetClass(const KeyLocator *locator);
/* The indirect record, NULL for the other classes. */
const KeyLocatorIndirect *KeyLocator_GetIndirect(const KeyLocator *locator);
/* A new reference; 6 for any kind but "rawkey". */
KeyLocatorError KeyLocator_GetRawKey(const KeyLocator *locator, CryptoKey **key);
/* NULL for any kind but "pair". */
const KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *locator);

/* Lists: each does nothing (false, NULL) when `list` is not a "list". */
bool KeyLocator_ListIsEmpty(const KeyLocator *list);
KeyLocator *KeyLocator_ListFirst(const KeyLocator *list);
KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *element);
KeyLocator *KeyLocator_ListPrev(const KeyLocator *list, const KeyLocator *element);
/* The caller owns the element afterwards; false when it is not in the list. */
bool KeyLocator_ListUnlink(KeyLocator *list, KeyLocator *element);
/* The list takes an unlinked element. */
bool KeyLocator_ListLinkFirst(KeyLocator *list, KeyLocator *element);
bool KeyLocator_ListLinkLast(KeyLocator *list, KeyLocator *element);
bool KeyLocator_ListLinkAfter(KeyLocator *list, KeyLocator *position, KeyLocator *element);
bool KeyLocator_ListLinkBefore(KeyLocator *list, KeyLocator *position, KeyLocator *element);

/* Text form (above). */
KeyLocatorError KeyLocator_ToString(const KeyLocator *locator, char **text);
KeyLocatorError KeyLocator_FromString(const char *text, KeyLocator **locator);

/* States; the cache starts off and empty. */
bool KeyLocator_CreateState(KeyLocatorCallback callback, void *clientData,
                            KeyLocatorState **state);
void KeyLocator_DestroyState(KeyLocatorState *state);
/*
 * Resolves `locator` to a new key reference.  `state` may be NULL (no
 * cache); a given `callback` replaces the state's for this call.
 */
KeyLocatorError KeyLocator_GetKey(KeyLocatorState *state, const KeyLocator *locator,
                                  bool useCache, KeyLocatorCallback callback,
                                  void *clientData, CryptoKey **key);
/* A new reference to the key the state's cache holds for an indirect
 * locator; 6 for other kinds, 2 when the cache holds none. */
KeyLocatorError KeyLocator_GetCachedKey(KeyLocatorState *state, const KeyLocator *locator,
                                        CryptoKey **key);
/* Opens a pair's sealed data with `key`; on success an indirect inner
 * locator's id is cached with that key. */
KeyLocatorError KeyLocator_OpenPair(KeyLocatorState *state, const KeyLocator *pair,
                                    CryptoKey *key, bool useCache, uint8_t **data,
                                    size_t *length);

/* The key cache (above). */
KeyLocatorError KeyLocator_EnableCache(KeyLocatorState *state);
KeyLocatorError KeyLocator_ClearCache(KeyLocatorState *state);
/* NUL-terminated; the length does not count the NUL.  The caller zeroes
 * and frees the text: it holds every key, wrapped. */
KeyLocatorError KeyLocator_ExportCache(KeyLocatorState *state, char **text, size_t *length);
KeyLocatorError KeyLocator_ImportCache(KeyLocatorState *state, const char *text, size_t length);
/* Entries held now (0 while the cache is off). */
uint32_t KeyLocator_GetCacheCount(KeyLocatorState *state);
