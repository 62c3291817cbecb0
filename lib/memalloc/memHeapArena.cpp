/*
 * memHeapArena.cpp --
 *
 *    The memory behind the heap allocator record.
 *
 *    Containers store 32-bit offsets from their allocator's base, and C
 *    library memory on a 64-bit machine lies too far apart for that.  So the
 *    heap record allocates from one range of address space reserved once per
 *    process (4 GiB, or less when the system refuses that much) and made
 *    usable in steps as it fills.  Its start is the heap record's base.
 *
 *    Blocks: a 16-byte header (size class, state mark, requested bytes, next
 *    free block) and a payload whose capacity is the class size.  Classes are
 *    16-byte steps up to 256 bytes and four steps per doubling above, so at
 *    most a quarter of a large block is slack.  A freed block goes to the
 *    free list of its class and is reused by the next request of that class;
 *    the arena never shrinks.  Headers, free payloads and the slack behind
 *    each request are poisoned for AddressSanitizer, which does not see
 *    inside the arena otherwise.
 */

#include <pthread.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "memallocInt.h"
#include "memAllocator.h"
#include "panic.h"

#if defined(__SANITIZE_ADDRESS__)
#define ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_ASAN 1
#endif
#endif

#ifdef ARENA_ASAN
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

const size_t kReserve = (size_t)1 << 32;
const size_t kSmallestReserve = (size_t)64 << 20;
const size_t kCommitStep = (size_t)1 << 20;
const int kClasses = 112;
const uint32_t kUsed = 0x55534544;   // "USED" in the header's mark
const uint32_t kFree = 0x46524545;   // "FREE"
const size_t kLargestRequest = 0xFFFFFFFFu - 2 * MEMREGION_BLOCK_HEADER_SIZE;

struct BlockHeader {
   uint32_t sizeClass;
   uint32_t mark;
   uint32_t requested;
   uint32_t nextFree;   // offset of the next free block's header, 0 for none
};
static_assert(sizeof(BlockHeader) == 16, "payloads stay 16-byte aligned");

struct Arena {
   pthread_mutex_t lock;
   char *base;
   size_t reserved;
   size_t committed;
   size_t top;                   // first byte never handed out
   uint32_t freeHead[kClasses];  // header offset + 1 of the first free block
   size_t liveBlocks;
   size_t liveBytes;
};

Arena gArena = {PTHREAD_MUTEX_INITIALIZER};
pthread_once_t gArenaOnce = PTHREAD_ONCE_INIT;

#ifdef _WIN32
/* The address range is reserved, and committed in steps as it is used. */
void
ArenaReserve(void)
{
   for (size_t size = kReserve; size >= kSmallestReserve; size /= 2) {
      void *p = VirtualAlloc(NULL, size, MEM_RESERVE, PAGE_NOACCESS);
      if (p != NULL) {
         gArena.base = (char *)p;
         gArena.reserved = size;
         break;
      }
   }
   VERIFY(gArena.base != NULL);
}

bool
ArenaCommit(char *at, size_t size)
{
   return VirtualAlloc(at, size, MEM_COMMIT, PAGE_READWRITE) != NULL;
}
#else
void LockBeforeFork(void) { pthread_mutex_lock(&gArena.lock); }
void UnlockAfterFork(void) { pthread_mutex_unlock(&gArena.lock); }

void
ArenaReserve(void)
{
   for (size_t size = kReserve; size >= kSmallestReserve; size /= 2) {
      void *p = mmap(NULL, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p != MAP_FAILED) {
         gArena.base = (char *)p;
         gArena.reserved = size;
         break;
      }
   }
   VERIFY(gArena.base != NULL);
   /*
    * A child forked while another thread allocates must not inherit a held
    * lock.
    */
   pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork);
}

bool
ArenaCommit(char *at, size_t size)
{
   return mprotect(at, size, PROT_READ | PROT_WRITE) == 0;
}
#endif

int
ClassOf(size_t n)
{
   if (n == 0) {
      n = 1;
   }
   if (n <= 256) {
      return (int)((n + 15) / 16) - 1;
   }
   int p = 63 - __builtin_clzll((unsigned long long)(n - 1));  // 2^p < n <= 2^(p+1)
   size_t step = (size_t)1 << (p - 2);
   size_t units = (n + step - 1) / step;                       // 5 .. 8
   return 16 + (p - 8) * 4 + (int)(units - 5);
}

size_t
ClassSize(int c)
{
   if (c < 16) {
      return (size_t)(c + 1) * 16;
   }
   int q = c - 16;
   int p = 8 + q / 4;
   return (size_t)(5 + q % 4) << (p - 2);
}

BlockHeader *
HeaderOf(void *payload)
{
   char *p = (char *)payload;
   ASSERT(p >= gArena.base + sizeof(BlockHeader) && p < gArena.base + gArena.top &&
          ((uintptr_t)p & 15) == 0);
   return (BlockHeader *)(p - sizeof(BlockHeader));
}

/* Marks the payload's first `requested` bytes usable, the rest not. */
void
ShapePayload(char *payload, int c, size_t requested)
{
   ARENA_POISON(payload, ClassSize(c));
   ARENA_UNPOISON(payload, requested);
}

/* Called with the lock held. */
void *
TakeBlock(size_t size)
{
   if (size > kLargestRequest) {
      return NULL;
   }
   int c = ClassOf(size);
   size_t capacity = ClassSize(c);
   BlockHeader *h;
   if (gArena.freeHead[c] != 0) {
      h = (BlockHeader *)(gArena.base + gArena.freeHead[c] - 1);
      ARENA_UNPOISON(h, sizeof *h);
      ASSERT(h->mark == kFree && h->sizeClass == (uint32_t)c);
      gArena.freeHead[c] = h->nextFree;
   } else {
      size_t need = sizeof(BlockHeader) + capacity;
      if (need > gArena.reserved - gArena.top) {
         return NULL;
      }
      size_t end = gArena.top + need;
      if (end > gArena.committed) {
         size_t commit = (end + kCommitStep - 1) / kCommitStep * kCommitStep;
         if (commit > gArena.reserved) {
            commit = gArena.reserved;
         }
         if (!ArenaCommit(gArena.base + gArena.committed, commit - gArena.committed)) {
            return NULL;
         }
         // Nothing beyond the handed-out blocks may be touched either.
         ARENA_POISON(gArena.base + gArena.committed, commit - gArena.committed);
         gArena.committed = commit;
      }
      h = (BlockHeader *)(gArena.base + gArena.top);
      ARENA_UNPOISON(h, sizeof *h);
      gArena.top = end;
   }
   h->sizeClass = (uint32_t)c;
   h->mark = kUsed;
   h->requested = (uint32_t)size;
   h->nextFree = 0;
   ARENA_POISON(h, sizeof *h);
   gArena.liveBlocks++;
   gArena.liveBytes += size;
   char *payload = (char *)(h + 1);
   ShapePayload(payload, c, size);
   return payload;
}

/* Called with the lock held. */
void
GiveBack(void *payload)
{
   BlockHeader *h = HeaderOf(payload);
   ARENA_UNPOISON(h, sizeof *h);
   // A second free or a foreign pointer would corrupt the free lists.
   VERIFY(h->mark == kUsed);
   gArena.liveBlocks--;
   gArena.liveBytes -= h->requested;
   h->mark = kFree;
   h->nextFree = gArena.freeHead[h->sizeClass];
   gArena.freeHead[h->sizeClass] = (uint32_t)((char *)h - gArena.base) + 1;
   ARENA_POISON(payload, ClassSize((int)h->sizeClass));
   ARENA_POISON(h, sizeof *h);
}

struct ArenaLocked {
   ArenaLocked() { pthread_mutex_lock(&gArena.lock); }
   ~ArenaLocked() { pthread_mutex_unlock(&gArena.lock); }
};

} // namespace

char *
MemHeapArena_Base(void)
{
   pthread_once(&gArenaOnce, ArenaReserve);
   return gArena.base;
}

void *
MemHeapArena_Alloc(size_t size)
{
   pthread_once(&gArenaOnce, ArenaReserve);
   ArenaLocked held;
   return TakeBlock(size);
}

void
MemHeapArena_Free(void *block)
{
   if (block == NULL) {
      return;
   }
   ArenaLocked held;
   GiveBack(block);
}

void *
MemHeapArena_Realloc(void *block, size_t size)
{
   if (block == NULL) {
      return MemHeapArena_Alloc(size);
   }
   if (size == 0) {
      MemHeapArena_Free(block);
      return NULL;
   }
   ArenaLocked held;
   BlockHeader *h = HeaderOf(block);
   ARENA_UNPOISON(h, sizeof *h);
   VERIFY(h->mark == kUsed);
   size_t old = h->requested;
   int c = (int)h->sizeClass;
   if (size <= kLargestRequest && ClassOf(size) == c) {
      gArena.liveBytes = gArena.liveBytes - old + size;
      h->requested = (uint32_t)size;
      ARENA_POISON(h, sizeof *h);
      ShapePayload((char *)block, c, size);
      return block;
   }
   ARENA_POISON(h, sizeof *h);
   void *moved = TakeBlock(size);
   if (moved == NULL) {
      return NULL;
   }
   memcpy(moved, block, old < size ? old : size);
   GiveBack(block);
   return moved;
}

void
MemAlloc_HeapUsage(size_t *blocks, size_t *bytes)
{
   pthread_once(&gArenaOnce, ArenaReserve);
   ArenaLocked held;
   *blocks = gArena.liveBlocks;
   *bytes = gArena.liveBytes;
}
