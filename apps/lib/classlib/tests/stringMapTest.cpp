/*
 * The string map: growth at the threshold with every key still found,
 * replacing and removing within chains, clearing, keys with embedded NUL
 * bytes and iteration.
 */

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "classlib/StringLib/stringMapImpl.h"
#include "classlibTestUtil.h"

using namespace zel;
using namespace zel::StringLib;
using classlibtest::Text;

namespace {

// Passes the length explicitly, so bytes after a NUL belong to the key, and copies them, so the
// key does not depend on the temporary std::string it was made from.
String
Key(const std::string &s)
{
   return String(String::Copy, s.data(), (int32_t)s.size());
}

TEST(ClasslibStringMap, GrowsPastThresholdAndKeepsEveryKey)
{
   StringMapImpl map(sizeof(int32_t), 20, 0.75f);
   // 20 buckets * 0.75 = 15 keys before the table grows.
   EXPECT_EQ(15, map.GetThreshold());
   for (int32_t i = 0; i < 16; i++) {
      // Put returns 0 for a new key and 1 for a replaced one. It receives the address of the loop
      // variable, so the map has to copy the four bytes; keeping the pointer would give every key
      // the same value.
      EXPECT_EQ(0, map.Put(Key("vm" + std::to_string(i) + ".ruk"), &i, nullptr));
      // Reaching the threshold is not enough: the 15th key (i = 14) leaves 20 buckets, and the
      // 16th brings 42. The new threshold is 42 * 0.75 = 31.5, cut to 31.
      EXPECT_EQ(i < 15 ? 20 : 42, map.GetBucketCount()) << "after key " << i + 1;
   }
   EXPECT_EQ(31, map.GetThreshold());
   EXPECT_EQ(16, map.GetCount());
   for (int32_t i = 0; i < 16; i++) {
      int32_t value = -1;
      EXPECT_TRUE(map.Get(Key("vm" + std::to_string(i) + ".ruk"), &value));
      EXPECT_EQ(i, value);
   }
}

TEST(ClasslibStringMap, ReplaceRemoveAndClear)
{
   /* One bucket: every key shares the chain. */
   StringMapImpl map(sizeof(int64_t), 1, 100.0f);
   // The load factor of 100 keeps the single bucket from being split while three keys are added.
   int64_t values[] = {10, 20, 30};
   const char *keys[] = {"a", "b", "c"};
   for (int i = 0; i < 3; i++) {
      map.Put(Key(keys[i]), &values[i], nullptr);
   }
   int64_t replacement = 99, old = 0;
   EXPECT_EQ(1, map.Put(Key("b"), &replacement, nullptr));
   // The last argument receives the value being replaced, here the 99 stored one line earlier, and
   // null discards it. This also puts 20 back for the removal below.
   EXPECT_EQ(1, map.Put(Key("b"), &values[1], &old));
   EXPECT_EQ(99, old);
   EXPECT_EQ(3, map.GetCount());

   /* The middle of the chain, then its ends. */
   int64_t removed = 0;
   EXPECT_TRUE(map.Remove(Key("b"), &removed));
   EXPECT_EQ(20, removed);
   EXPECT_FALSE(map.Remove(Key("b"), nullptr));
   int64_t got = 0;
   EXPECT_TRUE(map.Get(Key("a"), &got));
   EXPECT_EQ(10, got);
   EXPECT_TRUE(map.Get(Key("c"), &got));
   EXPECT_EQ(30, got);
   EXPECT_TRUE(map.Remove(Key("c"), nullptr));
   EXPECT_TRUE(map.Remove(Key("a"), nullptr));
   // With its last entry gone the bucket's chain must be null again, not a pointer to a removed
   // entry.
   EXPECT_EQ(nullptr, map.GetBucket(0));
   EXPECT_EQ(0, map.GetCount());

   StringMapImpl grown(sizeof(int64_t), 4, 1.0f);
   for (int i = 0; i < 3; i++) {
      grown.Put(Key(keys[i]), &values[i], nullptr);
   }
   grown.Clear();
   EXPECT_EQ(0, grown.GetCount());
   EXPECT_FALSE(grown.Get(Key("a"), &got));
   // Clear must also reset the count. Four keys just reach the threshold of 4 * 1.0, so the table
   // stays at 4 buckets; had the three earlier keys still counted, 3 + 4 = 7 would have passed it.
   for (int i = 0; i < 4; i++) {
      grown.Put(Key(keys[0] + std::to_string(i)), &values[0], nullptr);
   }
   EXPECT_EQ(4, grown.GetBucketCount()) << "no growth before the threshold is passed";
}

TEST(ClasslibStringMap, KeysDifferAfterEmbeddedNul)
{
   _StringMap *map = CreateStringMap(sizeof(int32_t), 8, 0.75f);
   int32_t one = 1, two = 2, empty = 3;
   // The explicit 6 is needed because a std::string made from the bare literal would stop at the
   // NUL. Each Put must return 0: the two keys differ only in their last byte, and "disk" is a
   // prefix of both.
   EXPECT_EQ(0, map->Put(Key(std::string("disk\0a", 6)), &one, nullptr));
   EXPECT_EQ(0, map->Put(Key(std::string("disk\0b", 6)), &two, nullptr));
   EXPECT_EQ(0, map->Put(Key("disk"), &empty, nullptr));
   EXPECT_EQ(0, map->Put(String(), &empty, nullptr));
   int32_t got = 0;
   EXPECT_TRUE(map->Get(Key(std::string("disk\0b", 6)), &got));
   EXPECT_EQ(2, got);
   // The key was stored as a default String, whose data pointer is null, and is looked up through
   // a literal of length 0. Both have to count as the same empty key.
   EXPECT_TRUE(map->Get(String(String::Borrowed, ""), &got));
   EXPECT_EQ(3, got);
   Release(map);
}

TEST(ClasslibStringMap, Iteration)
{
   _StringMap *map = CreateStringMap(sizeof(int32_t), 4, 0.75f);
   _StringMapIterator *it = map->NewIterator();
   String key;
   int32_t value;
   EXPECT_FALSE(it->Next(key, &value));
   EXPECT_FALSE(it->Next(key, &value));
   Release(it);

   std::set<std::string> expected;
   for (int32_t i = 0; i < 10; i++) {
      std::string k = "host" + std::to_string(i);
      // Ten keys exceed 4 * 0.75 = 3, so the iterator below walks a table that has grown, not the
      // initial one.
      map->Put(Key(k), &i, nullptr);
      expected.insert(k + "=" + std::to_string(i));
   }
   std::set<std::string> seen;
   it = map->NewIterator();
   while (it->Next(key, &value)) {
      // The iterator lends out the key without copying it. Its text is therefore copied into the
      // set before the next step and before the map is released.
      EXPECT_EQ(String::Borrowed, key.GetKind());
      seen.insert(Text(key) + "=" + std::to_string(value));
   }
   EXPECT_FALSE(it->Next(key, &value));
   EXPECT_EQ(expected, seen);
   String name;
   it->ToString(name);
   EXPECT_EQ(0, Text(name).rfind("StringMapIteratorImpl@", 0));
   Release(it);
   Release(map);
}

} // namespace
