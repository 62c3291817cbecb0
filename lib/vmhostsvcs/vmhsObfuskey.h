/*
 * vmhsObfuskey.h --
 *
 *    The key names the host services' callers use, over the crypto
 *    library's own: a new obfuscation key (a random AES-128 key) and a key
 *    written to a file of its own.
 */
#pragma once

#include <stdbool.h>

#include "crypto.h"
#include "cryptoFile.h"
#include "cryptoKey.h"
#include "obfuskey.h"

static inline bool
Obfuskey_CreateKey(CryptoKey **key)
{
   *key = NULL;
   return Obfuskey_CreateObfuscationKey(key);
}

static inline CryptoError
CryptoFile_WriteKey(const CryptoKey *key, const char *password, const char *path)
{
   return CryptoFile_ExportKey(key, password, path);
}
