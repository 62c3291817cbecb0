/*
 * legacyCheckRepair.cpp --
 *
 *    The repair of a legacy extent from what its check found: invalid
 *    table entries and directory entries are cleared, a hole after the
 *    last grain is cut off.  Also the reads and the dump both share.
 */

#include <stdlib.h>
#include <string.h>

#include "legacyCheckInt.h"
#include "panic.h"
#include "runtimeHooks.h"

// Repairs a legacy extent from the records an earlier check left in LegacyCheckState, and holds
// the directory and table reads that the repair and the dump use. The repair first compares the
// file with the check's snapshot, then walks the invalid records: grain entries are zeroed and
// written back a table at a time, directory entries are zeroed in st->directory and written once
// after the walk. Cutting the tail comes last, so that the table and directory writes precede it.
// A record's cleared flag keeps it from being handled twice.
uint32_t
LegacyCheckDirectorySectors(const COWDiskHeader *h)
{
   // Widened to 64 bits before the multiplication, then rounded up to whole sectors: with 512-byte
   // sectors, 128 entries fill 1 sector and 129 entries (516 bytes) need 2.
   return (uint32_t)(((uint64_t)h->numRootEntries * 4 + DISKLIB_SECTOR_SIZE - 1) /
                     DISKLIB_SECTOR_SIZE);
}

DiskLibError
LegacyCheckReadDirectory(LegacyCheckExtent *ext, uint32_t **directory)
{
   *directory = NULL;
   // Reads whole sectors, so the buffer may hold more than numRootEntries values; on success the
   // caller frees it, on failure *directory stays NULL.
   const COWDiskHeader *h = ext->header;
   size_t bytes = (size_t)LegacyCheckDirectorySectors(h) * DISKLIB_SECTOR_SIZE;
   /* An empty directory still gets an array, so that callers need no case of their own. */
   uint32_t *buf = static_cast<uint32_t *>(Sparse_AllocAligned(bytes != 0 ? bytes : 4));
   if (bytes != 0) {
      DiskLibError err = Sparse_ReadBytes(
         ext->handle, (uint64_t)h->rootOffset * DISKLIB_SECTOR_SIZE, buf, bytes);
      if (DISKLIB_FAILED(err)) {
         free(buf);
         return err;
      }
   }
   *directory = buf;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
LegacyCheckReadTable(LegacyCheckExtent *ext, uint32_t sector, uint32_t *gt)
{
   // The sector is a directory entry's value, and gt must have room for LEGACYCHK_TABLE_BYTES.
   return Sparse_ReadBytes(ext->handle, (uint64_t)sector * DISKLIB_SECTOR_SIZE, gt,
                           LEGACYCHK_TABLE_BYTES);
}

DiskLibError
LegacyCheckWriteTable(LegacyCheckExtent *ext, uint32_t sector, const uint32_t *gt)
{
   return Sparse_WriteBytes(ext->handle, (uint64_t)sector * DISKLIB_SECTOR_SIZE, gt,
                            LEGACYCHK_TABLE_BYTES);
}

void
LegacyCheckDumpExtent(LegacyCheckExtent *ext)
{
   const COWDiskHeader *h = ext->header;
   SparseUtil_DumpLegacyHeader(ext->fileName, h);
   // The entry count sizes the directory read below, so a header with an excessive count gets only
   // its own fields dumped.
   if (h->numRootEntries > LEGACYCHK_MAX_ROOT_ENTRIES) {
      return;
   }
   uint32_t *gd = NULL;
   if (DISKLIB_FAILED(LegacyCheckReadDirectory(ext, &gd))) {
      Log("DISKLIB-LEGCHK:  Unable to read the grain directory.\n");
      return;
   }
   SparseUtil_DumpGD(gd, h->numRootEntries);
   uint32_t *gt = static_cast<uint32_t *>(Sparse_AllocAligned(LEGACYCHK_TABLE_BYTES));
   for (uint32_t i = 0; i < h->numRootEntries; i++) {
      if (gd[i] == 0) {
         continue;
      }
      // A table that cannot be read costs only its own dump; the buffer is reused for the next
      // one.
      if (DISKLIB_FAILED(LegacyCheckReadTable(ext, gd[i], gt))) {
         Log("DISKLIB-LEGCHK:  Unable to read GT %u!\n", i);
         continue;
      }
      SparseUtil_DumpGT(i, gd[i], gt, COWDISK_GTES_PER_GT);
   }
   free(gt);
   free(gd);
}

namespace {

/* The repair trusts the check's sectors: a file that changed since is refused. */
DiskLibError
Unchanged(LegacyCheckExtent *ext, const LegacyCheckState *st)
{
   uint64_t size = 0;
   AIOMgrError ae = AIOMgr_GetSize(ext->handle, &size);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   uint32_t *gd = NULL;
   // The division drops a partial last sector: with 512-byte sectors, 1000 sectors plus 100 bytes
   // still equals a recorded 1000.
   bool same = size / DISKLIB_SECTOR_SIZE == st->fileSectors;
   if (same) {
      DiskLibError err = LegacyCheckReadDirectory(ext, &gd);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      // Only the real entries are compared, not the padding up to the sector end. This has to run
      // before the repair starts zeroing entries in st->directory, or its own edits would count as
      // a change.
      same = memcmp(gd, st->directory, (size_t)ext->header->numRootEntries * 4) == 0;
      free(gd);
   }
   if (!same) {
      Log("DISKLIB-LEGCHK: \"%s\" changed since it was checked; not repaired.\n",
          ext->fileName);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   return DISKLIBERR_SUCCESS;
}

/* Clears the grain record at k and every later one of the same table, in one write. */
DiskLibError
ClearGrains(LegacyCheckExtent *ext, LegacyCheckState *st, uint32_t k, uint32_t *gt)
{
   // The record at k must name a grain entry, not a whole table, since its directory index selects
   // the one table that is read, changed and written here.
   BackmapRecord *first = Backmap_Get(&st->invalid, k);
   uint16_t dir = first->directoryIndex;
   uint32_t tableSector = st->directory[dir];
   DiskLibError err = LegacyCheckReadTable(ext, tableSector, gt);
   if (DISKLIB_FAILED(err)) {
      Warning("DISKLIB-LEGCHK: Unable to read a GT.\n");
      return err;
   }
   // Later records of the same table are taken along: if records 2 and 5 both name directory entry
   // 7, the call for 2 clears both and the caller's loop then skips 5.
   for (uint32_t n = Backmap_Count(&st->invalid); k < n; k++) {
      BackmapRecord *r = Backmap_Get(&st->invalid, k);
      if (!r->invalid || r->cleared || r->tableIndex == BACKMAP_TABLE ||
          r->directoryIndex != dir) {
         continue;
      }
      gt[r->tableIndex] = 0;
      r->cleared = 1;
      Log("DISKLIB-LEGCHK: Clearing GTE [%u] in GT [%u]\n", r->tableIndex, r->directoryIndex);
   }
   err = LegacyCheckWriteTable(ext, tableSector, gt);
   if (DISKLIB_FAILED(err)) {
      Warning("DISKLIB-LEGCHK: Unable to write GT after repairing it.\n");
   }
   return err;
}

}  // namespace

DiskLibError
LegacyChecker_Repair(LegacyCheckExtent *ext, LegacyCheckState *st)
{
   ASSERT(ext != NULL && ext->header != NULL && st != NULL);
   if (!ext->writable) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   /* The disk library refuses unrepairable results before it gets here. */
   if (st->headerCorrupt || st->ambiguousErrors != 0 ||
       (st->unambiguousErrors != 0 && st->holes != 0)) {
      // Errors alone or holes alone get past this test, but not both together: 3 unambiguous
      // errors with no hole go on, 3 errors with 1 hole stop here. A corrupt header or a single
      // ambiguous error is enough to stop.
      Log("DISKLIB-LEGCHK: \"%s\" : refusing to repair an unrepairable extent.\n",
          ext->fileName);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibError err = Unchanged(ext, st);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Not a failure: inner holes stay as they are, while a hole at the end can still be cut below.
   if (st->holes != 0) {
      Log("DISKLIB-LEGCHK: Unable to fix internal holes.  Please run defragment.\n");
   }

   uint32_t *gt = static_cast<uint32_t *>(Sparse_AllocAligned(LEGACYCHK_TABLE_BYTES));
   uint32_t clearedDirectory = 0;
   for (uint32_t k = 0; k < Backmap_Count(&st->invalid) && DISKLIB_SUCCEEDED(err); k++) {
      BackmapRecord *r = Backmap_Get(&st->invalid, k);
      if (!r->invalid || r->cleared) {
         continue;
      }
      if (r->tableIndex != BACKMAP_TABLE) {
         err = ClearGrains(ext, st, k, gt);
         continue;
      }
      // Changes only the copy in memory; the single directory write after the loop brings all such
      // entries to disk.
      st->directory[r->directoryIndex] = 0;
      r->cleared = 1;
      clearedDirectory++;
      Log("DISKLIB-LEGCHK: Clearing GDE [%u]\n", r->directoryIndex);
   }
   free(gt);
   if (DISKLIB_FAILED(err)) {
      return err;
   }

   if (clearedDirectory != 0) {
      Log("DISKLIB-LEGCHK: Repaired %d unambiguous errors in the grain directory.\n",
          (int)clearedDirectory);
      // Whole sectors are written, with the padding the check's array holds behind the last entry.
      size_t bytes = (size_t)st->directorySectors * DISKLIB_SECTOR_SIZE;
      err = Sparse_WriteCopy(ext->handle, (uint64_t)ext->header->rootOffset * DISKLIB_SECTOR_SIZE,
                             st->directory, bytes);
      if (DISKLIB_FAILED(err)) {
         Warning("DISKLIB-LEGCHK: Unable to write grain directory after repairing it.\n");
         return err;
      }
   }

   AIOMgrError ae = AIOMGR_SUCCESS;
   if (st->endHole != 0) {
      /* The tables no longer name the tail once they are durable. */
      ae = AIOMgr_Sync(ext->handle);
      if (ae == AIOMGR_SUCCESS) {
         // Both values are sectors: a file of 1000 with an end hole of 24 is cut to 976.
         ae = AIOMgr_SetSize(ext->handle,
                             (uint64_t)(st->fileSectors - st->endHole) * DISKLIB_SECTOR_SIZE);
      }
      if (ae != AIOMGR_SUCCESS) {
         return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
      }
   }
   // The size is asked of the file again, so freeSector fits whether or not a tail was cut. It is
   // set only in memory here; LegacyExtentRepair takes it over as endSector.
   uint64_t size = 0;
   ae = AIOMgr_GetSize(ext->handle, &size);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   ext->header->freeSector = (uint32_t)(size / DISKLIB_SECTOR_SIZE);
   return DISKLIBERR_SUCCESS;
}
