/*
 * poolCtx.cpp --
 *
 *    Object pools.  The header in front of every object records its owner,
 *    so PoolCtx_Free needs only the object.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "poolCtx.h"
#include "util.h"

struct PoolBlock {
   PoolBlock *next;   // on the free list
   PoolCtx *owner;
};

static PoolBlock *
PoolBlockOf(void *obj)
{
   return (PoolBlock *)obj - 1;
}

void
PoolCtx_Init(PoolCtx *pool, size_t objSize)
{
   ASSERT(pool != NULL);
   pool->objSize = objSize;
   pool->freeList = NULL;
}

void *
PoolCtx_Alloc(PoolCtx *pool)
{
   ASSERT(pool != NULL);
   PoolBlock *block = pool->freeList;
   if (block != NULL) {
      ASSERT(block->owner == pool);
      pool->freeList = block->next;
   } else {
      block = (PoolBlock *)Util_SafeMalloc(sizeof *block + pool->objSize);
      block->owner = pool;
   }
   block->next = NULL;
   return block + 1;
}

void
PoolCtx_Free(void *obj)
{
   ASSERT(obj != NULL);
   PoolBlock *block = PoolBlockOf(obj);
   PoolCtx *pool = block->owner;
   ASSERT(pool != NULL);
   block->next = pool->freeList;
   pool->freeList = block;
}

void
PoolCtx_Reset(PoolCtx *pool)
{
   ASSERT(pool != NULL);
   while (pool->freeList != NULL) {
      PoolBlock *block = pool->freeList;
      pool->freeList = block->next;
      // Pooled objects often held request data; leave none of it behind in
      // the heap.
      explicit_bzero(block + 1, pool->objSize);
      free(block);
   }
}
