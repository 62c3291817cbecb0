/*
 * viewport.h --
 *
 *    panekit::Viewport: a Gtk::Viewport on adjustments its owner gives (so
 *    that scroll bars elsewhere drive it), without a frame of its own.
 */
#pragma once

#include <gtkmm/viewport.h>

namespace panekit {

class Viewport : public Gtk::Viewport
{
public:
   Viewport(Gtk::Adjustment &hadjustment, Gtk::Adjustment &vadjustment);
   ~Viewport() override;
};

} // namespace panekit
