/*
 * The host's inventory operations on the stand-in host (its daemon
 * registers and unregisters, its host services delete files), with the
 * machines opened through the VM manager; the registered-list readers also
 * on the fixture publisher, for a Windows host and entries the daemon
 * never writes.
 */

#include <unistd.h>

#include <string>
#include <vector>

#include "cui/hostRegisteredVM.h"
#include "vmdbSchemaDecl.h"
#include "recordingDlgMgr.h"
#include "vmFixture.h"
#include "vmMgrFixture.h"

namespace {

using vmmgrtest::StandinVMMgrTest;
using vmtest::Heard;

class InventoryTest : public StandinVMMgrTest {
protected:
   cuitest::RecordingDlgMgr dlgs;
   std::vector<std::string> order;   // what the host's signal and the slots heard, in order

   void SetUp() override
   {
      StandinVMMgrTest::SetUp();
      if (HasFatalFailure()) {
         return;
      }
      host->vmDeleted.connect([this](const std::string &p) { order.push_back("vmDeleted " + p); });
   }

   /* The slots of one operation, also noted in `order`. */
   sigc::slot<void> Done(Heard &h)
   {
      return [this, &h] {
         order.push_back("done");
         h.Done()();
      };
   }
   bool Wait(const Heard &h) { return RunUntil([&] { return h.Any(); }); }

   /* Powers the open machine on through its own command. */
   bool PowerOn(cui::VM *vm)
   {
      return !vmhstest::IssueCmd(ctx, root, "powerOn", {}).empty() &&
             RunUntil([&] { return vm->GetExecState() == cui::VM::PoweredOn; });
   }

   static bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
};

/* A machine file the daemon has not registered, deleted without asking:
 * one command, the host's signal before the caller's slot, the files gone. */
TEST_F(InventoryTest, ANoConfirmDeleteOfAClosedMachineRemovesItsFiles)
{
   const std::string second = standin.AddMachine("second");
   ASSERT_TRUE(Exists(second));
   Heard h;
   host->DeleteVM(second, nullptr, true, h.Error(), Done(h));
   EXPECT_EQ(1u, cui::GetRpcMgr()->GetPendingCmdCount());
   std::vector<std::string> sent;
   for (const std::string &cmd : vmhstest::Elements(ctx, host->GetVmdbPath() + "util/vm/cmd/")) {
      const std::string in = cmd + "op/deleteVM/in/";
      sent.push_back(Get(in + "cfgPath") + " flags " + Get(in + "flags"));
   }
   EXPECT_EQ(std::vector<std::string>{second + " flags 0"}, sent);
   ASSERT_TRUE(Wait(h));
   ASSERT_EQ(1, h.done) << h.text;
   EXPECT_EQ((std::vector<std::string>{"vmDeleted " + second, "done"}), order);
   EXPECT_FALSE(Exists(second));
   EXPECT_FALSE(Exists(second.substr(0, second.rfind('/'))));
}

/* A powered-on machine is neither deleted (no question asked) nor removed
 * from the inventory; a powered-off one that the user declines to delete
 * stays, and so do its files. */
TEST_F(InventoryTest, RefusedAndDeclinedDeletionsLeaveTheMachine)
{
   cui::VM *vm = Open();
   ASSERT_NE(nullptr, vm);
   Heard no;
   host->DeleteVM(machine, &dlgs, false, no.Error(), no.Done());
   ASSERT_EQ(1u, dlgs.created.size());
   EXPECT_EQ("question", dlgs.created[0].kind);
   EXPECT_EQ("Warning! This action is irreversible!\nAre you sure you want to delete the "
             "virtual machine \"" + machine + "\" permanently?",
             dlgs.created[0].text);
   EXPECT_EQ((std::vector<std::string>{"Yes", "No"}), dlgs.created[0].choices);
   EXPECT_EQ(0, dlgs.created[0].defaultIndex);
   dlgs.Press(dlgs.Last(), 1);
   ASSERT_TRUE(Wait(no));
   EXPECT_EQ(1, no.errors);
   EXPECT_TRUE(no.cancelled);
   EXPECT_EQ("Operation cancelled.", no.text);
   EXPECT_EQ(vm, vms().FindByCanonicalPath(machine));

   ASSERT_TRUE(PowerOn(vm));
   Heard del, remove;
   host->DeleteVM(machine, &dlgs, false, del.Error(), del.Done());
   host->RemoveVM(vm, remove.Error(), remove.Done());
   EXPECT_EQ(1u, dlgs.created.size());   // no second question
   EXPECT_EQ(0u, cui::GetRpcMgr()->GetPendingCmdCount());
   const std::string named = "first (" + machine + ")";
   EXPECT_EQ(1, del.errors);
   EXPECT_FALSE(del.cancelled);
   EXPECT_EQ("The virtual machine " + named + " cannot be deleted because it is still powered on.",
             del.text);
   EXPECT_EQ(1, remove.errors);
   EXPECT_FALSE(remove.cancelled);
   EXPECT_EQ("The virtual machine " + named +
                " cannot be removed from the inventory because it is still powered on.",
             remove.text);
   EXPECT_EQ(root, host->GetRegisteredVmdbPath(machine));
   EXPECT_TRUE(Exists(machine));
   EXPECT_EQ("", Release(vm));
}

/* "Yes" while another view holds the machine: nothing is sent until that
 * view lets it go.  The stand-in's host services then refuse to delete a
 * machine that is still registered, which reaches the error slot and
 * leaves the files. */
TEST_F(InventoryTest, YesWhileAnotherViewHoldsTheMachineSendsOnlyAfterItsRelease)
{
   cui::VM *vm = Open();
   ASSERT_NE(nullptr, vm);
   vms().AddRef(vm);   // the other view
   int destroyed = 0;
   vm->destroyed.connect([&] { destroyed++; });
   Heard h;
   host->DeleteVM(machine, &dlgs, false, h.Error(), Done(h));
   ASSERT_NE(nullptr, dlgs.Last());
   dlgs.Press(dlgs.Last(), 0);
   Drain();
   EXPECT_FALSE(h.Any());
   EXPECT_EQ(0u, cui::GetRpcMgr()->GetPendingCmdCount());
   EXPECT_EQ(vm, vms().FindByCanonicalPath(machine));

   bool released = false;
   vms().ReleaseVM(vm, [&] { released = true; }, cui::CompletionSlot());
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(1, destroyed);
   EXPECT_EQ(1, h.errors);
   EXPECT_FALSE(h.cancelled);
   EXPECT_NE(std::string::npos, h.text.find("registered on this host")) << h.text;
   EXPECT_TRUE(order.empty());
   EXPECT_TRUE(Exists(machine));
   ASSERT_TRUE(RunUntil([&] { return released; }));
}

/* A machine that is not open cannot be asked about: the caller hears it. */
TEST_F(InventoryTest, AConfirmedDeleteOfAMachineNotOpenIsReported)
{
   Heard h;
   host->DeleteVM(machine, &dlgs, false, h.Error(), h.Done());
   EXPECT_EQ(1, h.errors);
   EXPECT_FALSE(h.cancelled);
   EXPECT_EQ("The virtual machine \"" + machine + "\" is no longer open.", h.text);
   EXPECT_TRUE(dlgs.created.empty());
   EXPECT_EQ(0u, cui::GetRpcMgr()->GetPendingCmdCount());
}

TEST_F(InventoryTest, RegisterAndUnregisterFollowTheRegisteredList)
{
   auto listed = [&] {
      std::vector<std::string> seen;
      for (const cui::Host::RegisteredVM &r : host->GetRegisteredVMs()) {
         seen.push_back(r.name + " " + r.cfgPath + " " + r.vmdbPath + " " +
                        std::to_string(r.execState));
      }
      return seen;
   };
   const std::string entry = "first " + machine + " " + root + " 1";   // powered off
   EXPECT_EQ(std::vector<std::string>{entry}, listed());
   EXPECT_EQ(root, host->GetRegisteredVmdbPath(machine));
   /* A Linux host compares paths exactly. */
   std::string upper = machine;
   upper.replace(upper.rfind("first.ruk"), 9, "FIRST.ruk");
   EXPECT_EQ("", host->GetRegisteredVmdbPath(upper));

   struct Step {
      const char *what;
      bool reg;
   };
   /* The second of each pair is answered -20 or -11 by the daemon, which
    * counts as done. */
   const Step steps[] = {{"unregister", false}, {"unregister again", false},
                         {"register", true},    {"register again", true}};
   for (const Step &s : steps) {
      Heard h;
      if (s.reg) {
         host->RegisterVM(machine, h.Error(), h.Done());
      } else {
         host->UnregisterVM(machine, h.Error(), h.Done());
      }
      ASSERT_TRUE(Wait(h)) << s.what;
      EXPECT_EQ(1, h.done) << s.what << ": " << h.text;
      if (s.reg) {
         EXPECT_TRUE(RunUntil([&] { return listed().size() == 1; })) << s.what;
         EXPECT_EQ(listed()[0].substr(0, 6), "first ") << s.what;
      } else {
         EXPECT_TRUE(RunUntil([&] { return listed().empty(); })) << s.what;
         EXPECT_EQ("", host->GetRegisteredVmdbPath(machine)) << s.what;
      }
   }

   /* Other failures carry the host's text inside the operation's own. */
   const std::string stranger = standin.Path("users");
   Heard reg, unreg, noPath;
   host->RegisterVM(stranger, reg.Error(), reg.Done());
   host->UnregisterVM("/nowhere/none.ruk", unreg.Error(), unreg.Done());
   host->UnregisterVM("", noPath.Error(), noPath.Done());
   ASSERT_TRUE(RunUntil([&] { return reg.Any() && unreg.Any(); }));
   ASSERT_EQ(1, reg.errors);
   EXPECT_FALSE(reg.cancelled);
   const std::string regHead = "Unable to add virtual machine \"" + stranger + "\" to the inventory: ";
   EXPECT_EQ(regHead, reg.text.substr(0, regHead.size()));
   EXPECT_GT(reg.text.size(), regHead.size() + 1);
   EXPECT_EQ('\n', reg.text.back());
   ASSERT_EQ(1, unreg.errors) << unreg.text;
   const std::string unregHead =
      "Unable to remove virtual machine \"/nowhere/none.ruk\" from the inventory: ";
   EXPECT_EQ(unregHead, unreg.text.substr(0, unregHead.size()));
   EXPECT_GT(unreg.text.size(), unregHead.size());
   EXPECT_NE('\n', unreg.text.back());
   EXPECT_EQ(1, noPath.errors);
   EXPECT_EQ(1u, listed().size());
}

/* The readers on a Windows host whose list the fixture gives: letters
 * compared without case, and the first of two entries with one path. */
class RegisteredListTest : public remotehost::PublisherHostTest {};

TEST_F(RegisteredListTest, AWindowsHostMatchesWithoutCaseAndTakesTheFirstOfTwo)
{
   remotehost::Outcome out;
   ASSERT_TRUE(Connect(StartPublisher("win32Registered.fixture"), "any", &out));
   ASSERT_NE(nullptr, out.host) << out.text;
   cui::Host *host = out.host;
   std::vector<std::string> seen;
   for (const cui::Host::RegisteredVM &r : host->GetRegisteredVMs()) {
      seen.push_back(r.name + " " + r.cfgPath + " " + r.vmdbPath + " " +
                     std::to_string(r.execState));
   }
   EXPECT_EQ((std::vector<std::string>{
                "Alpha C:\\VMs\\Alpha\\Alpha.ruk /vm/#a1/ 1",
                "Alpha copy C:\\VMs\\Alpha\\Alpha.ruk /vm/#a2/ 2",
                "Gamma C:\\VMs\\Gamma\\Gamma.ruk /vm/#g1/ 0",
             }),
             seen);
   EXPECT_EQ("/vm/#a1/", host->GetRegisteredVmdbPath("c:\\vms\\alpha\\ALPHA.RUK"));
   EXPECT_EQ("/vm/#g1/", host->GetRegisteredVmdbPath("C:\\VMs\\Gamma\\Gamma.ruk"));
   EXPECT_EQ("", host->GetRegisteredVmdbPath("C:\\VMs\\Delta\\Delta.ruk"));
   mgr.ReleaseHost(host);
}

/*
 * An execution state outside the three.  No peer can send one: the
 * console's database holds the host schema, whose state is one of the
 * three words, and refuses a host that declares it otherwise.  So the host
 * object reads a tree of the test's own, declared with a plain text state.
 */
const VmdbSchemaDeclStep kLooseHost[] = {
   SD_NODE("looseHost"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_NODE("info"), SD_ENTER,
            SD_STR("hostname"),
            SD_NODE("os"), SD_ENTER,
               SD_STR("type"),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("setup"), SD_ENTER,
            SD_NODE("product"), SD_ENTER,
               SD_STR("uiVersion"),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("dev"),
         SD_NODE("settingsState"),
         SD_NODE("vms"), SD_ENTER,
            SD_NODE("registeredvms"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_STR("name"),
                  SD_STR("cfgPath"),
                  SD_STR("vm"),
                  SD_STR("execState"),
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

class LooseListTest : public cuitest::ConsoleTest {};

TEST_F(LooseListTest, AnEntryWithAStateOutsideTheThreeIsLeftOut)
{
   VmdbSchemaDeclCtx decl;
   ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
   VMDB_SCHEMA_DECL_RUN(&decl, "looseHost", kLooseHost);
   ASSERT_GE(decl.status, 0);
   const std::string root = "/looseHost/#1/";
   const vmhstest::Args values = {
      {"info/os/type", "linux"},
      {"setup/product/uiVersion", "6"},
      {"vms/registeredvms/#1/name", "Alpha"},
      {"vms/registeredvms/#1/cfgPath", "/srv/alpha/alpha.ruk"},
      {"vms/registeredvms/#1/vm", "/vm/#a1/"},
      {"vms/registeredvms/#1/execState", "hibernating"},
      {"vms/registeredvms/#2/name", "Beta"},
      {"vms/registeredvms/#2/cfgPath", "/srv/beta/beta.ruk"},
      {"vms/registeredvms/#2/vm", "/vm/#b1/"},
      {"vms/registeredvms/#2/execState", "suspended"},
   };
   for (const auto &v : values) {
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (root + v.first).c_str(), v.second.c_str())) << v.first;
   }
   cui::Host host(nullptr, cui::NewVmdbCtx(), root);
   std::list<cui::Host::RegisteredVM> vms = host.GetRegisteredVMs();
   ASSERT_EQ(1u, vms.size());
   EXPECT_EQ("Beta", vms.front().name);
   EXPECT_EQ(cui::VM::Suspended, vms.front().execState);
   /* The path reader names machines, whatever their state. */
   EXPECT_EQ("/vm/#a1/", host.GetRegisteredVmdbPath("/srv/alpha/alpha.ruk"));
   EXPECT_EQ("", host.GetRegisteredVmdbPath("/srv/ALPHA/alpha.ruk"));
}

} // namespace
