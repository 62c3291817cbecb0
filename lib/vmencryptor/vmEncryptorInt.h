/*
 * vmEncryptorInt.h --
 *
 *    What the files of the machine encryptor share: the configuration and
 *    its saved copy as one unit, the data keys kept in them, and the two
 *    phases of the disks' re-encryption.
 */
#pragma once

#include "diskLib.h"
#include "vmEncryptor.h"

/* The configuration and, when it exists, the saved one. */
typedef struct VMEncryptorConfigs {
   char *path;
   char *savedPath;
   Dictionary *config;
   Dictionary *saved;   /* NULL when there is no saved configuration */
} VMEncryptorConfigs;

/* Loads and unlocks `path` into *dict (made here); false leaves *dict NULL. */
bool VMEncryptorLoad(const char *path, KeyLocatorState *state, KeySafeUserRing *ring,
                     Dictionary **dict);
/* The saved configuration's path and whether it exists. */
bool VMEncryptorSavedExists(VMEncryptorConfigs *configs);
void VMEncryptorConfigsFree(VMEncryptorConfigs *configs);
/* Writes the configuration, then the saved one; false at the first failure. */
bool VMEncryptorWriteConfigs(VMEncryptorConfigs *configs);
VMEncryptorCryptoState VMEncryptorGetState(Dictionary *dict);

/* "<name><suffix>" set to the key's export text; 10 when the export fails. */
VMEncryptorError VMEncryptorStoreKey(Dictionary *dict, const char *name, const char *suffix,
                                     CryptoKey *key);
/* Drops every "<name>.oldKey": the configuration written next names only new keys. */
void VMEncryptorDropOldKeys(Dictionary *dict);
#define VMENCRYPTOR_KEY_SUFFIX ".key"
#define VMENCRYPTOR_OLDKEY_SUFFIX ".oldKey"

/* The disks of a machine being re-encrypted. */
typedef struct VMEncryptorDisks VMEncryptorDisks;
/*
 * Collects the hard disks of both configurations and writes a
 * re-encrypted copy of each (redo log first); on failure every copy is
 * thrown away and *disks is NULL.
 */
VMEncryptorError VMEncryptorStartDisks(VMEncryptorConfigs *configs, bool encrypt, bool protect,
                                       VMEncryptorProgressFunc progress, void *progressData,
                                       VMEncryptorDisks **disks);
/* Puts each copy in place, keys recorded first; frees the table. */
VMEncryptorError VMEncryptorCommitDisks(VMEncryptorConfigs *configs, VMEncryptorDisks *disks);

/* Rekeys the ancillary files, under a new key when asked. */
VMEncryptorError VMEncryptorRekeyAncillary(VMEncryptorConfigs *configs, bool newKey);
