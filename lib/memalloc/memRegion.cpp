/*
 * memRegion.cpp --
 *
 *    The region heap: a first-fit free-list heap whose bookkeeping is only
 *    32-bit offsets from the region's start (format in memAllocator.h), so
 *    that processes mapping the region at different addresses agree on it.
 *    No locking here: the region record holds its lock around each call.
 */

#include <string.h>

#include "memAllocator.h"
#include "panic.h"

namespace {

const uint32_t kHdr = MEMREGION_BLOCK_HEADER_SIZE;
const uint32_t kNone = MEMREGION_NONE;

struct Region {
   explicit Region(void *start) : base((char *)start) {}

   uint32_t &Word(uint32_t off) const { return *(uint32_t *)(base + off); }

   uint32_t &Total() const { return Word(0); }
   uint32_t &FreeHead() const { return Word(4); }
   uint32_t &Size(uint32_t b) const { return Word(b); }
   uint32_t &PrevSize(uint32_t b) const { return Word(b + 4); }
   uint32_t &Next(uint32_t b) const { return Word(b + 8); }
   uint32_t &Prev(uint32_t b) const { return Word(b + 12); }

   bool IsFree(uint32_t b) const { return Next(b) != 0 || Prev(b) != 0; }

   /* The block physically after `b`, or kNone at the region's end. */
   uint32_t After(uint32_t b) const
   {
      uint64_t after = (uint64_t)b + Size(b);
      return after < Total() ? (uint32_t)after : kNone;
   }

   void Unlink(uint32_t b) const
   {
      uint32_t next = Next(b);
      uint32_t prev = Prev(b);
      if (prev == kNone) {
         FreeHead() = next;
      } else {
         Next(prev) = next;
      }
      if (next != kNone) {
         Prev(next) = prev;
      }
      Next(b) = 0;
      Prev(b) = 0;
   }

   void PushHead(uint32_t b) const
   {
      uint32_t head = FreeHead();
      Next(b) = head;
      Prev(b) = kNone;
      if (head != kNone) {
         Prev(head) = b;
      }
      FreeHead() = b;
   }

   /* Absorbs the free block `b` that follows `a` physically. */
   void Merge(uint32_t a, uint32_t b) const
   {
      Unlink(b);
      Size(a) += Size(b);
      uint32_t after = After(a);
      if (after != kNone) {
         PrevSize(after) = Size(a);
      }
   }

   uint32_t BlockOf(void *payload) const
   {
      return (uint32_t)((char *)payload - base) - kHdr;
   }

   char *base;
};

} // namespace

int
MemRegion_Init(void *start, size_t size)
{
   // The header holds the size in 32 bits; a larger region cannot be described.
   if (size < MEMREGION_MIN_SIZE || size > UINT32_MAX) {
      return -1;
   }
   Region r(start);
   r.Total() = (uint32_t)size;
   r.FreeHead() = MEMREGION_HEADER_SIZE;
   uint32_t first = MEMREGION_HEADER_SIZE;
   r.Size(first) = (uint32_t)size - MEMREGION_HEADER_SIZE;
   r.PrevSize(first) = 0;
   r.Next(first) = kNone;
   r.Prev(first) = kNone;
   return 0;
}

void *
MemRegion_Alloc(void *start, size_t size)
{
   Region r(start);
   if (size > r.Total()) {
      return NULL;
   }
   uint64_t rounded = ((uint64_t)size + 3) & ~(uint64_t)3;
   if (rounded + kHdr > r.Total()) {
      return NULL;   // larger than the whole region; also keeps `need` exact
   }
   uint32_t need = (uint32_t)rounded;

   /*
    * First fit, but of the first two fitting blocks the one at the lower
    * address: new free blocks sit at the head of the list, and preferring
    * low addresses keeps the region's top free for large requests.
    */
   uint32_t chosen = kNone;
   for (uint32_t b = r.FreeHead(); b != kNone; b = r.Next(b)) {
      if (r.Size(b) - kHdr >= need) {
         if (chosen == kNone) {
            chosen = b;
         } else {
            if (b < chosen) {
               chosen = b;
            }
            break;
         }
      }
   }
   if (chosen == kNone) {
      return NULL;
   }

   // Split when the rest would hold more than a header.
   if (need + kHdr < r.Size(chosen) - kHdr) {
      uint32_t rest = chosen + need + kHdr;
      r.Size(rest) = r.Size(chosen) - (need + kHdr);
      r.PrevSize(rest) = need + kHdr;
      r.Prev(rest) = chosen;
      r.Next(rest) = r.Next(chosen);
      if (r.Next(chosen) != kNone) {
         r.Prev(r.Next(chosen)) = rest;
      }
      r.Next(chosen) = rest;
      uint32_t after = r.After(rest);
      if (after != kNone) {
         r.PrevSize(after) = r.Size(rest);
      }
      r.Size(chosen) = need + kHdr;
   }
   r.Unlink(chosen);
   return r.base + chosen + kHdr;
}

void
MemRegion_Free(void *start, void *payload)
{
   if (payload == NULL) {
      return;
   }
   Region r(start);
   uint32_t b = r.BlockOf(payload);
   r.PushHead(b);
   uint32_t after = r.After(b);
   if (after != kNone && r.IsFree(after)) {
      r.Merge(b, after);
   }
   if (r.PrevSize(b) != 0) {
      uint32_t before = b - r.PrevSize(b);
      if (r.IsFree(before)) {
         r.Merge(before, b);
      }
   }
}

void *
MemRegion_Realloc(void *start, void *payload, size_t size)
{
   if (payload == NULL) {
      return MemRegion_Alloc(start, size);
   }
   if (size == 0) {
      MemRegion_Free(start, payload);
      return NULL;
   }
   Region r(start);
   uint32_t have = r.Size(r.BlockOf(payload)) - kHdr;
   if (have == size) {
      return payload;
   }
   void *moved = MemRegion_Alloc(start, size);
   if (moved == NULL) {
      return NULL;
   }
   memcpy(moved, payload, have < size ? have : size);
   MemRegion_Free(start, payload);
   return moved;
}

bool
MemRegion_Check(const void *start)
{
   Region r(const_cast<void *>(start));
   uint32_t total = r.Total();
   if (total < MEMREGION_MIN_SIZE) {
      return false;
   }
   uint32_t freeBlocks = 0;
   uint32_t prevSize = 0;
   uint64_t b = MEMREGION_HEADER_SIZE;
   while (b < total) {
      if (b + kHdr > total) {
         return false;
      }
      uint32_t size = r.Size((uint32_t)b);
      if (size < kHdr || size % 4 != 0 || b + size > total ||
          r.PrevSize((uint32_t)b) != prevSize) {
         return false;
      }
      freeBlocks += r.IsFree((uint32_t)b);
      prevSize = size;
      b += size;
   }
   if (b != total) {
      return false;
   }
   /* The free list: linked both ways, only free blocks, all of them. */
   uint32_t listed = 0;
   uint32_t prev = kNone;
   for (uint32_t f = r.FreeHead(); f != kNone; f = r.Next(f)) {
      if (listed == freeBlocks || f < MEMREGION_HEADER_SIZE || f % 4 != 0 ||
          (uint64_t)f + kHdr > total || !r.IsFree(f) || r.Prev(f) != prev ||
          (uint64_t)f + r.Size(f) > total) {
         return false;
      }
      listed++;
      prev = f;
   }
   return listed == freeBlocks;
}
