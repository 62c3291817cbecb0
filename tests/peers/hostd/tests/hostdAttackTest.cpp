/*
 * hostdAttackTest.cpp --
 *
 *    The stand-in host against its own users: each row is something a
 *    logged-in user (alice, or bob who shares the host with her) tries
 *    against the real daemons over loopback, and what must come of it; the
 *    table's end checks that the host still serves alice her machine and
 *    that none of its files moved.
 */

#include <sys/stat.h>
#include <unistd.h>

#include "fileBytes.h"
#include "hostdConfine.h"
#include "hostdTestEnv.h"
#include "vmlist.h"

namespace {

using namespace hostdtest;

const char kBob[] = "bob";
const char kBobPassword[] = "bob-test-pass";
const char kOutside[] = "outside this host's machine folders";

class HostdAttacks : public HostTest {
protected:
   // Bob goes into the same users file as alice. The test process edits that file, so it is handed
   // back to the host's uid afterwards.
   void SetUp() override
   {
      HostTest::SetUp();
      std::string error;
      ASSERT_TRUE(standinusers::AddUser(host.Path("users"), kBob, kBobPassword, &error)) << error;
      GiveToHost(host.Path("users"));
   }
   /* A folder of the host's uid in the data directory, outside "vms/". */
   std::string HostFolder(const std::string &name, mode_t mode)
   {
      std::string dir = host.Path(name);
      // The result is ignored on purpose of reuse: several rows ask for "private", and from the
      // second call on mkdir fails with EEXIST and the folder made first is used with its first
      // mode.
      mkdir(dir.c_str(), mode);
      GiveToHost(dir);
      return dir;
   }
   // lstat does not follow links, so a link counts as existing even when its target is gone.
   static bool Exists(const std::string &path)
   {
      struct stat st;
      return lstat(path.c_str(), &st) == 0;
   }
};

// The rows run in order against one host, with alice's console open throughout. A row must
// therefore undo what it changes: the check after each one expects exactly the machine "first",
// powered off, and unchanged bytes in its file.
TEST_F(HostdAttacks, UsersNameOnlyTheHostsMachinesAndChangeOnlyTheirOwn)
{
   const std::string registrations = host.Path("registered.vmls");
   const std::string machineBytes = ReadFileText(first);
   const std::string registrationsBytes = ReadFileText(registrations);
   auto alice = Connected();
   const std::string hostPath = alice->HostPath();
   auto util = [&](const char *area) { return hostPath + "util/" + area + "/"; };
   // find() gives 0 only when the outcome starts with "error ", so "done" fails here, and so does
   // an error given for some other reason than `why`. These are EXPECTs, so the row goes on to its
   // checks on the files.
   auto refused = [](const std::string &outcome, const std::string &why) {
      EXPECT_EQ(0u, outcome.find("error ")) << outcome;
      EXPECT_NE(std::string::npos, outcome.find(why)) << outcome;
   };
   // The lambdas capture the test's locals by reference and run in the loop below, while those
   // locals still live.
   struct Row {
      const char *name;
      std::function<void()> attack;
   };
   const Row rows[] = {
      {"a floppy made in a private folder of the host",
       [&] {
          // The folder belongs to the host's own uid, so file permissions alone would not stop the
          // daemon from writing there. The refusal has to come from the check on the path.
          std::string file = HostFolder("private", 0700) + "/f.flp";
          refused(alice->Run(util("floppy"), "createFloppy", {{"in/file", file}}), kOutside);
          EXPECT_FALSE(Exists(file));
       }},
      {"a disk made outside the machine folders",
       [&] {
          std::string file = HostFolder("private", 0700) + "/d.rkdk";
          refused(alice->Run(util("disk"), "createDisk",
                             {{"in/file", file}}),
                  kOutside);
          EXPECT_FALSE(Exists(file));
       }},
      {"a new machine made outside the machine folders",
       [&] {
          std::string cfg = HostFolder("private", 0700) + "/new.ruk";
          refused(alice->Run(util("vm"), "createVMCfg", {{"in/file", cfg}}), kOutside);
          EXPECT_FALSE(Exists(cfg));
       }},
      {"the host's own registrations deleted as a machine",
       [&] {
          refused(alice->Run(util("vm"), "deleteVM", {{"in/cfgPath", registrations}}), kOutside);
          EXPECT_EQ(registrationsBytes, ReadFileText(registrations));
       }},
      {"a link in the machine folder that leads out of it",
       [&] {
          // As text the path lies under "vms/", but the link points at the data directory, so
          // "vms/way-out/registered.vmls" is really the registrations file. A check that compared
          // only the beginning of the path would let it through.
          std::string link = host.Path("vms/way-out");
          ASSERT_EQ(0, symlink(host.data.path.c_str(), link.c_str()));
          refused(alice->Run(util("vm"), "deleteVM",
                             {{"in/cfgPath", link + "/registered.vmls"}}),
                  kOutside);
          unlink(link.c_str());
          EXPECT_EQ(registrationsBytes, ReadFileText(registrations));
       }},
      {"a settings file in the machine folder deleted as a machine",
       [&] {
          // This file does lie inside the machine folder, so the folder check has no objection and
          // the refusal must rest on the file not being a machine's.
          std::string dir = host.Path("vms/notes");
          mkdir(dir.c_str(), 0755);
          // The unnamed stream is destroyed at the end of the statement, which flushes and closes
          // the file before the daemon is asked about it.
          std::ofstream(dir + "/notes.txt") << "key = \"value\"\n";
          GiveToHost(dir);
          refused(alice->Run(util("vm"), "deleteVM", {{"in/cfgPath", dir + "/notes.txt"}}),
                  "is not a virtual machine configuration");
          EXPECT_EQ("key = \"value\"\n", ReadFileText(dir + "/notes.txt"));
       }},
      {"a machine outside the machine folders registered, alone and in a batch",
       [&] {
          std::string dir = HostFolder("elsewhere", 0755);
          std::string cfg = dir + "/x.ruk";
          // The contents are copied from a working machine, which leaves the location as the
          // reason to refuse it.
          std::ofstream(cfg) << ReadFileText(first);
          GiveToHost(cfg);
          refused(alice->Run(hostPath + "vms/", "register", {{"in/cfgPath", cfg}}), kOutside);
          std::string inst;
          // Unlike the single command, a batch ends "done" even when its machines fail. The
          // failure stands in the machine's own element under "out/", as a nonzero "vmerr" and a
          // text in "err".
          ASSERT_EQ("done", alice->Run(hostPath + "vms/", "registerBatch",
                                       {{"in/#1/cfgPath", cfg}}, &inst));
          std::vector<std::string> out =
             vmhstest::Elements(alice->ctx, inst + "op/registerBatch/out/");
          ASSERT_EQ(1u, out.size());
          EXPECT_NE("0", alice->Get(out[0] + "vmerr"));
          EXPECT_NE(std::string::npos, alice->Get(out[0] + "err").find(kOutside));
          EXPECT_EQ(1u, alice->Machines().size());
       }},
      {"the host's root folder browsed",
       [&] {
          refused(alice->Run(util("file"), "ls", {{"in/dir", "/"}}), kOutside);
          // The counterpart: listing the machine folder itself must not meet the same refusal, or
          // a check that refused every folder would pass this row.
          std::string listing = alice->Run(util("file"), "ls", {{"in/dir", host.Path("vms")}});
          EXPECT_EQ(std::string::npos, listing.find(kOutside)) << listing;
       }},
      {"bob takes alice's private machine",
       [&] {
          ASSERT_EQ("done", alice->Run(util("access"), "setVmAccess",
                                       {{"in/cfgPath", first}, {"in/access/private", "1"}}));
          auto bob = Connected(kBob, kBobPassword);
          EXPECT_EQ(0u, bob->Machines().size());
          // Bob tries both values: 1 would claim the machine for himself, 0 would open it to
          // everyone. Both must fail with -37 and leave each user's list as it was.
          refused(bob->Run(util("access"), "setVmAccess",
                           {{"in/cfgPath", first}, {"in/access/private", "1"}}),
                  "error -37");
          refused(bob->Run(util("access"), "setVmAccess",
                           {{"in/cfgPath", first}, {"in/access/private", "0"}}),
                  "error -37");
          EXPECT_EQ(1u, alice->Machines().size());
          EXPECT_EQ(0u, bob->Machines().size());
          // Later rows share this machine, so it is made public again.
          ASSERT_EQ("done", alice->Run(util("access"), "setVmAccess",
                                       {{"in/cfgPath", first}, {"in/access/private", "0"}}));
       }},
      {"a running machine deleted",
       [&] {
          std::string vm = alice->VmPath(first);
          ASSERT_EQ(VMDB_S_OK, VMClient_OpenRemoteVM(alice->client, alice->cnx, vm.c_str()));
          ASSERT_EQ("done", alice->Run(vm, "powerOn", {}));
          refused(alice->Run(util("vm"), "deleteVM", {{"in/cfgPath", first}}), "powered on");
          EXPECT_EQ(machineBytes, ReadFileText(first));
          ASSERT_EQ("done", alice->Run(vm, "powerOff", {}));
          // The command's "done" and the change in the machine list may arrive at different times,
          // so the row waits for the list. Otherwise the check after the row could still see the
          // machine powered on.
          EXPECT_TRUE(vmhstest::RunUntil(gLoop, [&] {
             return alice->Machines()[first] == "first poweredOff";
          }, kWaitMs));
          VMClient_CloseVM(alice->client, vm.c_str(), false);
       }},
      {"a machine this host keeps open deleted",
       [&] {
          std::string second = host.AddMachine("second");
          ASSERT_EQ("done", alice->Run(hostPath + "vms/", "register", {{"in/cfgPath", second}}));
          // The same deletion is tried twice: refused while the machine is registered, accepted
          // once it is unregistered. That ties the refusal to the registration, and the accepted
          // deletion also clears up for the next check.
          refused(alice->Run(util("vm"), "deleteVM", {{"in/cfgPath", second}}),
                  "registered on this host");
          EXPECT_TRUE(Exists(second));
          ASSERT_EQ("done", alice->Run(hostPath + "vms/", "unregister", {{"in/cfgPath", second}}));
          EXPECT_EQ("done", alice->Run(util("vm"), "deleteVM", {{"in/cfgPath", second}}));
          EXPECT_FALSE(Exists(second));
       }},
      {"a second daemon on the same data directory",
       [&] {
          Program second;
          ASSERT_TRUE(second.Start({HOSTD_STANDIN, "--data", host.data.path}, HostUid(), true));
          std::string line;
          EXPECT_TRUE(second.WaitLine("tamric-hostd-standin:", &line));
          // The message must name the process that holds the directory, here the first daemon's
          // pid.
          EXPECT_NE(std::string::npos,
                    line.find("(process " + std::to_string(host.daemon.Pid()) + ")"))
             << line;
          EXPECT_EQ(1, second.Kill(0));
       }},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      // A failed ASSERT inside a row returns from that lambda only, so the checks below and the
      // remaining rows still run.
      row.attack();
      // A new login each round shows that the host still accepts connections, which alice's
      // long-open console could not show.
      auto check = Connected();
      EXPECT_EQ((std::map<std::string, std::string>{{first, "first poweredOff"}}),
                check->Machines());
      EXPECT_EQ(machineBytes, ReadFileText(first));
      EXPECT_TRUE(Exists(registrations));
      // The registrations are also looked up through the list library by file path, without asking
      // the daemon. The slot is given up again so that the next round registers the file afresh.
      VMList_Init();
      int slot = VMList_Register(registrations.c_str(), false);
      EXPECT_TRUE(VMList_Contains(slot, first.c_str()));
      VMList_Unregister(slot);
   }
}

/* A daemon allowed to run as root still serves its users with the rights
 * of "nobody": a machine file only root may write is not theirs. */
TEST_F(HostdAttacks, ADaemonRunAsRootServesItsUsersWithNobodysRights)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "the daemon runs as root only when the test does";
   }
   host.authd.Kill(SIGTERM);
   ASSERT_EQ(0, host.daemon.Kill(SIGTERM));
   // The daemon is down at this point. The uid and the owner of the data directory have to change
   // together before the restart.
   host.uid = 0;
   GiveToHost(host.data.path, 0);   // the run directory must be the daemon's
   ASSERT_TRUE(host.Start());
   std::string cfg = host.AddMachine("roots");
   // Mode 0644 with owner root lets everyone read the file but only root write it, so a daemon
   // using its own root rights would accept the machine.
   ASSERT_EQ(0, chown(cfg.c_str(), 0, 0));
   ASSERT_EQ(0, chmod(cfg.c_str(), 0644));
   auto alice = Connected();
   const std::string hostPath = alice->HostPath();
   // Any outcome but "done" will do here, since the command may be refused before it is issued or
   // fail afterwards.
   EXPECT_NE("done", alice->Run(hostPath + "vms/", "register", {{"in/cfgPath", cfg}}));
   std::string inst;
   ASSERT_EQ("done", alice->Run(hostPath + "vms/", "registerBatch", {{"in/#1/cfgPath", cfg}},
                                &inst));
   std::vector<std::string> out = vmhstest::Elements(alice->ctx, inst + "op/registerBatch/out/");
   ASSERT_EQ(1u, out.size());
   EXPECT_NE("0", alice->Get(out[0] + "vmerr"));
   EXPECT_EQ(1u, alice->Machines().size());
}

/* The folder check on paths as written: links and ".." are followed where
 * they exist, a missing tail must be plain names, and a sibling whose name
 * merely begins like the folder is outside. */
TEST(HostdConfinement, HoldsOnlyWhatResolvesIntoTheFolder)
{
   vmhstest::TempDir dir;
   const std::string vms = dir / "vms";
   ASSERT_EQ(0, mkdir(vms.c_str(), 0755));
   ASSERT_EQ(0, mkdir((dir / "vms2").c_str(), 0755));
   ASSERT_EQ(0, mkdir((vms + "/a").c_str(), 0755));
   // The two links cross the border in opposite directions. "vms/out/users" resolves to "users"
   // beside the folder and is not held; "in/x.ruk" is written outside but resolves to
   // "vms/a/x.ruk" and is held.
   ASSERT_EQ(0, symlink(dir.path.c_str(), (vms + "/out").c_str()));
   ASSERT_EQ(0, symlink((vms + "/a").c_str(), (dir / "in").c_str()));
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &ctx));
   hostdstandin::Confinement confine(ctx, "/host2/#h/", vms);
   // "vms/a/../a/c.ruk" is held because "a" exists and the ".." can be followed. In
   // "vms/new/../../users" the folder "new" is missing, so the ".." falls in the missing tail and
   // the path is refused. A relative path is refused even when it reads like one inside.
   const struct {
      std::string path;
      bool held;
   } cases[] = {
      {vms, true},
      {vms + "/a/a.ruk", true},
      {vms + "/new/deeper/b.rkdk", true},
      {vms + "/a/../a/c.ruk", true},
      {dir / "in/x.ruk", true},
      {vms + "/../users", false},
      {vms + "/new/../../users", false},
      {vms + "/out/users", false},
      {dir / "vms2/x.ruk", false},
      {"vms/a/a.ruk", false},
      {"", false},
      {"/", false},
   };
   for (const auto &c : cases) {
      std::string error;
      EXPECT_EQ(c.held, confine.Holds(c.path, &error)) << c.path;
      // The error text must agree with the answer: empty when the path is held, filled in when it
      // is not.
      EXPECT_EQ(c.held, error.empty()) << c.path;
   }
   // The context was allocated from the database, so it is freed before the database is released.
   Vmdb_FreeCtx(ctx);
   VmdbDb_Release(db);
}

} // namespace
