/*
 * Bit vectors: rounding to whole words, growth that clears only the added
 * words, and counts that would round past 32 bits.
 */

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "bitvector.h"

// Exercises allocation, resizing and single-bit access of bit vectors, looking at the words
// directly as well as through the bit functions. Sizes are asked for in bits and come back rounded
// up to a multiple of 32. A resize may move the vector, so it takes the address of the pointer,
// and the tests go on with the updated one.
TEST(BitVector, AllocRoundsToWords)
{
   struct Case {
      uint32_t asked, bits, words;
   } cases[] = {
      {0, 0, 0}, {1, 32, 1}, {32, 32, 1}, {33, 64, 2}, {64, 64, 2},
   };
   for (const Case &c : cases) {
      BitVector *v = BitVector_Alloc(c.asked);
      EXPECT_EQ(c.bits, v->numBits) << c.asked;
      EXPECT_EQ(c.words, v->numWords) << c.asked;
      for (uint32_t i = 0; i < v->numWords; i++) {
         EXPECT_EQ(0u, v->vector[i]) << c.asked;
      }
      BitVector_Free(v);
   }
}

TEST(BitVector, ResizeKeepsBitsAndClearsNewWords)
{
   BitVector *v = BitVector_Alloc(64);
   memset(v->vector, 0xFF, v->numWords * sizeof v->vector[0]);
   // One zero among the ones shows that growth copies the old words instead of refilling them:
   // clearing bit 3 leaves 0xFFFFFFF7.
   BitVector_Clear(v, 3);
   ASSERT_TRUE(BitVector_Resize(&v, 64 + 1));
   EXPECT_EQ(96u, v->numBits);
   EXPECT_EQ(3u, v->numWords);
   EXPECT_EQ(0xFFFFFFF7u, v->vector[0]);
   EXPECT_EQ(0xFFFFFFFFu, v->vector[1]);
   EXPECT_EQ(0u, v->vector[2]);
   EXPECT_FALSE(BitVector_Test(v, 3));
   EXPECT_TRUE(BitVector_Test(v, 63));
   EXPECT_FALSE(BitVector_Test(v, 64));
   // Bit 95 is the last one of the third word: 95 - 64 = 31, hence 0x80000000.
   BitVector_Set(v, 95);
   EXPECT_EQ(0x80000000u, v->vector[2]);

   BitVector *same = v;
   ASSERT_TRUE(BitVector_Resize(&v, 90));   // rounds to the same size
   EXPECT_EQ(same, v);

   ASSERT_TRUE(BitVector_Resize(&v, 20));
   EXPECT_EQ(32u, v->numBits);
   EXPECT_EQ(0xFFFFFFF7u, v->vector[0]);
   ASSERT_TRUE(BitVector_Resize(&v, 64));
   EXPECT_EQ(0u, v->vector[1]);   // what was cut off does not come back

   // 0xFFFFFFFF rounds to 2^32 bits, which the count cannot hold.
   BitVector *before = v;
   // A refused resize must leave both the pointer and the size alone, so the vector can still be
   // freed below.
   EXPECT_FALSE(BitVector_Resize(&v, 0xFFFFFFFF));
   EXPECT_EQ(before, v);
   EXPECT_EQ(64u, v->numBits);
   BitVector_Free(v);
}

using BitVectorDeathTest = ::testing::Test;

TEST_F(BitVectorDeathTest, OutOfRangeStops)
{
   // The threadsafe style runs each death test in a freshly started copy of the test program. The
   // vector in this process is untouched and still has to be freed.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(BitVector_Alloc(0xFFFFFFFF), testing::ExitedWithCode(255), "ASSERT .*bitvector.cpp:[0-9]+");
   BitVector *v = BitVector_Alloc(32);
   // A one-word vector holds bits 0 to 31, so 32 is the first index out of range.
   EXPECT_EXIT(BitVector_Set(v, 32), testing::ExitedWithCode(255), "ASSERT .*bitvector.h:[0-9]+");
   EXPECT_EXIT(BitVector_Test(v, 0xFFFFFFFF), testing::ExitedWithCode(255), "ASSERT .*bitvector.h:[0-9]+");
   BitVector_Free(v);
}
