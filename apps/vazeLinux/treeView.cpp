/*
 * treeView.cpp --
 *
 *    Row actions from clicks and keys, and renaming in place.
 */
#include "treeView.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>

#include "log.h"

namespace ui {

TreeView::TreeView()
{
   Init();
}

TreeView::TreeView(const Glib::RefPtr<Gtk::TreeModel> &model)
   : Gtk::TreeView(model)
{
   Init();
}

TreeView::~TreeView()
{
   CancelRename();
}

void
TreeView::Init()
{
   mSettings = Gtk::Settings::get_default();
   // Through the virtual operations, so that a derived class's version runs.
   signal_row_activated().connect(
      [this](const Gtk::TreePath &path, Gtk::TreeViewColumn *column) {
         if (mInSinglePress) {
            // The toolkit's own double click: held for the double-click event.
            mHeldActivation = true;
            mHeldPath = path;
            mHeldColumn = column;
            return;
         }
         OnRowActivated(path, column);
      });
   get_selection()->signal_changed().connect([this]() { OnSelectionChanged(); });
}

void
TreeView::SetEditableColumn(Gtk::TreeViewColumn *column, Gtk::CellRendererText *cell)
{
   cell->property_editable() = false;
   cell->signal_edited().connect(sigc::mem_fun(*this, &TreeView::OnCellEdited));
   cell->signal_editing_canceled().connect(sigc::mem_fun(*this, &TreeView::OnEditingCanceled));
   cell->signal_editing_started().connect(
      [this](Gtk::CellEditable *, const Glib::ustring &) { mEditStarted = true; });
   mEditableColumn = column;
   mEditableCell = cell;
}

Gtk::TreeIter
TreeView::InvalidRow()
{
   Glib::RefPtr<Gtk::TreeModel> model = get_model();
   return model ? model->children().end() : Gtk::TreeIter();
}

/* The row of a path, or an invalid row when the path names none. */
Gtk::TreeIter
TreeView::RowOfPath(const Gtk::TreePath &path)
{
   Glib::RefPtr<Gtk::TreeModel> model = get_model();
   if (!model || path.empty()) {
      return InvalidRow();
   }
   Gtk::TreeIter row = model->get_iter(path);
   return row ? row : InvalidRow();
}

void
TreeView::StartRename(const Gtk::TreeIter &row)
{
   // A derived class checks the row first; one that did not gets nothing.
   if (!row || mEditableColumn == nullptr || mEditableCell == nullptr) {
      return;
   }
   Glib::RefPtr<Gtk::TreeModel> model = get_model();
   if (!model) {
      return;
   }
   Gtk::TreePath path = model->get_path(row);
   mEditedRow = Gtk::TreeRowReference(model, path);
   mEditableCell->property_editable() = true;
   mEditStarted = false;
   set_cursor(path, *mEditableColumn, *mEditableCell, true);
   if (!mEditStarted) {
      // No editor came up (a hidden column): the cell must not stay editable,
      // or a plain click on a name would start an edit later.
      mEditableCell->property_editable() = false;
      mEditedRow = Gtk::TreeRowReference();
   }
}

void
TreeView::OnCellEdited(const Glib::ustring &pathText, const Glib::ustring &newText)
{
   mEditableCell->property_editable() = false;
   Gtk::TreeRowReference edited = mEditedRow;
   mEditedRow = Gtk::TreeRowReference();
   /*
    * The toolkit reports the path the edit started on.  The row may have
    * moved while the editor was open (a row inserted before it): the
    * reference follows it, and the new name goes to that row.  It may also
    * have gone (the store rebuilt, the row erased): the reference is then
    * invalid, and the new name has no row to go to.
    */
   Gtk::TreeIter row = edited.is_valid() && edited.get_model() == get_model()
                          ? RowOfPath(edited.get_path())
                          : InvalidRow();
   if (!row) {
      Log("TreeView: the renamed row %s is gone; the new name is dropped\n",
          pathText.c_str());
      return;
   }
   OnRowRenamed(row, newText);
}

void
TreeView::OnEditingCanceled()
{
   mEditableCell->property_editable() = false;
   mEditedRow = Gtk::TreeRowReference();
}

void
TreeView::OnRowRenamed(const Gtk::TreeIter &, const Glib::ustring &)
{
}

bool
TreeView::IsRenamePending() const
{
   return mRenameTimer.connected();
}

void
TreeView::CancelRename()
{
   mRenameTimer.disconnect();
}

bool
TreeView::on_button_press_event(GdkEventButton *event)
{
   Gtk::TreePath path;
   Gtk::TreeViewColumn *column = nullptr;
   int cellX, cellY;
   const bool onRow = get_path_at_pos(int(event->x), int(event->y), path, column, cellX, cellY);
   Gtk::TreeIter row = onRow ? RowOfPath(path) : InvalidRow();

   ActionType type = ACTION_NONE;
   bool armRename = false;
   if (event->button == 1 && event->type == GDK_2BUTTON_PRESS) {
      type = ACTION_ACTIVATE;
   } else if (event->button == 1 && event->type == GDK_BUTTON_PRESS && onRow) {
      type = ACTION_SELECT;
      // A slow second click on the name of the selected row renames it.
      armRename = has_focus() && mEditableColumn != nullptr && column == mEditableColumn &&
                  get_selection()->is_selected(path) && !mRenameTimer.connected();
   } else if (event->button == 3) {
      type = ACTION_POPUP;
   }

   if (armRename) {
      int delayMs = mSettings->property_gtk_double_click_time().get_value();
      mRenameTimer = Glib::signal_timeout().connect(
         sigc::bind(sigc::mem_fun(*this, &TreeView::OnRenameTimeout),
                    Gtk::TreeRowReference(get_model(), path), ACTION_RENAME, event->time,
                    event->button),
         unsigned(delayMs > 0 ? delayMs : 0));
   } else {
      CancelRename();
   }

   /*
    * The toolkit activates a row on the second single press of a double
    * click, before the double-click event comes.  That activation is held
    * until then, so that a double click is ACTION_ACTIVATE first and the
    * row activation follows only when the derived class left it alone.
    */
   const bool held = mHeldActivation;
   mHeldActivation = false;
   if (HandleAction(type, row, event->time, event->button)) {
      return true;
   }
   if (event->type == GDK_2BUTTON_PRESS && held) {
      OnRowActivated(mHeldPath, mHeldColumn);
      return true;
   }
   if (event->type != GDK_BUTTON_PRESS) {
      return Gtk::TreeView::on_button_press_event(event);
   }
   mInSinglePress = true;
   const bool handled = Gtk::TreeView::on_button_press_event(event);
   mInSinglePress = false;
   return handled;
}

bool
TreeView::OnRenameTimeout(Gtk::TreeRowReference ref, ActionType type, guint32 time,
                          guint button)
{
   Gtk::TreeIter row = ref.is_valid() ? RowOfPath(ref.get_path()) : InvalidRow();
   HandleAction(type, row, time, button);
   return false;   // one shot, whatever the derived class did
}

bool
TreeView::on_key_press_event(GdkEventKey *event)
{
   ActionType type;
   switch (event->keyval) {
   case GDK_Return:
      type = ACTION_ACTIVATE;
      break;
   case GDK_space:
      type = ACTION_SELECT;
      break;
   case GDK_Menu:
      type = ACTION_POPUP;
      break;
   case GDK_F10:
      type = (event->state & GDK_SHIFT_MASK) != 0 ? ACTION_POPUP : ACTION_NONE;
      break;
   case GDK_F2:
      type = ACTION_RENAME;
      break;
   default:
      type = ACTION_NONE;
      break;
   }

   Gtk::TreeIter row = InvalidRow();
   std::vector<Gtk::TreePath> selected = get_selection()->get_selected_rows();
   if (!selected.empty()) {
      row = RowOfPath(selected.front());
   }

   // Space is always consumed: it never toggles the selection.
   if (HandleAction(type, row, event->time, 0) || event->keyval == GDK_space) {
      return true;
   }
   return Gtk::TreeView::on_key_press_event(event);
}

void
TreeView::on_drag_begin(const Glib::RefPtr<Gdk::DragContext> &context)
{
   CancelRename();
   Gtk::TreeView::on_drag_begin(context);
}

void
TreeView::OnSelectionChanged()
{
   if (get_selection()->count_selected_rows() == 0) {
      CancelRename();
   }
}

void
TreeView::OnRowActivated(const Gtk::TreePath &path, Gtk::TreeViewColumn *column)
{
   const ActionType type =
      column != nullptr && column == mEditableColumn ? ACTION_RENAME : ACTION_ACTIVATE;
   HandleAction(type, RowOfPath(path), gtk_get_current_event_time(), 0);
}

} // namespace ui
