/*
 * Random bytes from the kernel.
 */

#include <gtest/gtest.h>
#include <string.h>

#include "random.h"

TEST(Random, FillsTheWholeBuffer)
{
   EXPECT_TRUE(Random_Crypto(0, NULL));

   // Two large draws into buffers that start out equal: both change
   // everywhere (a stuck tail would show as long runs of the fill byte).
   static unsigned char a[1 << 20], b[1 << 20];
   memset(a, 0xA5, sizeof a);
   memset(b, 0xA5, sizeof b);
   ASSERT_TRUE(Random_Crypto(sizeof a, a));
   ASSERT_TRUE(Random_Crypto(sizeof b, b));
   EXPECT_NE(0, memcmp(a, b, sizeof a));
   const size_t tail = 64;
   unsigned char fill[tail];
   memset(fill, 0xA5, tail);
   EXPECT_NE(0, memcmp(a + sizeof a - tail, fill, tail));
   EXPECT_NE(0, memcmp(b + sizeof b - tail, fill, tail));
}
