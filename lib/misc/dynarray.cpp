/*
 * dynarray.cpp --
 *
 *    Arrays of fixed-size elements over a dynamic buffer.  The byte size of
 *    a count is computed with an overflow check: a count that would wrap
 *    count x width to a small number must fail, or callers would index far
 *    past the block they were given.
 */

#include <stdlib.h>

#include "dynarray.h"
#include "panic.h"

bool
DynArray_Init(DynArray *a, size_t count, size_t width)
{
   ASSERT(a != NULL);
   // Every count is a division by the width.
   ASSERT(width != 0 && width <= UINT32_MAX);
   DynBuf_Init(&a->buf);
   a->width = (uint32_t)width;
   return DynArray_SetCount(a, count);
}

void
DynArray_Destroy(DynArray *a)
{
   ASSERT(a != NULL);
   DynBuf_Destroy(&a->buf);
}

void *
DynArray_AddressOf(const DynArray *a, size_t index)
{
   ASSERT(a != NULL);
   if (index >= DynArray_Count(a)) {
      return NULL;
   }
   return a->buf.data + index * a->width;
}

size_t
DynArray_Count(const DynArray *a)
{
   ASSERT(a != NULL);
   return DynBuf_GetSize(&a->buf) / a->width;
}

bool
DynArray_SetCount(DynArray *a, size_t count)
{
   ASSERT(a != NULL);
   size_t needed;
   if (__builtin_mul_overflow(count, (size_t)a->width, &needed) || needed > UINT32_MAX) {
      return false;
   }
   if (DynBuf_GetAllocatedSize(&a->buf) < needed && !DynBuf_Enlarge(&a->buf, needed)) {
      return false;
   }
   DynBuf_SetSize(&a->buf, needed);
   return true;
}

size_t
DynArray_AllocCount(const DynArray *a)
{
   ASSERT(a != NULL);
   return DynBuf_GetAllocatedSize(&a->buf) / a->width;
}

void
DynArray_QSort(DynArray *a, DynArrayCmp compare)
{
   ASSERT(a != NULL);
   ASSERT(compare != NULL);
   size_t count = DynArray_Count(a);
   if (count > 1) {   // an empty array may have no block to hand qsort
      qsort(a->buf.data, count, a->width, compare);
   }
}

bool
DynArray_Copy(const DynArray *src, DynArray *dest)
{
   ASSERT(src != NULL);
   ASSERT(dest != NULL);
   ASSERT(dest->width != 0 && dest->width == src->width);
   ASSERT(DynBuf_GetAllocatedSize(&dest->buf) == 0);
   return DynBuf_Copy(&src->buf, &dest->buf);
}
