/*
 * diskLibApiInt.h --
 *
 *    What the files of the public operations share.
 */
#pragma once

#include "diskLib.h"
#include "diskLibChain.h"
#include "diskLibCreate.h"

/*
 * Opens `fileName` with `openFlags`, hands the chain's information to
 * `fn` and closes the disk again; the information is freed afterwards.
 * The open's, the information's or fn's error is returned, in that order.
 */
typedef DiskLibError (*DiskLibChainInfoFunc)(DiskLibHandle handle, DiskLibChainInfo *info,
                                             void *data);
DiskLibError DiskLibWithChainInfo(const char *fileName, uint32_t openFlags,
                                  KeySafeUserRing *keyRing, DiskLibChainInfoFunc fn, void *data);

/* Writes the three geometry keys (or the BIOS ones) through `set`, stopping at a failure. */
typedef struct DiskGeometry DiskGeometry;
typedef DiskLibError (*DiskLibDBSetFunc)(void *target, const char *key, const char *value);
DiskLibError DiskLibSetGeometryWith(DiskLibDBSetFunc set, void *target,
                                    const DiskGeometry *geometry, bool isBios);

/*
 * The files of a new child link of a child create type, without geometry
 * or stamp: the caller makes it its parent's child.  The encryption
 * record, when it asks for encryption, is ready (cipher, ring, key list).
 */
DiskLibError DiskLibCreateChildFiles(DiskLibCreateParam *params);
