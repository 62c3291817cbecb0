/*
 * menuUtil.h --
 *
 *    Helpers of the menus that are rebuilt while the console runs
 *    (removable devices, the snapshot list, the tab list) and of pop-up
 *    menus opened from a widget.
 */
#pragma once

#include <gtkmm/actiongroup.h>
#include <gtkmm/menu.h>
#include <gtkmm/toggleaction.h>

namespace lui {

/* Whether the action was active; it is inactive afterwards. */
bool ToggleActionOff(const Glib::RefPtr<Gtk::ToggleAction> &action);

/* Removes every action of the group (from a copy of its list, so that
 * removing does not disturb the walk). */
void ClearActionGroup(const Glib::RefPtr<Gtk::ActionGroup> &group);

/*
 * A Gtk::Menu::popup position function (bind menu and widget): the menu
 * opens under the widget, or above it when it would pass the bottom of the
 * widget's monitor; in a right-to-left widget their right edges meet.
 */
void PositionMenuUnderWidget(int &x, int &y, bool &pushIn, Gtk::Menu *menu,
                             Gtk::Widget *widget);

} // namespace lui
