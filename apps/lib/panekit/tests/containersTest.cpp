/*
 * containersTest.cpp --
 *
 *    The library's containers and labels on a real window: the reparenter
 *    keeps the X window it moves, the width-height bin keeps the aspect its
 *    owner computes, the content box shows and hides by mode, the palette
 *    box paints its palette and the selection colour, the header aligns
 *    its text.
 */
#include "guiFixture.h"

#include "panekit/baseBGBox.h"
#include "panekit/contentBox.h"
#include "panekit/header.h"
#include "panekit/reparenter.h"
#include "panekit/viewport.h"
#include "panekit/widthHeight.h"

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <gdk/gdkx.h>

namespace {

typedef guitest::WindowTest ContainersTest;

// The same colour as the swatch's #00c800, since 0xc8 is 200; the captures are searched for it.
const guitest::Rgb GREEN = {0, 200, 0};

/* A widget with an X window of its own, painted green. */
class Swatch : public Gtk::DrawingArea
{
public:
   Swatch() { modify_bg(Gtk::STATE_NORMAL, Gdk::Color("#00c800")); }
};

// Compares the X window id before the move, after it and after the way back. An equal id shows
// that the window itself was moved and not made anew, which a check of the parent alone would
// miss.
TEST_F(ContainersTest, ReparenterKeepsTheXWindow)
{
   Gtk::HBox row;
   Gtk::VBox left, right;
   left.set_size_request(120, 80);
   right.set_size_request(120, 80);
   row.pack_start(left);
   row.pack_start(right);
   Swatch swatch;
   swatch.set_size_request(40, 40);
   left.pack_start(swatch, Gtk::PACK_SHRINK);
   mWindow->add(row);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
   // Read after the window is shown, because the swatch has no X window until it is realized.
   const XID before = GDK_WINDOW_XID(swatch.get_window()->gobj());

   panekit::Reparenter reparenter(swatch);
   sigc::slot<void> done = reparenter.Reparent(right);
   EXPECT_EQ(swatch.get_parent(), &right);
   // The owner makes it ready in its new place: no longer stretched.
   gtk_box_set_child_packing(GTK_BOX(right.gobj()), GTK_WIDGET(swatch.gobj()), FALSE, FALSE, 0,
                             GTK_PACK_START);
   // Lets pending layout and map work finish first, so that the check below would catch a widget
   // mapped too early.
   ASSERT_TRUE(guitest::Settle());
   EXPECT_FALSE(swatch.get_mapped()) << "hidden until its owner is done";

   done();
   done();   // a second call changes nothing
   ASSERT_TRUE(guitest::RunUntil([&]() { return swatch.get_mapped(); }));
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(GDK_WINDOW_XID(swatch.get_window()->gobj()), before);

   // The green square now stands where the right box is.
   Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*mWindow, ArtifactName("moved"));
   ASSERT_TRUE(shot);
   guitest::Rect green = guitest::BoundsOfColour(shot, GREEN);
   Gtk::Allocation r = right.get_allocation();
   EXPECT_EQ(green.x, r.get_x());
   EXPECT_EQ(green.y, r.get_y());
   EXPECT_EQ(green.width, r.get_width());   // a column: as wide as the box
   EXPECT_EQ(green.height, 40);

   // And back; the window is still the same one.
   reparenter.Reparent(left)();
   ASSERT_TRUE(guitest::RunUntil([&]() { return swatch.get_mapped(); }));
   EXPECT_EQ(swatch.get_parent(), &left);
   EXPECT_EQ(GDK_WINDOW_XID(swatch.get_window()->gobj()), before);
}

// The sizer reports its height, the handler answers with a width, and the layout must settle on
// both. The heights divide by 3, so integer arithmetic gives exact widths: 120 to 160, 90 to 120,
// 300 to 400.
TEST_F(ContainersTest, WidthHeightKeepsAspect)
{
   // The height drives; the owner keeps 4:3 from it, as a thumbnail does.
   panekit::WidthHeight sizer(panekit::WidthHeight::DIMENSION_HEIGHT, 48);
   Swatch swatch;
   sizer.add(swatch);
   int changes = 0;
   sizer.signal_changed().connect([&]() {
      changes++;
      // Multiplies before dividing: 48 * 4 / 3 is 64, whereas 4 / 3 on its own would be 1.
      sizer.SetDrivenSize(sizer.GetDrivingSize() * 4 / 3);
   });
   // Sets the width that belongs to the starting height of 48, so the aspect is right before a
   // change has been signalled.
   sizer.SetDrivenSize(64);
   Gtk::VBox column;
   Gtk::HBox row;
   // Shrunk across the row, the sizer gets just the width it asks for, while the expanding row
   // hands it the full window height.
   row.pack_start(sizer, Gtk::PACK_SHRINK);
   column.pack_start(row, Gtk::PACK_EXPAND_WIDGET);
   mWindow->add(column);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
   EXPECT_EQ(sizer.GetDrivingSize(), 48u);
   EXPECT_EQ(sizer.get_width(), 64);

   for (int height : {120, 90, 300}) {
      // A width of 1 is less than the content needs, so the window falls back to its minimum and
      // the driven width decides it.
      mWindow->resize(1, height);
      // The new width is requested in answer to the new height, so it arrives in a later round of
      // layout. The condition waits for both to agree.
      ASSERT_TRUE(guitest::RunUntil([&]() {
         guitest::Settle();
         return sizer.get_height() == height && sizer.get_width() == height * 4 / 3;
      })) << height << ": got " << sizer.get_width() << "x" << sizer.get_height();
      EXPECT_EQ(sizer.GetDrivingSize(), unsigned(height));
      Glib::RefPtr<Gdk::Pixbuf> shot =
         guitest::Capture(*mWindow, ArtifactName(std::to_string(height)));
      ASSERT_TRUE(shot);
      guitest::Rect green = guitest::BoundsOfColour(shot, GREEN);
      EXPECT_EQ(green.height, height);
      EXPECT_EQ(green.width, height * 4 / 3);
   }
   // The three heights differ from one another and from 48, so at least three changes are due.
   EXPECT_GE(changes, 3);
}

TEST_F(ContainersTest, ContentBoxShowsAndHidesByMode)
{
   panekit::ContentBox content;
   Swatch swatch;
   swatch.set_size_request(50, 30);
   content.add(swatch);
   Gtk::VBox box;
   box.pack_start(content, Gtk::PACK_SHRINK);
   mWindow->add(box);
   // The mode is set after the child is added but before the window is shown, so the show that
   // follows puts the child's no-show-all flag to the test.
   content.SetMode(panekit::ContentBox::MODE_HIDDEN);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));   // show_all keeps it hidden
   EXPECT_FALSE(swatch.get_mapped());
   // With its child hidden and no border set, the box has nothing to ask room for.
   EXPECT_EQ(content.size_request().height, 0);

   content.SetMode(panekit::ContentBox::MODE_SHOWN);
   ASSERT_TRUE(guitest::RunUntil([&]() { return swatch.get_mapped(); }));
   ASSERT_TRUE(guitest::Settle());
   Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*mWindow, ArtifactName("shown"));
   ASSERT_TRUE(shot);
   EXPECT_EQ(guitest::BoundsOfColour(shot, GREEN).height, 30);

   content.SetMode(1);   // not a mode: nothing changes
   EXPECT_EQ(content.GetMode(), panekit::ContentBox::MODE_SHOWN);
}

// Captures the box itself, not the window, so a share of 1.0 means that the whole surface has the
// palette's colour.
TEST_F(ContainersTest, BaseBGBoxPaintsItsPaletteAndSelection)
{
   struct Case {
      panekit::BaseBGBox::Palette palette;
      guitest::Rgb normal, selected;   // the test theme's colours
   } cases[] = {
      {panekit::BaseBGBox::PALETTE_BASE, {0xff, 0xff, 0xff}, {0x40, 0x70, 0xb0}},
      {panekit::BaseBGBox::PALETTE_BG, {0xe0, 0xe0, 0xe0}, {0x30, 0x60, 0xa0}},
   };
   for (const Case &c : cases) {
      Gtk::Window window;
      window.move(40, 40);
      panekit::BaseBGBox bg(c.palette);
      bg.set_size_request(80, 40);
      window.add(bg);
      ASSERT_TRUE(guitest::ShowAndSettle(window));
      Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(bg, ArtifactName("normal"));
      ASSERT_TRUE(shot);
      guitest::Rect all = {0, 0, shot->get_width(), shot->get_height()};
      EXPECT_EQ(guitest::ShareOfColour(shot, all, c.normal), 1.0) << c.palette;

      // The state change has to bring about the repaint by itself; the test asks for no redraw.
      // The size stays the same, so the rectangle measured above still fits.
      bg.set_state(Gtk::STATE_SELECTED);
      ASSERT_TRUE(guitest::Settle());
      shot = guitest::Capture(bg, ArtifactName("selected"));
      ASSERT_TRUE(shot);
      EXPECT_EQ(guitest::ShareOfColour(shot, all, c.selected), 1.0) << c.palette;
   }
}

TEST_F(ContainersTest, HeaderAlignsItsText)
{
   struct Case {
      Gtk::AlignmentEnum alignment;
      const char *what;
   } cases[] = {
      {Gtk::ALIGN_LEFT, "left"},
      {Gtk::ALIGN_CENTER, "center"},
      {Gtk::ALIGN_RIGHT, "right"},
   };
   for (const Case &c : cases) {
      Gtk::Window window;
      window.move(40, 40);
      panekit::Header header("Hardware", c.alignment);
      // Wider than the text needs, so that the three alignments put it in clearly different
      // places.
      header.set_size_request(300, -1);
      window.add(header);
      ASSERT_TRUE(guitest::ShowAndSettle(window));
      EXPECT_EQ(header.GetLabel().get_text(), "Hardware");
      Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(header, ArtifactName(c.what));
      ASSERT_TRUE(shot);
      guitest::Rect ink = guitest::BoundsOfColour(shot, {0, 0, 0}, 80);
      ASSERT_FALSE(ink.Empty()) << c.what;
      // Dividing the centre of the ink by a third of the width numbers the thirds 0, 1 and 2. At a
      // width of 300, a centre at 40 gives 0, at 150 gives 1 and at 260 gives 2.
      const int centre = ink.x + ink.width / 2;
      const int third = shot->get_width() / 3;
      EXPECT_EQ(centre / third, int(c.alignment == Gtk::ALIGN_LEFT ? 0
                                    : c.alignment == Gtk::ALIGN_CENTER ? 1 : 2))
         << c.what;
   }

   panekit::Header header("plain", Gtk::ALIGN_LEFT);
   // Read back as plain text, the markup loses its tags and the entity becomes a bare ampersand.
   // SetText would have escaped both and shown them literally.
   header.SetMarkup("<i>VM &amp; team</i>");
   EXPECT_EQ(header.GetLabel().get_text(), "VM & team");
}

TEST_F(ContainersTest, ViewportFollowsGivenAdjustments)
{
   // Values run from 0 to 400 with a page of 100, so the highest value is 300 and the 250 set
   // below is in range. Declared before the viewport, the adjustments are also destroyed after it.
   Gtk::Adjustment h(0, 0, 400, 10, 100, 100), v(0, 0, 400, 10, 100, 100);
   panekit::Viewport viewport(h, v);
   Gtk::VBox content;
   Swatch swatch;
   swatch.set_size_request(400, 400);
   content.pack_start(swatch);
   viewport.add(content);
   viewport.set_size_request(100, 100);
   mWindow->add(viewport);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
   EXPECT_EQ(viewport.get_hadjustment(), &h);
   EXPECT_EQ(viewport.get_vadjustment(), &v);
   EXPECT_EQ(viewport.get_shadow_type(), Gtk::SHADOW_NONE);
   v.set_value(250);
   ASSERT_TRUE(guitest::Settle());
   // The boxes between have no windows of their own, so the swatch's window sits directly in the
   // bin window and scrolls with it.
   EXPECT_EQ(swatch.get_window()->get_parent()->gobj(), viewport.get_bin_window()->gobj());
   int x, y;
   viewport.get_bin_window()->get_position(x, y);
   // Scrolling down moves the bin window up by the adjustment's value, hence the minus sign.
   EXPECT_EQ(y, -250);
}

} // namespace
