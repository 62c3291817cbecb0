/*
 * vmEncryptorState.cpp --
 *
 *    The words of a machine's crypto state.
 */

#include <stddef.h>
#include <strings.h>

#include "vmEncryptor.h"

static const char *const kWords[] = {"none", "encrypted", "obfuscated", "encryptedObfuscated"};

VMEncryptorCryptoState
VMEncryptor_StateFromString(const char *word)
{
   for (unsigned i = 0; word != NULL && i < sizeof kWords / sizeof kWords[0]; i++) {
      if (strcasecmp(word, kWords[i]) == 0) {
         return (VMEncryptorCryptoState)i;
      }
   }
   // NULL and unrecognized words end here too, with the same answer as "none".
   return VMENCRYPTOR_STATE_NONE;
}

const char *
VMEncryptor_StateToString(VMEncryptorCryptoState state)
{
   // The cast makes a negative state a huge number, so one comparison guards both ends of the
   // table.
   return (unsigned)state < sizeof kWords / sizeof kWords[0] ? kWords[state] : "unknown";
}

bool
VMEncryptor_StateHas(VMEncryptorCryptoState state, int question)
{
   bool encrypted = state == VMENCRYPTOR_STATE_ENCRYPTED ||
                    state == VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED;
   bool obfuscated = state == VMENCRYPTOR_STATE_OBFUSCATED ||
                     state == VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED;
   switch (question) {
   case VMENCRYPTOR_HAS_ENCRYPTION:
      return encrypted;
   case VMENCRYPTOR_HAS_OBFUSCATION:
      return obfuscated;
   default:
      return encrypted || obfuscated;
   }
}

bool
VMEncryptor_IsProtected(VMEncryptorCryptoState state, int kind)
{
   // Kinds outside 0 to 7 are never protected; those inside without a case of their own accept
   // either protection.
   if (kind < 0 || kind > 7) {
      return false;
   }
   switch (kind) {
   case 1:
      return VMEncryptor_StateHas(state, VMENCRYPTOR_HAS_OBFUSCATION);
   case 3:
      return VMEncryptor_StateHas(state, VMENCRYPTOR_HAS_ENCRYPTION);
   default:
      return VMEncryptor_StateHas(state, VMENCRYPTOR_HAS_ANY);
   }
}
