/*
 * The VM manager over real peers: machines of the stand-in host opened by
 * mounting them, shared, released and followed when they go; local
 * machines opened through the VM client of the console's own host
 * services; a machine tree without its version node on the fixture
 * publisher.
 */

#include <fstream>
#include <memory>
#include <string>

#include "vmMgrFixture.h"

namespace {

using vmmgrtest::Lookup;
using vmmgrtest::StandinVMMgrTest;

const char kHostGone[] = "The host of the virtual machine is gone";
const char kNotRegistered[] = "The virtual machine is not in the inventory";

TEST_F(StandinVMMgrTest, TwoLookupsBeforeTheMountShareOneObject)
{
   Lookup first, second;
   vms().LookupVM(host, root, first.Done(), first.Error());
   vms().LookupVM(host, root, second.Done(), second.Error());
   EXPECT_EQ(nullptr, vms().FindVM(root));   // still opening
   ASSERT_TRUE(RunUntil([&] { return first.Heard() && second.Heard(); }));
   ASSERT_EQ(1, first.done) << first.text;
   ASSERT_EQ(1, second.done) << second.text;
   ASSERT_NE(nullptr, first.vm);
   EXPECT_TRUE(first.made);
   EXPECT_EQ(first.vm, second.vm);
   EXPECT_FALSE(second.made);
   EXPECT_EQ(1, added);
   /* One mount: each of the machine's subtrees once. */
   EXPECT_EQ((int)vmdbLayout::Cnx::GetVMMountPaths(root).size(),
             MountCount(host->GetConnection(), root));
   EXPECT_EQ(host->GetVmdbPath(), Get(root + "host"));
   EXPECT_EQ(first.vm, vms().FindVM(root));
   EXPECT_EQ(std::list<cui::VM *>{first.vm}, vms().GetOpenVMs());

   /* Found by configuration path, with the warning that a server's machine
    * is named by its key. */
   {
      vmmgrtest::WarningCapture warnings;
      EXPECT_EQ(first.vm, vms().FindByCanonicalPath(machine));
      ASSERT_EQ(1u, warnings.Lines().size());
      EXPECT_EQ("VMMgr: Server VM " + root +
                   " looked up by canonical configuration file path!",
                warnings.Lines()[0]);
   }

   /* Count 2: the first release answers at once and keeps the mount. */
   int destroyed = 0;
   first.vm->destroyed.connect([&] { destroyed++; });
   bool released = false;
   vms().ReleaseVM(first.vm, [&] { released = true; }, cui::CompletionSlot());
   EXPECT_TRUE(released);
   EXPECT_EQ(host->GetVmdbPath(), Get(root + "host"));
   /* The second lets the machine go: out of the open list at once, then
    * "host/" unset and the local copy gone. */
   bool done = false;
   vms().ReleaseVM(first.vm, [&] { done = true; }, cui::CompletionSlot());
   EXPECT_TRUE(vms().GetOpenVMs().empty());
   EXPECT_EQ(nullptr, vms().FindVM(root));
   EXPECT_EQ("", Get(root + "host"));
   ASSERT_TRUE(RunUntil([&] { return done; }));
   EXPECT_EQ(0, MountCount(host->GetConnection(), root));
   ASSERT_TRUE(RunUntil([&] { return destroyed == 1 && Get(root + "cfgPath").empty(); }));
}

TEST_F(StandinVMMgrTest, ALookupOfAnOpenMachineIsAnsweredAtOnce)
{
   cui::VM *vm = Open();
   ASSERT_NE(nullptr, vm);
   Lookup again;
   vms().LookupVM(host, root, again.Done(), again.Error());
   EXPECT_EQ(1, again.done);   // before the loop turns
   EXPECT_EQ(vm, again.vm);
   EXPECT_FALSE(again.made);
   EXPECT_EQ(1, added);
   EXPECT_EQ("", Release(vm));
   EXPECT_EQ(vm, vms().FindVM(root));
   EXPECT_EQ("", Release(vm));
   EXPECT_EQ(nullptr, vms().FindVM(root));
}

/* A second host object on the same connection, deleted while the mount
 * runs: the requester and the request waiting behind it both hear that the
 * host is gone, and a later lookup opens the machine anew. */
TEST_F(StandinVMMgrTest, TheHostDeletedWhileTheMountRuns)
{
   cui::Host *other = new cui::Host(host->GetConnection(), cui::NewVmdbCtx(), host->GetVmdbPath());
   Lookup first, second;
   vms().LookupVM(other, root, first.Done(), first.Error());
   vms().LookupVM(other, root, second.Done(), second.Error());
   delete other;
   ASSERT_TRUE(RunUntil([&] { return first.Heard() && second.Heard(); }));
   for (const Lookup *l : {&first, &second}) {
      EXPECT_EQ(1, l->errors);
      EXPECT_FALSE(l->cancelled);
      EXPECT_EQ(kHostGone, l->text);
   }
   EXPECT_EQ(nullptr, vms().FindVM(root));
   EXPECT_EQ(0, added);

   cui::VM *vm = Open();
   ASSERT_NE(nullptr, vm);
   EXPECT_EQ("", Release(vm));
}

/* The machine unregistered on the host while open: its object goes, and
 * the manager forgets it once the subtrees are unmounted, whatever the
 * count. */
TEST_F(StandinVMMgrTest, AnObjectDeletedWhileOpenIsForgotten)
{
   cui::VM *vm = Open();
   ASSERT_NE(nullptr, vm);
   vms().AddRef(vm);
   int destroyed = 0;
   vm->destroyed.connect([&] { destroyed++; });
   EXPECT_EQ("done", RunVmsCmd(host, "unregister"));
   ASSERT_TRUE(RunUntil([&] { return destroyed == 1; }));
   EXPECT_EQ(nullptr, vms().FindByCanonicalPath(machine));
   EXPECT_TRUE(vms().GetOpenVMs().empty());
   EXPECT_EQ(nullptr, vms().FindVM(root));
   EXPECT_EQ("", Get(root + "host"));
   /* A lookup now waits for the entry's end, then tries the machine anew:
    * the host no longer has it. */
   Lookup again;
   vms().LookupVM(host, root, again.Done(), again.Error());
   ASSERT_TRUE(Wait(again));
   EXPECT_EQ(1, again.errors);
   EXPECT_EQ(0, MountCount(host->GetConnection(), root));
}

/* Machines of the console's own host services, through the VM client. */
class LocalVMMgrTest : public vmmgrtest::VMMgrTest<cuitest::ConsoleTest> {};

TEST_F(LocalVMMgrTest, GetVMSharesOneObjectAndTheLastReleaseClosesIt)
{
   const std::string cfg = home / "alpha.ruk";
   std::ofstream(cfg) << vmhstest::kMachineCfg;
   bool opened = false;
   cui::VM *vm = vms().GetVM(cfg, &opened);
   ASSERT_NE(nullptr, vm);
   EXPECT_TRUE(opened);
   EXPECT_EQ(vm, vms().GetVM(cfg, &opened));
   EXPECT_FALSE(opened);
   EXPECT_EQ(1, added);
   EXPECT_EQ(static_cast<cui::Host *>(localHost), vm->GetHost());
   const std::string root = vm->GetVmdbPath();
   {
      vmmgrtest::WarningCapture warnings;
      EXPECT_EQ(vm, vms().FindByCanonicalPath(cfg));
      EXPECT_TRUE(warnings.Lines().empty());   // the local host's machines go by path
   }

   int destroyed = 0;
   vm->destroyed.connect([&] { destroyed++; });
   bool released = false;
   vms().ReleaseVM(vm, [&] { released = true; }, cui::CompletionSlot());
   EXPECT_TRUE(released);
   EXPECT_EQ(vm, vms().FindVM(root));
   released = false;
   vms().ReleaseVM(vm, [&] { released = true; }, cui::CompletionSlot());
   EXPECT_TRUE(released);   // the close is synchronous
   EXPECT_EQ(nullptr, vms().FindVM(root));
   /* The client no longer holds the machine, and its tree goes. */
   EXPECT_EQ(VMDB_S_FALSE, VMClient_CloseVM(client, root.c_str(), true));
   ASSERT_TRUE(RunUntil([&] { return destroyed == 1; }));
}

TEST_F(LocalVMMgrTest, AMachineTheClientCannotOpenIsThrown)
{
   EXPECT_THROW(vms().GetVM(home / "missing.ruk"), vmdb::Error);
   EXPECT_TRUE(vms().GetOpenVMs().empty());
   EXPECT_EQ(0, added);
}

/* A machine tree without "ruk/cfgVersion/" on the fixture publisher. */
class PublisherVMMgrTest : public vmmgrtest::VMMgrTest<remotehost::PublisherHostTest> {};

TEST_F(PublisherVMMgrTest, AMachineWithoutItsVersionIsUnmountedAndRefused)
{
   cui::Host *host =
      Open("linuxHost.fixture", {"--fixture", CUI_FIXTURE_DIR "/noCfgVersion.fixture"});
   ASSERT_NE(nullptr, host);
   const std::string root = "/vm/#m1/";
   Lookup l;
   vms().LookupVM(host, root, l.Done(), l.Error());
   ASSERT_TRUE(Wait(l));
   EXPECT_EQ(1, l.errors);
   EXPECT_FALSE(l.cancelled);
   EXPECT_EQ(kNotRegistered, l.text);
   /* Unmounted before the slot heard. */
   EXPECT_EQ(0, MountCount(host->GetConnection(), root));
   EXPECT_EQ(nullptr, vms().FindVM(root));
   EXPECT_EQ(0, added);
   mgr.ReleaseHost(host);
}

} // namespace
