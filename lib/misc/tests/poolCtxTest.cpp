/*
 * Object pools: freed objects come back last-in first-out with their old
 * contents, every object knows its own pool, and Reset empties only the
 * free list.
 */

#include <gtest/gtest.h>
#include <string.h>

#include "poolCtx.h"

TEST(PoolCtx, FreedObjectsAreReusedLastInFirstOut)
{
   PoolCtx pool;
   PoolCtx_Init(&pool, 40);
   char *a = (char *)PoolCtx_Alloc(&pool);
   char *b = (char *)PoolCtx_Alloc(&pool);
   ASSERT_NE(a, b);
   memset(a, 'a', 40);
   memset(b, 'b', 40);
   EXPECT_EQ(0u, (uintptr_t)a % alignof(max_align_t));

   PoolCtx_Free(a);
   PoolCtx_Free(b);
   EXPECT_EQ(b, PoolCtx_Alloc(&pool));
   char *again = (char *)PoolCtx_Alloc(&pool);
   EXPECT_EQ(a, again);
   EXPECT_EQ('a', again[0]);
   EXPECT_EQ('a', again[39]);
   EXPECT_EQ(nullptr, pool.freeList);

   // Two pools: each object returns to its own.
   PoolCtx other;
   PoolCtx_Init(&other, 8);
   void *o = PoolCtx_Alloc(&other);
   PoolCtx_Free(o);
   PoolCtx_Free(a);
   EXPECT_EQ(o, PoolCtx_Alloc(&other));
   EXPECT_EQ(a, PoolCtx_Alloc(&pool));

   PoolCtx_Free(o);
   PoolCtx_Free(a);
   PoolCtx_Free(b);
   PoolCtx_Reset(&other);
   PoolCtx_Reset(&pool);
}

TEST(PoolCtx, ResetEmptiesOnlyTheFreeList)
{
   PoolCtx pool;
   PoolCtx_Init(&pool, 16);
   void *kept = PoolCtx_Alloc(&pool);
   void *spare = PoolCtx_Alloc(&pool);
   PoolCtx_Free(spare);
   ASSERT_NE(nullptr, pool.freeList);
   PoolCtx_Reset(&pool);
   EXPECT_EQ(nullptr, pool.freeList);

   // An object that was in use during the reset still returns to the pool.
   PoolCtx_Free(kept);
   EXPECT_NE(nullptr, pool.freeList);
   EXPECT_EQ(kept, PoolCtx_Alloc(&pool));
   PoolCtx_Free(kept);
   PoolCtx_Reset(&pool);
   PoolCtx_Reset(&pool);   // an empty list is fine
}

using PoolCtxDeathTest = ::testing::Test;

TEST_F(PoolCtxDeathTest, NullObjectStops)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(PoolCtx_Free(NULL), testing::ExitedWithCode(255), "ASSERT .*poolCtx.cpp:[0-9]+");
}
