/*
 * dlgMgr.cpp --
 *
 *    The dialog factory of the toolkit and the management of the dialogs
 *    it creates.
 */
#include "lui/dlgMgr.h"

#include <sigc++/adaptors/bind.h>

#include "lui/dlgError.h"
#include "lui/dlgFileBrowser.h"
#include "lui/dlgHint.h"
#include "lui/dlgInfo.h"
#include "lui/dlgPassword.h"
#include "lui/dlgProgress.h"
#include "lui/dlgQuestion.h"
#include "lui/dlgSQuestion.h"
#include "lui/dlgTip.h"
#include "lui/dlgWarning.h"
#include "lui/manageableDlg.h"
#include "panic.h"

namespace lui {

// Each Create method passes its new dialog through Adopt to Manage, which shows or hides it by the
// shown-count, lists it in mDlgs and hooks its destroyed signal, so a dialog that goes away drops
// its own entry. The methods share the shown-count: AdjustShown changes it and applies the result
// to the whole list through ShowOrHide. Until Attach has run, the count does not follow the owner
// widget.
static std::vector<Glib::ustring>
ToUstrings(const std::vector<std::string> &texts)
{
   // Order and length are kept, so the cancel and default indices still point at the same choices.
   return std::vector<Glib::ustring>(texts.begin(), texts.end());
}

DlgMgr::DlgMgr()
   : mShownCount(0)
{
}

DlgMgr::~DlgMgr()
{
   // Disconnected first, so that an owner shown or hidden during the deletions below no longer
   // reaches AdjustShown.
   mOwnerShown.disconnect();
   mOwnerHidden.disconnect();
   /* Each deletion removes its own entry through the destroyed signal. */
   while (!mDlgs.empty()) {
      // The loop ends because OnDlgDestroyed erases the front entry. In this destructor
      // OnDialogCountChanged resolves to the base version, not to a derived class's.
      delete mDlgs.front().dlg;
   }
}

/*
 * Takes a new dialog under management and hands back its model side; a
 * dialog whose construction throws has already been released.
 */
template <class Model, class Toolkit>
static Model *
Adopt(DlgMgr *mgr, Toolkit *dlg)
{
   mgr->Manage(dlg);
   return dlg;
}

cui::DlgInfo *
DlgMgr::CreateInfo(const std::string &text, const std::string &)
{
   return Adopt<cui::DlgInfo>(this, new lui::DlgInfo(text));
}

cui::DlgWarning *
DlgMgr::CreateWarning(const std::string &text, const std::string &)
{
   return Adopt<cui::DlgWarning>(this, new lui::DlgWarning(text));
}

cui::DlgError *
DlgMgr::CreateError(const std::string &text, const std::string &)
{
   return Adopt<cui::DlgError>(this, new lui::DlgError(text));
}

cui::DlgHint *
DlgMgr::CreateHint(const std::string &text, const std::string &)
{
   return Adopt<cui::DlgHint>(this, new lui::DlgHint(text));
}

cui::DlgQuestion *
DlgMgr::CreateQuestion(const std::string &text, const std::vector<std::string> &choices,
                       int cancelIndex, int defaultIndex, const std::string &)
{
   return Adopt<cui::DlgQuestion>(
      this, new lui::DlgQuestion(text, ToUstrings(choices), cancelIndex, defaultIndex));
}

cui::DlgSQuestion *
DlgMgr::CreateSQuestion(const std::string &text, const std::vector<std::string> &choices,
                        int cancelIndex, int defaultIndex, const std::string &)
{
   return Adopt<cui::DlgSQuestion>(
      this, new lui::DlgSQuestion(text, ToUstrings(choices), cancelIndex, defaultIndex));
}

cui::DlgPassword *
DlgMgr::CreatePassword(const std::string &text)
{
   return Adopt<cui::DlgPassword>(this, new lui::DlgPassword(text));
}

cui::DlgProgress *
DlgMgr::CreateProgress(const std::string &text)
{
   return Adopt<cui::DlgProgress>(this, new lui::DlgProgress(text));
}

cui::DlgTip *
DlgMgr::CreateTip(const std::string &text, const std::vector<std::string> &choices,
                  int cancelIndex, int defaultIndex)
{
   return Adopt<cui::DlgTip>(
      this, new lui::DlgTip(text, ToUstrings(choices), cancelIndex, defaultIndex));
}

cui::DlgFileBrowser *
DlgMgr::CreateFileBrowser(const std::string &title,
                          const std::vector<cui::DlgFileBrowser::Filter> &filters,
                          const std::string &startPath)
{
   lui::DlgFileBrowser *dlg = lui::DlgFileBrowser::CreateLocal(
      title, startPath, filters, NO_FILTER_SELECTED, Gtk::FILE_CHOOSER_ACTION_OPEN);
   return Adopt<cui::DlgFileBrowser>(this, dlg);
}

/* The console's own chooser, as for every browser of this manager; the
 * host's name for the file is for browsers of remote files. */
cui::DlgFileBrowser *
DlgMgr::CreateHostFileBrowser(cui::Host *, const std::string &title, const std::string &startDir,
                              const std::string &,
                              const std::vector<cui::DlgFileBrowser::Filter> &filters,
                              int filterIndex)
{
   lui::DlgFileBrowser *dlg = lui::DlgFileBrowser::CreateLocal(
      title, startDir, filters, filterIndex, Gtk::FILE_CHOOSER_ACTION_OPEN);
   return Adopt<cui::DlgFileBrowser>(this, dlg);
}

void
DlgMgr::Attach()
{
   Gtk::Widget *owner = GetParentWindow();
   ASSERT(owner != nullptr);
   // An owner already visible emits no new show signal, so it is counted here; a second Attach
   // would count it twice.
   AdjustShown(owner->get_visible() ? 1 : 0);
   sigc::slot<void, int> adjust = sigc::mem_fun(*this, &DlgMgr::AdjustShown);
   mOwnerShown = owner->signal_show().connect(sigc::bind(adjust, 1), true);
   mOwnerHidden = owner->signal_hide().connect(sigc::bind(adjust, -1), true);
}

// At count 1 the owner's hide gives 0 and hides the dialogs; a further -1 gives -1, and then it
// takes two increments to show them again.
void
DlgMgr::AdjustShown(int delta)
{
   mShownCount += delta;
   for (Entry &entry : mDlgs) {
      ShowOrHide(entry);
   }
}

// A dialog managed while the count is below 1 keeps placed false, so its sizing and placing wait
// until it is first shown.
void
DlgMgr::ShowOrHide(Entry &entry)
{
   Gtk::Window *window = entry.dlg->GetWindow();
   if (mShownCount < 1) {
      window->hide();
   } else if (!entry.placed) {
      // Runs before the placing, so a dialog that sizes itself here, as DlgText does, is centred
      // with that size. SetTransientFor presents the window, so no show call is needed.
      entry.dlg->OnFirstShow();
      SetTransientFor(*window, GetParentWindow(), true);
      entry.placed = true;
   } else {
      window->show();
   }
}

void
DlgMgr::Manage(ManageableDlg *dlg)
{
   ASSERT(dlg != nullptr);
   Entry entry = {false, dlg};
   // Done before the insert, so the copy stored in the list carries the updated placed flag.
   ShowOrHide(entry);
   EntryIter it = mDlgs.insert(mDlgs.end(), entry);
   // A std::list iterator stays valid while other entries come and go, so it can serve as the
   // handle for removing this one.
   dlg->destroyedSignal.connect(sigc::bind(sigc::mem_fun(*this, &DlgMgr::OnDlgDestroyed), it));
   OnDialogCountChanged(1);
}

// The dialog is already being destroyed, so only its entry is dropped. The hook follows the erase,
// so an override sees the new GetDialogCount.
void
DlgMgr::OnDlgDestroyed(EntryIter entry)
{
   mDlgs.erase(entry);
   OnDialogCountChanged(-1);
}

bool
DlgMgr::IsManaged(const ManageableDlg *dlg) const
{
   for (const Entry &entry : mDlgs) {
      if (entry.dlg == dlg) {
         return true;
      }
   }
   return false;
}

void
DlgMgr::Present(ManageableDlg *dlg)
{
   ASSERT(IsManaged(dlg));
   // present() would show a hidden window, so the call does nothing while the count is below 1.
   if (mShownCount < 1) {
      return;
   }
   dlg->GetWindow()->present();
}

void
DlgMgr::OnDialogCountChanged(int)
{
}

cui::CompletionSlot
DlgMgr::ErrorSlot(const std::string &format)
{
   // bind keeps its own copy of format and passes it as OnError's last argument.
   return sigc::bind(sigc::mem_fun(*this, &DlgMgr::OnError), format);
}

void
DlgMgr::OnError(bool cancelled, const cui::Error &error, const std::string &format)
{
   if (cancelled) {
      return;   // the user asked for it: nothing to tell
   }
   // With format "Cannot start: %s" and the message "disk full", the text is "Cannot start: disk
   // full".
   CreateError(cui::Format(format.c_str(), error.what()), "");
}

void
SetTransientFor(Gtk::Window &window, Gtk::Widget *parent, bool copyModal)
{
   if (parent != nullptr) {
      Gtk::Window *top = dynamic_cast<Gtk::Window *>(parent->get_toplevel());
      // get_toplevel returns the topmost ancestor even if that is no toplevel window, as for a
      // widget not yet placed in one.
      if (top != nullptr && top->get_is_toplevel()) {
         if (copyModal) {
            window.set_modal(top->get_modal());
         }
         window.set_transient_for(*top);
         window.set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
      }
   }
   window.present();
}

} // namespace lui
