/*
 * Asks a two-way question through a dialog and turns the result into one of two signals. Run
 * either emits the first choice at once, when the stored hint is hidden, or opens a dialog and
 * returns; the answer and destruction slots then carry the flow on. The object lives by reference
 * count: the hidden path or OnDialogDestroyed drops the reference Run took over, while
 * SuppressHint holds one more until its request ends.
 */
#include "cui/confirm.h"

#include <sigc++/functors/mem_fun.h>

#include "cui/cui.h"
#include "cui/cuiAssert.h"
#include "cui/dlgMgr.h"
#include "cui/stateReq.h"

namespace cui {

static const char kUnit[] = CUI_UNIT("confirm");
static const char kHintsState[] = "/user/hintsState/";
static const char kHints[] = "/user/hintsState/val/hint/#";

const ChoiceList OkCancelChoices = {"OK", "Cancel"};
const ChoiceList YesNoChoices = {"Yes", "No"};

ChoiceList
MakeChoiceList(const std::string &first, const std::string &second)
{
   return ChoiceList{first, second};
}

Confirm::Confirm(const std::string &hintKey, DlgMgr *dlgMgr, const std::string &message,
                 const ChoiceList &choices, int defaultChoice)
   : mCtx(NewVmdbCtx()),
     mDlgMgr(dlgMgr),
     mHintKey(hintKey),
     mMessage(message),
     mChoices(choices),
     mDefaultChoice(defaultChoice),
     mAnswered(false),
     mChoice(-1),
     mDlg(nullptr)
{
   CUI_ASSERT(kUnit, mChoices.size() == 2 && mDefaultChoice <= 1);
}

Confirm::~Confirm()
{
   destroyedSignal.emit();
   destroyedSignal.clear();
}

std::string
Confirm::FindHint()
{
   // The first element whose id equals the key wins; an empty result means that the key has no
   // record yet.
   for (vmdb::ChildIter it = mCtx[kHints].Children(); it; ++it) {
      if (mCtx[*it + "id/"] == mHintKey) {
         return mCtx->GetAbsPath(*it);
      }
   }
   return std::string();
}

bool
Confirm::IsHintHidden()
{
   if ((bool)mCtx["/user/hintsState/val/hideAll/"]) {
      return true;
   }
   // A key without a record counts as visible, so a question is asked until someone suppresses it.
   std::string hint = FindHint();
   return !hint.empty() && !(bool)mCtx[hint + "enabled/"];
}

void
Confirm::Run()
{
   CUI_ASSERT(kUnit, mDlg == nullptr);
   CUI_ASSERT(kUnit, !mAnswered);

   if (!mHintKey.empty() && IsHintHidden()) {
      firstChoiceSignal.emit();
      // This may delete the object, so nothing may touch a member afterwards.
      DecRef();
      return;
   }
   const int cancelIndex = 1;
   Dlg *dlg;
   if (mHintKey.empty()) {
      DlgQuestion *q = mDlgMgr->CreateQuestion(mMessage, mChoices, cancelIndex, mDefaultChoice, "");
      mDlg = q;
      dlg = q;
      q->answerSignal.connect(sigc::mem_fun(*this, &Confirm::OnAnswer));
   } else {
      DlgSQuestion *q =
         mDlgMgr->CreateSQuestion(mMessage, mChoices, cancelIndex, mDefaultChoice, "");
      mDlg = q;
      dlg = q;
      q->answerSignal.connect(sigc::mem_fun(*this, &Confirm::OnSuppressibleAnswer));
   }
   dlg->destroyedSignal.connect(sigc::mem_fun(*this, &Confirm::OnDialogDestroyed));
}

int
Confirm::OnAnswer()
{
   CUI_ASSERT(kUnit, mDlg != nullptr);
   // Set before the signals run: if a slot closes the dialog, OnDialogDestroyed must not emit the
   // second choice as well.
   mAnswered = true;
   mChoice = mDlg->GetChoice();
   if (mChoice == 0) {
      firstChoiceSignal.emit();
   } else if (mChoice == 1) {
      secondChoiceSignal.emit();
   } else {
      CUI_NOT_IMPLEMENTED(kUnit);
   }
   return Dlg::DESTROY;
}

int
Confirm::OnSuppressibleAnswer()
{
   /* The dialog may be read only now, while it is active. */
   DlgSuppress *box = dynamic_cast<DlgSuppress *>(mDlg);
   bool suppressed = box != nullptr && box->IsSuppressed();
   int result = OnAnswer();
   // A tick given with the second choice is not stored, because a hidden hint answers itself with
   // the first.
   if (mChoice == 0 && suppressed) {
      SuppressHint();
   }
   return result;
}

void
Confirm::SuppressHint()
{
   IncRef();   // held until the request ends
   try {
      vmdbLayout::rpc::Req req = NewStateReq(kHintsState);
      std::string hint = FindHint();
      if (!hint.empty()) {
         // FindHint gives an absolute path, while the request is indexed from kHintsState. sizeof
         // counts the terminating null, so 18 - 1 = 17 characters go:
         // "/user/hintsState/val/hint/#3/" becomes "val/hint/#3/".
         req[hint.substr(sizeof kHintsState - 1) + "enabled/"] = false;
      } else {
         std::string element = req["val/hint/#"].NewArrayIndex();
         req[element + "id/"] = mHintKey;
         req[element + "enabled/"] = false;
      }
      req->doneSignal.connect(sigc::mem_fun(*this, &Confirm::OnSuppressDone));
      req->errorSignal.connect(sigc::mem_fun(*this, &Confirm::OnSuppressError));
      req->Submit();
   } catch (const vmdb::Error &e) {
      // A failure while building or submitting takes the same route as a failed request, so the
      // extra reference is dropped here too.
      OnSuppressError(e);
   }
}

void
Confirm::OnSuppressDone()
{
   DecRef();
}

void
Confirm::OnSuppressError(const Error &error)
{
   mDlgMgr->CreateError(Format("Unable to suppress future displays of the dialog: %s",
                               error.what()),
                        "");
   DecRef();
}

void
Confirm::OnDialogDestroyed()
{
   // Cleared before the signal, so that a slot calling DeleteDialog does not delete the dialog a
   // second time.
   mDlg = nullptr;
   if (!mAnswered) {
      mAnswered = true;
      secondChoiceSignal.emit();
   }
   DecRef();
}

void
Confirm::DeleteDialog()
{
   if (mDlg != nullptr) {
      // The dialog's destructor runs OnDialogDestroyed before delete returns; that may release the
      // last reference, so no member is used after this.
      delete static_cast<Dlg *>(mDlg);
   }
}

} // namespace cui
