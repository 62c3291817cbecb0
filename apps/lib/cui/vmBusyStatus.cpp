/*
 * vmBusyStatus.cpp --
 *
 *    cui::VM's busy status: while the machine runs a long operation its
 *    root "status/" reads "busy", with a text, a percentage and whether the
 *    operation may be cancelled under "status/busy/".  Every console that
 *    watches the machine shows it as one progress dialog, refreshed on each
 *    change and deleted when the machine is no longer busy.
 *
 *    Cancel is written through a transaction on `statusCtx` that has read
 *    "status/" when the dialog was last refreshed: if the operation ended
 *    in between, the commit fails with stale data and nothing is written,
 *    so a late Cancel never reaches the next operation.  The transaction
 *    lives on its own context so that it never mixes with what the other
 *    members do through `ctx`.
 */

#include "cui/vm.h"

#include <exception>

#include <sigc++/functors/mem_fun.h>

#include "cui/dlgMgr.h"
#include "runtimeHooks.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kNotCancelled[] = "@&!*@*@(msg.cui.VM.ProgressReplied.notCancelled)The operation "
                             "completed before you cancelled it.";
const char kReplyFailed[] =
   "@&!*@*@(msg.cui.ProgressReplied.failed)Failed to reply to the progress dialog: %s";

} // namespace

void
VM::StartWatching()
{
   vmMsgMgr.Start();
   duzMsgMgr.Start();
   ctx->RegisterCallback("status/", sigc::slot<void>(sigc::mem_fun(*this, &VM::OnStatusChanged)),
                         true);
   OnStatusChanged();
}

void
VM::OnStatusChanged()
{
   try {
      if (!IsOpPending(OpBusy)) {
         delete progressDlg;   // its destroyed signal forgets it
         progressDlg = nullptr;
         return;
      }
      if (progressDlg == nullptr) {
         /* A peer's status without its text still shows, with none. */
         std::string text = ctx["status/busy/text/"];
         if (text.empty()) {
            Log("VM::OnStatusChanged: busy status of %s has no text\n", vmdbPath.c_str());
         }
         progressDlg = dlgMgr->CreateProgress(text);
         progressDlg->destroyedSignal.connect(sigc::mem_fun(*this, &VM::OnProgressDlgClosed));
         progressDlg->answerSignal.connect(sigc::mem_fun(*this, &VM::OnProgressReply));
         statusCtx->BeginTransaction();
         busyStatusChanged.emit();
      } else {
         progressDlg->SetText(ctx["status/busy/text/"]);
      }
      /* Re-read "status/" in a fresh transaction: a later Cancel commits
       * only if the operation seen now is still the one running. */
      statusCtx->EndTransaction(false);
      statusCtx->BeginTransaction();
      std::string seen = statusCtx["status/"];
      (void)seen;
      progressDlg->SetCancellable(ctx["status/busy/allowCancel/"]);
      unsigned int percent = ctx["status/busy/progress/"];
      progressDlg->SetProgress(percent);
   } catch (const std::exception &e) {
      Log("VM::OnStatusChanged: error updating status: %s.\n", e.what());
   }
}

void
VM::OnProgressDlgClosed()
{
   progressDlg = nullptr;
   statusCtx->EndTransaction(false);
}

int
VM::OnProgressReply()
{
   try {
      statusCtx["status/busy/cancel/"] = true;
      statusCtx->EndTransaction(true);
      return Dlg::KEEP_DISABLED;
   } catch (const vmdb::Error &e) {
      /* A failed commit leaves no transaction open. */
      statusCtx->EndTransaction(false);
      if (e.GetCode() == VMDB_E_STALE) {
         dlgMgr->CreateWarning(GetLocalizedMsg(kNotCancelled), "");
         return Dlg::KEEP_DISABLED;
      }
      dlgMgr->CreateError(Format(GetLocalizedMsg(kReplyFailed).c_str(), e.what()), "");
      return Dlg::DESTROY;
   }
}

} // namespace cui
