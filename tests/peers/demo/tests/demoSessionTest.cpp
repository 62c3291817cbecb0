/*
 * The demo's client session, run again and again against the stand-in
 * host (the daemon and the authentication service as child programs, the
 * machine's process started by the daemon): every run passes, and the
 * machine it drives is left with the disks and files it had before, so
 * that sessions do not pile up disks in its chain.
 */

#include <dirent.h>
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

   void SetUp() override
   {
      vmhstest::HomeTest::SetUp();
      std::vector<std::string> made;
      std::string error;
      ASSERT_TRUE(demostandin::SetupData(host.data.path, &made, &error)) << error;
      ASSERT_TRUE(host.Start());
   }
   void TearDown() override
   {
      host.authd.Kill(SIGTERM);
      EXPECT_EQ(0, host.daemon.Kill(SIGTERM));
      vmhstest::HomeTest::TearDown();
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

   demostandin::SessionOptions options;
   options.data = host.data.path;
   options.port = host.port;
   options.stepTimeoutMs = kWaitMs;
   for (int run = 1; run <= 3; run++) {
      SCOPED_TRACE("run " + std::to_string(run));
      char *said = nullptr;
      size_t saidSize = 0;
      FILE *out = open_memstream(&said, &saidSize);
      ASSERT_NE(nullptr, out);
      int status = demostandin::RunSession(options, out);
      fclose(out);
      std::string transcript = said != nullptr ? said : "";
      free(said);
      ASSERT_EQ(0, status) << transcript;
      EXPECT_EQ(filesBefore, FolderNames(folder)) << transcript;
      EXPECT_EQ(disksBefore, CurrentDisks(cfg));
   }
}

}  // namespace
