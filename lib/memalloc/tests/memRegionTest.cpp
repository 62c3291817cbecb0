/*
 * The region heap: its exact bytes, splitting, coalescing, the choice among
 * fitting blocks, and a region file shared by processes that map it at
 * different addresses.
 */

#include <gtest/gtest.h>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <new>
#include <map>
#include <memory>
#include <random>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "memAllocator.h"
#include "sync.h"

namespace {

const uint32_t NONE = MEMREGION_NONE;

struct BlockWords {
   uint32_t size, prevSize, next, prev;
};

/* A region in a 16-byte aligned buffer filled with 0xAA, so that bytes the
 * heap never writes stay visible. */
struct TestRegion {
   explicit TestRegion(size_t n) : size(n)
   {
      base = (char *)aligned_alloc(16, (n + 15) / 16 * 16);
      memset(base, 0xAA, n);
   }
   ~TestRegion() { free(base); }

   uint32_t Word(uint32_t off) const
   {
      uint32_t w;
      memcpy(&w, base + off, 4);
      return w;
   }
   BlockWords Block(uint32_t off) const
   {
      return {Word(off), Word(off + 4), Word(off + 8), Word(off + 12)};
   }
   uint32_t Off(const void *p) const { return (uint32_t)((const char *)p - base); }
   void *Alloc(size_t n) { return MemRegion_Alloc(base, n); }
   void Free(uint32_t payloadOff) { MemRegion_Free(base, base + payloadOff); }

   /*
    * Checks the heap's invariants and returns the free blocks in list
    * order: blocks tile the region, each records its neighbour's size, the
    * free list is consistently doubly linked and holds exactly the free
    * blocks, and no two free blocks touch (they would have been merged).
    */
   std::vector<uint32_t> Check() const
   {
      std::vector<uint32_t> freeList;
      uint32_t total = Word(0);
      uint32_t prev = NONE;
      for (uint32_t b = Word(4); b != NONE; b = Word(b + 8)) {
         EXPECT_EQ(Word(b + 12), prev) << "back link of block " << b;
         freeList.push_back(b);
         prev = b;
         if (freeList.size() > total / 16) {
            ADD_FAILURE() << "free list loops";
            break;
         }
      }
      size_t freeSeen = 0;
      uint32_t prevSize = 0;
      bool prevFree = false;
      uint32_t b = MEMREGION_HEADER_SIZE;
      while (b < total) {
         BlockWords w = Block(b);
         EXPECT_GE(w.size, 16u) << "block " << b;
         EXPECT_EQ(w.prevSize, prevSize) << "block " << b;
         bool isFree = w.next != 0 || w.prev != 0;
         if (isFree) {
            freeSeen++;
            EXPECT_NE(std::find(freeList.begin(), freeList.end(), b), freeList.end())
               << "free block " << b << " missing from the list";
            EXPECT_FALSE(prevFree) << "adjacent free blocks at " << b;
         }
         prevFree = isFree;
         prevSize = w.size;
         if (w.size < 16) {
            break;
         }
         b += w.size;
      }
      EXPECT_EQ(b, total) << "blocks do not tile the region";
      EXPECT_EQ(freeSeen, freeList.size());
      return freeList;
   }

   char *base;
   size_t size;
};

TEST(MemRegion, FormatAndFirstAllocationMatchTheLayoutByteForByte)
{
   TestRegion r(1024);
   ASSERT_EQ(MemRegion_Init(r.base, 1024), 0);
   void *p = r.Alloc(10);
   ASSERT_NE(p, nullptr);
   EXPECT_EQ(r.Off(p), 32u);

   // Little-endian words, written from the format: the header, a used block
   // of 28 bytes (need 12 + 16), its 12 untouched payload bytes, then the
   // remaining free block of 980 bytes at offset 44, alone in the list.
   const unsigned char golden[64] = {
      0x00, 0x04, 0x00, 0x00,  0x2c, 0x00, 0x00, 0x00,  // total 1024, free list 44
      0xaa, 0xaa, 0xaa, 0xaa,  0xaa, 0xaa, 0xaa, 0xaa,  // reserved: never written
      0x1c, 0x00, 0x00, 0x00,  0x00, 0x00, 0x00, 0x00,  // block 16: size 28, prev size 0
      0x00, 0x00, 0x00, 0x00,  0x00, 0x00, 0x00, 0x00,  //   in use: both links 0
      0xaa, 0xaa, 0xaa, 0xaa,  0xaa, 0xaa, 0xaa, 0xaa,  // payload at 32
      0xaa, 0xaa, 0xaa, 0xaa,
      0xd4, 0x03, 0x00, 0x00,  0x1c, 0x00, 0x00, 0x00,  // block 44: size 980, prev size 28
      0xff, 0xff, 0xff, 0xff,  0xff, 0xff, 0xff, 0xff,  //   no free-list neighbours
      0xaa, 0xaa, 0xaa, 0xaa,
   };
   EXPECT_EQ(memcmp(r.base, golden, sizeof golden), 0);
   r.Check();
}

TEST(MemRegion, FormattingRefusesRegionsBelow33Bytes)
{
   TestRegion small(32);
   EXPECT_EQ(MemRegion_Init(small.base, 32), -1);

   TestRegion r(33);
   ASSERT_EQ(MemRegion_Init(r.base, 33), 0);
   BlockWords w = r.Block(16);
   EXPECT_EQ(w.size, 17u);
   EXPECT_EQ(w.prevSize, 0u);
   EXPECT_EQ(w.next, NONE);
   EXPECT_EQ(w.prev, NONE);
   // The smallest block holds one payload byte, less than any rounded
   // request: only an empty request fits.
   EXPECT_EQ(r.Alloc(1), nullptr);
   void *p = r.Alloc(0);
   ASSERT_NE(p, nullptr);
   EXPECT_EQ(r.Off(p), 32u);
   EXPECT_EQ(r.Word(4), NONE);
}

TEST(MemRegion, RequestsRoundUpAndSplitOnlyWhenTheRestHoldsMoreThanAHeader)
{
   struct Case {
      const char *name;
      uint32_t regionSize;
      size_t request;
      uint32_t usedSize;   // size of the block handed out
      uint32_t restSize;   // size of the free block after it, 0 for none
   };
   const Case cases[] = {
      {"1 byte uses 4", 1024, 1, 20, 988},
      {"3 bytes use 4", 1024, 3, 20, 988},
      {"4 bytes", 1024, 4, 20, 988},
      {"5 bytes use 8", 1024, 5, 24, 984},
      {"40-byte block, 8 bytes: rest of 16 is only a header", 56, 8, 40, 0},
      {"40-byte block, 5 bytes: still unsplit", 56, 5, 40, 0},
      {"40-byte block, 4 bytes: rest of 20 splits off", 56, 4, 20, 20},
      {"whole 40-byte block asked for", 56, 24, 40, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      TestRegion r(c.regionSize);
      ASSERT_EQ(MemRegion_Init(r.base, c.regionSize), 0);
      void *p = r.Alloc(c.request);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(r.Off(p), 32u);
      EXPECT_EQ(r.Block(16).size, c.usedSize);
      if (c.restSize == 0) {
         EXPECT_EQ(r.Word(4), NONE);
      } else {
         uint32_t rest = 16 + c.usedSize;
         EXPECT_EQ(r.Word(4), rest);
         EXPECT_EQ(r.Block(rest).size, c.restSize);
         EXPECT_EQ(r.Block(rest).prevSize, c.usedSize);
      }
      r.Check();
   }
   TestRegion r(56);
   ASSERT_EQ(MemRegion_Init(r.base, 56), 0);
   EXPECT_EQ(r.Alloc(25), nullptr) << "28 bytes do not fit a 24-byte payload";
   EXPECT_EQ(r.Alloc((size_t)1 << 40), nullptr);
   EXPECT_EQ(r.Alloc(SIZE_MAX), nullptr);
}

TEST(MemRegion, FreeingNeighboursInEitherOrderLeavesOneBlock)
{
   for (bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "first then second" : "second then first");
      TestRegion r(1024);
      ASSERT_EQ(MemRegion_Init(r.base, 1024), 0);
      uint32_t a = r.Off(r.Alloc(40));    // block 16, 56 bytes
      uint32_t b = r.Off(r.Alloc(60));    // block 72, 76 bytes
      uint32_t c = r.Off(r.Alloc(8));     // block 148, keeps the rest apart
      ASSERT_EQ(a, 32u);
      ASSERT_EQ(b, 88u);
      ASSERT_EQ(c, 164u);
      r.Free(forward ? a : b);
      r.Free(forward ? b : a);

      std::vector<uint32_t> freeList = r.Check();
      ASSERT_EQ(freeList.size(), 2u);
      EXPECT_EQ(freeList[0], 16u) << "the merged block heads the list";
      EXPECT_EQ(r.Block(16).size, 132u);
      EXPECT_EQ(r.Block(148).prevSize, 132u);

      // Freeing the block between the two free ones merges all three.
      r.Free(c);
      freeList = r.Check();
      ASSERT_EQ(freeList.size(), 1u);
      EXPECT_EQ(freeList[0], 16u);
      EXPECT_EQ(r.Block(16).size, 1008u);
   }
}

/* Blocks of 200 bytes at 100, 300, 500 (A, B, C) with used blocks between
 * and around them; `order` frees them, so the last freed heads the list. */
TestRegion *
RegionWithFreeBlocks(const std::vector<int> &order)
{
   TestRegion *r = new TestRegion(1024);
   EXPECT_EQ(MemRegion_Init(r->base, 1024), 0);
   std::vector<uint32_t> payloads;
   const size_t sizes[] = {68, 184, 0, 184, 0, 184, 0};   // blocks 84, 200, 16, ...
   for (size_t s : sizes) {
      payloads.push_back(r->Off(r->Alloc(s)));
   }
   EXPECT_EQ(payloads[1], 116u);
   EXPECT_EQ(payloads[3], 332u);
   EXPECT_EQ(payloads[5], 548u);
   r->Alloc(1024 - 748 - 16);   // the tail, so no free block touches the region's end
   for (int i : order) {
      r->Free(payloads[1 + 2 * i]);
   }
   return r;
}

TEST(MemRegion, OfTheFirstTwoFittingBlocksTheLowerAddressIsTaken)
{
   struct Case {
      const char *name;
      std::vector<int> freeOrder;   // 0: block 100, 1: block 316, 2: block 532
      uint32_t expected;            // payload offset handed out
   };
   const Case cases[] = {
      {"list 532, 100: the lower one", {0, 2}, 116},
      {"list 100, 532: the first is lower", {2, 0}, 116},
      {"list 532, 316, 100: only the first two are looked at", {0, 1, 2}, 332},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<TestRegion> r(RegionWithFreeBlocks(c.freeOrder));
      r->Check();
      void *p = r->Alloc(100);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(r->Off(p), c.expected);
      r->Check();
   }
   // A block too small for the request does not count as one of the two.
   std::unique_ptr<TestRegion> r(RegionWithFreeBlocks({0, 2}));
   void *small = r->Alloc(4);   // splits the lower block at 100
   EXPECT_EQ(r->Off(small), 116u);
   void *big = r->Alloc(184);   // list: 120 (164 bytes), 532 (200)
   EXPECT_EQ(r->Off(big), 548u);
   r->Check();
}

TEST(MemRegion, ReallocMovesUnlessThePayloadSizeIsExact)
{
   TestRegion r(1024);
   ASSERT_EQ(MemRegion_Init(r.base, 1024), 0);
   char *p = (char *)r.Alloc(12);
   memcpy(p, "hello world", 12);

   EXPECT_EQ(MemRegion_Realloc(r.base, p, 12), p);

   char *q = (char *)MemRegion_Realloc(r.base, p, 11);
   ASSERT_NE(q, nullptr);
   EXPECT_NE(q, p);
   EXPECT_EQ(memcmp(q, "hello world", 11), 0);

   char *g = (char *)MemRegion_Realloc(r.base, q, 100);
   ASSERT_NE(g, nullptr);
   EXPECT_EQ(memcmp(g, "hello world", 11), 0);
   r.Check();

   // No room: NULL, and the old block keeps its data.
   EXPECT_EQ(MemRegion_Realloc(r.base, g, 5000), nullptr);
   EXPECT_EQ(memcmp(g, "hello world", 11), 0);
   EXPECT_EQ(r.Block(r.Off(g) - 16).next, 0u);

   EXPECT_EQ(MemRegion_Realloc(r.base, g, 0), nullptr);
   void *n = MemRegion_Realloc(r.base, nullptr, 8);
   ASSERT_NE(n, nullptr);
   MemRegion_Free(r.base, n);
   MemRegion_Free(r.base, nullptr);
   std::vector<uint32_t> freeList = r.Check();
   ASSERT_EQ(freeList.size(), 1u);
   EXPECT_EQ(r.Block(16).size, 1008u);
}

TEST(MemRegion, RandomOperationsKeepTheHeapConsistentAndPayloadsIntact)
{
   const uint32_t size = 64 * 1024;
   TestRegion r(size);
   ASSERT_EQ(MemRegion_Init(r.base, size), 0);
   std::mt19937 rng(1234);
   std::map<uint32_t, std::pair<size_t, unsigned char>> live;   // payload -> size, fill
   unsigned char fill = 0;
   for (int step = 0; step < 4000; step++) {
      unsigned op = rng() % 3;
      if (op == 0 || live.empty()) {
         size_t n = rng() % 700;
         char *p = (char *)r.Alloc(n);
         if (p != nullptr) {
            memset(p, ++fill, n);
            live[r.Off(p)] = {n, fill};
         }
      } else {
         auto it = live.begin();
         std::advance(it, rng() % live.size());
         auto [n, f] = it->second;
         char *p = r.base + it->first;
         for (size_t i = 0; i < n; i++) {
            ASSERT_EQ((unsigned char)p[i], f) << "payload " << it->first << " damaged";
         }
         if (op == 1) {
            r.Free(it->first);
            live.erase(it);
         } else {
            size_t m = rng() % 900;
            char *q = (char *)MemRegion_Realloc(r.base, p, m);
            if (m == 0) {
               live.erase(it);
            } else if (q != nullptr) {
               live.erase(it);
               memset(q, ++fill, m);
               live[r.Off(q)] = {m, fill};
            }
         }
      }
      if (step % 50 == 0) {
         r.Check();
         ASSERT_TRUE(MemRegion_Check(r.base)) << "step " << step;
      }
   }
   for (auto &[off, v] : live) {
      r.Free(off);
   }
   std::vector<uint32_t> freeList = r.Check();
   ASSERT_EQ(freeList.size(), 1u);
   EXPECT_EQ(r.Block(16).size, size - 16);
}

/* Region record: lock, out-of-memory, formatting through the record. */

int gAcquired, gReleased;
void CountAcquire(MemAllocLock *) { gAcquired++; }
void CountRelease(MemAllocLock *) { gReleased++; }

/*
 * What a process killed inside an allocation or a free can leave: each
 * half-done step, applied to a whole heap, is caught.
 */
TEST(MemRegion, CheckCatchesAHalfChangedHeap)
{
   const uint32_t size = 1024;
   TestRegion clean(size);
   ASSERT_EQ(MemRegion_Init(clean.base, size), 0);
   uint32_t a = clean.Off(clean.Alloc(40)) - 16;
   uint32_t b = clean.Off(clean.Alloc(40)) - 16;
   clean.Alloc(40);
   clean.Free(b + 16);   // free list: b, then the top block
   ASSERT_TRUE(MemRegion_Check(clean.base));
   uint32_t top = clean.Word(b + 8);
   ASSERT_NE(top, NONE);

   struct Case {
      const char *name;
      uint32_t off;    // the word changed
      uint32_t value;
   } cases[] = {
      {"a split whose rest has no header yet", a, 56 + 16},
      {"a neighbour still naming the old size", b + 4, 8},
      {"a back link not yet set", top + 12, NONE},
      {"the list head past a block marked free", 4, top},
      {"a list that loops", top + 8, b},
      {"a link out of the region", top + 8, NONE - 1},
   };
   for (const Case &c : cases) {
      TestRegion r(size);
      memcpy(r.base, clean.base, size);
      memcpy(r.base + c.off, &c.value, 4);
      EXPECT_FALSE(MemRegion_Check(r.base)) << c.name;
   }
}

TEST(MemRegionRecord, HoldsTheLockAroundEachOperationAndZeroesOnRequest)
{
   TestRegion r(1024);
   MemAllocLock lock = {CountAcquire, CountRelease};
   MemAllocator rec;
   ASSERT_TRUE(MemAlloc_InitRegion(&rec, r.base, 1024, &lock));
   EXPECT_EQ(rec.base, r.base);
   gAcquired = gReleased = 0;
   char *p = (char *)rec.zalloc(&rec, 3, 5);
   for (int i = 0; i < 15; i++) {
      EXPECT_EQ(p[i], 0);
   }
   p = (char *)rec.realloc(&rec, p, 40);
   rec.free(&rec, p);
   EXPECT_EQ(gAcquired, 3);
   EXPECT_EQ(gReleased, 3);
   EXPECT_EQ(MemAlloc_ToOffset(&rec, p), (MemOffset)(p - r.base));
   EXPECT_EQ(MemAlloc_ToPtr(&rec, MemAlloc_ToOffset(&rec, p)), p);
   EXPECT_EQ(MemAlloc_ToPtr(&rec, 0), nullptr);

   // Attaching (size 0) leaves the formatted region as it is.
   MemAllocator again;
   ASSERT_TRUE(MemAlloc_InitRegion(&again, r.base, 0, nullptr));
   EXPECT_EQ(r.Word(0), 1024u);
   EXPECT_EQ(r.Block(16).size, 1008u);
}

TEST(MemRegionRecord, RefusesARegionItCannotFormat)
{
   TestRegion r(64);
   MemAllocator rec;
   EXPECT_FALSE(MemAlloc_InitRegion(&rec, r.base, 20, nullptr));
   EXPECT_TRUE(MemAlloc_InitRegion(&rec, r.base, 64, nullptr));
}

TEST(MemRegionRecord, ExhaustedRegionStopsTheProcess)
{
   struct Case {
      const char *name;
      void (*body)(MemAllocator *rec);
      const char *message;
   };
   const Case cases[] = {
      {"allocate", [](MemAllocator *rec) { rec->alloc(rec, 2000); },
       "Out of memory trying to allocate 2000 bytes."},
      {"zero-allocate", [](MemAllocator *rec) { rec->zalloc(rec, 100, 30); },
       "Out of memory trying to allocate 3000 bytes."},
      {"reallocate", [](MemAllocator *rec) { rec->realloc(rec, rec->alloc(rec, 8), 1500); },
       "Out of memory trying to allocate 1500 bytes."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ChildResult res = RunInChild([&] {
         TestRegion r(1024);
         MemAllocator rec;
         MemAlloc_InitRegion(&rec, r.base, 1024, nullptr);
         c.body(&rec);
      });
      EXPECT_TRUE(res.exited);
      EXPECT_EQ(res.status, 255);
      EXPECT_NE(res.err.find(c.message), std::string::npos) << res.err;
   }
   // Reallocating to 0 frees and is no failure.
   TestRegion r(1024);
   MemAllocator rec;
   MemAlloc_InitRegion(&rec, r.base, 1024, nullptr);
   EXPECT_EQ(rec.realloc(&rec, rec.alloc(&rec, 8), 0), nullptr);
   EXPECT_EQ(r.Block(16).size, 1008u);
}

/* Shared region file. */

const size_t kMutexSpace = 64;   // the region follows the mutex in the file

struct Shared {
   pthread_mutex_t mutex;
   // Offsets (from the region start) of a chain of records the processes build.
   uint32_t firstRecord;
};
static_assert(sizeof(Shared) <= kMutexSpace);

struct ChainRecord {
   MemOffset next;
   MemOffset text;
};

void
AppendRecord(MemAllocator *rec, Shared *shared, const char *text)
{
   ChainRecord *r = (ChainRecord *)rec->alloc(rec, sizeof(ChainRecord));
   r->next = shared->firstRecord;
   r->text = MemAlloc_ToOffset(rec, MemAlloc_Strdup(rec, text));
   shared->firstRecord = MemAlloc_ToOffset(rec, r);
}

std::vector<std::string>
ReadRecords(MemAllocator *rec, Shared *shared)
{
   std::vector<std::string> out;
   for (MemOffset o = shared->firstRecord; o != 0;) {
      ChainRecord *r = (ChainRecord *)MemAlloc_ToPtr(rec, o);
      out.push_back((const char *)MemAlloc_ToPtr(rec, r->text));
      o = r->next;
   }
   return out;
}

TEST(MemRegionFile, TwoProcessesShareARegionMappedAtDifferentAddresses)
{
   char path[] = "/tmp/memRegionTest.XXXXXX";
   int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   const size_t fileSize = kMutexSpace + 4096;
   ASSERT_EQ(ftruncate(fd, (off_t)fileSize), 0);

   char *map = (char *)mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   ASSERT_NE(map, MAP_FAILED);
   Shared *shared = (Shared *)map;
   ASSERT_TRUE(MemPthreadLock_InitMutex(&shared->mutex, true));
   MemPthreadLock lock;
   MemPthreadLock_Init(&lock, &shared->mutex);
   MemAllocator rec;
   ASSERT_TRUE(MemAlloc_InitRegion(&rec, map + kMutexSpace, 4096, &lock.ops));
   AppendRecord(&rec, shared, "from the creator");

   ChildResult res = RunInChild([&] {
      // A second mapping of the file, made while the inherited one still
      // occupies its address, which is then given up.
      char *mine = (char *)mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mine == MAP_FAILED || mine == map) {
         _exit(2);
      }
      munmap(map, fileSize);
      Shared *s = (Shared *)mine;
      MemPthreadLock l;
      MemPthreadLock_Init(&l, &s->mutex);
      MemAllocator r;
      MemAlloc_InitRegion(&r, mine + kMutexSpace, 0, &l.ops);
      std::vector<std::string> seen = ReadRecords(&r, s);
      if (seen.size() != 1 || seen[0] != "from the creator") {
         _exit(3);
      }
      AppendRecord(&r, s, "from the second process");
      _exit(0);
   });
   ASSERT_TRUE(res.exited);
   ASSERT_EQ(res.status, 0) << res.err;

   std::vector<std::string> seen = ReadRecords(&rec, shared);
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], "from the second process");
   EXPECT_EQ(seen[1], "from the creator");
   AppendRecord(&rec, shared, "third");
   EXPECT_EQ(ReadRecords(&rec, shared).size(), 3u);

   // The same work done in a region at another address gives the same bytes:
   // nothing in a region depends on where it is mapped.
   TestRegion elsewhere(kMutexSpace + 4096);
   Shared *other = (Shared *)elsewhere.base;
   memset(other, 0, sizeof *other);
   MemAllocator rec2;
   ASSERT_TRUE(MemAlloc_InitRegion(&rec2, elsewhere.base + kMutexSpace, 4096, nullptr));
   AppendRecord(&rec2, other, "from the creator");
   AppendRecord(&rec2, other, "from the second process");
   AppendRecord(&rec2, other, "third");
   EXPECT_EQ(other->firstRecord, shared->firstRecord);
   std::vector<char> a(map + kMutexSpace, map + kMutexSpace + 4096);
   std::vector<char> b(elsewhere.base + kMutexSpace, elsewhere.base + kMutexSpace + 4096);
   // Compare only the bytes the heap and the records wrote: the rest of the
   // file is zero, of the buffer 0xAA.
   for (size_t i = 0; i < 4096; i++) {
      if (b[i] == (char)0xAA && a[i] == 0) {
         continue;
      }
      ASSERT_EQ(a[i], b[i]) << "byte " << i;
   }

   munmap(map, fileSize);
   close(fd);
   unlink(path);
}

/*
 * Two processes allocating from one region at the same time, serialised by
 * a named runtime mutex that lives beside the region in shared memory.
 */
TEST(MemRegionFile, ProcessesAllocateAtOnceUnderANamedMutex)
{
   char dir[] = "/tmp/memRegionLock.XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string name = std::string(dir) + "/memMx";
   const size_t regionSize = 128 * 1024;
   const size_t mapSize = 4096 + regionSize;
   char *map = (char *)mmap(nullptr, mapSize, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
   ASSERT_NE(map, MAP_FAILED);
   SyncMutex *mx = (SyncMutex *)map;
   ASSERT_TRUE(SyncMutex_Init(mx, name.c_str()));
   MemAllocator rec;
   ASSERT_TRUE(MemAlloc_InitRegion(&rec, map + 4096, regionSize, nullptr));

   // Both workers start together so that their allocations overlap.
   std::atomic<int> *started = new (map + 2048) std::atomic<int>(0);
   auto worker = [&](int id) {
      started->fetch_add(1);
      while (started->load() < 2) {
      }
      MemSyncLock lock;
      MemSyncLock_Init(&lock, mx);
      MemAllocator r;
      MemAlloc_InitRegion(&r, map + 4096, 0, &lock.ops);
      std::mt19937 rng(id);
      std::vector<std::pair<char *, size_t>> live;
      for (int i = 0; i < 20000; i++) {
         if (live.size() < 40 && rng() % 2 == 0) {
            size_t n = 1 + rng() % 400;
            char *p = (char *)r.alloc(&r, n);
            memset(p, id, n);
            live.emplace_back(p, n);
         } else if (!live.empty()) {
            size_t k = rng() % live.size();
            auto [p, n] = live[k];
            for (size_t j = 0; j < n; j++) {
               if (p[j] != (char)id) {
                  _exit(3);   // another process wrote into this block
               }
            }
            r.free(&r, p);
            live.erase(live.begin() + (long)k);
         }
      }
      for (auto &[p, n] : live) {
         r.free(&r, p);
      }
   };
   ChildResult results[2];
   std::thread a([&] { results[0] = RunInChild([&] { worker(1); }); });
   std::thread b([&] { results[1] = RunInChild([&] { worker(2); }); });
   a.join();
   b.join();
   for (const ChildResult &res : results) {
      EXPECT_TRUE(res.exited);
      EXPECT_EQ(res.status, 0) << res.err;
   }
   uint32_t head, firstSize;
   memcpy(&head, map + 4096 + 4, 4);
   memcpy(&firstSize, map + 4096 + 16, 4);
   EXPECT_EQ(head, 16u);
   EXPECT_EQ(firstSize, regionSize - 16) << "the region is one free block again";

   SyncMutex_Destroy(mx);
   munmap(map, mapSize);
   rmdir(dir);
}

} // namespace
