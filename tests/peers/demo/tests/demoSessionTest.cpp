/*
 * The demo's sample machines on the stand-in host (the daemon and the
 * authentication service as child programs, the machine's process started
 * by the daemon): the client session, run again and again, passes and
 * leaves the machine it drives with the disks and files it had before, so
 * that sessions do not pile up disks in its chain; and a take that the
 * machine's process is killed in leaves nothing behind either.
 */

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "demoData.h"
#include "demoSession.h"
#include "hostdTestEnv.h"
#include "snapshot.h"

namespace {

using namespace hostdtest;

/* The names in a folder. */
std::set<std::string>
FolderNames(const std::string &dir)
{
   std::set<std::string> names;
   DIR *d = opendir(dir.c_str());
   for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.insert(e->d_name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return names;
}

/* The disks the machine's current state runs on, as the library reads them. */
std::vector<std::string>
CurrentDisks(const std::string &cfg)
{
   char **disks = nullptr;
   uint32_t count = 0;
   std::vector<std::string> out;
   SnapshotError err = Snapshot_GetCurrentDisks(cfg.c_str(), &disks, &count);
   EXPECT_TRUE(Snapshot_IsSuccess(err)) << Snapshot_Err2String(err.type, err.code);
   for (uint32_t i = 0; i < count; i++) {
      out.push_back(disks[i]);
      free(disks[i]);
   }
   free(disks);
   return out;
}

class DemoSession : public vmhstest::HomeTest {
protected:
   StandinHost host;

   /* Set before the daemon starts: what its machines' processes get. */
   virtual void Environment() {}

   void SetUp() override
   {
      vmhstest::HomeTest::SetUp();
      gLoop = VmdbPollPlain_Alloc();
      Environment();
      std::vector<std::string> made;
      std::string error;
      ASSERT_TRUE(demostandin::SetupData(host.data.path, &made, &error)) << error;
      ASSERT_TRUE(host.Start());
   }
   void TearDown() override
   {
      host.authd.Kill(SIGTERM);
      EXPECT_EQ(0, host.daemon.Kill(SIGTERM));
      unsetenv("TAMRIC_RUK_STANDIN_SWITCHES");
      unsetenv("TAMRIC_STANDIN_RECORD");
      VmdbPoll_Release(gLoop);
      gLoop = nullptr;
      vmhstest::HomeTest::TearDown();
   }

   demostandin::SessionOptions Options() const
   {
      demostandin::SessionOptions options;
      options.data = host.data.path;
      options.port = host.port;
      options.stepTimeoutMs = kWaitMs;
      return options;
   }

   /* Runs the session; its transcript when it fails. */
   std::string Session()
   {
      char *said = nullptr;
      size_t saidSize = 0;
      FILE *out = open_memstream(&said, &saidSize);
      if (out == nullptr) {
         return "no transcript";
      }
      int status = demostandin::RunSession(Options(), out);
      fclose(out);
      std::string transcript = said != nullptr ? said : "";
      free(said);
      return status == 0 ? "" : transcript;
   }
};

TEST_F(DemoSession, RepeatedRunsLeaveTheMachinesDiskChainAsItWas)
{
   const demostandin::SampleMachine &driven = demostandin::SampleMachines()[0];
   const std::string cfg = demostandin::MachineFile(host.data.path, driven);
   const std::string folder = cfg.substr(0, cfg.rfind('/'));
   const std::set<std::string> filesBefore = FolderNames(folder);
   const std::vector<std::string> disksBefore = CurrentDisks(cfg);
   ASSERT_FALSE(disksBefore.empty());

   for (int run = 1; run <= 3; run++) {
      SCOPED_TRACE("run " + std::to_string(run));
      ASSERT_EQ("", Session());
      EXPECT_EQ(filesBefore, FolderNames(folder));
      EXPECT_EQ(disksBefore, CurrentDisks(cfg));
   }
}

/* The daemon's machine processes hold every take once its child disk
 * exists, before the configuration names it. */
class DemoKilledTake : public DemoSession {
protected:
   void Environment() override
   {
      setenv("TAMRIC_RUK_STANDIN_SWITCHES", "hold-after-branch", 1);
      setenv("TAMRIC_STANDIN_RECORD", (home / "ruk-record").c_str(), 1);
   }
   /* The machine process's id, as it records it. */
   pid_t RukPid()
   {
      std::string record = ReadFileText(home / "ruk-record");
      size_t at = record.rfind("pid=");
      return at == std::string::npos ? -1 : (pid_t)atoi(record.c_str() + at + 4);
   }
};

/* Killed there, the take fails as having powered off, and the machine's
 * folder holds again exactly what its configuration names. */
TEST_F(DemoKilledTake, LeavesOnlyWhatTheConfigurationNames)
{
   ASSERT_EQ("", Session());   // registers the sample machines
   const demostandin::SampleMachine &driven = demostandin::SampleMachines()[0];
   const std::string cfg = demostandin::MachineFile(host.data.path, driven);
   const std::string folder = cfg.substr(0, cfg.rfind('/'));
   const std::set<std::string> filesBefore = FolderNames(folder);
   const std::vector<std::string> disksBefore = CurrentDisks(cfg);

   Console c;   // ended before the fixture's loop
   ASSERT_TRUE(c.Create());
   SSL_AddTrustedCAFile(host.CaFile().c_str());
   std::string password, why;
   ASSERT_TRUE(demostandin::ReadPassword(host.data.path, &password, &why)) << why;
   ASSERT_EQ(VMDB_S_OK, c.Connect(host, password.c_str())) << c.Error();
   ASSERT_EQ(VMDB_S_OK, VMClient_MountHost(c.client, c.cnx, c.HostPath().c_str()));
   char canonical[PATH_MAX];
   ASSERT_NE(nullptr, realpath(cfg.c_str(), canonical));
   const std::string vm = c.VmPath(canonical);
   ASSERT_NE("", vm);
   ASSERT_EQ(VMDB_S_OK, VMClient_OpenRemoteVM(c.client, c.cnx, vm.c_str())) << c.Error();
   ASSERT_EQ("done", c.Run(vm, "powerOn", {}));
   const pid_t pid = RukPid();
   ASSERT_GT(pid, 0);

   std::string inst = vmhstest::IssueCmd(c.ctx, vm, "createSnapshot", {{"in/displayName", "x"}});
   ASSERT_NE("", inst);
   /* Held: the child disk is there and the configuration does not name it. */
   ASSERT_TRUE(vmhstest::RunUntil(gLoop, [&] {
      return ReadFileText(home / "ruk-record").find("held=after-branch") != std::string::npos;
   }, kWaitMs));
   EXPECT_NE(filesBefore, FolderNames(folder));
   ASSERT_EQ(0, kill(pid, SIGKILL));
   ASSERT_TRUE(vmhstest::RunUntil(gLoop, [&] {
      std::string s = c.Get(inst + "status");
      return s == "done" || s == "error";
   }, kWaitMs));
   EXPECT_EQ("error -44 Error taking snapshot: The virtual machine powered off before the "
             "snapshot could be taken.",
             vmhstest::Outcome(c.ctx, inst));
   /* The daemon removes them once it has reaped the process, which no
    * console sees: the bound only ends a wait that has failed. */
   EXPECT_TRUE(vmhstest::RunUntil(gLoop, [&] { return FolderNames(folder) == filesBefore; },
                                  kWaitMs));
   EXPECT_EQ(filesBefore, FolderNames(folder));
   EXPECT_EQ(disksBefore, CurrentDisks(cfg));
   VMClient_CloseVM(c.client, vm.c_str(), false);
}

}  // namespace
