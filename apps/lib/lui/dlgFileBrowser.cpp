/*
 * dlgFileBrowser.cpp --
 *
 *    The local file chooser dialog.
 */
#include "lui/dlgFileBrowser.h"

#include <gtkmm/stock.h>

#include "cui/cui.h"
#include "lui/fileFilter.h"
#include "panic.h"

namespace lui {

// Wraps GTK's file chooser as a managed dialog. CreateLocal makes one with its folder, filters and
// open button; the chooser's response reaches OnResponse, which records whether the user cancelled
// and then delivers the answer. GetFileName and IsCancelled may be called only while the dialog is
// active, and GetFileName only when the user did not cancel.
DlgFileBrowser::DlgFileBrowser(const Glib::ustring &title, Gtk::FileChooserAction action)
   : Gtk::FileChooserDialog(title, action),
     mCancelled(false)
{
   add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
   signal_response().connect(sigc::mem_fun(*this, &DlgFileBrowser::OnResponse), true);
   Attach();
}

DlgFileBrowser::~DlgFileBrowser() = default;

DlgFileBrowser *
DlgFileBrowser::CreateLocal(const std::string &title, const std::string &folder,
                            const std::vector<cui::DlgFileBrowser::Filter> &filters,
                            int selected, Gtk::FileChooserAction action)
{
   ASSERT(selected == NO_FILTER_SELECTED || (selected >= 0 && selected < (int)filters.size()));
   DlgFileBrowser *dlg = new DlgFileBrowser(title, action);
   GtkFileChooser *chooser = GTK_FILE_CHOOSER(dlg->Gtk::FileChooserDialog::gobj());
   dlg->set_current_folder(folder);

   GtkFileFilter *all = NewFileFilter(FILE_KIND_ALL);
   gtk_file_chooser_add_filter(chooser, all);
   // `selected` counts the caller's filters, without the all-files filter put in front of them: 0
   // picks filters[0], which is the chooser's second entry.
   if (selected == NO_FILTER_SELECTED) {
      gtk_file_chooser_set_filter(chooser, all);
   }
   for (size_t i = 0; i < filters.size(); i++) {
      GtkFileFilter *filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, cui::GetLocalizedMsg(filters[i].label.c_str()).c_str());
      for (const std::string &pattern : filters[i].patterns) {
         gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      // The chooser takes over the new filter's floating reference, so nothing is released here.
      gtk_file_chooser_add_filter(chooser, filter);
      if ((int)i == selected) {
         gtk_file_chooser_set_filter(chooser, filter);
      }
   }
   dlg->add_button(Gtk::Stock::OPEN, Gtk::RESPONSE_ACCEPT);
   return dlg;
}

Gtk::Window *
DlgFileBrowser::GetWindow()
{
   return this;
}

void
DlgFileBrowser::OnResponse(int response)
{
   switch (response) {
   case Gtk::RESPONSE_ACCEPT:
      mCancelled = false;
      break;
   case Gtk::RESPONSE_CANCEL:
   // Closing the window arrives as this response rather than as the cancel button's, and it counts
   // as a cancel too.
   case Gtk::RESPONSE_DELETE_EVENT:
      mCancelled = true;
      break;
   default:
      NOT_IMPLEMENTED();
   }
   // The result is not a button index, so -1 is passed. mCancelled must be set by now, because it
   // is read while the answer is delivered.
   Answer(-1);
}

std::string
DlgFileBrowser::GetFileName() const
{
   ASSERT(IsActive());
   ASSERT(!mCancelled);
   return const_cast<DlgFileBrowser *>(this)->get_filename();
}

bool
DlgFileBrowser::IsCancelled() const
{
   ASSERT(IsActive());
   return mCancelled;
}

} // namespace lui
