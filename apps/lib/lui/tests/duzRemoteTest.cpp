/*
 * duzRemoteTest.cpp --
 *
 *    The console display of a machine on another host: attaching starts
 *    the stand-in remote-display program through a connection of its own
 *    (the fixture publisher answers the display service with its
 *    greeting), the console mounts that program's display subtree and
 *    hands it the window, and the program draws its pattern there.
 */
#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

/* The model's headers before any X header (X's macros clash with names). */
#include "cui/localHost.h"
#include "lui/duz.h"
#include "lui/vm.h"
#include "recordingDlgMgr.h"
#include "remoteHostFixture.h"
#include "vmdbLayout/cnx.h"

#include "duzPattern.h"
#include "gtkmks/vmScrolledDuz.h"
#include "guiFixture.h"

namespace {

const char kRoot[] = "/vm/#dz/";

class RemoteDrawingTest : public remotehost::PublisherHostTest
{
protected:
   RemoteDrawingTest()
   {
      guitest::SessionOptions options;
      options.width = 1280;
      options.height = 1024;
      started = guitest::Session::Start(options, &why);
   }

   /* The console's own host names the remote-display program beside the
    * machine program: both stand-ins, under their real names.  A display
    * program of the landed schema, which draws where the tree has the
    * display's nodes; it records its arguments, the greeting and what it
    * drew. */
   void BeforeStart() override
   {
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
      ASSERT_TRUE(started) << why;
      PublisherHostTest::SetUp();
      ASSERT_TRUE(RunUntil([&] { return !Get("/host2/#_client/info/hostname").empty(); }));
      /* The console's own host names the display program to start. */
      char own[VMDB_PATH_SIZE] = "";
      ASSERT_GE(VMClient_GetRootPath(client, own), 0);
      consoleHost = std::make_unique<cui::LocalHost>(nullptr, cui::NewVmdbCtx(), own);
      cui::SetLocalHost(consoleHost.get());

      cui::Host *host = Open("linuxHost.fixture",
                             {"--fixture", std::string(CUI_FIXTURE_DIR "/duzMachine.fixture")});
      ASSERT_NE(nullptr, host);
      bool mounted = false, failed = false;
      host->GetConnection()->MountVMPaths(kRoot, [&] { mounted = true; },
                                          [&](const vmdb::Error &) { failed = true; });
      ASSERT_TRUE(RunUntil([&] { return mounted || failed; }));
      ASSERT_TRUE(mounted);
      vm = Glib::RefPtr<lui::VM>(new lui::VM(appCtx(), kRoot, &dlgs, host));
      display = std::make_unique<lui::DUZ>(client, vm.operator->());
      window = std::make_unique<Gtk::Window>();
      window->move(0, 0);
      box.pack_start(display->GetScrolledDuz(), false, false);
      window->add(box);
   }

   void TearDown() override
   {
      window.reset();
      guitest::Settle();
      if (display) {
         display->Disconnect();
         RunUntil([&] { return !display->IsBusy(); });
         display.reset();
      }
      vm.reset();
      cui::SetLocalHost(nullptr);
      consoleHost.reset();
      PublisherHostTest::TearDown();
      unsetenv("TAMRIC_STANDIN_RECORD");
      unsetenv("TAMRIC_STANDIN_FIXTURE");
      unsetenv("TAMRIC_STANDIN_DUZ_SCHEMA");
   }

   bool Attach(bool on)
   {
      display->SetAttached(on);
      return RunUntil([&] { return !display->IsBusy(); }) && display->IsAttached() == on;
   }
   /* The lines the display program recorded that start with `prefix`. */
   std::vector<std::string> Recorded(const std::string &prefix)
   {
      std::vector<std::string> out;
      std::ifstream in(record);
      std::string line;
      while (std::getline(in, line)) {
         if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line.substr(prefix.size()));
         }
      }
      return out;
   }

   bool started = false;
   std::string why;
   std::string record;
   cuitest::RecordingDlgMgr dlgs;
   std::unique_ptr<cui::LocalHost> consoleHost;
   Glib::RefPtr<lui::VM> vm;
   std::unique_ptr<lui::DUZ> display;
   std::unique_ptr<Gtk::Window> window;
   Gtk::VBox box;
};

/*
 * The program the console started for the machine draws the pattern into
 * the console's window, centred as on a local machine; detaching closes
 * its pipe, and the program leaves on its own.
 */
TEST_F(RemoteDrawingTest, TheDisplayProgramDrawsIntoTheConsoleAndLeavesWhenItsPipeCloses)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   VmScrolledDuz *s = display->GetScrolledDuz().GetScrolled();
   display->GetScrolledDuz().set_size_request(1000 + s->chromeWidth, 700 + s->chromeHeight);
   guitest::Settle();
   ASSERT_EQ(1000, display->GetDisplay().get_allocation().get_width());
   ASSERT_EQ(700, display->GetDisplay().get_allocation().get_height());

   ASSERT_TRUE(Attach(true)) << (dlgs.created.empty() ? "" : dlgs.created.back().text);
   EXPECT_EQ(std::vector<std::string>{"duz /vms/display.ruk"}, Recorded("greeting="))
      << "started through the display service's own connection";
   ASSERT_TRUE(RunUntil([&] { return display->IsConnected(); }));
   ASSERT_TRUE(RunUntil([&] { return !Recorded("display=").empty(); }));
   EXPECT_EQ(std::vector<std::string>{"open"}, Recorded("display="))
      << "opened with the handed-over cookie alone";

   Glib::RefPtr<Gdk::Pixbuf> shot;
   ASSERT_TRUE(RunUntil([&] {
      guitest::Settle();
      shot = guitest::Capture(display->GetDisplay(), "RemoteDrawingTest-centred");
      return guitest::Near(guitest::PixelAt(shot, 190, 120), duztest::kRed, 8);
   }));
   duztest::ExpectPattern(shot, 180, 110, "RemoteDrawingTest-frame");
   EXPECT_TRUE(Recorded("exit=").empty());

   ASSERT_TRUE(Attach(false));
   // The publisher's display program leaves in its own time once its pipe
   // is closed: a program that stayed would record nothing.
   EXPECT_TRUE(RunUntil([&] { return !Recorded("exit=").empty(); }));
   EXPECT_EQ(std::vector<std::string>{"pipe-closed"}, Recorded("exit="))
      << "the program left once its pipe closed (the console kills one that stays)";
   EXPECT_TRUE(RunUntil([&] { return !display->IsConnected(); }));
   EXPECT_TRUE(dlgs.created.empty());
}

} // namespace
