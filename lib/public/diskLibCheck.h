/*
 * diskLibCheck.h --
 *
 *    The consistency checker of hosted ("KDKR") sparse extents, its repair,
 *    and the dumps of a sparse extent's metadata to the log.
 *
 *    The check reads the header, both grain directories and every grain
 *    table with its redundant copy, and changes nothing on disk.  Each
 *    table entry (GTE) is classified together with its redundant entry
 *    (RGTE); every grain that entries reference is counted in two sparse
 *    bitmaps (referenced, referenced more than once), and grains inside
 *    the file that nothing references are orphans.  What the check finds
 *    goes into the disk's check result (flags) and into a check state that
 *    the repair consumes.
 *
 *    Table positions are never taken from the stored directories: table i
 *    lies at gdOffset + gdSectors + i * gtSectors, its copy at rgdOffset +
 *    gdSectors + i * gtSectors.
 *
 *    Invariants the repair keeps:
 *      - it refuses a state that says unrepairable, and a file whose size
 *        or metadata changed since the check (INVALIDDISK);
 *      - it marks the header unclean before its first change and writes
 *        the header's own byte back only after everything is synced;
 *      - a moved grain is synced before a table references it, and the file
 *        is cut only after the tables that no longer reference its tail
 *        are synced;
 *      - a failure stops it at once; the unclean mark stays;
 *      - it reports success only when a check of the repaired extent finds
 *        nothing.
 *    The tables are walked twice (once when the first walk finds every pair
 *    sound and no grain shared), so every entry naming a shared grain is
 *    known as such: a damaged entry loses a grain to the sound pair that
 *    claims it, and two sound pairs sharing a grain (which no rule can
 *    split) make the extent unrepairable.  A pair whose two copies name
 *    two grains of the same data (a grain move cut short between the table
 *    and its copy) is resolved to the lower grain, finishing the move.
 *    So a check followed by a repair never leaves the image worse, a check
 *    after a repair finds nothing, and a check never asks for a repair
 *    without handing the repair what to do (or marking it unrepairable).
 */
#pragma once

#include <stdint.h>

#include "diskLib.h"
#include "diskLibSparse.h"
#include "sparseBitmap.h"

typedef struct DiskLibCheckList DiskLibCheckList;

/*
 * The result of checking a disk, shared by the checks of all its extents;
 * zeroed by the caller before the first check.
 */
typedef struct DiskLibCheckResult {
   uint8_t needsRepair;      /* a problem was found that a repair can mend */
   uint8_t unrepairable;     /* a problem was found that no repair can mend */
   uint8_t damage;           /* a finding that an interrupted write does not explain */
   uint8_t headerUnusable;   /* the header cannot be trusted; no table was examined */
   uint64_t lostSectors;     /* sectors a repair gives up (legacy extents) */
   DiskLibCheckList *checkList;   /* the per-link check data of the chain */
} DiskLibCheckResult;

/*
 * What the checker needs of an open hosted extent.  `endOfFile` is the
 * extent's end-of-file sector: lowered to whole grains only while a check
 * runs, and lowered for good by the repair's truncations.
 */
typedef struct SparseCheckExtent {
   const char *fileName;
   AIOMgrHandle *handle;
   SparseExtentHeader *header;
   uint64_t endOfFile;
} SparseCheckExtent;

/* Header problems, the indices of SparseCheckState.headerProblem. */
enum {
   SPARSECHK_HDR_GRAINSIZE = 0,
   SPARSECHK_HDR_DESCRIPTOR = 1,
   SPARSECHK_HDR_GTSIZE = 2,
   SPARSECHK_HDR_RGDOFFSET = 3,
   SPARSECHK_HDR_GDOFFSET = 4,
   SPARSECHK_HDR_LINEENDS = 5,
   SPARSECHK_HDR_LAYOUT = 6,   /* areas overlap, or overHead is not where grains start */
   SPARSECHK_HDR_COUNT = 7,
};

/* One table entry: its table, its index, and (resolve list) the value both copies get. */
typedef struct SparseCheckEntry {
   uint32_t table;
   uint32_t entry;
   uint32_t value;
} SparseCheckEntry;

typedef struct SparseCheckConflicts SparseCheckConflicts;

/* What a check found, for the repair; free with SparseChecker_Free. */
typedef struct SparseCheckState {
   uint64_t excessBytes;                        /* bytes behind the last whole grain */
   uint8_t headerProblem[SPARSECHK_HDR_COUNT];
   uint8_t gdMismatch;                          /* a directory differs from its positions */
   SparseCheckEntry *resolve;                   /* in the order found; applied newest first */
   uint32_t numResolve;
   uint8_t rgteNotZero;                         /* no redundant metadata, yet an RGTE set */
   uint32_t orphanCount;
   DiskLibCheckResult *result;                  /* only while the check runs */
   Bitmap *referenced;                          /* only while the check runs */
   Bitmap *multiplyReferenced;                  /* only while the check runs */
   uint32_t *orphans;                           /* grain numbers, ascending */
   uint32_t numOrphans;
   SparseCheckConflicts *conflicts;             /* only while the check runs */
   SparseCheckEntry *unresolved;                /* entries no rule can mend (value unused) */
   uint32_t numUnresolved;
   uint8_t unrepairable;                        /* the check marked the result unrepairable */
   uint64_t checkedSize;                        /* the file's size when checked */
   uint8_t fingerprint[32];                     /* SHA-256 of the metadata when checked */
} SparseCheckState;

/*
 * Checks the extent.  SUCCESS with *state set when something was found,
 * SUCCESS with *state NULL when the extent is sound or the checker is
 * disabled ("diskLib.disableSparseChecker").  A failed size query or read
 * of the directories or tables is returned (IOMGR) with no state; a header
 * that is not hosted or has a version above 2 is INVALIDDISK.
 */
DiskLibError SparseChecker_Check(SparseCheckExtent *extent, DiskLibCheckResult *result,
                                 SparseCheckState **state);
/*
 * Mends what the check recorded.  INVAL for a state the check marked
 * unrepairable; INVALIDDISK when the file changed since the check, or when
 * a check after the repair still finds something; the failing operation's
 * error when a transfer fails (the steps done stay).
 */
DiskLibError SparseChecker_Repair(SparseCheckExtent *extent, SparseCheckState *state);
void SparseChecker_Free(SparseCheckState *state);

/* Sets one entry in its table and, with redundant metadata, in the copy. */
DiskLibError SparseUtil_SetGTE(SparseCheckExtent *extent, uint32_t table, uint32_t entry,
                               uint32_t value);

/* Dumps to the log. */
void SparseUtil_DumpSparseHeader(const char *fileName, const SparseExtentHeader *header);
void SparseUtil_DumpGD(const uint32_t *entries, uint32_t count);
void SparseUtil_DumpGT(uint32_t table, uint32_t sector, const uint32_t *entries,
                       uint32_t count);
/* The header's directory and the tables it names (and the redundant ones). */
void SparseUtil_DumpExtent(SparseCheckExtent *extent);
