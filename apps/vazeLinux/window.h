/*
 * window.h --
 *
 *    ui::Window: the console's one top-level window (a VmWindow, so that a
 *    geometry asked for on the command line is applied once) and the dialog
 *    manager of every dialog that belongs to no tab: they show and hide
 *    with the window.  Every dialog the window manages keeps the machines
 *    open in the console in use (their use counts follow the number of
 *    managed dialogs).
 */
#pragma once

#include <gtkmm/window.h>

#include "lui/dlgMgr.h"

namespace ui {

class Window : public Gtk::Window, public lui::DlgMgr
{
public:
   Window();
   ~Window() override;

   /* Each machine the VM manager adds starts with the window's dialog
    * count as its use count. */
   void WatchVMs();

   Gtk::Widget *GetParentWindow() override { return this; }

protected:
   void OnDialogCountChanged(int delta) override;

private:
   bool mWatching = false;
};

} // namespace ui
