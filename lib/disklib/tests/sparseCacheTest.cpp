/*
 * sparseCacheTest.cpp --
 *
 *    The block cache (shared zero block, copy on write, pins), the
 *    grain-table cache (lookups, waiters, a failed read) and the
 *    directory cache of a sparse extent.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

#include "aiomgrFault.h"
#include "diskLibSparse.h"
#include "fileIO.h"

namespace {

// Grains of 8 sectors and 128 entries per table make one table cover 1024 sectors, so a capacity
// of 4096 sectors gives the tests tables 0 to 3. The EXPECT records a refused geometry but does
// not stop the caller, which still gets `g` back.
SparseGeometry
Geometry(uint64_t capacity)
{
   SparseGeometry g;
   EXPECT_TRUE(SparseGeometry_Init(&g, capacity, 8, 128, false));
   return g;
}

/* A read that completes at once and leaves the zero-filled block as it is. */
void *
ReadNothing(void *, void *block)
{
   return block;
}

/* Loads table `i` as a read request does, with `fill` as the table's contents. */
void
LoadTable(GTCache *c, uint32_t i, const std::vector<uint32_t> &fill, bool forRead)
{
   uint32_t *gt = static_cast<uint32_t *>(GTCache_Load(c, i, ReadNothing, NULL));
   // The pin is held over the time the entries are filled and dropped before the table becomes
   // valid, as a request with its read in flight would do.
   GTCache_Pin(c, i);
   GTCache_ClearValid(c, i);
   // The loop sets only the entries `fill` has and the rest keep the zeros of the fresh block, so
   // an empty `fill` makes an all-zero table.
   for (size_t k = 0; k < fill.size(); k++) {
      gt[k] = fill[k];
   }
   GTCache_Unpin(c, i);
   // Valid is set only after the last entry is in place: until then a lookup answers LOADING, so
   // nobody can act on a half-filled table.
   GTCache_SetValid(c, i);
   if (forRead) {
      // This may replace the slot's block with the shared zero block, so it has to come after the
      // last use of `gt`. A table with a non-zero entry keeps its own block.
      GTCache_ReleaseIfZero(c, i);
   }
}

// Walks slots from absent to loaded, shared, private again and pinned. The pointers `a` and `b`
// serve only for the checks before the release; afterwards the blocks are fetched again with
// GCache_Get, because the release swaps them.
TEST(GCache, ZeroBlocksAreSharedAndCopiedOnWrite)
{
   GCacheParams p = {0, 3, 4096};
   GCache *c = GCache_Create(&p);
   EXPECT_FALSE(GCache_IsPresent(c, 0));
   EXPECT_EQ(nullptr, GCache_Get(c, 0));
   void *a = GCache_Load(c, 0, NULL, NULL);
   void *b = GCache_Load(c, 1, NULL, NULL);
   uint8_t *other = static_cast<uint8_t *>(GCache_Load(c, 2, NULL, NULL));
   EXPECT_EQ(0u, (uintptr_t)a % 4096);
   EXPECT_NE(a, b);
   // The non-zero byte lies well inside the block, so a zero test that looked only at its start
   // would wrongly share slot 2.
   other[100] = 7;
   GCache_ReleaseIfZero(c, 0);
   GCache_ReleaseIfZero(c, 1);
   GCache_ReleaseIfZero(c, 2);
   void *shared = GCache_Get(c, 0);
   EXPECT_EQ(shared, GCache_Get(c, 1)) << "two zero blocks are one";
   EXPECT_EQ(other, GCache_Get(c, 2)) << "a block holding data stays private";
   EXPECT_TRUE(GCache_IsPresent(c, 0));

   // Slot 0 is on the shared block here, so asking for a writable one must first give it a copy of
   // its own. Slot 1 still reads zeros after the write to `w`, and a second request returns `w`
   // without another copy.
   uint8_t *w = static_cast<uint8_t *>(GCache_GetWritable(c, 0));
   EXPECT_NE(shared, w);
   w[0] = 1;
   EXPECT_EQ(0, static_cast<uint8_t *>(GCache_Get(c, 1))[0]) << "the shared block is untouched";
   EXPECT_EQ(w, GCache_GetWritable(c, 0)) << "a private block is returned as it is";

   // Pins are counted, and Pin and Unpin return the new count: 1, 2, then 1, 0. The slot stays
   // pinned until the count is back at 0, which it must be before GCache_Destroy; the death test
   // below shows a destroy with a pin stopping.
   EXPECT_EQ(1, GCache_Pin(c, 2));
   EXPECT_EQ(2, GCache_Pin(c, 2));
   EXPECT_TRUE(GCache_IsPinned(c, 2));
   EXPECT_EQ(1, GCache_Unpin(c, 2));
   EXPECT_EQ(0, GCache_Unpin(c, 2));
   EXPECT_FALSE(GCache_IsPinned(c, 2));
   GCache_Destroy(c);
}

TEST(GCacheDeathTest, BrokenPreconditionsStop)
{
   // In this style the child process runs the test binary again from the start instead of going on
   // from a fork, so the cases do not depend on threads the parent may have.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // Two slots make 1 the last legal index, so the index 2 used below is the first one out of
   // range.
   GCacheParams p = {0, 2, 512};
   const struct {
      const char *name;
      void (*run)(GCache *);
   } cases[] = {
      {"load a present slot", [](GCache *c) { GCache_Load(c, 0, NULL, NULL); GCache_Load(c, 0, NULL, NULL); }},
      {"unpin an unpinned slot", [](GCache *c) { GCache_Unpin(c, 1); }},
      {"destroy with a pin", [](GCache *c) { GCache_Pin(c, 1); GCache_Destroy(c); }},
      {"index out of range", [](GCache *c) { GCache_Get(c, 2); }},
   };
   for (const auto &k : cases) {
      SCOPED_TRACE(k.name);
      // The cache is created inside the statement, so it exists only in the child that dies and
      // the parent has nothing to destroy. The child's error output has to contain ASSERT; ending
      // for some other reason does not pass.
      EXPECT_DEATH(
         {
            GCache *c = GCache_Create(&p);
            k.run(c);
         },
         "ASSERT");
   }
}

TEST(GTCache, LookupAndSharedZeroTables)
{
   SparseGeometry g = Geometry(8 * 128 * 4);   /* four tables */
   GTCache *c = GTCache_Create(&g);
   uint32_t state = 99;
   EXPECT_EQ(GTCACHE_LOOKUP_ABSENT, GTCache_Lookup(c, 0, &state));

   // Table 0 holds the three kinds of entry: 1 marks a zeroed grain, 4096 is the start sector of
   // an allocated one, and the 0 left in the other entries means unallocated.
   std::vector<uint32_t> t0(128, 0);
   t0[0] = 1;
   t0[1] = 4096;
   LoadTable(c, 0, t0, true);
   LoadTable(c, 1, {}, true);
   LoadTable(c, 2, {}, true);
   // A sector divided by 8 gives the grain, and 128 grains make a table. Sectors 0 and 7 fall in
   // entry 0, sector 8 in entry 1 and sector 16 in entry 2 of table 0; sector 1032 is entry 1 of
   // table 1, which is all zeros but still found.
   const struct {
      uint64_t sector;
      uint32_t state;
   } lookups[] = {{0, GTCACHE_GRAIN_ZEROED}, {7, GTCACHE_GRAIN_ZEROED},
                  {8, GTCACHE_GRAIN_ALLOCATED}, {16, GTCACHE_GRAIN_UNALLOCATED},
                  {1024 + 8, GTCACHE_GRAIN_UNALLOCATED}};
   for (const auto &l : lookups) {
      EXPECT_EQ(GTCACHE_LOOKUP_FOUND, GTCache_Lookup(c, l.sector, &state)) << l.sector;
      EXPECT_EQ(l.state, state) << l.sector;
   }

   /* Two zero tables share a block until one is written. */
   EXPECT_EQ(0u, GTCache_GetGTE(c, 1, 5));
   // Tables 1 and 2 were both released as zero, so the cache has to give table 1 its own block
   // before storing the entry. A store straight into the shared block would make 4104 appear in
   // table 2 as well.
   GTCache_SetNewGTE(c, 1, 5, 4104);
   EXPECT_EQ(4104u, GTCache_GetGTE(c, 1, 5));
   EXPECT_EQ(0u, GTCache_GetGTE(c, 2, 5)) << "the other zero table is unchanged";
   EXPECT_EQ(4104u, GTCache_GetBlock(c, 1)[5]);

   /* A table being read: present, not valid. */
   GTCache_Load(c, 3, ReadNothing, NULL);
   // Sector 3 * 1024 is the first of table 3. LOADING differs from ABSENT in that a read is
   // already under way, so the caller should wait for it and not start another.
   EXPECT_EQ(GTCACHE_LOOKUP_LOADING, GTCache_Lookup(c, 3 * 1024, &state));
   GTCache_SetValid(c, 3);
   GTCache_Destroy(c);
}

// State shared between a test and its waiter callbacks. A waiter gets a single pointer, which Note
// uses for its letter, so the record and the cache live in one file-level object that a test sets
// anew before it queues anything.
struct Order {
   std::string seen;
   GTCache *cache;
};

Order order;

// Appends the waiter's letter, so the finished string shows the order of the calls. `data` must be
// a NUL-terminated string.
void
Note(void *data)
{
   order.seen += static_cast<const char *>(data);
}

// Waiters of two tables are queued interleaved, A, D, B, C with D on table 1. Waking table 3 must
// give ABC, which fails both if the queue runs newest first and if it ignores the table.
TEST(GTCache, WaitersResumeOldestFirstPerTable)
{
   SparseGeometry g = Geometry(8 * 128 * 4);
   GTCache *c = GTCache_Create(&g);
   order = {"", c};
   GTCache_Load(c, 3, ReadNothing, NULL);
   GTCache_Load(c, 1, ReadNothing, NULL);
   GTCache_AddWaiter(c, 3, Note, (void *)"A");
   GTCache_AddWaiter(c, 1, Note, (void *)"D");
   GTCache_AddWaiter(c, 3, Note, (void *)"B");
   GTCache_AddWaiter(c, 3, Note, (void *)"C");
   // Waking a table that is not valid leaves its waiters queued; the second call, after SetValid,
   // is the one that runs them.
   GTCache_WakeWaiters(c, 3);
   EXPECT_EQ("", order.seen) << "nobody resumes before the table is valid";
   GTCache_SetValid(c, 3);
   GTCache_WakeWaiters(c, 3);
   EXPECT_EQ("ABC", order.seen);
   EXPECT_FALSE(GTCache_HasWaiters(c, 3));
   EXPECT_TRUE(GTCache_HasWaiters(c, 1)) << "other tables' waiters stay queued";
   GTCache_SetValid(c, 1);
   GTCache_WakeWaiters(c, 1);
   EXPECT_EQ("ABCD", order.seen);
   GTCache_Destroy(c);
}

/* A waiter that finds its table gone reads it again, as a new request would. */
void
Retry(void *)
{
   order.seen += GTCache_IsPresent(order.cache, 2) ? "present" : "absent";
   if (!GTCache_IsPresent(order.cache, 2)) {
      uint32_t *gt = static_cast<uint32_t *>(GTCache_Load(order.cache, 2, ReadNothing, NULL));
      // The value differs from the 0xBAD the failed read left, so the final check can tell the new
      // table from the old block.
      gt[0] = 4096;
      GTCache_SetValid(order.cache, 2);
   }
}

TEST(GTCache, AFailedReadIsNeverTakenAsTheTable)
{
   SparseGeometry g = Geometry(8 * 128 * 4);
   GTCache *c = GTCache_Create(&g);
   order = {"", c};
   uint32_t *gt = static_cast<uint32_t *>(GTCache_Load(c, 2, ReadNothing, NULL));
   gt[0] = 0xBAD;   /* what a torn read left in the block */
   GTCache_AddWaiter(c, 2, Retry, NULL);
   GTCache_AddWaiter(c, 2, Retry, NULL);
   // The failed table is dropped before the waiters run. The first waiter finds it absent and
   // loads it again, the second finds that new table present, and the failure handling must not
   // remove the new table afterwards. `gt` must not be used from here on.
   GTCache_LoadFailed(c, 2);
   EXPECT_EQ("absentpresent", order.seen);
   uint32_t state;
   ASSERT_EQ(GTCACHE_LOOKUP_FOUND, GTCache_Lookup(c, 2 * 1024, &state));
   EXPECT_EQ(4096u, GTCache_GetGTE(c, 2, 0));
   GTCache_Destroy(c);
}

/* A hosted extent of four tables on disk, each table's first entry its index + 100. */
class OnDiskTables : public ::testing::Test {
protected:
   // Writes a real extent through the fault-injecting back end, so tests can count and fail its
   // reads. The manager is set up before the back end is registered, and the back end before a
   // file is opened by its name.
   void SetUp() override
   {
      char tmpl[] = "/tmp/sparsebulk.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      ASSERT_TRUE(AIOMgr_Init());
      ASSERT_TRUE(AIOFault_Register());
      std::string path = dir + "/disk-s001.rkdk";
      ASSERT_EQ(AIOMGR_SUCCESS, AIOMgr_Open(&h, path.c_str(),
                                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                            FILEIO_OPEN_CREATE_EMPTY, AIOFAULT_NAME));
      DiskLibExtentCreateParam p = {};
      p.backingFile = "disk-s001.rkdk";
      p.type = DISK_EXTENT_SPARSE;
      p.length = 8 * 128 * 4;
      p.sparse.grainSize = 8;
      p.sparse.sparseLegacyType = DISK_SPARSE_NEW;
      ASSERT_EQ(DISKLIBERR_SUCCESS, SparseCreate_WriteLayout(h, &p, 128, true));
      ASSERT_EQ(DISKLIBERR_SUCCESS, SparseMeta_Load(h, 0, &meta));
      uint32_t gt[128] = {};
      for (uint32_t i = 0; i < 4; i++) {
         gt[0] = 100 + i;
         ASSERT_EQ(DISKLIBERR_SUCCESS, SparseGT_Write(h, meta, meta->gd[i], gt));
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, GDCache_Create(h, meta, &gd));
      // Clears the counts that creating and loading the extent have run up, so a test sees only
      // its own reads.
      AIOFault_Reset();
   }
   void TearDown() override
   {
      // The caches go before the file handle they were made with, and the handle is closed before
      // the I/O manager shuts down.
      GDCache_Destroy(gd);
      SparseMeta_Free(meta);
      AIOMgr_Close(h);
      AIOMgr_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   // Packs the table's index and its first entry into one number: table 2 holding 102 gives 2102.
   // A table delivered out of order or with another table's contents therefore shows in the list.
   static DiskLibError Collect(void *data, uint32_t index, const uint32_t *gt)
   {
      static_cast<std::vector<uint32_t> *>(data)->push_back(index * 1000 + gt[0]);
      return DISKLIBERR_SUCCESS;
   }

   std::string dir;
   AIOMgrHandle *h = NULL;
   SparseMeta *meta = NULL;
   GDCache *gd = NULL;
};

TEST_F(OnDiskTables, ReadsRunsOfAdjacentTables)
{
   const std::vector<uint32_t> all = {100, 1101, 2102, 3103};
   std::vector<uint32_t> seen;
   ASSERT_EQ(DISKLIBERR_SUCCESS, GTCache_ReadAll(h, meta, gd, NULL, Collect, &seen));
   EXPECT_EQ(all, seen);
   EXPECT_EQ(1u, AIOFault_Count(AIOFAULT_READ)) << "four adjacent tables are one read";

   /* Into the cache: a table already there is kept, and splits the run. */
   GTCache *c = GTCache_Create(&meta->geo);
   // The cache says 7 where the disk holds 102, so 2007 in the result proves that the cached table
   // was used and not read over.
   GTCache_New(c, 2)[0] = 7;
   GTCache_SetValid(c, 2);
   /* Table 1's entry no longer follows table 0's: a run ends there too. */
   std::swap(gd->entries[0], gd->entries[1]);
   AIOFault_Reset();
   seen.clear();
   ASSERT_EQ(DISKLIBERR_SUCCESS, GTCache_ReadAll(h, meta, gd, c, Collect, &seen));
   EXPECT_EQ((std::vector<uint32_t>{101, 1100, 2007, 3103}), seen);
   // Table 0 now reads the block holding 101 and table 1 the one holding 100, in falling sector
   // order, so they need a read each. Table 2 comes from the cache and table 3 is the third read.
   EXPECT_EQ(3u, AIOFault_Count(AIOFAULT_READ));
   for (uint32_t i = 0; i < 4; i++) {
      EXPECT_TRUE(GTCache_IsValid(c, i)) << i;
   }
   GTCache_Destroy(c);
}

TEST_F(OnDiskTables, AFailedRunLeavesNoTableBehind)
{
   GTCache *c = GTCache_Create(&meta->geo);
   // The four tables are read as one run, so this one failure hits them all. It applies to the
   // first read only, which lets the second walk succeed.
   AIOFault_FailNth(AIOFAULT_READ, 1, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, 5));
   std::vector<uint32_t> seen;
   EXPECT_TRUE(DISKLIB_FAILED(GTCache_ReadAll(h, meta, gd, c, Collect, &seen)));
   EXPECT_TRUE(seen.empty());
   for (uint32_t i = 0; i < 4; i++) {
      EXPECT_FALSE(GTCache_IsPresent(c, i)) << i;
   }
   /* The next walk reads them again. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, GTCache_ReadAll(h, meta, gd, c, Collect, &seen));
   EXPECT_EQ(4u, seen.size());
   GTCache_Destroy(c);
}

TEST_F(OnDiskTables, LegacyTablesNotMadeYetReadAsZeros)
{
   // A directory entry of 0 names no table on disk. Tables 1 and 3 are therefore reported with a
   // first entry of 0, as 1000 and 3000, without a read; tables 0 and 2 no longer adjoin another
   // wanted table and take one read each.
   gd->entries[1] = 0;
   gd->entries[3] = 0;
   std::vector<uint32_t> seen;
   ASSERT_EQ(DISKLIBERR_SUCCESS, GTCache_ReadAll(h, meta, gd, NULL, Collect, &seen));
   EXPECT_EQ((std::vector<uint32_t>{100, 1000, 2102, 3000}), seen);
   EXPECT_EQ(2u, AIOFault_Count(AIOFAULT_READ));
}

TEST_F(OnDiskTables, DirectoryCacheHoldsTheDirectoryAsRead)
{
   ASSERT_EQ(4u, gd->numEntries);
   for (uint32_t i = 0; i < 4; i++) {
      EXPECT_EQ(meta->gd[i], GDCache_Get(gd, i));
      EXPECT_TRUE(GDCache_IsPresent(gd, i));
      // A redundant table lies as far from the redundant directory as the table lies from the main
      // one, so the copy's sector follows from the table's by swapping the two offsets.
      EXPECT_EQ(GDCache_Get(gd, i) - meta->gdOffset + meta->rgdOffset,
                GDCache_RedundantSector(meta, GDCache_Get(gd, i)));
   }
   EXPECT_EQ(meta->gdOffset + 1, GDCache_Get(gd, 0)) << "the first table follows the directory";
}

}  // namespace
