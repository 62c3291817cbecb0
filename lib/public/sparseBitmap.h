/*
 * sparseBitmap.h --
 *
 *    A bitmap over the whole 32-bit index space that costs memory only
 *    where set and clear bits mix.
 *
 *    It is a radix tree of three levels.  Every node has the same form: two
 *    16-bit counters (entries uniformly clear, entries uniformly set) and
 *    512 entries.  Bit b lies in word w = b / 32 at bit b % 32; the level-0
 *    (root) index is w / 262144, the level-1 index (w / 512) % 512, the
 *    level-2 index w % 512.  An entry of a level-0 or level-1 node is a
 *    uniform marker (every bit below it clear, or every bit below it set) or
 *    a child node; an entry of a level-2 node is a 32-bit word of the map.
 *
 *    Invariant: a node below the root exists only while its entries are not
 *    all uniform of one kind.  When a change makes all 512 uniform alike,
 *    the node is freed and its parent's entry becomes that marker; setting a
 *    bit inside a uniform block expands it again.  So a clear or set block of
 *    16,384 bits costs one entry, and one of 8,388,608 bits one root entry.
 *
 *    Allocation failure stops the process ("Unrecoverable memory allocation
 *    failure at %s:%d\n"); a NULL bitmap stops it through ASSERT.  No
 *    locking.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct Bitmap Bitmap;

/* A bitmap with every bit clear. */
Bitmap *Bitmap_Alloc(void);
/* Frees every node and sets *bitmap to NULL. */
void Bitmap_Free(Bitmap **bitmap);
bool Bitmap_Test(const Bitmap *bitmap, uint32_t bit);
/* Sets the bit to `value` and returns its previous value. */
bool Bitmap_Set(Bitmap *bitmap, uint32_t bit, bool value);
/* The first bit after `start` whose value is `value`, searching up to the
 * end of the index space; `start` itself when there is none.  The search
 * begins at start + 1 in 32 bits, so a start of 0xFFFFFFFF searches from
 * bit 0. */
uint32_t Bitmap_FindNext(const Bitmap *bitmap, uint32_t start, bool value);
/* Bytes held by the bitmap's nodes. */
size_t Bitmap_MemoryUsage(const Bitmap *bitmap);
