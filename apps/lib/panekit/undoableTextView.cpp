/*
 * undoableTextView.cpp --
 *
 *    The undo history of a text view.
 */
#include "panekit/undoableTextView.h"

#include <gdk/gdkkeysyms.h>

namespace panekit {

// Records a text buffer's changes as a list of steps and replays them backwards or forwards.
// Buffer signals lead to Record, which groups the changes of one user action into a step; mDone
// separates the applied steps from those that Redo can bring back. Undo and Redo go through Apply
// with mReplaying set, because their own edits raise the same signals and must not be recorded.
UndoableTextView::UndoableTextView(const Glib::RefPtr<Gtk::TextBuffer> &buffer)
   : Gtk::TextView(buffer)
{
   /*
    * Connected ahead of the default handlers: a deletion's text is only
    * there to record before it happens.
    */
   buffer->signal_insert().connect(
      sigc::mem_fun(*this, &UndoableTextView::OnInsert), false);
   buffer->signal_erase().connect(
      sigc::mem_fun(*this, &UndoableTextView::OnErase), false);
   buffer->signal_begin_user_action().connect(
      sigc::mem_fun(*this, &UndoableTextView::OnBeginUserAction));
   buffer->signal_end_user_action().connect(
      sigc::mem_fun(*this, &UndoableTextView::OnEndUserAction));
}

UndoableTextView::~UndoableTextView() = default;

void
UndoableTextView::OnInsert(const Gtk::TextBuffer::iterator &pos,
                           const Glib::ustring &text, int bytes)
{
   Record(Change{true, pos.get_offset(), text});
}

void
UndoableTextView::OnErase(const Gtk::TextBuffer::iterator &start,
                          const Gtk::TextBuffer::iterator &end)
{
   Record(Change{false, start.get_offset(), get_buffer()->get_text(start, end)});
}

void
UndoableTextView::OnBeginUserAction()
{
   // User actions can nest; only the outermost begin and end close a step.
   if (mUserActionDepth++ == 0) {
      mStepOpen = false;
   }
}

void
UndoableTextView::OnEndUserAction()
{
   if (mUserActionDepth > 0 && --mUserActionDepth == 0) {
      mStepOpen = false;
   }
}

void
UndoableTextView::Record(const Change &change)
{
   if (mReplaying || change.text.empty()) {
      return;
   }
   mSteps.resize(mDone);   // a new change ends what could be redone
   // Within a user action, the first change opens a step and later ones join it. Outside one,
   // every change is its own step.
   if (mUserActionDepth > 0 && mStepOpen) {
      mSteps.back().push_back(change);
   } else {
      mSteps.push_back(Step{change});
      mStepOpen = mUserActionDepth > 0;
   }
   mDone = mSteps.size();
}

void
UndoableTextView::Apply(const Change &change, bool forward)
{
   Glib::RefPtr<Gtk::TextBuffer> buffer = get_buffer();
   Gtk::TextBuffer::iterator at = buffer->get_iter_at_offset(change.offset);
   // Redoing an insertion and undoing a deletion both insert; the other two cases erase.
   if (change.insert == forward) {
      at = buffer->insert(at, change.text);
   } else {
      // Offsets and length() both count characters, not UTF-8 bytes.
      Gtk::TextBuffer::iterator end =
         buffer->get_iter_at_offset(change.offset + int(change.text.length()));
      at = buffer->erase(at, end);
   }
   buffer->place_cursor(at);
}

void
UndoableTextView::Undo()
{
   if (!CanUndo()) {
      return;
   }
   mReplaying = true;
   const Step &step = mSteps[--mDone];
   // Last change first, since each offset fits the text as it stood at that change. If "alice" at
   // 9 became "bob", "bob" is erased before "alice" returns.
   for (auto it = step.rbegin(); it != step.rend(); ++it) {
      Apply(*it, false);
   }
   mReplaying = false;
   mStepOpen = false;
}

void
UndoableTextView::Redo()
{
   if (!CanRedo()) {
      return;
   }
   mReplaying = true;
   for (const Change &change : mSteps[mDone++]) {
      Apply(change, true);
   }
   mReplaying = false;
   mStepOpen = false;
}

void
UndoableTextView::ClearUndoHistory()
{
   mSteps.clear();
   mDone = 0;
   mStepOpen = false;
}

bool
UndoableTextView::on_key_press_event(GdkEventKey *event)
{
   // The mask drops Caps Lock and Num Lock, which would otherwise defeat the exact comparisons.
   const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
   const guint key = gdk_keyval_to_lower(event->keyval);
   if (mods == GDK_CONTROL_MASK && key == GDK_z) {
      Undo();
      return true;
   }
   if ((mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_z) ||
       (mods == GDK_CONTROL_MASK && key == GDK_y)) {
      Redo();
      return true;
   }
   return Gtk::TextView::on_key_press_event(event);
}

} // namespace panekit
