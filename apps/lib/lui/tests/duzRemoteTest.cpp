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
#include "remoteDisplayFixture.h"
#include "vmdbLayout/cnx.h"

#include "duzPattern.h"
#include "gtkmks/vmScrolledDuz.h"
#include "guiFixture.h"

namespace {

const char kRoot[] = "/vm/#dz/";

class RemoteDrawingTest : public remotehost::DisplayHostTest
{
protected:
   RemoteDrawingTest()
   {
      started = duztest::StartScreen(&why);
   }

   void SetUp() override
   {
      ASSERT_TRUE(started) << why;
      ASSERT_NO_FATAL_FAILURE(DisplayHostTest::SetUp());
      cui::Host *host = nullptr;
      ASSERT_NO_FATAL_FAILURE(OpenDisplayHost(kRoot, &host));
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
      DisplayHostTest::TearDown();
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
   cuitest::RecordingDlgMgr dlgs;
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
