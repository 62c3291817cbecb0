/*
 * guiHarnessTest.cpp --
 *
 *    The GUI harness itself: the pinned look makes two runs of one window
 *    (each in its own process under its own X server) capture alike, the
 *    reference comparison catches a drawing moved by two pixels and leaves
 *    the capture, the reference and the difference image behind, and the
 *    sessions a test asks for (Xinerama heads, a window manager) are there.
 *
 *    Tests that need a session of their own run in a child process of this
 *    program (the disabled tests below), so the whole program can also run
 *    as one process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cairomm/context.h>
#include <gdk/gdkx.h>
#include <gdkmm/wrap_init.h>
#include <gtkmm.h>

#include "childProcess.h"
#include "guiCapture.h"
#include "guiSession.h"
#include "guiWait.h"

namespace {

/* Runs the disabled test `name` of this program in a child process: its exit status. */
int
RunSelf(const std::string &name, const std::string &envName = "",
        const std::string &envValue = "")
{
   std::string filter = "--gtest_filter=GuiHarnessChild.DISABLED_" + name;
   pid_t pid = StartChild([&]() {
      if (!envName.empty()) {
         setenv(envName.c_str(), envValue.c_str(), 1);
      }
      execl("/proc/self/exe", "guiharness_tests", filter.c_str(),
            "--gtest_also_run_disabled_tests", (char *)nullptr);
      return 127;
   });
   return WaitChild(pid, 120000);
}

bool
FileExists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

/* A picture of our own drawing, placed `shift` pixels to the right. */
class Picture : public Gtk::DrawingArea
{
public:
   explicit Picture(int shift) : mShift(shift) { set_size_request(160, 100); }

protected:
   bool on_expose_event(GdkEventExpose *) override
   {
      Cairo::RefPtr<Cairo::Context> cr = get_window()->create_cairo_context();
      cr->set_source_rgb(1, 1, 1);
      cr->paint();
      cr->set_source_rgb(0.8, 0.1, 0.1);
      cr->rectangle(20 + mShift, 20, 50, 40);
      cr->fill();
      cr->set_source_rgb(0.1, 0.3, 0.8);
      cr->arc(115 + mShift, 50, 25, 0, 2 * G_PI);
      cr->fill();
      return true;
   }

private:
   int mShift;
};

/* A window of theme-drawn widgets and a little of our own drawing. */
struct SampleWindow {
   Gtk::Window window;
   Gtk::VBox box;
   Gtk::Label label{"Virtual machine on host1"};
   Gtk::Entry entry;
   Gtk::CheckButton check{"Power on at start"};
   Gtk::Button button{Gtk::Stock::OK};
   Picture picture{0};

   SampleWindow()
   {
      window.move(30, 30);
      box.set_border_width(6);
      box.set_spacing(4);
      entry.set_text("alice");
      check.set_active(true);
      for (Gtk::Widget *w : std::initializer_list<Gtk::Widget *>{&label, &entry, &check,
                                                                 &button, &picture}) {
         box.pack_start(*w, Gtk::PACK_SHRINK);
      }
      window.add(box);
   }
};

std::string
ArtifactPath(const std::string &name)
{
   return guitest::ArtifactsDir() + "/" + name + ".png";
}

TEST(GuiHarness, TwoRunsOfOneWindowCaptureAlike)
{
   // This process opens no display; it only reads the children's pictures.
   Glib::init();
   Gdk::wrap_init();
   ASSERT_EQ(RunSelf("CaptureSampleWindow", "TAMRIC_GUI_SAMPLE", "harness-sample-run1"), 0);
   ASSERT_EQ(RunSelf("CaptureSampleWindow", "TAMRIC_GUI_SAMPLE", "harness-sample-run2"), 0);
   Glib::RefPtr<Gdk::Pixbuf> first =
      Gdk::Pixbuf::create_from_file(ArtifactPath("harness-sample-run1"));
   Glib::RefPtr<Gdk::Pixbuf> second =
      Gdk::Pixbuf::create_from_file(ArtifactPath("harness-sample-run2"));
   guitest::Tolerance exact;
   exact.channel = 0;
   exact.differing = 0.0;
   guitest::Comparison c = guitest::ComparePixbufs(first, second, exact);
   EXPECT_TRUE(c.same) << c.message;
   EXPECT_EQ(c.differing, 0);
}

TEST(GuiHarness, SessionsHaveTheHeadsAndWindowManagerAskedFor)
{
   EXPECT_EQ(RunSelf("TwoHeads"), 0);
   EXPECT_EQ(RunSelf("WindowManager"), 0);
}

class GuiHarnessReference : public testing::Test
{
protected:
   void SetUp() override
   {
      std::string why;
      ASSERT_TRUE(guitest::Session::Start(guitest::SessionOptions(), &why)) << why;
   }

   /* Shows the picture shifted by `shift` and compares it with the reference. */
   guitest::Comparison Compare(int shift, const std::string &name)
   {
      Gtk::Window window;
      window.move(30, 30);
      Picture picture(shift);
      window.add(picture);
      if (!guitest::ShowAndSettle(window)) {
         return guitest::Comparison();
      }
      return guitest::CompareWithReference(guitest::CaptureRect(guitest::ScreenRect(picture)),
                                           guitest::ReferencePath(__FILE__, "harnessPicture.png"),
                                           name);
   }
};

TEST_F(GuiHarnessReference, MovedDrawingFailsAndLeavesArtifacts)
{
   const std::string moved = "harness-picture-moved";
   for (const char *suffix : {"", ".reference", ".diff"}) {
      remove(ArtifactPath(moved + suffix).c_str());
   }
   guitest::Comparison same = Compare(0, "harness-picture");
   EXPECT_TRUE(same.same) << same.message;
   if (guitest::UpdatingReferences()) {
      return;   // the moved picture must not become the reference
   }

   guitest::Comparison shifted = Compare(2, moved);
   EXPECT_FALSE(shifted.same) << shifted.message;
   EXPECT_GT(shifted.differing, 0);
   for (const char *suffix : {"", ".reference", ".diff"}) {
      EXPECT_TRUE(FileExists(ArtifactPath(moved + suffix))) << moved << suffix;
   }
   // The difference image marks the moved edges red.
   Glib::RefPtr<Gdk::Pixbuf> diff = Gdk::Pixbuf::create_from_file(ArtifactPath(moved + ".diff"));
   guitest::Rect all = {0, 0, diff->get_width(), diff->get_height()};
   EXPECT_GT(guitest::ShareOfColour(diff, all, {255, 0, 0}), 0.0);
}

/* The children: each starts the session it needs. */

TEST(GuiHarnessChild, DISABLED_CaptureSampleWindow)
{
   const char *name = getenv("TAMRIC_GUI_SAMPLE");
   ASSERT_NE(name, nullptr);
   ASSERT_TRUE(guitest::Session::Start(guitest::SessionOptions{640, 480}));
   SampleWindow sample;
   ASSERT_TRUE(guitest::ShowAndSettle(sample.window));
   ASSERT_TRUE(guitest::Capture(sample.window, name));
}

TEST(GuiHarnessChild, DISABLED_TwoHeads)
{
   guitest::SessionOptions options;
   options.width = 1600;
   options.height = 600;
   options.heads = 2;
   std::string why;
   ASSERT_TRUE(guitest::Session::Start(options, &why)) << why;
   GdkScreen *screen = gdk_screen_get_default();
   EXPECT_EQ(gdk_screen_get_width(screen), 1600);
   EXPECT_EQ(gdk_screen_get_height(screen), 600);
   ASSERT_EQ(gdk_screen_get_n_monitors(screen), 2);
   struct {
      int x, y, width, height;
   } expected[] = {{0, 0, 800, 600}, {800, 0, 800, 600}};
   for (int i = 0; i < 2; i++) {
      GdkRectangle r;
      gdk_screen_get_monitor_geometry(screen, i, &r);
      EXPECT_EQ(r.x, expected[i].x) << i;
      EXPECT_EQ(r.y, expected[i].y) << i;
      EXPECT_EQ(r.width, expected[i].width) << i;
      EXPECT_EQ(r.height, expected[i].height) << i;
   }
   // The server lets in only holders of the session's cookie.
   std::string authority = getenv("XAUTHORITY");
   setenv("XAUTHORITY", "/dev/null", 1);
   Display *stranger = XOpenDisplay(nullptr);
   setenv("XAUTHORITY", authority.c_str(), 1);
   EXPECT_EQ(stranger, nullptr);
   if (stranger != nullptr) {
      XCloseDisplay(stranger);
   }
   Display *holder = XOpenDisplay(nullptr);
   EXPECT_NE(holder, nullptr);
   if (holder != nullptr) {
      XCloseDisplay(holder);
   }

   // A later test in this process cannot ask for another session.
   EXPECT_FALSE(guitest::Session::Start(guitest::SessionOptions()));
}

TEST(GuiHarnessChild, DISABLED_WindowManager)
{
   guitest::SessionOptions options;
   options.windowManager = true;
   std::string why;
   ASSERT_TRUE(guitest::Session::Start(options, &why)) << why;
   Gtk::Window window;
   window.set_title("host1");
   window.set_default_size(200, 100);
   ASSERT_TRUE(guitest::ShowAndSettle(window));
   // The window manager has framed the window: its X parent is not the root.
   Display *dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
   Window root, parent, *children = nullptr;
   unsigned n = 0;
   ASSERT_TRUE(XQueryTree(dpy, GDK_WINDOW_XID(window.get_window()->gobj()), &root, &parent,
                          &children, &n));
   if (children != nullptr) {
      XFree(children);
   }
   EXPECT_NE(parent, root);
}

} // namespace
