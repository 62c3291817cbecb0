/*
 * The red-black tree template through its integer instance: order of equal
 * keys, bounds, iteration, removal that keeps node addresses, value-free
 * functions, and randomized operations checked against std::multimap and
 * the red-black invariants, on the heap and inside a region.
 */

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <stdlib.h>
#include <string.h>
#include <unordered_map>
#include <vector>

#include "rbtInt.h"

namespace {

// Checks the tree's operations against an independent walk of its nodes and against a reference
// container. CheckTree reads nodes directly through Impl, verifies the red-black rules, then
// confirms that First, Next and Prev give the same sequence; several tests call it after building
// or changing a tree. RandomAgainstMultimap applies the same operations to a tree and a
// std::multimap, once for heap trees and once for a tree inside a fixed region. Values double as
// identities, since equal keys alone cannot show which node an operation returned.
typedef RbtImpl<RbtIntTraits> Impl;

/* Walks the whole tree and checks its structure; returns (key, value) in order. */
std::vector<std::pair<int32_t, uintptr_t>>
CheckTree(const RbtInt *t)
{
   // This function returns a value, so it can only use EXPECT and ADD_FAILURE; gtest's ASSERT
   // macros need a void function.
   std::vector<std::pair<int32_t, uintptr_t>> out;
   MemOffset nil = t->body->sentinel;
   // One sentinel node stands in for every missing child and for the root's parent. It must stay
   // black, zeroed and linked to itself; its parent field is not checked.
   const RbtIntNode *s = Impl::N(t, nil);
   EXPECT_EQ(s->color, (uint32_t)RBT_BLACK);
   EXPECT_EQ(s->key, 0);
   EXPECT_EQ((uintptr_t)s->value, 0u);
   EXPECT_EQ(s->left, nil);
   EXPECT_EQ(s->right, nil);
   MemOffset root = t->body->root;
   if (root != nil) {
      EXPECT_EQ(Impl::N(t, root)->color, (uint32_t)RBT_BLACK) << "red root";
      EXPECT_EQ(Impl::N(t, root)->parent, nil);
   }

   // Returns the black height of the subtree; checks order, colours, links.
   std::function<int(MemOffset, const int32_t *, const int32_t *)> walk =
      [&](MemOffset x, const int32_t *lo, const int32_t *hi) -> int {
      // A missing child counts as one black node, so a tree holding a single black root has height
      // 2.
      if (x == nil) {
         return 1;
      }
      const RbtIntNode *n = Impl::N(t, x);
      // A null bound means unlimited on that side. Both bounds are inclusive because equal keys
      // may sit on either side of a node after rebalancing.
      if (lo != nullptr) {
         EXPECT_GE(n->key, *lo);
      }
      if (hi != nullptr) {
         EXPECT_LE(n->key, *hi);
      }
      for (MemOffset c : {n->left, n->right}) {
         if (c != nil) {
            EXPECT_EQ(Impl::N(t, c)->parent, x) << "parent link of key " << Impl::N(t, c)->key;
            if (n->color == RBT_RED) {
               EXPECT_EQ(Impl::N(t, c)->color, (uint32_t)RBT_BLACK)
                  << "red node " << n->key << " has a red child";
            }
         }
      }
      // Visiting left, node, right makes `out` come out in key order, which the later iteration
      // checks and the callers rely on.
      int hl = walk(n->left, lo, &n->key);
      out.emplace_back(n->key, (uintptr_t)n->value);
      int hr = walk(n->right, &n->key, hi);
      EXPECT_EQ(hl, hr) << "black heights differ below key " << n->key;
      return hl + (n->color == RBT_BLACK ? 1 : 0);
   };
   walk(root, nullptr, nullptr);
   EXPECT_EQ(out.size(), RbtInt_Count(t));

   // The iteration operations agree with the structure, both ways.
   size_t i = 0;
   // The size test comes first so that a walk yielding too many nodes stops before indexing past
   // `out`.
   for (RbtIntNode *n = RbtInt_First(t); n != nullptr; n = RbtInt_Next(t, n), i++) {
      if (i >= out.size() || n->key != out[i].first || n->value != out[i].second) {
         ADD_FAILURE() << "forward walk differs at " << i;
         break;
      }
   }
   EXPECT_EQ(i, out.size());
   i = out.size();
   // Prev of null gives the last node, which starts the backward walk. Testing i == 0 before the
   // decrement keeps the index from wrapping.
   for (RbtIntNode *n = RbtInt_Prev(t, nullptr); n != nullptr; n = RbtInt_Prev(t, n)) {
      if (i == 0 || n->value != out[--i].second) {
         ADD_FAILURE() << "backward walk differs at " << i;
         break;
      }
   }
   EXPECT_EQ(i, 0u);
   return out;
}

TEST(RbtInt, EqualKeysKeepInsertionOrderAndBoundsFindTheirEdges)
{
   RbtInt *t = RbtInt_Create();
   ASSERT_NE(t, nullptr);
   // The two 5s go in on either side of the 3, with values 1 and 3 telling them apart, so the
   // expected order is values 2, 1, 3.
   RbtIntNode *five1 = RbtInt_Insert(t, 5, 1);
   RbtIntNode *three = RbtInt_Insert(t, 3, 2);
   RbtIntNode *five2 = RbtInt_Insert(t, 5, 3);
   auto order = CheckTree(t);
   ASSERT_EQ(order.size(), 3u);
   EXPECT_EQ(order[0], std::make_pair(3, (uintptr_t)2));
   EXPECT_EQ(order[1], std::make_pair(5, (uintptr_t)1));
   EXPECT_EQ(order[2], std::make_pair(5, (uintptr_t)3));

   struct Case {
      const char *name;
      RbtIntNode *(*op)(const RbtInt *, int32_t);
      int32_t key;
      RbtIntNode *expected;
   };
   // Lower bound is the first node with key >= the argument, upper bound the first with key > it;
   // null means there is none.
   const Case cases[] = {
      {"lower bound of 5: first of the two", RbtInt_LowerBound, 5, five1},
      {"upper bound of 5: none", RbtInt_UpperBound, 5, nullptr},
      {"upper bound of 4: first 5", RbtInt_UpperBound, 4, five1},
      {"lower bound of 6: none", RbtInt_LowerBound, 6, nullptr},
      {"lower bound of 1: 3", RbtInt_LowerBound, 1, three},
      {"upper bound of 3: first 5", RbtInt_UpperBound, 3, five1},
      {"lower bound of 4: first 5", RbtInt_LowerBound, 4, five1},
      {"find 4: none", RbtInt_Find, 4, nullptr},
      {"find 3", RbtInt_Find, 3, three},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.op(t, c.key), c.expected) << c.name;
   }
   // With equal keys Find may return any match, unlike LowerBound, which must return the first.
   RbtIntNode *f = RbtInt_Find(t, 5);
   EXPECT_TRUE(f == five1 || f == five2);
   EXPECT_EQ(RbtInt_Prev(t, nullptr), five2);
   EXPECT_EQ(RbtInt_Next(t, five2), nullptr);
   EXPECT_EQ(RbtInt_Prev(t, three), nullptr);
   RbtInt_Destroy(t);
}

TEST(RbtInt, EmptyTree)
{
   RbtInt *t = RbtInt_Create();
   EXPECT_EQ(RbtInt_First(t), nullptr);
   EXPECT_EQ(RbtInt_Prev(t, nullptr), nullptr);
   EXPECT_EQ(RbtInt_LowerBound(t, 0), nullptr);
   EXPECT_EQ(RbtInt_UpperBound(t, 0), nullptr);
   EXPECT_EQ(RbtInt_Find(t, 0), nullptr);
   // Removing everything from an empty tree must leave the sentinel and count intact, and Destroy
   // must accept null.
   RbtInt_RemoveAll(t);
   EXPECT_EQ(RbtInt_Count(t), 0u);
   CheckTree(t);
   RbtInt_Destroy(t);
   RbtInt_Destroy(nullptr);
}

TEST(RbtInt, RemovalRelinksNodesSoHeldPointersStayValid)
{
   RbtInt *t = RbtInt_Create();
   std::vector<RbtIntNode *> nodes;
   // Keys are inserted in ascending order, so nodes[k] is the node holding key k throughout this
   // test.
   for (int k = 0; k < 1000; k++) {
      nodes.push_back(RbtInt_Insert(t, k, (uintptr_t)k * 10));
   }
   CheckTree(t);
   // Every second key; many of them have two children when removed.
   for (int k = 0; k < 1000; k += 2) {
      RbtInt_Remove(t, nodes[k]);
   }
   auto order = CheckTree(t);
   ASSERT_EQ(order.size(), 500u);
   // Had removal copied a successor's contents into the removed node's place, some held pointers
   // would now show another key or a freed node.
   for (int k = 1; k < 1000; k += 2) {
      EXPECT_EQ(nodes[k]->key, k);
      EXPECT_EQ((uintptr_t)nodes[k]->value, (uintptr_t)k * 10);
      EXPECT_EQ(RbtInt_Find(t, k), nodes[k]);
   }

   // A range removal stops before `end`; first == end removes nothing.
   RbtInt_RemoveRange(t, nodes[101], nodes[101]);
   EXPECT_EQ(RbtInt_Count(t), 500u);
   // Only odd keys remain, so this removes 101, 103, up to 199: 50 nodes, leaving 450 and making
   // 201 the first key at or above 100.
   RbtInt_RemoveRange(t, nodes[101], nodes[201]);
   EXPECT_EQ(RbtInt_Count(t), 450u);
   EXPECT_EQ(RbtInt_LowerBound(t, 100), nodes[201]);
   // A null end means through the last node, so 901 to 999 go and 899 becomes the last.
   RbtInt_RemoveRange(t, nodes[901], nullptr);
   EXPECT_EQ(RbtInt_Prev(t, nullptr), nodes[899]);
   CheckTree(t);
   RbtInt_Destroy(t);
}

// The callbacks are plain function pointers and cannot capture, so they record what they receive
// in globals.
std::vector<uintptr_t> gFreed;
RbtInt *gFreedBy;
void FreeOne(void *value) { gFreed.push_back((uintptr_t)value); }
void FreeTwo(RbtInt *t, uintptr_t value)
{
   gFreedBy = t;
   // The added 1000 shows which callback ran: 11 freed through this one is recorded as 1011.
   gFreed.push_back(value + 1000);
}

TEST(RbtInt, ValuesGoToTheInstalledFreeFunction)
{
   RbtInt *t = RbtInt_Create();
   gFreed.clear();
   // The setter returns the function it replaces, which is null on a new tree.
   EXPECT_EQ(RbtInt_SetFreeFn(t, FreeOne), nullptr);
   RbtInt_Insert(t, 1, 11);
   RbtInt_Insert(t, 2, 22);
   RbtInt_Insert(t, 3, 33);
   RbtInt_Remove(t, RbtInt_Find(t, 2));
   EXPECT_EQ(gFreed, std::vector<uintptr_t>({22}));

   // Installing one form clears the other.
   EXPECT_EQ(RbtInt_SetFreeFn2(t, FreeTwo), nullptr);
   EXPECT_EQ(t->freeFn, nullptr);
   RbtInt_Destroy(t);
   // 22 was freed by the earlier Remove through FreeOne; Destroy then passes 11 and 33, in key
   // order, to FreeTwo.
   EXPECT_EQ(gFreed, std::vector<uintptr_t>({22, 1011, 1033}));

   // Pointers are kept whole: a heap object goes to free() on removal.
   RbtInt *owner = RbtInt_Create();
   RbtInt_SetFreeFn(owner, free);
   void *obj = malloc(64);
   RbtInt_Insert(owner, 7, (uintptr_t)obj);
   EXPECT_EQ((void *)(uintptr_t)RbtInt_Find(owner, 7)->value, obj);
   RbtInt_Destroy(owner);   // LeakSanitizer would report a lost object
}

TEST(RbtInt, ASecondInitialisationStopsTheProcess)
{
   RbtInt *t = RbtInt_Create();
   // Create has already initialised the record. The death test runs the statement in a child
   // process, so the parent's tree is intact and still has to be destroyed.
   EXPECT_DEATH(RbtInt_Init(t), "ASSERT");
   RbtInt_Destroy(t);
}

/*
 * Random inserts, removals and searches, mirrored in a std::multimap whose
 * equal keys also keep insertion order; the trees must agree after every
 * step on contents, order and bounds, and satisfy the invariants.
 */
void
RandomAgainstMultimap(RbtInt *t, unsigned seed, int steps, int keyRange)
{
   // A fixed seed makes a failing run repeatable. A failed ASSERT leaves only this helper, so the
   // caller still goes on to its own cleanup.
   std::mt19937 rng(seed);
   std::multimap<int32_t, uintptr_t> model;
   std::unordered_map<uintptr_t, RbtIntNode *> nodeOf;
   // Values are unique and start at 1, leaving 0 free to mean "no node" in nodeValue and in the
   // bound comparisons.
   uintptr_t nextValue = 1;
   auto nodeValue = [](RbtIntNode *n) { return n == nullptr ? (uintptr_t)0 : (uintptr_t)n->value; };
   for (int step = 0; step < steps; step++) {
      // With keyRange 40 the keys run from -20 to 19, so negative keys are covered too.
      int32_t key = (int32_t)(rng() % keyRange) - keyRange / 2;
      switch (rng() % 5) {
      case 0:
      case 1: {
         uintptr_t v = nextValue++;
         RbtIntNode *n = RbtInt_Insert(t, key, v);
         ASSERT_NE(n, nullptr);
         // multimap::emplace puts an equal key after the existing ones, the same order the tree
         // must keep.
         model.emplace(key, v);
         nodeOf[v] = n;
         break;
      }
      case 2:
         if (!model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            // The pointer saved at insertion is used, so removal also proves that earlier
            // rebalancing and removals did not move the node.
            RbtIntNode *n = nodeOf[it->second];
            ASSERT_EQ(n->key, it->first);
            RbtInt_Remove(t, n);
            // Both erasures need the iterator's value, so the model entry goes last.
            nodeOf.erase(it->second);
            model.erase(it);
         }
         break;
      case 3: {
         auto lb = model.lower_bound(key);
         auto ub = model.upper_bound(key);
         ASSERT_EQ(nodeValue(RbtInt_LowerBound(t, key)), lb == model.end() ? 0 : lb->second)
            << "lower bound of " << key;
         ASSERT_EQ(nodeValue(RbtInt_UpperBound(t, key)), ub == model.end() ? 0 : ub->second)
            << "upper bound of " << key;
         RbtIntNode *f = RbtInt_Find(t, key);
         // The model's two bounds differ exactly when the key is present.
         ASSERT_EQ(f != nullptr, lb != ub);
         if (f != nullptr) {
            ASSERT_EQ(f->key, key);
         }
         break;
      }
      case 4:
         if (!model.empty() && rng() % 8 == 0) {
            // A short range removal.
            int32_t to = key + (int32_t)(rng() % 6);
            auto lo = model.lower_bound(key);
            auto hi = model.lower_bound(to);
            // `to` is 0 to 5 above `key`, so the range may be empty. A null lower bound stands for
            // the end, just as model.end() does.
            RbtInt_RemoveRange(t, RbtInt_LowerBound(t, key), RbtInt_LowerBound(t, to));
            for (auto it = lo; it != hi;) {
               nodeOf.erase(it->second);
               it = model.erase(it);
            }
         }
         break;
      }
      // Walking the whole tree is costly, so the full comparison runs at steps 0, 97, 194 and so
      // on, and after the last step.
      if (step % 97 == 0 || step == steps - 1) {
         auto order = CheckTree(t);
         ASSERT_EQ(order.size(), model.size());
         ASSERT_TRUE(std::equal(order.begin(), order.end(), model.begin(), model.end(),
                                [](const auto &a, const auto &b) {
                                   return a.first == b.first && a.second == b.second;
                                }))
            << "contents differ at step " << step;
      }
   }
}

TEST(RbtInt, RandomOperationsMatchAMultimapOnTheHeap)
{
   size_t blocks0, bytes0;
   // The baseline is taken before any tree exists, so blocks held by others do not affect the
   // final comparison.
   MemAlloc_HeapUsage(&blocks0, &bytes0);
   for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(seed);
      RbtInt *t = RbtInt_Create();
      // Seed 1 uses only 40 keys to force long runs of equal keys; the other seeds spread over
      // 2000.
      RandomAgainstMultimap(t, seed, 6000, seed == 1 ? 40 : 2000);
      RbtInt_Destroy(t);
   }
   size_t blocks, bytes;
   MemAlloc_HeapUsage(&blocks, &bytes);
   EXPECT_EQ(blocks, blocks0) << "every node, sentinel, body and record freed";
}

TEST(RbtInt, LivesInARegionAndGivesEverythingBack)
{
   // aligned_alloc expects a size that is a multiple of the alignment, which 256 KiB is for 16.
   const size_t size = 256 * 1024;
   char *region = (char *)aligned_alloc(16, size);
   MemAllocator rec;
   ASSERT_TRUE(MemAlloc_InitRegion(&rec, region, size, nullptr));
   uint32_t freeBefore;
   // memcpy reads the word without treating the char buffer as a uint32_t object. The same word is
   // read again after Destroy and must match.
   memcpy(&freeBefore, region + 16, 4);

   RbtInt *t = RbtInt_Alloc(&rec);
   ASSERT_NE(t, nullptr);
   EXPECT_TRUE(t->ownsSelf);
   EXPECT_GT((char *)t->body, region);
   EXPECT_LT((char *)t->body, region + size);
   RandomAgainstMultimap(t, 7, 3000, 300);

   // A record rebuilt around the body sees the same tree.
   RbtInt view;
   // The view shares t's body and nodes instead of copying them, so it must not be used once t is
   // destroyed.
   RbtInt_Attach(&view, &rec, RbtInt_BodyOffset(t));
   EXPECT_EQ(RbtInt_Count(&view), RbtInt_Count(t));
   EXPECT_EQ(RbtInt_First(&view), RbtInt_First(t));

   RbtInt_Destroy(t);
   uint32_t freeAfter;
   memcpy(&freeAfter, region + 16, 4);
   EXPECT_EQ(freeAfter, freeBefore) << "the region is one free block again";
   // The tree lives inside this buffer, so it is released only after Destroy and the last read.
   free(region);
}

} // namespace
