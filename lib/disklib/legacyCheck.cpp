/*
 * legacyCheck.cpp --
 *
 *    The consistency check of a legacy copy-on-write extent: the header's
 *    fields, then the directory and every table it names, then the sorted
 *    allocations for holes and overlaps.  Nothing here writes to the file.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "legacyCheckInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

/* A file this many sectors long or longer has sectors no u32 entry can name. */
const uint64_t kMaxFileSectors = 1ull << 32;

// The bounded length allows a field without a NUL. Requiring exactly 7 characters rejects longer
// text that merely starts with the word, so "Nothing" matches and "nothing1" does not.
bool
IsNothing(const char *text, size_t size)
{
   return strnlen(text, size) == 7 && strncasecmp(text, "nothing", 7) == 0;
}

/* The header's errors, counted; the "-ok" lines and plain warnings count nothing. */
uint32_t
CheckHeader(const COWDiskHeader *h, uint64_t fileSectors)
{
   uint32_t errors = 0;
   if (h->version < 1 || h->version > 3) {
      Log("DISKLIB-LEGCHK: Invalid header version %d\n", (int)h->version);
      errors = 1;
   }
   // Any bit above the lowest five is reported, but does not make the header corrupt.
   if (h->flags > 31) {
      Log("DISKLIB-LEGCHK: Invalid flags %d found during virtual disk header analysis.\n",
          (int)h->flags);
   }
   // Geometry exists only in a root header; without this flag the dump reads the same area `u` as
   // the parent's name and generation.
   if (h->flags & COWDISK_ROOT) {
      if (h->u.root.heads > 255) {
         Log("DISKLIB-LEGCHK: Number of heads too large: %d\n", (int)h->u.root.heads);
      }
      if (h->u.root.sectors > 63) {
         Log("DISKLIB-LEGCHK: Number of sectors too large: %d\n", (int)h->u.root.sectors);
      }
      uint32_t product = h->u.root.cylinders * h->u.root.heads * h->u.root.sectors;
      if (h->numSectors != product) {
         Log("DISKLIB-LEGCHK: Capacity/Geometry mismatch %d vs. %d (%d/%d/%d)\n",
             (int)h->numSectors, (int)product, (int)h->u.root.cylinders, (int)h->u.root.heads,
             (int)h->u.root.sectors);
         errors++;
      }
      /* A grain size of 0 gives no coverage to divide by; its own line below counts it. */
      uint64_t coverage = (uint64_t)h->grainSize * COWDISK_GTES_PER_GT;
      // Rounds up, so a partly used last table still needs an entry. With a grain of 128 sectors
      // and 512 entries a table covers 65536 sectors, and a disk of 100000 sectors must have 2
      // root entries.
      if (coverage != 0 && h->numRootEntries != (h->numSectors + coverage - 1) / coverage) {
         Log("DISKLIB-LEGCHK: Invalid number of root entries: %d\n", (int)h->numRootEntries);
         errors++;
      }
   }
   // Checked for children as well as roots, because every later range test adds the grain size to
   // a sector number.
   if (h->grainSize == 0 || h->grainSize > LEGACYCHK_MAX_GRAIN_SIZE) {
      Log("DISKLIB-LEGCHK: Cannot handle grainSize: %d\n", (int)h->grainSize);
      errors++;
   }
   // This count sizes the directory and is later stored as a 16-bit index in the back map, so it
   // must be bounded before the walk starts.
   if (h->numRootEntries > LEGACYCHK_MAX_ROOT_ENTRIES) {
      Log("DISKLIB-LEGCHK: Too many root entries: %u\n", h->numRootEntries);
      errors++;
   }
   if (fileSectors >= kMaxFileSectors) {
      Log("DISKLIB-LEGCHK: File too large for a legacy extent: %llu sectors\n",
          (unsigned long long)fileSectors);
      errors++;
   }
   if (h->rootOffset != COWDISK_ROOT_OFFSET) {
      Log("DISKLIB-LEGCHK: Non-default offset to the grain directory: %d -ok\n",
          (int)h->rootOffset);
   }
   // Only informative: the walk takes the end of the file from its real size, not from this field.
   if (h->freeSector != fileSectors) {
      Log("DISKLIB-LEGCHK: Invalid offset of next sector to allocate: %d (should be %d) -ok\n",
          (int)h->freeSector, (int)fileSectors);
   }
   if (h->freeSector == 0 &&
       (!IsNothing(h->name, sizeof h->name) ||
        !IsNothing(h->description, sizeof h->description))) {
      Log("DISKLIB-LEGCHK: Invalid freeSector, non-default node file name and\n"
          "node description in header -ok\n");
   }
   return errors;
}

/* One table's grains into the back maps; the number of invalid entries. */
uint32_t
WalkTable(LegacyCheckState *st, const COWDiskHeader *h, uint32_t i, uint32_t v,
          const uint32_t *gt)
{
   uint32_t errors = 0;
   for (uint32_t j = 0; j < COWDISK_GTES_PER_GT; j++) {
      uint32_t g = gt[j];
      // Zero means that the grain was never allocated, so it is neither an error nor a back map
      // record.
      if (g == 0) {
         continue;
      }
      BackmapRecord r = {g, (uint16_t)i, (uint16_t)j, 0, 0, 0};
      // A grain must start past the end of its own table. For a table of 4 sectors at 100, entry
      // 103 is invalid and 104 is accepted. The sums are 64-bit because sector numbers near 2^32
      // would wrap.
      bool behindTable = (uint64_t)g >= (uint64_t)v + st->tableSectors;
      if (behindTable && (uint64_t)g + h->grainSize <= st->fileSectors) {
         Backmap_Add(&st->valid, &r);
         continue;
      }
      // An entry that fails both tests is reported under this one only.
      if (!behindTable) {
         Log("DISKLIB-LEGCHK:  The leaf offset [%u] points to an invalid block of sectors\n", g);
      } else {
         Log("DISKLIB-LEGCHK:  The leaf offset [%u] points to a block of sectors beyond EOF\n",
             g);
      }
      Log("DISKLIB-LEGCHK: The GTE [%u] in GT [%u] is invalid (%u)\n", j, i, g);
      errors++;
      // Invalid entries go to a separate map, which keeps them out of the hole and overlap
      // searches.
      r.invalid = 1;
      Backmap_Add(&st->invalid, &r);
   }
   return errors;
}

// Fills both back maps and counts the unambiguous errors, those visible from one entry alone. A
// failed read ends the walk; the directory and the maps remain in `st` for the caller to free.
DiskLibError
WalkDirectory(LegacyCheckExtent *ext, LegacyCheckState *st)
{
   const COWDiskHeader *h = ext->header;
   st->directorySectors = LegacyCheckDirectorySectors(h);
   st->tableSectors = LEGACYCHK_TABLE_SECTORS;
   DiskLibError err = LegacyCheckReadDirectory(ext, &st->directory);
   if (DISKLIB_FAILED(err)) {
      Warning("Unable to read the grain directory.\n");
      return err;
   }
   // One buffer serves every table, since WalkTable copies what it keeps into the records.
   uint32_t *gt = static_cast<uint32_t *>(Sparse_AllocAligned(LEGACYCHK_TABLE_BYTES));
   uint32_t directoryErrors = 0;
   uint32_t damagedTables = 0;
   // The first sector after the directory; no table may start below it. With rootOffset 4 and 200
   // entries (800 bytes, 2 sectors) it is 6.
   const uint64_t firstFree = (uint64_t)h->rootOffset + st->directorySectors;
   for (uint32_t i = 0; i < h->numRootEntries; i++) {
      uint32_t v = st->directory[i];
      if (v == 0) {
         continue;
      }
      // BACKMAP_TABLE in place of a table index marks the record as a table; IsTable and EndOf
      // depend on this.
      BackmapRecord r = {v, (uint16_t)i, (uint16_t)BACKMAP_TABLE, 0, 0, 0};
      // A table may end exactly at the end of the file: in 1000 sectors a 4-sector table fits at
      // 996 but not at 997.
      if (v < firstFree || (uint64_t)v + st->tableSectors > st->fileSectors) {
         if (v < firstFree) {
            Log("DISKLIB-LEGCHK:  The root offset [%u] points to an invalid block of sectors\n",
                v);
         } else {
            Log("DISKLIB-LEGCHK:  The root offset [%u] points to a block of sectors beyond EOF\n",
                v);
         }
         Log("DISKLIB-LEGCHK: The GDE [%u] is invalid (%u)\n", i, v);
         directoryErrors++;
         st->unambiguousErrors++;
         r.invalid = 1;
         Backmap_Add(&st->invalid, &r);
         // The table is not read, so a bad directory entry counts as one error however many grains
         // it may have named.
         continue;
      }
      Backmap_Add(&st->valid, &r);
      err = LegacyCheckReadTable(ext, v, gt);
      if (DISKLIB_FAILED(err)) {
         Warning("Unable to read a GT.\n");
         free(gt);
         return err;
      }
      uint32_t errors = WalkTable(st, h, i, v, gt);
      st->unambiguousErrors += errors;
      if (errors != 0) {
         Log("DISKLIB-LEGCHK: Found %d unambiguous errors in GT [%u]\n", (int)errors, i);
         damagedTables++;
      }
   }
   free(gt);
   if (damagedTables != 0) {
      Log("DISKLIB-LEGCHK: Found unambiguous errors in %d leafBlocks\n", (int)damagedTables);
   }
   if (directoryErrors != 0) {
      Log("DISKLIB-LEGCHK: Found %d unambiguous errors in grain directory\n",
          (int)directoryErrors);
   }
   return DISKLIBERR_SUCCESS;
}

bool
IsTable(const BackmapRecord *r)
{
   return r->tableIndex == BACKMAP_TABLE;
}

// The first sector after the allocation, in 64 bits so that a start near 2^32 does not wrap.
uint64_t
EndOf(const LegacyCheckState *st, const COWDiskHeader *h, const BackmapRecord *r)
{
   return (uint64_t)r->sector + (IsTable(r) ? st->tableSectors : h->grainSize);
}

// Needs the valid map sorted by sector, as each record is compared with its predecessor. Space
// before the first record is not examined.
void
FindHoles(LegacyCheckState *st, const COWDiskHeader *h)
{
   uint32_t n = Backmap_Count(&st->valid);
   for (uint32_t k = 1; k < n; k++) {
      const BackmapRecord *prev = Backmap_Get(&st->valid, k - 1);
      const BackmapRecord *cur = Backmap_Get(&st->valid, k);
      uint64_t expected = EndOf(st, h, prev);
      if (cur->sector == expected) {
         continue;
      }
      // Signed, because the next record can start before the expected end. After a 128-sector
      // grain at 1000, a record at 1200 gives 72 and one at 1064 gives -64.
      int64_t gap = (int64_t)cur->sector - (int64_t)expected;
      if (IsTable(prev)) {
         st->holes++;
         Log("DISKLIB-LEGCHK: There is a hole of %d sectors after GT [%u]\n", (int)gap,
             prev->directoryIndex);
      } else if (cur->sector == prev->sector) {
         // Two records at one offset leave no space between them, so this is not counted as a
         // hole; FindOverlaps counts it.
         Log("DISKLIB-LEGCHK: Block [%u][%u] and [%u][%u] point to same offset (%u)\n",
             prev->directoryIndex, prev->tableIndex, cur->directoryIndex, cur->tableIndex,
             cur->sector);
      } else {
         st->holes++;
         Log("DISKLIB-LEGCHK: There is a hole of %d sectors after grain [%u][%u]\n", (int)gap,
             prev->directoryIndex, prev->tableIndex);
      }
   }
   const BackmapRecord *last = n != 0 ? Backmap_Get(&st->valid, n - 1) : NULL;
   st->endHole = 0;
   // Space after a final table is not treated as an end hole; only a final grain is expected to
   // reach the end of the file.
   if (last != NULL && !IsTable(last)) {
      uint64_t end = EndOf(st, h, last);
      if (st->fileSectors != end) {
         /* A valid grain ends within the file, so the difference is positive. */
         st->endHole = (uint32_t)(st->fileSectors - end);
         Log("DISKLIB-LEGCHK: Repairable hole of %d sectors after the last block.\n",
             (int)st->endHole);
         // Counted together with the invalid entries, which is why LegacyChecker_Check subtracts
         // it again when it computes the lost sectors.
         st->unambiguousErrors++;
      }
   }
   if (st->holes != 0) {
      Log("DISKLIB-LEGCHK: Found %d hole%s\n", (int)st->holes, st->holes == 1 ? "" : "s");
   }
}

// Counts a record once even if it collides on both sides. Grains of 128 sectors at 1000, 1064 and
// 1128 form two overlapping pairs but three ambiguous errors.
void
Mark(LegacyCheckState *st, BackmapRecord *r)
{
   if (!r->overlap) {
      r->overlap = 1;
      st->ambiguousErrors++;
   }
}

void
FindOverlaps(LegacyCheckState *st, const COWDiskHeader *h)
{
   Backmap_Sort(&st->valid);
   uint32_t n = Backmap_Count(&st->valid);
   for (uint32_t k = 1; k < n; k++) {
      BackmapRecord *prev = Backmap_Get(&st->valid, k - 1);
      BackmapRecord *cur = Backmap_Get(&st->valid, k);
      if (cur->overlap || cur->sector >= EndOf(st, h, prev)) {
         continue;
      }
      if (!IsTable(prev) && !IsTable(cur)) {
         Log("DISKLIB-LEGCHK: The GTE [%u] of block [%u] and GTE [%u] of block [%u] overlap "
             "(%u and %u)\n",
             prev->tableIndex, prev->directoryIndex, cur->tableIndex, cur->directoryIndex,
             prev->sector, cur->sector);
      } else if (!IsTable(prev)) {
         Log("DISKLIB-LEGCHK: The GTE [%u] of block [%u] and the GDE [%u] overlap (%u and %u)\n",
             prev->tableIndex, prev->directoryIndex, cur->directoryIndex, prev->sector,
             cur->sector);
      } else if (!IsTable(cur)) {
         Log("DISKLIB-LEGCHK: The GDE [%u] and the GTE [%u] of block [%u] overlap (%u and %u)\n",
             prev->directoryIndex, cur->tableIndex, cur->directoryIndex, prev->sector,
             cur->sector);
      } else {
         Log("DISKLIB-LEGCHK: The GDEs [%u] and [%u] overlap with the same GT (%u and %u)\n",
             prev->directoryIndex, cur->directoryIndex, prev->sector, cur->sector);
      }
      // Both sides are marked, since nothing in the two entries tells which one rightfully owns
      // the shared sectors.
      Mark(st, prev);
      Mark(st, cur);
   }
}

/* Sets the unrepairable flag; the first to set it dumps the extent. */
void
MarkUnrepairable(LegacyCheckExtent *ext, DiskLibCheckResult *result)
{
   if (!result->unrepairable) {
      LegacyCheckDumpExtent(ext);
   }
   result->unrepairable = 1;
}

}  // namespace

// Findings are reported in `result`, not in the return value; the only error returned is a failed
// size query. *out is set when the header is corrupt or when errors remain, and the caller must
// then release it with LegacyChecker_Free.
DiskLibError
LegacyChecker_Check(LegacyCheckExtent *ext, DiskLibCheckResult *result, LegacyCheckState **out)
{
   ASSERT(ext != NULL && ext->header != NULL && result != NULL && out != NULL);
   *out = NULL;
   const COWDiskHeader *h = ext->header;
   uint64_t size = 0;
   AIOMgrError ae = AIOMgr_GetSize(ext->handle, &size);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   uint64_t fileSectors = size / DISKLIB_SECTOR_SIZE;
   LegacyCheckState *st = static_cast<LegacyCheckState *>(Util_SafeCalloc(1, sizeof *st));
   Backmap_Init(&st->valid);
   Backmap_Init(&st->invalid);
   // The clamp only keeps the field in range: CheckHeader gets the full value and rejects such a
   // file, so the walk never uses the clamped number.
   st->fileSectors = fileSectors < kMaxFileSectors ? (uint32_t)fileSectors : UINT32_MAX;

   // Has to pass before the walk, which relies on the grain size and the entry count being within
   // bounds. On failure the state is returned with empty maps and no directory.
   if (CheckHeader(h, fileSectors) != 0) {
      Log("DISKLIB-LEGCHK: Corrupt legacy header\n");
      SparseUtil_DumpLegacyHeader(ext->fileName, h);
      result->needsRepair = 1;
      result->unrepairable = 1;
      result->damage = 1;
      st->headerCorrupt = 1;
      *out = st;
      return DISKLIBERR_SUCCESS;
   }
   if (DISKLIB_FAILED(WalkDirectory(ext, st))) {
      NOT_TESTED();
      LegacyChecker_Free(st);
      return DISKLIBERR_SUCCESS;
   }
   // FindHoles depends on this order; the walk added the records in directory order.
   Backmap_Sort(&st->valid);
   Backmap_Sort(&st->invalid);
   FindHoles(st, h);
   FindOverlaps(st, h);
   // Cleared before the tests below, so tolerated holes neither ask for a repair nor turn other
   // errors into unrepairable ones. The end hole is not affected.
   if (st->holes != 0 && DiskLib_Options()->legacyCheckerTolerateHoles) {
      Warning("DISKLIB-LEGCHK:  Ignoring holes in extent. --Ok\n");
      st->holes = 0;
   }
   if (st->unambiguousErrors == 0 && st->ambiguousErrors == 0 && st->endHole == 0 &&
       st->holes == 0) {
      LegacyChecker_Free(st);
      return DISKLIBERR_SUCCESS;
   }
   result->needsRepair = 1;
   // The end hole is itself an unambiguous error, so together with a single inner hole it is
   // enough to reach this branch.
   if (st->unambiguousErrors != 0 && st->holes != 0) {
      Log("DISKLIB-LEGCHK: Unrepairable disk due to unambiguous errors with holes\n");
      MarkUnrepairable(ext, result);
   }
   if (st->ambiguousErrors != 0) {
      Log("DISKLIB-LEGCHK: Unrepairable disk due to ambiguous errors\n");
      MarkUnrepairable(ext, result);
   }
   /* The end hole counts as an error, but what it gives up is its own length. */
   uint32_t invalidEntries = st->unambiguousErrors - (st->endHole != 0 ? 1 : 0);
   // Each invalid entry costs one grain, and an invalid directory entry is charged the same. With
   // a grain of 128, three errors of which one is an end hole of 40 sectors add 2 * 128 + 40 =
   // 296. The sum is added to what the caller already had.
   result->lostSectors += (uint64_t)h->grainSize * invalidEntries + st->endHole;
   *out = st;
   return DISKLIBERR_SUCCESS;
}

// Accepts a state abandoned at any stage: the directory is NULL until the walk has read it, and
// the maps are initialized right after allocation.
void
LegacyChecker_Free(LegacyCheckState *state)
{
   if (state == NULL) {
      return;
   }
   free(state->directory);
   Backmap_Free(&state->valid);
   Backmap_Free(&state->invalid);
   free(state);
}
