/*
 * secTables.h --
 *
 *    Two small containers of the per-user security policy, whose state may
 *    sit in a memory pool that several processes map at different
 *    addresses.  Both allocate through a MemAllocator and store only
 *    offsets from its base (0 meaning none), so they work unchanged
 *    wherever the pool is mapped.
 *
 *    Path-rights table: path prefixes mapped to 32-bit values.  Entries are
 *    ordered by depth (the number of "/" in the path), ascending; entries of
 *    equal depth form one run ordered by path without regard to case, and
 *    each carries the run's length and its rank in it.  A lookup gives the
 *    entry whose path is the deepest prefix of the given path, where a
 *    prefix only counts on a component boundary: the entry's path ends in
 *    "/" (or is empty), or the given path goes on with "/" or ends right
 *    after it.  So "/vm/#1" covers "/vm/#1/" but not "/vm/#10/".
 *    Comparisons ignore case.  A path may be present once.
 *
 *    Lookup table: a growable array of optional 32-bit values addressed by
 *    small indexes; an add takes the lowest free index.
 *
 *    Indexes outside a table, a non-positive capacity, reading a free index
 *    and putting into a used one are caller errors and stop the process.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "memAllocator.h"

typedef struct PathInfoEntry {
   uint32_t value;
   MemOffset path;
   uint32_t rank;
   uint32_t runLength;
   uint32_t depth;
} PathInfoEntry;

typedef struct PathInfoTable {
   int32_t count;
   int32_t capacity;
   int32_t cursor;
   MemOffset entries;
} PathInfoTable;

bool PathInfoTable_Init(PathInfoTable *table, int32_t capacity, MemAllocator *alloc);
/* The new entry's index, or -1 (logged) when the path is already present. */
int32_t PathInfoTable_Insert(PathInfoTable *table, const char *path, uint32_t value,
                             MemAllocator *alloc);
void PathInfoTable_Remove(PathInfoTable *table, int32_t index, MemAllocator *alloc);
/* The deepest entry covering `path`, or NULL; the outs are optional. */
PathInfoEntry *PathInfoTable_Lookup(PathInfoTable *table, const char *path,
                                    int32_t *prefixLength, int32_t *index,
                                    MemAllocator *alloc);
/* The path of an entry (in the allocator's memory). */
const char *PathInfoTable_EntryPath(const PathInfoEntry *entry, const MemAllocator *alloc);
void PathInfoTable_IterStart(PathInfoTable *table);
PathInfoEntry *PathInfoTable_IterNext(PathInfoTable *table, int32_t *index,
                                      MemAllocator *alloc);
/* Removes every entry (the values stay the caller's), frees the array. */
void PathInfoTable_Destroy(PathInfoTable *table, MemAllocator *alloc);

typedef struct LookupEntry {
   uint32_t value;
   uint8_t inUse;
} LookupEntry;

typedef struct LookupTable {
   int32_t size;
   int32_t capacity;
   int32_t cursor;
   MemOffset entries;
} LookupTable;

bool LookupTable_Init(LookupTable *table, int32_t capacity, MemAllocator *alloc);
int32_t LookupTable_Add(LookupTable *table, uint32_t value, MemAllocator *alloc);
void LookupTable_Put(LookupTable *table, int32_t index, uint32_t value, MemAllocator *alloc);
void LookupTable_Remove(LookupTable *table, int32_t index, const MemAllocator *alloc);
uint32_t LookupTable_Get(const LookupTable *table, int32_t index, const MemAllocator *alloc);
bool LookupTable_Contains(const LookupTable *table, int32_t index, const MemAllocator *alloc);
void LookupTable_IterStart(LookupTable *table);
/* The next value in use at or after the cursor; false and -1 at the end. */
bool LookupTable_IterNext(LookupTable *table, int32_t *index, uint32_t *value,
                          const MemAllocator *alloc);
int32_t LookupTable_Size(const LookupTable *table);
void LookupTable_Destroy(LookupTable *table, MemAllocator *alloc);
