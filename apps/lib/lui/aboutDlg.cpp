/*
 * aboutDlg.cpp --
 *
 *    The About box.
 */
#include "lui/aboutDlg.h"

#include <exception>
#include <functional>

#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "cui/cui.h"
#include "log.h"
#include "lui/vmDlg.h"
#include "lui/vmSpacer.h"
#include "panekit/baseBGBox.h"
#include "panekit/header.h"
#include "panekit/viewport.h"
#include "runtimeHooks.h"

namespace lui {

namespace {

// Pixels, used alike for box spacing, the table's border and column gaps, and the height of the
// spacers around section headers.
const int ABOUT_SPACING = 10;

const char *const kNotices[] = {
   "Copyright the Tamric authors. All rights reserved. This product is protected by "
   "copyright and intellectual property laws.",
   "Tamric is a trademark of the Tamric authors.",
   "All other marks and names mentioned herein may be trademarks of their respective "
   "companies.",
};

/*
 * A host value for the box.  The box shows what it can: a value the host's
 * tree cannot give (a lost connection, a node the host does not publish)
 * is shown empty and logged, so the About command never fails over it.
 */
Glib::ustring
HostValue(const char *what, const std::function<Glib::ustring()> &read)
{
   // The reader runs inside this try, so each value fails on its own: if the memory size cannot be
   // read, the name and system version still appear.
   try {
      return read();
   } catch (const std::exception &e) {
      Log("About box: cannot read the host's %s: %s\n", what, e.what());
      return Glib::ustring();
   }
}

} // namespace

AboutDlg::AboutDlg(cui::Host *host, const Glib::ustring &productName,
                   const Glib::ustring &version, const Glib::RefPtr<Gdk::Pixbuf> &image, int)
   : mColumn(false, ABOUT_SPACING),
     mTable(1, 2, false),
     mRows(0)
{
   set_title(cui::Format("About %s", productName.c_str()));
   SetButton("Close");

   // The host is used only while the constructor runs; the labels hold copies of the text, so the
   // dialog keeps no pointer to it.
   const Glib::ustring hostname =
      HostValue("name", [host]() { return Glib::ustring(host->GetHostname()); });
   const Glib::ustring memory = HostValue("memory size", [host]() {
      return Glib::ustring(cui::Format("%d MB", host->GetMemorySizeMb()));
   });
   const Glib::ustring osVersion = HostValue(
      "operating system", [host]() { return Glib::ustring(host->GetOSVersionString()); });

   Gtk::HBox *row = Gtk::manage(new Gtk::HBox(false, ABOUT_SPACING));
   VmDlg_SetContent(VM_DLG(Gtk::Window::gobj()), GTK_WIDGET(row->gobj()), ABOUT_SPACING);
   Gtk::Image *picture = Gtk::manage(new Gtk::Image(image));
   picture->set_alignment(0.0, 0.0);
   row->pack_start(*picture, false, false);
   row->pack_start(mColumn, true, true);

   Gtk::ScrolledWindow *scroller = Gtk::manage(new Gtk::ScrolledWindow());
   // The table may scroll sideways but not vertically: a long value such as the log file's path
   // gets a scroll bar instead of forcing the dialog wider, while the full height of the rows is
   // always requested.
   scroller->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
   mColumn.pack_start(*scroller, true, true);
   // The viewport is built on the scroller's own adjustments, so moving the scroll bar moves the
   // table inside it.
   panekit::Viewport *viewport = Gtk::manage(
      new panekit::Viewport(*scroller->get_hadjustment(), *scroller->get_vadjustment()));
   scroller->add(*viewport);
   panekit::BaseBGBox *background =
      Gtk::manage(new panekit::BaseBGBox(panekit::BaseBGBox::PALETTE_BASE));
   viewport->add(*background);
   mTable.set_border_width(ABOUT_SPACING);
   mTable.set_col_spacings(ABOUT_SPACING);
   background->add(mTable);

   AddSection("Product Information");
   AddRow("Product:", productName);
   AddRow("Version:", version);
   AddSection("Additional Information");
   AddRow("Hostname:", hostname);
   AddRow("Memory:", memory);
   AddRow("Host OS version:", osVersion);
   const char *logFile = Log_GetFileName();
   // A null file name becomes an empty value, because a string cannot be built from a null
   // pointer.
   AddRow("Current UI log file:", logFile != nullptr ? logFile : "");

   for (const char *notice : kNotices) {
      AddNotice(notice);
   }
   // Shows the content only; the dialog window itself is left for the caller to show.
   row->show_all();
}

AboutDlg::~AboutDlg()
{
}

// Uses mRows as the next free table row and spans both columns. The first section puts its header
// in row 0 and a spacer in row 1; two AddRow calls then fill rows 2 and 3, so the second section
// takes row 4 for a leading spacer, 5 for its header and 6 for the trailing spacer.
void
AboutDlg::AddSection(const Glib::ustring &title)
{
   const Gtk::AttachOptions fill = Gtk::FILL;
   auto spacer = [this]() {
      const Gtk::AttachOptions fill = Gtk::FILL;
      GtkWidget *s = VmSpacer_New(0, ABOUT_SPACING);
      mTable.attach(*Gtk::manage(Glib::wrap(s)), 0, 2, mRows, mRows + 1, fill, fill);
      mRows++;
   };
   if (mRows > 0) {
      spacer();
   }
   mTable.attach(*Gtk::manage(new panekit::Header(title, Gtk::ALIGN_LEFT)), 0, 2, mRows,
                 mRows + 1, fill, fill);
   mRows++;
   spacer();
}

void
AboutDlg::AddRow(const Glib::ustring &caption, const Glib::ustring &value)
{
   Gtk::Label *captionLabel = Gtk::manage(new Gtk::Label());
   // The caption is escaped because it is placed inside markup, where a "&" or "<" would otherwise
   // be parsed. The value below is set as plain text and needs no escaping.
   captionLabel->set_markup("<b>" + Glib::Markup::escape_text(caption) + "</b>");
   captionLabel->set_justify(Gtk::JUSTIFY_RIGHT);
   captionLabel->set_alignment(1.0, 0.5);
   mTable.attach(*captionLabel, 0, 1, mRows, mRows + 1, Gtk::FILL, Gtk::AttachOptions(0));

   Gtk::Label *valueLabel = Gtk::manage(new Gtk::Label(value));
   valueLabel->set_justify(Gtk::JUSTIFY_LEFT);
   valueLabel->set_alignment(0.0, 0.5);
   // Selectable so that the user can copy a value, for example the log file's path.
   valueLabel->set_selectable(true);
   // Only the value column expands, so spare width goes to the values and the captions stay as
   // wide as the longest one.
   mTable.attach(*valueLabel, 1, 2, mRows, mRows + 1, Gtk::EXPAND | Gtk::FILL,
                 Gtk::AttachOptions(0));
   mRows++;
}

void
AboutDlg::AddNotice(const Glib::ustring &text)
{
   Gtk::Label *notice = Gtk::manage(new Gtk::Label(text));
   notice->set_justify(Gtk::JUSTIFY_LEFT);
   notice->set_alignment(0.0, 0.5);
   notice->show();
   mColumn.pack_end(*notice, false, false);
}

} // namespace lui
