/*
 * sparseCheckRepair.cpp --
 *
 *    The repair of a hosted sparse extent from what its check recorded,
 *    and the setting of one table entry in both copies.  The repair marks
 *    the header unclean before its first change and restores it only when
 *    every change is synced, so an interrupted repair is found again by
 *    the next check; and it checks the extent again before it says it
 *    succeeded.
 */

#include <map>
#include <stdlib.h>
#include <string.h>
#include <vector>

#include "panic.h"
#include "runtimeHooks.h"
#include "sparseCheckInt.h"

namespace {

// Wraps an I/O manager error as DISKLIBERR_IOMGR with the original code kept beside it, so callers
// can test it like any other DiskLibError.
DiskLibError
Sync(SparseCheckExtent *ext)
{
   AIOMgrError e = AIOMgr_Sync(ext->handle);
   return e == AIOMGR_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLib_MakeError(DISKLIBERR_IOMGR, e);
}

// Takes bytes, not sectors, and leaves ext->endOfFile alone; the caller updates that field once
// the call has succeeded.
DiskLibError
SetSize(SparseCheckExtent *ext, uint64_t bytes)
{
   AIOMgrError e = AIOMgr_SetSize(ext->handle, bytes);
   return e == AIOMGR_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLib_MakeError(DISKLIBERR_IOMGR, e);
}

/* The in-memory header with `unclean` as its byte, written and synced. */
DiskLibError
WriteHeader(SparseCheckExtent *ext, uint8_t unclean)
{
   // The byte changes in memory first and stays changed if the write or the sync then fails.
   ext->header->uncleanShutdown = unclean;
   DiskLibError err = Sparse_WriteCopy(ext->handle, 0, ext->header, sizeof *ext->header);
   return DISKLIB_SUCCEEDED(err) ? Sync(ext) : err;
}

/* A directory holding the pregenerated positions of the tables (or of their copies). */
DiskLibError
WriteDirectory(SparseCheckExtent *ext, const SparseCheckLayout *l, bool redundant)
{
   // The directory is written in whole sectors, so the buffer can be larger than the numGTs
   // entries the loop fills in.
   size_t bytes = (size_t)l->geo.gdSectors * DISKLIB_SECTOR_SIZE;
   uint32_t *gd = static_cast<uint32_t *>(Sparse_AllocAligned(bytes));
   for (uint32_t i = 0; i < l->geo.numGTs; i++) {
      gd[i] = (uint32_t)SparseCheckGTSector(l, i, redundant);
   }
   uint64_t at = redundant ? l->rgdOffset : l->gdOffset;
   DiskLibError err = Sparse_WriteBytes(ext->handle, at * DISKLIB_SECTOR_SIZE, gd, bytes);
   free(gd);
   return err;
}

// Overwrites the redundant copy of each table at its pregenerated position, whatever the directory
// on disk says, and stops at the first failed write.
DiskLibError
ZeroRedundantTables(SparseCheckExtent *ext, const SparseCheckLayout *l)
{
   size_t bytes = (size_t)l->geo.gtSectors * DISKLIB_SECTOR_SIZE;
   // The buffer is written just as it was allocated, so this counts on Sparse_AllocAligned handing
   // back zeroed memory.
   void *zeros = Sparse_AllocAligned(bytes);
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint32_t i = 0; i < l->geo.numGTs && DISKLIB_SUCCEEDED(err); i++) {
      err = Sparse_WriteBytes(ext->handle, SparseCheckGTSector(l, i, true) * DISKLIB_SECTOR_SIZE,
                              zeros, bytes);
   }
   free(zeros);
   return err;
}

/* One table entry at or beyond the new end of the file. */
struct Move {
   uint32_t table;
   uint32_t entry;
   uint32_t sector;
};

// Carries the input and the result of one table walk. The caller sets the layout and the two ends,
// both in sectors; ScanRun adds to `moves` and can only turn `consistent` from true to false.
struct MoveScan {
   const SparseCheckLayout *layout;
   uint64_t endOfFile;
   uint64_t newEnd;
   std::vector<Move> moves;
   bool consistent = true;
};

// A grain must be aligned, lie past the metadata and end within the file. With grainSize 128,
// overHead 128 and endOfFile 1280, sector 1152 passes because it ends at 1280, while 1280 fails.
// The sum is 64-bit so that a large entry can't wrap around and pass.
bool
ValidGrain(const MoveScan *s, uint32_t v)
{
   const SparseCheckLayout *l = s->layout;
   return v % l->geo.grainSize == 0 && v >= l->overHead &&
          (uint64_t)v + l->geo.grainSize <= s->endOfFile;
}

// Judges each entry of a run and collects those whose grain lies in the tail to be cut. It returns
// success even for bad entries, so the walk goes on and the caller reads the verdict from
// `consistent`.
DiskLibError
ScanRun(void *data, uint32_t first, uint32_t count, const uint32_t *gt, const uint32_t *rgt)
{
   MoveScan *s = static_cast<MoveScan *>(data);
   uint32_t n = s->layout->geo.numGTEsPerGT;
   for (uint32_t k = 0; k < count; k++) {
      for (uint32_t e = 0; e < n; e++) {
         // The run is one flat array: with 512 entries per table, entry 5 of the run's third table
         // is at 2 * 512 + 5 = 1029.
         uint32_t gte = gt[(size_t)k * n + e];
         uint32_t rgte = rgt[(size_t)k * n + e];
         bool ok = gte <= 1 || ValidGrain(s, gte);
         if (s->layout->redundant) {
            // Values 0 and 1 name no grain and count as equal between the copies, so 0 against 1
            // passes; a grain's sector must match exactly.
            ok = ok && (gte <= 1 ? rgte <= 1 : rgte == gte);
         }
         s->consistent = s->consistent && ok;
         if (ok && gte > 1 && gte >= s->newEnd) {
            s->moves.push_back(Move{first + k, e, gte});
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Holds the repair steps, which share the borrowed extent, findings and layout; all three must
// outlive the object. TruncateExcess and Orphans keep ext->endOfFile in step with the file, and
// Orphans depends on the earlier steps having mended the tables.
class Repairer {
public:
   Repairer(SparseCheckExtent *ext, SparseCheckState *st, const SparseCheckLayout *l)
      : ext(ext), st(st), l(l), name(ext->fileName != NULL ? ext->fileName : "")
   {
   }
   DiskLibError TruncateExcess();
   DiskLibError Directories();
   DiskLibError Resolve();
   DiskLibError Orphans();

private:
   DiskLibError Flush(std::vector<Move> &pending);

   SparseCheckExtent *ext;
   SparseCheckState *st;
   const SparseCheckLayout *l;
   const char *name;
};

DiskLibError
Repairer::TruncateExcess()
{
   uint64_t size = 0;
   AIOMgrError e = AIOMgr_GetSize(ext->handle, &size);
   if (e != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, e);
   }
   // The caller has already matched the file's size to the one the check saw, so excessBytes still
   // describes this file's end.
   uint64_t newSize = size - st->excessBytes;
   Log("DISKLIB-SPARSECHK: [%s] Truncating %Ld bytes from EOF (newsize: %Ld)\n", name,
       (long long)st->excessBytes, (long long)newSize);
   DiskLibError err = SetSize(ext, newSize);
   if (DISKLIB_SUCCEEDED(err)) {
      // Orphans works out its new end from this field; a stale value would put the cut too far
      // out.
      ext->endOfFile = newSize / DISKLIB_SECTOR_SIZE;
   }
   return err;
}

DiskLibError
Repairer::Directories()
{
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (st->gdMismatch) {
      Log("DISKLIB-SPARSECHK: [%s] Rewriting GD/RGD to pregenerated values\n", name);
      err = WriteDirectory(ext, l, false);
      if (DISKLIB_FAILED(err)) {
         Warning("DISKLIB-SPARSECHK: [%s] Unable to write out corrected GD\n", name);
         return err;
      }
      err = WriteDirectory(ext, l, true);
      if (DISKLIB_FAILED(err)) {
         Warning("DISKLIB-SPARSECHK: [%s] Unable to write out corrected RGD\n", name);
         return err;
      }
   }
   // The copies are blanked before Resolve runs; the other way round, this would wipe the
   // redundant entries that Resolve stores.
   if (st->rgteNotZero) {
      err = ZeroRedundantTables(ext, l);
      if (DISKLIB_FAILED(err)) {
         Warning("DISKLIB-SPARSECHK: [%s] Unable to write out corrected RGT\n", name);
      }
   }
   return err;
}

// Applies the recorded entries from last to first: three of them are written as 2, 1, 0. Should
// two name the same table entry, the one recorded earlier is written last and stays.
DiskLibError
Repairer::Resolve()
{
   for (uint32_t i = st->numResolve; i > 0; i--) {
      const SparseCheckEntry &r = st->resolve[i - 1];
      DiskLibError err = SparseUtil_SetGTE(ext, r.table, r.entry, r.value);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* The copies are synced before any table names them. */
DiskLibError
Repairer::Flush(std::vector<Move> &pending)
{
   // If a table entry reached the disk before its copied grain, a crash in between would leave it
   // naming a place without the data. With nothing pending, no sync is needed.
   DiskLibError err = pending.empty() ? (DiskLibError)DISKLIBERR_SUCCESS : Sync(ext);
   for (size_t i = 0; i < pending.size() && DISKLIB_SUCCEEDED(err); i++) {
      err = SparseUtil_SetGTE(ext, pending[i].table, pending[i].entry, pending[i].sector);
   }
   // The list is emptied after a failure too, so the remaining entries are not tried again.
   pending.clear();
   return err;
}

// Shortens the file by orphanCount grains, first moving used grains out of the tail into orphaned
// ones further down. With overHead and grainSize 128, endOfFile 1408 and orphans 3 and 9, the cut
// is 256 and the new end 1152. A used grain at 1152 moves to 3 * 128 + 128 = 512; orphan 9, at
// 1280, goes with the tail.
DiskLibError
Repairer::Orphans()
{
   uint64_t grain = l->geo.grainSize;
   uint64_t cut = (uint64_t)st->orphanCount * grain;
   // The first test keeps the unsigned subtraction in the second from wrapping around.
   if (ext->endOfFile < l->overHead || ext->endOfFile - l->overHead < cut) {
      Log("DISKLIB-SPARSECHK: [%s] Orphans beyond the end of the file\n", name);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   MoveScan scan;
   scan.layout = l;
   // Entries are judged against the end before the cut, because grains in the tail are still valid
   // until they are moved.
   scan.endOfFile = ext->endOfFile;
   scan.newEnd = ext->endOfFile - cut;
   bool redundantFailed;
   DiskLibError err = SparseCheckWalkTables(ext, l, ScanRun, &scan, &redundantFailed);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (!scan.consistent) {
      /* Every other finding was mended first; tables that still disagree are not moved around. */
      Log("DISKLIB-SPARSECHK: [%s] Tables still inconsistent, no grain moved\n", name);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   // The limit counts grains copied between two flushes; zero is raised to one, which flushes
   // after each copy.
   uint32_t limit = DiskLib_Options()->maxUnsyncedWrites;
   limit = limit == 0 ? 1 : limit;
   size_t bytes = (size_t)grain * DISKLIB_SECTOR_SIZE;
   void *buf = Sparse_AllocAligned(bytes);
   std::map<uint32_t, uint32_t> moved;   /* old sector -> new: entries sharing a grain follow it */
   std::vector<Move> pending;
   uint32_t copies = 0;
   uint32_t next = 0;
   for (const Move &m : scan.moves) {
      auto it = moved.find(m.sector);
      if (it == moved.end()) {
         uint64_t to = 0;
         // `next` runs on across the whole loop, so no orphan is handed out twice. Orphans at or
         // past the new end are skipped, since the truncation removes them.
         while (next < st->numOrphans) {
            to = (uint64_t)st->orphans[next++] * grain + l->overHead;
            if (to < scan.newEnd) {
               break;
            }
            // Zero stands for no hole found; without the reset, a skipped last orphan would be
            // taken as the target.
            to = 0;
         }
         if (to == 0) {
            Log("DISKLIB-SPARSECHK: [%s] No free grain left for [%d][%d]\n", name, m.table,
                m.entry);
            err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
            break;
         }
         Log("DISKLIB-SPARSECHK: [%s] Moving grain [%d][%d] @%d to @%Ld to fill hole\n", name,
             m.table, m.entry, m.sector, (long long)to);
         // The old grain is left as it is, so until the tail is cut a table entry leads to the
         // same data whether it still names the old sector or already the new one.
         err = Sparse_ReadBytes(ext->handle, (uint64_t)m.sector * DISKLIB_SECTOR_SIZE, buf, bytes);
         if (DISKLIB_SUCCEEDED(err)) {
            err = Sparse_WriteBytes(ext->handle, to * DISKLIB_SECTOR_SIZE, buf, bytes);
         }
         if (DISKLIB_FAILED(err)) {
            break;
         }
         it = moved.emplace(m.sector, (uint32_t)to).first;
         copies++;
      }
      // An entry that shares an already copied grain is queued as well but adds nothing to
      // `copies`. With a limit of 2, entries at 1152, 1152 and 1280 make two copies and one flush
      // of three entries.
      pending.push_back(Move{m.table, m.entry, it->second});
      if (copies >= limit) {
         copies = 0;
         err = Flush(pending);
         if (DISKLIB_FAILED(err)) {
            break;
         }
      }
   }
   free(buf);
   if (DISKLIB_SUCCEEDED(err)) {
      // Writes the entries left over from a last batch that stayed under the limit.
      err = Flush(pending);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      /* No table may name the tail on disk when it goes. */
      err = Sync(ext);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   Log("DISKLIB-SPARSECHK: [%s] Truncating %d grain(s) for orphan removal\n", name,
       st->orphanCount);
   err = SetSize(ext, scan.newEnd * DISKLIB_SECTOR_SIZE);
   if (DISKLIB_SUCCEEDED(err)) {
      ext->endOfFile = scan.newEnd;
      st->numOrphans = 0;
   }
   return err;
}

// A single nonzero element of headerProblem is enough to make SparseChecker_Repair refuse the
// extent.
bool
HasHeaderProblem(const SparseCheckState *st)
{
   for (uint8_t p : st->headerProblem) {
      if (p != 0) {
         return true;
      }
   }
   return false;
}

/*
 * A repair reports success only over an extent that a check then finds
 * sound: otherwise a caller would be told the disk is mended while every
 * later check still asks for a repair.
 */
DiskLibError
VerifyRepaired(SparseCheckExtent *ext)
{
   DiskLibCheckResult again = {};
   SparseCheckState *left = NULL;
   DiskLibError err = SparseChecker_Check(ext, &again, &left);
   // A check that runs through without error is not enough: leftover state or needsRepair also
   // turns the result into a failure.
   if (DISKLIB_SUCCEEDED(err) && (left != NULL || again.needsRepair)) {
      Log("DISKLIB-SPARSECHK: [%s] The repair left findings behind; not repaired\n",
          ext->fileName != NULL ? ext->fileName : "");
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   SparseChecker_Free(left);
   return err;
}

}  // namespace

// Refuses findings it can't act on, confirms that the file is still the one checked, then marks
// the header and runs the steps in order. Each step runs only if all before it succeeded, and the
// first error is the one returned.
DiskLibError
SparseChecker_Repair(SparseCheckExtent *ext, SparseCheckState *st)
{
   const char *name = ext->fileName != NULL ? ext->fileName : "";
   SparseCheckLayout layout;
   if (st == NULL || st->unrepairable || HasHeaderProblem(st) ||
       !SparseCheckLayoutInit(&layout, ext->header)) {
      Log("DISKLIB-SPARSECHK: [%s] Can't repair an unrepairable extent\n", name);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   uint64_t size = 0;
   uint8_t fingerprint[32];
   AIOMgrError e = AIOMgr_GetSize(ext->handle, &size);
   if (e != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, e);
   }
   // The size is compared first, which spares reading all the metadata when it already differs.
   // The fingerprint has to be taken before the header is marked, because the header is part of
   // what is hashed.
   DiskLibError err = size == st->checkedSize
                         ? SparseCheckFingerprint(ext, &layout, size, fingerprint)
                         : DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   if (DISKLIB_SUCCEEDED(err) && memcmp(fingerprint, st->fingerprint, sizeof fingerprint) != 0) {
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   // A failed read of the metadata ends here too, before anything has been written.
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-SPARSECHK: [%s] The file changed since it was checked; not repaired\n", name);
      return err;
   }
   // The byte found here is put back at the end rather than a fixed zero, so the repair doesn't
   // alter what the header said before.
   uint8_t unclean = ext->header->uncleanShutdown;
   err = WriteHeader(ext, 1);
   Repairer r(ext, st, &layout);
   if (DISKLIB_SUCCEEDED(err) && st->excessBytes != 0) {
      err = r.TruncateExcess();
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = r.Directories();
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = r.Resolve();
   }
   // Comes last because it moves nothing while tables disagree, and the steps above are what
   // brings them into agreement.
   if (DISKLIB_SUCCEEDED(err) && st->orphanCount != 0) {
      err = r.Orphans();
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = Sync(ext);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // Skipped after any failure above, which leaves the header marked in memory as well.
      err = WriteHeader(ext, unclean);
   }
   // Runs after the header is restored, so the new check sees the extent in its final state.
   if (DISKLIB_SUCCEEDED(err)) {
      err = VerifyRepaired(ext);
   }
   if (DISKLIB_FAILED(err)) {
      NOT_TESTED();
   }
   return err;
}

// Changes one entry by reading its whole table, setting the value and writing the table back,
// which keeps the neighbouring entries. The position comes from the header's geometry, not from
// the directory on disk. The value is not checked, and nothing is synced here; that is left to the
// caller.
DiskLibError
SparseUtil_SetGTE(SparseCheckExtent *ext, uint32_t table, uint32_t entry, uint32_t value)
{
   const char *name = ext->fileName != NULL ? ext->fileName : "";
   SparseCheckLayout l;
   if (!SparseCheckLayoutInit(&l, ext->header) || table >= l.geo.numGTs ||
       entry >= l.geo.numGTEsPerGT) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   size_t bytes = (size_t)l.geo.gtSectors * DISKLIB_SECTOR_SIZE;
   uint32_t *gt = static_cast<uint32_t *>(Sparse_AllocAligned(bytes));
   DiskLibError err = DISKLIBERR_SUCCESS;
   // The main table goes first. If a later read or write fails, the loop ends with the main copy
   // already changed and the redundant one possibly not.
   for (int copy = 0; copy < (l.redundant ? 2 : 1) && DISKLIB_SUCCEEDED(err); copy++) {
      uint64_t at = SparseCheckGTSector(&l, table, copy == 1) * DISKLIB_SECTOR_SIZE;
      err = Sparse_ReadBytes(ext->handle, at, gt, bytes);
      if (DISKLIB_FAILED(err)) {
         NOT_TESTED();
         Warning(copy == 0 ? "DISKLIB-SPUTIL: [%s] Unable to read in GT.\n"
                           : "DISKLIB-SPUTIL: [%s] Unable to read in RGT.\n", name);
         break;
      }
      gt[entry] = value;
      err = Sparse_WriteBytes(ext->handle, at, gt, bytes);
      if (DISKLIB_FAILED(err)) {
         Warning(copy == 0 ? "DISKLIB-SPUTIL: [%s] Unable to write out GT.\n"
                           : "DISKLIB-SPUTIL: [%s] Unable to write out RGT.\n", name);
      }
   }
   free(gt);
   return err;
}
