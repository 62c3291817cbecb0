/*
 * manageableDlg.h --
 *
 *    lui::ManageableDlg: a model dialog that a lui::DlgMgr can manage, and
 *    itself a manager of the dialogs raised over it.  It holds the answer
 *    protocol: an answer makes the window insensitive, asks the model's
 *    answer slots what to do, and then makes it sensitive again (0), leaves
 *    it insensitive for the slot to finish later (1) or deletes the dialog
 *    (2, also when no slot is connected): it leaves the screen at once and
 *    is deleted when the main loop is next idle, after the event that
 *    answered has been delivered.  A slot may delete the dialog itself;
 *    the protocol then touches nothing more.
 *
 *    Deleting a dialog first tells the model's destroyed-signal observers
 *    (its manager forgets it there), then deletes its own sub-dialogs.
 */
#pragma once

#include <gtkmm/window.h>

#include "cui/dlg.h"
#include "lui/dlgMgr.h"

namespace lui {

class ManageableDlg : public virtual cui::Dlg, public DlgMgr
{
public:
   ManageableDlg();
   ~ManageableDlg() override;

   /* Called by the managing DlgMgr once, just before the first show. */
   virtual void OnFirstShow();
   virtual Gtk::Window *GetWindow() = 0;
   /* The user answered with button `index` (or -1 where there is none). */
   virtual void Answer(int index);

protected:
   /* Sub-dialogs are placed over this dialog's own window. */
   Gtk::Widget *GetParentWindow() override;

private:
   bool DeleteSelf();
};

} // namespace lui
