/*
 * reparenter.h --
 *
 *    panekit::Reparenter: moves one realized widget between containers
 *    without destroying its X window, so that another process drawing into
 *    that window (by its id) keeps drawing.  The widget stays unmapped from
 *    the move until its owner calls the slot that Reparent returns, so the
 *    new place never shows it in a state its owner has not yet adjusted
 *    (scale, size).  A widget hidden before the move stays hidden.
 */
#pragma once

#include <gtkmm/container.h>
#include <gtkmm/widget.h>
#include <sigc++/functors/slot.h>

namespace panekit {

class Reparenter
{
public:
   explicit Reparenter(Gtk::Widget &widget);
   ~Reparenter();

   Reparenter(const Reparenter &) = delete;
   Reparenter &operator=(const Reparenter &) = delete;

   /*
    * Moves the widget into `target` (Gtk::Container::add).  The returned
    * slot shows the widget again; calling it a second time does nothing.
    */
   sigc::slot<void> Reparent(Gtk::Container &target);

private:
   Gtk::Widget &mWidget;
};

} // namespace panekit
