/*
 * ovDuz.h --
 *
 *    lui::OvDuz: the gtkmm object over one VmDuz widget, the X window the
 *    remote-display peer draws into.
 */
#pragma once

#include <gtkmm/widget.h>

#include "gtkmks/vmDuz.h"

namespace lui {

class OvDuz : public Gtk::Widget
{
public:
   /* Takes over the new widget. */
   explicit OvDuz(VmDuz *duz);
   ~OvDuz() override;

   VmDuz *GetDuz() { return VM_DUZ(gobj()); }
};

} // namespace lui
