/*
 * cmdProgress.h --
 *
 *    cui::CmdProgress shows a progress dialog for each command its owner
 *    hands to it, for as long as the command runs: the bar follows the
 *    command's progress reports, Cancel is enabled only while the command
 *    allows cancelling and turns into a cancel request, and the dialog goes
 *    when the command is done or has failed.  Results and errors stay with
 *    the handlers the caller connects to the command itself, before Track,
 *    so the caller sees them while the dialog is still up.
 *
 *    Every handler Track connects dies with the tracker: a tracker that is
 *    destroyed leaves open dialogs with their dialog manager, no longer
 *    updated.  Main thread only.
 */
#pragma once

#include <list>
#include <string>

#include <sigc++/connection.h>
#include <sigc++/trackable.h>

#include "vmdbLayout/cmd.h"

namespace cui {

class DlgMgr;
class DlgProgress;

class CmdProgress : public sigc::trackable
{
public:
   explicit CmdProgress(DlgMgr *dlgMgr = nullptr);
   ~CmdProgress();
   CmdProgress(const CmdProgress &) = delete;
   CmdProgress &operator=(const CmdProgress &) = delete;

   /* Dialogs already open stay with the manager that made them. */
   void SetDlgMgr(DlgMgr *dlgMgr);

   /*
    * Opens a progress dialog with `text` for `cmd`, which the caller
    * invokes afterwards.  Without a dialog manager, or when it gives no
    * dialog, throws cui::NullPointerError with nothing connected.
    */
   void Track(vmdbLayout::rpc::Cmd &cmd, const std::string &text);

   /* Commands whose dialog or completion is still pending. */
   size_t GetTrackedCount() const { return mEntries.size(); }

private:
   /* One tracked command.  Its handlers are its own members, so they go
    * with it: when the command finishes or the tracker goes. */
   struct Entry : public sigc::trackable {
      Entry(CmdProgress *owner, DlgProgress *dlg, const vmdbLayout::rpc::Cmd &cmd);

      void OnDlgClosed();
      int OnDlgAnswered();
      void OnCmdProgress(vmdbLayout::rpc::Cmd cmd, int percent);
      void OnCmdFinished();

      CmdProgress *owner;
      DlgProgress *dlg;   // null once the dialog has gone away
      vmdbLayout::rpc::Cmd cmd;
      sigc::connection closedCnx;
   };

   void Forget(Entry *entry);

   DlgMgr *mDlgMgr;
   std::list<Entry> mEntries;
};

} // namespace cui
