/*
 * dynbuf.cpp --
 *
 *    Growable byte buffer.  Sizes are kept in 32 bits; every size that
 *    arrives wider is checked before it is stored, so a huge request fails
 *    instead of wrapping to a small block.
 */

#include <stdlib.h>
#include <string.h>

#include "dynbuf.h"
#include "panic.h"

static const uint32_t DYNBUF_FIRST_BLOCK = 1024;

void
DynBuf_Init(DynBuf *b)
{
   ASSERT(b != NULL);
   b->data = NULL;
   b->size = 0;
   b->allocated = 0;
}

void
DynBuf_Destroy(DynBuf *b)
{
   ASSERT(b != NULL);
   free(b->data);
   b->data = NULL;
   b->size = 0;
   b->allocated = 0;
}

void *
DynBuf_Get(DynBuf *b)
{
   ASSERT(b != NULL);
   return b->data;
}

void *
DynBuf_AllocGet(DynBuf *b)
{
   ASSERT(b != NULL);
   // One byte at least, so that an empty buffer still gives a block and
   // NULL keeps meaning "out of memory".
   void *copy = malloc(b->size == 0 ? 1 : b->size);
   if (copy != NULL && b->size > 0) {
      memcpy(copy, b->data, b->size);
   }
   return copy;
}

void *
DynBuf_Detach(DynBuf *b)
{
   ASSERT(b != NULL);
   void *data = b->data;
   b->data = NULL;
   b->size = 0;
   b->allocated = 0;
   return data;
}

bool
DynBuf_Realloc(DynBuf *b, size_t newAllocated)
{
   ASSERT(b != NULL);
   if (newAllocated > UINT32_MAX) {
      return false;
   }
   ASSERT(b->size <= newAllocated);
   if (newAllocated == 0) {
      // realloc(p, 0) may free p and return NULL, which would read as a
      // failure with the block gone; free it ourselves instead.
      free(b->data);
      b->data = NULL;
      b->allocated = 0;
      return true;
   }
   char *data = (char *)realloc(b->data, newAllocated);
   if (data == NULL) {
      return false;
   }
   b->data = data;
   b->allocated = (uint32_t)newAllocated;
   return true;
}

bool
DynBuf_Enlarge(DynBuf *b, size_t minSize)
{
   ASSERT(b != NULL);
   if (minSize > UINT32_MAX) {
      return false;
   }
   // Doubling past 4 GiB would wrap; stop at the largest size we can hold.
   uint64_t grown = b->allocated == 0 ? DYNBUF_FIRST_BLOCK : (uint64_t)b->allocated * 2;
   if (grown > UINT32_MAX) {
      grown = UINT32_MAX;
   }
   return DynBuf_Realloc(b, grown > minSize ? grown : minSize);
}

bool
DynBuf_Append(DynBuf *b, const void *src, size_t length)
{
   ASSERT(b != NULL);
   if (length == 0) {
      return true;
   }
   ASSERT(src != NULL);
   if (length > UINT32_MAX - b->size) {
      return false;
   }
   uint32_t newSize = b->size + (uint32_t)length;
   if (newSize > b->allocated && !DynBuf_Enlarge(b, newSize)) {
      return false;
   }
   memcpy(b->data + b->size, src, length);
   b->size = newSize;
   return true;
}

bool
DynBuf_Trim(DynBuf *b)
{
   ASSERT(b != NULL);
   return DynBuf_Realloc(b, b->size);
}

size_t
DynBuf_GetSize(const DynBuf *b)
{
   ASSERT(b != NULL);
   return b->size;
}

void
DynBuf_SetSize(DynBuf *b, size_t size)
{
   ASSERT(b != NULL);
   ASSERT(size <= b->allocated);
   b->size = (uint32_t)size;
}

size_t
DynBuf_GetAllocatedSize(const DynBuf *b)
{
   ASSERT(b != NULL);
   return b->allocated;
}

bool
DynBuf_Copy(const DynBuf *src, DynBuf *dest)
{
   ASSERT(src != NULL);
   ASSERT(dest != NULL);
   ASSERT(dest->data == NULL);
   DynBuf_Init(dest);
   if (src->allocated == 0) {
      return true;
   }
   char *data = (char *)malloc(src->allocated);
   if (data == NULL) {
      return false;
   }
   if (src->size > 0) {
      memcpy(data, src->data, src->size);
   }
   dest->data = data;
   dest->size = src->size;
   dest->allocated = src->allocated;
   return true;
}
