/*
 * The model's registry: early gets and double sets stop the program, the
 * local host may be read early and replaced, the open-URL slot stops until
 * the application installs its own, and a context from NewVmdbCtx refuses
 * a blocking wait instead of running the loop under its caller.
 *
 * Death tests run first, while nothing is registered in this process.
 */

#include <gtest/gtest.h>

#include <string>

#include "cui/cui.h"
#include "vmdb.h"
#include "vmdbPath.h"
#include "vmdbxx/context.h"

namespace {

template <class T>
T *
Fake(int n)
{
   static char storage[8];
   return reinterpret_cast<T *>(&storage[n]);
}

const char kAssert[] = "ASSERT apps/lib/cui/cui:";

TEST(CuiRegistryDeathTest, EarlyGetsAndDoubleSetsStop)
{
   EXPECT_DEATH(cui::GetRpcMgr(), kAssert);
   EXPECT_DEATH(cui::GetVMMgr(), kAssert);
   EXPECT_DEATH(cui::GetTeamMgr(), kAssert);
   EXPECT_DEATH(cui::GetHostMgr(), kAssert);
   EXPECT_DEATH(cui::GetPrefs(), kAssert);
   EXPECT_DEATH(cui::NewVmdbCtx(), kAssert);

   EXPECT_DEATH((cui::SetRpcMgr(Fake<vmdbLayout::rpc::Mgr>(0)),
                 cui::SetRpcMgr(Fake<vmdbLayout::rpc::Mgr>(1))), kAssert);
   EXPECT_DEATH((cui::SetVMMgr(Fake<cui::VMMgr>(0)), cui::SetVMMgr(Fake<cui::VMMgr>(1))),
                kAssert);
   EXPECT_DEATH((cui::SetTeamMgr(Fake<cui::TeamMgr>(0)), cui::SetTeamMgr(Fake<cui::TeamMgr>(1))),
                kAssert);
   EXPECT_DEATH((cui::SetHostMgr(Fake<cui::HostMgr>(0)), cui::SetHostMgr(Fake<cui::HostMgr>(1))),
                kAssert);
   EXPECT_DEATH((cui::SetPrefs(Fake<cui::Prefs>(0)), cui::SetPrefs(Fake<cui::Prefs>(1))),
                kAssert);
}

TEST(CuiRegistryDeathTest, DefaultOpenUrlSlotStops)
{
   EXPECT_DEATH(cui::GetOpenUrlSlot()("http://host1/help"), "NOT_IMPLEMENTED apps/lib/cui/cui:");
}

TEST(CuiRegistry, SetThenGetAndTheLocalHostMayBeReadEarly)
{
   EXPECT_EQ(nullptr, cui::GetLocalHost());
   cui::SetLocalHost(Fake<cui::LocalHost>(0));
   cui::SetLocalHost(Fake<cui::LocalHost>(1));
   EXPECT_EQ(Fake<cui::LocalHost>(1), cui::GetLocalHost());

   /* A null set leaves the entry unset: the real set still works. */
   cui::SetHostMgr(nullptr);
   cui::SetHostMgr(Fake<cui::HostMgr>(2));
   EXPECT_EQ(Fake<cui::HostMgr>(2), cui::GetHostMgr());

   std::string opened;
   cui::SetOpenUrlSlot([&](const std::string &url) { opened = url; });
   cui::GetOpenUrlSlot()("http://host1/help");
   EXPECT_EQ("http://host1/help", opened);
   cui::SetOpenUrlSlot([](const std::string &) {});
}

void
NeverWait(VmdbCtx *)
{
   ADD_FAILURE() << "a model context ran the wait function";
}

TEST(CuiRegistry, NewVmdbCtxRefusesABlockingWait)
{
   VmdbDb *db = nullptr;
   VmdbCtx *raw = nullptr;
   ASSERT_GE(Vmdb_AllocDb(&db), 0);
   ASSERT_GE(Vmdb_AllocCtx(db, &raw), 0);
   Vmdb_SetCtxParam(raw, VMDB_P_WAIT_FN, (uintptr_t)NeverWait);
   static vmdb::Ref<vmdb::Context> app;
   app = vmdb::Ref<vmdb::Context>(raw, 15);
   cui::SetVmdbConnection(&app);

   {
      vmdb::Ref<vmdb::Context> ctx = cui::NewVmdbCtx();
      EXPECT_NE(app->GetVmdbCtx(), ctx->GetVmdbCtx());
      EXPECT_EQ(VMDB_E_CALLBACK, Vmdb_WaitForValue(ctx->GetVmdbCtx(), "/", "2", true, true));
   }
   app = nullptr;
   Vmdb_FreeCtx(raw);
   VmdbDb_Release(db);
}

} // namespace
