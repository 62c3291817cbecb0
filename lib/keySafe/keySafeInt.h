/*
 * keySafeInt.h --
 *
 *    The safe and ring records, shared by the module's files.
 */
#pragma once

#include "cryptoPass2Key.h"
#include "keySafe.h"

struct KeySafe {
   KeyLocator *locator;        // a "list" of "pair" locators
   uint8_t *data;              // the secret while unlocked, else NULL
   size_t length;
};

struct KeySafeUserKey {
   KeySafeUserKey *next;
   KeyLocator *locator;
   CryptoKey *key;
   char *password;             // entries made from a password only
};

struct KeySafeUserRing {
   uint32_t count;
   KeySafeUserKey *first;
   KeySafeUserKey *last;
};

/* A copy of `bytes` in a block of its own (at least one byte). */
uint8_t *KeySafeCopyBytes(const uint8_t *bytes, size_t length);
/*
 * A failed call's result under its round budget: 11 when a derivation was
 * refused for want of rounds (whatever code that failure surfaced as).
 */
KeySafeError KeySafeBudgetResult(const CryptoRoundBudget *budget, KeySafeError err);
