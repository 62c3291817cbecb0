/*
 * The main window of the application object (the App fixture): where its
 * size and position come from at start-up, the layout of drawer, pane and
 * status row on screen, and Quick Switch with and without a window
 * manager, on one monitor and on two.
 */

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtkmm/eventbox.h>

#include "appFixture.h"
#include "guiCapture.h"
#include "panekit/autoDrawer.h"
#include "panekit/contentBox.h"

namespace {

struct Box {
   int x, y, width, height;
};

bool
operator==(const Box &a, const Box &b)
{
   return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::ostream &
operator<<(std::ostream &out, const Box &b)
{
   return out << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

/* The main window's outer top-left corner and inner size. */
Box
WindowBox(ui::App &app)
{
   GdkRectangle r;
   int ox, oy;
   ui::App::GetWindowRect(*app.GetWindow(), r, ox, oy);
   return Box{r.x, r.y, r.width, r.height};
}

/* The inner area: its origin on the root window and its size. */
Box
InnerBox(ui::App &app)
{
   GdkRectangle r;
   int ox, oy;
   ui::App::GetWindowRect(*app.GetWindow(), r, ox, oy);
   return Box{ox, oy, r.width, r.height};
}

void
WritePrefs(const std::string &text)
{
   const std::string dir = guitest::Session::Dir() + "/home/.tamric";
   mkdir(dir.c_str(), 0700);
   std::ofstream(dir + "/preferences") << text;
}

/* A stored placement of 720x540 at (300, 200). */
const char kPlacement[] = "pref.placement.left = \"300\"\n"
                          "pref.placement.top = \"200\"\n"
                          "pref.placement.right = \"1020\"\n"
                          "pref.placement.bottom = \"740\"\n";

/*
 * The geometry table: each field from the command line, else the X
 * resource "tamric.Geometry", else (the size only) the stored placement,
 * else 800x600.  Without a window manager a window nobody positions opens
 * at (0, 0), so a position the placement leaked would show.
 */
struct GeometryCase {
   const char *name;
   std::vector<std::string> args;
   const char *resource;   // the resource file's text, or null
   bool placement;
   Box expected;
};

const GeometryCase kGeometryCases[] = {
   {"NothingGivenOpens800x600", {}, nullptr, false, {0, 0, 800, 600}},
   {"StoredPlacementGivesTheSizeOnly", {}, nullptr, true, {0, 0, 720, 540}},
   {"SizeOnlyOverThePlacement", {"-geometry", "640x480"}, nullptr, true, {0, 0, 640, 480}},
   {"ResourceOverThePlacement", {}, "tamric.Geometry: 700x500+40+30\n", true,
    {40, 30, 700, 500}},
   {"EachFieldFromTheCommandLineElseTheResource", {"-geometry", "640x480"},
    "tamric.Geometry: 700x500+40+30\n", true, {40, 30, 640, 480}},
   {"NegativePositionCountsFromTheFarEdges", {"-geometry", "640x480-0-0"}, nullptr, true,
    {1024 - 640, 768 - 480, 640, 480}},
};

class GeometryTest : public apptest::AppTest,
                     public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(GeometryTest, WindowOpensWhereTheTableSays)
{
   const GeometryCase &c = GetParam();
   beforeApp = [&c] {
      if (c.placement) {
         WritePrefs(kPlacement);
      }
      if (c.resource != nullptr) {
         const std::string file = Home() + "/resources";
         std::ofstream(file) << c.resource;
         setenv("XENVIRONMENT", file.c_str(), 1);
      }
   };
   RunApp(c.args, [&c](ui::App &app) {
      guitest::Settle();
      EXPECT_EQ(c.expected, WindowBox(app)) << c.name;
      app.Quit();
   });
}

INSTANTIATE_TEST_SUITE_P(Table, GeometryTest, ::testing::ValuesIn(kGeometryCases),
                         [](const ::testing::TestParamInfo<GeometryCase> &i) {
                            return std::string(i.param.name);
                         });

Gtk::EventBox *
Filled(const Gdk::Color &colour, int width, int height)
{
   auto *box = Gtk::manage(new Gtk::EventBox());
   box->modify_bg(Gtk::STATE_NORMAL, colour);
   box->set_size_request(width, height);
   box->show();
   return box;
}

Gdk::Color
Colour(const char *name)
{
   Gdk::Color c;
   c.set(name);
   return c;
}

/*
 * The layout on screen: the drawer fills the window, its over part (the
 * toolbar box) a band across the top while inactive, the pane below it
 * with the side panel's slot left of the content, and the status row in a
 * band across the bottom.  Each part is filled with a colour of its own and
 * found in a capture of the window.
 */
class AppWindowTest : public apptest::AppTest {};

TEST_F(AppWindowTest, CaptureShowsDrawerPaneAndStatusRowWhereTheLayoutPutsThem)
{
   RunApp({"-geometry", "640x480"}, [](ui::App &app) {
      ui::Window &window = *app.GetWindow();
      // The structure the colours are put into.
      ASSERT_EQ(static_cast<Gtk::Widget *>(app.GetDrawer()), window.get_child());
      Gtk::Widget *content = app.GetDrawer()->GetUnder();
      ASSERT_NE(nullptr, content);
      ASSERT_EQ(content, app.GetPane()->get_parent());
      ASSERT_EQ(content, static_cast<Gtk::Widget *>(app.GetStatusArea())->get_parent());
      ASSERT_EQ(static_cast<Gtk::Widget *>(app.GetStatusArea()),
                app.GetStatusRow().get_parent());
      auto *toolbar = dynamic_cast<Gtk::Box *>(app.GetDrawer()->GetOver());
      ASSERT_NE(nullptr, toolbar);
      EXPECT_FALSE(app.GetDrawer()->GetActive());

      toolbar->pack_start(*Filled(Colour("#ff0000"), -1, 30), false, false, 0);
      app.GetPane()->pack1(*Filled(Colour("#00ff00"), -1, -1), false, true);
      app.GetPane()->pack2(*Filled(Colour("#0000ff"), -1, -1), true, true);
      app.GetStatusRow().pack_start(*Filled(Colour("#ffff00"), -1, 20), true, true, 0);
      app.GetStatusArea()->SetMode(panekit::ContentBox::MODE_SHOWN);
      guitest::Settle();

      Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(window, "appWindowLayout");
      ASSERT_TRUE(shot);
      const guitest::Rect over = guitest::BoundsOfColour(shot, {255, 0, 0});
      const guitest::Rect side = guitest::BoundsOfColour(shot, {0, 255, 0});
      const guitest::Rect main = guitest::BoundsOfColour(shot, {0, 0, 255});
      const guitest::Rect status = guitest::BoundsOfColour(shot, {255, 255, 0});
      ASSERT_FALSE(over.Empty() || side.Empty() || main.Empty() || status.Empty());
      const int w = shot->get_width(), h = shot->get_height();
      // The toolbar band: the whole width, at the top, 30 high.
      EXPECT_EQ(0, over.x);
      EXPECT_EQ(0, over.y);
      EXPECT_EQ(w, over.width);
      EXPECT_EQ(30, over.height);
      // The status band: the whole width, at the bottom, 20 high.
      EXPECT_EQ(0, status.x);
      EXPECT_EQ(h, status.y + status.height);
      EXPECT_EQ(w, status.width);
      EXPECT_EQ(20, status.height);
      // The pane between them: the side slot at the left, as wide as the
      // stored pane width, the content to its right up to the edge.
      EXPECT_EQ(0, side.x);
      EXPECT_EQ(app.GetPane()->get_position(), side.width);
      EXPECT_GE(side.y, over.y + over.height);
      EXPECT_LE(side.y + side.height, status.y);
      EXPECT_GT(main.x, side.x + side.width);
      EXPECT_EQ(w, main.x + main.width);
      EXPECT_EQ(side.y, main.y);
      EXPECT_EQ(side.height, main.height);
      app.Quit();
   });
}

/* Waits until the inner area is `box`. */
::testing::AssertionResult
InnerBecomes(ui::App &app, const Box &box)
{
   if (guitest::RunUntil([&] {
          guitest::Settle();
          return InnerBox(app) == box;
       })) {
      return ::testing::AssertionSuccess();
   }
   return ::testing::AssertionFailure() << "the inner area is " << InnerBox(app)
                                        << ", not " << box;
}

/*
 * Quick Switch covers a monitor and leaving it gives the window back its
 * size and place.  Under openbox (full-screen support) the window manager
 * does it; without one the console moves and sizes the window itself onto
 * the monitor holding most of it, the first of two that hold it equally.
 */
struct QuickSwitchCase {
   const char *name;
   bool windowManager;
   int heads;
   const char *geometry;
   Box monitor;
};

const QuickSwitchCase kQuickSwitchCases[] = {
   {"UnderOpenbox", true, 1, "640x480+100+50", {0, 0, 1024, 768}},
   {"WithoutAWindowManager", false, 1, "640x480+100+50", {0, 0, 1024, 768}},
   {"WithoutAWindowManagerTheMonitorHoldingMost", false, 2, "400x300+500+100",
    {512, 0, 512, 768}},
   {"WithoutAWindowManagerTheFirstOfEquals", false, 2, "400x300+312+100", {0, 0, 512, 768}},
};

class QuickSwitchTest : public apptest::AppTest,
                        public ::testing::WithParamInterface<QuickSwitchCase> {
protected:
   QuickSwitchTest()
   {
      session.windowManager = GetParam().windowManager;
      session.heads = GetParam().heads;
   }
};

TEST_P(QuickSwitchTest, CoversTheMonitorAndLeavingRestoresTheWindow)
{
   const QuickSwitchCase &c = GetParam();
   RunApp({"-geometry", c.geometry}, [&c](ui::App &app) {
      ASSERT_EQ(c.heads, gdk_screen_get_n_monitors(gdk_screen_get_default()));
      guitest::Settle();
      const Box before = InnerBox(app);
      const Box outer = WindowBox(app);
      app.SetFullScreen(ui::App::MODE_QUICK_SWITCH);
      EXPECT_EQ(ui::App::MODE_QUICK_SWITCH, app.GetWindowMode());
      EXPECT_TRUE(app.GetDrawer()->GetActive());
      EXPECT_TRUE(InnerBecomes(app, c.monitor)) << c.name;

      app.SetFullScreen(ui::App::MODE_NORMAL);
      EXPECT_EQ(ui::App::MODE_NORMAL, app.GetWindowMode());
      EXPECT_FALSE(app.GetDrawer()->GetActive());
      EXPECT_TRUE(InnerBecomes(app, before)) << c.name;
      EXPECT_EQ(outer, WindowBox(app)) << c.name;
      app.Quit();
   });
}

INSTANTIATE_TEST_SUITE_P(Table, QuickSwitchTest, ::testing::ValuesIn(kQuickSwitchCases),
                         [](const ::testing::TestParamInfo<QuickSwitchCase> &i) {
                            return std::string(i.param.name);
                         });

} // namespace
