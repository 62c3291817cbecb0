/*
 * The machine object follows its machine: construction reflects the tree,
 * each watched change emits its signals, settings go out as "setCfgState"
 * with the generation read, and the object goes (once) when its machine
 * or its host does, or is never built when the machine is not there.
 */

#include "vmFixture.h"

namespace {

using vmtest::Heard;
using vmtest::SignalLog;
using vmtest::VMTest;

TEST_F(VMTest, AConstructedMachineReflectsItsTree)
{
   auto vm = NewVM();
   EXPECT_TRUE(vm->IsValid());
   EXPECT_EQ(cfg, vm->GetCfgPath());
   EXPECT_EQ("alpha", vm->GetCfgBaseName());
   EXPECT_EQ(root, vm->GetVmdbPath());
   EXPECT_EQ("alice's machine", vm->GetName());
   EXPECT_EQ(8, vm->GetHWVersion());
   EXPECT_EQ(cui::VM::PoweredOff, vm->GetExecState());
   EXPECT_EQ(cui::VM::Available, vm->GetPowerOnState());
   EXPECT_EQ(cui::VM::Done, vm->GetPowerOffState());
   EXPECT_EQ(cui::VM::Unavailable, vm->GetSuspendState());
   EXPECT_FALSE(vm->IsActive());
   EXPECT_FALSE(vm->CanReset());
   EXPECT_FALSE(vm->CanOpenUrl());
   EXPECT_FALSE(vm->IsClone());
   EXPECT_FALSE(vm->IsInTeam());
   EXPECT_NE(nullptr, vm->GetSnapshotTree());
   vm->BeginEdit();
   vm->BeginEdit();
   EXPECT_EQ(1, vm->EndEdit());
   EXPECT_EQ(0, vm->EndEdit());
}

/* One real change each, and the signals it must (and must not) bring. */
TEST_F(VMTest, WatchedChangesEmitTheirSignals)
{
   auto vm = NewVM();
   struct Case {
      const char *name;
      std::function<bool()> change;
      std::vector<std::string> inOrder;   // each after the one before
      std::vector<std::string> absent;
      bool ordered = true;
   };
   const Case cases[] = {
      {"annotation", [&] { return ChangeCfg({{"annotation", "new notes"}}); },
       {"annotationChanged", "stateChanged"}, {}, false},
      /* The first floppy drive is there unless the file says not: it
       * goes. */
      {"a device", [&] {
          const std::string drive = root + "ruk/cfgState/val/dev/#_floppy0/key";
          return RunCmd("setCfgState", {{"in/val/generationNo", "4294967295"},
                                        {"in/val/dev/#_floppy0/present", "0"}}) == "done" &&
                 RunUntil([&] { return Get(drive).empty(); });
       },
       {"diskFlagsChanged", "stateChanged"}, {"annotationChanged"}, false},
      /* The object's own connections run before a view's slot on the same
       * signal: the disk flags are recomputed, and the state signalled,
       * while the view's slot for the first signal has yet to run. */
      {"run-time devices", [&] { return Write("ruk/remDev/#1/key", "floppy0"); },
       {"diskFlagsChanged", "removableDevicesChanged"}, {"stateChanged"}},
      {"team membership", [&] { return ChangeCfg({{"inVMTeam", "1"}}); },
       {"stateChanged", "inTeamChanged"}, {}},
      {"a connection", [&] { return Write("ruk/connections/#1/username", "bob"); },
       {"connectionsChanged"}, {"stateChanged"}},
      {"a new configuration version", [&] { return Write("ruk/cfgVersion", "9"); },
       {"hwVersionChanged", "cfgVersionChanged"}, {}},
      {"the same configuration version", [&] {
          return Write("ruk/cfgVersion", "9") && Write("ruk/connections/#2/username", "x");
       },
       {}, {"hwVersionChanged", "cfgVersionChanged"}},
   };
   for (const Case &c : cases) {
      SignalLog log;
      log.Watch(vm.get());
      ASSERT_TRUE(c.change()) << c.name;
      /* Every signal of the change has come once the object heard a later
       * one: what is missing then is missing for good. */
      ASSERT_TRUE(HeardUpToNow(vm.get())) << c.name;
      int at = 0;
      for (const std::string &s : c.inOrder) {
         at = log.First(s, c.ordered ? at : 0);
         EXPECT_GE(at, 0) << c.name << ": " << s << " missing or out of order in "
                          << log.Text();
         at = std::max(at, 0);
      }
      for (const std::string &s : c.absent) {
         EXPECT_EQ(0, log.Count(s)) << c.name << ": " << s;
      }
   }
   EXPECT_EQ(9, vm->GetHWVersion());
   EXPECT_TRUE(vm->IsInTeam());
}

/* A name change carries the generation read; a stale one is refused by
 * the machine and leaves the file as it was. */
TEST_F(VMTest, SetNameWritesTheNameThenTheGeneration)
{
   auto vm = NewVM();
   cuitest::CmdRecorder rec(appCtx());
   const std::string generation = Get(root + "ruk/cfgState/val/generationNo");
   Heard h;
   vm->SetName("renamed", h.Error(), h.Done());
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(1, h.done) << h.text;
   ASSERT_FALSE(rec.recorded.empty());
   /* The recorder lists one commit's inputs in path order. */
   EXPECT_EQ((cuitest::Recorded{"cmd", root, "setCfgState",
                                {{"val/generationNo", generation}, {"val/name", "renamed"}}}),
             rec.recorded[0]);
   ASSERT_TRUE(RunUntil([&] { return vm->GetName() == "renamed"; }));
   EXPECT_NE(std::string::npos, ReadFile(cfg).find("displayName = \"renamed\""));

   /* The machine's generation moves on (another console's change) while
    * this console has yet to hear of it: its change is refused. */
   const std::string before = ReadFile(cfg);
   ASSERT_TRUE(WriteUnheard("ruk/cfgState/val/generationNo", "77"));
   Heard stale;
   vm->SetAnnotation("too late", stale.Error(), stale.Done());
   ASSERT_TRUE(Wait(stale));
   EXPECT_EQ(0, stale.done);
   EXPECT_FALSE(stale.cancelled);
   EXPECT_EQ(-20, stale.code) << stale.text;
   EXPECT_EQ(before, ReadFile(cfg));
}

TEST_F(VMTest, TheObjectGoesOnceWithItsMachineOrItsHost)
{
   auto vm = NewVM();
   int destroyed = 0;
   vm->destroyed.connect([&] { destroyed++; });
   host->destroyed.emit();   // the host object going
   EXPECT_EQ(1, destroyed);
   vm.release();   // deleted itself

   cui::VM *second = NewVM().release();
   int gone = 0;
   second->destroyed.connect([&] { gone++; });
   close(control);
   control = -1;
   ASSERT_EQ(VMDB_S_OK, VMClient_CloseVMAndWait(client, root.c_str()));
   root.clear();
   EXPECT_TRUE(RunUntil([&] { return gone > 0; }));
   Drain();
   EXPECT_EQ(1, gone);
}

TEST_F(VMTest, AMachineThatIsNotThereIsNeverBuilt)
{
   const struct {
      const char *name;
      std::string path;
      int code;
   } cases[] = {
      {"no such machine", "/vm/#0000000000000000/", -1},
      {"not a machine's tree", "/appdata/Tamric/", -2},
   };
   for (const auto &c : cases) {
      try {
         cui::VM vm(appCtx(), c.path, &dlgs, host.get());
         ADD_FAILURE() << c.name << ": built";
      } catch (const vmdb::Error &e) {
         EXPECT_EQ(c.code, e.GetCode()) << c.name << ": " << e.what();
      }
   }
}

TEST_F(VMTest, ConnectedUsersWithTheLocalOwnerLast)
{
   auto vm = NewVM();
   EXPECT_TRUE(vm->GetConnectedUsers().empty());
   ASSERT_TRUE(Write("ruk/localDuzOwner", "1"));
   EXPECT_EQ((std::vector<cui::VM::ConnectedUser>{{"Local user", "Localhost"}}),
             vm->GetConnectedUsers());
   ASSERT_TRUE(Write("ruk/connections/#1/username", "alice"));
   ASSERT_TRUE(Write("ruk/connections/#1/ipAddress", "10.0.0.1"));
   ASSERT_TRUE(Write("ruk/connections/#2/username", "bob"));
   EXPECT_EQ((std::vector<cui::VM::ConnectedUser>{
                {"alice", "10.0.0.1"}, {"bob", ""}, {"Local user", "Localhost"}}),
             vm->GetConnectedUsers());
}

} // namespace

namespace {

using vmtest::Heard;
using vmtest::VMTest;

/* The configuration readers that map or fall back. */
TEST_F(VMTest, ConfigurationReadersMapTheirValues)
{
   auto vm = NewVM();
   const struct {
      const char *action;
      const char *cfgVersion;
      cui::VM::UndopointAction expected;
   } actions[] = {
      {"autoCommit", "7", cui::VM::UndopointAutoCommit},
      {"autoCommit", "6", cui::VM::UndopointAutoCommitV6},
      {"keep", "6", cui::VM::UndopointKeep},
      {"prompt", "6", cui::VM::UndopointPrompt},
   };
   for (const auto &a : actions) {
      ASSERT_TRUE(ChangeCfg({{"undopoint/action", a.action}}));
      ASSERT_TRUE(Write("ruk/cfgVersion", a.cfgVersion));
      ASSERT_TRUE(RunUntil([&] { return vm->GetHWVersion() == atoi(a.cfgVersion); }));
      EXPECT_EQ(a.expected, vm->GetUndopointAction()) << a.action << " " << a.cfgVersion;
   }
   /* Version 6 hardware on a host whose newest is 8. */
   EXPECT_TRUE(vm->CanUpgradeHardware());
   EXPECT_EQ(1, vm->GetAutoStartStop(0));   // the configuration's "none"
   EXPECT_EQ(0, vm->GetAutoStartStop(1));   // and "poweroff"

   /* A guest the host does not know reads as "other". */
   ASSERT_TRUE(ChangeCfg({{"guestOS", "no-such-guest"}}));
   ASSERT_TRUE(Write("ruk/cfgVersion", "6"));
   EXPECT_EQ(host->GetGuestOSInfo("other", vm->GetHWVersion()).name, vm->GetGuestOSName());
   EXPECT_EQ("other", vm->GetGuestOSInfo().key);
}

/* The host describes a disk as the machine uses it. */
TEST_F(VMTest, ADiskDescribedForItsMachine)
{
   auto vm = NewVM();
   cuitest::CmdRecorder rec(appCtx());
   const std::string disk = home / "alpha.rkdk";
   Heard h;
   host->GetDiskInfo(disk, vm.get(), h.Error(), [&](const cui::Host::DiskInfo &) { h.done++; });
   ASSERT_TRUE(Wait(h));
   ASSERT_FALSE(rec.recorded.empty());
   EXPECT_EQ("getDiskInfo", rec.recorded[0].op);
   std::map<std::string, std::string> in(rec.recorded[0].inputs.begin(),
                                         rec.recorded[0].inputs.end());
   EXPECT_EQ(disk, in["file"]);
   EXPECT_EQ(root, in["vmPath"]);
}

} // namespace
