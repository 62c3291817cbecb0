/*
 * secTables.cpp --
 *
 *    The path-rights table and the lookup table (see secTables.h).
 */

#include "secTables.h"

#include <string.h>
#include <strings.h>

#include "panic.h"
#include "runtimeHooks.h"

// Keeps two arrays behind stored offsets, not pointers, so each access computes an address through
// the allocator passed in. The path table is sorted by number of slashes, then case-blind by path.
// Entries with equal slash counts form a run, and each carries its rank in the run and the run's
// length, which lets insert, remove and lookup step from run to run. The lookup table hands out
// small integer indexes and reuses freed ones. Both hold one cursor for iteration, and both must
// be initialised before other calls.
#define LGPFX "SP: "

static PathInfoEntry *
Entries(const PathInfoTable *table, const MemAllocator *alloc)
{
   return (PathInfoEntry *)MemAlloc_ToPtr(alloc, table->entries);
}

static const char *
EntryPath(const PathInfoEntry *e, const MemAllocator *alloc)
{
   return (const char *)MemAlloc_ToPtr(alloc, e->path);
}

// A trailing slash counts too: "" gives 0, "/vm/" and "/vm/#1" both give 2, "/stats/vm/1" gives 3.
static uint32_t
Depth(const char *path)
{
   uint32_t d = 0;
   for (const char *p = path; *p != '\0'; p++) {
      d += *p == '/';
   }
   return d;
}

static void *
AllocZero(MemAllocator *alloc, size_t count, size_t size)
{
   void *p = alloc->zalloc(alloc, count, size);
   ASSERT_MEM_ALLOC(p);
   return p;
}

/* Grows an array of `oldCount` elements to `newCount`, zeroing the new room. */
static MemOffset
Grow(MemAllocator *alloc, MemOffset old, size_t oldCount, size_t newCount, size_t size)
{
   void *p = alloc->realloc(alloc, MemAlloc_ToPtr(alloc, old), newCount * size);
   ASSERT_MEM_ALLOC(p);
   memset((char *)p + oldCount * size, 0, (newCount - oldCount) * size);
   return MemAlloc_ToOffset(alloc, p);
}

bool
PathInfoTable_Init(PathInfoTable *table, int32_t capacity, MemAllocator *alloc)
{
   ASSERT(capacity > 0);
   table->count = 0;
   table->capacity = capacity;
   table->cursor = 0;
   table->entries = MemAlloc_ToOffset(alloc, AllocZero(alloc, capacity, sizeof(PathInfoEntry)));
   return true;
}

const char *
PathInfoTable_EntryPath(const PathInfoEntry *entry, const MemAllocator *alloc)
{
   return EntryPath(entry, alloc);
}

int32_t
PathInfoTable_Insert(PathInfoTable *table, const char *path, uint32_t value,
                     MemAllocator *alloc)
{
   uint32_t depth = Depth(path);
   PathInfoEntry *e = Entries(table, alloc);

   /* Find the run and the place in it first, so that a duplicate changes nothing. */
   int32_t at = table->count;
   int32_t runStart = -1;
   int32_t runLength = 0;
   // Adding runLength, at least 1 in a stored entry, leads to the next run. With no run of this
   // depth, the new entry goes before the first deeper run, or at the end.
   for (int32_t i = 0; i < table->count; i += (int32_t)e[i].runLength) {
      if (e[i].depth < depth) {
         continue;
      }
      if (e[i].depth == depth) {
         runStart = i;
         runLength = (int32_t)e[i].runLength;
         at = i + runLength;
         for (int32_t j = i; j < i + runLength; j++) {
            int c = strcasecmp(path, EntryPath(&e[j], alloc));
            if (c == 0) {
               Warning(LGPFX "Path already in the table: %s\n", path);
               return -1;
            }
            if (c < 0) {
               at = j;
               break;
            }
         }
      } else {
         at = i;
      }
      break;
   }

   if (table->count == table->capacity) {
      // A quarter of a capacity below 4 rounds to 0, so 1, 2 and 3 grow by one; 8 grows to 10.
      int32_t grown = table->capacity + table->capacity / 4;
      if (grown == table->capacity) {
         grown++;
      }
      table->entries = Grow(alloc, table->entries, table->capacity, grown,
                            sizeof(PathInfoEntry));
      table->capacity = grown;
      // Grow may have moved the array, so the earlier pointer must not be used again.
      e = Entries(table, alloc);
   }

   memmove(&e[at + 1], &e[at], (size_t)(table->count - at) * sizeof *e);
   table->count++;
   // Entries already returned by the iteration may shift up by one; the cursor follows, so the
   // last of them is not returned twice. An entry inserted exactly at the cursor is returned next.
   if (table->cursor > at) {
      table->cursor++;
   }
   char *copy = MemAlloc_Strdup(alloc, path);
   ASSERT_MEM_ALLOC(copy);
   PathInfoEntry *n = &e[at];
   n->value = value;
   n->path = MemAlloc_ToOffset(alloc, copy);
   n->depth = depth;
   if (runStart < 0) {
      n->rank = 0;
      n->runLength = 1;
   } else {
      n->rank = (uint32_t)(at - runStart);
      n->runLength = (uint32_t)runLength + 1;
      for (int32_t j = runStart; j <= runStart + runLength; j++) {
         if (j == at) {
            continue;
         }
         e[j].runLength = (uint32_t)runLength + 1;
         if (j > at) {
            e[j].rank++;
         }
      }
   }
   return at;
}

void
PathInfoTable_Remove(PathInfoTable *table, int32_t index, MemAllocator *alloc)
{
   ASSERT(index >= 0 && index < table->count);
   PathInfoEntry *e = Entries(table, alloc);
   int32_t runStart = index - (int32_t)e[index].rank;
   int32_t runEnd = runStart + (int32_t)e[index].runLength;
   alloc->free(alloc, MemAlloc_ToPtr(alloc, e[index].path));
   // Must come before the memmove, while the indexes still match the old layout. Only this run
   // changes: its members lose one from runLength, and those behind the removed entry also lose
   // one rank.
   for (int32_t j = runStart; j < runEnd; j++) {
      e[j].runLength--;
      if (j > index) {
         e[j].rank--;
      }
   }
   memmove(&e[index], &e[index + 1], (size_t)(table->count - index - 1) * sizeof *e);
   table->count--;
   memset(&e[table->count], 0, sizeof *e);
   // When the entry that IterNext has just returned is removed, the cursor drops to the slot its
   // successor moved into, so nothing is skipped.
   if (table->cursor > index) {
      table->cursor--;
   }
}

/* Exact (case-blind) search of `key`, `len` bytes, in one run. */
static int32_t
SearchRun(const PathInfoEntry *e, int32_t start, int32_t length, const char *key, size_t len,
          const MemAllocator *alloc)
{
   int32_t lo = start;
   int32_t hi = start + length - 1;
   while (lo <= hi) {
      int32_t mid = lo + (hi - lo) / 2;
      const char *p = EntryPath(&e[mid], alloc);
      // The key does not end at len, so only len bytes are compared. A shorter entry already
      // differs at its terminator, so p[len] is read only when the entry has at least len bytes.
      int c = strncasecmp(key, p, len);
      if (c == 0 && p[len] != '\0') {
         c = -1;   // the entry is longer than the key
      }
      if (c == 0) {
         return mid;
      }
      if (c < 0) {
         hi = mid - 1;
      } else {
         lo = mid + 1;
      }
   }
   return -1;
}

PathInfoEntry *
PathInfoTable_Lookup(PathInfoTable *table, const char *path, int32_t *prefixLength,
                     int32_t *index, MemAllocator *alloc)
{
   PathInfoEntry *e = Entries(table, alloc);
   uint32_t d = Depth(path);
   int32_t hit = -1;
   size_t hitLen = 0;

   /*
    * An entry of depth k can cover `path` on a component boundary in two
    * ways only: it is the path up to and including its k-th "/", or the
    * path up to (not including) its (k+1)-th "/" or its end.  Both are
    * searched exactly, so a lookup stays one binary search per run.
    */
   for (int32_t i = 0; i < table->count; i += (int32_t)e[i].runLength) {
      uint32_t k = e[i].depth;
      if (k > d) {
         break;
      }
      size_t withSlash = 0;    // length through the k-th slash
      size_t withoutSlash = 0; // length up to the (k+1)-th slash or the end
      uint32_t seen = 0;
      size_t pos = 0;
      // For "/vm/#1/cfg/" and k = 2, the second slash sets withSlash to 4 ("/vm/") and the third
      // stops the scan with withoutSlash at 6 ("/vm/#1"). With k = 0 the scan stops at the first
      // slash, so for a path that starts with one, only the entry "" can match.
      for (; path[pos] != '\0'; pos++) {
         if (path[pos] == '/') {
            if (seen == k) {
               break;
            }
            seen++;
            if (seen == k) {
               withSlash = pos + 1;
            }
         }
      }
      withoutSlash = pos;
      int32_t run = (int32_t)e[i].runLength;
      int32_t found = SearchRun(e, i, run, path, withoutSlash, alloc);
      size_t len = withoutSlash;
      // The longer form was tried first, so "/vm/#1" wins over "/vm/". Equal lengths, as when the
      // path ends at its k-th slash, would only repeat the same search.
      if (found < 0 && withSlash != withoutSlash) {
         found = SearchRun(e, i, run, path, withSlash, alloc);
         len = withSlash;
      }
      if (found >= 0) {
         // Runs come in rising depth, so a later hit replaces an earlier one and the deepest
         // prefix remains.
         hit = found;
         hitLen = len;
      }
   }
   if (hit < 0) {
      return NULL;
   }
   if (prefixLength != NULL) {
      *prefixLength = (int32_t)hitLen;
   }
   if (index != NULL) {
      *index = hit;
   }
   return &e[hit];
}

void
PathInfoTable_IterStart(PathInfoTable *table)
{
   table->cursor = 0;
}

PathInfoEntry *
PathInfoTable_IterNext(PathInfoTable *table, int32_t *index, MemAllocator *alloc)
{
   if (table->cursor >= table->count) {
      if (index != NULL) {
         *index = -1;
      }
      return NULL;
   }
   int32_t i = table->cursor++;
   if (index != NULL) {
      *index = i;
   }
   return &Entries(table, alloc)[i];
}

void
PathInfoTable_Destroy(PathInfoTable *table, MemAllocator *alloc)
{
   while (table->count > 0) {
      // Taking the last entry each time leaves nothing to shift, and Remove frees its path copy.
      PathInfoTable_Remove(table, table->count - 1, alloc);
   }
   alloc->free(alloc, MemAlloc_ToPtr(alloc, table->entries));
   memset(table, 0, sizeof *table);
}

/* Lookup table. */

static LookupEntry *
Slots(const LookupTable *table, const MemAllocator *alloc)
{
   return (LookupEntry *)MemAlloc_ToPtr(alloc, table->entries);
}

bool
LookupTable_Init(LookupTable *table, int32_t capacity, MemAllocator *alloc)
{
   ASSERT(capacity > 0);
   table->size = 0;
   table->capacity = capacity;
   table->cursor = 0;
   table->entries = MemAlloc_ToOffset(alloc, AllocZero(alloc, capacity, sizeof(LookupEntry)));
   return true;
}

static void
LookupGrow(LookupTable *table, MemAllocator *alloc)
{
   int32_t grown = table->capacity + table->capacity / 4 + 1;
   table->entries = Grow(alloc, table->entries, table->capacity, grown, sizeof(LookupEntry));
   table->capacity = grown;
}

// A linear scan finds the lowest free index, so removed indexes are given out again. With 0 to 4
// in use and 1 removed, the next call returns 1 and size stays 5.
int32_t
LookupTable_Add(LookupTable *table, uint32_t value, MemAllocator *alloc)
{
   LookupEntry *s = Slots(table, alloc);
   int32_t i = 0;
   while (i < table->size && s[i].inUse) {
      i++;
   }
   if (i == table->capacity) {
      LookupGrow(table, alloc);
      s = Slots(table, alloc);
   }
   s[i].value = value;
   s[i].inUse = 1;
   if (i == table->size) {
      table->size++;
   }
   return i;
}

void
LookupTable_Put(LookupTable *table, int32_t index, uint32_t value, MemAllocator *alloc)
{
   ASSERT(index >= 0);
   // A distant index can take several steps, as from capacity 6 to 47 for index 40. Grow zeroes
   // the slots passed over, so they count as free.
   while (table->capacity <= index) {
      LookupGrow(table, alloc);
   }
   LookupEntry *s = Slots(table, alloc);
   ASSERT(!s[index].inUse);
   s[index].value = value;
   s[index].inUse = 1;
   if (table->size < index + 1) {
      table->size = index + 1;
   }
}

// Leaves size alone, even when the last slot is freed, so LookupTable_Size gives the highest index
// used plus one, not the number of values held.
void
LookupTable_Remove(LookupTable *table, int32_t index, const MemAllocator *alloc)
{
   ASSERT(index >= 0 && index < table->size);
   LookupEntry *s = Slots(table, alloc);
   s[index].inUse = 0;
   s[index].value = 0;
}

uint32_t
LookupTable_Get(const LookupTable *table, int32_t index, const MemAllocator *alloc)
{
   ASSERT(index >= 0 && index < table->size);
   const LookupEntry *s = Slots(table, alloc);
   ASSERT(s[index].inUse);
   return s[index].value;
}

bool
LookupTable_Contains(const LookupTable *table, int32_t index, const MemAllocator *alloc)
{
   return index >= 0 && index < table->size && Slots(table, alloc)[index].inUse;
}

void
LookupTable_IterStart(LookupTable *table)
{
   table->cursor = 0;
}

bool
LookupTable_IterNext(LookupTable *table, int32_t *index, uint32_t *value,
                     const MemAllocator *alloc)
{
   const LookupEntry *s = Slots(table, alloc);
   while (table->cursor < table->size) {
      // The cursor moves on before the slot is tested, so free slots are passed over and the
      // caller may remove the entry just received.
      int32_t i = table->cursor++;
      if (s[i].inUse) {
         *index = i;
         if (value != NULL) {
            *value = s[i].value;
         }
         return true;
      }
   }
   *index = -1;
   return false;
}

int32_t
LookupTable_Size(const LookupTable *table)
{
   return table->size;
}

void
LookupTable_Destroy(LookupTable *table, MemAllocator *alloc)
{
   alloc->free(alloc, MemAlloc_ToPtr(alloc, table->entries));
   memset(table, 0, sizeof *table);
}
