/*
 * tipMgr.cpp --
 *
 *    The tip of the day, from the host's tip command into one dialog.
 */

#include "cui/tipMgr.h"

#include <vector>

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/dlgMgr.h"
#include "cui/host.h"
#include "cui/hostCmdOutput.h"
#include "cui/slotCall.h"
#include "vmdbLayout/cmd.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

// Fetches a tip from the host and shows it in a dialog, with the user's preferences holding the
// start-up flag and the last index. ShowTip reads that index and RequestNextTip sends it with the
// locale; the reply passes through OnNextTipDone to OnTipReceived, which stores the new index and
// creates or refills the dialog. The dialog's other button runs ShowTip again, and failures end in
// OnTipError.
const char kTipPrefs[] = "/user/prefState/val/vaze/tip/";
const char kTipArea[] = "util/tip/cmd/##/";
// Must match the position of "Close" in the list CreateDialog builds.
const int kCloseButton = 0;

void
OnNextTipDone(vmdbLayout::rpc::Cmd cmd, const TipMgr::TipSlot &onTip)
{
   RequireCmdOutput(cmd, "index/");
   std::string text = cmd.Out("text/");
   int index = cmd.Out("index/");
   CallSlot(onTip, text, index);
}

} // namespace

TipMgr::TipMgr(const std::string &locale)
   : mLocale(locale)
{
}

TipMgr::TipMgr(const vmdb::Ref<vmdb::Context> &ctx, DlgMgr *dlgMgr, Host *host,
               const std::string &locale)
   : mCtx(ctx->NewChild(9)), mDlgMgr(dlgMgr), mHost(host), mLocale(locale)
{
   mCtx->SetCurrentPath(kTipPrefs);
}

TipMgr &
TipMgr::operator=(const TipMgr &other)
{
   if (this != &other) {
      // Runs only for a different object, so self-assignment leaves an open dialog alone. The
      // context is then shared with the other manager, not a new child.
      CloseDialog();
      mCtx = other.mCtx;
      mDlgMgr = other.mDlgMgr;
      mHost = other.mHost;
      mLocale = other.mLocale;
   }
   return *this;
}

TipMgr::~TipMgr()
{
   CloseDialog();
}

void
TipMgr::CloseDialog()
{
   DlgTip *dlg = mDlg;
   // Cleared before the delete, so a handler run during destruction finds no dialog.
   mDlg = nullptr;
   delete dlg;
}

void
TipMgr::ShowTip(bool force)
{
   if (!mCtx || mHost == nullptr) {
      return;
   }
   int index = 0;
   try {
      if (!force && !(bool)mCtx["startup/"]) {
         return;
      }
      index = mCtx["index/"];
   } catch (const vmdb::Error &e) {
      OnTipError(false, e);
      return;
   }
   RequestNextTip(index, sigc::mem_fun(*this, &TipMgr::OnTipError),
                  sigc::mem_fun(*this, &TipMgr::OnTipReceived));
}

void
TipMgr::RequestNextTip(int index, const CompletionSlot &onError, const TipSlot &onTip)
{
   try {
      vmdbLayout::rpc::Cmd cmd = mHost->NewCmd(kTipArea, "getNextTip");
      cmd.In("index/") = vmdb::Value(index);
      cmd.In("locale/") = vmdb::Value(mLocale);
      cmd->doneSignal.connect(sigc::bind(sigc::ptr_fun(&OnNextTipDone), onTip));
      cmd->errorSignal.connect(MakeErrorSlot(onError));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

void
TipMgr::OnTipReceived(const std::string &text, int index)
{
   // The next request starts from here: if 4 was sent and 5 came back, 5 is sent next.
   mCtx["index/"] = vmdb::Value(index);
   if (mDlg == nullptr) {
      CreateDialog(text);
   } else {
      mDlg->SetText(text);
   }
}

void
TipMgr::OnTipError(bool cancelled, const Error &error)
{
   if (cancelled || mDlgMgr == nullptr) {
      return;
   }
   mDlgMgr->CreateError(Format("Error retrieving the Tip of the Day: %s.", error.what()), "");
}

void
TipMgr::CreateDialog(const std::string &text)
{
   if (mDlgMgr == nullptr) {
      return;
   }
   const std::vector<std::string> buttons = {"Close", "Next Tip"};
   mDlg = mDlgMgr->CreateTip(text, buttons, kCloseButton, kCloseButton);
   if (mDlg == nullptr) {
      return;
   }
   mDlg->SetSuppressed(mCtx["startup/"]);
   mDlg->answerSignal.connect(sigc::mem_fun(*this, &TipMgr::OnDialogChoice));
   mDlg->destroyedSignal.connect(sigc::mem_fun(*this, &TipMgr::OnDialogDestroyed));
}

int
TipMgr::OnDialogChoice()
{
   if (mDlg->GetChoice() == kCloseButton) {
      mCtx["startup/"] = vmdb::Value(mDlg->IsSuppressed());
      return Dlg::DESTROY;
   }
   // Forced, so the start-up flag is not consulted; keeping the dialog lets the reply replace its
   // text.
   ShowTip(true);
   return Dlg::KEEP;
}

void
TipMgr::OnDialogDestroyed()
{
   // Only forgets the pointer, so CloseDialog cannot delete the dialog twice and a later tip
   // creates a new one.
   mDlg = nullptr;
}

} // namespace cui
