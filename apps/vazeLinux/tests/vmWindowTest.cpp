/*
 * vmWindowTest.cpp --
 *
 *    The main window's requested geometry, on a screen of 1024 by 768:
 *    the size is never below what the contents need, "-0-0" puts the
 *    window in the bottom right corner with south-east gravity and the
 *    position hints are gone once it is mapped (read back through Xlib),
 *    hiding and showing again keeps place and size, and the hints without
 *    a window give a critical warning only.
 *
 *    Built twice: without a window manager, and (VMWINDOW_TEST_WM) under
 *    openbox, which frames the window and honours the gravity.
 */
#include <X11/Xutil.h>

#include "guiFixture.h"
#include "guiInput.h"
#include "vmWindow.h"

#ifndef VMWINDOW_TEST_WM
#define VMWINDOW_TEST_WM 0
#endif

namespace {

const int SCREEN_WIDTH = 1024;
const int SCREEN_HEIGHT = 768;

class VmWindowTest : public testing::Test {
protected:
   VmWindowTest()
   {
      guitest::SessionOptions options;
      options.width = SCREEN_WIDTH;
      options.height = SCREEN_HEIGHT;
      options.windowManager = VMWINDOW_TEST_WM != 0;
      mStarted = guitest::Session::Start(options, &mWhy);
   }

   void SetUp() override { ASSERT_TRUE(mStarted) << mWhy; }

   void TearDown() override
   {
      if (mWindow != nullptr) {
         gtk_widget_destroy(mWindow);
      }
      guitest::Settle();
   }

   /* A window whose contents need 300 by 200. */
   GtkWidget *Make(const VmWindowGeometry &g)
   {
      mWindow = VmWindow_New(GTK_WINDOW_TOPLEVEL);
      GtkWidget *contents = gtk_drawing_area_new();
      gtk_widget_set_size_request(contents, 300, 200);
      gtk_container_add(GTK_CONTAINER(mWindow), contents);
      VmWindow_SetGeometry(VM_WINDOW(mWindow), &g);
      return mWindow;
   }

   /* Shows the window and waits until the server has it mapped and (under
    * a window manager) placed. */
   bool ShowAndPlace()
   {
      bool mapped = false;
      gulong id = g_signal_connect(mWindow, "map-event",
                                   G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer data) {
                                      *static_cast<bool *>(data) = true;
                                      return FALSE;
                                   }),
                                   &mapped);
      gtk_widget_show_all(mWindow);
      bool shown = guitest::RunUntil([&mapped] { return mapped; });
      g_signal_handler_disconnect(mWindow, id);
      return shown && Settled();
   }

   bool Settled()
   {
      /* Openbox places a window after it maps it; the configure that
       * follows reaches the window's own notion of its place. */
      Rect last = Frame();
      return guitest::RunUntil([&] {
         guitest::Settle();
         Rect now = Frame();
         bool same = now.x == last.x && now.y == last.y && now.width == last.width &&
                     now.height == last.height;
         last = now;
         return same && gtk_widget_get_mapped(mWindow);
      });
   }

   struct Rect {
      int x = 0, y = 0, width = 0, height = 0;
   };

   /* The window's own area on the screen. */
   Rect Client()
   {
      Rect r;
      gdk_window_get_origin(mWindow->window, &r.x, &r.y);
      gdk_drawable_get_size(mWindow->window, &r.width, &r.height);
      return r;
   }

   /* With its frame, when a window manager gave it one. */
   Rect Frame()
   {
      GdkRectangle f = {};
      gdk_window_get_frame_extents(mWindow->window, &f);
      return {f.x, f.y, f.width, f.height};
   }

   long NormalHintFlags()
   {
      XSizeHints hints = {};
      long supplied = 0;
      XGetWMNormalHints(guitest::XDisplayOfGdk(), GDK_WINDOW_XID(mWindow->window), &hints,
                        &supplied);
      return hints.flags;
   }

   bool mStarted = false;
   std::string mWhy;
   GtkWidget *mWindow = nullptr;
};

TEST_F(VmWindowTest, ASizeOnlyGeometryIsNeverBelowTheContents)
{
   const struct Case {
      int width, height;
      int wantWidth, wantHeight;
   } cases[] = {
      {500, 400, 500, 400},
      {100, 400, 300, 400},   // narrower than the contents: their width
      {100, 50, 300, 200},
   };
   for (const Case &c : cases) {
      Make({0, 0, c.width, c.height, VMWINDOW_WIDTH | VMWINDOW_HEIGHT});
      ASSERT_TRUE(ShowAndPlace());
      const Rect r = Client();
      EXPECT_EQ(c.wantWidth, r.width) << c.width << "x" << c.height;
      EXPECT_EQ(c.wantHeight, r.height) << c.width << "x" << c.height;
      EXPECT_EQ(0, VM_WINDOW(mWindow)->geometry.flags) << "applied once";
      gtk_widget_destroy(mWindow);
      mWindow = nullptr;
   }
}

TEST_F(VmWindowTest, MinusZeroMinusZeroIsTheBottomRightCornerUntilMapped)
{
   const struct Case {
      const char *name;
      VmWindowGeometry g;
   } cases[] = {
      {"with a size", {0, 0, 400, 300, 0x3f}},
      {"position only", {0, 0, 0, 0, 0x33}},
   };
   for (const Case &c : cases) {
      Make(c.g);
      /* What the window manager is told when the window is mapped. */
      XSizeHints atMap = {};
      g_signal_connect_after(mWindow, "map", G_CALLBACK(+[](GtkWidget *w, gpointer data) {
                                long supplied = 0;
                                XGetWMNormalHints(guitest::XDisplayOfGdk(),
                                                  GDK_WINDOW_XID(w->window),
                                                  static_cast<XSizeHints *>(data), &supplied);
                             }),
                             &atMap);
      ASSERT_TRUE(ShowAndPlace()) << c.name;
      EXPECT_EQ(USPosition | PWinGravity, atMap.flags & (USPosition | PWinGravity)) << c.name;
      EXPECT_EQ(SouthEastGravity, atMap.win_gravity) << c.name;
      const Rect f = Frame();
      EXPECT_EQ(SCREEN_WIDTH, f.x + f.width) << c.name;
      EXPECT_EQ(SCREEN_HEIGHT, f.y + f.height) << c.name;
      EXPECT_EQ(0, NormalHintFlags() & (USPosition | PWinGravity))
         << c.name << ": the hints are gone once mapped";
      EXPECT_EQ(0, VM_WINDOW(mWindow)->geometry.flags & (VMWINDOW_X | VMWINDOW_Y)) << c.name;
      gtk_widget_destroy(mWindow);
      mWindow = nullptr;
   }
}

TEST_F(VmWindowTest, HidingAndShowingAgainKeepsPlaceAndSize)
{
   Make({100, 80, 420, 320, 0xf});
   ASSERT_TRUE(ShowAndPlace());
   const Rect before = Frame();
   EXPECT_EQ(420, Client().width);
   EXPECT_EQ(320, Client().height);
   if (!VMWINDOW_TEST_WM) {
      EXPECT_EQ(100, before.x);
      EXPECT_EQ(80, before.y);
   }
   gtk_widget_hide(mWindow);
   ASSERT_TRUE(guitest::RunUntil([&] { return !gtk_widget_get_mapped(mWindow); }));
   ASSERT_TRUE(guitest::Settle());
   ASSERT_TRUE(ShowAndPlace());
   const Rect after = Frame();
   EXPECT_EQ(before.x, after.x);
   EXPECT_EQ(before.y, after.y);
   EXPECT_EQ(before.width, after.width);
   EXPECT_EQ(before.height, after.height);
}

TEST_F(VmWindowTest, HintsWithoutAWindowWarnAndDoNothing)
{
   struct Seen {
      std::vector<std::string> criticals;
   } seen;
   guint handler = g_log_set_handler(
      nullptr, (GLogLevelFlags)(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
      +[](const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
         static_cast<Seen *>(data)->criticals.push_back(message);
      },
      &seen);
   VmWindowSetHints(nullptr, 10, 10, SouthEastGravity);
   VmWindowClearHints(nullptr, USPosition | PWinGravity);
   g_log_remove_handler(nullptr, handler);
   ASSERT_EQ(2u, seen.criticals.size());
   EXPECT_NE(std::string::npos, seen.criticals[0].find("VmWindowSetHints"));
   EXPECT_NE(std::string::npos, seen.criticals[0].find("window"));
   EXPECT_NE(std::string::npos, seen.criticals[1].find("VmWindowClearHints"));
}

} // namespace
