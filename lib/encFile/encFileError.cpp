/*
 * encFileError.cpp --
 *
 *    Texts of the encrypted data file's own result codes; the file layer
 *    speaks for the codes it owns.
 */

#include "encFile.h"
#include "msg.h"

/* Codes from ENCFILE_BAD_MAGIC on, in order. */
static const char *const kErrors[] = {
   MSG_MAGIC "msg.encfile.badMagic)Encrypted data file signature bytes missing.",
   MSG_MAGIC "msg.encfile.badversion)Unsupported encrypted file version.",
   MSG_MAGIC "msg.encfile.badmac)Message authentication code mismatch.",
   MSG_MAGIC "msg.encfile.nomem)Memory exhausted.",
   MSG_MAGIC "msg.encfile.corrupt)Encrypted data file corrupt.",
   MSG_MAGIC "msg.encfile.crypto)Cryptographic operation failed.",
   MSG_MAGIC "msg.encfile.needkey)Cannot open encrypted file without key.",
};
static_assert(sizeof kErrors / sizeof kErrors[0] == ENCFILE_NEED_KEY - ENCFILE_BAD_MAGIC + 1,
              "one text per code");

const char *
EncFile_Err2MsgString(EncFileError error)
{
   if (error >= ENCFILE_BAD_MAGIC && error <= ENCFILE_NEED_KEY) {
      return kErrors[error - ENCFILE_BAD_MAGIC];
   }
   return FileIO_ErrorText((FileIOResult)error);
}

const char *
EncFile_Err2String(EncFileError error)
{
   return Msg_StripMSGID(EncFile_Err2MsgString(error));
}
