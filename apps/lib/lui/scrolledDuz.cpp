/*
 * scrolledDuz.cpp --
 *
 *    The gtkmm object over the scrolled display; the C signals become
 *    sigc++ signals.
 */
#include "lui/scrolledDuz.h"

namespace lui {

// Creates the C widget, hands it to the gtkmm container base and relays its two signals. Each
// handler is registered with this object as its data, which the static callbacks cast back to
// reach the sigc++ signal to emit. The setters and the size query forward to the C widget.
ScrolledDuz::ScrolledDuz()
   : Gtk::Container(GTK_CONTAINER(VmScrolledDuz_New()))
{
   g_signal_connect(gobj(), "vm_fit_window_changed", G_CALLBACK(&ScrolledDuz::OnFitWindow), this);
   g_signal_connect(gobj(), "vm_fit_guest_changed", G_CALLBACK(&ScrolledDuz::OnFitGuest), this);
}

ScrolledDuz::~ScrolledDuz()
{
   // The C widget can outlive this wrapper if something else holds a reference, and its handlers
   // would then be called with a dead pointer. Matching on the data alone removes both at once.
   if (gobj() != nullptr) {
      g_signal_handlers_disconnect_matched(gobj(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
   }
}

void
ScrolledDuz::OnFitWindow(GtkWidget *, gpointer self)
{
   static_cast<ScrolledDuz *>(self)->fitWindowChanged.emit();
}

void
ScrolledDuz::OnFitGuest(GtkWidget *, gpointer self)
{
   static_cast<ScrolledDuz *>(self)->fitGuestChanged.emit();
}

void
ScrolledDuz::SetFitWindow(bool on)
{
   VmScrolledDuz_SetFitWindow(GetScrolled(), on);
}

void
ScrolledDuz::GetAvailableSize(int *width, int *height)
{
   VmScrolledDuz_GetAvailableSize(GetScrolled(), width, height);
}

void
ScrolledDuz::SetShowFocus(bool on)
{
   VmScrolledDuz_SetShowFocus(GetScrolled(), on);
}

} // namespace lui
