/*
 * dynarray.h --
 *
 *    An array of fixed-size elements kept back to back in a dynamic buffer
 *    (dynbuf.h), from index 0.
 *
 *    The element count is the buffer's size divided by the element width,
 *    the capacity its allocation divided by the width.  The width is fixed at
 *    DynArray_Init and is never 0.  A count whose byte size (count x width)
 *    would not fit in the buffer's 32 bits is refused with false, never
 *    wrapped.  Growing does not clear new elements; shrinking keeps the
 *    block.  No locking.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "dynbuf.h"

typedef struct DynArray {
   DynBuf buf;
   uint32_t width;   // bytes per element
} DynArray;

typedef int (*DynArrayCmp)(const void *a, const void *b);

/* Initialises the array and sets its count as DynArray_SetCount does. */
bool DynArray_Init(DynArray *a, size_t count, size_t width);
void DynArray_Destroy(DynArray *a);
/* Address of element `index`, or NULL when index >= count. */
void *DynArray_AddressOf(const DynArray *a, size_t index);
size_t DynArray_Count(const DynArray *a);
/* False, changing nothing, when memory runs out or count x width does not
 * fit in 32 bits. */
bool DynArray_SetCount(DynArray *a, size_t count);
/* Capacity in elements. */
size_t DynArray_AllocCount(const DynArray *a);
void DynArray_QSort(DynArray *a, DynArrayCmp compare);
/* `dest` must be initialised with the same width and no allocation. */
bool DynArray_Copy(const DynArray *src, DynArray *dest);
