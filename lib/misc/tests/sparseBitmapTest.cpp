/*
 * Sparse bitmap: set and test across the levels, a block collapsing into
 * one entry when it becomes uniform and expanding again, and FindNext
 * skipping and wrapping.  A std::set model checks mixed runs.
 */

#include <gtest/gtest.h>
#include <set>
#include <stdint.h>
#include <vector>

#include "sparseBitmap.h"

namespace {

const uint32_t BLOCK2 = 16384;     // bits under one level-2 node
const uint32_t BLOCK1 = 8388608;   // bits under one level-1 node

struct BitmapHolder {
   Bitmap *b = Bitmap_Alloc();
   ~BitmapHolder() { if (b) Bitmap_Free(&b); }
};

}  // namespace

TEST(Bitmap, NewBitmapIsClearAndFindsNothing)
{
   BitmapHolder h;
   for (uint32_t bit : {0u, 1u, 31u, 32u, BLOCK2, BLOCK1, 0x80000000u, 0xFFFFFFFFu}) {
      EXPECT_FALSE(Bitmap_Test(h.b, bit)) << bit;
   }
   EXPECT_EQ(0u, Bitmap_FindNext(h.b, 0, true));
   EXPECT_EQ(12345u, Bitmap_FindNext(h.b, 12345, true));
   EXPECT_EQ(1u, Bitmap_FindNext(h.b, 0, false));
   EXPECT_EQ(0u, Bitmap_FindNext(h.b, 0xFFFFFFFF, false));   // start + 1 wraps to 0
   EXPECT_GT(Bitmap_MemoryUsage(h.b), 0u);
   Bitmap_Free(&h.b);
   EXPECT_EQ(nullptr, h.b);
}

TEST(Bitmap, SetReturnsThePreviousValue)
{
   BitmapHolder h;
   size_t root = Bitmap_MemoryUsage(h.b);
   EXPECT_FALSE(Bitmap_Set(h.b, 5, true));
   EXPECT_TRUE(Bitmap_Set(h.b, 5, true));
   EXPECT_TRUE(Bitmap_Test(h.b, 5));
   EXPECT_FALSE(Bitmap_Test(h.b, 4));
   EXPECT_FALSE(Bitmap_Test(h.b, 6));
   EXPECT_EQ(3 * root, Bitmap_MemoryUsage(h.b));   // root, level 1, level 2
   EXPECT_EQ(5u, Bitmap_FindNext(h.b, 0, true));
   EXPECT_EQ(5u, Bitmap_FindNext(h.b, 4, true));
   EXPECT_EQ(5u, Bitmap_FindNext(h.b, 5, true));   // nothing after it
   EXPECT_EQ(6u, Bitmap_FindNext(h.b, 4, false));
   EXPECT_EQ(5u, Bitmap_FindNext(h.b, 0xFFFFFFFF, true));

   // Clearing the only set bit folds both nodes away again.
   EXPECT_TRUE(Bitmap_Set(h.b, 5, false));
   EXPECT_FALSE(Bitmap_Set(h.b, 5, false));
   EXPECT_EQ(root, Bitmap_MemoryUsage(h.b));

   // The highest bit of the index space.
   EXPECT_FALSE(Bitmap_Set(h.b, 0xFFFFFFFF, true));
   EXPECT_TRUE(Bitmap_Test(h.b, 0xFFFFFFFF));
   EXPECT_EQ(0xFFFFFFFFu, Bitmap_FindNext(h.b, 0, true));
   EXPECT_EQ(0xFFFFFFFEu, Bitmap_FindNext(h.b, 0xFFFFFFFD, false));
   EXPECT_EQ(0xFFFFFFFEu, Bitmap_FindNext(h.b, 0xFFFFFFFE, false));   // none left
}

TEST(Bitmap, FullBlockCollapsesAndReexpands)
{
   BitmapHolder h;
   size_t node = Bitmap_MemoryUsage(h.b);
   const uint32_t base = 3 * BLOCK2;   // the fourth level-2 block
   for (uint32_t i = 0; i < BLOCK2 - 1; i++) {
      ASSERT_FALSE(Bitmap_Set(h.b, base + i, true)) << i;
   }
   EXPECT_EQ(3 * node, Bitmap_MemoryUsage(h.b));
   // The last bit makes all 512 words uniformly set: the level-2 node goes.
   // Its level-1 parent now holds one set marker among clear ones, so it
   // stays.
   EXPECT_FALSE(Bitmap_Set(h.b, base + BLOCK2 - 1, true));
   EXPECT_EQ(2 * node, Bitmap_MemoryUsage(h.b));
   for (uint32_t bit : {base, base + 1000, base + BLOCK2 - 1}) {
      EXPECT_TRUE(Bitmap_Test(h.b, bit)) << bit;
   }
   EXPECT_FALSE(Bitmap_Test(h.b, base - 1));
   EXPECT_FALSE(Bitmap_Test(h.b, base + BLOCK2));
   EXPECT_EQ(base, Bitmap_FindNext(h.b, 0, true));
   EXPECT_EQ(base + 10, Bitmap_FindNext(h.b, base + 9, true));
   EXPECT_EQ(base + BLOCK2, Bitmap_FindNext(h.b, base, false));
   EXPECT_TRUE(Bitmap_Set(h.b, base + BLOCK2 - 1, true));   // already set: no change
   EXPECT_EQ(2 * node, Bitmap_MemoryUsage(h.b));

   // Clearing one bit brings the node back with every other bit still set.
   EXPECT_TRUE(Bitmap_Set(h.b, base + 777, false));
   EXPECT_EQ(3 * node, Bitmap_MemoryUsage(h.b));
   EXPECT_EQ(base + 777, Bitmap_FindNext(h.b, base, false));
   EXPECT_EQ(base + BLOCK2, Bitmap_FindNext(h.b, base + 777, false));
   for (uint32_t i = 0; i < BLOCK2; i++) {
      ASSERT_EQ(i != 777, Bitmap_Test(h.b, base + i)) << i;
   }
   // Setting it again collapses the block once more.
   EXPECT_FALSE(Bitmap_Set(h.b, base + 777, true));
   EXPECT_EQ(2 * node, Bitmap_MemoryUsage(h.b));
}

TEST(Bitmap, WholeLevelOneBlockFoldsIntoTheRoot)
{
   BitmapHolder h;
   size_t node = Bitmap_MemoryUsage(h.b);
   const uint32_t base = 5 * BLOCK1;
   for (uint32_t i = 0; i < BLOCK1; i++) {
      Bitmap_Set(h.b, base + i, true);
   }
   EXPECT_EQ(node, Bitmap_MemoryUsage(h.b));
   EXPECT_TRUE(Bitmap_Test(h.b, base));
   EXPECT_TRUE(Bitmap_Test(h.b, base + BLOCK1 - 1));
   EXPECT_FALSE(Bitmap_Test(h.b, base + BLOCK1));
   EXPECT_EQ(base + BLOCK1, Bitmap_FindNext(h.b, base, false));
   EXPECT_EQ(base, Bitmap_FindNext(h.b, 0xFFFFFFFF, true));

   // One clear bit expands both levels below the root again.
   EXPECT_TRUE(Bitmap_Set(h.b, base + BLOCK1 / 2, false));
   EXPECT_EQ(3 * node, Bitmap_MemoryUsage(h.b));
   EXPECT_EQ(base + BLOCK1 / 2, Bitmap_FindNext(h.b, base, false));
   EXPECT_TRUE(Bitmap_Test(h.b, base + BLOCK1 / 2 - 1));
   EXPECT_TRUE(Bitmap_Test(h.b, base + BLOCK1 / 2 + 1));

   // Clearing everything again leaves the root alone.
   for (uint32_t i = 0; i < BLOCK1; i++) {
      Bitmap_Set(h.b, base + i, false);
   }
   EXPECT_EQ(node, Bitmap_MemoryUsage(h.b));
   EXPECT_EQ(0u, Bitmap_FindNext(h.b, 0, true));
}

TEST(Bitmap, MixedRunsAgreeWithAModel)
{
   BitmapHolder h;
   std::set<uint32_t> model;
   // Runs that straddle word, level-2 and level-1 boundaries.
   struct Run {
      uint32_t first, count;
      bool value;
   } runs[] = {
      {30, 70, true},  {BLOCK2 - 40, 100, true}, {50, 10, false},
      {BLOCK1 - 33, 66, true}, {BLOCK2 - 1, 2, false}, {0xFFFFFFFF - 64, 65, true},
      {BLOCK1 - 1, 1, false},
   };
   for (const Run &r : runs) {
      for (uint32_t i = 0; i < r.count; i++) {
         uint32_t bit = r.first + i;
         bool was = model.count(bit) != 0;
         ASSERT_EQ(was, Bitmap_Set(h.b, bit, r.value)) << bit;
         if (r.value) {
            model.insert(bit);
         } else {
            model.erase(bit);
         }
      }
   }
   // Walk the set bits with FindNext and compare.
   std::vector<uint32_t> found;
   uint32_t pos = 0xFFFFFFFF;
   for (;;) {
      uint32_t next = Bitmap_FindNext(h.b, pos, true);
      if (next == pos || (found.size() > 0 && next <= found.back())) {
         break;
      }
      found.push_back(next);
      pos = next;
   }
   EXPECT_EQ(std::vector<uint32_t>(model.begin(), model.end()), found);
   // And the clear bits next to every run edge.
   for (uint32_t bit : model) {
      if (bit + 1 != 0 && !model.count(bit + 1)) {
         EXPECT_EQ(bit + 1, Bitmap_FindNext(h.b, bit, false)) << bit;
      }
   }
}
