/*
 * confirm.h --
 *
 *    cui::Confirm: a question with exactly two answers asked before the
 *    model goes ahead (the first answer goes ahead, the second declines).
 *    With a hint key the user may tick "never show this again"; from then
 *    on the confirmation answers itself with the first choice.  Whether a
 *    hint is hidden lives in the user's hint subtree "/user/hintsState/",
 *    read directly and changed only through a request.
 *
 *    Use: create it on the heap, connect the continuation to
 *    firstChoiceSignal and a cancellation report (MakeCancelSlot) to
 *    secondChoiceSignal, call Run and forget it.  Run takes over the
 *    creator's reference; the confirmation ends its own life when its
 *    dialog has gone and any hint request has finished.  Each choice
 *    signal fires at most once, never both.
 */
#pragma once

#include <string>
#include <vector>

#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "cui/error.h"
#include "vmdbxx/context.h"
#include "vmdbxx/refCounter.h"

namespace cui {

class DlgChoice;
class DlgMgr;

typedef std::vector<std::string> ChoiceList;

extern const ChoiceList OkCancelChoices;
extern const ChoiceList YesNoChoices;

ChoiceList MakeChoiceList(const std::string &first, const std::string &second);

class Confirm : public vmdb::RefCounter, public sigc::trackable
{
public:
   /* Exactly two choices and a default of at most 1 (negative: none). */
   Confirm(const std::string &hintKey, DlgMgr *dlgMgr, const std::string &message,
           const ChoiceList &choices, int defaultChoice);
   ~Confirm() override;

   /* Asks, or answers at once when the hint is hidden.  A database failure
    * while reading the hint state is thrown as vmdb::Error (no dialog is
    * shown and the creator keeps its reference then). */
   void Run();
   /* Withdraws the question being shown, if any (declines). */
   void DeleteDialog();

   sigc::signal<void> firstChoiceSignal;
   sigc::signal<void> secondChoiceSignal;
   sigc::signal<void> destroyedSignal;

private:
   std::string FindHint();
   bool IsHintHidden();
   int OnAnswer();
   int OnSuppressibleAnswer();
   void OnDialogDestroyed();
   void OnSuppressDone();
   void OnSuppressError(const Error &error);
   void SuppressHint();

   vmdb::Ref<vmdb::Context> mCtx;
   DlgMgr *mDlgMgr;
   std::string mHintKey;
   std::string mMessage;
   ChoiceList mChoices;
   int mDefaultChoice;
   bool mAnswered;
   int mChoice;
   DlgChoice *mDlg;
};

} // namespace cui
