/*
 * keySafeError.cpp --
 *
 *    Texts of the key safe's result codes.
 */

#include "keySafe.h"
#include "msg.h"

/* Indexed by code; each row repeats its code so that a misplaced row shows. */
static const MsgCodeRow kErrors[] = {
   {KEYSAFE_ERROR_SUCCESS, MSG_MAGIC "msg.keysafe.success)The operation completed successfully"},
   {KEYSAFE_ERROR_NOMEM, MSG_MAGIC "msg.keysafe.mem)Memory exhausted"},
   {KEYSAFE_ERROR_CRYPTO_ERROR, MSG_MAGIC "msg.keysafe.failed)Cryptography failed"},
   {KEYSAFE_ERROR_NEED_KEY, MSG_MAGIC "msg.keysafe.needKey)Required key was not supplied"},
   {KEYSAFE_ERROR_BAD_FORMAT, MSG_MAGIC "msg.keysafe.badFormat)Import data format not recognized"},
   {KEYSAFE_ERROR_UNKNOWN_ERROR, MSG_MAGIC "msg.keysafe.unknown)Unknown error"},
   {KEYSAFE_ERROR_LOCKED, MSG_MAGIC "msg.keysafe.locked)Operation not valid on locked key safe"},
   {KEYSAFE_ERROR_NO_LOCATORS, MSG_MAGIC "msg.keysafe.empty)Key safe contains no locators"},
   {KEYSAFE_ERROR_IOERROR, MSG_MAGIC "msg.keysafe.io)I/O error"},
   {KEYSAFE_ERROR_LOCATOR_ERROR, MSG_MAGIC "msg.keysafe.locator)Key locator error"},
   {KEYSAFE_ERROR_BAD_PARAMETER, MSG_MAGIC "msg.keysafe.param)Bad parameter"},
   {KEYSAFE_ERROR_TOO_MUCH_WORK,
    MSG_MAGIC "msg.keysafe.tooMuchWork)Key derivation work past the limit of one call"},
};

// The fallback passed along for a code without a row. It has the same form as the rows, so
// stripping the id works on it too.
static const char kUnknown[] = MSG_MAGIC "msg.keysafe.inval)Unknown KeySafe error";

// Returns the text with its message id still in front. The row count is taken from the array
// itself, so a new row needs no change here.
const char *
KeySafeError_ToMsgString(KeySafeError error)
{
   return Msg_CodeText(kErrors, sizeof kErrors / sizeof kErrors[0], error, kUnknown);
}

// Returns the plain text for a reader: for KEYSAFE_ERROR_NOMEM the id part ending in
// "msg.keysafe.mem)" is dropped and "Memory exhausted" is left.
const char *
KeySafeError_ToString(KeySafeError error)
{
   return Msg_StripMSGID(KeySafeError_ToMsgString(error));
}
