/*
 * vmhsKeyLocator.h --
 *
 *    Key-locator states of the host services and the key cache a managed
 *    machine publishes as "keyLocatorCache" below its root.
 */
#pragma once

#include "keyLocator.h"
#include "vmhsInt.h"

struct CryptoKey;
struct KeySafeUserRing;
struct DiskLibEncryptionInfo;

/* Answers the locator kinds that need outside help; on this platform it
 * never supplies a key, and names the missing source in the machine's
 * record (`clientData`, or NULL). */
bool VMHSKeyLocatorCallback(KeyLocatorState *state, void *clientData,
                            const KeyLocatorIndirect *indirect, uint8_t **bytes,
                            size_t *length);
/* A state with the callback above and its cache switched on. */
VmdbResult VMHSKeyStateCreate(void *clientData, KeyLocatorState **out);
/* A state primed with the cache published at `vmRoot`; -1 for a damaged
 * cache text (and no state). */
VmdbResult VMHSCryptoGetLocatorState(VmdbCtx *ctx, const char *vmRoot, KeyLocatorState **out);
/* Writes the machine's key cache as "keyLocatorCache" below its root. */
VmdbResult VMHSCryptoPublishKeyCache(VmdbCtx *ctx, VMHSVM *vm);
/* A key text as a key and a ring holding it; each output may be NULL. */
bool VMHSCryptoImportKey(const char *keyText, struct CryptoKey **key,
                         struct KeySafeUserRing **ring);
/* The key of a managed machine's disk from its present IDE or SCSI
 * device naming the file (NULL key and ring for a disk without a key);
 * -1 when no device holds it, -55 for a path that cannot be made full. */
VmdbResult VMHSCryptoGetDiskKey(VmdbCtx *ctx, const char *diskPath, const char *vmRoot,
                                struct CryptoKey **key, struct KeySafeUserRing **ring);
/* Encryption parameters of a new disk of the machine, from its
 * "cryptoState": nothing for none; otherwise a record holding a fresh
 * AES-128 data key, the key and a ring holding it. */
VmdbResult VMHSCryptoNewDiskParams(VmdbCtx *ctx, const char *vmRoot, bool *encrypted,
                                   bool *needsKey, struct DiskLibEncryptionInfo **info,
                                   struct CryptoKey **key, struct KeySafeUserRing **ring);
