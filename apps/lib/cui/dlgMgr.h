/*
 * dlgMgr.h --
 *
 *    cui::DlgMgr: the abstract dialog factory through which the model asks
 *    and tells the user things.  Each operation creates a dialog of its
 *    kind, hands it to the toolkit's dialog management (which shows it and
 *    deletes it when the disposition or the owner says so) and returns it;
 *    the caller keeps the pointer only until the dialog's destroyed signal.
 *    A cancel or default index below 0 means none.  The message and
 *    question operations take the window's title last (empty: the
 *    toolkit's own).
 */
#pragma once

#include <string>
#include <vector>

#include "cui/dlgFileBrowser.h"
#include "cui/dlgKinds.h"

namespace cui {

class Host;

class DlgMgr
{
public:
   virtual DlgInfo *CreateInfo(const std::string &text, const std::string &title) = 0;
   virtual DlgWarning *CreateWarning(const std::string &text, const std::string &title) = 0;
   virtual DlgError *CreateError(const std::string &text, const std::string &title) = 0;
   virtual DlgHint *CreateHint(const std::string &text, const std::string &title) = 0;
   virtual DlgQuestion *CreateQuestion(const std::string &text,
                                       const std::vector<std::string> &choices,
                                       int cancelIndex, int defaultIndex,
                                       const std::string &title) = 0;
   virtual DlgSQuestion *CreateSQuestion(const std::string &text,
                                         const std::vector<std::string> &choices,
                                         int cancelIndex, int defaultIndex,
                                         const std::string &title) = 0;
   virtual DlgPassword *CreatePassword(const std::string &text) = 0;
   virtual DlgProgress *CreateProgress(const std::string &text) = 0;
   virtual DlgTip *CreateTip(const std::string &text, const std::vector<std::string> &choices,
                             int cancelIndex, int defaultIndex) = 0;
   virtual DlgFileBrowser *CreateFileBrowser(const std::string &title,
                                             const std::vector<DlgFileBrowser::Filter> &filters,
                                             const std::string &startPath) = 0;
   /*
    * A browser for opening an existing file on `host`, in `startDir`, with
    * `fileName` proposed and filter `filterIndex` preselected (-1: the
    * browser's own all-files filter).  A toolkit that cannot browse another
    * host or preselect shows the plain browser.
    */
   virtual DlgFileBrowser *CreateHostFileBrowser(Host *host, const std::string &title,
                                                 const std::string &startDir,
                                                 const std::string &fileName,
                                                 const std::vector<DlgFileBrowser::Filter> &filters,
                                                 int filterIndex)
   {
      (void)host;
      (void)fileName;
      (void)filterIndex;
      return CreateFileBrowser(title, filters, startDir);
   }

protected:
   ~DlgMgr() = default;
};

} // namespace cui
