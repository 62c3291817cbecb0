/*
 * Launching a managed machine's process: the simulated machine process is
 * started over a real rendezvous socket, connected to and mounted, and a
 * launch that fails finishes the power-on request and command that
 * waited for it.
 */

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "childProcess.h"
#include "cnx.h"
#include "hostDeviceFixture.h"
#include "panic.h"
#include "preference.h"
#include "snapshotInt.h"
#include "str.h"
#include "vmdbCb.h"
#include "vmdbCnx.h"
#include "vmhsInt.h"
#include "vmhsLaunch.h"
#include "vmhsSnapshotDisks.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Get;
using vmhstest::Host;
using vmhstest::NewElement;
using vmhstest::RunUntil;

const char kMemory[] = "dev/#_memory/class/memory/sizeMb";

/* The value of a "name=" line the process recorded. */
std::string
RecordedLine(const std::string &file, const std::string &name)
{
   std::ifstream in(file);
   std::string line;
   while (std::getline(in, line)) {
      if (line.rfind(name + "=", 0) == 0) {
         return line.substr(name.size() + 1);
      }
   }
   return "<none>";
}

std::vector<std::string>
Recorded(const std::string &file)
{
   std::vector<std::string> argv;
   std::ifstream in(file);
   std::string line;
   while (std::getline(in, line)) {
      size_t eq = line.find("]=");
      if (line.rfind("argv[", 0) == 0 && eq != std::string::npos) {
         argv.push_back(line.substr(eq + 2));
      }
   }
   return argv;
}

/* The record the launched process writes first; while it waits for the
 * process to listen, the launch looks again only once the record is
 * whole, so a deadline that gives up on the process never ends it before
 * it has told us what it was given. */
std::string gAwaitedRecord;

void
AwaitRecord(void)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(vmhstest::kWaitMs);
   while (RecordedLine(gAwaitedRecord, "home") == "<none>" &&
          std::chrono::steady_clock::now() < deadline) {
      poll(nullptr, 0, 5);
   }
}

/* One launch outcome: what the waiting request, command and queue saw. */
struct LaunchSeen {
   int calls = 0;
   bool succeeded = true;
   std::string text;
};

void
OnLaunchEnd(VMHSVM *, bool succeeded, const char *errText, void *data)
{
   LaunchSeen *seen = (LaunchSeen *)data;
   seen->calls++;
   seen->succeeded = succeeded;
   seen->text = errText != nullptr ? errText : "";
}

class VMHSLaunchTest : public vmhstest::HomeTest {
protected:
   Host host;
   std::string cfg;
   char vmRoot[VMDB_PATH_SIZE] = "";
   VMHSVM *vm = nullptr;

   virtual uint32_t Flags() const { return VMHS_SINGLE_USER; }
   virtual std::string MoreEntries() const { return ""; }
   /* Runs once the machine's files exist, before the host manages it. */
   virtual void BeforeManage() {}

   void SetUp() override
   {
      vmhstest::HomeTest::SetUp();
      if (CommonState_Get() == nullptr) {
         CommonState_Init();
      }
      Preference_IDontWantPoll();
      Preference_Init();
      setenv("TAMRIC_RUK_FULLPATH", VMHS_RUK_STANDIN, 1);
      unsetenv("TAMRIC_RUK_STANDIN_SWITCHES");
      ASSERT_EQ(VMDB_S_OK, host.Start(Flags()));
      cfg = home / "a.ruk";
      std::ofstream(cfg) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                            "memsize = \"256\"\ndisplayName = \"alice's machine\"\n"
                         << MoreEntries();
      BeforeManage();
      ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot));
      vm = host.hs->vms.at(vmRoot);
   }

   void TearDown() override
   {
      Vmdb_Disconnect(host.db, nullptr);
      /* Every process ends with its connection and is reaped. */
      EXPECT_TRUE(RunUntil(host.poll, [&] { return host.hs->rukChildren == nullptr; }));
      EXPECT_TRUE(host.Stop());
      Preference_Exit();
      unsetenv("TAMRIC_STANDIN_RECORD");
      vmhstest::HomeTest::TearDown();
   }

   /* The only connection of the host's database. */
   std::string Connection()
   {
      std::vector<std::string> cnx = vmhstest::Elements(host.ctx, "/db/connection/");
      return cnx.size() == 1 ? cnx[0] : "";
   }

   /* The launch attaches the process: its machine tree is mounted over
    * the machine's once "rukMounted" is set. */
   VmdbResult MountProcess()
   {
      if (Connection().empty()) {
         return VMDB_E_NOT_FOUND;
      }
      return RunUntil(host.poll, [&] { return Mounted("rukMounted") == "1"; })
             ? VMDB_S_OK : VMDB_E_TIMEOUT;
   }

   /* Closes the process's connection and forgets its node. */
   void DropConnection()
   {
      std::string cnx = Connection();
      ASSERT_FALSE(cnx.empty());
      Vmdb_Disconnect(host.db, cnx.c_str());
      if (Vmdb_PathExists(host.ctx, cnx.c_str()) == VMDB_S_OK) {
         ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(host.ctx, cnx.c_str()));
      }
   }

   std::string Mounted(const std::string &rel)
   {
      return Get(host.ctx, std::string(vmRoot) + rel);
   }

   VmdbResult Launch()
   {
      return VMHSLaunchVM(host.hs, vmRoot, vm->cfgPath, 0);
   }
};

/* The vector the process must have been given, built as the launch does. */
std::vector<std::string>
Expected(VMHSState *hs, const char *cfgPath, bool noDuz)
{
   char *tmp = VMHSLaunchTmpDir(hs);
   VMHSLaunchArgs args;
   std::vector<std::string> v;
   if (tmp != nullptr &&
       VMHSLaunchArgsBuild(hs, VMHS_RUK_STANDIN, cfgPath, tmp, noDuz, &args) == VMDB_S_OK) {
      for (char **a = args.argv; *a != nullptr; a++) {
         v.push_back(*a);
      }
      VMHSLaunchArgsFree(&args);
   }
   free(tmp);
   return v;
}

TEST_F(VMHSLaunchTest, SwitchesOfTheProcessDecideTheLaunch)
{
   const struct {
      const char *name;
      const char *sw;
      int32_t deadlineMs;   // long where the deadline must not decide
      VmdbResult res;
      const char *reqMsg;   // in the request's error text
   } cases[] = {
      {"dies before listening", "exit-early", 20000, VMDB_E_LAUNCH_PEER_FAILED,
       "msg.vmhs.vmCannotStart"},
      /* Given up at the first look after the process recorded itself. */
      {"never listens", "no-listen", 1, VMDB_E_CANNOT_CONNECT_TO_PEER,
       "msg.vmhs.vmCannotConnect"},
      {"listens", "none", 20000, VMDB_S_OK, nullptr},
   };
   VMHS_SetPumpFn(host.hs, AwaitRecord);
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string record = home / ("record" + std::to_string(n++));
      gAwaitedRecord = record;
      setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
      Preference_SetLong(c.deadlineMs, "vmhs.rukConnectTimeoutMs");
      const char *const extra[] = {"-s", c.sw, nullptr};
      ASSERT_EQ(VMDB_S_OK, VMHS_SetRukArgs(host.hs, extra));

      /* A power-on command waiting for the launch, as attachment leaves it. */
      const std::string cmd = NewElement(host.ctx, std::string(vmRoot) + "cmd/##");
      const std::string req = NewElement(host.ctx, std::string(vmRoot) + "ruk/execState/req/#");
      ASSERT_FALSE(cmd.empty());
      ASSERT_FALSE(req.empty());
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (req + "param/cmdPath").c_str(), cmd.c_str()));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (cmd + "op").c_str(), "powerOn"));
      ASSERT_EQ(VMDB_S_OK, VMHSSetBusy(host.ctx, vmRoot, (cmd + "op/powerOn/").c_str(), true));
      vm->powerOnReqPath = strdup(req.c_str());
      vm->powerOnCmdPath = strdup(cmd.c_str());
      VMHSVMSetAttachState(vm, VMHS_VM_LAUNCHING);
      LaunchSeen seen;
      ASSERT_EQ(VMDB_S_OK, VMHSVM_AddLaunchCallback(vm, OnLaunchEnd, &seen));

      VmdbResult res = Launch();
      EXPECT_EQ(c.res, res);
      EXPECT_EQ(Expected(host.hs, vm->cfgPath, false), Recorded(record));
      if (res < 0) {
         EXPECT_EQ(VMDB_S_OK, VMHSVMLaunchFailed(host.hs, vmRoot, res, Vmdb_GetErrorText(res)));
         EXPECT_EQ("error", Get(host.ctx, cmd + "status"));
         EXPECT_NE(std::string::npos, Get(host.ctx, cmd + "status/error/errMsg").find(c.reqMsg));
         EXPECT_EQ(std::to_string(res), Get(host.ctx, cmd + "status/error/errCode"));
         EXPECT_GT(VMHSIsBusy(host.ctx, vmRoot), 0);
         /* The detached tree is rebuilt: the request went with it. */
         EXPECT_TRUE(vmhstest::Elements(host.ctx, std::string(vmRoot) + "ruk/execState/req/")
                        .empty());
         EXPECT_EQ(nullptr, vm->powerOnCmdPath);
         EXPECT_EQ(VMHS_VM_DETACHED, vm->attachState);
         EXPECT_FALSE(vm->held);
         EXPECT_EQ(nullptr, vm->powerOnReqPath);
         EXPECT_EQ(1, seen.calls);
         EXPECT_FALSE(seen.succeeded);
         EXPECT_EQ("", Connection());
         continue;
      }
      /* Connected: the process publishes its machine from the file, and
       * the waiting power-on is forwarded to it and ends its command. */
      ASSERT_EQ(VMDB_S_OK, MountProcess());
      EXPECT_EQ("256", Mounted(std::string("ruk/cfgState/val/") + kMemory));
      EXPECT_EQ(vm->cfgPath, Mounted("cfgPath"));
      EXPECT_EQ("1", Mounted("duz/present"));   // asked for a display
      EXPECT_EQ("0", RecordedLine(record, "sessionLeader"));
      EXPECT_EQ(home.path, RecordedLine(record, "home"));
      EXPECT_EQ(1, seen.calls);
      EXPECT_TRUE(seen.succeeded);
      EXPECT_TRUE(RunUntil(host.poll, [&] { return Mounted("ruk/execState/val") == "poweredOn"; }));
      EXPECT_EQ("running", Mounted("status"));
   }
   VMHS_SetPumpFn(host.hs, nullptr);
}

/* A daemon's process leaves its session and standard descriptors, and
 * takes the home of the user it runs as. */
class VMHSDaemonLaunchTest : public VMHSLaunchTest {
protected:
   uint32_t Flags() const override { return VMHS_SINGLE_USER | VMHS_DAEMON; }
};

TEST_F(VMHSDaemonLaunchTest, ProcessRunsOutsideOurSession)
{
   const std::string record = home / "record";
   setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
   ASSERT_EQ(VMDB_S_OK, Launch());
   std::vector<std::string> argv = Recorded(record);
   ASSERT_GE(argv.size(), 2u);
   const std::string pipeArg = argv[argv.size() - 2];
   EXPECT_NE(std::string::npos,
             pipeArg.find("/vmhsdaemon-" + std::to_string(geteuid()) + "/ruk"))
      << pipeArg;
   EXPECT_EQ("1", RecordedLine(record, "sessionLeader"));
   EXPECT_EQ("/dev/null", RecordedLine(record, "stdin"));
   struct passwd *pw = getpwuid(geteuid());
   ASSERT_NE(nullptr, pw);
   EXPECT_EQ(pw->pw_dir, RecordedLine(record, "home"));
   ASSERT_EQ(VMDB_S_OK, MountProcess());
   EXPECT_EQ("poweredOff", Mounted("ruk/execState/val"));
}

/* A running machine reached through the local authentication service. */
TEST_F(VMHSLaunchTest, RunningProcessThroughTheAuthenticationService)
{
   const std::string dir = home / "authd";
   ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
   const std::string record = dir + "/record";
   setenv("AUTHD_STANDIN_RECORD", record.c_str(), 1);
   Preference_SetString(dir.c_str(), "authd.runDirectory");
   Preference_SetString((dir + "/authd_").c_str(), "authd.lockPrefix");
   Preference_SetLong((int32_t)getuid(), "authd.socketOwnerUid");

   Cnx_SetAuthdPath(AUTHD_STANDIN_PATH);
   VmdbPipe *pipe = nullptr;
   EXPECT_EQ(VMDB_S_OK, VMHSConnectRukVmdb(host.hs, vm->cfgPath, &pipe));
   EXPECT_NE(nullptr, pipe);
   if (pipe != nullptr) {
      VmdbPipe_Release(pipe);
   }
   std::ifstream in(record);
   std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_NE(std::string::npos, seen.find("CONNECT " + std::string(vm->cfgPath) + " ruk-vmdb\n"))
      << seen;

   /* No service to reach: its text is the last error. */
   Cnx_SetAuthdPath((dir + "/missing").c_str());
   Preference_SetString((dir + "/missing").c_str(), "authd.fullpath");
   pipe = nullptr;
   EXPECT_EQ(VMDB_E_MESSAGE, VMHSConnectRukVmdb(host.hs, vm->cfgPath, &pipe));
   EXPECT_EQ(nullptr, pipe);
   EXPECT_NE(nullptr, VMHS_GetLastError(host.hs));
   Cnx_SetAuthdPath(nullptr);
   unsetenv("AUTHD_STANDIN_RECORD");
}

TEST_F(VMHSLaunchTest, QueueAndArgumentLimits)
{
   LaunchSeen seen;
   VMHSVMSetAttachState(vm, VMHS_VM_ATTACHED);
   EXPECT_EQ(VMDB_E_BAD_STATE, VMHSVM_AddLaunchCallback(vm, OnLaunchEnd, &seen));
   /* A failure reported to an attached machine only ends the queue. */
   VMHSVMSetAttachState(vm, VMHS_VM_LAUNCHING);
   ASSERT_EQ(VMDB_S_OK, VMHSVM_AddLaunchCallback(vm, OnLaunchEnd, &seen));
   ASSERT_EQ(VMDB_S_OK, VMHSVM_AddLaunchCallback(vm, OnLaunchEnd, &seen));
   VMHSVMSetAttachState(vm, VMHS_VM_ATTACHED);
   EXPECT_EQ(VMDB_S_OK, VMHSVMLaunchFailed(host.hs, vmRoot, VMDB_E_FAIL, "gone"));
   EXPECT_EQ(2, seen.calls);
   EXPECT_EQ("gone", seen.text);
   EXPECT_EQ(VMHS_VM_ATTACHED, vm->attachState);
   EXPECT_EQ(VMDB_S_OK, VMHSVMLaunchFailed(host.hs, "/vm/#0000000000000000/", VMDB_E_FAIL, ""));
   VMHSVMSetAttachState(vm, VMHS_VM_DETACHED);

   std::vector<std::string> many(101, "-x");
   std::vector<const char *> ptrs;
   for (const std::string &s : many) {
      ptrs.push_back(s.c_str());
   }
   ptrs.push_back(nullptr);
   EXPECT_EQ(VMDB_E_INVALID_ARG, VMHS_SetRukArgs(host.hs, ptrs.data()));
   EXPECT_EQ(nullptr, host.hs->rukArgs);
   ptrs[100] = nullptr;
   EXPECT_EQ(VMDB_S_OK, VMHS_SetRukArgs(host.hs, ptrs.data()));
   ASSERT_NE(nullptr, host.hs->rukArgs);
   EXPECT_STREQ("-x", host.hs->rukArgs[99]);
}

}  // namespace

namespace {

/* Requests served by the simulated process through the mount. */
class VMHSRukStandinTest : public VMHSLaunchTest {
protected:
   /* Submits a request of `state` with `values` (relative to it) and runs
    * the loop until it ends; "<status>" or "error <id>". */
   std::string Request(const std::string &state, const vmhstest::Args &values,
                       bool *sawProgress = nullptr)
   {
      return vmhstest::SubmitRequest(host.ctx, host.db, host.poll,
                                     std::string(vmRoot) + "ruk/" + state + "/", values,
                                     nullptr, sawProgress);
   }

   void LaunchAndMount(const char *switches)
   {
      setenv("TAMRIC_RUK_STANDIN_SWITCHES", switches, 1);
      ASSERT_EQ(VMDB_S_OK, Launch());
      ASSERT_EQ(VMDB_S_OK, MountProcess());
   }

   std::string File()
   {
      std::ifstream in(cfg);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   }
};

TEST_F(VMHSRukStandinTest, ExecutionStateRequests)
{
   /* Managed to run: powered off, it stays attached for the next request. */
   vm->flags |= VMHS_VM_START;
   LaunchAndMount("slow");
   bool progress = false;
   EXPECT_EQ("done", Request("execState", {{"val", "poweredOn"}, {"param/softOption", "soft"}},
                             &progress));
   EXPECT_TRUE(progress);
   EXPECT_EQ("poweredOn", Mounted("ruk/execState/val"));
   EXPECT_EQ("running", Mounted("status"));
   EXPECT_EQ("done", Request("execState", {{"val", "suspended"}}));
   EXPECT_EQ("suspended", Mounted("ruk/execState/val"));
   EXPECT_EQ("done", Request("execState", {{"val", "poweredOff"}, {"param/reset", "1"}}));
   EXPECT_EQ("poweredOn", Mounted("ruk/execState/val"));   // a reset powers on
   EXPECT_EQ("done", Request("execState", {{"val", "poweredOff"}}));
   EXPECT_EQ("poweredOff", Mounted("ruk/execState/val"));
}

TEST_F(VMHSRukStandinTest, FaultsOfTheProcess)
{
   /* A refused power-on leaves the machine off. */
   LaunchAndMount("fail-power-on");
   EXPECT_EQ("error -1", Request("execState", {{"val", "poweredOn"}}));
   EXPECT_EQ("poweredOff", Mounted("ruk/execState/val"));
   DropConnection();
   ASSERT_TRUE(RunUntil(host.poll, [&] {
      return host.hs->rukChildren == nullptr && vm->attachState == VMHS_VM_DETACHED;
   }));

   /* A crash once powered on reaches the host as the connection's error. */
   LaunchAndMount("crash-attached");
   EXPECT_EQ("done", Request("execState", {{"val", "poweredOn"}}));
   const std::string cnx = Connection();
   EXPECT_TRUE(RunUntil(host.poll, [&] {
      std::string e = Get(host.ctx, cnx + "lastError");
      return !e.empty() && e != "0";
   }));
   EXPECT_TRUE(RunUntil(host.poll, [&] { return host.hs->rukChildren == nullptr; }));
}

/* A machine's whole life through its commands: a power-on launches the
 * process, which mounts and serves the forwarded request; a power-off
 * detaches and rebuilds the tree from the file; a process killed while
 * attached leaves the machine off with the loss reported, and the next
 * power-on starts a new process. */
TEST_F(VMHSRukStandinTest, PowerCommandsLaunchAttachAndDetach)
{
   const std::string root = vmRoot;
   int launches = 0;
   std::string record;
   /* Each launch records its process in a file of its own. */
   auto powerOn = [&](const vmhstest::Args &in) {
      record = home / ("record" + std::to_string(launches++));
      setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
      return host.Run(root, "powerOn", in);
   };
   auto running = [&]() -> pid_t { return (pid_t)atoi(RecordedLine(record, "pid").c_str()); };
   auto detached = [&] {
      return RunUntil(host.poll, [&] {
         return vm->attachState == VMHS_VM_DETACHED && host.hs->rukChildren == nullptr;
      });
   };

   EXPECT_EQ("done", powerOn({{"in/softOption", "soft"}}));
   EXPECT_EQ(VMHS_VM_ATTACHED, vm->attachState);
   EXPECT_EQ("1", Mounted("rukMounted"));
   EXPECT_EQ("poweredOn", Mounted("ruk/execState/val"));
   EXPECT_EQ("running", Mounted("status"));
   EXPECT_TRUE(vmhstest::Elements(host.ctx, root + "ruk/execState/req/").empty());
   EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, vmRoot));
   const pid_t first = running();
   EXPECT_GT(first, 0);

   EXPECT_EQ("done", host.Run(root, "powerOff", {}));
   EXPECT_TRUE(detached());
   EXPECT_EQ("256", Mounted(std::string("ruk/cfgState/val/") + kMemory));
   EXPECT_NE("poweredOn", Mounted("ruk/execState/val"));
   EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, vmRoot));

   EXPECT_EQ("done", powerOn({}));
   const pid_t second = running();
   ASSERT_GT(second, 0);
   EXPECT_NE(first, second);
   ASSERT_EQ(0, kill(second, SIGKILL));
   EXPECT_TRUE(detached());
   EXPECT_TRUE(RunUntil(host.poll, [&] { return !Mounted("rukDisconnectError").empty(); }));
   EXPECT_EQ("poweredOff", Mounted("ruk/execState/val"));

   EXPECT_EQ("done", powerOn({}));
   EXPECT_EQ(VMHS_VM_ATTACHED, vm->attachState);
   EXPECT_EQ("poweredOn", Mounted("ruk/execState/val"));
   const pid_t third = running();
   EXPECT_GT(third, 0);
   EXPECT_NE(second, third);
   EXPECT_EQ("done", host.Run(root, "powerOff", {}));
   EXPECT_TRUE(detached());
}

/* A host with one CD-ROM drive, and a machine whose CD-ROM asks for
 * automatic detection: the power-on through the process resolves it to
 * the host's drive before the machine runs. */
class VMHSAutodetectStandinTest : public VMHSRukStandinTest {
protected:
   hostdevfixture::Root devices;

   void SetUp() override
   {
      devices.Put("/dev/sr0", "b 11 0 0");
      VMHSRukStandinTest::SetUp();
   }
   std::string MoreEntries() const override
   {
      return "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n"
             "ide1:0.fileName = \"auto detect\"\nide1:0.autodetect = \"TRUE\"\n";
   }
};

TEST_F(VMHSAutodetectStandinTest, PowerOnPublishesTheChosenDrive)
{
   const std::string root = vmRoot;
   const std::string dev = "ruk/cfgState/val/dev/#_ideDev1:0/";
   ASSERT_EQ("1", Mounted(dev + "class/ideDev/subclass/cdrom/hostif/device/autodetect"));
   /* The choice is keyed by the device's own key. */
   ASSERT_EQ("ide1:0", Mounted(dev + "key"));
   const std::string chosen = "ruk/autodetect/#_ide1:0/hostdev";
   ASSERT_EQ("", Mounted(chosen));
   EXPECT_EQ("done", host.Run(root, "powerOn", {}));
   EXPECT_EQ(VMHS_VM_ATTACHED, vm->attachState);
   EXPECT_EQ("poweredOn", Mounted("ruk/execState/val"));
   /* Published in the process's own tree, which the host sees mounted. */
   EXPECT_EQ("/dev/sr0", Mounted(chosen));
   EXPECT_EQ("done", host.Run(root, "powerOff", {}));
   EXPECT_TRUE(RunUntil(host.poll, [&] {
      return vm->attachState == VMHS_VM_DETACHED && host.hs->rukChildren == nullptr;
   }));
}

TEST_F(VMHSRukStandinTest, ConfigurationRequestsRaiseTheGeneration)
{
   LaunchAndMount("");
   const std::string before = File();
   ASSERT_EQ("0", Mounted("ruk/cfgState/val/generationNo"));
   const struct {
      const char *name;
      const char *state;
      const char *generation;
      const char *memsize;
      const char *outcome;
      const char *generationAfter;
      const char *inFile;   // nullptr: the file is unchanged
   } cases[] = {
      {"stale", "cfgState", "7", "512", "error -20", "0", nullptr},
      {"current", "cfgState", "0", "512", "done", "1", "memsize = \"512\""},
      {"unchecked", "cfgState", "4294967295", "768", "done", "2", "memsize = \"768\""},
      {"raw", "rawCfgState", nullptr, "1024", "done", "3", "memsize = \"1024\""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string was = File();
      vmhstest::Args values;
      if (std::string(c.state) == "cfgState") {
         values = {{"val/generationNo", c.generation},
                   {"val/dev/#_memory/class", "memory"},
                   {std::string("val/") + kMemory, c.memsize}};
      } else {
         values = {{"val/all/#_memsize/key", "memsize"}, {"val/all/#_memsize/value", c.memsize}};
      }
      EXPECT_EQ(c.outcome, Request(c.state, values));
      EXPECT_EQ(c.generationAfter, Mounted("ruk/cfgState/val/generationNo"));
      if (c.inFile == nullptr) {
         EXPECT_EQ(was, File());
      } else {
         EXPECT_NE(std::string::npos, File().find(c.inFile)) << File();
         EXPECT_EQ(c.memsize, Mounted(std::string("ruk/cfgState/val/") + kMemory));
      }
   }
   EXPECT_NE(std::string::npos, File().find("alice's machine"));
   EXPECT_NE(before, File());
}

}  // namespace

/* Snapshots of a running machine are taken by its process; a revert powers
 * it off, reverts here and powers it on again unless asked not to. */
TEST_F(VMHSRukStandinTest, SnapshotsOfARunningMachine)
{
   std::string inst;
   ASSERT_EQ("done", host.Run(vmRoot, "powerOn", {}));
   ASSERT_EQ("poweredOn", Mounted("ruk/execState/val"));
   ASSERT_EQ("done", host.Run(vmRoot, "createSnapshot", {{"in/displayName", "running"}}, &inst));
   std::string uid = Get(host.ctx, inst + "op/createSnapshot/out/snapshotUID");
   ASSERT_NE("", uid);
   EXPECT_EQ("poweredOn", Get(host.ctx, Get(host.ctx, std::string(vmRoot) + "snapshot/top") +
                                           "type"));
   ASSERT_EQ("done", host.Run(vmRoot, "getScreenshot",
                              {{"in/type", "snapshot"}, {"in/type/snapshot/snapshotUID", uid}},
                              &inst));
   char image[64] = "";
   size_t size = sizeof image;
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetBinary(host.ctx, (inst + "op/getScreenshot/out/data").c_str(),
                                       image, &size));
   EXPECT_EQ("tamric-ruk-standin screen", std::string(image, size));

   /* Stunning goes to the process once; asked again it is already done. */
   const std::string stunned = std::string(vmRoot) + "ruk/snapshot/stunned";
   EXPECT_EQ("done", host.Run(vmRoot, "beginCreateSnapshot", {}));
   EXPECT_EQ("1", Get(host.ctx, stunned));
   EXPECT_EQ("done", host.Run(vmRoot, "beginCreateSnapshot", {}));
   EXPECT_EQ("done", host.Run(vmRoot, "cancelCreateSnapshot", {}));
   EXPECT_EQ("0", Get(host.ctx, stunned));
   /* The process's own refusal passes through; the host-side consolidation
    * of a machine that runs ends instead of waiting. */
   EXPECT_EQ("error -3 Not implemented",
             host.Run(vmRoot, "snapshotFork", {{"in/clones/#1/cfgFile", "/tmp/b.ruk"}}));
   EXPECT_EQ("error -43 ", host.Run(vmRoot, "poweredOffConsolidate", {}).substr(0, 10));
   EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, vmRoot));

   ASSERT_EQ("done", host.Run(vmRoot, "revertToSnapshot", {{"in/snapshotUID", uid}}, &inst));
   EXPECT_EQ("poweredOn", Get(host.ctx, inst + "op/revertToSnapshot/out/snapshotType"));
   EXPECT_EQ("poweredOn", Mounted("ruk/execState/val"));

   ASSERT_EQ("done", host.Run(vmRoot, "revertToSnapshot",
                              {{"in/snapshotUID", uid}, {"in/suppressPowerOn", "1"}}, &inst));
   EXPECT_EQ("poweredOn", Get(host.ctx, inst + "op/revertToSnapshot/out/snapshotType"));
   EXPECT_NE("poweredOn", Get(host.ctx, std::string(vmRoot) + "ruk/execState/val"));
}

/* Whether a state file below `dir` is still marked as a save in progress. */
static bool
PartialStateLeft(const std::string &dir)
{
   for (const auto &e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() != ".rksn") {
         continue;
      }
      std::ifstream in(e.path(), std::ios::binary);
      unsigned char m[4] = {};
      in.read((char *)m, sizeof m);
      uint32_t magic = m[0] | m[1] << 8 | m[2] << 16 | (uint32_t)m[3] << 24;
      if (in && magic == 0xbed3bed3u) {
         return true;
      }
   }
   return false;
}

/* Runs the host's loop until a take of the machine at `vmRoot` shows
 * `percent` done (the simulated process holds it there). */
static bool
TakeShowsProgress(Host &host, const char *vmRoot, const std::string &percent)
{
   return RunUntil(host.poll, [&] {
      for (const auto &e : vmhstest::Elements(host.ctx, std::string(vmRoot) + "ruk/snapshot/cmd/")) {
         if (Get(host.ctx, e + "status/inProgress/percentDone") == percent) {
            return true;
         }
      }
      return false;
   });
}

/* A take that fails in the process passes its error through; a process
 * that goes away mid-take, by itself or killed, ends the take as having
 * powered off, no half-taken snapshot is listed and, once the process is
 * reaped, its half-written state file is gone; while the take waits, a
 * second command is refused; an operation name the process turns into
 * another is not used to find the take's output. */
TEST_F(VMHSRukStandinTest, FaultsOfARunningTake)
{
   const std::string powerOffText = "error -44 Error taking snapshot: The virtual machine "
                                    "powered off before the snapshot could be taken.";
   struct Case {
      const char *switches;
      bool kill;   // the test kills the process while the take is half done
      std::string outcome;
      bool listed;    // the process's snapshot is in the tree
   } cases[] = {
      {"fail-take", false, "error -44 The simulated machine could not save its state.", false},
      {"exit-mid-take", false, powerOffText, false},
      {"hold-mid-take", true, powerOffText, false},
      {"odd-op", false, "error -6 Invalid argument", true},
   };
   int launch = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.switches);
      setenv("TAMRIC_RUK_STANDIN_SWITCHES", c.switches, 1);
      const std::string record = home / ("record" + std::to_string(launch++));
      setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
      ASSERT_EQ("done", host.Run(vmRoot, "powerOn", {}));
      std::string inst =
         vmhstest::IssueCmd(host.ctx, vmRoot, "createSnapshot", {{"in/displayName", "x"}});
      ASSERT_FALSE(inst.empty());
      if (c.kill) {
         ASSERT_TRUE(TakeShowsProgress(host, vmRoot, "50"));
         EXPECT_EQ("error -44 An operation is already in progress.",
                   host.Run(vmRoot, "removeSnapshot", {{"in/list/#1/snapshotUID", "1"}}));
         const pid_t pid = (pid_t)atoi(RecordedLine(record, "pid").c_str());
         ASSERT_GT(pid, 0);
         ASSERT_EQ(0, kill(pid, SIGKILL));
      }
      ASSERT_TRUE(RunUntil(host.poll, [&] {
         std::string s = Get(host.ctx, inst + "status");
         return s == "done" || s == "error";
      }));
      EXPECT_EQ(c.outcome, vmhstest::Outcome(host.ctx, inst));
      EXPECT_EQ(c.listed, Get(host.ctx, std::string(vmRoot) + "snapshot/top") != "");
      EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, vmRoot));
      if (vm->attachState != VMHS_VM_DETACHED) {
         ASSERT_EQ("done", host.Run(vmRoot, "powerOff", {{"in/softOption", "hard"}}));
      }
      ASSERT_TRUE(RunUntil(host.poll, [&] {
         return host.hs->rukChildren == nullptr && vm->attachState == VMHS_VM_DETACHED;
      }));
      /* Still never listed once the machine's files are read again. */
      EXPECT_EQ(c.listed, Get(host.ctx, std::string(vmRoot) + "snapshot/top") != "");
      EXPECT_FALSE(PartialStateLeft(home.path));
      for (const auto &e : std::filesystem::directory_iterator(home.path)) {
         if (e.path().extension() == ".rksn") {
            std::filesystem::remove(e.path());   // each case starts without one
         }
      }
   }
}

/* The same machine on a real sparse disk. */
class VMHSRukStandinDiskTest : public VMHSRukStandinTest {
protected:
   vmhstest::DiskLibScope disklib;

   std::string MoreEntries() const override { return vmhstest::DiskEntries("a.rkdk"); }

   void SetUp() override
   {
      ASSERT_TRUE(disklib.ok);
      disklib.PlainFiles();
      ASSERT_TRUE(vmhstest::MakeSparseDisk(home / "a.rkdk"));
      disklib.Restore();
      VMHSRukStandinTest::SetUp();
      disklib.PlainFiles();
   }
};

/* The machine's own files in `dir`: "a.*" and "a-*", lock files and all. */
static std::set<std::string>
MachineFiles(const std::string &dir)
{
   std::set<std::string> names;
   for (const auto &e : std::filesystem::directory_iterator(dir)) {
      std::string n = e.path().filename();
      if (n.rfind("a.", 0) == 0 || n.rfind("a-", 0) == 0) {
         names.insert(n);
      }
   }
   return names;
}

/* A process killed in the middle of a take, while its checkpoint is half
 * written or once its child disk exists, leaves, when it has been reaped,
 * exactly the files the configuration names; the next take names its
 * files as the first take would have. */
TEST_F(VMHSRukStandinDiskTest, KilledTakeLeavesOnlyTheNamedFiles)
{
   const std::set<std::string> before = MachineFiles(home.path);
   struct Case {
      const char *switches;
      const char *percent;   // what the process shows while held
   } cases[] = {
      {"hold-mid-take", "50"},
      {"hold-after-branch", "75"},
   };
   int launch = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.switches);
      setenv("TAMRIC_RUK_STANDIN_SWITCHES", c.switches, 1);
      const std::string record = home / ("record" + std::to_string(launch++));
      setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
      ASSERT_EQ("done", host.Run(vmRoot, "powerOn", {}));
      std::string inst =
         vmhstest::IssueCmd(host.ctx, vmRoot, "createSnapshot", {{"in/displayName", "x"}});
      ASSERT_FALSE(inst.empty());
      ASSERT_TRUE(TakeShowsProgress(host, vmRoot, c.percent));
      EXPECT_NE(before, MachineFiles(home.path));   // the take has made files
      const pid_t pid = (pid_t)atoi(RecordedLine(record, "pid").c_str());
      ASSERT_GT(pid, 0);
      ASSERT_EQ(0, kill(pid, SIGKILL));
      ASSERT_TRUE(RunUntil(host.poll, [&] {
         std::string s = Get(host.ctx, inst + "status");
         return (s == "done" || s == "error") && host.hs->rukChildren == nullptr &&
                vm->attachState == VMHS_VM_DETACHED;
      }));
      EXPECT_EQ("error -44 Error taking snapshot: The virtual machine powered off before the "
                "snapshot could be taken.",
                vmhstest::Outcome(host.ctx, inst));
      EXPECT_EQ(before, MachineFiles(home.path));
      EXPECT_EQ("", Get(host.ctx, std::string(vmRoot) + "snapshot/top"));
   }

   setenv("TAMRIC_RUK_STANDIN_SWITCHES", "", 1);
   ASSERT_EQ("done", host.Run(vmRoot, "powerOn", {}));
   ASSERT_EQ("done", host.Run(vmRoot, "createSnapshot", {{"in/displayName", "whole"}}));
   ASSERT_EQ("done", host.Run(vmRoot, "powerOff", {{"in/softOption", "hard"}}));
   ASSERT_TRUE(RunUntil(host.poll, [&] {
      return host.hs->rukChildren == nullptr && vm->attachState == VMHS_VM_DETACHED;
   }));
   std::set<std::string> after = before;
   after.insert({"a-Snapshot1.rksn", "a-000001.rkdk"});
   EXPECT_EQ(after, MachineFiles(home.path));
}

/* The same machine, as a host finds it after it was killed in the middle
 * of taking a snapshot of it powered off: the take made its state file and
 * child disk, and the configuration names neither. */
class VMHSKilledHostTest : public VMHSRukStandinDiskTest {
protected:
   std::set<std::string> left;

   void BeforeManage() override
   {
      disklib.PlainFiles();
      ChildResult r = RunInChild([&] {
         SnapshotSetStepHook([](const char *step) {
            if (strcmp(step, "take.branched") == 0) {
               kill(getpid(), SIGKILL);
            }
         });
         uint32_t uid = 0;
         Snapshot_Take(cfg.c_str(), "killed", nullptr, &uid);
      });
      ASSERT_EQ(SIGKILL, r.signal) << r.err;
      left = MachineFiles(home.path);
   }
};

/* The next start of the host removes them before it shows the machine. */
TEST_F(VMHSKilledHostTest, NextStartRemovesWhatTheTakeMade)
{
   /* The killed process's lock of the snapshot data stays with them; the
    * host's own lock of the configuration is the only one left after. */
   EXPECT_EQ((std::set<std::string>{"a-000001.rkdk", "a-Snapshot1.rksn", "a.rkdk", "a.rksd",
                                    "a.rksd.WRITELOCK", "a.ruk"}),
             left);
   EXPECT_EQ((std::set<std::string>{"a.rkdk", "a.rksd", "a.ruk", "a.ruk.WRITELOCK"}),
             MachineFiles(home.path));
   EXPECT_EQ("", Get(host.ctx, std::string(vmRoot) + "snapshot/top"));
}

/* A running machine's process merges the runs itself, item by item: its
 * progress reaches the command, a cancel between items ends it -48 with
 * the disks as they were, and let run it merges the run into its top. */
TEST_F(VMHSRukStandinDiskTest, ConsolidationOfARunningMachine)
{
   std::string inst;
   ASSERT_EQ("done", host.Run(vmRoot, "createSnapshot", {{"in/displayName", "s1"}}, &inst));
   const std::string s1 = Get(host.ctx, inst + "op/createSnapshot/out/snapshotUID");
   ASSERT_TRUE(vmhstest::WriteDiskSectors(home / "a-000001.rkdk", 0x11));
   ASSERT_EQ("done", host.Run(vmRoot, "createSnapshot", {{"in/displayName", "s2"}}));
   ASSERT_EQ("done", host.Run(vmRoot, "removeSnapshot", {{"in/list/#1/snapshotUID", s1}}));
   ASSERT_TRUE(std::filesystem::exists(home / "a-000001.rkdk"));
   auto stopped = [&] {
      return RunUntil(host.poll, [&] {
         return host.hs->rukChildren == nullptr && vm->attachState == VMHS_VM_DETACHED;
      });
   };

   setenv("TAMRIC_RUK_STANDIN_SWITCHES", "hold", 1);
   ASSERT_EQ("done", host.Run(vmRoot, "powerOn", {}));
   inst = vmhstest::IssueCmd(host.ctx, vmRoot, "snapshotConsolidate", {});
   ASSERT_FALSE(inst.empty());
   ASSERT_TRUE(RunUntil(host.poll, [&] { return Get(host.ctx, inst + "status") == "inProgress"; }));
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetBool(host.ctx, (inst + "cancel").c_str(), true));
   ASSERT_TRUE(RunUntil(host.poll, [&] {
      std::string s = Get(host.ctx, inst + "status");
      return s == "done" || s == "error";
   }));
   EXPECT_EQ("error -48 Operation cancelled", vmhstest::Outcome(host.ctx, inst));
   EXPECT_TRUE(std::filesystem::exists(home / "a-000001.rkdk"));
   ASSERT_EQ("done", host.Run(vmRoot, "powerOff", {{"in/softOption", "hard"}}));
   ASSERT_TRUE(stopped());

   setenv("TAMRIC_RUK_STANDIN_SWITCHES", "", 1);
   ASSERT_EQ("done", host.Run(vmRoot, "powerOn", {}));
   EXPECT_EQ("done", host.Run(vmRoot, "snapshotConsolidate", {}));
   EXPECT_FALSE(std::filesystem::exists(home / "a-000001.rkdk"));
   EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, vmRoot));
   ASSERT_EQ("done", host.Run(vmRoot, "powerOff", {{"in/softOption", "hard"}}));
   ASSERT_TRUE(stopped());
   /* The merged run is gone from the machine as the host reads it. */
   EXPECT_EQ("s2", Get(host.ctx, Get(host.ctx, std::string(vmRoot) + "snapshot/top") +
                                    "displayName"));
}
