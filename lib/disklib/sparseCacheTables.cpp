/*
 * sparseCacheTables.cpp --
 *
 *    The grain-table cache of an open sparse extent (one GCache block per
 *    table, a valid flag per table, the requests waiting for a table being
 *    read) and its grain-directory cache.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "sparseCacheInt.h"

namespace {

// Tracks each grain table as absent, loading (block present, valid flag clear) or valid, and holds
// the grain directory in a separate cache. GTCache_Lookup reports the state, so that a caller can
// load an absent table or queue behind a loading one with GTCache_AddWaiter. A load ends with
// GTCache_SetValid and then GTCache_WakeWaiters, or with GTCache_LoadFailed; both ways run the
// table's waiters oldest first.
struct Waiter {
   uint32_t gtIndex;
   GTCacheWaiterFunc callback;
   void *data;
   Waiter *next;
};

}  // namespace

struct GTCache {
   GCache *blocks;
   uint32_t numGTs;
   uint8_t *valid;
   Waiter *waiters;   /* newest first */
   // An own copy, so the caller's geometry need not outlive GTCache_Create.
   SparseGeometry geo;
};

GTCache *
GTCache_Create(const SparseGeometry *geo)
{
   GTCache *c = static_cast<GTCache *>(calloc(1, sizeof *c));
   ASSERT_MEM_ALLOC(c);
   // An entry takes 4 bytes: 512 entries per table make blocks of 2048 bytes.
   GCacheParams p = {0, geo->numGTs, geo->numGTEsPerGT * 4};
   c->blocks = GCache_Create(&p);
   c->numGTs = geo->numGTs;
   c->valid = static_cast<uint8_t *>(calloc(geo->numGTs == 0 ? 1 : geo->numGTs, 1));
   ASSERT_MEM_ALLOC(c->valid);
   c->geo = *geo;
   return c;
}

void
GTCache_Destroy(GTCache *cache)
{
   if (cache == NULL) {
      return;
   }
   // A waiter still queued here would never be called, so the waiters must have been run before.
   VERIFY(cache->waiters == NULL);
   GCache_Destroy(cache->blocks);
   free(cache->valid);
   free(cache);
}

// Makes the table present but not valid; until GTCache_SetValid is called, GTCache_Lookup reports
// it as loading.
void *
GTCache_Load(GTCache *cache, uint32_t index, GCacheLoadFunc callback, void *data)
{
   VERIFY(index < cache->numGTs && callback != NULL);
   return GCache_Load(cache->blocks, index, callback, data);
}

// The caller fills the returned block and then calls GTCache_SetValid, or gives it up with
// GTCache_LoadFailed, as GTCache_ReadAll does.
uint32_t *
GTCache_New(GTCache *cache, uint32_t index)
{
   VERIFY(index < cache->numGTs);
   return static_cast<uint32_t *>(GCache_Load(cache->blocks, index, NULL, NULL));
}

bool
GTCache_IsPresent(const GTCache *cache, uint32_t index)
{
   VERIFY(index < cache->numGTs);
   return GCache_IsPresent(cache->blocks, index);
}

bool
GTCache_IsValid(const GTCache *cache, uint32_t index)
{
   VERIFY(index < cache->numGTs);
   return cache->valid[index] != 0;
}

void
GTCache_SetValid(GTCache *cache, uint32_t index)
{
   // Setting the flag twice is refused; GTCache_ClearValid or GTCache_LoadFailed must come in
   // between.
   VERIFY(index < cache->numGTs && !cache->valid[index]);
   cache->valid[index] = 1;
}

// The block stays in place, so GTCache_Lookup then reports the table as loading, not as absent.
void
GTCache_ClearValid(GTCache *cache, uint32_t index)
{
   VERIFY(index < cache->numGTs);
   cache->valid[index] = 0;
}

uint8_t
GTCache_Pin(GTCache *cache, uint32_t index)
{
   VERIFY(index < cache->numGTs);
   return GCache_Pin(cache->blocks, index);
}

uint8_t
GTCache_Unpin(GTCache *cache, uint32_t index)
{
   VERIFY(index < cache->numGTs);
   return GCache_Unpin(cache->blocks, index);
}

void
GTCache_ReleaseIfZero(GTCache *cache, uint32_t index)
{
   VERIFY(index < cache->numGTs);
   GCache_ReleaseIfZero(cache->blocks, index);
}

// A table on the shared zero block gets its own block first, so a pointer taken earlier from
// GTCacheView may not show what is written here.
uint32_t *
GTCache_GetBlock(GTCache *cache, uint32_t index)
{
   VERIFY(index < cache->numGTs);
   return static_cast<uint32_t *>(GCache_GetWritable(cache->blocks, index));
}

const uint32_t *
GTCacheView(GTCache *cache, uint32_t index)
{
   VERIFY(index < cache->numGTs);
   const uint32_t *gt = static_cast<const uint32_t *>(GCache_Get(cache->blocks, index));
   VERIFY(gt != NULL);
   return gt;
}

uint32_t
GTCache_GetGTE(GTCache *cache, uint32_t index, uint32_t gte)
{
   VERIFY(gte < cache->geo.numGTEsPerGT);
   return GTCacheView(cache, index)[gte];
}

void
GTCache_SetGTE(GTCache *cache, uint32_t index, uint32_t gte, uint32_t value)
{
   VERIFY(index < cache->numGTs && gte < cache->geo.numGTEsPerGT);
   VERIFY(GCache_IsPresent(cache->blocks, index));
   // Even a value of 0 gives a shared zero table its own block; GTCache_ReleaseIfZero can share it
   // again.
   GTCache_GetBlock(cache, index)[gte] = value;
}

void
GTCache_SetNewGTE(GTCache *cache, uint32_t index, uint32_t gte, uint32_t value)
{
   // Only an entry that names no grain may be filled; overwriting a grain's sector would lose the
   // reference to it.
   VERIFY(GTCache_GetGTE(cache, index, gte) <= SPARSE_GTE_ZEROED);
   GTCache_SetGTE(cache, index, gte, value);
}

// Writes *state only when it returns GTCACHE_LOOKUP_FOUND. Presence is tested before validity
// because a clear flag alone does not tell an absent table from a loading one.
int
GTCache_Lookup(GTCache *cache, uint64_t sector, uint32_t *state)
{
   VERIFY(sector < cache->geo.capacity);
   uint32_t index = SparseGeometry_GDIndex(&cache->geo, sector);
   if (!GTCache_IsPresent(cache, index)) {
      return GTCACHE_LOOKUP_ABSENT;
   }
   if (!GTCache_IsValid(cache, index)) {
      return GTCACHE_LOOKUP_LOADING;
   }
   uint32_t v = GTCache_GetGTE(cache, index, SparseGeometry_GTIndex(&cache->geo, sector));
   *state = v == 0 ? GTCACHE_GRAIN_UNALLOCATED
                   : v == SPARSE_GTE_ZEROED ? GTCACHE_GRAIN_ZEROED : GTCACHE_GRAIN_ALLOCATED;
   return GTCACHE_LOOKUP_FOUND;
}

// Does not look at the table's state. A waiter added when no load is under way stays queued until
// the next GTCache_WakeWaiters on a valid table or GTCache_LoadFailed.
void
GTCache_AddWaiter(GTCache *cache, uint32_t index, GTCacheWaiterFunc callback, void *data)
{
   VERIFY(index < cache->numGTs && callback != NULL);
   Waiter *w = static_cast<Waiter *>(malloc(sizeof *w));
   ASSERT_MEM_ALLOC(w);
   *w = Waiter{index, callback, data, cache->waiters};
   cache->waiters = w;
}

bool
GTCache_HasWaiters(const GTCache *cache, uint32_t index)
{
   VERIFY(index < cache->numGTs);
   for (const Waiter *w = cache->waiters; w != NULL; w = w->next) {
      if (w->gtIndex == index) {
         return true;
      }
   }
   return false;
}

namespace {

/* Unlinks the oldest waiter of `index` (last in list order); NULL when none. */
Waiter *
TakeOldest(GTCache *cache, uint32_t index)
{
   Waiter **oldest = NULL;
   // The list is newest first, so the last match is the oldest: after A, B and C queue for one
   // table the list reads C, B, A, and A is taken. Keeping the address of the link lets the head
   // be unlinked like any other node.
   for (Waiter **p = &cache->waiters; *p != NULL; p = &(*p)->next) {
      if ((*p)->gtIndex == index) {
         oldest = p;
      }
   }
   if (oldest == NULL) {
      return NULL;
   }
   Waiter *w = *oldest;
   *oldest = w->next;
   return w;
}

/* A callback may queue new waiters; they are taken in the same loop. */
void
Resume(GTCache *cache, uint32_t index)
{
   Waiter *w;
   // The search starts from the head each time, since the callback may have changed the list.
   while ((w = TakeOldest(cache, index)) != NULL) {
      GTCacheWaiterFunc fn = w->callback;
      void *data = w->data;
      // Callback and data are copied out first, so the node is gone before foreign code runs.
      free(w);
      fn(data);
   }
}

}  // namespace

void
GTCache_WakeWaiters(GTCache *cache, uint32_t index)
{
   // Does nothing while the table is not valid, so GTCache_SetValid must come first; the waiters
   // stay queued otherwise.
   if (GTCache_IsValid(cache, index)) {
      Resume(cache, index);
   }
}

// Makes the table absent, so that it can be loaded again, before any waiter runs. Waiters get no
// error code and must look the table up again to learn the outcome. The table must not be pinned,
// or the check in GCache_Drop fails.
void
GTCache_LoadFailed(GTCache *cache, uint32_t index)
{
   VERIFY(index < cache->numGTs);
   cache->valid[index] = 0;
   GCache_Drop(cache->blocks, index);
   /* Take the list first: a waiter that loads again may queue behind the new read. */
   Waiter *mine = NULL, **tail = &mine;
   while (Waiter *w = TakeOldest(cache, index)) {
      w->next = NULL;
      *tail = w;
      // Appending at the tail keeps the private list oldest first.
      tail = &w->next;
   }
   while (mine != NULL) {
      Waiter *w = mine;
      // Steps on before the node is freed below.
      mine = w->next;
      GTCacheWaiterFunc fn = w->callback;
      void *data = w->data;
      free(w);
      fn(data);
   }
}

// On failure *cache stays NULL and the error of the directory read is returned.
DiskLibError
GDCache_Create(AIOMgrHandle *handle, const SparseMeta *meta, GDCache **cache)
{
   *cache = NULL;
   uint32_t *entries = NULL;
   DiskLibError err = SparseGD_Read(handle, meta, false, &entries);
   if (DISKLIB_FAILED(err)) {
      Log("Failed to initialize GD cache.\n");
      return err;
   }
   GDCache *c = static_cast<GDCache *>(calloc(1, sizeof *c));
   ASSERT_MEM_ALLOC(c);
   c->numEntries = meta->geo.numGTs;
   // The cache now owns the array, and GDCache_Destroy frees it.
   c->entries = entries;
   *cache = c;
   return DISKLIBERR_SUCCESS;
}

uint32_t
GDCache_Get(const GDCache *cache, uint32_t index)
{
   VERIFY(index < cache->numEntries);
   return cache->entries[index];
}

bool
GDCache_IsPresent(const GDCache *cache, uint32_t index)
{
   // A directory entry of 0 means that the table has no place on disk yet.
   return GDCache_Get(cache, index) != 0;
}

// An entry can be set once, from 0 to a sector; a table that already has a place cannot be moved.
// Only the copy in memory changes here.
void
GDCache_Set(GDCache *cache, uint32_t index, uint32_t sector)
{
   VERIFY(GDCache_Get(cache, index) == 0);
   cache->entries[index] = sector;
}

// Both directories with their tables are laid out alike, so a table's redundant copy lies at the
// same distance from rgdOffset as the table does from gdOffset. With rgdOffset 1 and gdOffset 21,
// a table at sector 30 has its copy at 30 + 1 - 21 = 10.
uint32_t
GDCache_RedundantSector(const SparseMeta *meta, uint32_t gde)
{
   return (uint32_t)(gde + meta->rgdOffset - meta->gdOffset);
}

void
GDCache_Destroy(GDCache *cache)
{
   if (cache != NULL) {
      free(cache->entries);
      free(cache);
   }
}
