/*
 * aboutDlg.h --
 *
 *    The About box: the product's name and version, the host the console
 *    is connected to (name, memory, operating system), the console's log
 *    file, and the legal notices.  It shows the values read when it was
 *    built.
 */
#pragma once

#include <gdkmm/pixbuf.h>
#include <gtkmm/box.h>
#include <gtkmm/table.h>

#include "cui/host.h"
#include "lui/dlgNoChoice.h"

namespace lui {

class AboutDlg : public DlgNoChoice
{
public:
   /* `reserved`: the shell passes 0; no other value is defined. */
   AboutDlg(cui::Host *host, const Glib::ustring &productName, const Glib::ustring &version,
            const Glib::RefPtr<Gdk::Pixbuf> &image, int reserved = 0);
   ~AboutDlg() override;

   void AddSection(const Glib::ustring &title);
   void AddRow(const Glib::ustring &caption, const Glib::ustring &value);
   void AddNotice(const Glib::ustring &text);

   Gtk::Table &GetTable() { return mTable; }

private:
   Gtk::VBox mColumn;
   Gtk::Table mTable;
   int mRows;
};

} // namespace lui
