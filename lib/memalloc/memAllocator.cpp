/*
 * memAllocator.cpp --
 *
 *    The two allocator records: the heap record over the process's arena
 *    (memHeapArena.cpp) and the region record over a formatted region
 *    (memRegion.cpp), with the pthread variant of the record's lock.
 */

#include <limits.h>
#include <string.h>

#include "memAllocator.h"
#include "memallocInt.h"
#include "panic.h"

// The alloc, zalloc and realloc functions of both records end here when the memory beneath them
// gives NULL, so their callers do not have to handle a failed request.
[[noreturn]] void
MemAllocOutOfMemory(size_t size)
{
   // The message carries an int; a request beyond it is shown as the largest.
   Panic("Out of memory trying to allocate %d bytes.", size > INT_MAX ? INT_MAX : (int)size);
}

// Returns false when the product does not fit in size_t; *total then holds a wrapped value that
// must not be used. SIZE_MAX / 2 times 3 fails here, while 2^20 times 2^13 passes on a 64-bit
// machine and is refused later by the arena.
bool
MemAllocMulSize(size_t count, size_t size, size_t *total)
{
   return !__builtin_mul_overflow(count, size, total);
}

/* Heap record. */

static void *
HeapAlloc(MemAllocator *rec, size_t size)
{
   void *p = MemHeapArena_Alloc(size);
   if (p == NULL) {
      MemAllocOutOfMemory(size);
   }
   return p;
}

static void *
HeapZalloc(MemAllocator *rec, size_t count, size_t size)
{
   size_t total;
   if (!MemAllocMulSize(count, size, &total)) {
      // The true size cannot be expressed, so the largest one stands for it and the message shows
      // INT_MAX.
      MemAllocOutOfMemory(SIZE_MAX);
   }
   void *p = MemHeapArena_Alloc(total);
   if (p == NULL) {
      MemAllocOutOfMemory(total);
   }
   // A block taken from a free list still holds its former owner's bytes.
   memset(p, 0, total);
   return p;
}

static void *
HeapRealloc(MemAllocator *rec, void *block, size_t size)
{
   void *p = MemHeapArena_Realloc(block, size);
   // NULL for size 0 means the block was freed, which is not a failure.
   if (p == NULL && size != 0) {
      MemAllocOutOfMemory(size);
   }
   return p;
}

static void
HeapFree(MemAllocator *rec, void *block)
{
   MemHeapArena_Free(block);
}

bool
MemAlloc_InitHeap(MemAllocator *rec)
{
   memset(rec, 0, sizeof *rec);
   rec->alloc = HeapAlloc;
   rec->zalloc = HeapZalloc;
   rec->realloc = HeapRealloc;
   rec->free = HeapFree;
   // Asking for the base reserves the arena if nothing has yet, so offsets can be computed before
   // the first allocation.
   rec->base = MemHeapArena_Base();
   // The arena takes its own process-wide mutex in each call. Heap records share that one arena,
   // so a block may be freed through a different heap record than the one that allocated it.
   rec->lock = NULL;
   return true;
}

/* Region record. */

namespace {

// Holds the record's lock for one scope. A NULL lock means no locking, which suits a region that
// only one thread uses.
struct RegionLocked {
   explicit RegionLocked(MemAllocator *rec) : lock(rec->lock)
   {
      if (lock != NULL) {
         lock->acquire(lock);
      }
   }
   ~RegionLocked()
   {
      if (lock != NULL) {
         lock->release(lock);
      }
   }
   MemAllocLock *lock;
};

} // namespace

static void *
RegionAlloc(MemAllocator *rec, size_t size)
{
   void *p;
   {
      // The inner scope releases the lock before the out-of-memory stop, which does not return and
      // so would leave a lock shared with other processes held.
      RegionLocked held(rec);
      p = MemRegion_Alloc(rec->base, size);
   }
   if (p == NULL) {
      MemAllocOutOfMemory(size);
   }
   return p;
}

static void *
RegionZalloc(MemAllocator *rec, size_t count, size_t size)
{
   size_t total;
   if (!MemAllocMulSize(count, size, &total)) {
      MemAllocOutOfMemory(SIZE_MAX);
   }
   // Going through rec->alloc brings the lock and the NULL check. The clearing happens after the
   // lock is released, since the block already belongs to this caller. For 3 times 5, the region
   // rounds the request up to 16 bytes but 15 are cleared.
   void *p = rec->alloc(rec, total);
   memset(p, 0, total);
   return p;
}

static void *
RegionRealloc(MemAllocator *rec, void *block, size_t size)
{
   void *p;
   {
      // One hold covers the allocation, copy and free that a moving block needs.
      RegionLocked held(rec);
      p = MemRegion_Realloc(rec->base, block, size);
   }
   if (p == NULL && size != 0) {
      MemAllocOutOfMemory(size);
   }
   return p;
}

static void
RegionFree(MemAllocator *rec, void *block)
{
   RegionLocked held(rec);
   MemRegion_Free(rec->base, block);
}

// Size 0 attaches to a region that is already formatted and leaves its contents alone; any other
// size formats it anew. The record keeps only pointers, so the region and the lock must outlive
// it.
bool
MemAlloc_InitRegion(MemAllocator *rec, void *start, size_t size, MemAllocLock *lock)
{
   // Region bookkeeping is read and written as 32-bit words, hence the 4-byte alignment.
   ASSERT(start != NULL && ((uintptr_t)start & 3) == 0);
   memset(rec, 0, sizeof *rec);
   rec->alloc = RegionAlloc;
   rec->zalloc = RegionZalloc;
   rec->realloc = RegionRealloc;
   rec->free = RegionFree;
   rec->base = (char *)start;
   rec->lock = lock;
   /*
    * A region too small (or too large for its 32-bit header) to format is
    * refused here rather than reported as ready: the first allocation would
    * otherwise read whatever bytes were there.
    */
   return size == 0 || MemRegion_Init(start, size) == 0;
}

// Offset 0 is free to mean NULL because headers come before the first payload: in a region that
// payload is at offset 32, in the arena at 16.
MemOffset
MemAlloc_ToOffset(const MemAllocator *rec, const void *p)
{
   if (p == NULL) {
      return 0;
   }
   uintptr_t addr = (uintptr_t)p;
   uintptr_t base = (uintptr_t)rec->base;
   ASSERT(addr > base && addr - base <= UINT32_MAX);
   return (MemOffset)(addr - base);
}

char *
MemAlloc_Strdup(MemAllocator *rec, const char *s)
{
   if (s == NULL) {
      return NULL;
   }
   // Counts the terminator, so the copy is complete and an empty string still takes one byte.
   size_t len = strlen(s) + 1;
   char *copy = (char *)rec->alloc(rec, len);
   if (copy != NULL) {
      memcpy(copy, s, len);
   }
   return copy;
}

/* The pthread variant of the region lock. */

static void
PthreadAcquire(MemAllocLock *lock)
{
   // The record passes the address of ops, so this cast needs ops at the start of MemPthreadLock.
   MemPthreadLock *l = (MemPthreadLock *)lock;
   VERIFY(pthread_mutex_lock(l->mutex) == 0);
}

static void
PthreadRelease(MemAllocLock *lock)
{
   MemPthreadLock *l = (MemPthreadLock *)lock;
   VERIFY(pthread_mutex_unlock(l->mutex) == 0);
}

// Pass shared as true when the mutex lies in memory that several processes map. On false the mutex
// must not be used.
bool
MemPthreadLock_InitMutex(pthread_mutex_t *mutex, bool shared)
{
   pthread_mutexattr_t attr;
   if (pthread_mutexattr_init(&attr) != 0) {
      return false;
   }
   bool ok = pthread_mutexattr_setpshared(&attr, shared ? PTHREAD_PROCESS_SHARED
                                                        : PTHREAD_PROCESS_PRIVATE) == 0 &&
             pthread_mutex_init(mutex, &attr) == 0;
   // An initialised mutex no longer depends on its attributes, so they are released on success and
   // failure alike.
   pthread_mutexattr_destroy(&attr);
   return ok;
}

// Stores a pointer to a mutex that must already be initialised. Each process fills its own
// MemPthreadLock, since function and mutex addresses hold only within its own mappings.
void
MemPthreadLock_Init(MemPthreadLock *lock, pthread_mutex_t *mutex)
{
   lock->ops.acquire = PthreadAcquire;
   lock->ops.release = PthreadRelease;
   lock->mutex = mutex;
}
