/*
 * diskLibLegacy.h --
 *
 *    Legacy copy-on-write ("COWD") extents: the consistency check and
 *    repair of one such file, the dump of its header, and the migration of
 *    a legacy disk to a disk with a text descriptor.
 *
 *    The file's form is in diskLibSparse.h: a 2048-byte header, a root
 *    grain directory at rootOffset, grain tables of 512 entries (4
 *    sectors) made when first needed, and grains.  Every sector number is
 *    a u32 counting 512-byte sectors from the start of the file.
 *
 *    The check never changes the file.  It copies the directory, records
 *    every allocation that the directory and the tables point to in a back
 *    map (one record per table, one per grain), sorts it by sector and
 *    looks for entries outside the file or over the metadata (invalid),
 *    allocations that overlap (ambiguous: no rule says which entry owns
 *    the sectors), gaps between allocations (holes) and sectors after the
 *    last grain (the end hole).  What it finds goes into the disk's check
 *    result (diskLibCheck.h) and into a check state that the repair uses.
 *
 *    Invariants the repair keeps:
 *      - it mends only invalid entries (cleared) and the end hole (the file
 *        is cut); overlaps, and invalid entries together with holes, are
 *        unrepairable, and internal holes are left to defragmentation;
 *      - it refuses a file whose size or directory changed since the check
 *        (INVALIDDISK), because it trusts the sectors the check recorded;
 *      - each table is written whole once, the directory once at the end,
 *        and the file is cut only after both; a failure stops it at once.
 *
 *    Header sizes and counts come from the file and are checked before
 *    anything is read by them: a grain size of 0 or above 128, more than
 *    65,535 root entries, and a file of 2^32 sectors or more make the
 *    header corrupt (unrepairable); no sum of two fields can wrap.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "diskLib.h"
#include "diskLibCheck.h"
#include "diskLibSparse.h"

/* The table index of a back-map record that stands for a grain table. */
#define BACKMAP_TABLE 0xFFFFu
/* Records the back map grows by. */
#define BACKMAP_GROWTH 32768u
/* The largest directory the check handles (indices are 16 bits). */
#define LEGACYCHK_MAX_ROOT_ENTRIES 65535u
/* The largest grain the check handles, in sectors. */
#define LEGACYCHK_MAX_GRAIN_SIZE 128u
/* Sectors of one legacy grain table (512 entries). */
#define LEGACYCHK_TABLE_SECTORS 4u

/* One allocation a directory or table entry points to. */
typedef struct BackmapRecord {
   uint32_t sector;
   uint16_t directoryIndex;
   uint16_t tableIndex;      /* BACKMAP_TABLE for a grain table */
   uint8_t overlap;
   uint8_t cleared;
   uint8_t invalid;
} BackmapRecord;

typedef struct Backmap {
   BackmapRecord *records;
   uint32_t count;
   uint32_t capacity;
} Backmap;

void Backmap_Init(Backmap *map);
/* Appends a copy; running out of memory stops the program. */
void Backmap_Add(Backmap *map, const BackmapRecord *record);
/* By sector, ascending. */
void Backmap_Sort(Backmap *map);
uint32_t Backmap_Count(const Backmap *map);
/* Record i, or NULL when i is not below the count. */
BackmapRecord *Backmap_Get(Backmap *map, uint32_t i);
void Backmap_Free(Backmap *map);

/*
 * What the check needs of an open legacy extent: its file, the header in
 * memory (the repair sets its freeSector; the extent writes it later) and
 * whether the file is open for writing.
 */
typedef struct LegacyCheckExtent {
   const char *fileName;
   AIOMgrHandle *handle;
   COWDiskHeader *header;
   bool writable;
} LegacyCheckExtent;

/* What a check found, for the repair; free with LegacyChecker_Free. */
typedef struct LegacyCheckState {
   uint32_t *directory;          /* a copy of the root, numRootEntries entries */
   uint32_t directorySectors;
   uint32_t tableSectors;        /* 4 */
   uint32_t fileSectors;         /* the file's size / 512 at the check */
   Backmap valid;
   Backmap invalid;
   uint32_t headerCorrupt;
   uint32_t unambiguousErrors;   /* invalid entries, plus 1 for an end hole */
   uint32_t ambiguousErrors;     /* records that overlap another */
   uint32_t endHole;             /* sectors after the last grain */
   uint32_t holes;               /* gaps between allocations */
} LegacyCheckState;

/*
 * Checks the extent.  SUCCESS with *state set when something was found;
 * SUCCESS with *state NULL when the extent is sound or a directory or
 * table could not be read ("NOT_TESTED" in the log); IOMGR when the
 * file's size cannot be read.
 */
DiskLibError LegacyChecker_Check(LegacyCheckExtent *extent, DiskLibCheckResult *result,
                                 LegacyCheckState **state);
/*
 * Clears the invalid entries and cuts the end hole.  RDONLY for an extent
 * not open for writing; INVAL for a state that is unrepairable; INVALIDDISK
 * when the file changed since the check; else the failing transfer's error.
 */
DiskLibError LegacyChecker_Repair(LegacyCheckExtent *extent, LegacyCheckState *state);
void LegacyChecker_Free(LegacyCheckState *state);

/* Writes the header to the log and, as warnings, to standard error. */
void SparseUtil_DumpLegacyHeader(const char *fileName, const COWDiskHeader *header);

/*
 * Turns a legacy disk (create types "legacySparse", "legacyPlain",
 * "sanfsLegacy") into a disk with a text descriptor under the same name.
 * A copy-on-write disk is copied into a new sparse disk, one file when
 * `monolithic` is set, else 2 GB pieces.  A plain disk keeps its flat
 * files under a new descriptor ("monolithicFlat" for one file, else
 * "twoGbMaxExtentFlat"), the files taking the names of that type; an
 * extent on a host device is refused (INVAL), and so is a "legacySafeRaw"
 * disk.  A shared-storage disk fails where its extent kind cannot be made
 * (NOTSUPPORTED on this platform).  Disks of the current types succeed at
 * once.  The old disk stays readable until the new one is complete; it is
 * removed only once the new disk is in place.
 */
DiskLibError DiskLib_Migrate(const char *fileName, bool monolithic, DiskLibProgressFunc progress,
                             void *progressData);

/*
 * Tests only: `fault` is asked before each step of a migration with the
 * step's reason text; a failure it answers fails that step as if its
 * operation had.  NULL turns it off.
 */
typedef DiskLibError (*DiskLibMigrateFaultFunc)(const char *reason);
void DiskLib_SetMigrateFaultForTest(DiskLibMigrateFaultFunc fault);
