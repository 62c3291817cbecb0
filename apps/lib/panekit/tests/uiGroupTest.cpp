/*
 * uiGroupTest.cpp --
 *
 *    UI groups merged into a real window's menu bar, toolbar and popups:
 *    exactly their elements, in at-top order, out again as one unit, and
 *    anew after a change is announced.
 */
#include "panekit/uiGroup.h"

#include <gtkmm/box.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/stock.h>
#include <gtkmm/toolbar.h>

#include "guiFixture.h"

namespace {

// Merges groups of menu and toolbar elements into a live UI manager and compares what the menus
// and bars then show with the expected action names. The fixture builds the actions, an empty VM
// menu and an empty toolbar, and puts both bars in the window. The tests fill groups, merge and
// unmerge them through the shared mUI, and read the result back with Items. A group refers to
// actions by name, so mActions has to be in mUI for its elements to work.
class UIGroupTest : public guitest::WindowTest
{
protected:
   void SetUp() override
   {
      guitest::WindowTest::SetUp();
      mActions = Gtk::ActionGroup::create("App Actions");
      mActions->add(Gtk::Action::create("VMMenuAction", "_VM"));
      mActions->add(Gtk::Action::create("PowerOnAction", Gtk::Stock::MEDIA_PLAY, "Power _On"));
      mActions->add(Gtk::Action::create("SuspendAction", Gtk::Stock::MEDIA_PAUSE, "_Suspend"));
      mActions->add(Gtk::Action::create("ResetAction", Gtk::Stock::REFRESH, "_Reset"));
      mActions->add(Gtk::Action::create("SnapshotAction", Gtk::Stock::SAVE, "_Take Snapshot"));
      mUI = Gtk::UIManager::create();
      mUI->insert_action_group(mActions);
      // The name attributes form the paths the tests use: /MenuBar/VM and /ToolBar. Both start out
      // empty, so whatever Items finds there came from a group.
      mUI->add_ui_from_string("<ui><menubar name='MenuBar'><menu name='VM' action='VMMenuAction'/>"
                              "</menubar><toolbar name='ToolBar'/></ui>");
      mUI->ensure_update();
      mBox.pack_start(*mUI->get_widget("/MenuBar"), Gtk::PACK_SHRINK);
      mBox.pack_start(*mUI->get_widget("/ToolBar"), Gtk::PACK_SHRINK);
      mWindow->add(mBox);
      mWindow->set_default_size(400, 120);
      // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
      // window that did not show.
      ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
   }

   /* The actions of the shown items under `path` ("-" for a separator). */
   std::vector<std::string> Items(const std::string &path)
   {
      std::vector<std::string> names;
      Gtk::Widget *w = mUI->get_widget(path);
      // A missing path gives the same empty list as an empty menu. Where the difference matters,
      // as for /VMPopup, the test looks the widget up itself.
      if (w == nullptr) {
         return names;
      }
      GtkWidget *container = w->gobj();
      // A menu inside a menu bar is reached as its menu item, and its entries are in the submenu.
      // Toolbars and popups are containers already.
      if (GTK_IS_MENU_ITEM(container)) {
         container = gtk_menu_item_get_submenu(GTK_MENU_ITEM(container));
      }
      GList *children = gtk_container_get_children(GTK_CONTAINER(container));
      for (GList *l = children; l != NULL; l = l->next) {
         GtkWidget *child = GTK_WIDGET(l->data);
         // The manager keeps hidden helper items, such as placeholder separators, among the
         // children.
         if (!gtk_widget_get_visible(child)) {
            continue;
         }
         if (GTK_IS_SEPARATOR_MENU_ITEM(child) || GTK_IS_SEPARATOR_TOOL_ITEM(child)) {
            names.push_back("-");
            continue;
         }
         GtkAction *action = gtk_activatable_get_related_action(GTK_ACTIVATABLE(child));
         if (action != NULL) {   // the manager's own "Empty" item has none
            names.push_back(gtk_action_get_name(action));
         }
      }
      // The list is the caller's to free, but the widgets in it are not.
      g_list_free(children);
      return names;
   }

   // In the menu, PowerOn, the separator and Suspend are appended in turn, then Reset goes in
   // front: Reset, PowerOn, separator, Suspend. On the toolbar, Snapshot likewise ends up before
   // PowerOn and Reset.
   void FillGroup(const Glib::RefPtr<panekit::UIGroup> &group)
   {
      group->AddUI("/MenuBar/VM", "PowerOn", "PowerOnAction", Gtk::UI_MANAGER_MENUITEM, false);
      group->AddUISeparator("/MenuBar/VM", "PowerSep", Gtk::UI_MANAGER_SEPARATOR, false);
      group->AddUI("/MenuBar/VM", "Suspend", "SuspendAction", Gtk::UI_MANAGER_MENUITEM, false);
      group->AddUI("/MenuBar/VM", "Reset", "ResetAction", Gtk::UI_MANAGER_MENUITEM, true);
      group->AddUI("/ToolBar", "PowerOn", "PowerOnAction", Gtk::UI_MANAGER_TOOLITEM, false);
      group->AddUI("/ToolBar", "Reset", "ResetAction", Gtk::UI_MANAGER_TOOLITEM, false);
      group->AddUI("/ToolBar", "Snapshot", "SnapshotAction", Gtk::UI_MANAGER_TOOLITEM, true);
      // The popup is added before its item because Merge works in insertion order and the item's
      // path runs through it.
      group->AddUI("/", "VMPopup", "", Gtk::UI_MANAGER_POPUP, false);
      group->AddUI("/VMPopup", "PowerOn", "PowerOnAction", Gtk::UI_MANAGER_MENUITEM, false);
   }

   Glib::RefPtr<Gtk::ActionGroup> mActions;
   Glib::RefPtr<Gtk::UIManager> mUI;
   // Not handed to Gtk::manage, so the fixture owns it and it lasts through the test body.
   Gtk::VBox mBox;
};

typedef std::vector<std::string> Names;

TEST_F(UIGroupTest, MergeUnmergeClearAndMergeAgain)
{
   Glib::RefPtr<panekit::UIGroup> group = panekit::UIGroup::create();
   group->signal_changed().connect([&]() {
      group->Unmerge(mUI);
      group->Merge(mUI);
   });
   FillGroup(group);

   group->Merge(mUI);
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(Items("/MenuBar/VM"), (Names{"ResetAction", "PowerOnAction", "-", "SuspendAction"}));
   EXPECT_EQ(Items("/ToolBar"), (Names{"SnapshotAction", "PowerOnAction", "ResetAction"}));
   EXPECT_EQ(Items("/VMPopup"), (Names{"PowerOnAction"}));
   EXPECT_TRUE(GTK_IS_MENU(mUI->get_widget("/VMPopup")->gobj()));

   // The tool buttons stand on the screen in that order, each with its icon.
   Gtk::Toolbar *bar = static_cast<Gtk::Toolbar *>(mUI->get_widget("/ToolBar"));
   guitest::Capture(*mWindow, ArtifactName("merged"));
   // Lower than an x of 0, so a first button at the very left edge still passes.
   int lastX = -1;
   for (const char *path : {"/ToolBar/Snapshot", "/ToolBar/PowerOn", "/ToolBar/Reset"}) {
      Gtk::Widget *item = mUI->get_widget(path);
      ASSERT_NE(item, nullptr) << path;
      EXPECT_EQ(item->get_parent(), bar) << path;
      guitest::Rect r = guitest::ScreenRect(*item);
      EXPECT_GT(r.x, lastX) << path;
      lastX = r.x;
      Glib::RefPtr<Gdk::Pixbuf> shot = guitest::CaptureRect(r);
      ASSERT_TRUE(shot) << path;
      EXPECT_GE(guitest::InkedBands(shot), 2) << path << ": icon and label";
   }

   // Merging twice keeps one copy.
   group->Merge(mUI);
   // Merge first removes the earlier copy by its merge id, so three names come back, not six.
   EXPECT_EQ(Items("/ToolBar"), (Names{"SnapshotAction", "PowerOnAction", "ResetAction"}));

   group->Unmerge(mUI);
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(Items("/MenuBar/VM"), Names{});
   EXPECT_EQ(Items("/ToolBar"), Names{});
   // The menu and toolbar belong to the fixture's own UI and stay, only emptied. The popup was an
   // element of the group, so its widget goes too.
   EXPECT_EQ(mUI->get_widget("/VMPopup"), nullptr);

   // Clear leaves what is merged until the change is announced.
   group->Merge(mUI);
   group->Clear();
   EXPECT_EQ(Items("/ToolBar"), (Names{"SnapshotAction", "PowerOnAction", "ResetAction"}));
   // The handler runs inside this call. Unmerge works from the stored merge id, not the entries,
   // so it still removes the old elements after Clear; Merge then adds nothing but records a new
   // id.
   group->EmitChanged();
   EXPECT_EQ(Items("/MenuBar/VM"), Names{});
   EXPECT_EQ(Items("/ToolBar"), Names{});

   group->AddUI("/ToolBar", "Suspend", "SuspendAction", Gtk::UI_MANAGER_TOOLITEM, false);
   group->AddUI("/MenuBar/VM", "Snapshot", "SnapshotAction", Gtk::UI_MANAGER_MENUITEM, false);
   group->EmitChanged();
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(Items("/MenuBar/VM"), (Names{"SnapshotAction"}));
   EXPECT_EQ(Items("/ToolBar"), (Names{"SuspendAction"}));
   guitest::Capture(*mWindow, ArtifactName("remerged"));
}

TEST_F(UIGroupTest, GroupsComeAndGoIndependently)
{
   Glib::RefPtr<panekit::UIGroup> vm = panekit::UIGroup::create();
   Glib::RefPtr<panekit::UIGroup> tab = panekit::UIGroup::create();
   vm->AddUI("/ToolBar", "PowerOn", "PowerOnAction", Gtk::UI_MANAGER_TOOLITEM, false);
   tab->AddUI("/ToolBar", "Snapshot", "SnapshotAction", Gtk::UI_MANAGER_TOOLITEM, false);
   vm->Merge(mUI);
   tab->Merge(mUI);
   EXPECT_EQ(Items("/ToolBar"), (Names{"PowerOnAction", "SnapshotAction"}));
   // Each group has its own merge id, so this takes out PowerOn and leaves the other group's
   // Snapshot.
   vm->Unmerge(mUI);
   EXPECT_EQ(Items("/ToolBar"), (Names{"SnapshotAction"}));
   EXPECT_FALSE(vm->IsMergedInto(mUI));
   EXPECT_TRUE(tab->IsMergedInto(mUI));
   vm->Unmerge(mUI);   // not merged: nothing happens
   EXPECT_EQ(Items("/ToolBar"), (Names{"SnapshotAction"}));
}

} // namespace
