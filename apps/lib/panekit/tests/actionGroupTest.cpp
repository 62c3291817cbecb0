/*
 * actionGroupTest.cpp --
 *
 *    Action groups by insert position: the group nearer the front replaces
 *    the placeholder of the same name in a real window's menu, whatever
 *    order the groups were inserted in.
 */
#include "panekit/actionGroup.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>

#include "guiFixture.h"

namespace {

typedef guitest::WindowTest ActionGroupTest;

// One action group to build: its name, its position (lower is nearer the front) and the label that
// identifies it in the menu.
struct Group {
   const char *name;
   int position;
   const char *label;
};

// The groups define the same action names, and the UI manager takes an action from the first group
// that has it. The label on the finished menu item therefore tells which group won.
TEST_F(ActionGroupTest, FrontGroupShadowsPlaceholder)
{
   // The shell's positions: application 3, machine 2, tab 0.
   const Group app = {"App Actions", 3, "Power On (no machine)"};
   const Group vm = {"VM Actions", 2, "Power On VM"};
   const Group tab = {"Tab Actions", 0, "Power On Tab"};
   // The vector gives the order of insertion, which differs from the order of positions in some
   // cases; the expected label depends on the positions alone.
   struct Case {
      const char *what;
      std::vector<Group> order;
      bool byIndex;   // the caller inserts at GetInsertIndex itself
      const char *expected;
   } cases[] = {
      {"application first", {app, vm}, false, "Power On VM"},
      {"machine first", {vm, app}, false, "Power On VM"},
      {"application first, by index", {app, vm}, true, "Power On VM"},
      {"application alone", {app}, false, "Power On (no machine)"},
      {"tab in the middle of the insertions", {vm, tab, app}, true, "Power On Tab"},
   };
   for (const Case &c : cases) {
      // A fresh manager for each case, so that groups from the previous one can't shadow these.
      Glib::RefPtr<Gtk::UIManager> ui = Gtk::UIManager::create();
      std::vector<Glib::RefPtr<panekit::ActionGroup>> groups;
      for (const Group &g : c.order) {
         Glib::RefPtr<panekit::ActionGroup> group = panekit::ActionGroup::create(g.name);
         group->SetPosition(g.position);
         group->add(Gtk::Action::create("PowerOnAction", g.label));
         group->add(Gtk::Action::create("VMMenuAction", "_VM"));
         // Both ways of inserting must give the same order: the caller asking for the index, or
         // the group placing itself.
         if (c.byIndex) {
            ui->insert_action_group(group, group->GetInsertIndex(ui));
         } else {
            group->InsertInto(ui);
         }
         groups.push_back(group);
      }
      ui->add_ui_from_string("<ui><menubar name='MenuBar'><menu name='VM' action='VMMenuAction'>"
                             "<menuitem name='PowerOn' action='PowerOnAction'/></menu></menubar></ui>");
      // The manager merges its UI in an idle handler; this does it now, so the menu bar exists
      // before it is packed.
      ui->ensure_update();

      Gtk::Window window;
      window.move(40, 40);
      Gtk::VBox box;
      window.add(box);
      box.pack_start(*ui->get_widget("/MenuBar"), Gtk::PACK_SHRINK);
      ASSERT_TRUE(guitest::ShowAndSettle(window)) << c.what;

      Gtk::MenuItem *item = static_cast<Gtk::MenuItem *>(ui->get_widget("/MenuBar/VM/PowerOn"));
      ASSERT_NE(item, nullptr) << c.what;
      Gtk::Label *label = static_cast<Gtk::Label *>(item->get_child());
      EXPECT_EQ(label->get_text(), c.expected) << c.what;

      // The groups stand front to back by position.
      int last = -1;
      // Positions may repeat but not fall. Inserted as 2, 0, 3, the groups must read 0, 2, 3;
      // starting from -1 lets position 0 pass.
      for (const Glib::RefPtr<Gtk::ActionGroup> &g : ui->get_action_groups()) {
         EXPECT_GE(panekit::ActionGroup::PositionOf(g), last) << c.what;
         last = panekit::ActionGroup::PositionOf(g);
      }
   }
}

} // namespace
