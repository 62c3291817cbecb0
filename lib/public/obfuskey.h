/*
 * obfuskey.h --
 *
 *    Obfuscation keys: the AES-128 key that every host of a platform holds,
 *    under which a machine's files can be sealed so that any such host opens
 *    them and no other does, and the one-entry user key ring (a "role"
 *    locator for "obfuscation" and that key) that seals and opens them.
 *
 *    This platform supplies no obfuscation key: getting it, and so the ring,
 *    answers false.  Making a fresh random key (for the host services'
 *    command that creates one) works everywhere.  Every failure leaves the
 *    output NULL.
 */
#pragma once

#include <stdbool.h>

#include "cryptoKey.h"
#include "keySafe.h"

/* A new random "AES-128" key; the caller frees it. */
bool Obfuskey_CreateObfuscationKey(CryptoKey **key);
/* The platform's obfuscation key; `argument` is the platform layer's own. */
bool Obfuskey_GetObfuscationKey(void *argument, CryptoKey **key);
/* A ring holding (role "obfuscation", the platform's key). */
bool Obfuskey_CreateObfuscationRing(void *argument, KeySafeUserRing **ring);
/* A ring holding (role "obfuscation", `key`): the form every platform seals with. */
bool Obfuskey_RingForKey(CryptoKey *key, KeySafeUserRing **ring);
