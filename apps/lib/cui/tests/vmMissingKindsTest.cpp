/*
 * Missing files of the kinds the console's own host services never report
 * (a snapshot file, a file of unknown kind), reported by the fixture
 * publisher's answer to "checkMissingFiles": the browser offers the
 * snapshot filter for the one and no filter for the other, silently.
 */

#include <fstream>
#include <memory>
#include <string>

#include "cui/dlgFileBrowser.h"
#include "cui/vm.h"
#include "recordingDlgMgr.h"
#include "remoteHostFixture.h"
#include "vmFixture.h"
#include "vmdbLayout/cnx.h"

namespace {

std::string gLog;

void
RecordLog(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

class VMMissingKindsTest : public remotehost::PublisherHostTest {
protected:
   cuitest::RecordingDlgMgr dlgs;
   std::unique_ptr<cui::VM> vm;

   void TearDown() override
   {
      vm.reset();
      PublisherHostTest::TearDown();
   }

   /* A machine of the publisher whose check reports `file` of `kind`. */
   void OpenReporting(const std::string &file, const std::string &kind)
   {
      const std::string root = "/vm/#mf/";
      const std::string fixture = home / ("missing-" + kind + ".fixture");
      const std::string cmds = root + "cmd/##/";
      std::ofstream(fixture) << "value " << root << "cfgPath /vms/lab/lab.ruk\n"
                             << "value " << root << "ruk/cfgVersion 8\n"
                             << "value " << root << "ruk/execState/val poweredOff\n"
                             << "cmdset " << cmds << " op/checkMissingFiles/out/filename " << file
                             << "\n"
                             << "cmdset " << cmds << " op/checkMissingFiles/out/fileType " << kind
                             << "\n"
                             << "cmdset " << cmds << " status done\n";
      cui::Host *host = Open("linuxHost.fixture", {"--fixture", fixture});
      ASSERT_NE(nullptr, host);
      bool mounted = false, failed = false;
      host->GetConnection()->MountVMPaths(root, [&] { mounted = true; },
                                          [&](const vmdb::Error &) { failed = true; });
      ASSERT_TRUE(RunUntil([&] { return mounted || failed; }));
      ASSERT_TRUE(mounted);
      vm = std::make_unique<cui::VM>(appCtx(), root, &dlgs, host);
   }

   /* The check of a machine reporting `file` of `kind`: asked, then the
    * browser with `filters`; cancelled there, it ends cancelled, once. */
   void Check(const std::string &kind, const std::string &file,
              const std::vector<std::string> &filters, bool logged)
   {
      RuntimeHooks hooks = *RuntimeHooks_Get();
      hooks.logV = RecordLog;
      Hook(hooks);
      ASSERT_NO_FATAL_FAILURE(OpenReporting(file, kind));
      gLog.clear();
      vmtest::Heard h;
      bool continued = false;
      vm->CheckMissingFiles("The clone needs it.", false, h.Error(), [&] { continued = true; });
      ASSERT_TRUE(RunUntil([&] { return !dlgs.created.empty() || h.Any(); })) << h.text;
      ASSERT_EQ("question", dlgs.created.back().kind) << h.text;
      EXPECT_EQ(0u, dlgs.created.back().text.find("File not found: " + file));

      dlgs.Press(dlgs.created.back().dlg, 0);
      ASSERT_EQ(2u, dlgs.created.size());
      const cuitest::Created b = dlgs.created.back();
      EXPECT_EQ("hostFileBrowser", b.kind);
      EXPECT_EQ("/vms/lab", b.secondary);
      std::vector<std::string> labels;
      for (const auto &f : b.filters) {
         labels.push_back(f.label);
      }
      EXPECT_EQ(filters, labels);
      EXPECT_EQ(logged,
                gLog.find("missing file of unknown kind \"" + kind + "\"") != std::string::npos)
         << gLog;

      b.dlg->cancelled = true;
      dlgs.Press(b.dlg, 0);
      ASSERT_TRUE(RunUntil([&] { return h.Any(); }));
      EXPECT_EQ(1, h.errors);
      EXPECT_TRUE(h.cancelled);
      EXPECT_FALSE(continued);
   }
};

TEST_F(VMMissingKindsTest, ASnapshotFileIsLookedForAmongSnapshots)
{
   Check("snapshot", "/vms/lab/lab-Snapshot1.rkss", {cui::DlgFileBrowser::FilterSnapshots.label},
         false);
}

TEST_F(VMMissingKindsTest, AFileOfUnknownKindGetsNoFilters)
{
   Check("unknown", "/vms/lab/lab.nvram", {}, false);
}

} // namespace
