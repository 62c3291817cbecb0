/*
 * poolCtx.h --
 *
 *    A free-list cache in front of the heap for objects of one size.
 *
 *    Every object is preceded by a hidden two-word header: the next block
 *    on the free list, and the pool that owns the object.  PoolCtx_Free
 *    keeps the memory on its owner's free list (contents untouched) and
 *    PoolCtx_Alloc hands out the block freed last before it asks the heap.
 *    The pool does not track objects in use: they return to its list when
 *    freed, even after PoolCtx_Reset.  Allocation failure stops the process
 *    ("Unrecoverable memory allocation failure at %s:%d\n").  No locking.
 */
#pragma once

#include <stddef.h>

typedef struct PoolBlock PoolBlock;

typedef struct PoolCtx {
   size_t objSize;       // bytes of one object, header excluded
   PoolBlock *freeList;  // blocks ready for reuse, last freed first
} PoolCtx;

void PoolCtx_Init(PoolCtx *pool, size_t objSize);
void *PoolCtx_Alloc(PoolCtx *pool);
/* `obj` must come from PoolCtx_Alloc. */
void PoolCtx_Free(void *obj);
/* Zero-fills and frees every block on the free list. */
void PoolCtx_Reset(PoolCtx *pool);
