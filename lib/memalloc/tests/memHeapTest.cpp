/*
 * The heap record: its offsets fit the 32-bit references containers store,
 * it behaves like the C library's allocator, and misuse stops the process.
 */

#include <gtest/gtest.h>
#include <string.h>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "memAllocator.h"

namespace {

// Returning the record by value is fine: it holds only pointers, and the blocks and counts live in
// the process's one arena.
MemAllocator
Heap()
{
   MemAllocator rec;
   EXPECT_TRUE(MemAlloc_InitHeap(&rec));
   return rec;
}

TEST(MemHeap, EveryBlockIsReachedThroughA32BitOffset)
{
   MemAllocator rec = Heap();
   EXPECT_EQ(rec.lock, nullptr);
   EXPECT_NE(rec.base, nullptr);
   std::vector<void *> blocks;
   // The sizes straddle class edges: 16 fills the first class and 17 opens the second; 256 is the
   // last 16-byte step and 257 gets a capacity of 320. The 16 MiB block makes the arena commit
   // many steps at once.
   const size_t sizes[] = {0, 1, 15, 16, 17, 255, 256, 257, 4096, 100000, (size_t)16 << 20};
   for (size_t n : sizes) {
      void *p = rec.alloc(&rec, n);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ((uintptr_t)p % 16, 0u) << n;
      MemOffset off = MemAlloc_ToOffset(&rec, p);
      // Offset 0 is reserved for NULL, so even an empty block must not have it.
      EXPECT_NE(off, 0u);
      EXPECT_EQ(MemAlloc_ToPtr(&rec, off), p) << n;
      memset(p, 0x5A, n);
      blocks.push_back(p);
   }
   for (void *p : blocks) {
      rec.free(&rec, p);
   }
   rec.free(&rec, nullptr);
}

TEST(MemHeap, ZeroAllocReallocAndUsageBehaveLikeTheCLibrary)
{
   MemAllocator rec = Heap();
   // Usage is counted for the whole process, so the test compares against a starting value rather
   // than zero.
   size_t blocks0, bytes0;
   MemAlloc_HeapUsage(&blocks0, &bytes0);

   // A reused block is zeroed again.
   char *dirty = (char *)rec.alloc(&rec, 100);
   memset(dirty, 0xFF, 100);
   rec.free(&rec, dirty);
   // 10 times 10 falls in the same 112-byte class as the block just freed, so that block comes
   // back still filled with 0xFF unless zalloc clears it.
   char *z = (char *)rec.zalloc(&rec, 10, 10);
   for (int i = 0; i < 100; i++) {
      ASSERT_EQ(z[i], 0) << i;
   }

   // Growing keeps the data, whether the block stays or moves.
   memcpy(z, "abcdef", 7);
   // 101 and 112 stay in the 112-byte class and keep their place; 5000, 70000 and 3 change class
   // and move. The last size leaves three bytes, so only "abc" is compared.
   for (size_t n : {101, 112, 5000, 70000, 3}) {
      z = (char *)rec.realloc(&rec, z, n);
      ASSERT_NE(z, nullptr);
      EXPECT_EQ(memcmp(z, "abc", 3), 0) << n;
   }
   size_t blocks, bytes;
   MemAlloc_HeapUsage(&blocks, &bytes);
   EXPECT_EQ(blocks, blocks0 + 1);
   // Usage counts requested bytes: 3 here, not the 16 of the block's class.
   EXPECT_EQ(bytes, bytes0 + 3);

   // Reallocating to 0 frees z, which brings the counts back to their start further down.
   EXPECT_EQ(rec.realloc(&rec, z, 0), nullptr);
   void *fresh = rec.realloc(&rec, nullptr, 24);
   ASSERT_NE(fresh, nullptr);
   rec.free(&rec, fresh);
   MemAlloc_HeapUsage(&blocks, &bytes);
   EXPECT_EQ(blocks, blocks0);
   EXPECT_EQ(bytes, bytes0);
}

TEST(MemHeap, ThreadsAllocateAtOnce)
{
   size_t blocks0, bytes0;
   MemAlloc_HeapUsage(&blocks0, &bytes0);
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      // t is captured by value because the loop changes it while the thread runs.
      threads.emplace_back([t] {
         MemAllocator rec = Heap();
         std::vector<char *> mine;
         for (int i = 0; i < 3000; i++) {
            // Sizes run from 1 to 300 in each thread, so the threads compete for the same free
            // lists.
            size_t n = 1 + (size_t)((i * 37 + t) % 300);
            char *p = (char *)rec.alloc(&rec, n);
            memset(p, t + 1, n);
            mine.push_back(p);
            if (i % 3 == 2) {
               // Freeing from the middle every third round mixes reuse with fresh blocks. The
               // erase below computes the same index, as the vector's size has not changed in
               // between.
               char *q = mine[mine.size() / 2];
               ASSERT_EQ(q[0], t + 1);
               rec.free(&rec, q);
               mine.erase(mine.begin() + (long)mine.size() / 2);
            }
         }
         for (char *p : mine) {
            // Each thread fills with its own value, so a block handed to two threads would show a
            // foreign byte.
            ASSERT_EQ(p[0], t + 1);
            rec.free(&rec, p);
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   size_t blocks, bytes;
   MemAlloc_HeapUsage(&blocks, &bytes);
   EXPECT_EQ(blocks, blocks0);
   EXPECT_EQ(bytes, bytes0);
}

TEST(MemHeap, ExhaustionAndMisuseStopTheProcess)
{
   struct Case {
      const char *name;
      void (*body)(MemAllocator *rec);
      const char *message;
   };
   // 5 GiB is over the arena's limit and too large for the message's int, so INT_MAX is printed.
   // 2^20 times 2^13 is 8 GiB, which fits size_t but not the arena; SIZE_MAX / 2 times 3 overflows
   // before the arena is asked.
   const Case cases[] = {
      {"allocate beyond 32-bit offsets", [](MemAllocator *rec) { rec->alloc(rec, (size_t)5 << 30); },
       "Out of memory trying to allocate 2147483647 bytes."},
      {"zero-allocate", [](MemAllocator *rec) { rec->zalloc(rec, 1 << 20, 1 << 13); },
       "Out of memory trying to allocate 2147483647 bytes."},
      {"zero-allocate overflowing", [](MemAllocator *rec) { rec->zalloc(rec, SIZE_MAX / 2, 3); },
       "Out of memory trying to allocate"},
      {"reallocate", [](MemAllocator *rec) { rec->realloc(rec, rec->alloc(rec, 8), (size_t)1 << 33); },
       "Out of memory trying to allocate"},
      {"double free", [](MemAllocator *rec) {
          void *p = rec->alloc(rec, 8);
          rec->free(rec, p);
          // The first free changed the header's mark from used to free, so the check in the second
          // one fails before the free list is touched.
          rec->free(rec, p);
       }, "ASSERT"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The expected stop ends the process, so each case runs in a child and is judged by its exit
      // status and error output.
      ChildResult res = RunInChild([&] {
         MemAllocator rec = Heap();
         c.body(&rec);
      });
      EXPECT_TRUE(res.exited);
      EXPECT_EQ(res.status, 255);
      EXPECT_NE(res.err.find(c.message), std::string::npos) << res.err;
   }
}

#if defined(__SANITIZE_ADDRESS__)
TEST(MemHeap, AddressSanitizerSeesOverrunsAndStaleBlocks)
{
   struct Case {
      const char *name;
      void (*body)(MemAllocator *rec);
   };
   const Case cases[] = {
      {"one byte past the request", [](MemAllocator *rec) {
          // A 10-byte request gets a 16-byte payload, so byte 10 is still inside the block; only
          // the poisoned slack reveals the write.
          char *p = (char *)rec->alloc(rec, 10);
          ((volatile char *)p)[10] = 1;
       }},
      {"after free", [](MemAllocator *rec) {
          char *p = (char *)rec->alloc(rec, 10);
          rec->free(rec, p);
          ((volatile char *)p)[0] = 1;
       }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ChildResult res = RunInChild([&] {
         MemAllocator rec = Heap();
         c.body(&rec);
      });
      // The arena poisons its own memory, so a stale block is reported as use-after-poison too,
      // not as use-after-free.
      EXPECT_NE(res.err.find("use-after-poison"), std::string::npos) << res.err;
   }
}
#endif

} // namespace
