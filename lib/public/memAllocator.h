/*
 * memAllocator.h --
 *
 *    Allocator records and the region heap.
 *
 *    Containers that may live in shared memory (sorted string arrays, string
 *    trees, red-black trees, the tree database) never call the C library's
 *    allocator: they receive a MemAllocator, six words (four memory
 *    operations, a base address and a lock), copy it into their own records
 *    and store every reference as a 32-bit MemOffset counted from the base,
 *    0 meaning none.  A MemAllocator is a value: several copies may describe
 *    the same allocator at once.
 *
 *    64-bit addresses.  A stored reference is always a 32-bit offset, on
 *    every machine, so that a region holds the same bytes in every process
 *    and can be mapped at any address.  For that to hold on x86_64 as well,
 *    the heap allocator does not hand out C library memory (whose addresses
 *    need 64 bits) but blocks of one process-wide arena: a 4 GiB range of
 *    address space reserved once and committed as it fills, whose start is
 *    the heap record's base.  Every heap offset therefore fits in 32 bits
 *    and no pointer is ever cut short (MemAlloc_ToOffset checks it).  Blocks
 *    from an allocator go back through the same allocator's free, never to
 *    the C library's.
 *    The one-word values that containers keep for their callers (MemValue)
 *    are pointer-wide, because callers store object pointers in them; in a
 *    region they hold offsets or plain numbers, never process pointers.
 *
 *    Region format.  A region is a byte range (inside a mapped file) that
 *    starts on a 4-byte boundary; all fields are unsigned 32-bit words in
 *    the machine's byte order, every offset counts from the region's first
 *    byte, and MEMREGION_NONE (0xFFFFFFFF) means none:
 *
 *       region  0  total size of the region in bytes
 *               4  offset of the first block of the free list
 *               8  reserved, 8 bytes, never written
 *              16  first block; blocks tile the region to its end
 *
 *       block   0  size of the block, the 16-byte header included
 *               4  size of the block physically before it (0 for the first)
 *               8  next block of the free list; 0 while in use
 *              12  previous block of the free list; 0 while in use
 *              16  payload
 *
 *    A block is in use exactly when both free-list fields are 0 (offset 0
 *    is the region header, so no free block has both 0).  Free blocks form
 *    one doubly linked list, newest first.  Requests are rounded up to a
 *    multiple of 4, so payloads are 4-byte aligned: records placed in a
 *    region use only members of alignment 4 or less (MemOffset, MemValue).
 *    Nothing in a region depends on the address at which it is mapped.
 *
 *    Failures: exhausted memory through either record stops the process
 *    with "Out of memory trying to allocate %d bytes.".  The region
 *    functions themselves report a full region with NULL.  Double frees and
 *    foreign blocks are not detected in a region; the heap arena stops the
 *    process on them.
 *
 *    Locking: the region operations of a record hold the record's lock (a
 *    MemAllocLock, which may stand for a mutex in shared memory: a named
 *    SyncMutex, or a process-shared pthread mutex) for each
 *    whole heap operation; the heap arena has its own process-wide lock.
 */
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* A reference stored in allocator memory: bytes from the allocator's base. */
typedef uint32_t MemOffset;

/* A caller's opaque value word: pointer-wide, yet only 4-aligned so that it
 * can sit in a region block. */
typedef uintptr_t MemValue __attribute__((aligned(4)));

#define MEMREGION_NONE 0xFFFFFFFFu
#define MEMREGION_HEADER_SIZE 16u
#define MEMREGION_BLOCK_HEADER_SIZE 16u
/* The smallest region MemRegion_Init formats: header, block header, 1 byte. */
#define MEMREGION_MIN_SIZE 33u

/*
 * The lock of a region record: a process-local handle whose two functions
 * take and release the mutex it stands for.  A MemPthreadLock is the ready
 * variant for a pthread mutex, also a process-shared one in the mapped file.
 */
typedef struct MemAllocLock {
   void (*acquire)(struct MemAllocLock *lock);
   void (*release)(struct MemAllocLock *lock);
} MemAllocLock;

typedef struct MemPthreadLock {
   MemAllocLock ops;
   pthread_mutex_t *mutex;
} MemPthreadLock;

/* Formats `mutex` (process-shared when `shared`, so that it may sit in a
 * mapped file used by several processes); true on success. */
bool MemPthreadLock_InitMutex(pthread_mutex_t *mutex, bool shared);
/* Makes `lock` stand for `mutex`. */
void MemPthreadLock_Init(MemPthreadLock *lock, pthread_mutex_t *mutex);

/* The runtime's mutex (sync.h); a named one serves processes sharing a
 * region.  A lock that fails for a system reason stops the process. */
struct SyncMutex;
typedef struct MemSyncLock {
   MemAllocLock ops;
   struct SyncMutex *mutex;
} MemSyncLock;

void MemSyncLock_Init(MemSyncLock *lock, struct SyncMutex *mutex);

typedef struct MemAllocator {
   void *(*alloc)(struct MemAllocator *rec, size_t size);
   void *(*zalloc)(struct MemAllocator *rec, size_t count, size_t size);
   void *(*realloc)(struct MemAllocator *rec, void *block, size_t size);
   void (*free)(struct MemAllocator *rec, void *block);
   char *base;           // offsets count from here
   MemAllocLock *lock;   // held by the region operations, or NULL
} MemAllocator;

/* Fills `rec` with the heap (arena) operations.  Always true. */
bool MemAlloc_InitHeap(MemAllocator *rec);
/*
 * Fills `rec` with the region operations over `start`, locking `lock` (may
 * be NULL) around each of them.  A non-zero `size` formats the region first
 * (false when it is too small or too large to format); a size of 0
 * attaches to a region that is already formatted.
 */
bool MemAlloc_InitRegion(MemAllocator *rec, void *start, size_t size, MemAllocLock *lock);

/* Converts between stored offsets and addresses for the allocator. */
static inline void *
MemAlloc_ToPtr(const MemAllocator *rec, MemOffset off)
{
   return off == 0 ? NULL : rec->base + off;
}
/* The offset of `p` from the base; stops the process when `p` does not lie
 * within 4 GiB above the base (an offset would lose the pointer). */
MemOffset MemAlloc_ToOffset(const MemAllocator *rec, const void *p);

/* A copy of `s` (with its NUL) in the allocator's memory, or NULL. */
char *MemAlloc_Strdup(MemAllocator *rec, const char *s);

/* Live blocks and the bytes requested for them in the heap arena, so that
 * tests can see that a structure gave back everything it took. */
void MemAlloc_HeapUsage(size_t *blocks, size_t *bytes);

/* Region heap: see the format above. */
int MemRegion_Init(void *start, size_t size);
void *MemRegion_Alloc(void *start, size_t size);
void *MemRegion_Realloc(void *start, void *payload, size_t size);
void MemRegion_Free(void *start, void *payload);
/*
 * True when the region's bookkeeping is whole: the blocks tile it exactly,
 * each names its physical predecessor's size, and the free list links, in
 * both directions, exactly the blocks marked free.  For a region that a
 * process may have left half-changed; reads only inside the region.
 */
bool MemRegion_Check(const void *start);
