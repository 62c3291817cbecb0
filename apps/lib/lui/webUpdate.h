/*
 * webUpdate.h --
 *
 *    The update check on the screen.  An interactive check (the Help menu)
 *    shows a pulsing "Web Update Check" progress dialog with Cancel; a
 *    background check (start-up) shows nothing until it finds a newer
 *    version.  A found version is offered in "Update Available", whose
 *    "_Visit Site" opens the download address in the web browser.  At most
 *    one check runs in the process; it deletes itself when it finishes.
 */
#pragma once

#include <string>

#include "cui/webUpdate.h"
#include "lui/dlgMgr.h"
#include "lui/dlgNoChoice.h"

namespace lui {

class WebUpdate : public cui::WebUpdate
{
public:
   /* Starts a check, or shows the running one's progress (interactive). */
   static void Check(DlgMgr *dlgMgr, int kind, bool interactive);
   /* The running check, or null. */
   static WebUpdate *GetRunning();

   WebUpdate(DlgMgr *dlgMgr, int kind, bool interactive);
   ~WebUpdate() override;

   DlgNoChoice *GetProgressDlg() const { return mProgressDlg; }

private:
   void CreateProgressDlg();
   int OnCancel();
   void OnDone(bool available, const std::string &info, const std::string &message,
               const std::string &address);
   void OnError(bool cancelled, const cui::Error &error);
   void Finish();

   DlgMgr *mDlgMgr;
   bool mCancelled;
   DlgNoChoice *mProgressDlg;
};

} // namespace lui
