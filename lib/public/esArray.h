/*
 * esArray.h --
 *
 *    The sorted string array: entries of a string key and a one-word value
 *    kept in key order and found by binary search, in an allocator's memory
 *    (memAllocator.h), so that an array can live in a shared region.
 *
 *    Record (EsArray, process-local unless allocated through the
 *    allocator): the six allocator words, the one- and two-argument
 *    value-free functions (at most one set), the owns-itself flag and a
 *    pointer to the body.  A user may keep only the body's offset and
 *    rebuild a record around it (EsArray_Attach) on every call.
 *    Body: entry block offset, count, capacity, growth step.
 *    Entry: key offset (a NUL-terminated copy owned by the array), value
 *    (MemValue: pointer wide; in a region an offset or a number).
 *
 *    Invariant: entries 0 .. count-1 are sorted by strcmp of their keys
 *    (bytes, case-sensitive); equal keys keep their insertion order.
 *    Growth: a full block grows by the step; after a removal that leaves
 *    capacity - count >= step, the block shrinks to exactly count entries
 *    (none when the array is empty).
 *
 *    Failures: allocation failure gives false / NULL as stated (the
 *    runtime's allocators stop the process instead).  Broken preconditions
 *    (NULL key, negative index, capacity < 1, step <= 0, a second create on
 *    a record) stop the process.  No locking: one thread at a time.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "memAllocator.h"

typedef struct EsArrayBody {
   MemOffset entries;
   int32_t count;
   int32_t capacity;
   int32_t step;
} EsArrayBody;

typedef struct EsArrayEntry {
   MemOffset key;
   MemValue value;
} EsArrayEntry;

typedef struct EsArray EsArray;
typedef void (*EsArrayFreeFn)(void *value);
typedef void (*EsArrayFreeFn2)(EsArray *array, uintptr_t value);

struct EsArray {
   MemAllocator alloc;
   EsArrayFreeFn freeFn;
   EsArrayFreeFn2 freeFn2;
   uint8_t ownsSelf;
   EsArrayBody *body;
};

EsArray *EsArray_AllocOnHeap(int32_t capacity, int32_t step);
EsArray *EsArray_Alloc(const MemAllocator *rec, int32_t capacity, int32_t step);
/* `array` holds an allocator and no body (its other fields are set here). */
bool EsArray_Create(EsArray *array, int32_t capacity, int32_t step);
void EsArray_Destroy(EsArray *array);

/* A record, not owning itself and without free functions, over a body. */
void EsArray_Attach(EsArray *array, const MemAllocator *rec, MemOffset body);
MemOffset EsArray_BodyOffset(const EsArray *array);

int32_t EsArray_Count(const EsArray *array);
int32_t EsArray_Capacity(const EsArray *array);
void EsArray_SetGrowthStep(EsArray *array, int32_t step);
EsArrayFreeFn EsArray_SetFreeFn(EsArray *array, EsArrayFreeFn fn);
EsArrayFreeFn2 EsArray_SetFreeFn2(EsArray *array, EsArrayFreeFn2 fn);

/* The value at `index`, or 0 past the end. */
uintptr_t EsArray_GetValue(const EsArray *array, int32_t index);
/* The key at `index` (owned by the array), or NULL past the end. */
const char *EsArray_GetKey(const EsArray *array, int32_t index);
/* Replaces the value without freeing the old one; false past the end. */
bool EsArray_SetValue(EsArray *array, int32_t index, uintptr_t value);
bool EsArray_Insert(EsArray *array, const char *key, uintptr_t value);
bool EsArray_Find(const EsArray *array, const char *key, int32_t *index);
bool EsArray_RemoveAt(EsArray *array, int32_t index);
/* Removes entries first .. end-1; false, doing nothing, unless
 * 0 <= first < end <= count. */
bool EsArray_RemoveRange(EsArray *array, int32_t first, int32_t end);
bool EsArray_RemoveAll(EsArray *array);
