/*
 * window.cpp --
 *
 *    The console's main window and dialog manager.
 */

#include "window.h"

#include "cui/cui.h"
#include "cui/vm.h"
#include "cui/vmMgr.h"
#include "vmWindow.h"

namespace ui {

Window::Window()
   : Gtk::Window(GTK_WINDOW(VmWindow_New(GTK_WINDOW_TOPLEVEL)))
{
   Attach();
}

Window::~Window()
{
}

static void
OnVMAdded(cui::VM *vm, Window *window)
{
   vm->AdjustUseCount(window->GetDialogCount());
}

void
Window::WatchVMs()
{
   mWatching = true;
   cui::GetVMMgr()->vmAddedSignal.connect(sigc::bind(sigc::ptr_fun(&OnVMAdded), this));
}

void
Window::OnDialogCountChanged(int delta)
{
   // Dialogs may come before the VM manager does (a question at start-up).
   if (mWatching) {
      for (cui::VM *vm : cui::GetVMMgr()->GetOpenVMs()) {
         vm->AdjustUseCount(delta);
      }
   }
   lui::DlgMgr::OnDialogCountChanged(delta);
}

} // namespace ui
