/*
 * dynbuf.h --
 *
 *    A growable byte buffer for output whose length is not known in advance.
 *
 *    The DynBuf record lives in the caller's memory; the buffer owns `data`
 *    until it is destroyed or detached.  Invariants: size <= allocated, both
 *    fit in 32 bits, and data is NULL exactly when nothing is allocated.  The
 *    bytes are not NUL-terminated by the buffer: append a 0 byte to use them
 *    as a C string.
 *
 *    Growth: a buffer that must grow takes the larger of the needed size and
 *    twice its current allocation (1024 bytes for the first block), so
 *    repeated appends cost amortised constant time per byte.  Running out of
 *    memory, or a size that would not fit in 32 bits, gives false and leaves
 *    the buffer as it was.  A NULL buffer or a broken precondition stops the
 *    process through ASSERT.  No locking: a buffer belongs to one thread at a
 *    time.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct DynBuf {
   char *data;          // heap block, NULL while nothing is allocated
   uint32_t size;       // bytes in use
   uint32_t allocated;  // bytes in the block
} DynBuf;

void DynBuf_Init(DynBuf *b);
/* Frees the bytes; only DynBuf_Init may follow. */
void DynBuf_Destroy(DynBuf *b);
/* The bytes (NULL when nothing was ever allocated); the buffer keeps them. */
void *DynBuf_Get(DynBuf *b);
/* A new heap block holding a copy of the used bytes, freed by the caller;
 * NULL when memory runs out. */
void *DynBuf_AllocGet(DynBuf *b);
/* Hands the bytes to the caller, who frees them; only DynBuf_Init may
 * follow. */
void *DynBuf_Detach(DynBuf *b);
/* Reallocates the block to exactly `newAllocated` bytes (0 frees it); size
 * is left alone and must not exceed the new allocation. */
bool DynBuf_Realloc(DynBuf *b, size_t newAllocated);
/* Grows the block to at least `minSize` bytes by the growth rule. */
bool DynBuf_Enlarge(DynBuf *b, size_t minSize);
/* Appends `length` bytes; a length of 0 succeeds without reading `src`. */
bool DynBuf_Append(DynBuf *b, const void *src, size_t length);
/* Shrinks the block to exactly the used size. */
bool DynBuf_Trim(DynBuf *b);
size_t DynBuf_GetSize(const DynBuf *b);
/* Sets the used size, at most the allocated size; bytes past the old size
 * are whatever the block holds. */
void DynBuf_SetSize(DynBuf *b, size_t size);
size_t DynBuf_GetAllocatedSize(const DynBuf *b);
/* Makes `dest`, which must hold no data, a copy of `src` with the same
 * allocation; on failure `dest` is left empty. */
bool DynBuf_Copy(const DynBuf *src, DynBuf *dest);
