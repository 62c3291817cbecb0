/*
 * The machine object on the stand-in host over TLS, its subtrees mounted
 * as the VM manager will mount them: it goes, once, when its machine is
 * unregistered, when its tree is unmounted, and when the host's daemon
 * dies; configurations committed there: a change before the machine has a
 * run-as user is refused with the file untouched, the same change once
 * alice is its run-as user changes exactly its line, a new machine's file
 * is written.
 */

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "cui/vm.h"
#include "cui/vmEditableCreate.h"
#include "cui/vmEditableVM.h"
#include "recordingDlgMgr.h"
#include "standinHostTest.h"
#include "vmdbLayout/cnx.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/childIter.h"

namespace {

class VMStandinTest : public standintest::StandinHostTest {
protected:
   cuitest::RecordingDlgMgr dlgs;
   std::string machine, root;
   cui::VM *vm = nullptr;
   int destroyed = 0;

   void BeforeHostStart() override { machine = standin.AddMachine("first"); }
   void SetUp() override
   {
      StandinHostTest::SetUp();
      if (HasFatalFailure()) {
         return;
      }

      /* The host lists the machine with its tree's path. */
      vmdb::Ref<vmdb::Context> list = cui::NewVmdbCtx();
      list->SetCurrentPath(host->GetVmdbPath());
      ASSERT_TRUE(RunUntil([&] {
         for (vmdb::ChildIter it = list["vms/list/#"].Children(); it; ++it) {
            if (list[*it + "cfgPath/"] == machine) {
               root = static_cast<std::string>(list[*it + "vm/"]);
            }
         }
         return !root.empty();
      }));
      if (root.back() != '/') {
         root += '/';
      }
      std::string error;
      bool heard = true;
      bool mounted = false;
      host->GetConnection()->MountVMPaths(root, [&] { mounted = true; },
                                          [&](const vmdb::Error &e) {
                                             error = e.what();
                                             heard = false;
                                          });
      ASSERT_TRUE(RunUntil([&] { return mounted || !heard; }));
      ASSERT_TRUE(mounted) << error;
      vm = new cui::VM(appCtx(), root, &dlgs, host);
      vm->destroyed.connect([&] {
         destroyed++;
         vm = nullptr;
      });
   }
   void TearDown() override
   {
      delete vm;
      StandinHostTest::TearDown();
   }
};

TEST_F(VMStandinTest, TheMachineOverTheConnection)
{
   EXPECT_TRUE(vm->IsValid());
   EXPECT_EQ(machine, vm->GetCfgPath());
   EXPECT_EQ("first", vm->GetName());
   EXPECT_EQ(cui::VM::PoweredOff, vm->GetExecState());
}

TEST_F(VMStandinTest, UnmountingTheTreeEndsTheObjectOnce)
{
   bool unmounted = false;
   host->GetConnection()->UnmountVM(root, [&] { unmounted = true; }, [](const vmdb::Error &) {});
   ASSERT_TRUE(RunUntil([&] { return destroyed > 0; }));
   Drain();
   EXPECT_EQ(1, destroyed);
}

TEST_F(VMStandinTest, UnregisteringTheMachineEndsTheObjectOnce)
{
   std::string inst = vmhstest::IssueCmd(ctx, host->GetVmdbPath() + "vms/", "unregister",
                                         {{"in/cfgPath", machine}});
   ASSERT_FALSE(inst.empty());
   ASSERT_TRUE(RunUntil([&] { return destroyed > 0; }));
   Drain();
   EXPECT_EQ(1, destroyed);
}

TEST_F(VMStandinTest, TheDaemonKilledEndsTheObjectOnce)
{
   standin.daemon.Kill(SIGKILL);
   ASSERT_TRUE(RunUntil([&] { return destroyed > 0; }));
   Drain();
   EXPECT_EQ(1, destroyed);
}

/* The daemon dies with the machine's command under way (the console has
 * not heard yet): the command's caller hears an error, once, before the
 * object goes, and the request manager no longer lists the command. */
TEST_F(VMStandinTest, ACommandWhoseDaemonIsKilled)
{
   int done = 0, errors = 0;
   bool cancelled = true;
   int destroyedWhenHeard = -1;
   vm->SetName("second",
               [&](bool c, const cui::Error &) {
                  errors++;
                  cancelled = c;
                  destroyedWhenHeard = destroyed;
               },
               [&] { done++; });
   ASSERT_EQ(1u, cui::GetRpcMgr()->GetPendingCmdCount());
   standin.daemon.Kill(SIGKILL);
   ASSERT_TRUE(RunUntil([&] { return destroyed > 0; }));
   Drain();
   EXPECT_EQ(0, done);
   EXPECT_EQ(1, errors);
   EXPECT_FALSE(cancelled);
   EXPECT_EQ(0, destroyedWhenHeard);
   EXPECT_EQ(0u, cui::GetRpcMgr()->GetPendingCmdCount());
}

} // namespace

namespace {

std::string
FileText(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

/* What one commit's slots heard. */
struct Committed {
   int done = 0, errors = 0, code = 0;
   std::string text;
   cui::CompletionSlot Error()
   {
      return [this](bool, const cui::Error &e) {
         errors++;
         text = e.what();
         auto *v = dynamic_cast<const vmdb::Error *>(&e);
         code = v != nullptr ? v->GetCode() : 0;
      };
   }
   sigc::slot<void> Done()
   {
      return [this] { done++; };
   }
};

} // namespace

TEST_F(VMStandinTest, AChangeByAUserWithoutTheRightIsRefusedAndTheFileStays)
{
   /* The host changes a machine's configuration as its run-as user, and
    * this machine has none yet. */
   cui::VMEditableVM cfg(vm);
   cfg.Load();
   EXPECT_FALSE(cfg.IsStale());
   const std::string before = FileText(machine);
   cfg.SetName("renamed");
   Committed refused;
   cfg.Commit(refused.Error(), refused.Done());
   ASSERT_TRUE(RunUntil([&] { return refused.done + refused.errors > 0; }));
   EXPECT_EQ(0, refused.done);
   EXPECT_EQ(-37, refused.code) << refused.text;
   Drain();
   EXPECT_EQ(before, FileText(machine));
   EXPECT_FALSE(cfg.IsStale());
}

TEST_F(VMStandinTest, ANewMachinesFileWrittenByTheStandinHost)
{
   const std::string dir = standin.Path("vms/second");
   mkdir(dir.c_str(), 0755);
   standintest::GiveToHost(dir);
   cui::VMEditableCreate cfg(host);
   cfg.Load();
   cfg.SetCfgPath(dir + "/second.ruk");
   cfg.SetName("second");
   Committed made;
   cfg.Commit(made.Error(), made.Done());
   ASSERT_TRUE(RunUntil([&] { return made.done + made.errors > 0; }));
   ASSERT_EQ(1, made.done) << made.text;
   EXPECT_NE(std::string::npos, FileText(dir + "/second.ruk").find("displayName = \"second\""));
}

/* Alice made the machine's run-as user, as a client does it ("user/cmd/##"
 * "set" with her password): the same change is committed, powered off, and
 * the file differs from before in exactly the name's line. */
TEST_F(VMStandinTest, AChangeAfterTheRunAsUserIsSetChangesExactlyItsLine)
{
   const std::string set = vmhstest::IssueCmd(
      ctx, root + "user/", "set",
      {{"in/username", standintest::kUser}, {"in/password", standintest::kPassword}});
   ASSERT_FALSE(set.empty());
   ASSERT_TRUE(RunUntil([&] {
      const std::string s = vmhstest::Get(ctx, set + "status");
      return s == "done" || s == "error";
   }));
   ASSERT_EQ("done", vmhstest::Outcome(ctx, set));
   ASSERT_TRUE(RunUntil([&] { return vmhstest::Get(ctx, root + "user/username") == "alice"; }));
   ASSERT_EQ(cui::VM::PoweredOff, vm->GetExecState());

   cui::VMEditableVM cfg(vm);
   cfg.Load();
   const std::string before = FileText(machine);
   cfg.SetName("renamed");
   Committed made;
   cfg.Commit(made.Error(), made.Done());
   ASSERT_TRUE(RunUntil([&] { return made.done + made.errors > 0; }));
   ASSERT_EQ(1, made.done) << made.code << " " << made.text;
   EXPECT_EQ(0, made.errors);
   std::string expected = before;
   const std::string from = "displayName = \"first\"";
   ASSERT_NE(std::string::npos, expected.find(from));
   expected.replace(expected.find(from), from.size(), "displayName = \"renamed\"");
   EXPECT_TRUE(RunUntil([&] { return FileText(machine) == expected; })) << FileText(machine);
   EXPECT_TRUE(RunUntil([&] { return vm->GetName() == "renamed"; })) << vm->GetName();
   /* The commit moved the generation on: the copy loads again to go on. */
   EXPECT_TRUE(RunUntil([&] { return cfg.IsStale(); }));
   cfg.Load();
   EXPECT_FALSE(cfg.IsStale());
   EXPECT_EQ("renamed", cfg.GetName());
}
