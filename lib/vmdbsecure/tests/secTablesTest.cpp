/*
 * The path-rights table and the lookup table: deepest-prefix lookups on
 * component boundaries, case, iteration across removals, index reuse, and
 * a table that still works when its memory is seen at another address.
 */

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "secTables.h"

namespace {

// Exercises both tables through their calls and, in places, their stored fields. The path fixture
// starts each case from a heap-backed table of capacity 1, so a second insert already makes the
// array grow, and its Find helper checks that the reported prefix length equals that of the entry
// found. The lookup-table cases cover index reuse, gaps and the assertions on misuse. The last
// case builds a path table inside a fixed memory region, copies the region and reads the copy
// through a second allocator.
class PathInfoTableTest : public ::testing::Test {
protected:
   MemAllocator alloc;
   PathInfoTable table;

   void SetUp() override
   {
      MemAlloc_InitHeap(&alloc);
      PathInfoTable_Init(&table, 1, &alloc);   // grows from the smallest capacity
   }
   void TearDown() override { PathInfoTable_Destroy(&table, &alloc); }

   /* The path of the entry found for `path`, or "-". */
   std::string Find(const char *path)
   {
      int32_t len = -1, index = -1;
      PathInfoEntry *e = PathInfoTable_Lookup(&table, path, &len, &index, &alloc);
      if (e == nullptr) {
         return "-";
      }
      std::string p = PathInfoTable_EntryPath(e, &alloc);
      // An entry matches whole or not at all, so for "/Access/x" the length is 8, that of
      // "/access/".
      EXPECT_EQ((int32_t)p.size(), len) << path;
      return p;
   }
};

TEST_F(PathInfoTableTest, DeepestPrefixOnComponentBoundaries)
{
   // The depths are 0, 4, 11, 2, 2, 2 and 3, so the inserts land behind, between and inside
   // existing runs.
   const char *const entries[] = {
      "",
      "/host2/#/util/",
      "/host2/#/util/vm/cmd/##/op/createVM/in/file/",
      "/access/",
      "/vm/#1",
      "/vm/#10",
      "/stats/vm/1",
   };
   uint32_t v = 1;
   for (const char *e : entries) {
      ASSERT_GE(PathInfoTable_Insert(&table, e, v++, &alloc), 0) << e;
   }

   struct Case {
      const char *path;
      const char *found;
   } const cases[] = {
      {"/host2/#/util/vm/cmd/##/op/createVM/in/file/x/", "/host2/#/util/vm/cmd/##/op/createVM/in/file/"},
      {"/host2/#/util/vm/cmd/##/op/createVM/in/file/", "/host2/#/util/vm/cmd/##/op/createVM/in/file/"},
      {"/host2/#/util/disk/", "/host2/#/util/"},
      {"/Access/x", "/access/"},
      {"/ACCESS/", "/access/"},
      {"/vm/#1/", "/vm/#1"},
      {"/vm/#1/cfg/", "/vm/#1"},
      {"/vm/#10/", "/vm/#10"},
      {"/vm/#100/", ""},            // neither "/vm/#1" nor "/vm/#10" covers it
      {"/stats/vm/11/", ""},
      {"/stats/vm/1/", "/stats/vm/1"},
      {"/accessory/", ""},
      {"/", ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.found, Find(c.path)) << c.path;
   }
}

TEST_F(PathInfoTableTest, EmptyTableAndMissingRoot)
{
   EXPECT_EQ("-", Find("/a/"));
   ASSERT_GE(PathInfoTable_Insert(&table, "/a/b/", 1, &alloc), 0);
   EXPECT_EQ("-", Find("/a/"));
   // The depth 3 run is searched for "/x/y/z" and "/x/y/", and without a "" entry nothing catches
   // the miss.
   EXPECT_EQ("-", Find("/x/y/z/"));
   EXPECT_EQ("/a/b/", Find("/a/b/c/"));
}

TEST_F(PathInfoTableTest, RunsStayOrderedAndDuplicatesAreRefused)
{
   for (const char *p : {"/b/", "/a/x/", "/C/", "/a/", "/a/y/", "/b/x/"}) {
      ASSERT_GE(PathInfoTable_Insert(&table, p, 1, &alloc), 0) << p;
   }
   // Equals "/C/" when case is ignored, so it is refused and the count stays at 6.
   EXPECT_EQ(-1, PathInfoTable_Insert(&table, "/c/", 2, &alloc));
   EXPECT_EQ(6, table.count);

   std::vector<std::string> order;
   std::vector<std::pair<uint32_t, uint32_t>> rankRun;
   PathInfoTable_IterStart(&table);
   int32_t i;
   while (PathInfoEntry *e = PathInfoTable_IterNext(&table, &i, &alloc)) {
      order.push_back(PathInfoTable_EntryPath(e, &alloc));
      rankRun.push_back({e->rank, e->runLength});
   }
   // Slash count decides before the name, so "/b/" comes ahead of "/a/x/". "/C/" keeps the case it
   // was inserted with.
   EXPECT_EQ((std::vector<std::string>{"/a/", "/b/", "/C/", "/a/x/", "/a/y/", "/b/x/"}), order);
   EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 3}, {1, 3}, {2, 3}, {0, 3}, {1, 3},
                                                          {2, 3}}),
             rankRun);

   PathInfoTable_Remove(&table, 1, &alloc);   // "/b/"
   EXPECT_EQ("-", Find("/b/z/"));
   EXPECT_EQ("/b/x/", Find("/b/x/q/"));
   // Slot 1 now holds "/C/", whose run shrank from 3 to 2 and whose rank fell from 2 to 1.
   EXPECT_EQ(2u, ((PathInfoEntry *)MemAlloc_ToPtr(&alloc, table.entries))[1].runLength);
   EXPECT_EQ(1u, ((PathInfoEntry *)MemAlloc_ToPtr(&alloc, table.entries))[1].rank);
}

TEST_F(PathInfoTableTest, IterationSurvivesRemovalBeforeTheCursor)
{
   for (const char *p : {"/a/", "/b/", "/c/", "/d/", "/e/"}) {
      ASSERT_GE(PathInfoTable_Insert(&table, p, 1, &alloc), 0);
   }
   PathInfoTable_IterStart(&table);
   int32_t i;
   for (int k = 0; k < 4; k++) {
      ASSERT_NE(nullptr, PathInfoTable_IterNext(&table, &i, &alloc));
   }
   // The cursor stands at 4 and falls to 3, the slot "/e/" moves into. Left at 4, it would equal
   // the new count and end the iteration early.
   PathInfoTable_Remove(&table, 2, &alloc);
   PathInfoEntry *e = PathInfoTable_IterNext(&table, &i, &alloc);
   ASSERT_NE(nullptr, e);
   EXPECT_STREQ("/e/", PathInfoTable_EntryPath(e, &alloc));
   EXPECT_EQ(nullptr, PathInfoTable_IterNext(&table, &i, &alloc));
   EXPECT_EQ(-1, i);
}

TEST(LookupTableTest, LowestFreeIndexPutAndIteration)
{
   MemAllocator alloc;
   MemAlloc_InitHeap(&alloc);
   LookupTable t;
   LookupTable_Init(&t, 1, &alloc);
   for (uint32_t v = 10; v < 15; v++) {
      EXPECT_EQ((int32_t)(v - 10), LookupTable_Add(&t, v, &alloc));
   }
   LookupTable_Remove(&t, 1, &alloc);
   LookupTable_Remove(&t, 3, &alloc);
   EXPECT_FALSE(LookupTable_Contains(&t, 1, &alloc));
   // Indexes 1 and 3 are free; the lower one is taken.
   EXPECT_EQ(1, LookupTable_Add(&t, 99, &alloc));
   EXPECT_EQ(99u, LookupTable_Get(&t, 1, &alloc));
   EXPECT_EQ(5, LookupTable_Size(&t));

   LookupTable_Put(&t, 40, 7, &alloc);
   EXPECT_EQ(41, LookupTable_Size(&t));
   EXPECT_TRUE(LookupTable_Contains(&t, 40, &alloc));
   EXPECT_FALSE(LookupTable_Contains(&t, 41, &alloc));
   EXPECT_FALSE(LookupTable_Contains(&t, -1, &alloc));
   // Index 3 is still free, so it is used before the gap that Put left from 5 to 39.
   EXPECT_EQ(3, LookupTable_Add(&t, 5, &alloc));

   std::vector<int32_t> seen;
   LookupTable_IterStart(&t);
   int32_t i;
   uint32_t v;
   while (LookupTable_IterNext(&t, &i, &v, &alloc)) {
      seen.push_back(i);
   }
   EXPECT_EQ(-1, i);
   EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 40}), seen);
   LookupTable_Destroy(&t, &alloc);
}

TEST(LookupTableTest, CallerErrorsStop)
{
   MemAllocator alloc;
   MemAlloc_InitHeap(&alloc);
   LookupTable t;
   LookupTable_Init(&t, 2, &alloc);
   LookupTable_Add(&t, 1, &alloc);
   // EXPECT_DEATH runs its statement in a child process, so t is unchanged for the next line.
   // Index 1 lies within the capacity of 2 but not below the size of 1.
   EXPECT_DEATH(LookupTable_Get(&t, 1, &alloc), "ASSERT");
   EXPECT_DEATH(LookupTable_Put(&t, 0, 2, &alloc), "ASSERT");
   EXPECT_DEATH(LookupTable_Init(&t, 0, &alloc), "ASSERT");
   LookupTable_Destroy(&t, &alloc);
}

/* Only offsets are stored: a copy of the region at another address reads
 * the same. */
TEST(SecTablesRegionTest, WorksAtAnotherAddress)
{
   static char region1[1 << 16] __attribute__((aligned(8)));
   static char region2[1 << 16] __attribute__((aligned(8)));
   MemAllocator a;
   ASSERT_TRUE(MemAlloc_InitRegion(&a, region1, sizeof region1, nullptr));
   // The table header is placed in the region too, so the copy carries it along with its entries
   // and paths.
   auto *t = (PathInfoTable *)a.zalloc(&a, 1, sizeof(PathInfoTable));
   PathInfoTable_Init(t, 4, &a);
   PathInfoTable_Insert(t, "/vm/#1", 5, &a);
   PathInfoTable_Insert(t, "", 6, &a);
   MemOffset off = MemAlloc_ToOffset(&a, t);

   memcpy(region2, region1, sizeof region1);
   MemAllocator b;
   ASSERT_TRUE(MemAlloc_InitRegion(&b, region2, 0, nullptr));
   auto *t2 = (PathInfoTable *)MemAlloc_ToPtr(&b, off);
   PathInfoEntry *e = PathInfoTable_Lookup(t2, "/vm/#1/x/", nullptr, nullptr, &b);
   ASSERT_NE(nullptr, e);
   EXPECT_EQ(5u, e->value);
   // With the first region wiped, a lookup that still followed an address into it would find only
   // zeros instead of the "" entry and its value 6.
   memset(region1, 0, sizeof region1);
   e = PathInfoTable_Lookup(t2, "/other/", nullptr, nullptr, &b);
   ASSERT_NE(nullptr, e);
   EXPECT_EQ(6u, e->value);
}

}  // namespace
