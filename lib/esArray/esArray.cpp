/*
 * esArray.cpp --
 *
 *    The sorted string array (format and invariants in esArray.h).
 */

#include <string.h>

#include "esArray.h"
#include "panic.h"

// Keeps string keys in strcmp order, each with a value, and looks them up by binary search. All
// storage comes from the allocator record held in the handle, and the body refers to entries and
// keys by offsets, which are turned into pointers on use, so a body can be attached through
// another handle. Insertion grows the entry block by the step, and removals go through one range
// routine that releases values and keys, closes the gap and may shrink the block. Pointers into
// the entries don't survive a resize.
static EsArrayEntry *
Entries(const EsArray *a)
{
   return (EsArrayEntry *)MemAlloc_ToPtr(&a->alloc, a->body->entries);
}

static const char *
KeyAt(const EsArray *a, const EsArrayEntry *e)
{
   return (const char *)MemAlloc_ToPtr(&a->alloc, e->key);
}

/* Resizes the entry block to `capacity` entries (freeing it for 0). */
static bool
Resize(EsArray *a, int32_t capacity)
{
   EsArrayEntry *old = Entries(a);
   if (capacity == 0) {
      a->alloc.free(&a->alloc, old);
      a->body->entries = 0;
      a->body->capacity = 0;
      return true;
   }
   void *p = a->alloc.realloc(&a->alloc, old, (size_t)capacity * sizeof(EsArrayEntry));
   if (p == NULL) {
      return false;
   }
   a->body->entries = MemAlloc_ToOffset(&a->alloc, p);
   a->body->capacity = capacity;
   return true;
}

// The record can be a local because the array keeps its own copy.
EsArray *
EsArray_AllocOnHeap(int32_t capacity, int32_t step)
{
   MemAllocator heap;
   MemAlloc_InitHeap(&heap);
   return EsArray_Alloc(&heap, capacity, step);
}

EsArray *
EsArray_Alloc(const MemAllocator *rec, int32_t capacity, int32_t step)
{
   MemAllocator a = *rec;
   EsArray *array = (EsArray *)a.zalloc(&a, 1, sizeof(EsArray));
   if (array == NULL) {
      return NULL;
   }
   array->alloc = a;
   array->freeFn = NULL;
   array->freeFn2 = NULL;
   array->ownsSelf = 1;
   array->body = NULL;
   if (!EsArray_Create(array, capacity, step)) {
      // Creation leaves no body behind on failure, so this frees only the handle.
      EsArray_Destroy(array);
      return NULL;
   }
   return array;
}

// Needs a handle whose allocator is set and whose body is NULL. The body is attached only once
// both allocations have succeeded, so a failure leaves the handle unchanged.
bool
EsArray_Create(EsArray *a, int32_t capacity, int32_t step)
{
   ASSERT(a->body == NULL);
   ASSERT(capacity >= 1 && step > 0);
   EsArrayBody *body = (EsArrayBody *)a->alloc.zalloc(&a->alloc, 1, sizeof(EsArrayBody));
   if (body == NULL) {
      return false;
   }
   void *entries = a->alloc.alloc(&a->alloc, (size_t)capacity * sizeof(EsArrayEntry));
   if (entries == NULL) {
      a->alloc.free(&a->alloc, body);
      return false;
   }
   body->entries = MemAlloc_ToOffset(&a->alloc, entries);
   body->count = 0;
   body->capacity = capacity;
   body->step = step;
   a->body = body;
   return true;
}

void
EsArray_Destroy(EsArray *a)
{
   if (a == NULL) {
      return;
   }
   if (a->body != NULL) {
      EsArray_RemoveAll(a);
      a->alloc.free(&a->alloc, Entries(a));
      a->alloc.free(&a->alloc, a->body);
      a->body = NULL;
   }
   if (a->ownsSelf) {
      // The record lies inside the memory being freed, so the call works from a copy.
      MemAllocator alloc = a->alloc;
      alloc.free(&alloc, a);
   }
}

// Sets up a caller-owned handle on an existing body. The release callbacks belong to the handle,
// not the body, and start out unset here.
void
EsArray_Attach(EsArray *a, const MemAllocator *rec, MemOffset body)
{
   a->alloc = *rec;
   a->freeFn = NULL;
   a->freeFn2 = NULL;
   a->ownsSelf = 0;
   a->body = (EsArrayBody *)MemAlloc_ToPtr(rec, body);
}

MemOffset
EsArray_BodyOffset(const EsArray *a)
{
   return MemAlloc_ToOffset(&a->alloc, a->body);
}

int32_t
EsArray_Count(const EsArray *a)
{
   return a->body->count;
}

int32_t
EsArray_Capacity(const EsArray *a)
{
   return a->body->capacity;
}

void
EsArray_SetGrowthStep(EsArray *a, int32_t step)
{
   ASSERT(step > 0);
   a->body->step = step;
}

// The two kinds of callback exclude each other: setting one clears the other, and only the
// previous one of the same kind is returned.
EsArrayFreeFn
EsArray_SetFreeFn(EsArray *a, EsArrayFreeFn fn)
{
   EsArrayFreeFn old = a->freeFn;
   a->freeFn = fn;
   a->freeFn2 = NULL;
   return old;
}

EsArrayFreeFn2
EsArray_SetFreeFn2(EsArray *a, EsArrayFreeFn2 fn)
{
   EsArrayFreeFn2 old = a->freeFn2;
   a->freeFn2 = fn;
   a->freeFn = NULL;
   return old;
}

// Past the end gives 0, which can't be told from a stored 0 without checking the count.
uintptr_t
EsArray_GetValue(const EsArray *a, int32_t index)
{
   ASSERT(index >= 0);
   if (index >= a->body->count) {
      return 0;
   }
   return Entries(a)[index].value;
}

const char *
EsArray_GetKey(const EsArray *a, int32_t index)
{
   ASSERT(index >= 0);
   if (index >= a->body->count) {
      return NULL;
   }
   return KeyAt(a, &Entries(a)[index]);
}

bool
EsArray_SetValue(EsArray *a, int32_t index, uintptr_t value)
{
   ASSERT(index >= 0);
   if (index >= a->body->count) {
      return false;
   }
   Entries(a)[index].value = value;
   return true;
}

bool
EsArray_Insert(EsArray *a, const char *key, uintptr_t value)
{
   ASSERT(key != NULL);
   EsArrayBody *b = a->body;
   if (b->count == b->capacity && !Resize(a, b->capacity + b->step)) {
      return false;
   }

   // After any equal keys, so that equal keys keep their insertion order.
   EsArrayEntry *e = Entries(a);
   // Ends with low at the first entry greater than the key. For keys a, b, b, d, inserting b tries
   // index 1, then 2, then 3 and stops with low = 3.
   int32_t low = 0;
   int32_t high = b->count - 1;
   while (low <= high) {
      int32_t middle = (low + high) / 2;
      if (strcmp(key, KeyAt(a, &e[middle])) < 0) {
         high = middle - 1;
      } else {
         low = middle + 1;
      }
   }
   memmove(&e[low + 1], &e[low], (size_t)(b->count - low) * sizeof *e);
   char *copy = MemAlloc_Strdup(&a->alloc, key);
   if (copy == NULL) {
      // Closes the gap again; the count hasn't been raised yet, so the array is as before, apart
      // from any added capacity.
      memmove(&e[low], &e[low + 1], (size_t)(b->count - low) * sizeof *e);
      return false;
   }
   e[low].key = MemAlloc_ToOffset(&a->alloc, copy);
   e[low].value = value;
   b->count++;
   return true;
}

// Among equal keys it reports whichever the halving meets first, not necessarily the oldest.
// *index is written only on success.
bool
EsArray_Find(const EsArray *a, const char *key, int32_t *index)
{
   ASSERT(key != NULL && index != NULL);
   const EsArrayEntry *e = Entries(a);
   int32_t low = 0;
   int32_t high = a->body->count - 1;
   while (low <= high) {
      int32_t middle = (low + high) / 2;
      int c = strcmp(key, KeyAt(a, &e[middle]));
      if (c == 0) {
         *index = middle;
         return true;
      }
      if (c < 0) {
         high = middle - 1;
      } else {
         low = middle + 1;
      }
   }
   return false;
}

bool
EsArray_RemoveRange(EsArray *a, int32_t first, int32_t end)
{
   EsArrayBody *b = a->body;
   if (first < 0 || first >= end || end > b->count) {
      return false;
   }
   EsArrayEntry *e = Entries(a);
   // The count drops only after this loop, and e is held across the callbacks, so a callback must
   // not insert into or remove from this array.
   for (int32_t i = first; i < end; i++) {
      uintptr_t value = e[i].value;
      if (a->freeFn != NULL) {
         a->freeFn((void *)value);
      } else if (a->freeFn2 != NULL) {
         a->freeFn2(a, value);
      }
      a->alloc.free(&a->alloc, MemAlloc_ToPtr(&a->alloc, e[i].key));
   }
   memmove(&e[first], &e[end], (size_t)(b->count - end) * sizeof *e);
   b->count -= end - first;
   // Gives back all spare room once it reaches a full step: with capacity 12, step 4 and 8 entries
   // left, capacity becomes 8. With none left the block is freed, and the next insertion allocates
   // one step.
   if (b->capacity - b->count >= b->step) {
      /*
       * Shrinking cannot fail for want of memory with the heap record; should
       * a region have no block for the smaller copy, the record stops the
       * process as for any full region.
       */
      Resize(a, b->count);
   }
   return true;
}

bool
EsArray_RemoveAt(EsArray *a, int32_t index)
{
   ASSERT(index >= 0);
   if (index >= a->body->count) {
      return false;
   }
   return EsArray_RemoveRange(a, index, index + 1);
}

// Returns false for an array that is already empty, since an empty range is refused.
bool
EsArray_RemoveAll(EsArray *a)
{
   return EsArray_RemoveRange(a, 0, a->body->count);
}
