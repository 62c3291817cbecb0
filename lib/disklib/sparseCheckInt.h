/*
 * sparseCheckInt.h --
 *
 *    What the check, the repair and the dumps of hosted sparse extents
 *    share: the geometry a usable header gives, the walk over every table
 *    and its redundant copy at their pregenerated positions, and the
 *    fingerprint of the metadata that tells the repair whether the file
 *    changed since the check.
 */
#pragma once

#include <openssl/evp.h>
#include <stdint.h>

#include "diskLibCheck.h"

/* Where one extent's metadata lies, from a header the checks accepted. */
typedef struct SparseCheckLayout {
   SparseGeometry geo;
   uint64_t gdOffset;
   uint64_t rgdOffset;
   uint64_t overHead;
   bool redundant;
} SparseCheckLayout;

/* False when the header gives no geometry (a field breaks the format's rules). */
bool SparseCheckLayoutInit(SparseCheckLayout *layout, const SparseExtentHeader *header);

/* Sector of table `i` (or of its redundant copy). */
uint64_t SparseCheckGTSector(const SparseCheckLayout *layout, uint32_t i, bool redundant);

/*
 * Called once per run of consecutive tables: `first` is the index of the
 * run's first table, `count` tables; gt and rgt hold count * numGTEsPerGT
 * entries each.  A non-success result stops the walk and is returned.
 */
typedef DiskLibError (*SparseCheckRunFunc)(void *data, uint32_t first, uint32_t count,
                                           const uint32_t *gt, const uint32_t *rgt);

/*
 * Reads every table and its copy in runs of up to 32 tables (fewer when
 * the tables are large) and hands each run to `fn`.  A failed read is
 * returned with *redundantFailed telling which copy failed.
 */
DiskLibError SparseCheckWalkTables(SparseCheckExtent *extent, const SparseCheckLayout *layout,
                                   SparseCheckRunFunc fn, void *data, bool *redundantFailed);

/*
 * The fingerprint: the file's size, the header, both directories and
 * every table with its copy, hashed in that order.  The check computes it
 * while it reads; the repair reads everything again to compare.
 */
EVP_MD_CTX *SparseCheckHashBegin(uint64_t fileSize, const SparseExtentHeader *header);
void SparseCheckHashAdd(EVP_MD_CTX *ctx, const void *data, size_t length);
void SparseCheckHashEnd(EVP_MD_CTX *ctx, uint8_t out[32]);
/* Reads the metadata as the check did and hashes it; IOMGR on a failed read. */
DiskLibError SparseCheckFingerprint(SparseCheckExtent *extent, const SparseCheckLayout *layout,
                                    uint64_t fileSize, uint8_t out[32]);

/* The directory (or its copy) at its offset, numGTs entries, aligned. */
DiskLibError SparseCheckReadGD(SparseCheckExtent *extent, const SparseCheckLayout *layout,
                               bool redundant, uint32_t **gd);
