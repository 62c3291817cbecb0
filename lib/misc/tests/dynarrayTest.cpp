/*
 * Dynamic array: capacity from the buffer's growth rule, and counts whose
 * byte size does not fit in 32 bits refused rather than wrapped.
 */

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "dynarray.h"

namespace {

int CompareInts(const void *a, const void *b)
{
   int x = *(const int *)a, y = *(const int *)b;
   // Comparing twice yields -1, 0 or 1 without overflow. A plain x - y could overflow for operands
   // far apart, such as INT_MIN and 1.
   return (x > y) - (x < y);
}

}  // namespace

TEST(DynArray, CountCapacityAndAddresses)
{
   DynArray a;
   // Count 0 succeeds and takes no block, so the buffer pointer stays null until SetCount needs
   // room.
   ASSERT_TRUE(DynArray_Init(&a, 0, 12));
   EXPECT_EQ(0u, DynArray_Count(&a));
   EXPECT_EQ(0u, DynArray_AllocCount(&a));
   EXPECT_EQ(nullptr, DynBuf_Get(&a.buf));
   EXPECT_EQ(nullptr, DynArray_AddressOf(&a, 0));

   ASSERT_TRUE(DynArray_SetCount(&a, 10));
   EXPECT_EQ(10u, DynArray_Count(&a));
   EXPECT_EQ(1024u, DynBuf_GetAllocatedSize(&a.buf));
   // Capacity counts whole elements only: 1024 / 12 is 85, with 4 bytes left over.
   EXPECT_EQ(85u, DynArray_AllocCount(&a));
   char *base = (char *)DynBuf_Get(&a.buf);
   EXPECT_EQ(base, DynArray_AddressOf(&a, 0));
   EXPECT_EQ(base + 9 * 12, DynArray_AddressOf(&a, 9));
   // The bound is the count, not the capacity: index 10 is refused although the block has room for
   // 85 elements.
   EXPECT_EQ(nullptr, DynArray_AddressOf(&a, 10));
   // Marks the last element, so that shrinking to 3 and growing back to 10 can show its bytes were
   // neither cleared nor moved.
   memset(DynArray_AddressOf(&a, 9), 0x5A, 12);

   // Shrinking keeps the block and the elements that stay.
   ASSERT_TRUE(DynArray_SetCount(&a, 3));
   EXPECT_EQ(1024u, DynBuf_GetAllocatedSize(&a.buf));
   ASSERT_TRUE(DynArray_SetCount(&a, 10));
   EXPECT_EQ(0x5A, *(unsigned char *)DynArray_AddressOf(&a, 9));

   // Growing past the capacity doubles the block.
   ASSERT_TRUE(DynArray_SetCount(&a, 86));
   // 86 * 12 is 1032 bytes, 8 more than the block holds, so 1024 becomes 2048.
   EXPECT_EQ(2048u, DynBuf_GetAllocatedSize(&a.buf));
   DynArray_Destroy(&a);
}

TEST(DynArray, OversizedCountsAreRefusedNotWrapped)
{
   struct Case {
      const char *name;
      size_t width;
      size_t count;
   } cases[] = {
      // 16 * 0x10000001 is 0x100000010: in 32 bits it would wrap to 16 bytes.
      {"wraps to a small size in 32 bits", 16, 0x10000001},
      {"one byte past 32 bits", 1, (size_t)UINT32_MAX + 1},
      {"just past 32 bits with a wide element", 4096, ((size_t)UINT32_MAX / 4096) + 1},
      {"wraps size_t itself", 8, SIZE_MAX / 4},
      {"largest count", 2, SIZE_MAX},
   };
   // Each count is tried twice: as a resize of a live array, which must keep its old state, and as
   // the first count of a new one.
   for (const Case &c : cases) {
      DynArray a;
      ASSERT_TRUE(DynArray_Init(&a, 2, c.width)) << c.name;
      memset(DynBuf_Get(&a.buf), 0x33, 2 * c.width);
      EXPECT_FALSE(DynArray_SetCount(&a, c.count)) << c.name;
      EXPECT_EQ(2u, DynArray_Count(&a)) << c.name;
      // Two elements fit the 1024-byte minimum, except at width 4096, where the block is exactly 2
      // * 4096 = 8192 bytes.
      EXPECT_EQ(1024u < 2 * c.width ? 2 * c.width : 1024u, DynBuf_GetAllocatedSize(&a.buf)) << c.name;
      EXPECT_EQ(nullptr, DynArray_AddressOf(&a, 2)) << c.name;
      DynArray_Destroy(&a);

      DynArray b;
      // A refused Init still leaves a valid empty array, which can be counted and destroyed.
      EXPECT_FALSE(DynArray_Init(&b, c.count, c.width)) << c.name;
      EXPECT_EQ(0u, DynArray_Count(&b)) << c.name;
      DynArray_Destroy(&b);
   }
}

TEST(DynArray, SortAndCopy)
{
   const int values[] = {42, -7, 0, 1000, 3, 3};
   const int sorted[] = {-7, 0, 3, 3, 42, 1000};
   DynArray a;
   ASSERT_TRUE(DynArray_Init(&a, 6, sizeof(int)));
   // Init with count 6 already makes elements 0 to 5 valid, so they can be filled straight through
   // the buffer.
   memcpy(DynBuf_Get(&a.buf), values, sizeof values);
   DynArray_QSort(&a, CompareInts);
   EXPECT_EQ(0, memcmp(DynBuf_Get(&a.buf), sorted, sizeof sorted));

   DynArray copy;
   ASSERT_TRUE(DynArray_Init(&copy, 0, sizeof(int)));
   ASSERT_TRUE(DynArray_Copy(&a, &copy));
   EXPECT_EQ(6u, DynArray_Count(&copy));
   // The copy takes over the block size too: both hold 1024 / 4 = 256 elements, not just the 6 in
   // use.
   EXPECT_EQ(DynArray_AllocCount(&a), DynArray_AllocCount(&copy));
   EXPECT_EQ(0, memcmp(DynBuf_Get(&copy.buf), sorted, sizeof sorted));
   DynArray_Destroy(&copy);
   DynArray_Destroy(&a);

   DynArray empty;
   ASSERT_TRUE(DynArray_Init(&empty, 0, sizeof(int)));
   DynArray_QSort(&empty, CompareInts);   // no block to sort
   DynArray_Destroy(&empty);
}

using DynArrayDeathTest = ::testing::Test;

TEST_F(DynArrayDeathTest, BrokenPreconditionsStop)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   DynArray a;
   // The statement runs in a child process, so this leaves the parent's array uninitialised and
   // the Init below is still needed.
   EXPECT_EXIT(DynArray_Init(&a, 1, 0), testing::ExitedWithCode(255), "ASSERT .*dynarray.cpp:[0-9]+");
   ASSERT_TRUE(DynArray_Init(&a, 1, 4));
   DynArray other;
   ASSERT_TRUE(DynArray_Init(&other, 0, 8));
   // Copy requires equal element widths; here they are 4 and 8.
   EXPECT_EXIT(DynArray_Copy(&a, &other), testing::ExitedWithCode(255), "ASSERT .*dynarray.cpp:[0-9]+");
   EXPECT_EXIT(DynArray_QSort(&a, NULL), testing::ExitedWithCode(255), "ASSERT .*dynarray.cpp:[0-9]+");
   DynArray_Destroy(&other);
   DynArray_Destroy(&a);
}
