/*
 * browser.h --
 *
 *    Help pages and web links, opened in a desktop browser started as a
 *    separate process.  The browser is chosen once per process (desktop
 *    session, the user's "pref.webBrowser", or the first known browser on
 *    the search path).  The browser is started from an argument vector,
 *    never through a shell: a location reaches it as exactly one argument
 *    whatever it holds.  The started browser gets the user's own library
 *    and toolkit environment back (the "TAMRIC_" copies of eight
 *    variables).  Failures are shown through the given dialog manager.
 */
#pragma once

#include <string>

#include "cui/dlgMgr.h"
#include "cui/host.h"

namespace lui {

/* Opens help page `page` for `host`'s edition; both must be given. */
void ShowHelp(cui::Host *host, cui::DlgMgr *dlgMgr, const std::string &page);
/* Opens a file below the installation's library directory. */
void OpenInstalledFile(cui::DlgMgr *dlgMgr, const std::string &relativePath,
                       bool useHelpBrowser);
void OpenURL(cui::DlgMgr *dlgMgr, const std::string &url, bool useHelpBrowser);

/* The names the application shell uses for the last two. */
inline void
OpenUrl(cui::DlgMgr *dlgMgr, const std::string &url, bool useHelpBrowser)
{
   OpenURL(dlgMgr, url, useHelpBrowser);
}

inline void
OpenLocalDoc(cui::DlgMgr *dlgMgr, const std::string &relativePath, bool useHelpBrowser)
{
   OpenInstalledFile(dlgMgr, relativePath, useHelpBrowser);
}

/* Steps of OpenURL, public for the preferences dialog and the tests. */
void ChooseBrowser();
/* Run in the started browser before it executes. */
void RestoreChildEnvironment();
/* Forgets the choice, so the next OpenURL chooses again (after the user
 * changed the browser preference). */
void ForgetBrowser();
/* The chosen browser and help browser commands (empty before a choice). */
std::string GetChosenBrowser();
std::string GetChosenHelpBrowser();

} // namespace lui
