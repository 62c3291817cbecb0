/*
 * msg.cpp --
 *
 *    Machine messages shown as dialogs and their answers written back.
 */
#include "cui/msg.h"

#include <stdlib.h>

#include <sigc++/functors/mem_fun.h>

#include "cui/cui.h"
#include "cui/dlgMgr.h"
#include "cui/nullPointerError.h"
#include "runtimeHooks.h"
#include "vmdbxx/childIter.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

// Shows a message event as a dialog and writes the chosen button's index back. Post watches the
// choice node, lets the subclass's Show build the dialog from the event's nodes, and connects the
// dialog's signals. An answer runs OnDlgReplied, which writes what GetReply returns inside a
// transaction. The resulting change of the choice node, from this client or another, reaches
// OnChoiceChanged, which deletes the dialog, and the dialog's destroyed signal then deletes the
// message.
const char kChoice[] = "input/choice/";
const char kSuppress[] = "input/suppress/";
// OnDlgReplied throws this code itself when it finds an answer in place, and treats any database
// error carrying it the same way.
const int kStaleData = -20;
/* Custom buttons looked at, at most: a dialog has a handful. */
const unsigned kMaxCustomChoices = 64;

/* An integer node; -1 when it holds no integer. */
int
ReadIndex(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path)
{
   std::string text = ctx->Get(path);
   char *end = nullptr;
   long v = strtol(text.c_str(), &end, 10);
   // Empty text, trailing characters ("12x") and values outside -1 to 1000 all give -1. The range
   // is checked on the long, before it is narrowed to int.
   if (text.empty() || *end != '\0' || v < -1 || v > 1000) {
      return -1;
   }
   return int(v);
}

} // namespace

Msg::Msg(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path, DlgMgr *dlgMgr)
   : mCtx(ctx->NewChild(9)), mDlgMgr(dlgMgr)
{
   if (path.empty() || path[0] != '/') {
      throw Error("A message path must be absolute: " + path);
   }
   // Relative paths such as "text/" resolve against this. It is set on the child context, not on
   // the one passed in.
   mCtx->SetCurrentPath(path);
}

Msg::~Msg() = default;

void
Msg::LogProtocol(const std::string &what)
{
   Log("cui::Msg: %s: %s\n", mCtx->GetCurrentPath().c_str(), what.c_str());
}

std::string
Msg::ReadText()
{
   std::string text = mCtx->Get("text/");
   if (text.empty()) {
      LogProtocol("the message has no text");
   }
   return text;
}

void
Msg::CheckFixedButtons(const char *choiceType, int cancelChoice, int defaultChoice)
{
   std::string type = mCtx->Get("choiceType/");
   int cancel = ReadIndex(mCtx, "cancelChoice/");
   int def = ReadIndex(mCtx, "defaultChoice/");
   // A mismatch is only logged; the caller still shows its fixed buttons. A missing index reads as
   // -1 and so counts as a mismatch.
   if (type != choiceType || cancel != cancelChoice || def != defaultChoice) {
      LogProtocol(Format("buttons %s, cancel %d, default %d shown as %s, %d, %d",
                         type.c_str(), cancel, def, choiceType, cancelChoice, defaultChoice));
   }
}

// The message must be allocated with new, and the caller must not touch it after this call, since
// it may be deleted already.
void
Msg::Post()
{
   try {
      // Registered before the first read, so an answer arriving in between is not missed. Until
      // Show has set mDlg the callback does nothing.
      mCtx->RegisterCallback(kChoice, sigc::mem_fun(*this, &Msg::OnChoiceChanged), false);
      if (!std::string(mCtx->Get(kChoice)).empty()) {
         delete this;   // answered before this client saw it
         return;
      }
      if (!mDlgMgr) {
         throw NullPointerError();
      }
      Show();
      if (!mDlg) {
         throw NullPointerError();
      }
   } catch (...) {
      delete this;
      throw;
   }
   // From here on the dialog's destruction ends the message's life.
   mDlg->answerSignal.connect(sigc::mem_fun(*this, &Msg::OnDlgReplied));
   mDlg->destroyedSignal.connect(sigc::mem_fun(*this, &Msg::OnDlgDestroyed));
}

void
Msg::OnChoiceChanged()
{
   if (mDlg && !std::string(mCtx->Get(kChoice)).empty()) {
      delete mDlg;   // its destroyed signal deletes this message
   }
}

int
Msg::OnDlgReplied()
{
   try {
      mCtx->BeginTransaction();
      try {
         // Checked inside the transaction, together with the write, so that an answer already
         // given is not overwritten.
         if (!std::string(mCtx->Get(kChoice)).empty()) {
            throw vmdb::Error(kStaleData);
         }
         // GetReply may write the suppress node; within the transaction it is committed or dropped
         // together with the choice.
         int reply = GetReply();
         mCtx->Set(kChoice, vmdb::Value(std::to_string(reply)));
         mCtx->EndTransaction(true);
      } catch (...) {
         mCtx->EndTransaction(false);   // nothing open after a failed commit
         throw;
      }
      return Dlg::KEEP_DISABLED;   // until the answer comes back
   } catch (const vmdb::Error &e) {
      if (e.GetCode() == kStaleData) {
         mDlgMgr->CreateWarning(GetLocalizedMsg(
            "@&!*@*@(msg.cui.Msg.DlgReplied.otherUser)Another user responded to the dialog "
            "before you did, and that response took precedence over yours. Choose menu item "
            "VM > Connected Users to see a list of all users who are currently interacting "
            "with this virtual machine."),
            "");
         return Dlg::KEEP_DISABLED;
      }
      mDlgMgr->CreateError(
         Format(GetLocalizedMsg("@&!*@*@(msg.cui.Msg.DlgReplied.failed)Failed to reply to the "
                                "dialog: %s")
                   .c_str(),
                e.what()),
         "");
      return Dlg::DESTROY;
   }
}

void
Msg::OnDlgDestroyed()
{
   // The destructor leaves the dialog alone, so the message can be deleted while the dialog is
   // being destroyed.
   mDlg = nullptr;
   delete this;
}

void
MsgInfo::Show()
{
   CheckFixedButtons("ok", 0, 0);
   mDlg = mDlgMgr->CreateInfo(ReadText(), mTitle);
}

void
MsgWarning::Show()
{
   CheckFixedButtons("ok", 0, 0);
   mDlg = mDlgMgr->CreateWarning(ReadText(), mTitle);
}

void
MsgError::Show()
{
   CheckFixedButtons("ok", 0, 0);
   mDlg = mDlgMgr->CreateError(ReadText(), mTitle);
}

void
MsgHint::Show()
{
   CheckFixedButtons("ok", 0, 0);
   mDlg = mDlgMgr->CreateHint(ReadText(), mTitle);
}

int
MsgHint::GetReply()
{
   auto *hint = dynamic_cast<DlgHint *>(mDlg);
   mCtx->Set(kSuppress, vmdb::Value(hint && hint->IsSuppressed()));
   return 0;
}

void
MsgSQuestion::Show()
{
   CheckFixedButtons("okCancel", 1, 0);
   mDlg = mDlgMgr->CreateSQuestion(ReadText(), {"OK", "Cancel"}, 1, 0, mTitle);
}

int
MsgSQuestion::GetReply()
{
   auto *q = dynamic_cast<DlgSQuestion *>(mDlg);
   int choice = q ? q->GetChoice() : 1;
   // A choice of 0 implies that q is not null, because a failed cast yields 1, the Cancel button.
   mCtx->Set(kSuppress, vmdb::Value(choice == 0 && q->IsSuppressed()));
   return choice;
}

std::string
MsgQuestion::FindCustomChoice(unsigned id)
{
   unsigned seen = 0;
   // Children are matched by their "id/" node, not by their position in the list.
   for (vmdb::ChildIter it(mCtx, "choiceType/custom/choice/#/"); it && seen < kMaxCustomChoices;
        ++it, ++seen) {
      std::string abs = mCtx->GetAbsPath(*it);
      if (ReadIndex(mCtx, abs + "id/") == int(id)) {
         return abs;
      }
   }
   return "";
}

std::vector<std::string>
MsgQuestion::CustomChoices(int cancelIndex)
{
   std::vector<std::string> choices;
   // The position in the result must equal the id, since the position is what gets written back;
   // the first gap therefore ends the list. With ids 0 and 1 and a cancel index of 2, "Cancel" is
   // added at position 2 and id 3 stops the loop. With ids 0, 1 and 3 and no cancel index, only
   // two buttons result.
   for (unsigned id = 0; id < kMaxCustomChoices; id++) {
      std::string path = FindCustomChoice(id);
      if (!path.empty()) {
         choices.push_back(mCtx->Get(path + "text/"));
      } else if (int(id) == cancelIndex) {
         choices.push_back("Cancel");
      } else {
         if (id < 2) {
            LogProtocol(Format("a custom question without button %u", id));
         }
         break;
      }
   }
   return choices;
}

void
MsgQuestion::Show()
{
   // Read before the buttons are built, because CustomChoices uses the cancel index to supply a
   // missing Cancel button.
   int cancel = ReadIndex(mCtx, "cancelChoice/");
   int def = ReadIndex(mCtx, "defaultChoice/");
   std::string type = mCtx->Get("choiceType/");
   std::vector<std::string> choices;
   if (type == "yesNo") {
      choices = {"Yes", "No"};
   } else if (type == "okCancel") {
      choices = {"OK", "Cancel"};
   } else if (type == "retryCancel") {
      choices = {"Retry", "Cancel"};
   } else if (type == "retryAbort") {
      choices = {"Retry", "Abort"};
   } else if (type == "custom") {
      choices = CustomChoices(cancel);
   } else {
      LogProtocol("unknown buttons \"" + type + "\"");
   }
   // An unknown or empty set still needs a button to be answerable. With "OK" alone, a cancel
   // index of 1 is then dropped to -1 below.
   if (choices.empty()) {
      choices = {"OK"};
   }
   // Indexes past the buttons would name no button.
   if (cancel >= int(choices.size())) {
      cancel = -1;
   }
   if (def >= int(choices.size())) {
      def = -1;
   }
   mDlg = mDlgMgr->CreateQuestion(ReadText(), choices, cancel, def, mTitle);
}

int
MsgQuestion::GetReply()
{
   auto *q = dynamic_cast<DlgQuestion *>(mDlg);
   return q ? q->GetChoice() : 0;
}

} // namespace cui
