/*
 * dlgWarning.cpp --
 *
 *    The warning message dialog.
 */
#include "lui/dlgWarning.h"

#include <gtkmm/stock.h>

namespace lui {

DlgWarning::DlgWarning(const Glib::ustring &text)
   : DlgText(text)
{
   set_title("Warning");
   SetIcon(Gtk::Stock::DIALOG_WARNING);
   SetButton("OK");
}

DlgWarning::~DlgWarning() = default;

} // namespace lui
