/*
 * buttonBox.cpp --
 *
 *    The right-aligned button row of the dialogs.
 */
#include "lui/buttonBox.h"

#include "lui/vmButtonBox.h"

namespace lui {

ButtonBox::ButtonBox()
   : Gtk::Alignment(1.0, 0.5, 0.0, 1.0),
     mRow(false, VMBUTTONBOX_SPACING)
{
   mRow.show();
   add(mRow);
}

ButtonBox::~ButtonBox() = default;

void
ButtonBox::PackStart(Gtk::Widget &widget)
{
   mRow.pack_start(widget, false, false, 0);
}

} // namespace lui
