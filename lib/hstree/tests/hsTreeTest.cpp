/*
 * The string tree: path walks, children, deletion and cloning with value
 * release, and a tree in a region file shared by two processes.
 */

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "hsTree.h"

namespace {

/* Names of the node's children in order, "a,b,". */
std::string
ChildNames(const HsTree *t, const HsTreeNode *n)
{
   std::string out;
   // Names are read in stored order, and an empty name shows up as a bare comma: children "" and
   // "b" give ",b,".
   for (int32_t i = 0; i < HsTree_GetChildCount(t, n); i++) {
      out += HsTree_GetName(t, HsTree_GetChild(t, n, i));
      out += ",";
   }
   return out;
}

// Tests read this before building a tree and again after destroying it, and compare the two, so
// blocks held elsewhere do not matter.
size_t
HeapBlocks()
{
   size_t blocks, bytes;
   MemAlloc_HeapUsage(&blocks, &bytes);
   return blocks;
}

TEST(HsTree, InsertWalksThePathCreatingNodesWithTheDefault)
{
   // With a nonzero default, a node made along the way can be told from one that was merely
   // zeroed.
   HsTree *t = HsTree_AllocOnHeap('/', 7, 2, 2);
   HsTreeNode *root = HsTree_GetRoot(t);
   EXPECT_STREQ(HsTree_GetName(t, root), "");
   EXPECT_EQ(HsTree_GetValue(t, root), 7u);
   EXPECT_EQ(HsTree_GetParent(t, root), nullptr);
   EXPECT_EQ(HsTree_GetNodeCount(t), 1);

   // The trailing separator adds no component: the walk makes a and b, which with the root gives 3
   // nodes.
   HsTreeNode *b = HsTree_Insert(t, "/a/b/", 42);
   ASSERT_NE(b, nullptr);
   HsTreeNode *a = HsTree_GetParent(t, b);
   EXPECT_STREQ(HsTree_GetName(t, a), "a");
   EXPECT_STREQ(HsTree_GetName(t, b), "b");
   EXPECT_EQ(HsTree_GetValue(t, a), 7u);
   EXPECT_EQ(HsTree_GetValue(t, b), 42u);
   EXPECT_EQ(HsTree_GetParent(t, a), root);
   EXPECT_EQ(HsTree_GetNodeCount(t), 3);

   // A second insert on the same path only replaces the value.
   EXPECT_EQ(HsTree_Insert(t, "/a/b", 43), b);
   EXPECT_EQ(HsTree_GetValue(t, b), 43u);
   EXPECT_EQ(HsTree_GetNodeCount(t), 3);

   struct Case {
      const char *path;
      HsTreeNode *expected;
   };
   const Case lookups[] = {
      {"/", root}, {"/a", a}, {"/a/", a}, {"/a/b", b}, {"/a/b/", b},
      {"/a/x", nullptr}, {"/b", nullptr}, {"/a/b/c", nullptr}, {"/A", nullptr},
   };
   // A miss gives null, not the deepest node reached as HstAA_Lookup returns. "/A" misses because
   // names compare by case.
   for (const Case &c : lookups) {
      EXPECT_EQ(HsTree_Lookup(t, c.path), c.expected) << c.path;
   }

   // Doubled separators name children called "".
   HsTreeNode *inner = HsTree_Insert(t, "/a//c", 1);
   ASSERT_NE(inner, nullptr);
   // "/a//c" splits into "a", "" and "c", and the empty name sorts ahead of "b".
   EXPECT_EQ(ChildNames(t, a), ",b,");
   EXPECT_EQ(HsTree_Lookup(t, "/a//c"), inner);
   // After the leading separator there is one empty piece, and the second separator ends the walk,
   // so this makes a single child "" of the root.
   HsTreeNode *empty = HsTree_Insert(t, "//", 2);
   EXPECT_STREQ(HsTree_GetName(t, empty), "");
   EXPECT_EQ(HsTree_GetParent(t, empty), root);
   EXPECT_EQ(ChildNames(t, root), ",a,");
   HsTree_Destroy(t);
}

TEST(HsTree, OtherSeparatorsWork)
{
   HsTree *t = HsTree_AllocOnHeap('.', 0, 1, 1);
   HsTreeNode *n = HsTree_Insert(t, ".msg.panic.title", 5);
   EXPECT_EQ(HsTree_Lookup(t, ".msg.panic.title"), n);
   // "/" is an ordinary character in this tree: the path is the one component "msg/panic", and the
   // root has no such child.
   EXPECT_EQ(HsTree_Lookup(t, ".msg/panic"), nullptr);
   EXPECT_EQ(ChildNames(t, HsTree_GetRoot(t)), "msg,");
   HsTree_Destroy(t);
}

TEST(HsTree, ChildrenStayInNameOrderAndDuplicatesAreAllowed)
{
   HsTree *t = HsTree_AllocOnHeap('/', 0, 1, 1);
   HsTreeNode *root = HsTree_GetRoot(t);
   // HsTree_AddChild makes a node even when the name is taken, unlike HsTree_Insert, which reuses
   // the one it finds. Hence two nodes called "c".
   for (const char *name : {"m", "c", "x", "c", "a"}) {
      ASSERT_NE(HsTree_AddChild(t, root, name, 0), nullptr);
   }
   EXPECT_EQ(ChildNames(t, root), "a,c,c,m,x,");
   EXPECT_STREQ(HsTree_GetName(t, HsTree_FindChild(t, root, "x")), "x");
   EXPECT_EQ(HsTree_FindChild(t, root, "b"), nullptr);
   // Five children have indexes 0 to 4; one past the end gives null.
   EXPECT_EQ(HsTree_GetChild(t, root, 5), nullptr);
   EXPECT_EQ(HsTree_GetChildCount(t, HsTree_FindChild(t, root, "a")), 0);

   // Deleting one of two equal names removes that node, not its twin.
   HsTreeNode *second = HsTree_GetChild(t, root, 2);
   // The second "c" gets a child so that the twins can be told apart: the survivor must have none.
   HsTree_AddChild(t, second, "kid", 0);
   HsTree_DeleteNode(t, second);
   EXPECT_EQ(ChildNames(t, root), "a,c,m,x,");
   EXPECT_EQ(HsTree_GetChildCount(t, HsTree_GetChild(t, root, 1)), 0);

   // A renamed node keeps its place and can still be deleted.
   HsTreeNode *m = HsTree_FindChild(t, root, "m");
   ASSERT_TRUE(HsTree_SetName(t, m, "b"));
   EXPECT_STREQ(HsTree_GetName(t, m), "b");
   // The list now reads a, c, b, x. Renaming does not sort it again, so the deletion below has to
   // cope with a name out of order.
   EXPECT_EQ(HsTree_GetChild(t, root, 2), m);
   HsTree_DeleteNode(t, m);
   EXPECT_EQ(ChildNames(t, root), "a,c,x,");
   EXPECT_EQ(HsTree_GetNodeCount(t), 4);
   HsTree_Destroy(t);
}

/* Values are heap strings; the free function records what it releases. */
std::vector<std::string> gFreed;
// The text is copied into gFreed before the free, since the pointer may not be read afterwards.
void FreeString(void *v)
{
   gFreed.push_back((char *)v);
   free(v);
}
// Once stored in a tree that has FreeString set, the string belongs to the tree and the test must
// not free it.
uintptr_t Str(const char *s) { return (uintptr_t)strdup(s); }
// Refuses one particular string, without writing *out, so a test can make a clone fail at a chosen
// node.
bool CopyString(HsTree *, uintptr_t v, uintptr_t *out)
{
   if (strcmp((const char *)v, "uncopyable") == 0) {
      return false;
   }
   *out = Str((const char *)v);
   return true;
}

TEST(HsTree, DeletionAndDestructionReleaseValuesButNotTheSharedDefault)
{
   size_t before = HeapBlocks();
   // gFreed is shared by the tests, so it is emptied before its contents are compared.
   gFreed.clear();
   HsTree *t = HsTree_AllocOnHeap('/', 0, 2, 2);
   HsTree_SetFreeFn(t, FreeString);
   HsTree_Insert(t, "/a/b", Str("ab"));
   HsTree_Insert(t, "/a/c", Str("ac"));
   HsTree_Insert(t, "/d", Str("d"));
   HsTree_SetValue(t, HsTree_GetRoot(t), Str("root"));
   EXPECT_EQ(HsTree_GetNodeCount(t), 5);

   HsTree_DeleteNode(t, HsTree_Lookup(t, "/a"));   // a holds the default: not freed
   EXPECT_EQ(gFreed, std::vector<std::string>({"ab", "ac"}));
   EXPECT_EQ(HsTree_GetNodeCount(t), 2);
   EXPECT_EQ(HsTree_Lookup(t, "/a/b"), nullptr);

   HsTree_Destroy(t);
   // Children go before their parent: d is released ahead of the root's own value.
   EXPECT_EQ(gFreed, std::vector<std::string>({"ab", "ac", "d", "root"}));
   EXPECT_EQ(HeapBlocks(), before);
   HsTree_Destroy(nullptr);
}

TEST(HsTree, CloneCopiesValuesAndCountsOrLeavesNothingBehind)
{
   size_t before = HeapBlocks();
   gFreed.clear();
   HsTree *t = HsTree_AllocOnHeap('/', 0, 2, 2);
   HsTree_SetFreeFn(t, FreeString);
   HsTreeNode *src = HsTree_Insert(t, "/src", Str("top"));
   HsTree_Insert(t, "/src/x/y", Str("xy"));
   HsTree_Insert(t, "/src/z", Str("z"));
   // The 3 is added to y and carried up through its ancestors to the root.
   HsTree_AddSubtreeCount(t, HsTree_Lookup(t, "/src/x/y"), 3);
   EXPECT_EQ(HsTree_GetSubtreeCount(t, HsTree_GetRoot(t)), 3);
   HsTree_AddSubtreeCount(t, src, 0);
   EXPECT_EQ(HsTree_GetSubtreeCount(t, src), 3);

   HsTreeNode *dst = HsTree_Insert(t, "/dst", 0);
   // CopyString must not be handed x's value: that is the default 0, and strcmp on a null pointer
   // is undefined.
   HsTreeNode *copy = HsTree_CloneSubtree(t, src, CopyString, "copy", dst);
   ASSERT_NE(copy, nullptr);
   EXPECT_EQ(HsTree_GetParent(t, copy), dst);
   EXPECT_STREQ((const char *)HsTree_GetValue(t, HsTree_Lookup(t, "/dst/copy")), "top");
   HsTreeNode *y = HsTree_Lookup(t, "/dst/copy/x/y");
   ASSERT_NE(y, nullptr);
   EXPECT_STREQ((const char *)HsTree_GetValue(t, y), "xy");
   EXPECT_NE(HsTree_GetValue(t, y), HsTree_GetValue(t, HsTree_Lookup(t, "/src/x/y")));
   EXPECT_EQ(HsTree_GetValue(t, HsTree_Lookup(t, "/dst/copy/x")), 0u) << "default shared";
   EXPECT_EQ(HsTree_GetSubtreeCount(t, copy), 3);
   EXPECT_EQ(HsTree_GetSubtreeCount(t, y), 3);
   // AddFrom follows this rule: it adds child->count to the parent right after a successful clone.
   EXPECT_EQ(HsTree_GetSubtreeCount(t, dst), 0) << "the clone's count is the caller's to add";
   // The root, src and dst make 3, x, y and z under src 3 more, and copy with its own x, y and z
   // another 4.
   EXPECT_EQ(HsTree_GetNodeCount(t), 10);

   // Without a new name the clone keeps the source's.
   EXPECT_NE(HsTree_CloneSubtree(t, HsTree_Lookup(t, "/src/z"), CopyString, nullptr, dst), nullptr);
   EXPECT_EQ(ChildNames(t, dst), "copy,z,");

   // A copy failing deep inside: nothing stays, and what was copied is freed.
   HsTree_Insert(t, "/src/z/w", Str("uncopyable"));
   // Counted once the uncopyable node is in place, so a difference later can come only from the
   // failed clone.
   int32_t nodes = HsTree_GetNodeCount(t);
   gFreed.clear();
   EXPECT_EQ(HsTree_CloneSubtree(t, src, CopyString, "bad", dst), nullptr);
   EXPECT_EQ(HsTree_GetNodeCount(t), nodes);
   EXPECT_EQ(ChildNames(t, dst), "copy,z,");
   EXPECT_EQ(gFreed.size(), 3u) << "top, xy and z copies released";

   HsTree_Destroy(t);
   EXPECT_EQ(HeapBlocks(), before);
}

TEST(HsTree, BrokenPreconditionsStopTheProcess)
{
   HsTree *t = HsTree_AllocOnHeap('/', 0, 1, 1);
   // EXPECT_DEATH runs its statement in a child process, so t is still intact here for the lines
   // that follow and for the final destroy.
   EXPECT_DEATH(HsTree_Insert(t, "a/b", 1), "ASSERT");
   EXPECT_DEATH(HsTree_Lookup(t, "a"), "ASSERT");
   EXPECT_DEATH(HsTree_DeleteNode(t, HsTree_GetRoot(t)), "ASSERT");
   EXPECT_DEATH(HsTree_Create(t, '/', 0, 1, 1), "ASSERT");
   EXPECT_DEATH(HsTree_AllocOnHeap('/', 0, 0, 1), "ASSERT");
   EXPECT_DEATH(HsTree_AllocOnHeap('/', 0, 1, 0), "ASSERT");
   HsTree_Destroy(t);
}

TEST(HsTree, ATreeInARegionFileServesAProcessMappingItElsewhere)
{
   char path[] = "/tmp/hsTreeTest.XXXXXX";
   // mkstemp writes the chosen name over the X's, so path has to be a writable array; unlink uses
   // the result at the end.
   int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   const size_t size = 64 * 1024;
   // The new file is empty, and touching a mapped page past the end of its file raises SIGBUS, so
   // it is grown first.
   ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
   char *map = (char *)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   ASSERT_NE(map, MAP_FAILED);

   // The region starts after one word that keeps the tree's body offset.
   MemAllocator rec;
   ASSERT_TRUE(MemAlloc_InitRegion(&rec, map + 16, size - 16, nullptr));
   HsTree tree;
   memset(&tree, 0, sizeof tree);
   tree.alloc = rec;
   ASSERT_TRUE(HsTree_Create(&tree, '/', 0, 2, 2));
   HsTree_Insert(&tree, "/vm/#1/state", 11);
   HsTree_Insert(&tree, "/vm/#2/state", 12);
   HsTree_Insert(&tree, "/host/name", 13);
   // An offset rather than a pointer is handed over, because the other process has the region at a
   // different address.
   MemOffset body = HsTree_BodyOffset(&tree);
   memcpy(map, &body, sizeof body);

   ChildResult res = RunInChild([&] {
      // The old mapping is still in place here, so the kernel has to pick another address.
      // Unmapping first could give the same one back.
      char *mine = (char *)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mine == MAP_FAILED || mine == map) {
         _exit(2);
      }
      // With the old range gone, an absolute pointer stored in the tree would no longer reach the
      // data by luck.
      munmap(map, size);
      MemAllocator r;
      // Size 0 takes up the region as it stands: the parent's tree must still be there for
      // HsTree_Attach.
      MemAlloc_InitRegion(&r, mine + 16, 0, nullptr);
      MemOffset off;
      memcpy(&off, mine, sizeof off);
      HsTree t;
      HsTree_Attach(&t, &r, off);
      HsTreeNode *n = HsTree_Lookup(&t, "/vm/#2/state");
      // Eight nodes: the root, vm, #1 and #2 with a state each, host and name.
      if (n == nullptr || HsTree_GetValue(&t, n) != 12 || HsTree_GetNodeCount(&t) != 8) {
         _exit(3);
      }
      HsTree_Insert(&t, "/vm/#3/state", 14);
      _exit(0);
   });
   ASSERT_TRUE(res.exited);
   ASSERT_EQ(res.status, 0) << res.err;

   // The parent's record needs no new attach: the child's node lives in the shared region and is
   // reached through the same body.
   HsTreeNode *added = HsTree_Lookup(&tree, "/vm/#3/state");
   ASSERT_NE(added, nullptr);
   EXPECT_EQ(HsTree_GetValue(&tree, added), 14u);
   EXPECT_EQ(ChildNames(&tree, HsTree_Lookup(&tree, "/vm")), "#1,#2,#3,");
   HsTree_Destroy(&tree);
   uint32_t firstBlock;
   // The first 16 skips the space before the region, the second the start of the region itself, so
   // the expected value is 65536 - 32 = 65504.
   memcpy(&firstBlock, map + 16 + 16, 4);
   EXPECT_EQ(firstBlock, size - 32) << "every node went back to the region";

   munmap(map, size);
   close(fd);
   unlink(path);
}

} // namespace
