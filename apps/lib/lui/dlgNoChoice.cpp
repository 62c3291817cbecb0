/*
 * dlgNoChoice.cpp --
 *
 *    The one-button dialog.
 */
#include "lui/dlgNoChoice.h"

#include "panic.h"

namespace lui {

// Passes 0 as both cancel and default index, so Answer can insist on index 0 before handing on to
// Dlg.
DlgNoChoice::DlgNoChoice() = default;

DlgNoChoice::~DlgNoChoice() = default;

void
DlgNoChoice::SetButton(const Glib::ustring &name)
{
   SetButtons({name}, 0, 0);
}

void
DlgNoChoice::Answer(int index)
{
   ASSERT(index == 0);
   Dlg::Answer(index);
}

} // namespace lui
