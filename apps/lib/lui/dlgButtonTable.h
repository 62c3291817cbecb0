/*
 * dlgButtonTable.h --
 *
 *    The table behind lui::Dlg::GetButtonInfo: button names to stock ids
 *    and labels.  A name's key is its text as a mnemonic label shows it
 *    (underscores removed, a doubled one kept once), in lower case, so
 *    "OK", "_Ok" and "ok" meet.  The console's own pairs come first and win
 *    over the toolkit's stock items, which are keyed by their untranslated
 *    labels and carry their labels in the user's language.  Built once, on
 *    first use, on the main thread; never changed afterwards.
 */
#pragma once

#include <gtkmm/stockid.h>

namespace lui {

Glib::ustring ButtonKey(const Glib::ustring &name);
bool LookupButton(const Glib::ustring &name, Gtk::StockID &stockId, Glib::ustring &label);

} // namespace lui
