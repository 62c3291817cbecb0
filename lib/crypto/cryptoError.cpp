/*
 * cryptoError.cpp --
 *
 *    Texts of the crypto library's result codes.
 */

#include "crypto.h"
#include "msg.h"

/* Indexed by code; each row repeats its code so that a misplaced row shows. */
static const MsgCodeRow kErrors[] = {
   {CRYPTO_ERROR_SUCCESS, MSG_MAGIC "msg.crypto.success)The operation completed successfully"},
   {CRYPTO_ERROR_OPERATION_FAILED, MSG_MAGIC "msg.crypto.failed)Cryptographic operation failed"},
   {CRYPTO_ERROR_UNKNOWN_ALGORITHM, MSG_MAGIC "msg.crypto.algorithm)The specified algorithm is unknown"},
   {CRYPTO_ERROR_BAD_BUFFER_SIZE, MSG_MAGIC "msg.crypto.buffer)Input or output buffer invalid size"},
   {CRYPTO_ERROR_INVALID_OPERATION, MSG_MAGIC "msg.crypto.invalid)Invalid operation"},
   {CRYPTO_ERROR_RANDOM_DEVICE, MSG_MAGIC "msg.crypto.random)I/O error obtaining random bytes"},
   {CRYPTO_ERROR_NOMEM, MSG_MAGIC "msg.crypto.mem)Memory exhausted"},
   {CRYPTO_ERROR_NEED_PASSWORD, MSG_MAGIC "msg.crypto.password)Password required for operation"},
   {CRYPTO_ERROR_BAD_PASSWORD, MSG_MAGIC "msg.crypto.badPass)Wrong password supplied"},
   {CRYPTO_ERROR_IOERROR, MSG_MAGIC "msg.crypto.io)I/O error"},
   {CRYPTO_ERROR_UNKNOWN_ERROR, MSG_MAGIC "msg.crypto.unknown)Unknown error"},
   {CRYPTO_ERROR_NAME_NOT_FOUND, MSG_MAGIC "msg.crypto.name)Name not found in dictionary"},
   {CRYPTO_ERROR_NO_CRYPTO, MSG_MAGIC "msg.crypto.noCrypto)Cryptography not supported"},
};

// For codes without a row of their own. Its wording differs from the row of
// CRYPTO_ERROR_UNKNOWN_ERROR, so the two cases can be told apart in a message.
static const char kUnknown[] = MSG_MAGIC "msg.crypto.crypto.unknown)Unknown cryptographic error";

// Keeps the message identifier in front of the text, for callers that pass it on to the message
// functions. The row count is computed from the array, so a new row needs no change here.
const char *
CryptoError_ToMsgString(CryptoError error)
{
   return Msg_CodeText(kErrors, sizeof kErrors / sizeof kErrors[0], error, kUnknown);
}

// The same lookup with the identifier taken off, for plain output: the row "msg.crypto.io)I/O
// error" reads "I/O error".
const char *
CryptoError_ToString(CryptoError error)
{
   return Msg_StripMSGID(CryptoError_ToMsgString(error));
}
