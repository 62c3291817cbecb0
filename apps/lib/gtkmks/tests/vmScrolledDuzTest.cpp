/*
 * vmScrolledDuzTest.cpp --
 *
 *    The scrolled guest display: scrollbars that appear only when needed
 *    (the vertical one also when the horizontal one took the room), the
 *    fit-window request, and the room the guest has.
 */
#include "duzFixture.h"
#include "gtkmks/vmFocusFrame.h"
#include "gtkmks/vmScrolledDuz.h"

namespace duztest {
namespace {

// Puts a VmScrolledDuz with a VmDuz inside it at the origin of the fixture's fixed container, and
// counts two of its signals, vm_fit_window_changed and vm_fit_guest_changed. A test sets a guest
// size, shows the window, lets the main loop settle and then checks bar visibility and sizes
// against the widget's own chrome fields, so no theme's bar or frame width is written into the
// expectations.
class ScrolledDuzTest : public DuzTest
{
protected:
   void SetUp() override
   {
      DuzTest::SetUp();
      scrolledWidget = VmScrolledDuz_New();
      scrolled = VM_SCROLLED_DUZ(scrolledWidget);
      duzWidget = VmDuz_New(NewDuzCtx());
      gtk_widget_show(duzWidget);
      gtk_container_add(GTK_CONTAINER(scrolledWidget), duzWidget);
      gtk_fixed_put(fixed.gobj(), scrolledWidget, 0, 0);
      gtk_widget_show(scrolledWidget);
      g_signal_connect(scrolledWidget, "vm_fit_window_changed",
                       G_CALLBACK(+[](GtkWidget *, gpointer n) { ++*(int *)n; }), &fitWindow);
      g_signal_connect(scrolledWidget, "vm_fit_guest_changed",
                       G_CALLBACK(+[](GtkWidget *, gpointer n) { ++*(int *)n; }), &fitGuest);
   }
   // GtkFixed gives a child the size it requests, so this sets the view size; settling lets the
   // new allocation arrive before a test reads it.
   void Size(int width, int height)
   {
      gtk_widget_set_size_request(scrolledWidget, width, height);
      guitest::Settle();
   }

   GtkWidget *scrolledWidget = nullptr;
   VmScrolledDuz *scrolled = nullptr;
   GtkWidget *duzWidget = nullptr;
   int fitWindow = 0, fitGuest = 0;
};

TEST_F(ScrolledDuzTest, BarsAppearOnlyWhenNeeded)
{
   VmDuz_SetGuestSize(VM_DUZ(duzWidget), 640, 480);
   Size(800, 600);
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   EXPECT_FALSE(gtk_widget_get_visible(scrolled->hBox));
   EXPECT_FALSE(gtk_widget_get_visible(scrolled->vBox));
   int w = 0, h = 0;
   VmScrolledDuz_GetAvailableSize(scrolled, &w, &h);
   EXPECT_EQ(800 - scrolled->chromeWidth, w);
   EXPECT_EQ(600 - scrolled->chromeHeight, h);
   EXPECT_GT(fitGuest, 0);
   VmScrolledDuz_GetGuestSize(scrolled, &w, &h);
   EXPECT_EQ(std::make_pair(640, 480), std::make_pair(w, h));

   /* Only the width overflows, but the horizontal bar takes the room the
    * height needed: both appear. */
   const int chrome = scrolled->chromeHeight;
   ASSERT_GT(chrome, 0);
   // Without bars 600 - chrome pixels are available in height and the guest needs 10 fewer, so it
   // fits until the horizontal bar takes its share.
   VmDuz_SetGuestSize(VM_DUZ(duzWidget), 1024, 600 - chrome - 10);
   guitest::Settle();
   EXPECT_TRUE(gtk_widget_get_visible(scrolled->hBox));
   EXPECT_TRUE(gtk_widget_get_visible(scrolled->vBox));

   /* Only the height overflows by a little: the vertical bar alone. */
   VmDuz_SetGuestSize(VM_DUZ(duzWidget), 400, 700);
   // A width of 400 fits in 800 even with the vertical bar beside it, so no second bar follows.
   guitest::Settle();
   EXPECT_FALSE(gtk_widget_get_visible(scrolled->hBox));
   EXPECT_TRUE(gtk_widget_get_visible(scrolled->vBox));
}

TEST_F(ScrolledDuzTest, FitWindowAsksForTheGuestPlusTheChrome)
{
   VmDuz_SetGuestSize(VM_DUZ(duzWidget), 500, 300);
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   const int before = fitWindow;
   VmScrolledDuz_SetFitWindow(scrolled, TRUE);
   guitest::Settle();
   GtkRequisition r;
   gtk_widget_size_request(scrolledWidget, &r);
   EXPECT_EQ(500 + scrolled->chromeWidth, r.width);
   EXPECT_EQ(300 + scrolled->chromeHeight, r.height);
   EXPECT_EQ(500 + scrolled->chromeWidth, scrolledWidget->allocation.width);

   // Only the guest's width changes and no size request is made here: the 20 extra pixels of
   // allocation have to come from fit-window mode.
   VmDuz_SetGuestSize(VM_DUZ(duzWidget), 520, 300);
   guitest::Settle();
   EXPECT_GT(fitWindow, before);
   EXPECT_EQ(520 + scrolled->chromeWidth, scrolledWidget->allocation.width);
}

TEST_F(ScrolledDuzTest, TheFocusFrameKeepsRoomOnlyWhileShown)
{
   VmFocusFrame *frame = VM_FOCUS_FRAME(scrolled->frame);
   int x = 0, y = 0;
   VmFocusFrame_GetFocusBorder(frame, &x, &y);
   EXPECT_GT(x, 0);
   VmDuz_SetGuestSize(VM_DUZ(duzWidget), 100, 100);
   Size(400, 300);
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   // A 100x100 guest in a 400x300 view needs no bars, so the chrome width can shrink only by the
   // focus frame's border.
   const int chromeOn = scrolled->chromeWidth;
   VmScrolledDuz_SetShowFocus(scrolled, FALSE);
   guitest::Settle();
   VmFocusFrame_GetFocusBorder(frame, &x, &y);
   EXPECT_EQ(0, x);
   EXPECT_LT(scrolled->chromeWidth, chromeOn);
}

} // namespace
} // namespace duztest
