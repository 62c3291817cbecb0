/*
 * scrolledDuz.h --
 *
 *    lui::ScrolledDuz: the gtkmm object over one VmScrolledDuz, the
 *    container a console page shows the guest in.  `fitWindowChanged`: the
 *    size the display needs changed (the window could be fitted to the
 *    guest); `fitGuestChanged`: the room the guest has changed (the guest
 *    could be fitted to the window).
 */
#pragma once

#include <gtkmm/container.h>
#include <sigc++/signal.h>

#include "gtkmks/vmScrolledDuz.h"

namespace lui {

class ScrolledDuz : public Gtk::Container
{
public:
   ScrolledDuz();
   ~ScrolledDuz() override;

   void SetFitWindow(bool on);
   void GetAvailableSize(int *width, int *height);
   void SetShowFocus(bool on);
   VmScrolledDuz *GetScrolled() { return VM_SCROLLED_DUZ(gobj()); }

   sigc::signal<void> fitWindowChanged;
   sigc::signal<void> fitGuestChanged;

private:
   static void OnFitWindow(GtkWidget *, gpointer self);
   static void OnFitGuest(GtkWidget *, gpointer self);
};

} // namespace lui
