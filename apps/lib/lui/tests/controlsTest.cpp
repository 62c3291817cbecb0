/*
 * controlsTest.cpp --
 *
 *    The memory control's ranges, marks and legends; option blocks that
 *    follow their button; a caption's mnemonic focusing its widget.
 */
#include <climits>

#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>

#include "dlgFixture.h"
#include "lui/captionBox.h"
#include "lui/memCtl.h"
#include "lui/optionButtons.h"
#include "lui/vmCheckBox.h"
#include "lui/vmSpacer.h"

namespace {

using dlgtest::DlgTest;

// Tests the memory control, the option blocks and the caption box as widgets inside a real window.
// The fixture supplies the session and the owner window; a test puts its widgets into the owner,
// shows it and then drives them by calls or by real clicks and keys. Input travels through the
// display, so its effects are awaited with RunUntil and not read at once. The widgets are locals,
// so they are taken out of the owner before the test ends.
typedef DlgTest ControlsTest;

TEST_F(ControlsTest, MemorySetRangeCapsRoundsAndMarksThePassedValues)
{
   // In these rows -1 means no bound. Labels round down to a multiple of 4, so 94 gives 92 and 255
   // gives 252, but never below 4, so 2 gives 4. In "limited" the recommended 3000 is capped to
   // the limit 2000. The upper end is the smaller of maximum and limit, or INT_MAX when both are
   // -1.
   const struct Case {
      const char *name;
      int guestMin, maxRecommended, maximum, limit, recommended;
      const char *labels[3];
      double upper;
   } cases[] = {
      {"unlimited", 94, -1, 4000, -1, 255, {"92MB", "252MB", "Unlimited"}, 4000},
      {"limited", 94, -1, 4000, 2000, 3000, {"92MB", "2000MB", "Unlimited"}, 2000},
      {"no maximum", 2, 1001, -1, -1, 512, {"4MB", "512MB", "1000MB"}, INT_MAX},
   };
   for (const Case &c : cases) {
      lui::MemCtl mem;
      mem.SetRange(c.guestMin, c.maxRecommended, 0, c.maximum, c.limit, c.recommended);
      for (int r = 0; r < 3; r++) {
         EXPECT_EQ(c.labels[r], mem.GetValueLabel(r).get_text()) << c.name << " row " << r;
      }
      // The minimum is passed as 0, yet the range starts at 4, the smallest size RoundMemSize
      // gives here.
      EXPECT_EQ(4, mem.GetAdjustment().get_lower()) << c.name;
      EXPECT_EQ(c.upper, mem.GetAdjustment().get_upper()) << c.name;
      VmSlider *slider = mem.GetSlider();
      ASSERT_EQ(3u, slider->markCount) << c.name;
      // The marks stand at the values as passed, not capped or rounded.
      EXPECT_EQ(c.guestMin, slider->marks[0].value) << c.name;
      EXPECT_EQ(c.recommended, slider->marks[1].value) << c.name;
      EXPECT_EQ(c.maxRecommended, slider->marks[2].value) << c.name;
   }
   // -1 passes through as the unlimited mark, while other values under 4, negative ones included,
   // come up to 4.
   EXPECT_EQ(-1, lui::RoundMemSize(-1));
   EXPECT_EQ(4, lui::RoundMemSize(0));
   EXPECT_EQ(4, lui::RoundMemSize(-7));
   EXPECT_EQ(4, lui::RoundMemSize(7));
}

TEST_F(ControlsTest, ALegendClickSetsItsSize)
{
   lui::MemCtl mem;
   mem.SetRange(94, 1500, 0, 4000, -1, 255);
   // Starts away from the legend's size, so that reaching 252, which is 255 rounded down, shows
   // that the click was taken.
   mem.SetValue(600);
   owner->add(mem);
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   // The legends are drawn once the slider is realized.
   Gtk::EventBox &legend = mem.GetLegendBox(1);
   ASSERT_NE(nullptr, legend.get_child());
   guitest::Rect r = guitest::ScreenRect(legend);
   ASSERT_FALSE(r.Empty());
   guitest::Click(r.x + r.width / 2, r.y + r.height / 2);
   ASSERT_TRUE(guitest::RunUntil([&mem]() { return mem.GetValue() == 252; }))
      << mem.GetValue();

   // The unit stands right of the spin button.
   Gtk::SpinButton &spin = mem.GetSpinButton();
   Gtk::Label *unit = nullptr;
   for (Gtk::Widget *w : dynamic_cast<Gtk::Box *>(spin.get_parent())->get_children()) {
      auto *label = dynamic_cast<Gtk::Label *>(w);
      if (label != nullptr && label->get_text() == "MB") {
         unit = label;
      }
   }
   ASSERT_NE(nullptr, unit);
   // Compares the unit's left edge with the spin button's right edge; the two are siblings, so
   // their positions share one origin.
   EXPECT_GE(unit->get_allocation().get_x(),
             spin.get_allocation().get_x() + spin.get_allocation().get_width());
   owner->remove();
}

/* The detail rows follow the button: insensitive while it is off, and
 * indented under its label only while it is shown. */
TEST_F(ControlsTest, OptionBlocksFollowTheirButton)
{
   Gtk::VBox column;
   Gtk::CheckButton button;
   Gtk::Entry detail;
   detail.show();
   lui::PackOptionButton(button, column, "_Share folders", &detail);
   owner->add(column);
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   EXPECT_EQ("_Share folders", button.get_label());
   EXPECT_FALSE(detail.is_sensitive());
   button.set_active(true);
   // The button sits in the same block as its detail row, so its own sensitivity is checked beside
   // the detail's each time.
   EXPECT_TRUE(detail.is_sensitive());
   EXPECT_TRUE(button.is_sensitive());
   button.set_active(false);
   EXPECT_FALSE(detail.is_sensitive());
   EXPECT_TRUE(button.is_sensitive());

   VmCheckBox *block = VM_CHECK_BOX((*column.get_children().begin())->gobj());
   ASSERT_EQ(1, block->rowCount);
   // The indent is the default column spacing of the row's spacer, which is itself a table.
   auto indent = [block]() {
      return gtk_table_get_default_col_spacing(GTK_TABLE(block->spacers[0]));
   };
   // Kept to compare with after the button is shown again, since the exact width isn't fixed here.
   const guint shownIndent = indent();
   EXPECT_GT(shownIndent, 0u);
   button.hide();
   guitest::Settle();
   EXPECT_EQ(0u, indent());
   EXPECT_EQ(0u, gtk_table_get_row_spacing(GTK_TABLE(block), 0));
   button.show();
   guitest::Settle();
   EXPECT_EQ(shownIndent, indent());
   owner->remove();

   // An empty text gives the button alone.
   Gtk::VBox other;
   Gtk::CheckButton alone;
   lui::PackOptionButtonWithText(alone, other, "Alone", "");
   EXPECT_EQ(0, VM_CHECK_BOX((*other.get_children().begin())->gobj())->rowCount);
}

TEST_F(ControlsTest, ACaptionsMnemonicFocusesItsWidget)
{
   Gtk::VBox column;
   // The entry `first` holds the focus at the start, so `beside` can get it only through the
   // mnemonic.
   Gtk::Entry first, beside;
   lui::CaptionBox box("_Name:", lui::CaptionBox::BESIDE);
   box.SetWidget(beside);
   column.pack_start(first);
   column.pack_start(box);
   owner->add(column);
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   first.grab_focus();
   owner->present();
   // The key goes to the focused window, so the press has to wait until the owner has the focus.
   ASSERT_TRUE(guitest::RunUntil(
      [this]() { return owner->property_has_toplevel_focus().get_value(); }));
   // The underscore in "_Name:" makes N the mnemonic, reached with Alt.
   guitest::PressKey(XK_n, {XK_Alt_L});
   EXPECT_TRUE(guitest::RunUntil([&beside]() { return beside.has_focus(); }));
   owner->remove();
}

} // namespace
