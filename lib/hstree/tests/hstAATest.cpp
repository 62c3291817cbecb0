/*
 * Pattern operations: registrations on "#" and "##" kept in step with the
 * elements that exist, lookups falling back from an element to its pattern,
 * and a randomized comparison with the registrations a path should see.
 */

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hstAA.h"

namespace {

/* A node's value is a heap set of registered items, or 0 for none. */
typedef std::set<uintptr_t> Items;

// The value is dereferenced unchecked, so it must not be 0. Cloning keeps to that by sharing the
// default instead of copying it.
bool
CopyItems(HsTree *, uintptr_t value, uintptr_t *copy)
{
   *copy = (uintptr_t) new Items(*(Items *)value);
   return true;
}

// The set is changed in place, and the first item creates it. A duplicate is refused, which cannot
// happen with a fresh set, so that one is not lost on the early return.
bool
AddItem(HsTree *, uintptr_t value, uintptr_t item, uintptr_t *out)
{
   Items *items = value != 0 ? (Items *)value : new Items;
   if (!items->insert(item).second) {
      return false;
   }
   *out = (uintptr_t)items;
   return true;
}

// Refuses an item that is not there, and RemoveFrom then leaves the counts alone. Taking the last
// item deletes the set and stores 0, the default, so the tree will not free it again.
bool
RemoveItem(HsTree *, uintptr_t value, uintptr_t item, uintptr_t *out)
{
   Items *items = (Items *)value;
   if (items == nullptr || items->erase(item) == 0) {
      return false;
   }
   if (items->empty()) {
      delete items;
      items = nullptr;
   }
   *out = (uintptr_t)items;
   return true;
}

void FreeItems(void *value) { delete (Items *)value; }

// The tree's default 0 is also the callbacks' "no set" value. All three callbacks must be set
// before HstAA_Add, which asserts them, and the destructor frees the sets still held.
struct PatternTree {
   PatternTree()
   {
      tree = HsTree_AllocOnHeap('/', 0, 2, 2);
      tree->copyValue = CopyItems;
      tree->addItem = AddItem;
      tree->removeItem = RemoveItem;
      HsTree_SetFreeFn(tree, FreeItems);
   }
   ~PatternTree() { HsTree_Destroy(tree); }

   HsTreeNode *Node(const char *path) { return HsTree_Lookup(tree, path); }
   // Looks the path up exactly, without falling back to a pattern; -1 for no node stays distinct
   // from a node with count 0.
   int Count(const char *path)
   {
      HsTreeNode *n = Node(path);
      return n == nullptr ? -1 : HsTree_GetSubtreeCount(tree, n);
   }
   // On a miss HstAA_Lookup returns the deepest node reached, whose items do not belong to the
   // path, so the value counts only when *found is set. The result is a copy of the set.
   Items Served(const char *path, bool *found)
   {
      HsTreeNode *n = HstAA_Lookup(tree, path, found);
      uintptr_t v = HsTree_GetValue(tree, n);
      return *found && v != 0 ? *(Items *)v : Items();
   }
   std::string Children(const char *path)
   {
      std::string out;
      HsTreeNode *n = Node(path);
      for (int32_t i = 0; i < HsTree_GetChildCount(tree, n); i++) {
         out += HsTree_GetName(tree, HsTree_GetChild(tree, n, i));
         out += ",";
      }
      return out;
   }

   HsTree *tree;
};

const uintptr_t X = 1, Y = 2, Z = 3, W = 4;

TEST(HstAA, AnElementWithoutANodeIsServedByItsPattern)
{
   PatternTree p;
   HsTreeNode *state = HstAA_Add(p.tree, "/vm/#/state", X);
   ASSERT_NE(state, nullptr);
   // One item raises the count of its node and of every ancestor, so the root, vm, # and state
   // each have 1.
   EXPECT_EQ(p.Count("/"), 1);
   EXPECT_EQ(p.Count("/vm/#"), 1);

   bool found;
   // vm has no child "#5", so the walk takes "#" for that component and goes on to its child
   // state.
   EXPECT_EQ(HstAA_Lookup(p.tree, "/vm/#5/state", &found), state);
   EXPECT_TRUE(found);
   EXPECT_EQ(p.Node("/vm/#5"), nullptr) << "no node for the element";

   struct Case {
      const char *path;
      const char *reached;   // the node returned
      bool found;
   };
   // "/" has no components, so the root itself is found. "##5" falls back to "##" alone, not to
   // "#", which leaves that walk at /vm.
   const Case cases[] = {
      {"/", "/", true},
      {"/vm/#/state", "/vm/#/state", true},
      {"/vm/#5", "/vm/#", true},
      {"/vm/#5/other", "/vm/#", false},
      {"/vm/##5/state", "/vm", false},
      {"/missing/x", "/", false},
      {"/vm/x", "/vm", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(HstAA_Lookup(p.tree, c.path, &found), p.Node(c.reached)) << c.path;
      EXPECT_EQ(found, c.found) << c.path;
   }
}

TEST(HstAA, ElementsFollowTheirPatternAndAreDroppedWhenItServesThemAgain)
{
   PatternTree p;
   // No "#" exists yet, so #5 is made as a plain node and not as a clone.
   ASSERT_NE(HstAA_Add(p.tree, "/vm/#5/other", Y), nullptr);
   ASSERT_NE(HstAA_Add(p.tree, "/vm/#/state", X), nullptr);

   // The registration on the pattern reached the existing element.
   bool found;
   EXPECT_EQ(p.Served("/vm/#5/state", &found), Items({X}));
   EXPECT_EQ(HstAA_Lookup(p.tree, "/vm/#5/state", &found), p.Node("/vm/#5/state"));
   // #5 holds other and the propagated state, which makes 2; with the 1 on "#" that gives 3 at
   // /vm.
   EXPECT_EQ(p.Count("/vm/#5"), 2);
   EXPECT_EQ(p.Count("/vm/#"), 1);
   EXPECT_EQ(p.Count("/vm"), 3);

   // Removing Y deletes the empty node other and leaves #5 with 1, equal to "#". RemoveFrom then
   // takes that 1 off /vm and deletes #5, so /vm goes from 3 to 2 to 1.
   ASSERT_TRUE(HstAA_Remove(p.tree, "/vm/#5/other", Y));
   EXPECT_EQ(p.Node("/vm/#5"), nullptr) << "count 1 equals the pattern's: dropped";
   EXPECT_EQ(p.Count("/vm"), 1);
   EXPECT_EQ(p.Count("/"), 1);
   EXPECT_EQ(HstAA_Lookup(p.tree, "/vm/#5/state", &found), p.Node("/vm/#/state"));
   EXPECT_TRUE(found);
}

TEST(HstAA, ANewElementStartsAsACloneOfItsPattern)
{
   PatternTree p;
   HstAA_Add(p.tree, "/vm/#/state", X);
   // #7 is cloned with state already in it, and the clone's count of 1 is added to /vm before
   // other is added: 1 + 1 + 1 = 3.
   HstAA_Add(p.tree, "/vm/#7/other", Y);
   EXPECT_EQ(p.Children("/vm/#7"), "other,state,");
   bool found;
   EXPECT_EQ(p.Served("/vm/#7/state", &found), Items({X}));
   EXPECT_EQ(p.Count("/vm/#7"), 2);
   EXPECT_EQ(p.Count("/vm"), 3);
   // The clone owns its own copy of the pattern's value.
   EXPECT_NE(HsTree_GetValue(p.tree, p.Node("/vm/#7/state")),
             HsTree_GetValue(p.tree, p.Node("/vm/#/state")));

   // Removing on the pattern removes from the element too.
   ASSERT_TRUE(HstAA_Remove(p.tree, "/vm/#/state", X));
   // The removal runs over the elements first and then the pattern. "#" ends up empty and goes,
   // while #7 stays because other still holds Y.
   EXPECT_EQ(p.Node("/vm/#"), nullptr);
   EXPECT_EQ(p.Node("/vm/#7/state"), nullptr);
   EXPECT_EQ(p.Served("/vm/#7/other", &found), Items({Y}));
   EXPECT_EQ(p.Count("/vm"), 1);

   // Removing what is not there changes nothing.
   ASSERT_TRUE(HstAA_Remove(p.tree, "/vm/#7/other", X));
   // True says only that the path could be split, not that anything was removed.
   ASSERT_TRUE(HstAA_Remove(p.tree, "/nothing/here", X));
   EXPECT_EQ(p.Count("/"), 1);
}

TEST(HstAA, CommandInstancesBesideArrayElementsDoNotHideThem)
{
   // "##" names sort between "#" and "#0": the elements of "#" must still
   // get registrations made on "#", and those of "##" only the ones on "##".
   PatternTree p;
   HstAA_Add(p.tree, "/a/#5/o", Y);
   HstAA_Add(p.tree, "/a/##7/o", Z);
   HstAA_Add(p.tree, "/a/#/s", X);
   HstAA_Add(p.tree, "/a/##/s", W);
   // A registration on "#" has to step over ## and ##7 to get to #5, and one on "##" must pass #5
   // by.
   EXPECT_EQ(p.Children("/a"), "#,##,##7,#5,");
   bool found;
   EXPECT_EQ(p.Served("/a/#5/s", &found), Items({X}));
   EXPECT_EQ(p.Served("/a/##7/s", &found), Items({W}));
   EXPECT_EQ(p.Count("/a/#5"), 2);
   EXPECT_EQ(p.Count("/a/##7"), 2);

   ASSERT_TRUE(HstAA_Remove(p.tree, "/a/#/s", X));
   // #5 itself stays, since it still holds o. With "#" gone there is no pattern left to compare
   // its count with.
   EXPECT_EQ(p.Node("/a/#5/s"), nullptr);
   EXPECT_EQ(p.Served("/a/##7/s", &found), Items({W}));
}

TEST(HstAA, MalformedPathsStopTheProcess)
{
   PatternTree p;
   EXPECT_DEATH(HstAA_Add(p.tree, "//x", X), "ASSERT");
   // The null is never written through: the assertion on the path comes before *found is set.
   EXPECT_DEATH(HstAA_Lookup(p.tree, "//x", nullptr), "ASSERT");
   // Remove checks each pair of neighbouring characters, so a doubled separator is caught in the
   // middle of a path too.
   EXPECT_DEATH(HstAA_Remove(p.tree, "/a//x", X), "ASSERT");
   EXPECT_DEATH(HstAA_Remove(p.tree, "a/x", X), "ASSERT");
   // This tree has none of the three callbacks, which HstAA_Add asserts before it touches the
   // path.
   HsTree *plain = HsTree_AllocOnHeap('/', 0, 1, 1);
   EXPECT_DEATH(HstAA_Add(plain, "/a", X), "ASSERT");
   HsTree_Destroy(plain);
}

/* Checks that every node's count is its own items plus its children's. */
int
CheckCounts(HsTree *t, HsTreeNode *n)
{
   int sum = 0;
   uintptr_t v = HsTree_GetValue(t, n);
   if (v != 0) {
      sum += (int)((Items *)v)->size();
   }
   for (int32_t i = 0; i < HsTree_GetChildCount(t, n); i++) {
      // The recomputed sum is added, not the child's stored count, so a wrong count below cannot
      // make its parent look right.
      sum += CheckCounts(t, HsTree_GetChild(t, n, i));
   }
   EXPECT_EQ(HsTree_GetSubtreeCount(t, n), sum) << "node " << HsTree_GetName(t, n);
   return sum;
}

/* Whether a registration at `reg` applies to the concrete path `path`. */
bool
Serves(const std::vector<std::string> &reg, const std::vector<std::string> &path)
{
   // A registration covers its own depth only: one at /vm/# says nothing about /vm/#1/state.
   if (reg.size() != path.size()) {
      return false;
   }
   for (size_t i = 0; i < reg.size(); i++) {
      const std::string &r = reg[i], &c = path[i];
      // "#" and "##" are patterns themselves, not elements; "#1" belongs to "#" and "##3" to "##".
      bool element = c.size() > 1 && c[0] == '#' && c != "##";
      std::string pattern = !element ? "" : c[1] == '#' ? "##" : "#";
      // Each component must be equal or be the element's pattern, so /vm/#/state serves
      // /vm/#1/state but not /vm/##3/state, and /vm/#1 does not serve /vm/#.
      if (r != c && !(element && r == pattern)) {
         return false;
      }
   }
   return true;
}

std::string
Join(const std::vector<std::string> &parts)
{
   std::string out;
   for (const std::string &p : parts) {
      out += "/" + p;
   }
   return out.empty() ? "/" : out;
}

TEST(HstAA, RandomRegistrationsServeExactlyTheMatchingPaths)
{
   const std::vector<std::string> middles = {"#", "#1", "#2", "##", "##3", "cfg"};
   const std::vector<std::string> leaves = {"state", "other"};
   std::vector<std::vector<std::string>> regPaths, probes;
   for (const std::string &m : middles) {
      regPaths.push_back({"vm", m});
      for (const std::string &l : leaves) {
         regPaths.push_back({"vm", m, l});
      }
   }
   // #9 and ##8 are not among the registered names, so they never get a node and have to be
   // answered through their patterns.
   for (const char *m : {"#", "#1", "#2", "#9", "##", "##3", "##8", "cfg"}) {
      probes.push_back({"vm", m});
      for (const std::string &l : leaves) {
         probes.push_back({"vm", std::string(m), l});
      }
   }

   // The fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
   std::mt19937 rng(4242);
   PatternTree p;
   std::multimap<uintptr_t, size_t> registered;   // item -> index into regPaths
   // Each add takes a new number, so AddItem never meets a duplicate and every HstAA_Add is
   // expected to succeed.
   uintptr_t nextItem = 1;
   for (int step = 0; step < 1500; step++) {
      // Three steps in five add, so the set of registrations tends to grow, by about 300 over 1500
      // steps.
      if (registered.empty() || rng() % 5 < 3) {
         size_t r = rng() % regPaths.size();
         uintptr_t item = nextItem++;
         ASSERT_NE(HstAA_Add(p.tree, Join(regPaths[r]).c_str(), item), nullptr);
         registered.emplace(item, r);
      } else {
         auto it = registered.begin();
         std::advance(it, rng() % registered.size());
         ASSERT_TRUE(HstAA_Remove(p.tree, Join(regPaths[it->second]).c_str(), it->first));
         registered.erase(it);
      }
      // The full check compares 24 probes with every registration, so it runs on one step in ten,
      // starting with step 0.
      if (step % 10 != 0) {
         continue;
      }
      CheckCounts(p.tree, HsTree_GetRoot(p.tree));
      for (const auto &probe : probes) {
         Items expected;
         // The expected answer is worked out from the list alone, without the tree. A path that is
         // not found yields an empty set, which matches no registration applying.
         for (const auto &[item, r] : registered) {
            if (Serves(regPaths[r], probe)) {
               expected.insert(item);
            }
         }
         bool found;
         ASSERT_EQ(p.Served(Join(probe).c_str(), &found), expected)
            << Join(probe) << " at step " << step;
      }
   }
   // Items go out oldest first, which mixes removals on patterns with removals on their elements.
   while (!registered.empty()) {
      auto it = registered.begin();
      ASSERT_TRUE(HstAA_Remove(p.tree, Join(regPaths[it->second]).c_str(), it->first));
      registered.erase(it);
   }
   // The 1 is the root, which is never deleted.
   EXPECT_EQ(HsTree_GetNodeCount(p.tree), 1) << "every node went with its last item";
}

} // namespace
