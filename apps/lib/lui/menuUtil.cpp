/*
 * menuUtil.cpp --
 *
 *    Menu helpers.
 */
#include "lui/menuUtil.h"

#include <gdkmm/screen.h>

namespace lui {

// Helpers for switching a toggle action off, emptying an action group and placing a pop-up menu;
// they share no state, and each works only on the objects passed in.
bool
ToggleActionOff(const Glib::RefPtr<Gtk::ToggleAction> &action)
{
   const bool wasActive = action->get_active();
   if (wasActive) {
      action->set_active(false);
   }
   return wasActive;
}

void
ClearActionGroup(const Glib::RefPtr<Gtk::ActionGroup> &group)
{
   std::vector<Glib::RefPtr<Gtk::Action>> actions = group->get_actions();
   for (const Glib::RefPtr<Gtk::Action> &action : actions) {
      group->remove(action);
   }
}

void
PositionMenuUnderWidget(int &x, int &y, bool &pushIn, Gtk::Menu *menu, Gtk::Widget *widget)
{
   const Gtk::Allocation alloc = widget->get_allocation();
   const Gtk::Requisition req = menu->size_request();
   int ox = 0, oy = 0;
   // The allocation is relative to this window, so its origin turns it into screen coordinates.
   widget->get_window()->get_origin(ox, oy);
   x = ox + alloc.get_x();
   y = oy + alloc.get_y();
   if (widget->get_direction() == Gtk::TEXT_DIR_RTL) {
      x += alloc.get_width() - req.width;
   }
   const int below = y + alloc.get_height();
   Glib::RefPtr<Gdk::Screen> screen = widget->get_screen();
   Gdk::Rectangle monitor;
   screen->get_monitor_geometry(screen->get_monitor_at_point(x, below), monitor);
   // With the monitor's bottom at 1000, a widget at y 960 of height 30 and a menu of 200, 990 +
   // 200 is too low, so y becomes 760.
   if (below + req.height > monitor.get_y() + monitor.get_height()) {
      y -= req.height;
   } else {
      y = below;
   }
   pushIn = true;
}

} // namespace lui
