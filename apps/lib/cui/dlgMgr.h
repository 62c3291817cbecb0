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

protected:
   ~DlgMgr() = default;
};

} // namespace cui
