/*
 * keySafe.h --
 *
 *    Key safes: one data key sealed once for each of several users, each
 *    copy under that user's own key, so that any one user can open it.
 *
 *    Every operation returns a KeySafeError; 0 is success and a failing call
 *    clears its outputs.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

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
} KeySafeError;

/* The localisable message of a code; codes past the table share one. */
const char *KeySafeError_ToMsgString(KeySafeError error);
/* The same message without its marker and identifier: English text only. */
const char *KeySafeError_ToString(KeySafeError error);
