/*
 * keySafe.h --
 *
 *    Key safes: one secret (in practice a data key's text) sealed once for
 *    each of several users, each copy under that user's own key, so that
 *    any one user can open it.
 *
 *    A safe is a "list" key locator (keyLocator.h) whose elements are
 *    "pair" locators, newest first: each pair's inner locator says how that
 *    user's key is found again, and its sealed data is the secret sealed
 *    under that key with "HMAC-SHA-1".  The safe's text is the list's
 *    locator text and no more.  A safe made here holds its secret
 *    (unlocked); one read from text is locked until KeySafe_Unlock.
 *
 *    A user key ring lists (locator, key) entries in insertion order; an
 *    entry made from a password also keeps the password, which is never
 *    written.  A "rawkey" locator never enters a ring (a "null" one stands
 *    for it), so a key never travels into a safe's text.  Ring text: a
 *    crypto dictionary "userkey0=<Base64 entry>:...:numkeys=<n>", each
 *    entry "locator=<Base64 of the locator text with its NUL>:key=<Base64
 *    of the key wrapped under the ring-export password>".  That password is
 *    the setting "keySafe.ringExportPassword"; its default is the one
 *    stored rings were written with.
 *
 *    Importing or unlocking a safe and importing a ring unwrap or derive
 *    keys with the rounds the text asks for, as often as it asks; each such
 *    call spends at most one round budget (cryptoPass2Key.h,
 *    "crypto.pass2key.maxTotalRounds") and fails with 11 past it, leaving
 *    the safe locked, the ring unmade and the locator state's cache as it
 *    was.
 *
 *    Safes and rings have no lock and belong to one caller at a time.
 *    Every operation returns a KeySafeError; 0 is success and a failing call
 *    clears its outputs.  The secret is zeroed before it is freed.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cryptoKey.h"
#include "keyLocator.h"

typedef enum KeySafeError {
   KEYSAFE_ERROR_SUCCESS = 0,
   KEYSAFE_ERROR_NOMEM = 1,
   KEYSAFE_ERROR_CRYPTO_ERROR = 2,
   KEYSAFE_ERROR_NEED_KEY = 3,
   KEYSAFE_ERROR_BAD_FORMAT = 4,
   KEYSAFE_ERROR_UNKNOWN_ERROR = 5,
   KEYSAFE_ERROR_LOCKED = 6,
   KEYSAFE_ERROR_NO_LOCATORS = 7,
   KEYSAFE_ERROR_IOERROR = 8,
   KEYSAFE_ERROR_LOCATOR_ERROR = 9,
   KEYSAFE_ERROR_BAD_PARAMETER = 10,
   KEYSAFE_ERROR_TOO_MUCH_WORK = 11,    /* past the call's key derivation budget */
} KeySafeError;

/* The localisable message of a code; codes past the table share one. */
const char *KeySafeError_ToMsgString(KeySafeError error);
/* The same message without its marker and identifier: English text only. */
const char *KeySafeError_ToString(KeySafeError error);

#define KEYSAFE_DEFAULT_RING_PASSWORD "{9C6A1B7E-5281-4e26-9D1C-7E05A3B8C2F4}"

typedef struct KeySafe KeySafe;
typedef struct KeySafeUserRing KeySafeUserRing;

/* A new unlocked safe holding a copy of the data, sealed for each ring
 * entry (`ring` may be NULL). */
KeySafeError KeySafe_Create(KeySafeUserRing *ring, const uint8_t *data, size_t length,
                            KeySafe **safe);
/*
 * Makes a safe around a data key's plain text: `*key` when set, else a new
 * "AES-128" key handed out through `key`.  `safe` and `text` are optional
 * (one is needed); the text is the safe's export.  On failure a key made
 * here is freed and *key cleared.
 */
KeySafeError KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **key, KeySafe **safe, char **text,
                          size_t *length);
/* A locked safe from its text. */
KeySafeError KeySafe_Import(const char *text, size_t length, KeySafe **safe);
/* NUL-terminated; the length does not count the NUL. */
KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *length);
/* `state` and `ring` may each be NULL, not both.  0, 3 (no key opened it),
 * 7 (no pairs) or 11 (the budget ran out first). */
KeySafeError KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe, KeySafeUserRing *ring);
/* Import, unlock and (with `key`) import the secret as a key; `safe` and
 * `key` are optional, one is needed. */
KeySafeError KeySafe_ImportAndUnlock(KeyLocatorState *state, const char *text, size_t length,
                                     KeySafeUserRing *ring, KeySafe **safe, CryptoKey **key);
/* The safe's own bytes; 6 when locked. */
KeySafeError KeySafe_GetData(const KeySafe *safe, const uint8_t **data, size_t *length);
void KeySafe_Lock(KeySafe *safe);
bool KeySafe_IsLocked(const KeySafe *safe);
/* Seals the secret for every ring entry, in front of the existing pairs. */
KeySafeError KeySafe_AddUserRing(KeySafe *safe, KeySafeUserRing *ring);
/* A ring of the pairs' inner locators the state can resolve, with their keys. */
KeySafeError KeySafe_GetUserRing(const KeySafe *safe, KeyLocatorState *state,
                                 KeySafeUserRing **ring);
const KeyLocator *KeySafe_GetLocator(const KeySafe *safe);
KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **copy);
/* NULL allowed. */
void KeySafe_Destroy(KeySafe *safe);

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring);
/* NULL allowed. */
void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
/* Appends a copy of the locator ("null" for a "rawkey") and a key reference. */
KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, const KeyLocator *locator,
                                    CryptoKey *key);
/* The key under a "null" locator. */
KeySafeError KeySafeUserRing_AddLocator(KeySafeUserRing *ring, CryptoKey *key);
/* A fresh "phrase" locator, the key it gives for `password`, and the password. */
KeySafeError KeySafeUserRing_AddPassword(KeySafeUserRing *ring, const char *password);
KeySafeError KeySafeUserRing_AddPasswordEx(KeySafeUserRing *ring, const char *password,
                                           KeyLocatorState *state);
bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring);
uint32_t KeySafeUserRing_GetCount(const KeySafeUserRing *ring);
/* A new reference; 10 for an index outside 0..count-1. */
KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, uint32_t index,
                                    CryptoKey **key);
/* Copies carry no password texts. */
KeySafeError KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **copy);
/* On failure the entries added so far stay. */
KeySafeError KeySafeUserRing_Append(KeySafeUserRing *ring, const KeySafeUserRing *other);
/* NUL-terminated; the length does not count the NUL.  The caller zeroes
 * and frees it. */
KeySafeError KeySafeUserRing_Export(const KeySafeUserRing *ring, char **text, size_t *length);
KeySafeError KeySafeUserRing_Import(const char *text, size_t length, KeySafeUserRing **ring);
