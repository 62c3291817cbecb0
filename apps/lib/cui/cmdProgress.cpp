/*
 * cmdProgress.cpp --
 *
 *    Progress dialogs that follow commands.
 */
#include "cui/cmdProgress.h"

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/dlgMgr.h"
#include "cui/nullPointerError.h"
#include "runtimeHooks.h"

namespace cui {

CmdProgress::Entry::Entry(CmdProgress *owner, DlgProgress *dlg,
                          const vmdbLayout::rpc::Cmd &cmd)
   : owner(owner), dlg(dlg), cmd(cmd)
{
}

void
CmdProgress::Entry::OnDlgClosed()
{
   // The entry outlives its dialog: the command still runs, so the entry stays listed until
   // OnCmdFinished, and OnCmdProgress sees the null pointer and does nothing.
   dlg = nullptr;
   closedCnx.disconnect();
}

/* Cancel is a request: the dialog stays, unresponsive, until the command
 * reports how it ended. */
int
CmdProgress::Entry::OnDlgAnswered()
{
   // A cancel request that fails leaves the dialog responsive (KEEP), so the user can press Cancel
   // again.
   try {
      cmd->Cancel();
   } catch (const vmdb::Error &e) {
      Log("cui::CmdProgress: cannot cancel %s: %s\n", cmd->GetPath().c_str(), e.what());
      return Dlg::KEEP;
   }
   return Dlg::KEEP_DISABLED;
}

CmdProgress::CmdProgress(DlgMgr *dlgMgr)
   : mDlgMgr(dlgMgr)
{
}

CmdProgress::~CmdProgress() = default;

void
CmdProgress::SetDlgMgr(DlgMgr *dlgMgr)
{
   mDlgMgr = dlgMgr;
}

void
CmdProgress::Track(vmdbLayout::rpc::Cmd &cmd, const std::string &text)
{
   DlgProgress *dlg = mDlgMgr ? mDlgMgr->CreateProgress(text) : nullptr;
   if (!dlg) {
      throw NullPointerError();
   }
   // The entry must be built in place in a list: the slots below bind its address and Forget looks
   // it up by address, so it may not move when other commands are added or removed.
   mEntries.emplace_back(this, dlg, cmd);
   Entry &entry = mEntries.back();
   entry.closedCnx = dlg->destroyedSignal.connect(sigc::mem_fun(entry, &Entry::OnDlgClosed));
   // Cancel starts disabled; only a progress report, through OnCmdProgress, can enable it.
   dlg->SetCancellable(false);
   dlg->answerSignal.connect(sigc::mem_fun(entry, &Entry::OnDlgAnswered));
   cmd->progressSignal.connect(sigc::mem_fun(entry, &Entry::OnCmdProgress));
   cmd->doneSignal.connect(sigc::hide(sigc::mem_fun(entry, &Entry::OnCmdFinished)));
   cmd->errorSignal.connect(sigc::hide(sigc::mem_fun(entry, &Entry::OnCmdFinished)));
}

void
CmdProgress::Entry::OnCmdProgress(vmdbLayout::rpc::Cmd cmd, int percent)
{
   if (!dlg) {
      return;
   }
   dlg->SetProgress(percent);
   // If the query throws, this stays false and Cancel is disabled until a later report can read
   // the answer.
   bool cancellable = false;
   try {
      cancellable = cmd->CanCancel();
   } catch (const vmdb::Error &e) {
      Log("cui::CmdProgress: cannot read whether %s may be cancelled: %s\n",
          cmd->GetPath().c_str(), e.what());
   }
   dlg->SetCancellable(cancellable);
}

void
CmdProgress::Entry::OnCmdFinished()
{
   if (dlg) {
      delete dlg;   // its destroyed signal clears the pointer
   }
   owner->Forget(this);   // last use of this entry
}

void
CmdProgress::Forget(Entry *entry)
{
   // Matches by address, not by command. Erasing destroys the entry, which disconnects its
   // handlers and invalidates the iterator, hence the immediate break.
   for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
      if (&*it == entry) {
         mEntries.erase(it);
         break;
      }
   }
}

} // namespace cui
