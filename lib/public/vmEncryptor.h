/*
 * vmEncryptor.h --
 *
 *    A machine's crypto state and the operations that change it: its disks,
 *    its ancillary files and its configuration re-encrypted in a fixed
 *    order, new data keys for all of them, new users, a new password.
 *
 *    The state lives in the configuration key "cryptoState": one word, read
 *    ignoring case.
 *
 *        0 "none"                 plain (also an absent key, or any unknown word)
 *        1 "encrypted"            only the users of its key ring open it
 *        2 "obfuscated"           sealed under a key every host holds
 *        3 "encryptedObfuscated"  both
 *
 *    Keys kept in the configuration: "<name>.key" holds the export text of
 *    a data key (no password) for a disk's device name ("ide0:0",
 *    "scsi1:3") and for "ancillaryFiles".  While a change is under way the
 *    key it replaces stays beside it as "<name>.oldKey": new keys are
 *    written (and the file synced) before the files they protect are
 *    replaced, and the old ones go only in a later write, so that a crash
 *    at any point leaves every file readable with the keys the
 *    configuration names.  VMEncryptor_GetDataFileKey hands out a ring
 *    holding both.
 *
 *    The saved configuration ("<config>.sav"), when it exists, is treated
 *    like the configuration.  Ancillary files: the non-volatile memory file
 *    ("nvram", default "nvram") and that name with ".sav", and the
 *    configuration's name with its extension replaced by "rkss", "rksn",
 *    "png" and "png.sav"; processed in the reverse order, those that exist.
 *
 *    The operations run on the caller's thread, lock nothing and expect the
 *    machine not to be running and the disk library to be started.  A
 *    disk's commit that stopped part way is finished by the disk library
 *    (DiskLib_ReencryptRecover, also run by the next re-encryption of that
 *    disk).  Every failure is logged and returned.
 */
#pragma once

#include <stdbool.h>

#include "cryptoKey.h"
#include "dictionary.h"
#include "keyLocator.h"
#include "keySafe.h"

typedef enum VMEncryptorCryptoState : int {   /* fixed type: an unknown code converts without undefined behaviour */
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
/*
 * Whether an item of `kind` (0 to 7) is protected in `state`: kind 1 when
 * obfuscated, kind 3 when encrypted, any other when either; never above 7.
 */
bool VMEncryptor_IsProtected(VMEncryptorCryptoState state, int kind);

typedef enum VMEncryptorError {
   VMENCRYPTOR_SUCCESS = 0,
   VMENCRYPTOR_NOMEM = 1,
   VMENCRYPTOR_UNKNOWN = 2,
   VMENCRYPTOR_DICTIONARY = 3,
   VMENCRYPTOR_KEYLOCATOR = 4,
   VMENCRYPTOR_KEYSAFE = 5,
   VMENCRYPTOR_FILEIO = 6,
   VMENCRYPTOR_UNRECOVERABLE = 7,
   VMENCRYPTOR_NOT_ENCRYPTED = 8,
   VMENCRYPTOR_BAD_PARAMETER = 9,
   VMENCRYPTOR_CRYPTO = 10,
   VMENCRYPTOR_DISKLIB = 11,
   VMENCRYPTOR_NEED_AUTH_KEYS = 12,
   VMENCRYPTOR_CANCELLED = 13,
   VMENCRYPTOR_NO_PASSWORD = 14,
   VMENCRYPTOR_HAS_CHECKPOINT = 15,
   VMENCRYPTOR_NOT_PRIVATE_KEY = 16,
   VMENCRYPTOR_KEY_DOES_NOT_WORK = 17,
   VMENCRYPTOR_CANNOT_UNLOCK = 18,
} VMEncryptorError;

/* Plain English; "Unknown VMEncryptor error." above 18. */
const char *VMEncryptor_Err2String(VMEncryptorError code);

/* percent 0-100; false cancels the disk re-encryption under way. */
typedef bool (*VMEncryptorProgressFunc)(void *data, int percent);

/*
 * Credentials: `state` (asks for passwords) and/or `ring` unlock the
 * configuration; either may be NULL.
 */
/* Moves the machine to newState; newRing (the users afterwards) is required for 1. */
VMEncryptorError VMEncryptor_SetVMCryptoState(const char *config, VMEncryptorCryptoState newState,
                                              KeyLocatorState *state, KeySafeUserRing *ring,
                                              KeySafeUserRing *newRing,
                                              VMEncryptorProgressFunc progress,
                                              void *progressData);
/* New data keys for every disk, ancillary file and the configuration; the same users. */
VMEncryptorError VMEncryptor_ReencryptVM(const char *config, KeyLocatorState *state,
                                         KeySafeUserRing *ring, VMEncryptorProgressFunc progress,
                                         void *progressData);
/* Reseals the configurations for newRing; NULL makes them plain (refused when encrypted). */
VMEncryptorError VMEncryptor_SetAuthenticationKeys(const char *config, KeyLocatorState *state,
                                                   KeySafeUserRing *ring,
                                                   KeySafeUserRing *newRing);
/* Replaces the existing password entry (14 when there is none). */
VMEncryptorError VMEncryptor_ChangePassword(const char *config, KeyLocatorState *state,
                                            KeySafeUserRing *ring, const char *password);
/* Replaces the password with the recovery private key in keyFile. */
VMEncryptorError VMEncryptor_ResetPassword(const char *config, const char *keyFile,
                                           const char *keyFilePassword, const char *password);
/* Seals one configuration file under the obfuscation key, or makes it plain. */
VMEncryptorError VMEncryptor_SetConfigObfuscation(const char *config,
                                                  CryptoKey *obfuscationKey, bool obfuscate);

/*
 * The key stored for `name` ("<name>.key") and a ring holding it (and the
 * key it replaces, while one is kept).  Either output may be NULL, not
 * both (9).  An absent or unreadable entry gives 0 and no key.
 */
VMEncryptorError VMEncryptor_GetDataFileKey(Dictionary *dict, const char *name, CryptoKey **key,
                                            KeySafeUserRing **ring);
/* A new "AES-128" key and a ring holding it; either output may be NULL, not both. */
VMEncryptorError VMEncryptor_NewDataKey(CryptoKey **key, KeySafeUserRing **ring);
