/*
 * viewport.cpp --
 *
 *    A frameless viewport on given adjustments.
 */
#include "panekit/viewport.h"

namespace panekit {

Viewport::Viewport(Gtk::Adjustment &hadjustment, Gtk::Adjustment &vadjustment)
   : Gtk::Viewport(hadjustment, vadjustment)
{
   set_shadow_type(Gtk::SHADOW_NONE);
}

Viewport::~Viewport() = default;

} // namespace panekit
