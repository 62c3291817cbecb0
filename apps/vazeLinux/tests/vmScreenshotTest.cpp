/*
 * vmScreenshotTest.cpp --
 *
 *    The screenshot view: the scaled size keeps the picture's shape, an
 *    image of the same size is reused, clicks of the first button switch
 *    the mode (real clicks through XTest) while other buttons are consumed
 *    without effect, a clickable view shows the hand cursor, and the
 *    picture is released once.
 */
#include "guiFixture.h"
#include "guiInput.h"
#include "vmScreenshot.h"

namespace {

// A flat colour will do, because the tests look only at sizes and references. The caller gets the
// one reference and hands it on to the view.
GdkPixbuf *
Picture(int width, int height)
{
   GdkPixbuf *p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
   gdk_pixbuf_fill(p, 0x3060a0ff);
   return p;
}

class ScreenshotTest : public guitest::WindowTest {
protected:
   static void Allocate(GtkWidget *w, int width, int height)
   {
      GtkRequisition req;
      gtk_widget_size_request(w, &req);
      GtkAllocation a = {0, 0, width, height};
      gtk_widget_size_allocate(w, &a);
   }

   // Gives the pixbuf on display, or null as long as the view has no image child.
   static GdkPixbuf *Shown(GtkWidget *w)
   {
      GtkWidget *image = VM_SCREENSHOT(w)->image;
      return image != nullptr ? gtk_image_get_pixbuf(GTK_IMAGE(image)) : nullptr;
   }

   /* The root coordinates of the middle of `w`'s window (the shown picture). */
   static void Middle(GtkWidget *w, int *x, int *y)
   {
      // The size and origin come from the GdkWindow, so the view must be realized first.
      int width = 0, height = 0;
      gdk_drawable_get_size(w->window, &width, &height);
      gdk_window_get_origin(w->window, x, y);
      *x += width / 2;
      *y += height / 2;
   }
};

TEST_F(ScreenshotTest, AScaledPictureKeepsItsShapeAndReusesAnImageOfTheSameSize)
{
   // The second argument makes the view clickable, the third starts it in scaled mode.
   GtkWidget *w = VmScreenshot_New(Picture(800, 600), FALSE, TRUE);
   g_object_ref_sink(w);
   GtkRequisition req;
   gtk_widget_size_request(w, &req);
   EXPECT_EQ(0, req.width) << "a scaled view takes what it is given";
   EXPECT_EQ(0, req.height);

   // The tighter side decides and the other follows from 800 by 600. For 100 by 10 the height
   // rules: 10 * 800 / 600 = 13.3, shown as 13. For 3 by 400 the width rules: 3 * 600 / 800 =
   // 2.25, shown as 2. For 1 by 1 the height would be 0.75, yet one pixel must remain.
   const struct Case {
      int width, height;
      int shownWidth, shownHeight;
   } cases[] = {
      {400, 400, 400, 300},
      {100, 10, 13, 10},
      {1, 1, 1, 1},
      {3, 400, 3, 2},
   };
   for (const Case &c : cases) {
      Allocate(w, c.width, c.height);
      GdkPixbuf *shown = Shown(w);
      ASSERT_NE(nullptr, shown) << c.width << "x" << c.height;
      EXPECT_EQ(c.shownWidth, gdk_pixbuf_get_width(shown)) << c.width << "x" << c.height;
      EXPECT_EQ(c.shownHeight, gdk_pixbuf_get_height(shown)) << c.width << "x" << c.height;
      // The child gets the room of the shown picture, not the whole allocation of the view.
      EXPECT_EQ(c.shownWidth, VM_SCREENSHOT(w)->image->allocation.width);
   }

   Allocate(w, 400, 400);
   GtkWidget *image = VM_SCREENSHOT(w)->image;
   // The width of 400 still decides, so the extra 20 pixels of height change nothing and the image
   // widget must be the same one.
   Allocate(w, 400, 420);   // the same shown size: 400 by 300
   EXPECT_EQ(image, VM_SCREENSHOT(w)->image);

   /* At its own size the view asks for the picture's. */
   GtkWidget *natural = VmScreenshot_New(Picture(80, 60), FALSE, FALSE);
   g_object_ref_sink(natural);
   gtk_widget_size_request(natural, &req);
   EXPECT_EQ(80, req.width);
   EXPECT_EQ(60, req.height);
   // The larger allocation must not stretch the picture when scaling is off.
   Allocate(natural, 200, 200);
   ASSERT_NE(nullptr, Shown(natural));
   EXPECT_EQ(80, gdk_pixbuf_get_width(Shown(natural)));

   gtk_widget_destroy(natural);
   g_object_unref(natural);
   gtk_widget_destroy(w);
   g_object_unref(w);
}

TEST_F(ScreenshotTest, TwoClicksSwitchTwiceAndOtherButtonsAreConsumed)
{
   /* An outer box sees whatever the view does not consume. */
   GtkWidget *outer = gtk_event_box_new();
   int reachedOuter = 0;
   // GTK passes a button event on to the parent when the child's handler returns FALSE, so this
   // counter rises only for events the view let through.
   auto count = +[](GtkWidget *, GdkEvent *, gpointer data) -> gboolean {
      ++*static_cast<int *>(data);
      return TRUE;
   };
   g_signal_connect(outer, "button-press-event", G_CALLBACK(count), &reachedOuter);
   g_signal_connect(outer, "button-release-event", G_CALLBACK(count), &reachedOuter);
   GtkWidget *view = VmScreenshot_New(Picture(160, 120), TRUE, FALSE);
   int changed = 0;
   // The swapped connection passes the counter as the first argument, so the lambda can do without
   // the emitting view.
   g_signal_connect_swapped(view, "vm_scale_changed",
                            G_CALLBACK(+[](int *n) { ++*n; }), &changed);
   // The containers take over the floating references, so this test neither sinks nor unrefs the
   // widgets itself.
   gtk_container_add(GTK_CONTAINER(outer), view);
   gtk_container_add(GTK_CONTAINER(mWindow->gobj()), outer);
   mWindow->set_default_size(320, 240);
   // The view has a GdkWindow only once it is shown; the cursor check and the click coordinates
   // below depend on it.
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));

   GdkCursor *cursor = gdk_window_get_cursor(view->window);
   ASSERT_NE(nullptr, cursor);
   EXPECT_EQ(GDK_HAND2, gdk_cursor_get_cursor_type(cursor));

   int x, y;
   Middle(view, &x, &y);
   guitest::Click(x, y, 3);
   // Nothing is expected to happen, so there is no condition to wait for; the events are drained
   // before the counters are read.
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(0, changed);
   EXPECT_FALSE(VmScreenshot_GetScaled(VM_SCREENSHOT(view)));
   EXPECT_EQ(0, reachedOuter) << "the right click is consumed";

   // The view starts at its own size, so the first click turns scaling on and the second turns it
   // off again.
   const gboolean modes[] = {TRUE, FALSE};
   for (int i = 0; i < 2; i++) {
      // Switching the mode can resize or move the picture's window, so the middle is worked out
      // anew for each click.
      Middle(view, &x, &y);
      guitest::Click(x, y, 1);
      ASSERT_TRUE(guitest::RunUntil([&] { return changed == i + 1; })) << i;
      EXPECT_EQ(modes[i], VmScreenshot_GetScaled(VM_SCREENSHOT(view))) << i;
      ASSERT_TRUE(guitest::Settle());
      EXPECT_EQ(nullptr, gtk_grab_get_current()) << "the grab ends with the release";
   }
   EXPECT_EQ(2, changed);
   EXPECT_EQ(0, reachedOuter);
   ASSERT_NE(nullptr, Shown(view));
   EXPECT_EQ(160, gdk_pixbuf_get_width(Shown(view))) << "back at its own size";
}

TEST_F(ScreenshotTest, AViewThatIsNotClickableLeavesClicksAndTheCursorAlone)
{
   GtkWidget *outer = gtk_event_box_new();
   int reachedOuter = 0;
   // Only the release is counted, so one click that passes through adds exactly one.
   g_signal_connect(outer, "button-release-event",
                    G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer data) -> gboolean {
                       ++*static_cast<int *>(data);
                       return TRUE;
                    }),
                    &reachedOuter);
   GtkWidget *view = VmScreenshot_New(Picture(160, 120), FALSE, TRUE);
   gtk_container_add(GTK_CONTAINER(outer), view);
   gtk_container_add(GTK_CONTAINER(mWindow->gobj()), outer);
   mWindow->set_default_size(320, 240);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
   // A null cursor means that the window sets none and shows its parent's.
   EXPECT_EQ(nullptr, gdk_window_get_cursor(view->window));
   int x, y;
   Middle(view, &x, &y);
   guitest::Click(x, y, 1);
   ASSERT_TRUE(guitest::RunUntil([&] { return reachedOuter == 1; }));
   // The view was created scaled, and the click has not switched it.
   EXPECT_TRUE(VmScreenshot_GetScaled(VM_SCREENSHOT(view)));
}

TEST_F(ScreenshotTest, DestructionReleasesThePictureOnce)
{
   GdkPixbuf *picture = Picture(40, 30);
   g_object_ref(picture);
   GtkWidget *w = VmScreenshot_New(picture, TRUE, FALSE);
   g_object_ref_sink(w);
   Allocate(w, 40, 30);
   gtk_widget_destroy(w);
   EXPECT_EQ(nullptr, VM_SCREENSHOT(w)->picture);
   // The count is read only after this last unref, because at its own size the image may hold a
   // reference to the same picture.
   g_object_unref(w);
   /* The image at its own size shared the picture; it has gone too. */
   EXPECT_EQ(1u, G_OBJECT(picture)->ref_count);
   g_object_unref(picture);
}

} // namespace
