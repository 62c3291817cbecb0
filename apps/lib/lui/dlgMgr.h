/*
 * dlgMgr.h --
 *
 *    lui::DlgMgr: the gtkmm side of the model's dialog factory.  Besides
 *    creating every kind of dialog the model asks for, a manager keeps the
 *    dialogs given to it in a list (oldest first; it owns them), shows and
 *    hides them with the widget that owns it, places each one over that
 *    widget's toplevel the first time it is shown, deletes those still
 *    open when it is destroyed (oldest first), and tells its owner when the
 *    number of open dialogs changes.
 *
 *    Managed dialogs are visible exactly while the shown-count is 1 or
 *    more: the owner's show adds one, its hide takes one away, and tabs add
 *    and take when they are selected and deselected.  A dialog opened from
 *    a modal window is modal, one opened from a plain window is not.
 *
 *    Managers nest: every toolkit dialog is itself a manager (through
 *    lui::ManageableDlg), so a dialog opened from a dialog is shown,
 *    hidden and deleted with it.  Main thread only.
 */
#pragma once

#include <list>
#include <string>

#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "cui/dlgMgr.h"

namespace lui {

class ManageableDlg;

class DlgMgr : public virtual cui::DlgMgr, public virtual sigc::trackable
{
public:
   DlgMgr();
   virtual ~DlgMgr();

   DlgMgr(const DlgMgr &) = delete;
   DlgMgr &operator=(const DlgMgr &) = delete;

   /* The model's `title` is accepted and not shown: each kind of dialog
    * has its own window title. */
   cui::DlgInfo *CreateInfo(const std::string &text, const std::string &title) override;
   cui::DlgWarning *CreateWarning(const std::string &text, const std::string &title) override;
   cui::DlgError *CreateError(const std::string &text, const std::string &title) override;
   cui::DlgHint *CreateHint(const std::string &text, const std::string &title) override;
   cui::DlgQuestion *CreateQuestion(const std::string &text,
                                    const std::vector<std::string> &choices, int cancelIndex,
                                    int defaultIndex, const std::string &title) override;
   cui::DlgSQuestion *CreateSQuestion(const std::string &text,
                                      const std::vector<std::string> &choices, int cancelIndex,
                                      int defaultIndex, const std::string &title) override;
   cui::DlgPassword *CreatePassword(const std::string &text) override;
   cui::DlgProgress *CreateProgress(const std::string &text) override;
   cui::DlgTip *CreateTip(const std::string &text, const std::vector<std::string> &choices,
                          int cancelIndex, int defaultIndex) override;
   /* A chooser of the console's own files, opening `startPath` (a folder),
    * with "All Files" selected before the given filters. */
   cui::DlgFileBrowser *CreateFileBrowser(const std::string &title,
                                          const std::vector<cui::DlgFileBrowser::Filter> &filters,
                                          const std::string &startPath) override;
   /* The same chooser with filter `filterIndex` preselected. */
   cui::DlgFileBrowser *CreateHostFileBrowser(
      cui::Host *host, const std::string &title, const std::string &startDir,
      const std::string &fileName, const std::vector<cui::DlgFileBrowser::Filter> &filters,
      int filterIndex) override;

   /* Ties the shown-count to the owner widget; the class that supplies
    * GetParentWindow calls it once, at the end of its constructor. */
   void Attach();
   void AdjustShown(int delta);
   /* Takes `dlg` (not null) under management and shows it if the owner is. */
   void Manage(ManageableDlg *dlg);
   /* Raises a managed dialog while the manager is shown. */
   void Present(ManageableDlg *dlg);
   bool IsManaged(const ManageableDlg *dlg) const;
   int GetDialogCount() const { return (int)mDlgs.size(); }

   /*
    * A completion slot for the model's asynchronous operations: a failure
    * that was not a cancel shows an error dialog with `format`'s "%s"
    * replaced by the error's message; a cancel shows nothing.
    */
   cui::CompletionSlot ErrorSlot(const std::string &format);

protected:
   virtual void OnDialogCountChanged(int delta);
   /* The widget that owns this manager's dialogs. */
   virtual Gtk::Widget *GetParentWindow() = 0;

private:
   struct Entry {
      bool placed;
      ManageableDlg *dlg;
   };
   typedef std::list<Entry>::iterator EntryIter;

   void ShowOrHide(Entry &entry);
   void OnDlgDestroyed(EntryIter entry);
   void OnError(bool cancelled, const cui::Error &error, const std::string &format);

   std::list<Entry> mDlgs;
   int mShownCount;
   sigc::connection mOwnerShown;
   sigc::connection mOwnerHidden;
};

/*
 * Places `window` over `parent`'s toplevel (transient for it, centred on
 * it and, with `copyModal`, as modal as it) when that is a real toplevel
 * window; presents the window in every case.
 */
void SetTransientFor(Gtk::Window &window, Gtk::Widget *parent, bool copyModal);

} // namespace lui
