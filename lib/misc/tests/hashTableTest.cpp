/*
 * Hash table: which bucket a key lands in (seen through Hash_ToArray's
 * bucket order, with buckets worked out by hand), case-insensitive string
 * keys, refused duplicates, and when values reach the free function.
 */

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "hashTable.h"

namespace {

const void *IntKey(uintptr_t k) { return (const void *)k; }
void *Val(uintptr_t v) { return (void *)v; }

std::vector<uintptr_t> Values(const HashTable *t)
{
   void **array = (void **)&array;   // must be overwritten
   size_t count = 99;
   Hash_ToArray(t, &array, &count);
   std::vector<uintptr_t> out;
   if (count == 0) {
      EXPECT_EQ(nullptr, array);
   }
   for (size_t i = 0; i < count; i++) {
      out.push_back((uintptr_t)array[i]);
   }
   free(array);
   return out;
}

std::vector<uintptr_t> gFreed;
std::vector<std::pair<HashTable *, uintptr_t>> gFreed2;

void RecordFree(void *v) { gFreed.push_back((uintptr_t)v); }
void RecordFree2(HashTable *t, void *v) { gFreed2.emplace_back(t, (uintptr_t)v); }

}  // namespace

TEST(HashTable, BucketOrder)
{
   // Each case inserts keys with values 1, 2, 3... in order and expects the
   // values back in bucket order.  Buckets by hand, 32 buckets (5 bits):
   //   int 1 -> 1; int 33 -> 1 ^ 1 = 0; int 1024 -> 0 ^ 0 = 0 (only the low
   //   10 bits count); int 31 -> 31; int 62 -> 30 ^ 1 = 31.
   //   "a": rotl5(97) = 3104 -> 97 -> 3 ^ 1 = 2; "b": 3136 -> 98 -> 3 ^ 2 = 1;
   //   "": 0.  Case is folded first, so "A" is "a".
   //   Keys long enough for the rotation to carry bits round, worked out from
   //   the rule outside this code: "ethernet0.present" -> 28,
   //   "config.version" -> 19, "displayName" -> 12.
   struct Case {
      const char *name;
      bool stringKeys;
      std::vector<uintptr_t> intKeys;
      std::vector<const char *> strKeys;
      std::vector<uintptr_t> order;
   } cases[] = {
      {"33 goes before 1", false, {1, 33}, {}, {2, 1}},
      {"1024 shares bucket 0 with 33, in insertion order", false, {1, 1024, 33}, {}, {2, 3, 1}},
      {"0 is a key like any other", false, {31, 0}, {}, {2, 1}},
      {"31 and 62 share the last bucket", false, {62, 1, 31}, {}, {2, 1, 3}},
      {"b before a", true, {}, {"a", "b"}, {2, 1}},
      {"the empty key is in bucket 0", true, {}, {"b", "A", ""}, {3, 1, 2}},
      {"long keys", true, {}, {"ETHERNET0.Present", "config.version", "displayName", "b"}, {4, 3, 2, 1}},
   };
   for (const Case &c : cases) {
      HashTable *t = c.stringKeys ? Hash_AllocString(32, NULL) : Hash_AllocInt(32, NULL);
      uintptr_t v = 1;
      for (uintptr_t k : c.intKeys) {
         EXPECT_TRUE(Hash_Insert(t, IntKey(k), Val(v++))) << c.name;
      }
      for (const char *k : c.strKeys) {
         EXPECT_TRUE(Hash_Insert(t, k, Val(v++))) << c.name;
      }
      EXPECT_EQ(c.order, Values(t)) << c.name;
      Hash_Free(t);
   }
}

TEST(HashTable, StringKeysIgnoreCaseAndDuplicatesAreRefused)
{
   gFreed.clear();
   HashTable *t = Hash_AllocString(512, RecordFree);
   ASSERT_TRUE(Hash_Insert(t, "Foo", Val(1)));
   for (const char *k : {"Foo", "FOO", "foo", "fOo"}) {
      void *v = NULL;
      EXPECT_TRUE(Hash_Lookup(t, k, &v)) << k;
      EXPECT_EQ(Val(1), v) << k;
   }
   EXPECT_TRUE(Hash_Lookup(t, "foo", NULL));
   EXPECT_FALSE(Hash_Lookup(t, "fo", NULL));
   EXPECT_FALSE(Hash_Lookup(t, "foo2", NULL));

   // A refused insert neither replaces nor frees anything.
   EXPECT_FALSE(Hash_Insert(t, "foo", Val(2)));
   EXPECT_TRUE(gFreed.empty());
   void *v = NULL;
   EXPECT_TRUE(Hash_Lookup(t, "FOO", &v));
   EXPECT_EQ(Val(1), v);

   EXPECT_TRUE(Hash_Insert(t, "", Val(3)));
   EXPECT_TRUE(Hash_Lookup(t, "", &v));
   EXPECT_EQ(Val(3), v);

   EXPECT_FALSE(Hash_Delete(t, "bar"));
   EXPECT_TRUE(gFreed.empty());
   EXPECT_TRUE(Hash_Delete(t, "fOO"));
   EXPECT_EQ(std::vector<uintptr_t>{1}, gFreed);
   EXPECT_FALSE(Hash_Lookup(t, "Foo", NULL));
   EXPECT_TRUE(Hash_Insert(t, "foo", Val(4)));
   Hash_Free(t);
   EXPECT_EQ((std::vector<uintptr_t>{1, 3, 4}), gFreed);
}

TEST(HashTable, KeysAreStoredNotCopied)
{
   // One bucket, so the entry is found whatever its key hashes to now.
   char key[8] = "abc";
   HashTable *t = Hash_AllocString(1, NULL);
   ASSERT_TRUE(Hash_Insert(t, key, Val(7)));
   strcpy(key, "xyz");
   EXPECT_FALSE(Hash_Lookup(t, "abc", NULL));
   EXPECT_TRUE(Hash_Lookup(t, "XYZ", NULL));
   // A one-bucket table works with any number of keys.
   EXPECT_TRUE(Hash_Insert(t, "a longer key", Val(8)));
   EXPECT_EQ((std::vector<uintptr_t>{7, 8}), Values(t));
   Hash_Free(t);
}

TEST(HashTable, FreeFunctionForms)
{
   gFreed.clear();
   gFreed2.clear();
   HashTable *t = Hash_AllocInt(32, RecordFree);
   for (uintptr_t k = 0; k < 4; k++) {
      ASSERT_TRUE(Hash_Insert(t, IntKey(k), Val(100 + k)));
   }
   ASSERT_TRUE(Hash_Delete(t, IntKey(0)));
   EXPECT_EQ(std::vector<uintptr_t>{100}, gFreed);

   // Installing the two-argument form clears the one-argument form.
   EXPECT_EQ(nullptr, Hash_SetFreeFn2(t, RecordFree2));
   ASSERT_TRUE(Hash_Delete(t, IntKey(1)));
   EXPECT_EQ(std::vector<uintptr_t>{100}, gFreed);
   ASSERT_EQ(1u, gFreed2.size());
   EXPECT_EQ(t, gFreed2[0].first);
   EXPECT_EQ(101u, gFreed2[0].second);

   // And back: the one-argument form clears the two-argument form.
   EXPECT_EQ(nullptr, Hash_SetFreeFn(t, RecordFree));
   EXPECT_EQ(nullptr, Hash_SetFreeFn2(t, RecordFree2));
   EXPECT_EQ((HashFreeFn2)RecordFree2, Hash_SetFreeFn2(t, NULL));
   ASSERT_TRUE(Hash_Delete(t, IntKey(2)));   // no free function now
   EXPECT_EQ(std::vector<uintptr_t>{100}, gFreed);
   EXPECT_EQ(1u, gFreed2.size());

   EXPECT_EQ(nullptr, Hash_SetFreeFn(t, RecordFree));
   Hash_Clear(t);
   EXPECT_EQ((std::vector<uintptr_t>{100, 103}), gFreed);
   EXPECT_EQ(std::vector<uintptr_t>{}, Values(t));
   // Still usable after clearing.
   EXPECT_TRUE(Hash_Insert(t, IntKey(3), Val(200)));
   EXPECT_EQ(std::vector<uintptr_t>{200}, Values(t));
   Hash_Free(t);
   EXPECT_EQ((std::vector<uintptr_t>{100, 103, 200}), gFreed);
}

using HashTableDeathTest = ::testing::Test;

TEST_F(HashTableDeathTest, MisuseStops)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(Hash_Alloc(48, NULL, true), testing::ExitedWithCode(255),
               "Hash_Alloc only takes powers of 2 \n");
   EXPECT_EXIT(Hash_Alloc(0, NULL, true), testing::ExitedWithCode(255), "ASSERT .*hashTable.cpp:[0-9]+");
   HashTable *t = Hash_AllocString(32, NULL);
   EXPECT_EXIT(Hash_Insert(t, NULL, NULL), testing::ExitedWithCode(255), "ASSERT .*hashTable.cpp:[0-9]+");
   Hash_Free(t);
}
