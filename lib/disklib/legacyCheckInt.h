/*
 * legacyCheckInt.h --
 *
 *    What the check and the repair of legacy extents share: the reads of
 *    the root directory and of one table, and the dump of the extent.
 */
#pragma once

#include <stdint.h>

#include "diskLibLegacy.h"

#define LEGACYCHK_TABLE_BYTES (COWDISK_GTES_PER_GT * 4u)

/* ceil(numRootEntries * 4 / 512). */
uint32_t LegacyCheckDirectorySectors(const COWDiskHeader *header);
/* The root (numRootEntries entries, whole sectors read) into a new aligned array. */
DiskLibError LegacyCheckReadDirectory(LegacyCheckExtent *extent, uint32_t **directory);
/* One table of 512 entries at `sector` into `gt` (aligned, LEGACYCHK_TABLE_BYTES). */
DiskLibError LegacyCheckReadTable(LegacyCheckExtent *extent, uint32_t sector, uint32_t *gt);
DiskLibError LegacyCheckWriteTable(LegacyCheckExtent *extent, uint32_t sector,
                                   const uint32_t *gt);
/* The header, the directory and every table it names, to the log. */
void LegacyCheckDumpExtent(LegacyCheckExtent *extent);
