/*
 * The sorted string array: order and search, growth and shrinking, removal
 * with value release, and arrays inside a region.
 */

#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "esArray.h"

namespace {

// Exercises the sorted string array through its public calls and checks order, capacity, release
// of memory and failure on misuse. Contents copies an array into a plain vector of key and value
// pairs, so whole states can be compared with a literal list or a model. HeapBlocks counts live
// allocations, which lets a test show that destruction returns everything it took. Each test
// builds its own array and destroys it at the end. The last two cover an array placed in a
// caller's memory region and preconditions that must stop the process.
std::vector<std::pair<std::string, uintptr_t>>
Contents(const EsArray *a)
{
   std::vector<std::pair<std::string, uintptr_t>> out;
   for (int32_t i = 0; i < EsArray_Count(a); i++) {
      out.emplace_back(EsArray_GetKey(a, i), EsArray_GetValue(a, i));
   }
   return out;
}

size_t
HeapBlocks()
{
   size_t blocks, bytes;
   MemAlloc_HeapUsage(&blocks, &bytes);
   return blocks;
}

TEST(EsArray, KeepsKeysInByteOrderAndEqualKeysInInsertionOrder)
{
   EsArray *a = EsArray_AllocOnHeap(4, 4);
   ASSERT_NE(a, nullptr);
   ASSERT_TRUE(EsArray_Insert(a, "b", 1));
   ASSERT_TRUE(EsArray_Insert(a, "a", 2));
   ASSERT_TRUE(EsArray_Insert(a, "b", 3));
   ASSERT_TRUE(EsArray_Insert(a, "B", 4));
   ASSERT_TRUE(EsArray_Insert(a, "", 5));
   ASSERT_TRUE(EsArray_Insert(a, "ab", 6));
   // Bytes decide the order: "B" (0x42) precedes "a" (0x61), the empty key comes first and a
   // prefix precedes the longer key. The two "b" entries keep values 1 and 3 in the order they
   // went in.
   std::vector<std::pair<std::string, uintptr_t>> expected = {
      {"", 5}, {"B", 4}, {"a", 2}, {"ab", 6}, {"b", 1}, {"b", 3}};
   EXPECT_EQ(Contents(a), expected);

   struct Case {
      const char *key;
      bool found;
   };
   // The absent keys fall at different gaps: "A" before "B", "aa" between "a" and "ab", "ba" and
   // "c" past the last entry.
   const Case cases[] = {{"b", true}, {"a", true}, {"", true}, {"B", true},
                         {"A", false}, {"c", false}, {"ba", false}, {"aa", false}};
   for (const Case &c : cases) {
      int32_t i = -1;
      EXPECT_EQ(EsArray_Find(a, c.key, &i), c.found) << c.key;
      if (c.found) {
         // Only the key is compared, because with two "b" entries the search may stop at either.
         EXPECT_STREQ(EsArray_GetKey(a, i), c.key);
      }
   }
   EsArray_Destroy(a);
}

TEST(EsArray, GrowsByTheStepAndShrinksWhenTheSlackReachesIt)
{
   EsArray *a = EsArray_AllocOnHeap(2, 3);
   struct Step {
      const char *what;
      bool insert;     // else remove the first entry
      int32_t count;
      int32_t capacity;
   };
   // Each row gives the state after its step. Capacity rises by 3 when an insert finds the block
   // full, and drops to the count when a removal leaves at least 3 unused slots.
   const Step steps[] = {
      {"first insert", true, 1, 2},
      {"second insert", true, 2, 2},
      {"third insert grows by the step", true, 3, 5},
      {"remove: 5 - 2 >= 3 shrinks to the count", false, 2, 2},
      {"remove: 2 - 1 < 3 keeps the block", false, 1, 2},
      {"remove the last: slack 2 < 3", false, 0, 2},
      {"insert", true, 1, 2},
      {"insert", true, 2, 2},
      {"insert grows", true, 3, 5},
      {"insert", true, 4, 5},
      {"insert", true, 5, 5},
      {"insert grows", true, 6, 8},
   };
   int n = 0;
   for (const Step &s : steps) {
      if (s.insert) {
         ASSERT_TRUE(EsArray_Insert(a, std::to_string(n++).c_str(), 0)) << s.what;
      } else {
         ASSERT_TRUE(EsArray_RemoveAt(a, 0)) << s.what;
      }
      EXPECT_EQ(EsArray_Count(a), s.count) << s.what;
      EXPECT_EQ(EsArray_Capacity(a), s.capacity) << s.what;
   }
   // Emptying with the slack reaching the step releases the block entirely;
   // the array still takes new entries afterwards.
   EsArray_SetGrowthStep(a, 2);
   // Here capacity is 8 and the step is now 2, so the slack of 8 after emptying is enough to
   // trigger the release.
   ASSERT_TRUE(EsArray_RemoveAll(a));
   EXPECT_EQ(EsArray_Capacity(a), 0);
   EXPECT_EQ(a->body->entries, 0u);
   ASSERT_TRUE(EsArray_Insert(a, "again", 9));
   EXPECT_EQ(EsArray_Capacity(a), 2);
   EXPECT_EQ(EsArray_GetValue(a, 0), 9u);
   EsArray_Destroy(a);
}

TEST(EsArray, RemovalChecksItsRangeAndReleasesKeysAndValues)
{
   // Static, since a lambda passed as a plain function pointer cannot capture a local.
   static std::vector<uintptr_t> freed;
   freed.clear();
   size_t before = HeapBlocks();
   EsArray *a = EsArray_AllocOnHeap(8, 8);
   // The setter hands back the previous function, which is null on a new array.
   EXPECT_EQ(EsArray_SetFreeFn(a, [](void *v) { freed.push_back((uintptr_t)v); }), nullptr);
   for (const char *k : {"a", "b", "c", "d", "e"}) {
      // The value is the key's own character code, so the list of freed values shows which entries
      // went and in what order.
      EsArray_Insert(a, k, (uintptr_t)k[0]);
   }
   struct Case {
      int32_t first, end;
   };
   // Ranges are half open. With five entries these are an empty range, a reversed one, a negative
   // start, an end past the count and a start at the count.
   for (Case c : {Case{2, 2}, Case{3, 2}, Case{-1, 2}, Case{0, 6}, Case{5, 6}}) {
      EXPECT_FALSE(EsArray_RemoveRange(a, c.first, c.end)) << c.first << ".." << c.end;
   }
   EXPECT_FALSE(EsArray_RemoveAt(a, 5));
   EXPECT_EQ(EsArray_Count(a), 5);
   EXPECT_TRUE(freed.empty());

   ASSERT_TRUE(EsArray_RemoveRange(a, 1, 3));
   EXPECT_EQ(freed, std::vector<uintptr_t>({'b', 'c'}));
   std::vector<std::pair<std::string, uintptr_t>> left = {{"a", 'a'}, {"d", 'd'}, {"e", 'e'}};
   EXPECT_EQ(Contents(a), left);

   // SetValue replaces without releasing; past the end it refuses.
   EXPECT_TRUE(EsArray_SetValue(a, 0, 'z'));
   EXPECT_FALSE(EsArray_SetValue(a, 3, 'y'));
   EXPECT_EQ(EsArray_GetValue(a, 0), (uintptr_t)'z');
   EXPECT_EQ(EsArray_GetValue(a, 3), 0u);
   EXPECT_EQ(EsArray_GetKey(a, 3), nullptr);
   EXPECT_EQ(freed.size(), 2u);

   // The two-argument form replaces the one-argument form.
   static EsArray *seenArray;
   // Adding 1000 tells values released through this form from those released through the first.
   EsArray_SetFreeFn2(a, [](EsArray *arr, uintptr_t v) {
      seenArray = arr;
      freed.push_back(v + 1000);
   });
   EXPECT_EQ(a->freeFn, nullptr);
   EsArray_Destroy(a);
   EXPECT_EQ(seenArray, a);
   // 'z' is released in place of 'a', since SetValue overwrote 'a' without freeing it.
   EXPECT_EQ(freed, std::vector<uintptr_t>({'b', 'c', 'z' + 1000, 'd' + 1000, 'e' + 1000}));
   EXPECT_EQ(HeapBlocks(), before) << "record, body, block and every key released";

   // An array that never held an entry gives back its entry block too.
   EsArray_Destroy(EsArray_AllocOnHeap(16, 4));
   EXPECT_EQ(HeapBlocks(), before);
   EsArray_Destroy(nullptr);
}

TEST(EsArray, RandomInsertsAndRemovalsMatchAStableSortedList)
{
   // A fixed seed makes a failing sequence repeatable.
   std::mt19937 rng(99);
   EsArray *a = EsArray_AllocOnHeap(1, 3);
   std::vector<std::pair<std::string, uintptr_t>> model;
   for (uintptr_t v = 1; v < 3000; v++) {
      // One to three letters out of four give only 84 possible keys, so duplicates come up often.
      std::string key(1 + rng() % 3, 'a');
      for (char &c : key) {
         c = (char)('a' + rng() % 4);
      }
      if (rng() % 3 != 0 || model.empty()) {
         ASSERT_TRUE(EsArray_Insert(a, key.c_str(), v));
         // upper_bound lands after all equal keys, which is the insertion order the array must
         // keep.
         auto at = std::upper_bound(model.begin(), model.end(), key,
                                    [](const std::string &k, const auto &e) { return k < e.first; });
         model.insert(at, {key, v});
      } else {
         int32_t i = (int32_t)(rng() % model.size());
         ASSERT_TRUE(EsArray_RemoveAt(a, i));
         model.erase(model.begin() + i);
      }
      int32_t found;
      bool present = std::any_of(model.begin(), model.end(),
                                 [&](const auto &e) { return e.first == key; });
      ASSERT_EQ(EsArray_Find(a, key.c_str(), &found), present);
      if (present) {
         ASSERT_EQ(EsArray_GetKey(a, found), key);
      }
      ASSERT_GE(EsArray_Capacity(a), EsArray_Count(a));
      // An insert grows only a full block, leaving a slack of 2, and a removal that brings the
      // slack to 3 shrinks the block.
      ASSERT_LT(EsArray_Capacity(a) - EsArray_Count(a), 3) << "slack stays below the step";
   }
   EXPECT_EQ(Contents(a), model);
   EsArray_Destroy(a);
}

TEST(EsArray, LivesInARegionThroughItsBodyOffset)
{
   const size_t size = 8192;
   char *region = (char *)aligned_alloc(16, size);
   MemAllocator rec;
   ASSERT_TRUE(MemAlloc_InitRegion(&rec, region, size, nullptr));
   EsArray *a = EsArray_Alloc(&rec, 2, 2);
   ASSERT_NE(a, nullptr);
   EXPECT_GT((char *)a, region);
   for (const char *k : {"gamma", "alpha", "beta"}) {
      EsArray_Insert(a, k, strlen(k));
   }
   // Only the body offset is kept; a fresh record over it sees the array.
   EsArray view;
   EsArray_Attach(&view, &rec, EsArray_BodyOffset(a));
   // The view does not own its record, so only the original array is destroyed below.
   EXPECT_EQ(view.ownsSelf, 0);
   std::vector<std::pair<std::string, uintptr_t>> expected = {
      {"alpha", 5}, {"beta", 4}, {"gamma", 5}};
   EXPECT_EQ(Contents(&view), expected);
   EsArray_Destroy(a);
   uint32_t firstBlock;
   memcpy(&firstBlock, region + 16, 4);
   // The word at offset 16 reads 8176 again, the whole region less its first 16 bytes, so the
   // freed pieces have merged into one block.
   EXPECT_EQ(firstBlock, size - 16) << "everything went back to the region";
   free(region);
}

// Each death check runs its statement in a child process, so the array here survives them all and
// can still be destroyed.
TEST(EsArray, BrokenPreconditionsStopTheProcess)
{
   EsArray *a = EsArray_AllocOnHeap(1, 1);
   EsArray_Insert(a, "x", 1);
   EXPECT_DEATH(EsArray_GetValue(a, -1), "ASSERT");
   EXPECT_DEATH(EsArray_Insert(a, nullptr, 1), "ASSERT");
   EXPECT_DEATH(EsArray_Create(a, 1, 1), "ASSERT");
   EXPECT_DEATH(EsArray_AllocOnHeap(0, 1), "ASSERT");
   EXPECT_DEATH(EsArray_AllocOnHeap(1, 0), "ASSERT");
   EXPECT_DEATH(EsArray_SetGrowthStep(a, 0), "ASSERT");
   EsArray_Destroy(a);
}

} // namespace
