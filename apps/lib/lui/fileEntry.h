/*
 * fileEntry.h --
 *
 *    lui::FileEntry: a path entry with a "B_rowse..." button that opens
 *    the host's chooser, placed from the entry's text (its folder, and in
 *    save and create-folder modes its name without extension), and writes
 *    the chosen path back.  A relative text is taken below the start
 *    folder; an empty one opens the start folder.  A text the host's path
 *    grammar rejects is logged and the chooser opens in the start folder
 *    with no name.  At most one chooser per entry: Browse again brings it
 *    to the front.  Every change of the text emits changedSignal; a chosen
 *    path emits it once more.
 */
#pragma once

#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <sigc++/signal.h>

#include "cui/dlgFileBrowser.h"
#include "lui/button.h"

namespace cui {
class DlgMgr;
class Host;
}

namespace lui {

class DlgMgr;
class Host;

class FileEntry : public Gtk::HBox
{
public:
   /* `action` is one of the toolkit's file chooser actions. */
   FileEntry(cui::Host *host, cui::DlgMgr *dlgMgr, const std::string &title, int action);
   ~FileEntry() override;

   void SetTitle(const std::string &title) { mTitle = title; }
   void SetAction(int action) { mAction = action; }
   void SetStartFolder(const std::string &folder) { mStartFolder = folder; }
   /* -1 selects "All Files". */
   void SetFilters(const std::vector<cui::DlgFileBrowser::Filter> &filters, int selected);
   void SetPath(const std::string &path);
   std::string GetPath() const;

   Gtk::Entry &GetEntry() { return mEntry; }
   Gtk::Button &GetBrowseButton() { return mBrowse; }
   /* The open chooser, or null. */
   cui::DlgFileBrowser *GetBrowseDialog() const { return mBrowseDlg; }

   sigc::signal<void> changedSignal;

private:
   void OnEntryChanged();
   void OnBrowse();
   int OnBrowseAnswer();
   void OnBrowseGone();
   /* Where the chooser opens and the file it names, from the text; false
    * (start folder, no name) when the host's grammar rejects the text. */
   bool GetStartPoint(const std::string &text, std::string &folder, std::string &name);

   cui::DlgFileBrowser *mBrowseDlg;
   sigc::connection mBrowseGone;
   std::string mTitle;
   std::string mStartFolder;
   int mAction;
   Button mBrowse;
   Gtk::Entry mEntry;
   std::vector<cui::DlgFileBrowser::Filter> mFilters;
   int mSelectedFilter;
   Host *mHost;
   DlgMgr *mDlgMgr;
};

} // namespace lui
