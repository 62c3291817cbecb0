/*
 * The string trees as instances of the generic red-black tree: randomized
 * operations (insertions with and without a hint) checked against
 * std::multimap and the red-black invariants,
 * on the heap and in a region that is then used at another address; the
 * path order's searches checked against a scan of the stored subtrees;
 * NULL keys and records without a body; the value-free functions.
 */

#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <random>
#include <string.h>
#include <string>
#include <vector>

#include "rbtStr.h"

namespace {

const RbtStrNode *
At(const RbtStr *t, MemOffset off)
{
   return (const RbtStrNode *)(t->alloc.base + off);
}

/* Checks links, colours and black heights; returns (key, value) in order. */
std::vector<std::pair<std::string, uintptr_t>>
CheckTree(const RbtStr *t)
{
   std::vector<std::pair<std::string, uintptr_t>> out;
   MemOffset nil = t->body->sentinel;
   EXPECT_EQ(At(t, nil)->color, (uint32_t)RBT_BLACK);
   EXPECT_EQ(At(t, nil)->key, 0u);
   MemOffset root = t->body->root;
   if (root != nil) {
      EXPECT_EQ(At(t, root)->color, (uint32_t)RBT_BLACK) << "red root";
      EXPECT_EQ(At(t, root)->parent, nil);
   }
   std::function<int(MemOffset)> walk = [&](MemOffset x) -> int {
      if (x == nil) {
         return 1;
      }
      const RbtStrNode *n = At(t, x);
      for (MemOffset c : {n->left, n->right}) {
         if (c != nil) {
            EXPECT_EQ(At(t, c)->parent, x) << "parent link below " << RbtStr_Key(t, n);
            if (n->color == RBT_RED) {
               EXPECT_EQ(At(t, c)->color, (uint32_t)RBT_BLACK)
                  << "red node " << RbtStr_Key(t, n) << " has a red child";
            }
         }
      }
      int hl = walk(n->left);
      out.emplace_back(RbtStr_Key(t, n), (uintptr_t)n->value);
      int hr = walk(n->right);
      EXPECT_EQ(hl, hr) << "black heights differ below " << RbtStr_Key(t, n);
      return hl + (n->color == RBT_BLACK ? 1 : 0);
   };
   walk(root);
   EXPECT_EQ(out.size(), RbtStr_Count(t));
   size_t i = 0;
   for (RbtStrNode *n = RbtStr_First(t); n != nullptr; n = RbtStr_Next(t, n), i++) {
      if (i >= out.size() || RbtStr_Key(t, n) != out[i].first || n->value != out[i].second) {
         ADD_FAILURE() << "forward walk differs at " << i;
         break;
      }
   }
   EXPECT_EQ(i, out.size());
   i = out.size();
   for (RbtStrNode *n = RbtStr_Prev(t, nullptr); n != nullptr; n = RbtStr_Prev(t, n)) {
      if (i == 0 || n->value != out[i - 1].second) {
         ADD_FAILURE() << "backward walk differs at " << i;
         break;
      }
      i--;
   }
   EXPECT_EQ(i, 0u);
   return out;
}

typedef std::multimap<std::string, uintptr_t> Model;

/* Short keys over few bytes, a high one among them, so that equal keys and
 * byte order (strcmp's is unsigned) both come up often. */
std::string
RandomKey(std::mt19937 &rng)
{
   static const char kBytes[] = {'a', 'b', '/', '\xe9'};
   std::string k;
   for (int len = (int)(rng() % 4); len > 0; len--) {
      k += kBytes[rng() % sizeof kBytes];
   }
   return k;
}

uintptr_t
ValueOf(const RbtStrNode *n)
{
   return n == nullptr ? 0 : (uintptr_t)n->value;
}

/* An insertion in one of three ways: a plain one, one hinted with the node
 * right before the key's place (taken without a search when the key is
 * new), and one hinted with the first node (usually the wrong place). */
RbtStrNode *
InsertSomeWay(RbtStr *t, const std::string &k, uintptr_t v, unsigned way)
{
   switch (way % 3) {
   case 0:
      return RbtStr_Insert(t, k.c_str(), v);
   case 1: {
      RbtStrNode *after = RbtStr_LowerBound(t, k.c_str());
      return RbtStr_InsertAfter(t, RbtStr_Prev(t, after), k.c_str(), v);
   }
   default:
      return RbtStr_InsertAfter(t, RbtStr_First(t), k.c_str(), v);
   }
}

/* Inserts and removes at random; every few steps compares searches. */
void
Churn(RbtStr *t, Model &model, std::mt19937 &rng, uintptr_t &nextValue, int steps)
{
   for (int step = 0; step < steps; step++) {
      std::string k = RandomKey(rng);
      if (rng() % 3 != 0 || model.empty()) {
         uintptr_t v = nextValue++;
         RbtStrNode *n = InsertSomeWay(t, k, v, rng());
         ASSERT_NE(n, nullptr);
         EXPECT_STREQ(RbtStr_Key(t, n), k.c_str());
         EXPECT_NE(RbtStr_Key(t, n), k.c_str()) << "the tree keeps its own copy";
         model.emplace(k, v);
      } else {
         RbtStrNode *n = RbtStr_Find(t, k.c_str());
         auto range = model.equal_range(k);
         ASSERT_EQ(n == nullptr, range.first == range.second) << "find " << k;
         if (n != nullptr) {
            auto it = range.first;
            while (it != range.second && it->second != (uintptr_t)n->value) {
               ++it;
            }
            ASSERT_NE(it, range.second) << "find returned a value not stored under " << k;
            model.erase(it);
            RbtStr_Remove(t, n);
         }
      }
      if (step % 16 == 0) {
         std::string p = RandomKey(rng);
         auto lb = model.lower_bound(p);
         auto ub = model.upper_bound(p);
         EXPECT_EQ(ValueOf(RbtStr_LowerBound(t, p.c_str())), lb == model.end() ? 0 : lb->second)
            << "lower bound of " << p;
         EXPECT_EQ(ValueOf(RbtStr_UpperBound(t, p.c_str())), ub == model.end() ? 0 : ub->second)
            << "upper bound of " << p;
      }
   }
}

void
ExpectSame(const RbtStr *t, const Model &model)
{
   std::vector<std::pair<std::string, uintptr_t>> want(model.begin(), model.end());
   EXPECT_EQ(CheckTree(t), want);
}

TEST(RbtStrTree, RandomOperationsOnTheHeapMatchMultimap)
{
   size_t blocks0, bytes0;
   MemAlloc_HeapUsage(&blocks0, &bytes0);
   std::mt19937 rng(20240611);
   RbtStr *t = RbtStr_Create();
   ASSERT_NE(t, nullptr);
   Model model;
   uintptr_t next = 1;
   for (int round = 0; round < 8; round++) {
      Churn(t, model, rng, next, 500);
      ExpectSame(t, model);
   }
   // A range removal stops before its end node.
   RbtStrNode *first = RbtStr_LowerBound(t, "a");
   RbtStrNode *end = RbtStr_LowerBound(t, "b");
   model.erase(model.lower_bound("a"), model.lower_bound("b"));
   RbtStr_RemoveRange(t, first, end);
   ExpectSame(t, model);
   RbtStr_Destroy(t);
   size_t blocks1, bytes1;
   MemAlloc_HeapUsage(&blocks1, &bytes1);
   EXPECT_EQ(blocks0, blocks1);
   EXPECT_EQ(bytes0, bytes1);
}

/*
 * A tree built in a region keeps only offsets: a copy of the region's
 * bytes at another address, with a record rebuilt over it the way a second
 * process attaches, holds the same tree and can go on changing it.
 */
TEST(RbtStrTree, RegionTreeWorksAtAnotherAddress)
{
   const size_t kSize = 1 << 20;
   std::vector<char> first(kSize), second(kSize);
   MemAllocator a;
   ASSERT_TRUE(MemAlloc_InitRegion(&a, first.data(), kSize, nullptr));
   RbtStr t;
   memset(&t, 0, sizeof t);
   t.alloc = a;
   ASSERT_TRUE(RbtStr_Init(&t));
   std::mt19937 rng(7);
   Model model;
   uintptr_t next = 1;
   Churn(&t, model, rng, next, 1500);
   ExpectSame(&t, model);

   memcpy(second.data(), first.data(), kSize);
   memset(first.data(), 0xA5, kSize);   // nothing may still point here
   MemAllocator b;
   ASSERT_TRUE(MemAlloc_InitRegion(&b, second.data(), 0, nullptr));
   RbtStr there = t;
   there.alloc = b;
   there.body = (RbtStrBody *)(b.base + ((char *)t.body - a.base));
   ExpectSame(&there, model);
   Churn(&there, model, rng, next, 1500);
   ExpectSame(&there, model);
   RbtStr_Destroy(&there);
   EXPECT_EQ(there.body, nullptr);
}

/* A path of one to three components, each a subtree (trailing "/") or not. */
std::string
RandomPath(std::mt19937 &rng)
{
   static const char *const kParts[] = {"a", "b", "#1", "#10", "x/"};
   std::string p = "/";
   for (int n = 1 + (int)(rng() % 3); n > 0; n--) {
      p += kParts[rng() % 5];
      if (rng() % 2 == 0 && p.back() != '/') {
         p += "/";
      }
   }
   return p;
}

/*
 * Stored subtrees are kept apart the way the database keeps them (a path is
 * inserted only when no stored one compares equal), and then every search
 * agrees with a scan of the in-order sequence.
 */
TEST(RbtPathTree, SearchesAgreeWithAScanOfStoredSubtrees)
{
   std::mt19937 rng(99);
   RbtPath *t = RbtPath_Create();
   ASSERT_NE(t, nullptr);
   uintptr_t next = 1;
   for (int round = 0; round < 200; round++) {
      std::string k = RandomPath(rng);
      RbtPathNode *found = RbtPath_Find(t, k.c_str());
      if (found == nullptr) {
         ASSERT_NE(RbtPath_Insert(t, k.c_str(), next++), nullptr);
      } else if (rng() % 2 == 0) {
         RbtPath_Remove(t, found);
      }
      std::vector<RbtPathNode *> seq;
      for (RbtPathNode *n = RbtPath_First(t); n != nullptr; n = RbtPath_Next(t, n)) {
         seq.push_back(n);
      }
      ASSERT_EQ(seq.size(), RbtPath_Count(t));
      for (size_t i = 1; i < seq.size(); i++) {
         EXPECT_LT(RbtPath_Compare(RbtStr_Key(t, seq[i - 1]), RbtStr_Key(t, seq[i])), 0)
            << RbtStr_Key(t, seq[i - 1]) << " before " << RbtStr_Key(t, seq[i]);
      }
      CheckTree(t);
      for (int probe = 0; probe < 30; probe++) {
         std::string p = RandomPath(rng);
         RbtPathNode *lower = nullptr, *upper = nullptr;
         bool anyEqual = false;
         for (RbtPathNode *n : seq) {
            int c = RbtPath_Compare(p.c_str(), RbtStr_Key(t, n));
            anyEqual |= c == 0;
            if (lower == nullptr && c <= 0) {
               lower = n;
            }
            if (upper == nullptr && c < 0) {
               upper = n;
            }
         }
         RbtPathNode *f = RbtPath_Find(t, p.c_str());
         EXPECT_EQ(f != nullptr, anyEqual) << "find " << p;
         if (f != nullptr) {
            EXPECT_EQ(RbtPath_Compare(p.c_str(), RbtStr_Key(t, f)), 0) << "find " << p;
         }
         EXPECT_EQ(RbtPath_LowerBound(t, p.c_str()), lower) << "lower bound of " << p;
         EXPECT_EQ(RbtPath_UpperBound(t, p.c_str()), upper) << "upper bound of " << p;
      }
   }
   RbtPath_Destroy(t);
}

/* The database's callers may search with no key, or before a tree is set
 * up; both orders answer "nothing" rather than stopping. */
TEST(RbtStrTree, NullKeysAndRecordsWithoutBody)
{
   struct Ops {
      const char *name;
      RbtStrNode *(*insert)(RbtStr *, const char *, MemValue);
      RbtStrNode *(*find)(const RbtStr *, const char *);
      RbtStrNode *(*lower)(const RbtStr *, const char *);
      RbtStrNode *(*upper)(const RbtStr *, const char *);
      uint32_t (*count)(const RbtStr *);
      RbtStrNode *(*first)(const RbtStr *);
      RbtStrNode *(*prev)(const RbtStr *, RbtStrNode *);
      void (*removeAll)(RbtStr *);
      void (*destroy)(RbtStr *);
   };
   const Ops kOps[] = {
      {"RbtStr", RbtStr_Insert, RbtStr_Find, RbtStr_LowerBound, RbtStr_UpperBound, RbtStr_Count,
       RbtStr_First, RbtStr_Prev, RbtStr_RemoveAll, RbtStr_Destroy},
      {"RbtPath", RbtPath_Insert, RbtPath_Find, RbtPath_LowerBound, RbtPath_UpperBound,
       RbtPath_Count, RbtPath_First, RbtPath_Prev, RbtPath_RemoveAll, RbtPath_Destroy},
   };
   for (const Ops &o : kOps) {
      SCOPED_TRACE(o.name);
      RbtStr bare;
      memset(&bare, 0, sizeof bare);
      MemAlloc_InitHeap(&bare.alloc);
      EXPECT_EQ(o.insert(&bare, "/a/", 1), nullptr);
      EXPECT_EQ(o.find(&bare, "/a/"), nullptr);
      EXPECT_EQ(o.lower(&bare, "/a/"), nullptr);
      EXPECT_EQ(o.upper(&bare, "/a/"), nullptr);
      EXPECT_EQ(o.count(&bare), 0u);
      EXPECT_EQ(o.first(&bare), nullptr);
      EXPECT_EQ(o.prev(&bare, nullptr), nullptr);
      o.removeAll(&bare);
      o.destroy(&bare);

      RbtStr *t = RbtStr_Create();
      ASSERT_NE(o.insert(t, "/a/", 1), nullptr);
      EXPECT_EQ(o.insert(t, nullptr, 2), nullptr);
      EXPECT_EQ(o.count(t), 1u);
      EXPECT_EQ(o.find(t, nullptr), nullptr);
      EXPECT_EQ(o.lower(t, nullptr), nullptr);
      EXPECT_EQ(o.upper(t, nullptr), nullptr);
      o.destroy(t);
   }
}

std::vector<uintptr_t> gFreed;
std::vector<const RbtStr *> gFreedBy;

TEST(RbtStrTree, ValueFreeFunctionsGetTheValueWord)
{
   gFreed.clear();
   gFreedBy.clear();
   RbtStr *t = RbtStr_Create();
   ASSERT_NE(t, nullptr);
   RbtStrFreeFn one = [](MemValue v) { gFreed.push_back(v); };
   RbtStrFreeFn2 two = [](RbtStr *tree, MemValue v) {
      gFreedBy.push_back(tree);
      gFreed.push_back(v);
   };
   const uintptr_t kWide = (uintptr_t)0xFEDCBA9876543210ull;   // all of the word reaches it
   EXPECT_EQ(RbtStr_SetFreeFn(t, one), nullptr);
   RbtStr_Remove(t, RbtStr_Insert(t, "k", kWide));
   EXPECT_EQ(RbtStr_SetFreeFn2(t, two), nullptr);
   EXPECT_EQ(t->freeFn, nullptr) << "setting one form clears the other";
   RbtStr_Insert(t, "k", 2);
   RbtStr_Insert(t, "j", 3);
   RbtStr_Destroy(t);
   EXPECT_EQ(gFreed, (std::vector<uintptr_t>{kWide, 3, 2}));
   EXPECT_EQ(gFreedBy, (std::vector<const RbtStr *>{t, t}));
}

}  // namespace
