/*
 * cryptoFile.h --
 *
 *    Key files: one key in a file of its own, as the text of
 *    CryptoKey_Export (password-wrapped when a password is given) followed
 *    by one line feed.  A key file is replaced whole (a crash leaves the old
 *    one or the new one) and always has mode 0600, whatever mode an older
 *    file at the path had.
 */
#pragma once

#include "crypto.h"
#include "cryptoKey.h"

/* 9 when the file cannot be written; `password` may be NULL. */
CryptoError CryptoFile_ExportKey(const CryptoKey *key, const char *password, const char *path);
/*
 * 9 when the file cannot be read or is too large for a key text, else
 * CryptoKey_ImportAny's result (1 also for a missing or wrong password).  *key is
 * NULL on failure; the caller frees a key it gets.
 */
CryptoError CryptoFile_ImportKey(const char *path, const char *password, CryptoKey **key);
