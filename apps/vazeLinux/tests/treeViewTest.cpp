/*
 * treeViewTest.cpp --
 *
 *    The tree view base through a small derived view and real input
 *    (XTest): which clicks and keys become which row actions, the slow
 *    second click that renames after the double-click time and the presses,
 *    drags and removals that stop it, committing and cancelling an
 *    in-place edit, and an edit whose row moved or went away meanwhile.
 */
#include <set>

#include <glibmm/main.h>
#include <gtkmm/entry.h>
#include <gtkmm/liststore.h>

#include "guiFixture.h"
#include "guiInput.h"
#include "logCapture.h"
#include "treeView.h"
#include "viewsFixture.h"

namespace {

typedef ui::TreeView::ActionType Type;
const char NO_ROW[] = "(none)";

/* A derived view as the favourites list is one: names editable, kinds not. */
class RecordingTree : public ui::TreeView
{
public:
   struct Columns : public Gtk::TreeModelColumnRecord {
      Gtk::TreeModelColumn<Glib::ustring> name, kind;
      Columns()
      {
         add(name);
         add(kind);
      }
   };

   struct Action {
      Type type;
      std::string row;
      guint button;
      bool operator==(const Action &o) const
      {
         return type == o.type && row == o.row && button == o.button;
      }
   };

   RecordingTree()
   {
      store = Gtk::ListStore::create(columns);
      for (const char *name : {"alice.ruk", "host1", "team2"}) {
         Gtk::TreeRow row = *store->append();
         row[columns.name] = name;
         row[columns.kind] = "machine";
      }
      set_model(store);
      set_enable_search(false);   // typed keys reach the view, not a search box
      nameColumn.set_title("Name");
      nameColumn.pack_start(nameCell);
      nameColumn.add_attribute(nameCell.property_text(), columns.name);
      nameColumn.set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
      nameColumn.set_fixed_width(150);
      append_column(nameColumn);
      append_column("Kind", columns.kind);
      kindColumn = get_column(1);
      SetEditableColumn(&nameColumn, &nameCell);
   }

   std::string NameOf(const Gtk::TreeIter &row) { return row ? row->get_value(columns.name) : NO_ROW; }

   bool HandleAction(Type type, const Gtk::TreeIter &row, guint32, guint button) override
   {
      actions.push_back({type, NameOf(row), button});
      if (onAction) {
         onAction(type);
      }
      // As a derived view does: a rename of a real row starts the edit.
      if (type == ACTION_RENAME && row && renameOnAction) {
         StartRename(row);
      }
      return consume.count(type) > 0;
   }

   void OnRowRenamed(const Gtk::TreeIter &row, const Glib::ustring &text) override
   {
      renamed.push_back(NameOf(row) + " -> " + text);
   }

   bool Editing() { return !viewstest::DescendantsOfType<Gtk::Entry>(*this).empty(); }
   using ui::TreeView::IsRenamePending;

   Columns columns;
   Glib::RefPtr<Gtk::ListStore> store;
   Gtk::TreeViewColumn nameColumn;
   Gtk::CellRendererText nameCell;
   Gtk::TreeViewColumn *kindColumn = nullptr;

   std::vector<Action> actions;
   std::vector<std::string> renamed;
   std::set<Type> consume;
   bool renameOnAction = true;
   std::function<void(Type)> onAction;
};

std::ostream &
operator<<(std::ostream &os, const RecordingTree::Action &a)
{
   return os << "{" << int(a.type) << " " << a.row << " button " << a.button << "}";
}

typedef RecordingTree::Action Act;
const Type NONE = ui::TreeView::ACTION_NONE;
const Type ACTIVATE = ui::TreeView::ACTION_ACTIVATE;
const Type SELECT = ui::TreeView::ACTION_SELECT;
const Type RENAME = ui::TreeView::ACTION_RENAME;
const Type POPUP = ui::TreeView::ACTION_POPUP;

class TreeViewTest : public guitest::WindowTest
{
protected:
   void SetUp() override
   {
      WindowTest::SetUp();
      mTree = std::make_unique<RecordingTree>();
      mTree->set_size_request(320, 300);
      mWindow->add(*mTree);
      ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
      mDoubleClickMs = Gtk::Settings::get_default()->property_gtk_double_click_time();
      ASSERT_GT(mDoubleClickMs, 0);
   }

   void TearDown() override
   {
      mWindow->remove();
      mTree.reset();
      WindowTest::TearDown();
   }

   /* The root position of the middle of a row's cell in a column. */
   void CellCentre(int row, Gtk::TreeViewColumn &column, int *x, int *y)
   {
      Gdk::Rectangle cell;
      mTree->get_cell_area(Gtk::TreePath(std::to_string(row)), column, cell);
      int ox, oy;
      mTree->get_bin_window()->get_origin(ox, oy);
      *x = ox + cell.get_x() + cell.get_width() / 2;
      *y = oy + cell.get_y() + cell.get_height() / 2;
   }

   void ClickCell(int row, Gtk::TreeViewColumn &column, unsigned button = 1)
   {
      int x, y;
      CellCentre(row, column, &x, &y);
      guitest::Click(x, y, button);
      ASSERT_TRUE(guitest::Settle());
   }

   /* Two presses in one go: the toolkit makes a double click of them. */
   void DoubleClickCell(int row, Gtk::TreeViewColumn &column)
   {
      int x, y;
      CellCentre(row, column, &x, &y);
      guitest::MovePointer(x, y);
      Display *dpy = guitest::XDisplayOfGdk();
      for (int i = 0; i < 2; i++) {
         XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
         XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
      }
      XSync(dpy, False);
      ASSERT_TRUE(guitest::Settle());
   }

   /* A click in the empty space below the last row. */
   void ClickBelowRows(unsigned button)
   {
      int ox, oy;
      mTree->get_bin_window()->get_origin(ox, oy);
      guitest::Click(ox + 100, oy + 250, button);
      ASSERT_TRUE(guitest::Settle());
   }

   /* Runs the loop for `ms`: long enough for a timer that should not fire. */
   static void Pass(guint ms)
   {
      bool done = false;
      Glib::signal_timeout().connect_once([&done]() { done = true; }, ms);
      ASSERT_TRUE(guitest::RunUntil([&done]() { return done; }));
   }

   /* Past a pending slow-click rename, and far enough apart that the next
    * click is not taken for the second half of a double click. */
   void PassDoubleClickTime() { Pass(guint(mDoubleClickMs) + 300); }

   /* Keyboard focus for the window, and for the view unless an edit has it. */
   void Focus()
   {
      mWindow->present();
      ASSERT_TRUE(guitest::RunUntil(
         [this]() { return mWindow->property_has_toplevel_focus().get_value(); }));
      if (!mTree->Editing()) {
         mTree->grab_focus();
      }
      ASSERT_TRUE(guitest::Settle());
   }

   void Select(int row)
   {
      mTree->get_selection()->select(Gtk::TreePath(std::to_string(row)));
   }

   void TypeKeys(const std::vector<KeySym> &keys)
   {
      for (KeySym k : keys) {
         guitest::PressKey(k);
      }
      ASSERT_TRUE(guitest::Settle());
   }

   std::unique_ptr<RecordingTree> mTree;
   int mDoubleClickMs = 0;
};

TEST_F(TreeViewTest, ClicksBecomeRowActions)
{
   RecordingTree &t = *mTree;
   t.renameOnAction = false;   // a rename is only recorded
   // With the focus, so that only the click itself decides what is armed.
   Focus();
   ASSERT_TRUE(t.has_focus());
   struct Case {
      const char *what;
      std::function<void()> input;
      bool armed;   // a slow-click rename waits once the input is in
      std::vector<Act> expected;
   } cases[] = {
      {"single click on a row", [&]() { ClickCell(0, t.nameColumn); }, false,
       {{SELECT, "alice.ruk", 1}}},
      {"click in another column of the selected row", [&]() { ClickCell(0, *t.kindColumn); },
       false, {{SELECT, "alice.ruk", 1}}},
      // The control: the same click on the name renames.
      {"click on the name of the selected row", [&]() { ClickCell(0, t.nameColumn); }, true,
       {{SELECT, "alice.ruk", 1}, {RENAME, "alice.ruk", 1}}},
      {"right click outside every row", [&]() { ClickBelowRows(3); }, false,
       {{POPUP, NO_ROW, 3}}},
      {"right click on a row", [&]() { ClickCell(1, *t.kindColumn, 3); }, false,
       {{POPUP, "host1", 3}}},
      {"left click outside every row", [&]() { ClickBelowRows(1); }, false,
       {{NONE, NO_ROW, 1}}},
      {"middle click on a row", [&]() { ClickCell(1, t.nameColumn, 2); }, false,
       {{NONE, "host1", 2}}},
      // Not consumed: the view's own handling activates the row after the actions.
      {"double click", [&]() { DoubleClickCell(2, *t.kindColumn); }, false,
       {{SELECT, "team2", 1}, {SELECT, "team2", 1}, {ACTIVATE, "team2", 1},
        {ACTIVATE, "team2", 0}}},
   };
   for (const Case &c : cases) {
      t.actions.clear();
      c.input();
      EXPECT_EQ(c.armed, t.IsRenamePending()) << c.what;
      PassDoubleClickTime();   // an armed rename fires; nothing else follows
      EXPECT_EQ(t.actions, c.expected) << c.what;
   }
   // The view's own handling selected the row of the click it was left.
   EXPECT_TRUE(t.get_selection()->is_selected(Gtk::TreePath("2")));
   EXPECT_FALSE(t.Editing());
   EXPECT_TRUE(t.renamed.empty());
}

TEST_F(TreeViewTest, ConsumedActionsLeaveTheViewAlone)
{
   RecordingTree &t = *mTree;
   t.consume = {SELECT, ACTIVATE};
   ClickCell(1, t.nameColumn);
   EXPECT_EQ(t.get_selection()->count_selected_rows(), 0) << "the view did not select";
   PassDoubleClickTime();
   t.actions.clear();
   DoubleClickCell(1, *t.kindColumn);
   EXPECT_EQ(t.actions, (std::vector<Act>{{SELECT, "host1", 1}, {SELECT, "host1", 1},
                                          {ACTIVATE, "host1", 1}}))
      << "no row activation after a consumed double click";
}

TEST_F(TreeViewTest, SlowSecondClickRenamesAfterTheDoubleClickTime)
{
   RecordingTree &t = *mTree;
   Focus();   // before any edit: the window's focus change would end it
   ClickCell(0, t.nameColumn);   // selects
   ASSERT_TRUE(t.get_selection()->is_selected(Gtk::TreePath("0")));
   ASSERT_TRUE(t.has_focus());
   PassDoubleClickTime();
   EXPECT_EQ(t.actions, (std::vector<Act>{{SELECT, "alice.ruk", 1}})) << "the first click arms nothing";

   t.actions.clear();
   const gint64 start = g_get_monotonic_time();
   ClickCell(0, t.nameColumn);
   EXPECT_FALSE(t.Editing()) << "a click never edits by itself";
   ASSERT_TRUE(guitest::RunUntil([&t]() { return t.actions.size() == 2; }));
   EXPECT_GE(g_get_monotonic_time() - start, gint64(mDoubleClickMs - 1) * 1000);
   EXPECT_EQ(t.actions, (std::vector<Act>{{SELECT, "alice.ruk", 1}, {RENAME, "alice.ruk", 1}}));
   ASSERT_TRUE(guitest::Settle());
   ASSERT_TRUE(t.Editing());
   EXPECT_TRUE(t.nameCell.property_editable().get_value());

   // Commit: one report with the new text; the cell is read-only again.
   TypeKeys({XK_b, XK_o, XK_b, XK_Return});
   EXPECT_EQ(t.renamed, std::vector<std::string>{"alice.ruk -> bob"});
   EXPECT_FALSE(t.nameCell.property_editable().get_value());
   EXPECT_FALSE(t.Editing());

   // Cancel: nothing reported.
   t.actions.clear();
   TypeKeys({XK_F2});
   EXPECT_EQ(t.actions, (std::vector<Act>{{RENAME, "alice.ruk", 0}}));
   ASSERT_TRUE(t.Editing());
   TypeKeys({XK_x, XK_Escape});
   EXPECT_EQ(t.renamed.size(), 1u);
   EXPECT_FALSE(t.nameCell.property_editable().get_value());
   EXPECT_FALSE(t.Editing());
}

TEST_F(TreeViewTest, DoubleClickOnTheSelectedRowCancelsThePendingRename)
{
   RecordingTree &t = *mTree;
   t.consume = {ACTIVATE};
   Focus();
   ClickCell(0, t.nameColumn);
   ASSERT_TRUE(t.has_focus());
   PassDoubleClickTime();
   t.actions.clear();
   std::vector<bool> pending;   // a rename armed as each action is raised
   t.onAction = [&](Type) { pending.push_back(t.IsRenamePending()); };
   DoubleClickCell(0, t.nameColumn);   // its first press arms, its second cancels
   PassDoubleClickTime();
   t.onAction = nullptr;
   EXPECT_EQ(t.actions, (std::vector<Act>{{SELECT, "alice.ruk", 1}, {SELECT, "alice.ruk", 1},
                                          {ACTIVATE, "alice.ruk", 1}}));
   EXPECT_EQ(pending, (std::vector<bool>{true, false, false}));
   EXPECT_FALSE(t.Editing());
}

TEST_F(TreeViewTest, KeysBecomeRowActions)
{
   RecordingTree &t = *mTree;
   t.renameOnAction = false;
   t.consume = {ACTIVATE};
   int bindings = 0;   // the view's own key bindings for space
   for (const char *signal : {"select-cursor-row", "toggle-cursor-row"}) {
      g_signal_connect_swapped(t.gobj(), signal, G_CALLBACK(+[](int *n) { (*n)++; }), &bindings);
   }
   t.set_cursor(Gtk::TreePath("1"), *t.kindColumn);
   Focus();
   struct Case {
      const char *what;
      KeySym key;
      KeySym modifier;   // 0: none
      Type type;
   } cases[] = {
      {"Return", XK_Return, 0, ACTIVATE},
      {"space, not consumed", XK_space, 0, SELECT},
      {"F2", XK_F2, 0, RENAME},
      {"Menu", XK_Menu, 0, POPUP},
      {"Shift+F10", XK_F10, XK_Shift_L, POPUP},
      {"F10 alone", XK_F10, 0, NONE},
      {"another key", XK_Down, XK_Control_L, NONE},
   };
   for (const Case &c : cases) {
      t.actions.clear();
      if (c.modifier != 0) {
         guitest::PressKey(c.key, {c.modifier});
      } else {
         guitest::PressKey(c.key);
      }
      ASSERT_TRUE(guitest::Settle());
      // A modifier key is a key press of its own: it raises nothing.
      std::vector<Act> expected;
      if (c.modifier != 0) {
         expected.push_back({NONE, "host1", 0});
      }
      expected.push_back({c.type, "host1", 0});
      EXPECT_EQ(t.actions, expected) << c.what;
   }
   EXPECT_EQ(bindings, 0) << "space is always consumed";
   EXPECT_TRUE(t.get_selection()->is_selected(Gtk::TreePath("1")));

   // Nothing selected: the action has no row.
   t.get_selection()->unselect_all();
   t.actions.clear();
   TypeKeys({XK_F2});
   EXPECT_EQ(t.actions, (std::vector<Act>{{RENAME, NO_ROW, 0}}));

   // Return not consumed: the view activates the cursor row, a rename in
   // the editable column.
   t.consume.clear();
   const struct Activation {
      Gtk::TreeViewColumn *column;
      Type then;
   } activations[] = {{t.kindColumn, ACTIVATE}, {&t.nameColumn, RENAME}};
   for (const Activation &a : activations) {
      t.set_cursor(Gtk::TreePath("2"), *a.column);
      t.actions.clear();
      TypeKeys({XK_Return});
      EXPECT_EQ(t.actions, (std::vector<Act>{{ACTIVATE, "team2", 0}, {a.then, "team2", 0}}))
         << a.column->get_title();
   }
}

TEST_F(TreeViewTest, PendingRenameFollowsItsRowOrReportsItGone)
{
   RecordingTree &t = *mTree;
   t.renameOnAction = false;
   t.consume = {SELECT};   // the selection stays as the test set it
   t.get_selection()->set_mode(Gtk::SELECTION_MULTIPLE);
   struct Case {
      const char *what;
      std::function<void()> change;
      std::string renamed;
   } cases[] = {
      {"a row inserted before it", [&t]() { (*t.store->prepend())[t.columns.name] = "new"; },
       "alice.ruk"},
      {"the row removed", [&t]() { t.store->erase(t.store->get_iter("1")); }, NO_ROW},
   };
   for (const Case &c : cases) {
      // alice.ruk is the second row in the second case: the first case put a row before it.
      const int row = t.NameOf(t.store->get_iter("0")) == "alice.ruk" ? 0 : 1;
      t.get_selection()->unselect_all();
      Select(row);
      Select(2);   // a second selected row keeps the selection from going empty
      Focus();
      t.actions.clear();
      t.onAction = [&](Type type) {
         if (type == SELECT) {
            c.change();   // while the timer runs
         }
      };
      ClickCell(row, t.nameColumn);
      t.onAction = nullptr;
      ASSERT_TRUE(guitest::RunUntil([&t]() { return t.actions.size() == 2; })) << c.what;
      EXPECT_EQ(t.actions[1], (Act{RENAME, c.renamed, 1})) << c.what;
   }
}

TEST_F(TreeViewTest, DragStartOrEmptySelectionCancelsThePendingRename)
{
   RecordingTree &t = *mTree;
   t.enable_model_drag_source(std::vector<Gtk::TargetEntry>{Gtk::TargetEntry("text/plain")});
   bool dragging = false;
   t.signal_drag_begin().connect(
      [&dragging](const Glib::RefPtr<Gdk::DragContext> &) { dragging = true; });
   Focus();
   ClickCell(0, t.nameColumn);
   ASSERT_TRUE(t.has_focus());
   PassDoubleClickTime();

   // Press on the selected name (arming the rename) and drag off.
   t.actions.clear();
   int x, y;
   CellCentre(0, t.nameColumn, &x, &y);
   Display *dpy = guitest::XDisplayOfGdk();
   guitest::MovePointer(x, y);
   XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
   XSync(dpy, False);
   ASSERT_TRUE(guitest::RunUntil([&t]() { return !t.actions.empty(); }));
   ASSERT_TRUE(t.IsRenamePending()) << "the press armed a rename";
   for (int step = 1; step <= 8 && !dragging; step++) {
      guitest::MovePointer(x, y + 8 * step);
      ASSERT_TRUE(guitest::Settle());
   }
   EXPECT_TRUE(dragging);
   EXPECT_FALSE(t.IsRenamePending());
   XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
   XSync(dpy, False);
   PassDoubleClickTime();
   EXPECT_EQ(t.actions, (std::vector<Act>{{SELECT, "alice.ruk", 1}}));

   // The selection going empty while a rename waits drops it too.
   PassDoubleClickTime();
   Select(0);
   Focus();
   t.actions.clear();
   ClickCell(0, t.nameColumn);
   ASSERT_TRUE(t.IsRenamePending()) << "the click armed a rename";
   t.get_selection()->unselect_all();
   EXPECT_FALSE(t.IsRenamePending());
   PassDoubleClickTime();
   EXPECT_EQ(t.actions, (std::vector<Act>{{SELECT, "alice.ruk", 1}}));
   EXPECT_FALSE(t.Editing());
}

TEST_F(TreeViewTest, AnEditWhoseRowWentAwayIsDropped)
{
   RecordingTree &t = *mTree;
   Focus();

   // No row: nothing to edit.
   t.StartRename(t.store->children().end());
   t.StartRename(Gtk::TreeIter());
   EXPECT_FALSE(t.Editing());
   EXPECT_FALSE(t.nameCell.property_editable().get_value());
   // No editor can come up in a hidden column: the cell stays read-only.
   t.nameColumn.set_visible(false);
   t.StartRename(t.store->get_iter("1"));
   ASSERT_TRUE(guitest::Settle());
   EXPECT_FALSE(t.Editing());
   EXPECT_FALSE(t.nameCell.property_editable().get_value());
   t.nameColumn.set_visible(true);

   LogCapture log;
   struct Case {
      const char *what;
      std::function<void()> change;
   } cases[] = {
      {"row erased", [&t]() { t.store->erase(t.store->get_iter("1")); }},
      {"store rebuilt", [&t]() {
          t.store->clear();
          for (const char *name : {"alice.ruk", "host1", "team2"}) {
             (*t.store->append())[t.columns.name] = name;
          }
       }},
   };
   for (const Case &c : cases) {
      log.Clear();
      t.StartRename(t.store->get_iter("1"));
      ASSERT_TRUE(guitest::Settle());
      ASSERT_TRUE(t.Editing()) << c.what;
      c.change();
      ASSERT_TRUE(guitest::Settle());
      // Whatever the toolkit did with the open editor, a late commit of the
      // old path names another row now: it is dropped, with a log line.
      g_signal_emit_by_name(t.nameCell.gobj(), "edited", "1", "bob");
      EXPECT_TRUE(t.renamed.empty()) << c.what;
      EXPECT_FALSE(t.nameCell.property_editable().get_value()) << c.what;
      EXPECT_NE(LogCapture::Log().find("is gone"), std::string::npos) << c.what;
      EXPECT_FALSE(t.Editing()) << c.what;
   }

   // A row inserted before the edited one only moves it: the editor stays
   // open through the insertion and its commit renames the row it was
   // opened on, whose path has changed meanwhile.
   log.Clear();
   t.StartRename(t.store->get_iter("1"));
   ASSERT_TRUE(guitest::Settle());
   ASSERT_TRUE(t.Editing());
   (*t.store->prepend())[t.columns.name] = "new";
   ASSERT_TRUE(guitest::Settle());
   ASSERT_TRUE(t.Editing()) << "the toolkit closed the editor on an insertion";
   TypeKeys({XK_b, XK_o, XK_b, XK_Return});
   EXPECT_EQ(t.renamed, std::vector<std::string>{"host1 -> bob"}) << LogCapture::Log();
   EXPECT_FALSE(t.nameCell.property_editable().get_value());
   t.renamed.clear();
   t.store->erase(t.store->get_iter("0"));

   // The same commit on a row that stayed is reported.
   t.StartRename(t.store->get_iter("1"));
   ASSERT_TRUE(guitest::Settle());
   g_signal_emit_by_name(t.nameCell.gobj(), "edited", "1", "bob");
   EXPECT_EQ(t.renamed, std::vector<std::string>{"host1 -> bob"});
}

} // namespace
