/*
 * layoutWidgetsTest.cpp --
 *
 *    The layout widgets of the pages, laid out in a real window: the
 *    frame's bold title and indented single row, the box's margin and row
 *    spacing, the caption box both ways, the box that gives way to "...",
 *    the picture with stretched edges (against a reference), and the
 *    forbidden-character search.
 */
#include "guiFixture.h"
#include "vazeUtil.h"
#include "vmBorderImage.h"
#include "vmBox.h"
#include "vmComboBox.h"
#include "vmElBox.h"
#include "vmFrame.h"

namespace {

/* A blank widget of a fixed size. */
GtkWidget *
Block(int width, int height)
{
   // A drawing area asks for no size of its own, so the request alone decides what the layout
   // under test has to work with.
   GtkWidget *w = gtk_drawing_area_new();
   gtk_widget_set_size_request(w, width, height);
   return w;
}

class LayoutTest : public guitest::WindowTest {
protected:
   GtkWidget *Show(GtkWidget *content)
   {
      // The window holds a single child: a test that shows a second widget must destroy the first.
      // Allocations mean something only after the window has settled.
      gtk_container_add(GTK_CONTAINER(mWindow->gobj()), content);
      EXPECT_TRUE(guitest::ShowAndSettle(*mWindow));
      return content;
   }

   /* Re-lays the window out after a change of size requests. */
   void Relayout()
   {
      gtk_widget_queue_resize(GTK_WIDGET(mWindow->gobj()));
      EXPECT_TRUE(guitest::Settle());
   }
};

TEST_F(LayoutTest, AFrameHasABoldTitleAndOneRowIndentedByTwentyPixels)
{
   GtkWidget *unnamed = GTK_WIDGET(g_object_new(VmFrame_GetType(), NULL));
   // This frame never enters a container, so the test takes over the floating reference and drops
   // it itself after destroying the widget.
   g_object_ref_sink(unnamed);
   EXPECT_STREQ("XXX", gtk_label_get_text(GTK_LABEL(VM_FRAME(unnamed)->title)));
   gtk_widget_destroy(unnamed);
   g_object_unref(unnamed);
   // A null title gives an empty label, unlike the "XXX" of a frame made without a title.
   GtkWidget *untitled = VmFrame_New(nullptr);
   g_object_ref_sink(untitled);
   EXPECT_STREQ("", gtk_label_get_text(GTK_LABEL(VM_FRAME(untitled)->title)));
   gtk_widget_destroy(untitled);
   g_object_unref(untitled);

   GtkWidget *frame = VmFrame_New("Memory");
   GtkWidget *content = Block(120, 30);
   VmFrame_AddRow(VM_FRAME(frame), content);
   Show(frame);
   GtkLabel *title = GTK_LABEL(VM_FRAME(frame)->title);
   EXPECT_STREQ("Memory", gtk_label_get_text(title));
   // A new iterator stands on the first range of the attributes, so the weight found here applies
   // from the start of the text.
   PangoAttrIterator *it = pango_attr_list_get_iterator(gtk_label_get_attributes(title));
   PangoAttrInt *weight = (PangoAttrInt *)pango_attr_iterator_get(it, PANGO_ATTR_WEIGHT);
   ASSERT_NE(nullptr, weight);
   EXPECT_EQ(PANGO_WEIGHT_BOLD, weight->value);
   EXPECT_EQ(0u, weight->attr.start_index);
   // The end may lie beyond the text, as Pango allows, so it only has to cover the six bytes of
   // the title.
   EXPECT_GE(weight->attr.end_index, strlen("Memory"));
   pango_attr_iterator_destroy(it);

   const GtkAllocation &f = frame->allocation;
   const GtkAllocation &t = GTK_WIDGET(title)->allocation;
   const GtkAllocation &c = content->allocation;
   // With the frame at x 0 and 200 wide, the row starts at 20 and is 180 wide: the indent is taken
   // from the left only, and the title keeps the frame's left edge.
   EXPECT_EQ(f.x + 20, c.x);
   EXPECT_EQ(f.x, t.x);
   EXPECT_EQ(t.y + t.height + 10, c.y) << "the frame's spacing below the title";
   EXPECT_EQ(f.width - 20, c.width);

   // The frame already has its one row. The call runs in a child process, so the assertion ends
   // that process and not the test.
   EXPECT_DEATH(VmFrame_AddRow(VM_FRAME(frame), Block(1, 1)), "ASSERT .*vmFrame");
}

TEST_F(LayoutTest, ABoxSpacesItsRowsAndKeepsItsMargin)
{
   const struct Case {
      int border, space;
   } cases[] = {{0, 10}, {10, 0}};
   // One case has only spacing and the other only a margin, so two swapped arguments would show up
   // in the checks.
   for (const Case &c : cases) {
      GtkWidget *box = VMBox_New(c.border, c.space);
      int border = -1, space = -1;
      g_object_get(box, "VMBox::border", &border, "VMBox::space", &space, NULL);
      EXPECT_EQ(c.border, border);
      EXPECT_EQ(c.space, space);
      GtkWidget *first = Block(80, 20), *second = Block(80, 20);
      VMBox_AddRow(VM_BOX(box), first);
      VMBox_AddRow(VM_BOX(box), second);
      Show(box);
      const GtkAllocation &b = box->allocation;
      EXPECT_EQ(b.x + c.border, first->allocation.x) << c.border << "," << c.space;
      EXPECT_EQ(b.y + c.border, first->allocation.y) << c.border << "," << c.space;
      EXPECT_EQ(first->allocation.y + 20 + c.space, second->allocation.y)
         << c.border << "," << c.space;
      // Two blocks of 80 by 20 make a box of 80 by 50 with spacing 10, and of 100 by 60 with
      // margin 10: the margin counts on both sides, the spacing once between the rows.
      EXPECT_EQ(80 + 2 * c.border, b.width) << c.border << "," << c.space;
      EXPECT_EQ(40 + c.space + 2 * c.border, b.height) << c.border << "," << c.space;
      // Takes the box out of the window, so the next case can show its own.
      gtk_widget_destroy(box);
   }
}

TEST_F(LayoutTest, ACaptionBoxPutsItsWidgetBesideOrBelow)
{
   GtkWidget *column = gtk_vbox_new(FALSE, 0);
   GtkWidget *beside = VmComboBox_New("Network name:", FALSE);
   GtkWidget *below = VmComboBox_New("Network name:", TRUE);
   GtkWidget *wide = Block(60, 24), *tall = Block(60, 24);
   VmComboBox_SetWidget(VM_COMBO_BOX(beside), wide);
   VmComboBox_SetWidget(VM_COMBO_BOX(below), tall);
   gtk_box_pack_start(GTK_BOX(column), beside, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(column), below, FALSE, FALSE, 0);
   // Wider than a caption and a 60 pixel block need, so there is spare width to hand out.
   gtk_widget_set_size_request(column, 400, -1);
   Show(column);

   // The list is the caller's to free, while the widgets in it still belong to the box.
   GList *kids = gtk_container_get_children(GTK_CONTAINER(beside));
   GtkWidget *caption = GTK_WIDGET(g_list_last(kids)->data);   // the first attached
   g_list_free(kids);
   ASSERT_TRUE(GTK_IS_LABEL(caption));
   const GtkAllocation &l = caption->allocation;
   EXPECT_EQ(l.x + l.width + 10, wide->allocation.x);
   // The block asked for only 60 pixels, so its right edge meets the box's only if it was widened.
   EXPECT_EQ(beside->allocation.x + beside->allocation.width,
             wide->allocation.x + wide->allocation.width)
      << "the widget takes the spare width";

   kids = gtk_container_get_children(GTK_CONTAINER(below));
   GtkWidget *caption2 = GTK_WIDGET(g_list_last(kids)->data);
   g_list_free(kids);
   EXPECT_EQ(below->allocation.x, tall->allocation.x);
   // Below the caption there is no gap, unlike the 10 pixels beside it.
   EXPECT_EQ(caption2->allocation.y + caption2->allocation.height, tall->allocation.y);
   EXPECT_EQ(below->allocation.width, tall->allocation.width);
}

TEST_F(LayoutTest, AnElidingBoxShowsItsSubstituteOnlyWhenTooNarrow)
{
   GtkWidget *box = VmElBox_New();
   GtkWidget *text = gtk_label_new("Installing the guest tools of this machine");
   gtk_misc_set_alignment(GTK_MISC(text), 0, 0.5);
   GtkWidget *more = gtk_label_new("...");
   VmElBox_SetFirst(VM_EL_BOX(box), text);
   VmElBox_SetSecond(VM_EL_BOX(box), more);
   GtkRequisition textReq, moreReq, boxReq;
   gtk_widget_size_request(text, &textReq);
   gtk_widget_size_request(more, &moreReq);
   // Asked before any size is forced on the box. Requesting the text's width instead would keep a
   // window from ever becoming narrow enough for the substitute.
   gtk_widget_size_request(box, &boxReq);
   EXPECT_EQ(moreReq.width, boxReq.width) << "it may shrink to the substitute";
   EXPECT_EQ(moreReq.height, boxReq.height);

   // Half of what the text needs, so it can't fit and the substitute has to appear.
   gtk_widget_set_size_request(box, textReq.width / 2, -1);
   Show(box);
   ASSERT_TRUE(guitest::Settle());
   const GtkAllocation &b = box->allocation;
   EXPECT_TRUE(gtk_widget_get_mapped(more));
   EXPECT_EQ(b.x + b.width, more->allocation.x + more->allocation.width);
   EXPECT_EQ(moreReq.width, more->allocation.width);
   EXPECT_EQ(b.x, text->allocation.x);
   // The two share the box without overlapping: in a box of 130 with dots of 12, the text gets
   // 118.
   EXPECT_EQ(b.width - moreReq.width, text->allocation.width);
   Glib::RefPtr<Gdk::Pixbuf> narrow = guitest::Capture(*Glib::wrap(box), ArtifactName("narrow"));
   // The allocations count from the window while the picture starts at the box, so the box's x is
   // taken off.
   const int dotsFrom = more->allocation.x - b.x;
   EXPECT_GT(guitest::InkedBands(Gdk::Pixbuf::create_subpixbuf(
                narrow, dotsFrom, 0, narrow->get_width() - dotsFrom, narrow->get_height())),
             0)
      << "the dots are drawn at the right end";

   // Twenty pixels to spare: the substitute must be hidden and the text must get the whole width
   // back.
   gtk_widget_set_size_request(box, textReq.width + 20, -1);
   Relayout();
   EXPECT_FALSE(gtk_widget_get_visible(more));
   EXPECT_EQ(box->allocation.width, text->allocation.width);
   EXPECT_EQ(box->allocation.x, text->allocation.x);
}

/* 6 by 4: every pixel its own colour, so each stretched edge shows whose it is. */
GdkPixbuf *
TestPicture()
{
   GdkPixbuf *p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 6, 4);
   for (int y = 0; y < 4; y++) {
      // Rows may be padded beyond their 18 bytes of pixels, so each start comes from the
      // rowstride.
      guint8 *row = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p);
      for (int x = 0; x < 6; x++) {
         // Red tells the column and green the row. The last column also has its own blue: pixel
         // 5,3 is 200, 180, 250.
         row[3 * x] = (guint8)(40 * x);
         row[3 * x + 1] = (guint8)(60 * y);
         row[3 * x + 2] = (guint8)(x == 5 ? 250 : 20);
      }
   }
   // The caller owns this reference and has to drop it or hand it on.
   return p;
}

TEST_F(LayoutTest, ABorderedPictureWithNoBordersIsThePictureAlone)
{
   GdkPixbuf *picture = TestPicture();
   // All four sizes are zero, so the TRUE flags must have no effect and no edge widgets may be
   // added.
   GtkWidget *image = VmBorderImage_New(picture, 0, TRUE, 0, TRUE, 0, TRUE, 0, TRUE);
   g_object_unref(picture);
   GList *kids = gtk_container_get_children(GTK_CONTAINER(image));
   ASSERT_EQ(1u, g_list_length(kids));
   EXPECT_TRUE(GTK_IS_IMAGE(kids->data));
   g_list_free(kids);
   // The window is larger than the picture, so a request of 6 by 4 below can't simply be the size
   // it was given.
   gtk_widget_set_size_request(GTK_WIDGET(mWindow->gobj()), 40, 30);
   Show(image);
   GtkRequisition req;
   gtk_widget_size_request(image, &req);
   EXPECT_EQ(6, req.width);
   EXPECT_EQ(4, req.height);
}

TEST_F(LayoutTest, AnExpandingRightBorderRepeatsTheLastPixelColumn)
{
   GdkPixbuf *picture = TestPicture();
   GtkWidget *image = VmBorderImage_New(picture, 0, FALSE, 10, TRUE, 0, FALSE, 0, FALSE);
   g_object_unref(picture);
   GtkWidget *row = gtk_hbox_new(FALSE, 0);
   gtk_box_pack_start(GTK_BOX(row), image, TRUE, TRUE, 0);
   gtk_widget_set_size_request(row, 40, 4);
   Show(row);
   ASSERT_EQ(40, image->allocation.width);
   ASSERT_EQ(4, image->allocation.height);

   Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*Glib::wrap(image), ArtifactName("form"));
   // The wrapper takes over the reference TestPicture returns, so nothing is left to unref.
   const Glib::RefPtr<Gdk::Pixbuf> source = Glib::wrap(TestPicture());
   for (int y = 0; y < 4; y++) {
      for (int x = 0; x < 40; x++) {
         // Columns 0 to 5 are the picture itself; 6 to 39 all repeat column 5 of the same row. An
         // edge scaled from several columns, or a wrong row, would differ by far more than the
         // tolerance of 2.
         const guitest::Rgb want = guitest::PixelAt(source, MIN(x, 5), y);
         const guitest::Rgb got = guitest::PixelAt(shot, x, y);
         ASSERT_TRUE(guitest::Near(want, got, 2)) << x << "," << y;
      }
   }
   guitest::Comparison cmp = guitest::CompareWithReference(
      shot, guitest::ReferencePath(__FILE__, "borderImageForm.png"), ArtifactName("form"));
   EXPECT_TRUE(cmp.same) << cmp.message;
}

TEST(VazeUtil, FindCharFollowsTheOrderOfTheSet)
{
   const struct Case {
      const char *text, *set;
      bool none;
      size_t position;
   } cases[] = {
      {"a;b", "b;", false, 2},   // the set's order, not the text's
      {"a;b", ";b", false, 1},
      {"a;b", "", true, 99},
      {"", "/\\", true, 99},
      {"win/xp", "\\/:", false, 3},
      {"plain", "/\\:*?\"<>|", true, 99},
      {"a//b", "/", false, 1},   // the first occurrence
   };
   for (const Case &c : cases) {
      // Preset to a value no case could find. The cases without a match expect it back, so the
      // function must leave the position alone when it returns true. In "win/xp" the set's
      // backslash is missing, so the slash, next in the set, gives 3.
      size_t position = 99;
      EXPECT_EQ(c.none, VAZEUtil_FindChar(c.text, c.set, &position)) << c.text << " " << c.set;
      EXPECT_EQ(c.position, position) << c.text << " " << c.set;
   }
}

} // namespace
