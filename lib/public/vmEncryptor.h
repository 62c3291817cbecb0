/*
 * vmEncryptor.h --
 *
 *    A machine's crypto state, as its configuration keeps it in the key
 *    "cryptoState": one word, read ignoring case.
 *
 *        0 "none"                 plain (also an absent key, or any unknown word)
 *        1 "encrypted"            only the users of its key ring open it
 *        2 "obfuscated"           sealed under a key every host holds
 *        3 "encryptedObfuscated"  both
 */
#pragma once

#include <stdbool.h>

typedef enum VMEncryptorCryptoState {
   VMENCRYPTOR_STATE_NONE = 0,
   VMENCRYPTOR_STATE_ENCRYPTED = 1,
   VMENCRYPTOR_STATE_OBFUSCATED = 2,
   VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED = 3,
} VMEncryptorCryptoState;

/* Questions of VMEncryptor_StateHas. */
#define VMENCRYPTOR_HAS_OBFUSCATION 1
#define VMENCRYPTOR_HAS_ANY 2
#define VMENCRYPTOR_HAS_ENCRYPTION 3

/* The state of a "cryptoState" word; NULL reads "none". */
VMEncryptorCryptoState VMEncryptor_StateFromString(const char *word);
/* The word of a state; "unknown" outside 0 to 3. */
const char *VMEncryptor_StateToString(VMEncryptorCryptoState state);
/* Encryption (question 3), obfuscation (1), or either (any other). */
bool VMEncryptor_StateHas(VMEncryptorCryptoState state, int question);
