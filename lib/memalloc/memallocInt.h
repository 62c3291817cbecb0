/*
 * memallocInt.h --
 *
 *    Between the allocator records and the heap arena beneath the heap
 *    record.
 */
#pragma once

#include <stddef.h>

[[noreturn]] void MemAllocOutOfMemory(size_t size);
bool MemAllocMulSize(size_t count, size_t size, size_t *total);

/*
 * The heap arena: one reserved range of at most 4 GiB per process, so that
 * offsets from its start fit in 32 bits.  NULL when the arena is full or
 * the request too large; the records turn that into the out-of-memory stop.
 * Payloads are 16-byte aligned, like the C library's.
 */
char *MemHeapArena_Base(void);
void *MemHeapArena_Alloc(size_t size);
void *MemHeapArena_Realloc(void *block, size_t size);
void MemHeapArena_Free(void *block);
