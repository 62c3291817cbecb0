/*
 * treeView.h --
 *
 *    ui::TreeView: the console's tree view base.  It turns mouse clicks,
 *    key presses and row activations into a few actions on a row and hands
 *    each to HandleAction, which the derived class implements:
 *
 *      ACTION_ACTIVATE  a left double click; Return; activating a row
 *                       outside the editable column
 *      ACTION_SELECT    a single left click on a row; space
 *      ACTION_RENAME    F2; activating a row in the editable column; a slow
 *                       second click on the name of the selected row
 *      ACTION_POPUP     the right button; the Menu key; Shift+F10
 *      ACTION_NONE      anything else (a left click outside every row)
 *
 *    When HandleAction returns false the tree view's own handling runs
 *    (selection, expanders, drag start, key bindings); space is always
 *    consumed, so it never toggles the selection.  The row handed over is
 *    invalid when there is none (a click outside every row, a key press
 *    with nothing selected, a row removed while a slow-click rename waited).
 *
 *    Renaming in place: one text column is editable, and its cell only for
 *    the length of one edit: StartRename makes it editable and starts the
 *    edit, and commit (OnRowRenamed) or cancel makes it read-only again.
 *    A slow second click arms a rename that fires after the toolkit's
 *    double-click time unless another press, a drag or an empty selection
 *    comes first.
 */
#pragma once

#include <gtkmm/cellrenderertext.h>
#include <gtkmm/settings.h>
#include <gtkmm/treerowreference.h>
#include <gtkmm/treeview.h>

namespace ui {

class TreeView : public Gtk::TreeView
{
public:
   enum ActionType {
      ACTION_NONE = 0,
      ACTION_ACTIVATE = 1,
      ACTION_SELECT = 2,
      ACTION_RENAME = 3,
      ACTION_POPUP = 4,
   };

   TreeView();
   explicit TreeView(const Glib::RefPtr<Gtk::TreeModel> &model);
   ~TreeView() override;

   /* Once, after the derived class has built its columns. */
   void SetEditableColumn(Gtk::TreeViewColumn *column, Gtk::CellRendererText *cell);
   /* Starts editing the row's name in place; an invalid row is ignored.
    * The commit renames the row the edit started on, wherever it has moved
    * meanwhile; one whose row has gone is dropped with a log line. */
   void StartRename(const Gtk::TreeIter &row);

protected:
   bool on_button_press_event(GdkEventButton *event) override;
   bool on_key_press_event(GdkEventKey *event) override;
   void on_drag_begin(const Glib::RefPtr<Gdk::DragContext> &context) override;

   /* An in-place edit of the row was committed with the new text. */
   virtual void OnRowRenamed(const Gtk::TreeIter &row, const Glib::ustring &newText);
   /* Performs the action; true when the event is consumed.  `time` and
    * `button` are the event's (button 0 for keys and activations). */
   virtual bool HandleAction(ActionType type, const Gtk::TreeIter &row, guint32 time,
                             guint button) = 0;
   /* Derived versions call this first: it drops a pending rename when
    * nothing is selected any more. */
   virtual void OnSelectionChanged();
   virtual void OnRowActivated(const Gtk::TreePath &path, Gtk::TreeViewColumn *column);
   /* A slow-click rename is armed and waits for the double-click time. */
   bool IsRenamePending() const;

private:
   void Init();
   Gtk::TreeIter InvalidRow();
   Gtk::TreeIter RowOfPath(const Gtk::TreePath &path);
   void CancelRename();
   void OnCellEdited(const Glib::ustring &pathText, const Glib::ustring &newText);
   void OnEditingCanceled();
   bool OnRenameTimeout(Gtk::TreeRowReference row, ActionType type, guint32 time,
                        guint button);

   Gtk::TreeViewColumn *mEditableColumn = nullptr;   // not owned
   Gtk::CellRendererText *mEditableCell = nullptr;   // not owned
   Glib::RefPtr<Gtk::Settings> mSettings;
   sigc::connection mRenameTimer;
   Gtk::TreeRowReference mEditedRow;   // the row of the open in-place edit
   bool mEditStarted = false;          // the toolkit opened an editor for StartRename

   // A row activation the toolkit raised inside a single press (see on_button_press_event).
   bool mInSinglePress = false;
   bool mHeldActivation = false;
   Gtk::TreePath mHeldPath;
   Gtk::TreeViewColumn *mHeldColumn = nullptr;
};

} // namespace ui
