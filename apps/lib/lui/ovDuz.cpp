/*
 * ovDuz.cpp --
 *
 *    The gtkmm object over the display widget.
 */
#include "lui/ovDuz.h"

namespace lui {

OvDuz::OvDuz(VmDuz *duz)
   : Gtk::Widget(GTK_WIDGET(duz))
{
}

OvDuz::~OvDuz() = default;

} // namespace lui
