/*
 * fileEntry.cpp --
 *
 *    The path entry with its Browse button.
 */
#include "lui/fileEntry.h"

#include <glib/gstdio.h>

#include "cui/cui.h"
#include "cui/error.h"
#include "cui/filePath.h"
#include "cui/nullPointerError.h"
#include "lui/dlgFileBrowser.h"
#include "lui/dlgMgr.h"
#include "lui/host.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace lui {

// Keeps a path text and a file chooser in step. A click on Browse splits the text into folder and
// name, has the host build a chooser from them and hands that to the dialog manager; the answer
// writes the chosen path back into the entry. mBrowseDlg is set from the chooser's creation until
// its destroyedSignal, and this is what limits an entry to one chooser.
static const int ENTRY_SPACING = 10;

// A host or manager that is null or not of this library's classes becomes null in the casts. The
// entry still takes text then, but OnBrowse logs and returns.
FileEntry::FileEntry(cui::Host *host, cui::DlgMgr *dlgMgr, const std::string &title, int action)
   : Gtk::HBox(false, ENTRY_SPACING),
     mBrowseDlg(nullptr),
     mTitle(title),
     mAction(action),
     mBrowse(Button::KIND_BROWSE),
     mSelectedFilter(NO_FILTER_SELECTED),
     mHost(dynamic_cast<Host *>(host)),
     mDlgMgr(dynamic_cast<DlgMgr *>(dlgMgr))
{
   mEntry.show();
   pack_start(mEntry, true, true, 0);
   mBrowse.show();
   pack_start(mBrowse, false, false, 0);
   mEntry.signal_changed().connect(sigc::mem_fun(*this, &FileEntry::OnEntryChanged), true);
   mBrowse.signal_clicked().connect(sigc::mem_fun(*this, &FileEntry::OnBrowse), true);
}

FileEntry::~FileEntry()
{
   // The chooser may outlive the entry, so its end must no longer be reported here.
   mBrowseGone.disconnect();
}

void
FileEntry::SetFilters(const std::vector<cui::DlgFileBrowser::Filter> &filters, int selected)
{
   mFilters = filters;
   mSelectedFilter = selected;
}

void
FileEntry::SetPath(const std::string &path)
{
   mEntry.set_text(path);
}

std::string
FileEntry::GetPath() const
{
   return mEntry.get_text();
}

void
FileEntry::OnEntryChanged()
{
   changedSignal.emit();
}

// With start folder "/vms" and text "a/b.ruk", the path becomes "/vms/a/b.ruk", the folder
// "/vms/a" and the name "b.ruk". Both results are preset, so an empty text succeeds with the start
// folder and no name.
bool
FileEntry::GetStartPoint(const std::string &text, std::string &folder, std::string &name)
{
   folder = mStartFolder;
   name.clear();
   if (text.empty()) {
      return true;
   }
   const cui::FilePath *grammar = mHost->GetFilePath();
   try {
      std::string path = text;
      if (grammar->GetType(path) == cui::FilePath::TYPE_RELATIVE) {
         path = grammar->MakeAbsolute(mStartFolder, path);
      }
      folder = grammar->GetParent(path);
      name = grammar->GetBaseName(path);
      return true;
   } catch (const cui::Error &e) {
      /* The user's text must not stop the browse: start afresh. */
      Warning("Unable to parse path information: %s\n", e.what());
      // Reset because folder may already be overwritten when taking the name throws.
      folder = mStartFolder;
      name.clear();
      return false;
   }
}

void
FileEntry::OnBrowse()
{
   if (mHost == nullptr || mDlgMgr == nullptr) {
      Warning("FileEntry: no host or dialog manager to browse with\n");
      return;
   }
   if (mBrowseDlg != nullptr) {
      mDlgMgr->Present(dynamic_cast<ManageableDlg *>(mBrowseDlg));
      return;
   }
   const std::string text = GetPath();
   std::string folder, name;
   const bool parsed = GetStartPoint(text, folder, name);
   cui::DlgFileBrowser *dlg =
      mHost->CreateFileBrowser(mTitle, folder, name, mFilters, mSelectedFilter, mAction);
   if (dlg == nullptr) {
      throw cui::NullPointerError();
   }
   mBrowseGone.disconnect();
   mBrowseDlg = dlg;
   mBrowseGone = dlg->destroyedSignal.connect(sigc::mem_fun(*this, &FileEntry::OnBrowseGone));

   DlgFileBrowser *local = dynamic_cast<DlgFileBrowser *>(dlg);
   if (local != nullptr && (mAction == Gtk::FILE_CHOOSER_ACTION_SAVE ||
                            mAction == Gtk::FILE_CHOOSER_ACTION_CREATE_FOLDER)) {
      // The local chooser ignores the name given to CreateFileBrowser, so it is set here, without
      // its extension; a rejected text gives an empty name.
      local->set_current_name(parsed ? cui::GetBaseName(text, true) : "");
   }
   dlg->answerSignal.connect(sigc::mem_fun(*this, &FileEntry::OnBrowseAnswer));
   ManageableDlg *managed = dynamic_cast<ManageableDlg *>(dlg);
   ASSERT(managed != nullptr);
   mDlgMgr->Manage(managed);
}

void
FileEntry::OnBrowseGone()
{
   mBrowseDlg = nullptr;
}

// Cancelling leaves the text alone; either way the returned DESTROY ends the dialog.
int
FileEntry::OnBrowseAnswer()
{
   if (mBrowseDlg->IsCancelled()) {
      return cui::Dlg::DESTROY;
   }
   const std::string path = mBrowseDlg->GetFileName();
   if (mAction == Gtk::FILE_CHOOSER_ACTION_CREATE_FOLDER &&
       dynamic_cast<DlgFileBrowser *>(mBrowseDlg) != nullptr) {
      /* The chooser made the folder at once; the operation that uses the
       * path makes it when it runs.  Only an empty folder goes. */
      g_rmdir(path.c_str());
   }
   mEntry.set_text(path);
   // Also reports a chosen path equal to the text already there, for which the entry itself
   // signals no change.
   changedSignal.emit();
   return cui::Dlg::DESTROY;
}

} // namespace lui
