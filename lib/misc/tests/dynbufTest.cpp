/*
 * Dynamic buffer: the growth rule, sizes that must not wrap, and that a
 * refused or failed operation leaves the buffer as it was.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "dynbuf.h"

namespace {

std::string Contents(DynBuf *b)
{
   // The length is passed explicitly, so the bytes need no terminator and a NUL among them would
   // not cut the string short.
   return std::string((const char *)DynBuf_Get(b), DynBuf_GetSize(b));
}

}  // namespace

TEST(DynBuf, GrowthRule)
{
   // Appends run in order on one buffer; size and allocated are what it must report after the last
   // one.
   struct Case {
      const char *name;
      std::vector<size_t> appends;
      size_t size;
      size_t allocated;
   } cases[] = {
      {"first byte takes a 1024-byte block", {1}, 1, 1024},
      {"a first append larger than 1024 gets exactly its size", {3000}, 3000, 3000},
      {"filling the first block exactly does not grow it", {1000, 24}, 1024, 1024},
      {"one byte past a full 1024 doubles", {1024, 1}, 1025, 2048},
      {"an append larger than double takes its own size", {1024, 5000}, 6024, 6024},
      {"doubling continues from a non-power size", {3000, 1}, 3001, 6000},
   };
   for (const Case &c : cases) {
      DynBuf b;
      DynBuf_Init(&b);
      std::string expect;
      for (size_t n : c.appends) {
         // The fill letter depends on the bytes already appended: after 1024 bytes it is 'a' + 10,
         // or 'k'. Old and new chunks therefore differ, and bytes lost or misplaced while growing
         // show up in the final comparison.
         std::string chunk(n, (char)('a' + expect.size() % 26));
         ASSERT_TRUE(DynBuf_Append(&b, chunk.data(), chunk.size())) << c.name;
         expect += chunk;
      }
      EXPECT_EQ(c.size, DynBuf_GetSize(&b)) << c.name;
      EXPECT_EQ(c.allocated, DynBuf_GetAllocatedSize(&b)) << c.name;
      EXPECT_EQ(expect, Contents(&b)) << c.name;
      DynBuf_Destroy(&b);
   }
}

TEST(DynBuf, EmptyAndRefusedAppendsChangeNothing)
{
   DynBuf b;
   DynBuf_Init(&b);
   // A null source is accepted only because the size is 0; with size 1 it stops the program, as
   // the death test below checks.
   EXPECT_TRUE(DynBuf_Append(&b, NULL, 0));
   EXPECT_EQ(nullptr, DynBuf_Get(&b));
   EXPECT_EQ(0u, DynBuf_GetAllocatedSize(&b));

   ASSERT_TRUE(DynBuf_Append(&b, "hello", 5));
   char *before = (char *)DynBuf_Get(&b);
   // A size past 32 bits is refused before anything is read or allocated.
   static const char one = 'x';
   // UINT32_MAX itself fits in 32 bits, but added to the 5 bytes already held it gives 4294967300,
   // which does not.
   EXPECT_FALSE(DynBuf_Append(&b, &one, (size_t)UINT32_MAX));
   EXPECT_FALSE(DynBuf_Append(&b, &one, (size_t)1 << 32));
   EXPECT_FALSE(DynBuf_Enlarge(&b, (size_t)1 << 32));
   EXPECT_FALSE(DynBuf_Realloc(&b, (size_t)1 << 32));
   // The same address shows that none of the refused calls replaced the block.
   EXPECT_EQ(before, DynBuf_Get(&b));
   EXPECT_EQ("hello", Contents(&b));
   EXPECT_EQ(1024u, DynBuf_GetAllocatedSize(&b));
   DynBuf_Destroy(&b);
}

TEST(DynBuf, TrimSetSizeAndOwnership)
{
   DynBuf b;
   DynBuf_Init(&b);
   ASSERT_TRUE(DynBuf_Append(&b, "abcde", 5));
   // Trim cuts the block from 1024 bytes to the 5 in use, so 5 is also the largest size SetSize
   // accepts from here on.
   ASSERT_TRUE(DynBuf_Trim(&b));
   EXPECT_EQ(5u, DynBuf_GetAllocatedSize(&b));
   EXPECT_EQ("abcde", Contents(&b));

   // SetSize moves only the end mark and leaves the block and its bytes alone.
   DynBuf_SetSize(&b, 2);
   EXPECT_EQ("ab", Contents(&b));
   DynBuf_SetSize(&b, 5);   // the bytes are still in the block
   EXPECT_EQ("abcde", Contents(&b));

   // AllocGet returns a separate block that the caller must free; the buffer keeps its own.
   char *copy = (char *)DynBuf_AllocGet(&b);
   ASSERT_NE(nullptr, copy);
   EXPECT_NE(DynBuf_Get(&b), copy);
   EXPECT_EQ(0, memcmp(copy, "abcde", 5));
   free(copy);

   // Detach passes the block itself to the caller, who frees it. The buffer is left without one,
   // so it can be initialised again with no Destroy.
   char *data = (char *)DynBuf_Detach(&b);
   EXPECT_EQ(0, memcmp(data, "abcde", 5));
   EXPECT_EQ(nullptr, DynBuf_Get(&b));
   free(data);

   // Trimming an empty buffer leaves a valid buffer that owns no block.
   DynBuf_Init(&b);
   ASSERT_TRUE(DynBuf_Append(&b, "x", 1));
   // The size is now 0 but the 1024-byte block remains; it is Trim that gives it up.
   DynBuf_SetSize(&b, 0);
   EXPECT_TRUE(DynBuf_Trim(&b));
   EXPECT_EQ(0u, DynBuf_GetAllocatedSize(&b));
   EXPECT_TRUE(DynBuf_Append(&b, "yz", 2));
   EXPECT_EQ("yz", Contents(&b));
   char *empty = (char *)DynBuf_AllocGet(&b);
   free(empty);
   DynBuf_Destroy(&b);
}

TEST(DynBuf, CopyKeepsSizeAndAllocation)
{
   DynBuf src, dest;
   DynBuf_Init(&src);
   ASSERT_TRUE(DynBuf_Append(&src, "payload", 7));
   DynBuf_Init(&dest);
   ASSERT_TRUE(DynBuf_Copy(&src, &dest));
   EXPECT_EQ(7u, DynBuf_GetSize(&dest));
   // The whole allocation is reproduced, not just the 7 bytes used.
   EXPECT_EQ(1024u, DynBuf_GetAllocatedSize(&dest));
   EXPECT_NE(DynBuf_Get(&src), DynBuf_Get(&dest));
   EXPECT_EQ("payload", Contents(&dest));
   // The block must be released before dest is initialised again below, since Init starts from an
   // empty buffer and would lose the pointer.
   DynBuf_Destroy(&dest);

   DynBuf none;
   DynBuf_Init(&none);
   DynBuf_Init(&dest);
   // Copying a buffer that has no block succeeds and gives dest none either, so neither needs a
   // Destroy here.
   EXPECT_TRUE(DynBuf_Copy(&none, &dest));
   EXPECT_EQ(nullptr, DynBuf_Get(&dest));
   EXPECT_EQ(0u, DynBuf_GetSize(&dest));
   DynBuf_Destroy(&src);
}

using DynBufDeathTest = ::testing::Test;

TEST_F(DynBufDeathTest, BrokenPreconditionsStop)
{
   // In this style the child runs the test binary again from the start, so it repeats the set-up
   // above each checked statement before reaching it.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   DynBuf b;
   DynBuf_Init(&b);
   ASSERT_TRUE(DynBuf_Append(&b, "abc", 3));
   // The limit is the allocated size, 1024 here, not the 3 bytes in use; 1025 is the first size
   // refused.
   EXPECT_EXIT(DynBuf_SetSize(&b, 1025), testing::ExitedWithCode(255), "ASSERT .*dynbuf.cpp:[0-9]+");
   EXPECT_EXIT(DynBuf_Append(&b, NULL, 1), testing::ExitedWithCode(255), "ASSERT .*dynbuf.cpp:[0-9]+");
   // Source and destination must be different buffers.
   EXPECT_EXIT(DynBuf_Copy(&b, &b), testing::ExitedWithCode(255), "ASSERT .*dynbuf.cpp:[0-9]+");
   DynBuf_Destroy(&b);
}
