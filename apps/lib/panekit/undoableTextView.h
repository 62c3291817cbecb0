/*
 * undoableTextView.h --
 *
 *    panekit::UndoableTextView: a Gtk::TextView whose buffer keeps an undo
 *    history.  Every insertion and deletion is recorded; the changes made
 *    inside one user action (a typed key, a paste, a cut) undo as one step.
 *    Control-Z undoes, Control-Shift-Z and Control-Y redo.  A new change
 *    after an undo forgets what could have been redone.  ClearUndoHistory
 *    forgets everything, for text loaded from a file that the user must not
 *    undo away.
 */
#pragma once

#include <string>
#include <vector>

#include <gtkmm/textbuffer.h>
#include <gtkmm/textview.h>

namespace panekit {

class UndoableTextView : public Gtk::TextView
{
public:
   explicit UndoableTextView(const Glib::RefPtr<Gtk::TextBuffer> &buffer =
                                Gtk::TextBuffer::create());
   ~UndoableTextView() override;

   bool CanUndo() const { return mDone > 0; }
   bool CanRedo() const { return mDone < mSteps.size(); }
   void Undo();
   void Redo();
   void ClearUndoHistory();

protected:
   bool on_key_press_event(GdkEventKey *event) override;

private:
   struct Change {
      bool insert;        // else a deletion
      int offset;         // character offset where it happened
      Glib::ustring text;
   };
   typedef std::vector<Change> Step;

   void OnInsert(const Gtk::TextBuffer::iterator &pos,
                 const Glib::ustring &text, int bytes);
   void OnErase(const Gtk::TextBuffer::iterator &start,
                const Gtk::TextBuffer::iterator &end);
   void OnBeginUserAction();
   void OnEndUserAction();
   void Record(const Change &change);
   void Apply(const Change &change, bool forward);

   std::vector<Step> mSteps;
   size_t mDone = 0;             // steps applied; those beyond can be redone
   int mUserActionDepth = 0;
   bool mStepOpen = false;       // the current user action has begun a step
   bool mReplaying = false;      // our own undo or redo is changing the buffer
};

} // namespace panekit
