/*
 * jobIndicatorTest.cpp --
 *
 *    The background-job indicator over a machine tree of the test's own
 *    database: hidden while no job reports progress, half full at 50 with
 *    the jobs' text as its tooltip.
 */
#include <gtkmm/window.h>

#include "dlgFixture.h"
#include "lui/vmBackgroundJobMgr.h"
#include "vmdb.h"
#include "vmdbPoll.h"
#include "vmdbSchemaDecl.h"
#include "vmdbxx/context.h"

namespace {

// The test's paths fill the two "#" levels with "#m" and "#1". Progress defaults to "-1", so a job
// that has set nothing but its text counts as reporting no progress.
const VmdbSchemaDeclStep kMachine[] = {
   SD_NODE("vm"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_NODE("ruk"), SD_ENTER,
            SD_NODE("backgroundJob"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_INT("progress", "-1"),
                  SD_STR("text"),
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

class JobIndicatorTest : public dlgtest::DlgTest
{
protected:
   void SetUp() override
   {
      DlgTest::SetUp();
      poll = VmdbPoll_AllocOnGtk();
      ASSERT_GE(Vmdb_AllocDb(&db), 0);
      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      VMDB_SCHEMA_DECL_RUN(&decl, "jobIndicatorTest", kMachine);
      ASSERT_GE(decl.status, 0);
      ASSERT_GE(Vmdb_AllocCtx(db, &ctx), 0);
      // Ties the context to the GTK poll, so changes are handled as the main loop runs; the test
      // therefore waits with RunUntil after a write instead of checking at once.
      ASSERT_GE(Vmdb_PollRegister(ctx, poll), 0);
      // Job "#1" exists from the start with a text but no progress, so the first check covers an
      // idle job, not an empty job list.
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/vm/#m/ruk/backgroundJob/#1/text/", "Idle"));
   }

   void TearDown() override
   {
      DlgTest::TearDown();
      // The context leaves the poll before it is freed, and is freed before the database it was
      // allocated on; the poll goes last.
      Vmdb_PollUnregister(ctx);
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
      VmdbPoll_Release(poll);
   }

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbPoll *poll = nullptr;
};

TEST_F(JobIndicatorTest, HiddenWithoutProgressHalfFullAtFifty)
{
   vmdb::Ref<vmdb::Context> own(new vmdb::Context(ctx, 15));
   lui::VMBackgroundJobMgr indicator("/vm/#m/", own);
   owner->add(indicator);
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   EXPECT_FALSE(indicator.GetBar().get_visible());

   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/vm/#m/ruk/backgroundJob/#1/text/", "Copying disk"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/vm/#m/ruk/backgroundJob/#1/progress/", "50"));
   ASSERT_TRUE(guitest::RunUntil([&indicator]() { return indicator.GetBar().get_visible(); }));
   guitest::Settle();
   // Progress is a percentage: 50 gives a fraction of 0.5.
   EXPECT_DOUBLE_EQ(0.5, indicator.GetBar().get_fraction());
   EXPECT_EQ("Copying disk", indicator.GetTooltipText());

   // Writing the default back hides the bar again and must also reset its fraction from 0.5 to 0.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/vm/#m/ruk/backgroundJob/#1/progress/", "-1"));
   ASSERT_TRUE(guitest::RunUntil([&indicator]() { return !indicator.GetBar().get_visible(); }));
   EXPECT_DOUBLE_EQ(0.0, indicator.GetBar().get_fraction());
   // The indicator is local to this test while the owner belongs to the fixture, so it is taken
   // out before it is destroyed.
   owner->remove();
}

} // namespace
