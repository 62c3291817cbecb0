/*
 * dlgInfo.cpp --
 *
 *    The info message dialog.
 */
#include "lui/dlgInfo.h"

#include <gtkmm/stock.h>

namespace lui {

DlgInfo::DlgInfo(const Glib::ustring &text)
   : DlgText(text)
{
   set_title("Information");
   SetIcon(Gtk::Stock::DIALOG_INFO);
   SetButton("OK");
}

DlgInfo::~DlgInfo() = default;

} // namespace lui
