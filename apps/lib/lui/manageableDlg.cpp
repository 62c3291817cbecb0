/*
 * manageableDlg.cpp --
 *
 *    The answer protocol of every toolkit dialog.
 */
#include "lui/manageableDlg.h"

#include <glibmm/main.h>

#include "cui/nullPointerError.h"
#include "panic.h"

namespace lui {

ManageableDlg::ManageableDlg() = default;

ManageableDlg::~ManageableDlg()
{
   /* The manager holding this dialog must forget it before anything else
    * of the dialog goes; the model's own destructor then finds nobody left
    * to tell. */
   destroyedSignal.emit();
   destroyedSignal.clear();
}

void
ManageableDlg::OnFirstShow()
{
}

Gtk::Widget *
ManageableDlg::GetParentWindow()
{
   return GetWindow();
}

void
ManageableDlg::Answer(int)
{
   Gtk::Window *window = GetWindow();
   if (window == nullptr) {
      throw cui::NullPointerError();
   }
   bool gone = false;
   sigc::connection watch = destroyedSignal.connect([&gone]() { gone = true; });
   window->set_sensitive(false);

   const int disposition = cui::Dlg::Answer();
   if (gone) {
      return;   // a slot deleted the dialog
   }
   watch.disconnect();
   switch (disposition) {
   case cui::Dlg::KEEP:
      window->set_sensitive(true);
      break;
   case cui::Dlg::KEEP_DISABLED:
      break;
   case cui::Dlg::DESTROY:
      /*
       * The click, key or response that answered is still being delivered
       * and the toolkit holds its widget meanwhile; a widget taken apart
       * under that hold leaves its wrapper's bookkeeping behind.  So the
       * dialog goes from the screen now and is deleted as soon as the
       * delivery is over (or earlier with its manager).
       */
      window->hide();
      Glib::signal_idle().connect(sigc::mem_fun(*this, &ManageableDlg::DeleteSelf),
                                  Glib::PRIORITY_HIGH_IDLE);
      break;
   default:
      NOT_IMPLEMENTED();
   }
}

bool
ManageableDlg::DeleteSelf()
{
   delete GetWindow();   // the window's destructor takes the whole dialog
   return false;
}

} // namespace lui
