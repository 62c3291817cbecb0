/*
 * A machine's remote screen session against the fixture publisher: the
 * publisher answers the display service with its greeting, the stand-in
 * remote-display program (started by the console as the real one would
 * be) publishes the machine's "duz/" subtree and takes control statements,
 * and its recorded arguments show each separate connection.
 */

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cmdRecorder.h"
#include "cui/duz.h"
#include "cui/vm.h"
#include "logCapture.h"
#include "recordingDlgMgr.h"
#include "remoteHostFixture.h"
#include "standinControl.h"
#include "vmdbLayout/cnx.h"

namespace {

const char kRoot[] = "/vm/#dz/";

class DuzTest : public remotehost::PublisherHostTest {
protected:
   std::string controlDir, record;
   cuitest::RecordingDlgMgr dlgs;
   cui::Host *host = nullptr;
   std::unique_ptr<cui::VM> vm;
   std::unique_ptr<cui::DUZ> duz;
   int display = -1;   // the display program's control channel

   /* The console's own host names the remote-display program beside the
    * machine program: both stand-ins, under their real names. */
   void BeforeStart() override
   {
      char tmpl[] = "/tmp/cuiDuzXXXXXX";
      controlDir = mkdtemp(tmpl);
      setenv("TAMRIC_RUK_STANDIN_CONTROL", controlDir.c_str(), 1);
      const std::string bin = home / "bin";
      mkdir(bin.c_str(), 0755);
      ASSERT_EQ(0, symlink(CUI_RUK_STANDIN, (bin + "/tamric-ruk").c_str()));
      ASSERT_EQ(0, symlink(CUI_DUZ_STANDIN, (bin + "/tamric-remotemks").c_str()));
      setenv("TAMRIC_RUK_FULLPATH", (bin + "/tamric-ruk").c_str(), 1);
      record = home / "duz-record";
      setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
      setenv("TAMRIC_STANDIN_FIXTURE", CUI_FIXTURE_DIR "/duzDisplay.fixture", 1);
      setenv("TAMRIC_STANDIN_DUZ_SCHEMA", "1", 1);
   }
   void SetUp() override
   {
      PublisherHostTest::SetUp();
      ASSERT_TRUE(RunUntil([&] { return !Get("/host2/#_client/info/hostname").empty(); }));
   }
   void TearDown() override
   {
      if (display >= 0) {
         close(display);
      }
      if (duz) {
         duz->Disconnect();
         RunUntil([&] { return !duz->IsBusy(); });
      }
      duz.reset();
      vm.reset();
      PublisherHostTest::TearDown();
      unsetenv("TAMRIC_STANDIN_RECORD");
      unsetenv("TAMRIC_STANDIN_FIXTURE");
      unsetenv("TAMRIC_STANDIN_DUZ_SCHEMA");
      unsetenv("TAMRIC_RUK_STANDIN_CONTROL");
      File_DeleteDirectoryTree(controlDir.c_str());
   }

   /* The machine of the publisher, its subtrees mounted, and its session. */
   void OpenRemote()
   {
      host = Open("linuxHost.fixture",
                  {"--fixture", std::string(CUI_FIXTURE_DIR "/duzMachine.fixture")});
      ASSERT_NE(nullptr, host);
      bool mounted = false, failed = false;
      host->GetConnection()->MountVMPaths(kRoot, [&] { mounted = true; },
                                          [&](const vmdb::Error &) { failed = true; });
      ASSERT_TRUE(RunUntil([&] { return mounted || failed; }));
      ASSERT_TRUE(mounted);
      vm = std::make_unique<cui::VM>(appCtx(), kRoot, &dlgs, host);
      duz = std::make_unique<cui::DUZ>(client, vm.get());
   }
   bool Attach(bool on)
   {
      duz->SetAttached(on);
      return RunUntil([&] { return !duz->IsBusy(); }) && duz->IsAttached() == on;
   }
   /* A value the display program writes, once the console has it. */
   bool Show(const std::string &node, const std::string &value)
   {
      if (display < 0 && !RunUntil([&] {
             return (display = standintest::ConnectControl(controlDir, "dz")) >= 0;
          })) {
         return false;
      }
      std::string answer =
         standintest::ControlStatement(display, "value " + std::string(kRoot) + node + " " + value);
      EXPECT_EQ("ok\n", answer) << node;
      return RunUntil([&] { return Get(kRoot + node) == value; });
   }
};

TEST_F(DuzTest, RemoteHostAttachesThroughADisplayProgramAndDetaches)
{
   ASSERT_NO_FATAL_FAILURE(OpenRemote());
   unsigned int w = 0, h = 0;
   duz->GetWindowSize(&w, &h);
   EXPECT_EQ(640u, w);
   EXPECT_EQ(480u, h);
   ASSERT_TRUE(Attach(true)) << (dlgs.created.empty() ? "" : dlgs.created.back().text);
   EXPECT_EQ("1", Get(std::string(kRoot) + "duz/present"));
   std::string args = ReadFile(record);
   EXPECT_NE(std::string::npos, args.find("greeting=duz /vms/display.ruk")) << args;
   EXPECT_NE(std::string::npos, args.find("vm=dz")) << args;

   int sized = 0;
   duz->windowSizeChanged.connect([&] { sized++; });
   ASSERT_TRUE(Show("duz/windowSize/width", "800"));
   EXPECT_TRUE(RunUntil([&] { return sized > 0; }));
   duz->GetWindowSize(&w, &h);
   EXPECT_EQ(800u, w);
   EXPECT_EQ(480u, h);

   ASSERT_TRUE(Attach(false));
   EXPECT_NE("1", Get(std::string(kRoot) + "duz/present")) << "the copy goes with the connection";
   EXPECT_TRUE(dlgs.created.empty());
}

} // namespace
