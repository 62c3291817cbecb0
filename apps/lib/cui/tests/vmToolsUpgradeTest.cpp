/*
 * The guest tools toggle and the hardware upgrade through the machine
 * object, on a running machine stand-in: the request word for each
 * installation state, the upgrade job element, refusals at the error slot,
 * and the default dialogs for failures.  The machine's process would answer
 * the request and the job; the test answers them through the stand-in's
 * control channel.
 */

#include "vmRunningFixture.h"

namespace {

using vmtest::Heard;

class VMToolsUpgradeTest : public vmtest::RunningVMTest {
protected:
   void SetUp() override
   {
      RunningVMTest::SetUp();
      vm->SetDlgMgr(&dlgs);
   }

   /* The one element of an array of the machine's tree, once there. */
   std::string OneElement(const std::string &list)
   {
      std::string found;
      RunUntil([&] {
         std::vector<std::string> e = vmhstest::Elements(ctx, root + list);
         found = e.size() == 1 ? e[0] : "";
         return !found.empty();
      });
      if (!found.empty() && found[0] != '/') {
         found = "/" + found;
      }
      return found;
   }
   /* The process ends a request or job element as done. */
   bool Answer(const std::string &element)
   {
      return standintest::ControlStatement(control, "value " + element + "status done") ==
             "ok\n";
   }
};

TEST_F(VMToolsUpgradeTest, TheToggleRequestsTheOppositeOfTheInstallationState)
{
   const struct {
      const char *state;
      const char *requested;
      bool inProgress;
   } cases[] = {
      {"none", "initiated", false},
      {"initiated", "none", true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.state);
      ASSERT_TRUE(Write("ruk/guestTools/installState/val", c.state));
      ASSERT_TRUE(Settle());
      EXPECT_EQ(c.inProgress, vm->GetToolsInstallState());
      vm->ToggleToolsInstall();
      const std::string req = OneElement("ruk/guestTools/installState/req/");
      ASSERT_NE("", req);
      EXPECT_EQ(c.requested, Get(req + "val"));
      /* Success is silent; the views follow the state. */
      ASSERT_TRUE(Answer(req));
      ASSERT_TRUE(Unset("ruk/guestTools/installState/new"));
      ASSERT_TRUE(RunUntil([&] {
         return vmhstest::Elements(ctx, root + "ruk/guestTools/installState/req/").empty();
      }));
      EXPECT_TRUE(dlgs.created.empty());
   }

   /* A request that cannot be posted (the machine has not taken the last
    * one yet) is shown at once. */
   vm->ToggleToolsInstall();
   ASSERT_NE("", OneElement("ruk/guestTools/installState/req/"));
   ASSERT_TRUE(RunUntil([&] { return !Get(root + "ruk/guestTools/installState/new").empty(); }));
   vm->ToggleToolsInstall();
   ASSERT_EQ(1u, dlgs.created.size());
   EXPECT_EQ("error", dlgs.created[0].kind);
   const std::string text = dlgs.created[0].text;
   const std::string head = "Error toggling Tamric Tools Install: ";
   EXPECT_EQ(0u, text.find(head)) << text;
   EXPECT_GT(text.size(), head.size() + 1) << "the database's text follows";
   EXPECT_EQ('.', text.back());
}

TEST_F(VMToolsUpgradeTest, AnUpgradeRunsAsAJobElement)
{
   EXPECT_TRUE(vm->CanStartUpgrade());
   Heard h;
   vm->UpgradeHardware(h.Error(), h.Done());
   std::string job = OneElement("ruk/upgradeJob/");
   ASSERT_NE("", job);
   EXPECT_EQ("1", Get(job + "run"));
   EXPECT_FALSE(vm->CanStartUpgrade()) << "a job exists";
   ASSERT_TRUE(Answer(job));
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(1, h.done) << h.text;

   EXPECT_TRUE(dlgs.created.empty());
}

TEST_F(VMToolsUpgradeTest, AnUpgradeThatMayNotStartIsRefusedAtTheErrorSlot)
{
   /* Another client's job. */
   ASSERT_TRUE(Write("ruk/upgradeJob/#7/allowCancel", "1"));
   EXPECT_FALSE(vm->CanStartUpgrade());
   Heard h;
   vm->UpgradeHardware(h.Error(), h.Done());
   EXPECT_EQ(1, h.errors);
   EXPECT_FALSE(h.cancelled);
   EXPECT_EQ("Another client has already started the hardware upgrade", h.text);
   ASSERT_TRUE(Unset("ruk/upgradeJob/#7"));
   ASSERT_TRUE(RunUntil([&] { return vm->CanStartUpgrade(); }));

   /* Busy. */
   ASSERT_TRUE(Write("status", "busy"));
   EXPECT_FALSE(vm->CanStartUpgrade());
   ASSERT_TRUE(Write("status", "stopped"));

   /* Powered on. */
   ASSERT_TRUE(PowerOn());
   EXPECT_FALSE(vm->CanStartUpgrade());
   Heard on;
   vm->UpgradeHardware(on.Error(), on.Done());
   EXPECT_EQ(1, on.errors);
   EXPECT_EQ(0, on.done);
   EXPECT_EQ("The virtual machine is not powered off", on.text);
   Drain();
   EXPECT_TRUE(vmhstest::Elements(ctx, root + "ruk/upgradeJob/").empty()) << "nothing sent";
   EXPECT_TRUE(dlgs.created.empty());

   /* Without an error slot the refusal is shown. */
   vm->UpgradeHardware(cui::CompletionSlot(), sigc::slot<void>());
   ASSERT_EQ(1u, dlgs.created.size());
   EXPECT_EQ("error", dlgs.created[0].kind);
   EXPECT_EQ("Unable to upgrade virtual machine: The virtual machine is not powered off.\n",
             dlgs.created[0].text);
}

} // namespace

/* A machine whose process cannot start: the host services, which start
 * it for the job, fail the job at its error slot. */
class VMUpgradeFailureTest : public vmtest::VMTest {
protected:
   bool Started() override { return false; }
   void TearDown() override
   {
      unsetenv("TAMRIC_RUK_STANDIN_SWITCHES");
      VMTest::TearDown();
   }
};

TEST_F(VMUpgradeFailureTest, AJobTheHostCannotRunFails)
{
   std::unique_ptr<cui::VM> vm = NewVM();
   vm->SetDlgMgr(&dlgs);
   ASSERT_TRUE(vm->CanStartUpgrade());
   setenv("TAMRIC_RUK_STANDIN_SWITCHES", "exit-early", 1);
   Heard h;
   vm->UpgradeHardware(h.Error(), h.Done());
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(1, h.errors);
   EXPECT_EQ(0, h.done);
   EXPECT_FALSE(h.cancelled);
   vm.reset();
}
