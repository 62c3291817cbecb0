/*
 * dlgFileBrowser.h --
 *
 *    lui::DlgFileBrowser: the model's file-browser dialog over the
 *    toolkit's file chooser, for files of the machine that runs the
 *    console.  It is itself a dialog manager, so dialogs raised over it
 *    show and hide with it.  Each response is one answer: the accept
 *    response chooses, the cancel response and the window's close cancel.
 *    The creator adds the accept button.
 */
#pragma once

#include <string>
#include <vector>

#include <gtkmm/filechooserdialog.h>

#include "cui/dlgFileBrowser.h"
#include "lui/manageableDlg.h"

namespace lui {

/* The selected-filter index that selects "All Files". */
static const int NO_FILTER_SELECTED = -1;

class DlgFileBrowser : public ManageableDlg,
                       public cui::DlgFileBrowser,
                       public Gtk::FileChooserDialog
{
public:
   DlgFileBrowser(const Glib::ustring &title, Gtk::FileChooserAction action);
   ~DlgFileBrowser() override;

   /*
    * A chooser opening `folder`, offering "All Files" and then `filters` in
    * their order (their names localized), with the filter at `selected`
    * (or "All Files" for NO_FILTER_SELECTED) chosen, and an Open button.
    * The caller takes it under a dialog manager.
    */
   static DlgFileBrowser *CreateLocal(const std::string &title, const std::string &folder,
                                      const std::vector<cui::DlgFileBrowser::Filter> &filters,
                                      int selected, Gtk::FileChooserAction action);

   Gtk::Window *GetWindow() override;
   std::string GetFileName() const override;
   bool IsCancelled() const override;

private:
   void OnResponse(int response);

   bool mCancelled;
};

} // namespace lui
