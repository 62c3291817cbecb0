/*
 * menuLayoutTest.cpp --
 *
 *    The helpers that need a display, on one of two Xinerama heads side by
 *    side: pop-up menus placed under (or above) the widget that opens
 *    them, texts cut to lines with an ellipsis in a widget's font, and the
 *    rebuilt menus' action helpers.
 */
#include <gtest/gtest.h>

#include <gtkmm.h>

#include "guiSession.h"
#include "guiWait.h"
#include "lui/menuUtil.h"
#include "lui/textUtil.h"

namespace {

// The heads stand side by side, each 800 by 600, so screen x from 800 to 1599 is the second head.
// A position on that head tells a menu placed by its own monitor from one placed by the whole
// screen.
const int HEAD_WIDTH = 800, HEAD_HEIGHT = 600;

class LuiDisplayTest : public testing::Test
{
protected:
   // A gtest ASSERT cannot be used in a constructor, so the outcome and its reason are kept here
   // and SetUp() ends the test if the session did not start.
   LuiDisplayTest()
   {
      guitest::SessionOptions options;
      options.width = 2 * HEAD_WIDTH;
      options.height = HEAD_HEIGHT;
      options.heads = 2;
      mStarted = guitest::Session::Start(options, &mWhy);
   }
   void SetUp() override { ASSERT_TRUE(mStarted) << mWhy; }

   bool mStarted = false;
   std::string mWhy;
};

TEST_F(LuiDisplayTest, PopupMenuUnderOrAboveItsWidget)
{
   ASSERT_EQ(gdk_screen_get_n_monitors(gdk_screen_get_default()), 2);
   Gtk::Menu menu;
   for (const char *label : {"Power On", "Suspend", "Reset"}) {
      menu.append(*Gtk::manage(new Gtk::MenuItem(label)));
   }
   menu.show_all();
   // Measured after show_all(), since hidden items do not count towards the request. The size
   // depends on the font and theme, so the expected positions are computed from it.
   const Gtk::Requisition m = menu.size_request();

   // The button is 120 by 30. At y 10 the menu goes to its lower edge, 10 + 30 = 40. At y 570 that
   // edge is 600, the end of the head, so the menu ends at the button's top: 570 - m.height. Right
   // to left, the right edges meet: 900 + 120 - m.width.
   struct Case {
      const char *what;
      int x, y;          // where the widget stands on the screen
      bool rtl;
      int expectedX, expectedY;
   } cases[] = {
      {"second head, room below", HEAD_WIDTH + 100, 10, false, HEAD_WIDTH + 100, 40},
      {"second head, bottom edge", HEAD_WIDTH + 100, HEAD_HEIGHT - 30, false, HEAD_WIDTH + 100,
       HEAD_HEIGHT - 30 - m.height},
      {"first head, bottom edge", 100, HEAD_HEIGHT - 30, false, 100, HEAD_HEIGHT - 30 - m.height},
      {"right to left", HEAD_WIDTH + 100, HEAD_HEIGHT - 30, true, HEAD_WIDTH + 100 + 120 - m.width,
       HEAD_HEIGHT - 30 - m.height},
   };
   for (const Case &c : cases) {
      Gtk::Window window;
      Gtk::Button button("VM");
      button.set_size_request(120, 30);
      button.set_direction(c.rtl ? Gtk::TEXT_DIR_RTL : Gtk::TEXT_DIR_LTR);
      window.add(button);
      window.move(c.x, c.y);
      ASSERT_TRUE(guitest::ShowAndSettle(window)) << c.what;
      // The window must really stand where it was asked to; with an offset, the expected menu
      // positions would be wrong through no fault of the function.
      int wx, wy;
      window.get_window()->get_origin(wx, wy);
      ASSERT_EQ(wx, c.x) << c.what;
      ASSERT_EQ(wy, c.y) << c.what;

      // Starting values that no case expects, so an output the function leaves unset fails the
      // checks.
      int x = -1, y = -1;
      bool pushIn = false;
      // sigc::bind supplies the trailing arguments, which turns the function into the
      // three-argument slot that GTK calls when it pops a menu up.
      Gtk::Menu::SlotPositionCalc position =
         sigc::bind(sigc::ptr_fun(&lui::PositionMenuUnderWidget), &menu, &button);
      position(x, y, pushIn);
      EXPECT_EQ(x, c.expectedX) << c.what;
      EXPECT_EQ(y, c.expectedY) << c.what;
      EXPECT_TRUE(pushIn) << c.what;
   }
}

// Measures text on one unwrapped line. It works on a copy, because the test later checks that the
// original layout still has its own text and width; width -1 turns wrapping off.
int
PixelWidth(const Glib::RefPtr<Pango::Layout> &layout, const Glib::ustring &text)
{
   Glib::RefPtr<Pango::Layout> l = layout->copy();
   l->set_width(-1);
   l->set_text(text);
   int w, h;
   l->get_pixel_size(w, h);
   return w;
}

TEST_F(LuiDisplayTest, EllipsizeLayoutToTwoLines)
{
   Gtk::Label label;
   Glib::RefPtr<Pango::Layout> layout = label.create_pango_layout("untouched");
   // Wide enough for "alpha beta" but not for "alpha beta gamma", whatever the font, so the first
   // line break is known.
   const int width = PixelWidth(layout, "alpha beta") + 4;

   EXPECT_EQ(lui::EllipsizeLayout("alpha", layout, width, 2), "alpha");
   // Exactly two lines: both, trimmed.
   EXPECT_EQ(lui::EllipsizeLayout("alpha beta gamma", layout, width, 2), "alpha beta\ngamma");

   // More: the first line, then as much of the rest as fits before "...".
   const Glib::ustring cut =
      lui::EllipsizeLayout("alpha beta gamma delta epsilon zeta", layout, width, 2);
   const size_t newline = cut.find('\n');
   ASSERT_TRUE(newline != Glib::ustring::npos) << cut;
   EXPECT_EQ(cut.substr(0, newline), "alpha beta");
   const Glib::ustring last = cut.substr(newline + 1);
   EXPECT_TRUE(last.find('\n') == Glib::ustring::npos) << cut;
   // At least one character besides the dots; this also keeps size() - 3 below from wrapping
   // around.
   ASSERT_GE(last.size(), 4u) << cut;
   EXPECT_EQ(last.substr(last.size() - 3), "...") << cut;
   EXPECT_EQ(last.substr(0, 5), "gamma") << cut;
   EXPECT_LE(PixelWidth(layout, last), width) << cut;

   // Three lines allowed: two whole, the third cut.
   const Glib::ustring three =
      lui::EllipsizeLayout("alpha beta gamma delta epsilon zeta eta theta", layout, width, 3);
   EXPECT_EQ(std::count(three.begin(), three.end(), '\n'), 2) << three;
   EXPECT_EQ(three.substr(three.size() - 3), "...") << three;

   // The caller's layout is left as it was.
   EXPECT_EQ(layout->get_text(), "untouched");
   EXPECT_EQ(layout->get_width(), -1);
}

TEST_F(LuiDisplayTest, ToggleActionOffAndClearActionGroup)
{
   Glib::RefPtr<Gtk::ToggleAction> on = Gtk::ToggleAction::create("FullScreenAction", "_Full", "", true);
   Glib::RefPtr<Gtk::ToggleAction> off = Gtk::ToggleAction::create("QuickSwitchAction", "_Quick", "", false);
   int toggles = 0;
   // Only the inactive action is watched: calling the helper on it must not emit the signal.
   off->signal_toggled().connect([&toggles]() { toggles++; });
   EXPECT_TRUE(lui::ToggleActionOff(on));
   EXPECT_FALSE(on->get_active());
   EXPECT_FALSE(lui::ToggleActionOff(off));
   EXPECT_FALSE(off->get_active());
   EXPECT_EQ(toggles, 0) << "an inactive action is left alone";

   // A rebuilt menu's group, merged into a real menu, emptied.
   Glib::RefPtr<Gtk::ActionGroup> group = Gtk::ActionGroup::create("Snapshot List");
   Glib::RefPtr<Gtk::UIManager> ui = Gtk::UIManager::create();
   ui->insert_action_group(group);
   std::string items;
   // With several actions, a clearing loop that skipped entries while removing them would leave
   // some behind and fail the last check.
   for (int i = 0; i < 5; i++) {
      std::string name = "Snapshot" + std::to_string(i);
      group->add(Gtk::Action::create(name, name));
      items += "<menuitem action='" + name + "'/>";
   }
   ui->add_ui_from_string("<ui><popup name='Snapshots'>" + items + "</popup></ui>");
   // UIManager normally merges in an idle callback. Doing it now means the menu items exist, tied
   // to their actions, when the group is emptied.
   ui->ensure_update();
   ASSERT_EQ(group->get_actions().size(), 5u);
   lui::ClearActionGroup(group);
   EXPECT_TRUE(group->get_actions().empty());
}

} // namespace
