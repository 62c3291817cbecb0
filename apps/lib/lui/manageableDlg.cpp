/*
 * manageableDlg.cpp --
 *
 *    The answer protocol of every toolkit dialog.
 */
#include "lui/manageableDlg.h"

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
      delete window;   // the window's destructor takes the whole dialog
      break;
   default:
      NOT_IMPLEMENTED();
   }
}

} // namespace lui
