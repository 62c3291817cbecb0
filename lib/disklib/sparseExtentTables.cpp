/*
 * sparseExtentTables.cpp --
 *
 *    The grain tables of an open sparse extent: loading them into the
 *    cache, the write policies that decide when a changed table goes to
 *    disk, and the sync that must come first when grains it may name are
 *    not yet durable.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "sparseCacheInt.h"
#include "sparseExtentInt.h"
#include "util.h"

namespace {

/* Tables written in one transfer by a flush. */
const uint32_t kMaxTablesPerWrite = 32;

/* Makes every grain written so far durable before a table may name it. */
DiskLibError
Barrier(SparseExtent *se)
{
   // The count is cleared only after the sync succeeds, so after a failure the next table write
   // tries the sync again and still cannot name a grain that is not durable.
   SparseGrainMeta *m = se->meta;
   if (m->unsyncedGrains == 0) {
      return DISKLIBERR_SUCCESS;
   }
   AIOMgrError ae = AIOMgr_Sync(se->aio);
   if (ae != AIOMGR_SUCCESS) {
      Log("DISKLIB-SPARSE: \"%s\" : failed to sync grains: %s\n", se->fileName,
          AIOMgr_Err2String(ae));
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   m->unsyncedGrains = 0;
   return DISKLIBERR_SUCCESS;
}

// The directory holds the primary table's sector; the redundant copy has no directory of its own
// in the cache, and its sector is derived from that primary entry.
uint64_t
TableSector(const SparseExtent *se, uint32_t index, int copy)
{
   const SparseGrainMeta *m = se->meta;
   uint64_t sector = m->gd[index];
   if (copy == 1) {
      sector = GDCache_RedundantSector(m->sm, m->gd[index]);
   }
   return sector;
}

/* Tables first .. first + count - 1 (back to back on disk) from a copy of the cache. */
DiskLibError
WriteRun(SparseExtent *se, int copy, uint32_t first, uint32_t count)
{
   SparseGrainMeta *m = se->meta;
   DiskLibError err = Barrier(se);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   size_t bytes = (size_t)count * m->gtBytes;
   uint8_t *buf = static_cast<uint8_t *>(Sparse_AllocAligned(bytes));
   for (uint32_t k = 0; k < count; k++) {
      memcpy(buf + (size_t)k * m->gtBytes, GTCacheView(m->gts, first + k), m->gtBytes);
   }
   // Only the first table's sector is looked up, so the caller must pass tables that lie back to
   // back. FlushCopy tests this before it extends a run, and the other callers pass a count of 1.
   err = Sparse_WriteBytes(se->aio, TableSector(se, first, copy) * DISKLIB_SECTOR_SIZE, buf,
                           bytes);
   free(buf);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-SPARSE: \"%s\" : Failed to write %sGT %u. Requested %zu byte(s). %s (%d).\n",
          se->fileName, copy == 1 ? "R" : "", first, bytes, DiskLib_Err2String(err), (int)err);
      return err;
   }
   // Reached only after a successful write, so a failed run leaves its tables dirty for the next
   // flush. The flag is tested because SparseExtentWriteTable may write a table that is already
   // clean, and numDirty must not drop for it.
   SparseDirty *d = &m->copies[copy];
   for (uint32_t k = 0; k < count; k++) {
      if (d->dirty[first + k]) {
         d->dirty[first + k] = 0;
         d->numDirty--;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// numDirty counts tables, not changes: a second change to a dirty table leaves it alone, which
// lets FlushCopy stop its scan once the count reaches zero.
void
MarkDirty(SparseDirty *d, uint32_t index)
{
   if (!d->dirty[index]) {
      d->dirty[index] = 1;
      d->numDirty++;
   }
}

DiskLibError
FlushCopy(SparseExtent *se, int copy)
{
   SparseGrainMeta *m = se->meta;
   SparseDirty *d = &m->copies[copy];
   uint32_t i = 0;
   while (d->numDirty != 0 && i < m->geo.numGTs) {
      if (!d->dirty[i]) {
         i++;
         continue;
      }
      // Gathers neighbouring dirty tables into one transfer. With gtSectors 4 and directory
      // entries 100, 104, 108, 200, all dirty, the first run takes three tables and the second
      // takes the one at 200. A clean table also ends a run.
      uint32_t count = 1;
      while (count < kMaxTablesPerWrite && i + count < m->geo.numGTs && d->dirty[i + count] &&
             m->gd[i + count] == m->gd[i + count - 1] + m->geo.gtSectors) {
         count++;
      }
      DiskLibError err = WriteRun(se, copy, i, count);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      i += count;
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

bool
SparseExtentRedundant(const SparseExtent *se)
{
   return se->hosted != NULL && (se->hosted->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
}

DiskLibError
SparseExtentMetaInit(SparseExtent *se, SparseMeta *sm)
{
   SparseGrainMeta *m = static_cast<SparseGrainMeta *>(Util_SafeCalloc(1, sizeof *m));
   m->sm = sm;
   m->geo = sm->geo;
   m->gtBytes = m->geo.numGTEsPerGT * 4;
   m->gd = sm->gd;
   m->gts = GTCache_Create(&m->geo);
   for (SparseDirty &d : m->copies) {
      // The extra byte keeps the allocation non-empty when the extent has no tables.
      d.dirty = static_cast<uint8_t *>(Util_SafeCalloc(m->geo.numGTs + 1, 1));
   }
   // No table has changed yet; SparseExtentCommitGT tests for this before it uses lastGT as an
   // index.
   m->lastGT = -1;
   se->meta = m;
   // Both headers are borrowed from sm, which is freed with the metadata, so SparseExtentMetaFree
   // clears these pointers too.
   se->hosted = sm->hosted;
   se->legacy = sm->legacy;
   SparseExtentSetPolicies(se, false);
   return DISKLIBERR_SUCCESS;
}

void
SparseExtentMetaFree(SparseExtent *se)
{
   SparseGrainMeta *m = se->meta;
   if (m == NULL) {
      return;
   }
   // Allocations must have been drained before this point, since their completion still needs the
   // tables.
   VERIFY(m->pending == NULL);
   GTCache_Destroy(m->gts);
   for (SparseDirty &d : m->copies) {
      free(d.dirty);
   }
   SparseMeta_Free(m->sm);
   free(m);
   se->meta = NULL;
   se->hosted = NULL;
   se->legacy = NULL;
}

// Changes only how later commits behave: tables already dirty stay dirty, and nothing is written
// here.
void
SparseExtentSetPolicies(SparseExtent *se, bool bigJob)
{
   const DiskLibOptions *o = DiskLib_Options();
   SparseGrainMeta *m = se->meta;
   m->copies[0].policy = bigJob ? o->bigJobGTWritePolicy : o->gtWritePolicy;
   m->copies[1].policy = bigJob ? o->bigJobRGTWritePolicy : o->rgtWritePolicy;
   m->maxChanges = bigJob ? o->bigJobMaxChangesBeforeFlush : o->maxChangesBeforeFlush;
   m->bigJob = bigJob;
}

bool
SparseExtentDelayed(const SparseExtent *se)
{
   const SparseGrainMeta *m = se->meta;
   return m != NULL && (m->copies[0].policy != SPARSE_POLICY_NODELAY ||
                        m->copies[1].policy != SPARSE_POLICY_NODELAY);
}

DiskLibError
SparseExtentLoadGT(SparseExtent *se, uint32_t index, bool forRead)
{
   SparseGrainMeta *m = se->meta;
   // A directory entry of 0 means there is no table to read; a legacy extent has to create it
   // first.
   VERIFY(index < m->geo.numGTs && m->gd[index] != 0);
   if (GTCache_IsPresent(m->gts, index) && GTCache_IsValid(m->gts, index)) {
      return DISKLIBERR_SUCCESS;
   }
   uint32_t *block = GTCache_New(m->gts, index);
   DiskLibError err =
      Sparse_ReadBytes(se->aio, (uint64_t)m->gd[index] * DISKLIB_SECTOR_SIZE, block, m->gtBytes);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-SPARSE: \"%s\" : failed to load GT cache entry %u.\n", se->fileName, index);
      GTCache_LoadFailed(m->gts, index);
      return err;
   }
   // Marked valid only once the read has filled the block, so a failed read never passes for a
   // loaded table.
   GTCache_SetValid(m->gts, index);
   if (forRead) {
      GTCache_ReleaseIfZero(m->gts, index);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseExtentGrainsWritten(SparseExtent *se, uint32_t grains)
{
   SparseGrainMeta *m = se->meta;
   m->unsyncedGrains += grains;
   uint32_t limit = DiskLib_Options()->maxUnsyncedWrites;
   // A limit of 0 acts as 1, which syncs on every call that brings grains. A big job skips this
   // and leaves the sync to the flush that ends its batch.
   if (!m->bigJob && m->unsyncedGrains >= (limit == 0 ? 1 : limit)) {
      return Barrier(se);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseExtentEndBatchIfFull(SparseExtent *se)
{
   SparseGrainMeta *m = se->meta;
   uint32_t limit = DiskLib_Options()->bigJobMaxDirtyGTEs;
   if (!m->bigJob || m->unsyncedGrains < (limit == 0 ? 1 : limit)) {
      return DISKLIBERR_SUCCESS;
   }
   /* The flush syncs the batch's grains first, then writes every dirty table in runs. */
   return SparseExtentFlush(se);
}

// Each copy's policy picks what to write now, the table is marked dirty in each copy in use, and
// only then does any write start. A failed write therefore leaves the change recorded for a later
// flush.
DiskLibError
SparseExtentCommitGT(SparseExtent *se, uint32_t index)
{
   SparseGrainMeta *m = se->meta;
   int copies = SparseExtentRedundant(se) ? 2 : 1;
   int64_t writeNow[2] = {-1, -1};
   bool flushAll = false;
   m->numChanges++;
   for (int c = 0; c < copies; c++) {
      SparseDirty *d = &m->copies[c];
      switch (d->policy) {
      case SPARSE_POLICY_NODELAY:
         writeNow[c] = index;
         break;
      case SPARSE_POLICY_DELAY_TO_GT_CHANGE:
         // Writes the table being left, not the new one. For changes to tables 5, 5, 7 the third
         // commit writes 5 and leaves 7 dirty.
         if (m->lastGT >= 0 && m->lastGT != (int64_t)index && d->dirty[m->lastGT]) {
            writeNow[c] = m->lastGT;
         }
         break;
      case SPARSE_POLICY_DELAY_TO_N_CHANGES:
         if (m->maxChanges < 2) {
            writeNow[c] = index;
         } else if (m->numChanges >= m->maxChanges) {
            flushAll = true;
         }
         break;
      // The remaining policies only mark the table; it waits for a flush.
      default:
         break;
      }
      MarkDirty(d, index);
   }
   m->lastGT = index;
   if (flushAll) {
      return SparseExtentFlush(se);
   }
   DiskLibError result = DISKLIBERR_SUCCESS;
   /* The redundant copy first: a primary table is never ahead of its copy. */
   for (int c = copies - 1; c >= 0; c--) {
      if (writeNow[c] >= 0) {
         DiskLibError err = WriteRun(se, c, (uint32_t)writeNow[c], 1);
         if (DISKLIB_FAILED(err)) {
            result = err;
            // Stopping here keeps the primary from being written when its redundant copy failed.
            break;
         }
      }
   }
   return result;
}

DiskLibError
SparseExtentWriteTable(SparseExtent *se, int copy, uint32_t index)
{
   VERIFY(index < se->meta->geo.numGTs && (copy == 0 || (copy == 1 && SparseExtentRedundant(se))));
   return WriteRun(se, copy, index, 1);
}

DiskLibError
SparseExtentFlush(SparseExtent *se)
{
   SparseGrainMeta *m = se->meta;
   // With no dirty table there is no sync either, even when grains are unsynced.
   if (m == NULL || (m->copies[0].numDirty == 0 && m->copies[1].numDirty == 0)) {
      return DISKLIBERR_SUCCESS;
   }
   // Does nothing on an extent without redundant tables, because commits never mark that copy
   // dirty there.
   DiskLibError err = FlushCopy(se, 1);
   if (DISKLIB_SUCCEEDED(err)) {
      err = FlushCopy(se, 0);
   }
   if (DISKLIB_FAILED(err)) {
      m->tableError = err;
      return err;
   }
   m->numChanges = 0;
   return DISKLIBERR_SUCCESS;
}
