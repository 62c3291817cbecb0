/*
 * crypto.h --
 *
 *    The crypto library's common ground: its result codes, the fixed
 *    registries of ciphers, hashes and keyed hashes (looked up by their
 *    exact, case-sensitive names, because the names are written into stored
 *    keys, wrapped data, key safes and disk descriptors), the process-wide
 *    random byte source, and the zeroing routine used on every buffer that
 *    held secret material before it is freed.
 *
 *    Every operation of the library returns a CryptoError; 0 is success and
 *    a failing call clears its outputs.  The registries are constant tables
 *    compiled in; nothing registers an algorithm at run time.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef enum CryptoError {
   CRYPTO_ERROR_SUCCESS = 0,
   CRYPTO_ERROR_OPERATION_FAILED = 1,
   CRYPTO_ERROR_UNKNOWN_ALGORITHM = 2,
   CRYPTO_ERROR_BAD_BUFFER_SIZE = 3,
   CRYPTO_ERROR_INVALID_OPERATION = 4,
   CRYPTO_ERROR_RANDOM_DEVICE = 5,
   CRYPTO_ERROR_NOMEM = 6,
   CRYPTO_ERROR_NEED_PASSWORD = 7,
   CRYPTO_ERROR_BAD_PASSWORD = 8,
   CRYPTO_ERROR_IOERROR = 9,
   CRYPTO_ERROR_UNKNOWN_ERROR = 10,
   CRYPTO_ERROR_NAME_NOT_FOUND = 11,
   CRYPTO_ERROR_NO_CRYPTO = 12,
} CryptoError;

/*
 * The localisable message of a code ("@&!*@*@(msg.crypto.badPass)Wrong
 * password supplied"); codes past the table share one "unknown" message.
 */
const char *CryptoError_ToMsgString(CryptoError error);
/* The same message without its marker and identifier: English text only. */
const char *CryptoError_ToString(CryptoError error);
