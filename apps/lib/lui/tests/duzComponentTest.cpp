/*
 * duzComponentTest.cpp --
 *
 *    The console display component and the toolkit's machine object on a
 *    machine of the console's own host services whose process is the
 *    machine stand-in: what that process would write (presence, guest
 *    size, capabilities) and its answers to the scale commands and the
 *    resolution jobs go through its control channel.
 */
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/window.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <vector>

/* The model's headers before any X header (X's macros clash with names). */
#include "lui/duz.h"
#include "lui/vm.h"
#include "duzPattern.h"
#include "vmFixture.h"
#include "vmPeerDump.h"

#include "gtkmks/vmScrolledDuz.h"
#include "cnx.h"
#include "guiFixture.h"
#include "guiInput.h"
#include "url.h"
#include "vmdbPath.h"
#include "vmdbPubProcess.h"

namespace {

/* Counts the full-screen entries the fit rules let through. */
class CountingVM : public lui::VM
{
public:
   using lui::VM::VM;
   int fullScreen = 0;
   void EnterFullScreen() override
   {
      if (GetFitState() == FitIdle) {
         fullScreen++;
      }
      lui::VM::EnterFullScreen();
   }
};

class DisplayTest : public vmtest::VMTest
{
protected:
   DisplayTest()
   {
      started = duztest::StartScreen(&why);
   }

   void SetUp() override
   {
      ASSERT_TRUE(started) << why;
      VMTest::SetUp();
      vm = Glib::RefPtr<CountingVM>(new CountingVM(appCtx(), root, &dlgs, host.get()));
      display = std::make_unique<lui::DUZ>(client, vm.operator->());
      EXPECT_EQ(display.get(), vm->GetDUZ());
      window = std::make_unique<Gtk::Window>();
      window->move(0, 0);
      display->GetScrolledDuz().set_size_request(800, 600);
      box.pack_start(display->GetScrolledDuz(), false, false);
      /* In a row: the thumbnail gets the width it asks for. */
      row.pack_start(*display, false, false);
      box.pack_start(row, false, false);
      window->add(box);
      /* The process starts with its screen present: the tests decide. */
      ASSERT_TRUE(Write("duz/present", "0"));
   }

   void TearDown() override
   {
      window.reset();
      guitest::Settle();
      if (display) {
         display->Disconnect();
         display.reset();
      }
      EXPECT_EQ(nullptr, vm ? vm->GetDUZ() : nullptr) << "the display unregisters";
      vm.reset();
      VMTest::TearDown();
   }

   VmDuz *Widget() { return display->GetDisplay().GetDuz(); }
   GtkWidget *InnerFrame() { return display->GetScrolledDuz().GetScrolled()->frame; }
   bool InScrolled() { return gtk_widget_get_parent(GTK_WIDGET(Widget())) == InnerFrame(); }
   vmtest::Elements Commands() { return vmtest::DumpArray(control, root + "duz/cmd/"); }
   /* The value below an element whose path ends with `suffix`. */
   static std::string Find(const std::map<std::string, std::string> &element,
                           const std::string &suffix)
   {
      for (const auto &[path, value] : element) {
         if (path.size() >= suffix.size() &&
             path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return value;
         }
      }
      return "<none>";
   }
   bool Connect()
   {
      return Write("duz/present", "1") && RunUntil([&] { return display->IsConnected(); });
   }
   /* The one command the component sent, once the process has it. */
   bool OneCommand(std::pair<std::string, std::map<std::string, std::string>> *out)
   {
      if (!RunUntil([&] { return Commands().size() == 1; })) {
         return false;
      }
      *out = *Commands().begin();
      return true;
   }

   bool started = false;
   std::string why;
   Glib::RefPtr<CountingVM> vm;
   std::unique_ptr<lui::DUZ> display;
   std::unique_ptr<Gtk::Window> window;
   Gtk::VBox box;
   Gtk::HBox row;
};

TEST(ThumbnailWidth, FollowsTheGuestsAspectTruncated)
{
   EXPECT_EQ(86u, lui::DUZ::ThumbnailWidth(48, 720, 400));
   EXPECT_EQ(64u, lui::DUZ::ThumbnailWidth(48, 1024, 768));
   EXPECT_EQ(0u, lui::DUZ::ThumbnailWidth(48, 640, 0));
   ASSERT_NE(nullptr, lui::DUZ::GetHookedKeys());
   EXPECT_EQ("0x1c,0xffff", *lui::DUZ::GetHookedKeys());
}

TEST_F(DisplayTest, ASwitchWhileNotConnectedEndsWithinTheCallAndKeepsTheWindow)
{
   ASSERT_TRUE(Write("duz/virtualScreen/width", "720"));
   ASSERT_TRUE(Write("duz/virtualScreen/height", "400"));
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   VmDuz *w = Widget();
   const XID xid = GDK_WINDOW_XID(w->drawing);
   VmDuz_SetGuestSize(w, 1024, 768);
   guitest::Settle();
   gtk_adjustment_set_value(VmDuz_GetHAdjustment(w), 100);
   gtk_adjustment_set_value(VmDuz_GetVAdjustment(w), 50);

   display->SetThumbnail(true);
   EXPECT_TRUE(display->GetDisplay().get_visible()) << "shown in its new place within the call";
   EXPECT_FALSE(InScrolled());
   EXPECT_EQ(0, VmDuz_GetHAdjustment(w)->value);
   EXPECT_EQ(0, VmDuz_GetVAdjustment(w)->value);
   EXPECT_FALSE(VmDuz_IsSizeLocked(w));
   guitest::Settle();
   EXPECT_EQ(xid, GDK_WINDOW_XID(w->drawing));
   EXPECT_EQ(86u, display->GetSizer().GetDrivenSize());
   auto shot = guitest::Capture(display->GetSizer(), "DisplayTest-thumbnail");
   EXPECT_EQ(86, shot->get_width());
   EXPECT_EQ(48, shot->get_height());

   display->SetThumbnail(true);   // the current mode: nothing
   display->SetThumbnail(false);
   EXPECT_TRUE(display->GetDisplay().get_visible());
   EXPECT_TRUE(InScrolled());
   EXPECT_FALSE(VmDuz_IsSizeLocked(w));
   EXPECT_EQ(xid, GDK_WINDOW_XID(w->drawing));
   EXPECT_TRUE(Commands().empty()) << "no scale command without a peer";
}

/* The test answers the scale commands itself. */
class HeldScaleTest : public DisplayTest
{
protected:
   void BeforeStart() override
   {
      DisplayTest::BeforeStart();
      setenv("TAMRIC_DUZDRAW_SCALE", "hold", 1);
   }
   void TearDown() override
   {
      DisplayTest::TearDown();
      unsetenv("TAMRIC_DUZDRAW_SCALE");
   }
};

TEST_F(HeldScaleTest, ConnectedSwitchesWaitForThePeersScaleAndAFailureEndsThemToo)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   ASSERT_TRUE(Connect());

   display->SetThumbnail(true);
   std::pair<std::string, std::map<std::string, std::string>> cmd;
   ASSERT_TRUE(OneCommand(&cmd));
   EXPECT_EQ("setScale", cmd.second["op"]);
   EXPECT_EQ("targetHeight", Find(cmd.second, "in/mode"));
   EXPECT_EQ("48", Find(cmd.second, "targetHeight/value"));
   EXPECT_FALSE(display->GetDisplay().get_visible()) << "the switch waits for the peer";
   ASSERT_TRUE(WriteUnheard("duz/cmd/" + cmd.first + "status", "done"));
   ASSERT_TRUE(RunUntil([&] { return display->GetDisplay().get_visible(); }));

   /* Back to normal: scale 1.0, the size locked until the peer answers. */
   ASSERT_TRUE(WriteUnheard("duz/cmd/" + cmd.first + "status", "done"));
   standintest::ControlStatement(control, "unset " + root + "duz/cmd/" + cmd.first);
   ASSERT_TRUE(RunUntil([&] { return Commands().empty(); }));
   display->SetThumbnail(false);
   ASSERT_TRUE(OneCommand(&cmd));
   EXPECT_EQ("scaleFactor", Find(cmd.second, "in/mode"));
   EXPECT_EQ("1", Find(cmd.second, "scaleFactor/value"));
   EXPECT_TRUE(VmDuz_IsSizeLocked(Widget()));
   EXPECT_FALSE(display->GetDisplay().get_visible());
   ASSERT_TRUE(WriteUnheard("duz/cmd/" + cmd.first + "status", "error"));
   ASSERT_TRUE(RunUntil([&] { return display->GetDisplay().get_visible(); }))
      << "a failed scale still completes the switch";
   EXPECT_FALSE(VmDuz_IsSizeLocked(Widget()));
   EXPECT_TRUE(InScrolled());
   ASSERT_FALSE(dlgs.created.empty());
}

/*
 * A failed target height ends the switch to the thumbnail too: the display
 * is shown in its new place (once), and the guest's window size, held back
 * while the command ran, drives the thumbnail's width again.
 */
TEST_F(HeldScaleTest, AFailedTargetHeightEndsTheSwitchAndLetsTheWindowSizeThrough)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   ASSERT_TRUE(Connect());
   int shown = 0;
   display->GetDisplay().signal_show().connect([&] { shown++; });
   display->SetThumbnail(true);
   std::pair<std::string, std::map<std::string, std::string>> cmd;
   ASSERT_TRUE(OneCommand(&cmd));
   EXPECT_EQ("targetHeight", Find(cmd.second, "in/mode"));
   EXPECT_FALSE(display->GetDisplay().get_visible());
   const unsigned int before = display->GetSizer().GetDrivenSize();
   ASSERT_NE(100u, before);
   ASSERT_TRUE(Write("duz/windowSize/width", "100"));
   EXPECT_EQ(before, display->GetSizer().GetDrivenSize()) << "held while the command runs";

   ASSERT_TRUE(WriteUnheard("duz/cmd/" + cmd.first + "status", "error"));
   ASSERT_TRUE(RunUntil([&] { return display->GetDisplay().get_visible(); }));
   EXPECT_FALSE(InScrolled());
   EXPECT_EQ(1, shown);
   EXPECT_EQ(100u, display->GetSizer().GetDrivenSize()) << "the size held back, at the end";
   ASSERT_TRUE(Write("duz/windowSize/width", "120"));
   EXPECT_TRUE(RunUntil([&] { return display->GetSizer().GetDrivenSize() == 120u; }));
   EXPECT_EQ(1, shown);
}

TEST_F(DisplayTest, AfterAPowerOnTheFirstCooperatingChangeTakesTheFocus)
{
   Gtk::Button other("other");
   box.pack_start(other, false, false);
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   other.grab_focus();
   vm->poweringOn.emit();
   ASSERT_TRUE(Connect());
   EXPECT_TRUE(display->GetDisplay().is_focus());
}

/* --- fitting the guest --- */

class FitTest : public DisplayTest
{
protected:
   void SetUp() override
   {
      DisplayTest::SetUp();
      ASSERT_TRUE(Write("ruk/execState/val", "poweredOn"));
      ASSERT_TRUE(Write("guest/caps/resolutionSet", "1"));
      ASSERT_TRUE(RunUntil([&] { return vm->CanSetGuestResolution(); }));
      ASSERT_TRUE(guitest::ShowAndSettle(*window));
   }
   vmtest::Elements Jobs() { return vmtest::DumpArray(control, root + "guest/resolutionSetJob/"); }
   std::pair<int, int> Available()
   {
      int w = 0, h = 0;
      display->GetScrolledDuz().GetAvailableSize(&w, &h);
      return {w, h};
   }
   /* The one job sent, once the process has it. */
   std::string OneJob()
   {
      if (!RunUntil([&] { return Jobs().size() == 1; })) {
         return "";
      }
      return Jobs().begin()->first;
   }
   void Answer(const std::string &job, const std::string &status)
   {
      ASSERT_TRUE(WriteUnheard("guest/resolutionSetJob/" + job + "status", status));
      ASSERT_TRUE(RunUntil([&] { return vm->GetFitState() != lui::VM::FitRunning; }));
      standintest::ControlStatement(control, "unset " + root + "guest/resolutionSetJob/" + job);
      ASSERT_TRUE(RunUntil([&] { return Jobs().empty(); }));
   }
};

TEST_F(FitTest, CallsWithinHalfASecondGiveOneRequestSizedWhenTheTimerFires)
{
   vm->FitGuest();
   vm->FitGuest();
   vm->FitGuest();
   EXPECT_EQ(lui::VM::FitScheduled, vm->GetFitState());
   /* The room changes before the timer fires: the request has the new one. */
   display->GetScrolledDuz().set_size_request(900, 650);
   guitest::Settle();
   const std::string job = OneJob();
   ASSERT_FALSE(job.empty());
   EXPECT_EQ(lui::VM::FitRunning, vm->GetFitState());
   auto element = Jobs().begin()->second;
   EXPECT_EQ(std::to_string(Available().first), element["in/width"]);
   EXPECT_EQ(std::to_string(Available().second), element["in/height"]);

   /* While it runs: more calls are one further check after it. */
   vm->FitGuest();
   vm->FitGuest();
   Answer(job, "done");
   EXPECT_EQ(lui::VM::FitScheduled, vm->GetFitState()) << "the window size still differs";
   ASSERT_FALSE(OneJob().empty());
   EXPECT_EQ(1u, Jobs().size());

   /* A failed request ends like a completed one. */
   int relayed = 0;
   vm->fitWindowChanged.connect([&] { relayed++; });
   Answer(Jobs().begin()->first, "error");
   EXPECT_EQ(lui::VM::FitIdle, vm->GetFitState());
   EXPECT_EQ(0, relayed) << "the display's fit window did not change";
}

/* The display's fit window changes while a fit is scheduled or runs: passed
 * on once, after the fit; while none is pending, at once. */
TEST_F(FitTest, TheDisplaysFitWindowChangeWaitsForTheFitAndGoesOnOnce)
{
   int relayed = 0;
   vm->fitWindowChanged.connect([&] { relayed++; });
   display->GetScrolledDuz().fitWindowChanged.emit();
   EXPECT_EQ(1, relayed);

   vm->FitGuest();
   ASSERT_EQ(lui::VM::FitScheduled, vm->GetFitState());
   display->GetScrolledDuz().fitWindowChanged.emit();
   const std::string job = OneJob();
   ASSERT_FALSE(job.empty());
   display->GetScrolledDuz().fitWindowChanged.emit();
   display->GetScrolledDuz().fitWindowChanged.emit();
   EXPECT_EQ(1, relayed);
   auto [w, h] = Available();
   ASSERT_TRUE(Write("duz/windowSize/width", std::to_string(w)));
   ASSERT_TRUE(Write("duz/windowSize/height", std::to_string(h)));
   Answer(job, "done");
   EXPECT_EQ(lui::VM::FitIdle, vm->GetFitState());
   EXPECT_EQ(2, relayed);
}

/* Full screen asked while a fit runs, with nothing pending from before:
 * entered once, when the fit ends, failed or not. */
TEST_F(FitTest, FullScreenWhileAFitRunsFollowsItsEnd)
{
   vm->FitGuest();
   const std::string job = OneJob();   // the timer fired
   ASSERT_FALSE(job.empty());
   ASSERT_EQ(lui::VM::FitRunning, vm->GetFitState());
   vm->EnterFullScreen();
   EXPECT_EQ(lui::VM::FitRunning, vm->GetFitState());
   EXPECT_EQ(0, vm->fullScreen);
   auto [w, h] = Available();
   ASSERT_TRUE(Write("duz/windowSize/width", std::to_string(w)));
   ASSERT_TRUE(Write("duz/windowSize/height", std::to_string(h)));
   Answer(job, "error");
   EXPECT_EQ(1, vm->fullScreen);
   EXPECT_EQ(lui::VM::FitIdle, vm->GetFitState());
   EXPECT_TRUE(Jobs().empty());
}

TEST_F(FitTest, FullScreenWaitsForAScheduledOrRunningFit)
{
   /* Scheduled: the fit starts at once and full screen follows it. */
   vm->FitGuest();
   ASSERT_EQ(lui::VM::FitScheduled, vm->GetFitState());
   vm->EnterFullScreen();
   EXPECT_EQ(lui::VM::FitRunning, vm->GetFitState()) << "not postponed";
   std::string job = OneJob();
   ASSERT_FALSE(job.empty());
   EXPECT_EQ(0, vm->fullScreen);
   vm->EnterFullScreen();   // running: still one entry afterwards
   auto [w, h] = Available();
   ASSERT_TRUE(Write("duz/windowSize/width", std::to_string(w)));
   ASSERT_TRUE(Write("duz/windowSize/height", std::to_string(h)));
   Answer(job, "done");
   EXPECT_EQ(1, vm->fullScreen);

   /* Sizes that already match: straight to the model. */
   vm->FitGuest();
   EXPECT_EQ(lui::VM::FitIdle, vm->GetFitState());
   vm->EnterFullScreen();
   EXPECT_EQ(2, vm->fullScreen);
   EXPECT_TRUE(Jobs().empty());
}

} // namespace

/* --- the stand-in drawing into the console page --- */

class DrawingTest : public DisplayTest
{
protected:
   void BeforeStart() override
   {
      DisplayTest::BeforeStart();
      record = home / "record";
      setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
      runDir = home / "run";
      mkdir(runDir.c_str(), 0700);
      setenv("TAMRIC_RUK_STANDIN_RUNDIR", runDir.c_str(), 1);
   }
   void TearDown() override
   {
      DisplayTest::TearDown();
      unsetenv("TAMRIC_STANDIN_RECORD");
      unsetenv("TAMRIC_RUK_STANDIN_RUNDIR");
   }
   /*
    * Another client of the machine's process, connected as the
    * authentication service hands it a "ruk-vmdb" connection (the
    * process's socket under the run directory, reached by the escaped path
    * of its configuration): the descriptor of our end, or -1.
    */
   int HandOverToTheMachineProcess()
   {
      char *real = realpath(cfg.c_str(), nullptr);
      std::string name = real != nullptr ? real : cfg;
      free(real);
      std::vector<char> escaped(name.size() * 3 + 1);
      URL_Escape(name.c_str(), escaped.data(), escaped.size());
      std::string path = runDir + "/" + escaped.data() + "/ruk-vmdb-fd";
      struct sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      int sv[2];
      if (path.size() >= sizeof addr.sun_path ||
          socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
         return -1;
      }
      path.copy(addr.sun_path, path.size());
      /* The process sends its id first, takes the descriptor and its
       * record, and then closes the socket. */
      int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int32_t pid = 0;
      struct pollfd in = {sock, POLLIN, 0};
      bool passed = sock >= 0 && connect(sock, (struct sockaddr *)&addr, sizeof addr) == 0 &&
                    ::poll(&in, 1, cuitest::kWaitMs) == 1 &&
                    read(sock, &pid, sizeof pid) == (ssize_t)sizeof pid &&
                    CnxUnix_PassFd(sock, sv[1], nullptr, false, false, nullptr) == 0;
      char byte;
      while (passed && ::poll(&in, 1, cuitest::kWaitMs) == 1 && read(sock, &byte, 1) > 0) {
      }
      if (sock >= 0) {
         close(sock);
      }
      close(sv[1]);
      if (!passed) {
         close(sv[0]);
         return -1;
      }
      return sv[0];
   }
   /* The lines the stand-in recorded that start with `prefix`. */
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
   /* The display widget's area on the screen. */
   Glib::RefPtr<Gdk::Pixbuf> CaptureDisplay(const std::string &name)
   {
      return guitest::Capture(display->GetDisplay(), "DrawingTest-" + name);
   }

   std::string record;
   std::string runDir;
};

using duztest::kRed;
using duztest::kYellow;

TEST_F(DrawingTest, TheStandInsPatternIsCentredInTheConsolePage)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   VmScrolledDuz *s = display->GetScrolledDuz().GetScrolled();
   display->GetScrolledDuz().set_size_request(1000 + s->chromeWidth, 700 + s->chromeHeight);
   guitest::Settle();
   ASSERT_EQ(1000, display->GetDisplay().get_allocation().get_width());
   ASSERT_EQ(700, display->GetDisplay().get_allocation().get_height());
   ASSERT_TRUE(Connect());
   ASSERT_TRUE(RunUntil([&] { return !Recorded("display=").empty(); }));
   EXPECT_EQ(std::vector<std::string>{"open"}, Recorded("display="))
      << "opened with the handed-over cookie alone";

   Glib::RefPtr<Gdk::Pixbuf> shot;
   ASSERT_TRUE(RunUntil([&] {
      guitest::Settle();
      shot = CaptureDisplay("centred");
      return guitest::Near(guitest::PixelAt(shot, 190, 120), kRed, 8);
   }));
   /* A 640 x 480 guest: the pattern from (180, 110), border included, is
    * the pattern's picture. */
   duztest::ExpectPattern(shot, 180, 110, "DrawingTest-frame");

   /* Taken back: the stand-in stops when the screen goes. */
   ASSERT_TRUE(Write("duz/present", "0"));
   ASSERT_TRUE(RunUntil([&] { return !display->IsConnected(); }));
}

/*
 * The display cookie goes to the side serving the display, which opens the
 * console's display with it, and to no other client of the machine: one
 * that mounts the same display subtree sees the hand-over, the entry and
 * its type, never its data.
 */
TEST_F(DrawingTest, TheCookieOpensTheDisplayAndNoOtherClientOfTheMachineReadsIt)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   ASSERT_TRUE(Connect());
   ASSERT_TRUE(RunUntil([&] { return !Recorded("display=").empty(); }));
   EXPECT_EQ(std::vector<std::string>{"open"}, Recorded("display="));
   const std::string auth = root + "duz/view/auth/";
   std::string element, type;
   char child[VMDB_PATH_SIZE];
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, auth.c_str(), child); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(ctx, child, child)) {
      std::string c = child;
      if (VmdbPath_HasNoPattern(child)) {
         element = c.substr(c.rfind("/auth/") + 6);   // "#N/"
      }
   }
   ASSERT_FALSE(element.empty()) << "the console published no entry";
   type = Get(auth + element + "type");
   ASSERT_EQ("MIT-MAGIC-COOKIE-1", type) << "the harness's display";

   int fd = HandOverToTheMachineProcess();
   ASSERT_GE(fd, 0);
   /* The process publishes first; then our side of the connection starts. */
   ASSERT_TRUE(RunUntil([&] { return !Recorded("ruk-vmdb=").empty(); }));
   ASSERT_EQ(std::vector<std::string>{"published"}, Recorded("ruk-vmdb="));
   pubproc::Subscriber other;
   ASSERT_TRUE(other.Init());
   ASSERT_GE(VmdbSchema_DeclareNode(other.db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, nullptr), 0);
   ASSERT_EQ(VMDB_S_OK, other.Connect(fd));
   ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(other.ctx, other.node.c_str(), (root + "duz/").c_str(),
                                      "/mnt/duz/", pubproc::kWaitMs));
   EXPECT_EQ(Get(root + "duz/view/display"), other.Get("/mnt/duz/view/display"));
   EXPECT_EQ(Get(root + "duz/view/val"), other.Get("/mnt/duz/view/val"));
   EXPECT_EQ(type, other.Get("/mnt/duz/view/auth/" + element + "type"));
   EXPECT_NE(VMDB_S_OK,
             Vmdb_IsSet(other.ctx, ("/mnt/duz/view/auth/" + element + "data").c_str()));
}

TEST_F(DrawingTest, TheThumbnailIsTheStandInsPatternScaledByTheStandIn)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   ASSERT_TRUE(Connect());
   ASSERT_TRUE(RunUntil([&] { return !Recorded("display=").empty(); }));
   const XID xid = GDK_WINDOW_XID(Widget()->drawing);
   display->SetThumbnail(true);
   /* The stand-in answers the target height: 48 high, 64 wide. */
   ASSERT_TRUE(RunUntil([&] { return display->GetDisplay().get_visible(); }));
   ASSERT_TRUE(RunUntil([&] { return display->GetSizer().GetDrivenSize() == 64u; }));
   EXPECT_EQ(xid, GDK_WINDOW_XID(Widget()->drawing));
   Glib::RefPtr<Gdk::Pixbuf> shot;
   ASSERT_TRUE(RunUntil([&] {
      guitest::Settle();
      shot = guitest::Capture(display->GetSizer(), "DrawingTest-thumbnail");
      return guitest::Near(guitest::PixelAt(shot, 10, 10), kRed, 8) &&
             guitest::Near(guitest::PixelAt(shot, 54, 38), kYellow, 8);
   }));
   EXPECT_EQ(64, shot->get_width());
   EXPECT_EQ(48, shot->get_height());

   /* Back to normal: scale 1.0, answered, then the guest's size again. */
   display->SetThumbnail(false);
   ASSERT_TRUE(RunUntil([&] { return display->GetDisplay().get_visible(); }));
   EXPECT_FALSE(VmDuz_IsSizeLocked(Widget()));
   ASSERT_TRUE(RunUntil([&] { return VmDuz_GetHAdjustment(Widget())->upper == 640; }));
}

TEST_F(DrawingTest, WithGrabOnKeyPressTheFirstKeyReachesTheStandInAfterTheHeldShift)
{
   ASSERT_FALSE(PostStateRequest("/user/prefState/", {{"val/duz/grabOnKeyPress", "1"}}).empty());
   ASSERT_TRUE(WaitStatesIdle());
   ASSERT_EQ("1", Get("/user/prefState/val/duz/grabOnKeyPress"));
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   ASSERT_TRUE(Connect());
   ASSERT_TRUE(RunUntil([&] { return !Recorded("display=").empty(); }));
   /* The keys go to the console's window, not under the pointer. */
   Display *dpy = guitest::XDisplayOfGdk();
   XSetInputFocus(dpy, GDK_WINDOW_XID(GTK_WIDGET(window->gobj())->window), RevertToParent,
                  CurrentTime);
   display->GetDisplay().grab_focus();
   guitest::MovePointer(1270, 1010);
   ASSERT_TRUE(RunUntil([&] { return display->GetDisplay().has_focus(); }));

   guitest::PressKey(XK_a, {XK_Shift_L});
   const std::vector<std::string> expected = {
      std::to_string(XKeysymToKeycode(dpy, XK_Shift_L)),
      std::to_string(XKeysymToKeycode(dpy, XK_a))};
   EXPECT_TRUE(RunUntil([&] { return Recorded("key=").size() >= 2; }));
   EXPECT_EQ(expected, Recorded("key="));
}
