/*
 * dlgHint.cpp --
 *
 *    The hint dialog.
 */
#include "lui/dlgHint.h"

#include <gtkmm/stock.h>

namespace lui {

DlgHint::DlgHint(const Glib::ustring &text)
   : DlgText(text)
{
   set_title("Hint");
   SetIcon(Gtk::Stock::DIALOG_INFO);
   SetButton("OK");
}

DlgHint::~DlgHint() = default;

} // namespace lui
