/*
 * buttonBox.h --
 *
 *    lui::ButtonBox: the right-aligned row of buttons of the gtkmm dialogs
 *    (VmButtonBox's counterpart).  Buttons stand left to right in the order
 *    they are packed.
 */
#pragma once

#include <gtkmm/alignment.h>
#include <gtkmm/box.h>

namespace lui {

class ButtonBox : public Gtk::Alignment
{
public:
   ButtonBox();
   ~ButtonBox() override;

   void PackStart(Gtk::Widget &widget);

private:
   Gtk::HBox mRow;
};

} // namespace lui
