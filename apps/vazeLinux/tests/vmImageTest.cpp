/*
 * vmImageTest.cpp --
 *
 *    The scaling image: its natural size, one scaled copy per allocated
 *    size, the interpolation by size (nearest below 11 pixels, bilinear
 *    from 11), and the picture released once.
 */
#include "guiFixture.h"
#include "vmImage.h"

namespace {

/* `width` by `height`, columns alternately black and white. */
GdkPixbuf *
Stripes(int width, int height)
{
   // The picture has no alpha and 8 bits a channel, so a pixel is three bytes; the offset and the
   // length in the memset below rely on that.
   GdkPixbuf *p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
   for (int y = 0; y < height; y++) {
      // A row may be padded beyond its pixels, so the next one is found by the rowstride and not
      // by three times the width.
      guint8 *row = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p);
      for (int x = 0; x < width; x++) {
         memset(row + 3 * x, x % 2 == 0 ? 0 : 255, 3);
      }
   }
   return p;
}

/* Pixels of `p` that are neither black nor white. */
int
Blended(GdkPixbuf *p)
{
   int count = 0;
   const int n = gdk_pixbuf_get_n_channels(p);
   for (int y = 0; y < gdk_pixbuf_get_height(p); y++) {
      const guint8 *row = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p);
      for (int x = 0; x < gdk_pixbuf_get_width(p); x++) {
         // The first channel is enough: the stripes are grey, and interpolating between black and
         // white keeps the three channels equal.
         count += row[n * x] != 0 && row[n * x] != 255;
      }
   }
   return count;
}

class VmImageTest : public guitest::WindowTest {
protected:
   GtkWidget *Make(GdkPixbuf *picture)
   {
      GtkWidget *w = VmImage_New(picture);
      // Sinking the floating reference makes it the test's own, so the widget's memory outlives
      // gtk_widget_destroy until TearDown drops it.
      g_object_ref_sink(w);
      mWidgets.push_back(w);
      return w;
   }

   void TearDown() override
   {
      for (GtkWidget *w : mWidgets) {
         gtk_widget_destroy(w);
         g_object_unref(w);
      }
      WindowTest::TearDown();
   }

   // Lays the widget out by hand, without a window. The size request goes first because GTK 2
   // expects one before each allocation.
   static void Allocate(GtkWidget *w, int width, int height)
   {
      GtkRequisition req;
      gtk_widget_size_request(w, &req);
      GtkAllocation a = {0, 0, width, height};
      gtk_widget_size_allocate(w, &a);
   }

   std::vector<GtkWidget *> mWidgets;
};

TEST_F(VmImageTest, AsksForThePicturesSizeAndScalesOncePerAllocatedSize)
{
   GtkWidget *w = Make(Stripes(2, 2));
   GtkRequisition req;
   gtk_widget_size_request(w, &req);
   EXPECT_EQ(2, req.width);
   EXPECT_EQ(2, req.height);
   EXPECT_EQ(nullptr, VM_IMAGE(w)->image) << "no child before the first allocation";

   Allocate(w, 30, 20);
   GtkWidget *first = VM_IMAGE(w)->image;
   ASSERT_NE(nullptr, first);
   EXPECT_EQ(GTK_WIDGET(w), gtk_widget_get_parent(first));
   GdkPixbuf *shown = gtk_image_get_pixbuf(GTK_IMAGE(first));
   EXPECT_EQ(30, gdk_pixbuf_get_width(shown));
   EXPECT_EQ(20, gdk_pixbuf_get_height(shown));

   Allocate(w, 30, 20);
   EXPECT_EQ(first, VM_IMAGE(w)->image) << "the same size is not scaled again";
   EXPECT_EQ(shown, gtk_image_get_pixbuf(GTK_IMAGE(VM_IMAGE(w)->image)));

   // One more pixel of width is enough to call for a new copy.
   Allocate(w, 31, 20);
   ASSERT_NE(nullptr, VM_IMAGE(w)->image);
   EXPECT_EQ(31, gdk_pixbuf_get_width(gtk_image_get_pixbuf(GTK_IMAGE(VM_IMAGE(w)->image))));
   GList *children = gtk_container_get_children(GTK_CONTAINER(w));
   EXPECT_EQ(1u, g_list_length(children)) << "the old copy left the widget";
   g_list_free(children);
}

TEST_F(VmImageTest, NearestBelowElevenPixelsBilinearFromEleven)
{
   // One short side selects nearest: 40 by 10 has plenty of width but a height of 10. Nearest only
   // repeats the source's 0 and 255, while bilinear at 11 wide yields greys where the two columns
   // meet.
   const struct Case {
      int width, height;
      bool blended;
   } cases[] = {
      {10, 40, false},
      {40, 10, false},
      {11, 40, true},
   };
   for (const Case &c : cases) {
      GtkWidget *w = Make(Stripes(2, 2));
      Allocate(w, c.width, c.height);
      ASSERT_NE(nullptr, VM_IMAGE(w)->image);
      GdkPixbuf *shown = gtk_image_get_pixbuf(GTK_IMAGE(VM_IMAGE(w)->image));
      EXPECT_EQ(c.blended, Blended(shown) > 0) << c.width << " by " << c.height;
   }
}

TEST_F(VmImageTest, DestructionReleasesThePictureOnce)
{
   GdkPixbuf *picture = Stripes(4, 4);
   g_object_ref(picture);   // the test's own
   GtkWidget *w = VmImage_New(picture);
   g_object_ref_sink(w);
   Allocate(w, 20, 20);
   gtk_widget_destroy(w);
   // Creation and the test's own reference made two. The widget took over the first and gave it
   // back on destroy, which leaves one.
   EXPECT_EQ(1u, G_OBJECT(picture)->ref_count);
   EXPECT_EQ(nullptr, VM_IMAGE(w)->picture);
   g_object_unref(w);   // the last reference: destroyed again on finalizing
   // Finalizing runs the destroy handler a second time; the picture pointer, already null, is what
   // keeps the count from dropping again.
   EXPECT_EQ(1u, G_OBJECT(picture)->ref_count);
   g_object_unref(picture);
}

} // namespace
