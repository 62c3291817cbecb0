#include <gtest/gtest.h>

#include "duzInterface.h"
#include "vmdbPoll.h"

namespace {

/* Init holds one reference on each of the database and the poll
 * implementation, and Exit gives both back and forgets them. */
TEST(DUZInterfaceState, InitHoldsAndExitReturnsReferences)
{
   VmdbDb *db = nullptr;
   ASSERT_EQ(Vmdb_AllocDb(&db), VMDB_S_OK);
   VmdbPoll *poll = VmdbPollPlain_Alloc();
   ASSERT_NE(poll, nullptr);

   EXPECT_EQ(DUZInterface_GetDb(), nullptr);
   EXPECT_TRUE(DUZInterface_Init(db, poll));
   EXPECT_EQ(DUZInterface_GetDb(), db);
   EXPECT_EQ(DUZInterface_GetPoll(), poll);
   /* Our own references go; the module's keep both alive. */
   VmdbPoll_Release(poll);
   VmdbDb_Release(db);
   EXPECT_EQ(VmdbPollPlain_RunOnce(DUZInterface_GetPoll(), 0), 0);

   EXPECT_TRUE(DUZInterface_Exit());
   EXPECT_EQ(DUZInterface_GetDb(), nullptr);
   EXPECT_EQ(DUZInterface_GetPoll(), nullptr);
   /* A second exit has nothing to give back. */
   EXPECT_TRUE(DUZInterface_Exit());
}

TEST(DUZInterfaceState, InitWithoutPollKeepsTheDatabase)
{
   VmdbDb *db = nullptr;
   ASSERT_EQ(Vmdb_AllocDb(&db), VMDB_S_OK);
   EXPECT_TRUE(DUZInterface_Init(db, nullptr));
   EXPECT_EQ(DUZInterface_GetPoll(), nullptr);
   VmdbDb_Release(db);
   EXPECT_TRUE(DUZInterface_Exit());
}

} // namespace
