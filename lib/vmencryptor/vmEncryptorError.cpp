/*
 * vmEncryptorError.cpp --
 *
 *    The texts of the machine encryptor's result codes.
 */

#include "panic.h"
#include "vmEncryptor.h"

namespace {

// Turns a result code into its fixed text by using the code as an index into a constant table.
// Each row also repeats its code, so the lookup can check that table and enumeration still agree.
// The texts are literals and must not be freed.
struct ErrorText {
   VMEncryptorError code;
   const char *text;
};

/* Each row sits at its own code's index. */
const ErrorText kTexts[] = {
   {VMENCRYPTOR_SUCCESS, "The operation completed successfully."},
   {VMENCRYPTOR_NOMEM, "Memory exhausted."},
   {VMENCRYPTOR_UNKNOWN, "Unknown error."},
   {VMENCRYPTOR_DICTIONARY, "Dictionary error."},
   {VMENCRYPTOR_KEYLOCATOR, "Key locator error."},
   {VMENCRYPTOR_KEYSAFE, "Key safe error."},
   {VMENCRYPTOR_FILEIO, "File I/O error."},
   {VMENCRYPTOR_UNRECOVERABLE, "Unrecoverable error, VM may be corrupted."},
   {VMENCRYPTOR_NOT_ENCRYPTED, "VM is not currently encrypted."},
   {VMENCRYPTOR_BAD_PARAMETER, "Bad parameter."},
   {VMENCRYPTOR_CRYPTO, "Crypto error."},
   {VMENCRYPTOR_DISKLIB, "Disklib error."},
   {VMENCRYPTOR_NEED_AUTH_KEYS, "Authentication keys are required."},
   {VMENCRYPTOR_CANCELLED, "Operation cancelled by user."},
   {VMENCRYPTOR_NO_PASSWORD, "VM is not password-protected."},
   {VMENCRYPTOR_HAS_CHECKPOINT, "Cannot encrypt/decrypt/reencrypt a VM with a checkpoint."},
   {VMENCRYPTOR_NOT_PRIVATE_KEY, "Imported key is not a private key."},
   {VMENCRYPTOR_KEY_DOES_NOT_WORK, "Provided key does not work."},
   {VMENCRYPTOR_CANNOT_UNLOCK, "Couldn't unlock the VM."},
};

}  // namespace

const char *
VMEncryptor_Err2String(VMEncryptorError code)
{
   // The unsigned cast lets one comparison catch both ends: with 19 rows, 19 is out of range, and
   // -1 becomes a huge value and is rejected too.
   if ((unsigned)code >= sizeof kTexts / sizeof kTexts[0]) {
      return "Unknown VMEncryptor error.";
   }
   // Stops on a row added or moved out of order, which would otherwise give a wrong text.
   VERIFY(kTexts[code].code == code);
   return kTexts[code].text;
}
