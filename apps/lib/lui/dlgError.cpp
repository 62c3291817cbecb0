/*
 * dlgError.cpp --
 *
 *    The error message dialog.
 */
#include "lui/dlgError.h"

#include <gtkmm/stock.h>

namespace lui {

DlgError::DlgError(const Glib::ustring &text)
   : DlgText(text)
{
   set_title("Error");
   SetIcon(Gtk::Stock::DIALOG_ERROR);
   SetButton("OK");
}

DlgError::~DlgError() = default;

} // namespace lui
