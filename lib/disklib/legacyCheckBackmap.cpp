/*
 * legacyCheckBackmap.cpp --
 *
 *    The back map of the legacy checker (every allocation that a legacy
 *    extent's directory and tables point to) and the dump of a legacy
 *    header to the log.
 */

#include <algorithm>
#include <stdlib.h>
#include <string.h>

#include "diskLibLegacy.h"
#include "panic.h"
#include "runtimeHooks.h"

// Must run before the first Backmap_Add, because a NULL array with zero capacity is what makes
// that call allocate.
void
Backmap_Init(Backmap *map)
{
   map->records = NULL;
   map->count = 0;
   map->capacity = 0;
}

// Stores a copy, so callers may pass a local record. Growth may move the array, which invalidates
// pointers obtained earlier from Backmap_Get.
void
Backmap_Add(Backmap *map, const BackmapRecord *record)
{
   if (map->count == map->capacity) {
      /* At most one record per directory and table entry: far below 2^32. */
      VERIFY(map->capacity <= UINT32_MAX - BACKMAP_GROWTH);
      uint32_t capacity = map->capacity + BACKMAP_GROWTH;
      // The product is taken in size_t rather than in 32 bits. The old array stays in map->records
      // until the new pointer has been checked.
      BackmapRecord *grown =
         static_cast<BackmapRecord *>(realloc(map->records, (size_t)capacity * sizeof *grown));
      ASSERT_MEM_ALLOC(grown);
      map->records = grown;
      map->capacity = capacity;
   }
   map->records[map->count++] = *record;
}

void
Backmap_Sort(Backmap *map)
{
   if (map->count > 1) {
      // Stability matters for equal sectors: they keep the order in which the walk added them, so
      // repeated sorts and the logged pairs come out the same.
      std::stable_sort(map->records, map->records + map->count,
                       [](const BackmapRecord &a, const BackmapRecord &b) {
                          return a.sector < b.sector;
                       });
   }
}

uint32_t
Backmap_Count(const Backmap *map)
{
   return map->count;
}

// Returns a pointer into the array, not a copy, which lets FindOverlaps mark records in place. It
// is good until the next add, sort or free. An index past the end gives NULL.
BackmapRecord *
Backmap_Get(Backmap *map, uint32_t i)
{
   return i < map->count ? &map->records[i] : NULL;
}

// Ends in the initialized state, so the map can be filled again or freed twice.
void
Backmap_Free(Backmap *map)
{
   free(map->records);
   Backmap_Init(map);
}

namespace {

/* Every line of a dump goes to the log and, as a warning, to standard error. */
void __attribute__((format(printf, 1, 2)))
Both(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   va_list again;
   // LogV uses up `args`, so the second output needs its own copy, taken before the first call.
   va_copy(again, args);
   LogV(fmt, args);
   WarningV(fmt, again);
   va_end(again);
   va_end(args);
}

/* A text field of the header, which need not end in a NUL. */
struct Field {
   int length;
   const char *text;
};

// Stops at the field's size when there is no NUL. The length is an int because the "%.*s"
// precision requires one; the text is not copied, so the header must outlive the result.
Field
FieldOf(const char *text, size_t size)
{
   return Field{(int)strnlen(text, size), text};
}

}  // namespace

// Also called for headers that failed the check, so values are printed as they stand and none is
// used as an index or a size.
void
SparseUtil_DumpLegacyHeader(const char *fileName, const COWDiskHeader *h)
{
   // Shows the characters in the order they have in memory, whatever the host's byte order.
   const uint8_t *magic = reinterpret_cast<const uint8_t *>(&h->magicNumber);
   Both("****** Dumping legacy header of \"%s\" ******\n", fileName != NULL ? fileName : "");
   Both("\tmagicNumber: %#x (%c%c%c%c)\n", h->magicNumber, magic[0], magic[1], magic[2],
        magic[3]);
   Both("\tversion: %u\n", h->version);
   // Bits without a name here appear only in the hexadecimal value.
   Both("\tflags: %#x : %s%s%s%s%s\n", h->flags, (h->flags & COWDISK_ROOT) ? "ROOT " : "",
        (h->flags & COWDISK_BIG) ? "BIG " : "", (h->flags & COWDISK_VERSIONED) ? "VERSIONED " : "",
        (h->flags & COWDISK_CHECKCAPABLE) ? "CHECKCAPABLE " : "",
        (h->flags & COWDISK_INCONSISTENT) ? "INCONSISTENT" : "");
   Both("\tnumSectors: %u\n", h->numSectors);
   Both("\tgrainSize: %u\n", h->grainSize);
   Both("\trootOffset: %u\n", h->rootOffset);
   Both("\tnumRootEntries: %u\n", h->numRootEntries);
   Both("\tfreeSector (useless): %u\n", h->freeSector);
   // The root flag decides which view of `u` is printed, the same choice that CheckHeader makes.
   if (h->flags & COWDISK_ROOT) {
      Both("\t  cylinders: %u\n", h->u.root.cylinders);
      Both("\t  heads: %u\n", h->u.root.heads);
      Both("\t  sectors: %u\n", h->u.root.sectors);
   } else {
      Field parent = FieldOf(h->u.child.parentFileName, sizeof h->u.child.parentFileName);
      Both("\t  parentFileName: %.*s\n", parent.length, parent.text);
      Both("\t  parentGeneration: %u\n", h->u.child.parentGeneration);
   }
   Field name = FieldOf(h->name, sizeof h->name);
   Field description = FieldOf(h->description, sizeof h->description);
   Field driveType = FieldOf(h->driveType, sizeof h->driveType);
   Both("\tgeneration: %u\n", h->generation);
   Both("\tname: %.*s\n", name.length, name.text);
   Both("\tdescription: %.*s\n", description.length, description.text);
   Both("\tsavedGeneration: %u\n", h->savedGeneration);
   Both("\tdriveType: %.*s\n", driveType.length, driveType.text);
   Both("\tdiskNum: %u\n", h->diskNum);
   Both("\tnumDisks: %u\n", h->numDisks);
   Both("\ttotalCylinders: %u\n", h->totalCylinders);
   Both("\ttotalHeads: %u\n", h->totalHeads);
   Both("\ttotalSectors: %u\n", h->totalSectors);
   Both("\ttotalCapacity: %u\n", h->totalCapacity);
   Both("\tsequenceNumber: %u\n", h->sequenceNumber);
   Both("\tsingleCOWDiskSize: %u\n", h->singleCOWDiskSize);
   Both("\tvirtualHWVersion: %u\n", h->virtualHWVersion);
   Both("\ttoolsVersion: %u\n", h->toolsVersion);
   Both("****** end of legacy header dump ******\n");
}
