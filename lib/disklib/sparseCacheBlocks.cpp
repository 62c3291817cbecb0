/*
 * sparseCacheBlocks.cpp --
 *
 *    GCache: numbered blocks of one size, with one shared block of zeros
 *    standing in for every block that holds nothing but zeros.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibSparse.h"
#include "panic.h"

/* The slot value that means "the shared zero block". */
#define GCACHE_ZERO_MARKER ((void *)(uintptr_t)0xDEADBEEF)

// Keeps an array of slots, each one empty, owning a block, or holding the marker for the shared
// zero block. GCache_Load fills an empty slot, GCache_ReleaseIfZero trades an all-zero block for
// the marker, and GCache_GetWritable turns the marker back into an own block before a write. Pins
// are counted per slot and must be back at 0 before GCache_Drop or GCache_Destroy.
struct GCache {
   uint32_t reserved;
   uint32_t count;
   uint32_t blockSize;
   void **slots;
   uint8_t *pins;
   // Made by the first GCache_ReleaseIfZero and kept until GCache_Destroy, so it exists whenever a
   // slot holds the marker.
   void *zeroBlock;
};

namespace {

void *
NewBlock(const GCache *cache)
{
   return Sparse_AllocAligned(cache->blockSize);
}

}  // namespace

GCache *
GCache_Create(const GCacheParams *params)
{
   VERIFY(params->blockSize != 0);
   GCache *c = static_cast<GCache *>(calloc(1, sizeof *c));
   ASSERT_MEM_ALLOC(c);
   c->reserved = params->reserved;
   c->count = params->count;
   c->blockSize = params->blockSize;
   // A count of 0 still asks for one element, since calloc may return NULL for an empty array and
   // that would look like a failed allocation.
   c->slots = static_cast<void **>(calloc(c->count == 0 ? 1 : c->count, sizeof *c->slots));
   c->pins = static_cast<uint8_t *>(calloc(c->count == 0 ? 1 : c->count, 1));
   ASSERT_MEM_ALLOC(c->slots);
   ASSERT_MEM_ALLOC(c->pins);
   return c;
}

void
GCache_Destroy(GCache *cache)
{
   if (cache == NULL) {
      return;
   }
   for (uint32_t i = 0; i < cache->count; i++) {
      VERIFY(cache->pins[i] == 0);
      if (cache->slots[i] != GCACHE_ZERO_MARKER) {
         free(cache->slots[i]);
      }
   }
   free(cache->zeroBlock);
   free(cache->slots);
   free(cache->pins);
   free(cache);
}

void *
GCache_Load(GCache *cache, uint32_t index, GCacheLoadFunc callback, void *data)
{
   VERIFY(index < cache->count && cache->slots[index] == NULL);
   void *block = NewBlock(cache);
   // Stored before the callback runs, so the slot already counts as present during the callback.
   cache->slots[index] = block;
   // The callback's own result is passed on and need not be the block.
   return callback != NULL ? callback(data, block) : block;
}

// Returns NULL for an empty slot. The result may be the block that other slots share, so it is for
// reading only; writers go through GCache_GetWritable.
void *
GCache_Get(GCache *cache, uint32_t index)
{
   VERIFY(index < cache->count);
   void *slot = cache->slots[index];
   if (slot == GCACHE_ZERO_MARKER) {
      VERIFY(cache->zeroBlock != NULL);
      return cache->zeroBlock;
   }
   return slot;
}

void *
GCache_GetWritable(GCache *cache, uint32_t index)
{
   VERIFY(index < cache->count && cache->slots[index] != NULL);
   if (cache->slots[index] == GCACHE_ZERO_MARKER) {
      // Handed out without being filled here, so this relies on NewBlock returning zeros.
      cache->slots[index] = NewBlock(cache);
   }
   return cache->slots[index];
}

bool
GCache_IsPresent(const GCache *cache, uint32_t index)
{
   VERIFY(index < cache->count);
   return cache->slots[index] != NULL;
}

uint8_t
GCache_Pin(GCache *cache, uint32_t index)
{
   // The count is 8 bits wide: one more pin at 255 would wrap to 0 and make the slot look
   // unpinned.
   VERIFY(index < cache->count && cache->pins[index] != UINT8_MAX);
   return ++cache->pins[index];
}

uint8_t
GCache_Unpin(GCache *cache, uint32_t index)
{
   VERIFY(index < cache->count && cache->pins[index] != 0);
   return --cache->pins[index];
}

bool
GCache_IsPinned(const GCache *cache, uint32_t index)
{
   VERIFY(index < cache->count);
   return cache->pins[index] != 0;
}

void
GCache_ReleaseIfZero(GCache *cache, uint32_t index)
{
   VERIFY(index < cache->count);
   void *block = cache->slots[index];
   VERIFY(block != NULL && block != GCACHE_ZERO_MARKER);
   if (cache->zeroBlock == NULL) {
      cache->zeroBlock = NewBlock(cache);
   }
   if (memcmp(block, cache->zeroBlock, cache->blockSize) == 0) {
      // Pointers to this block from earlier calls are dead from here on.
      free(block);
      cache->slots[index] = GCACHE_ZERO_MARKER;
   }
}

void
GCache_Drop(GCache *cache, uint32_t index)
{
   VERIFY(index < cache->count && cache->pins[index] == 0);
   if (cache->slots[index] != GCACHE_ZERO_MARKER) {
      free(cache->slots[index]);
   }
   cache->slots[index] = NULL;
}
