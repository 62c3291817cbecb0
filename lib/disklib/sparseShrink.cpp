/*
 * sparseShrink.cpp --
 *
 *    Shrinking and defragmenting a sparse extent: the choice by mode, and
 *    the in-place shrink of a hosted root, which gives up grains that hold
 *    only zeros and moves the highest grains of the file down into the
 *    places freed, then cuts the file after the last grain in use.
 *
 *    Order on disk (what a crash may leave).  A place is written only once
 *    the table change that freed it is written and synced, so no table on
 *    disk ever names a place that holds another grain's data.  A moved
 *    grain is written and synced before its entry names the new place; its
 *    old place keeps the data until the file is cut.  An entry that moves
 *    goes through 0 in the redundant copy, so the two copies never name two
 *    different grains.  The file is cut only after every table is written
 *    and synced.  At any point the disk reads
 *    as before the shrink, with at most some grains of zeros unallocated.
 */

#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "panic.h"
#include "runtimeHooks.h"
#include "sparseExtentInt.h"

namespace {

/* One allocated grain: where its entry is and where its data lies. */
struct GrainPlace {
   uint32_t table;
   uint32_t entry;
   uint32_t sector;
};

DiskLibError
ListGrain(void *data, uint32_t index, const uint32_t *gt, uint32_t numEntries)
{
   std::vector<GrainPlace> *places = static_cast<std::vector<GrainPlace> *>(data);
   for (uint32_t j = 0; j < numEntries; j++) {
      if (gt[j] > SPARSE_GTE_ZEROED) {
         places->push_back(GrainPlace{index, j, gt[j]});
      }
   }
   return DISKLIBERR_SUCCESS;
}

class InPlaceShrink {
public:
   InPlaceShrink(SparseExtent *se, DiskLibProgress *progress)
      : se_(se), m_(se->meta), progress_(progress),
        grain_(static_cast<uint8_t *>(Sparse_AllocAligned(m_->geo.grainSize * DISKLIB_SECTOR_SIZE)))
   {
   }
   ~InPlaceShrink() { free(grain_); }

   DiskLibError Run();

private:
   uint64_t ExtentSector(const GrainPlace &p) const
   {
      return ((uint64_t)p.table * m_->geo.numGTEsPerGT + p.entry) * m_->geo.grainSize;
   }

   DiskLibError Fail(const char *what, size_t position, DiskLibError err) const
   {
      Log("DISKLIB-SPARSE: InPlaceShrink: Could not %s grain %d in \"%s\": %s (%d).\n", what,
          (int)position, se_->fileName, DiskLib_Err2String(err), (int)err);
      return err;
   }

   /* The data of the grain that lies at place `at` into the buffer; whether it is all zeros. */
   DiskLibError Read(size_t at, bool *zero)
   {
      DiskLibError err =
         SparseExtentGrainIO(se_, false, places_[at].sector, ExtentSector(places_[at]), grain_);
      if (DISKLIB_FAILED(err)) {
         return Fail("read", at, err);
      }
      uint64_t bytes = m_->geo.grainSize * DISKLIB_SECTOR_SIZE;
      if (progress_ != NULL && progress_->done < progress_->total) {
         uint64_t left = (progress_->total - progress_->done) * DISKLIB_SECTOR_SIZE;
         DiskLib_ProgressUpdate(progress_, bytes < left ? bytes : left);
      }
      *zero = SparseExtentGrainIsZero(se_, grain_);
      return DISKLIBERR_SUCCESS;
   }

   DiskLibError SetEntry(const GrainPlace &p, uint32_t value)
   {
      GTCache_SetGTE(m_->gts, p.table, p.entry, value);
      return SparseExtentCommitGT(se_, p.table);
   }

   /* Every table change so far written, and everything written so far durable. */
   DiskLibError Settle()
   {
      DiskLibError err = SparseExtentFlush(se_);
      if (DISKLIB_SUCCEEDED(err)) {
         err = SparseExtentSync(se_);
      }
      return err;
   }

   /*
    * The grain in the buffer (from place `from`) goes to the free place
    * `to`.  Its entry changes from one grain to another; a table and its
    * redundant copy must never name two different grains for it, which no
    * check could decide between, so the change passes through 0 in the
    * copy: (old, old), (old, 0), (new, 0), (new, new), each step synced.
    */
   DiskLibError Move(size_t from, size_t to)
   {
      const GrainPlace &p = places_[from];
      /* The entry that left `to` must be on disk before other data lands there. */
      DiskLibError err = Settle();
      if (DISKLIB_SUCCEEDED(err)) {
         err = SparseExtentGrainIO(se_, true, places_[to].sector, ExtentSector(p), grain_);
         if (DISKLIB_SUCCEEDED(err)) {
            err = SparseExtentSync(se_);
         }
         if (DISKLIB_FAILED(err)) {
            return Fail("write", to, err);
         }
      }
      const bool redundant = SparseExtentRedundant(se_);
      if (DISKLIB_SUCCEEDED(err) && redundant) {
         GTCache_SetGTE(m_->gts, p.table, p.entry, 0);
         err = WriteSynced(1, p.table);
      }
      GTCache_SetGTE(m_->gts, p.table, p.entry, places_[to].sector);
      if (DISKLIB_SUCCEEDED(err)) {
         err = WriteSynced(0, p.table);
      }
      if (DISKLIB_SUCCEEDED(err) && redundant) {
         err = SparseExtentWriteTable(se_, 1, p.table);
      }
      if (DISKLIB_FAILED(err)) {
         /* What is on disk is unknown: the next flush writes the table whole. */
         SparseExtentCommitGT(se_, p.table);
      }
      return err;
   }

   DiskLibError WriteSynced(int copy, uint32_t table)
   {
      DiskLibError err = SparseExtentWriteTable(se_, copy, table);
      return DISKLIB_SUCCEEDED(err) ? SparseExtentSync(se_) : err;
   }

   bool Cancelled() const { return progress_ != NULL && progress_->cancelled; }

   SparseExtent *se_;
   SparseGrainMeta *m_;
   DiskLibProgress *progress_;
   uint8_t *grain_;
   std::vector<GrainPlace> places_;
};

DiskLibError
InPlaceShrink::Run()
{
   DiskLibError err = SparseExtentWalkTables(se_, ListGrain, &places_);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-SPARSE: LookupInfoInit: could not iterate GTEs\n");
      return err;
   }
   if (places_.empty()) {
      return DISKLIBERR_SUCCESS;
   }
   std::sort(places_.begin(), places_.end(),
             [](const GrainPlace &a, const GrainPlace &b) { return a.sector < b.sector; });

   size_t i = 0;
   size_t j = places_.size() - 1;
   bool freeAtI = false;   /* the grain at place i was given up */
   bool zero = false;
   while (i < j && !Cancelled()) {
      if (!freeAtI) {
         err = Read(i, &zero);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
         if (!zero) {
            i++;
            continue;
         }
         err = SetEntry(places_[i], 0);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
         freeAtI = true;
      }
      err = Read(j, &zero);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      if (zero) {
         err = SetEntry(places_[j], 0);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
         j--;
         continue;
      }
      err = Move(j, i);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      i++;
      j--;
      freeAtI = false;
   }
   if (Cancelled()) {
      err = Settle();
      return DISKLIB_SUCCEEDED(err) ? DiskLib_MakeError(DISKLIBERR_CANCELLED, 0) : err;
   }

   /* Places below i hold grains in use; those above j none. */
   const uint64_t grainSectors = m_->geo.grainSize;
   uint64_t end = 0;
   if (i > j) {
      end = places_[i - 1].sector + grainSectors;
   } else if (freeAtI) {
      end = places_[i].sector;
   } else {
      err = Read(i, &zero);
      if (DISKLIB_SUCCEEDED(err) && zero) {
         err = SetEntry(places_[i], 0);
      }
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      end = places_[i].sector + (zero ? 0 : grainSectors);
   }

   /* Nothing beyond `end` may be named by a table on disk when the file is cut. */
   err = Settle();
   if (DISKLIB_SUCCEEDED(err) && end < se_->endSector) {
      AIOMgrError ae = AIOMgr_SetSize(se_->aio, end * DISKLIB_SECTOR_SIZE);
      if (ae != AIOMGR_SUCCESS) {
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
         Log("DISKLIB-SPARSE: InPlaceShrink: Could not truncate extent \"%s\": %s (%d).\n",
             se_->fileName, DiskLib_Err2String(err), (int)err);
         return err;
      }
      se_->endSector = end;
   }
   /* Grains given up with the cut were never read: the work is done all the same. */
   if (DISKLIB_SUCCEEDED(err) && progress_ != NULL && progress_->done < progress_->total) {
      DiskLib_ProgressUpdate(progress_, (progress_->total - progress_->done) * DISKLIB_SECTOR_SIZE);
   }
   return err;
}

}  // namespace

DiskLibError
SparseExtentShrinkInPlace(SparseExtent *se, DiskLibProgress *progress)
{
   InPlaceShrink shrink(se, progress);
   return shrink.Run();
}

DiskLibError
SparseExtentShrink(DiskExtent *extent, DiskLibCompletion *completion, DiskLibProgress *progress,
                   bool isChild, int mode)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(completion != NULL);
   const uint64_t bytes = se->hosted->capacity * DISKLIB_SECTOR_SIZE;
   const bool legacy = se->meta != NULL && se->meta->sm->kind != DISK_SPARSE_NEW;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (se->meta == NULL) {
      err = DiskLib_MakeError(DISKLIBERR_NOIO, 0);
   } else if (mode == 1 && isChild) {
      Log("DISKLIB-SPARSE: Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links.\n",
          se->fileName);
      err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   } else if (mode == 1 && legacy) {
      Log("DISKLIB-SPARSE:Shrink: \"%s\": in-place shrink not supported for legacy disks",
          se->fileName);
      err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   } else if (mode == 1) {
      err = SparseExtentShrinkInPlace(se, progress);
   } else if (mode == 0 || mode == 2) {
      err = SparseExtentCopy(se, progress, true, isChild);
   } else {
      Log("DISKLIB-SPARSE:Shrink: \"%s\": invalid mode parameter.", se->fileName);
      err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   /* The link waits for every extent's share, so even a refusal completes. */
   DiskLibCompletion_Done(completion, bytes, err);
   return DISKLIBERR_ASYNC;
}

DiskLibError
SparseExtentDefragment(DiskExtent *extent, DiskLibCompletion *completion,
                       DiskLibProgress *progress)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(completion != NULL);
   const uint64_t bytes = se->hosted->capacity * DISKLIB_SECTOR_SIZE;
   DiskLibError err = se->meta == NULL ? DiskLib_MakeError(DISKLIBERR_NOIO, 0)
                                       : SparseExtentCopy(se, progress, false, false);
   DiskLibCompletion_Done(completion, bytes, err);
   return DISKLIBERR_ASYNC;
}
