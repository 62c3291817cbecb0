/*
 * wizard.cpp --
 *
 *    Pages, history, buttons, validation and finish of a wizard.
 */

#include "cui/wizard/wizard.h"

#include <sigc++/functors/mem_fun.h>

#include "cui/cui.h"
#include "cui/cuiAssert.h"
#include "cui/slotCall.h"

namespace cui {
namespace wizard {

namespace {

// Runs a wizard from page to page. A press of Next or Finish reaches OnChoice, which marks the
// wizard busy and starts the current page's validator; its answer arrives in OnPageValidated, and
// success leads through GoNext to the following page or to Finish. The history holds the pages
// left on the way forward, and GoBack pops it. UpdateButtons derives the button states from the
// current page, the history and the busy flag, so it has to run after a change to any of them.
const char kUnit[] = CUI_UNIT("wizard/wizard");

// Order must match the Button enum, since a label's position is the index of its button.
const char *const kLabels[] = {
   "@&!*@*@(button.cui.wizard.cancel)_Cancel", "@&!*@*@(button.cui.wizard.back)_Back",
   "@&!*@*@(button.cui.wizard.next)_Next",     "@&!*@*@(button.cui.wizard.finish)_Finish",
   "@&!*@*@(button.cui.wizard.close)_Close",
};

} // namespace

Wizard::Wizard()
{
   answerSignal.connect(sigc::mem_fun(*this, &Wizard::OnChoice));
}

Wizard::~Wizard()
{
   nextConnection.disconnect();
   stateConnection.disconnect();
}

// The buttons come first because Setup is expected to call SetPages, whose first page already
// switches them through UpdateButtons. Both steps are virtual, so they can't run from the
// constructor.
void
Wizard::Init()
{
   CreateButtons(std::vector<std::string>(std::begin(kLabels), std::end(kLabels)));
   Setup();
}

void
Wizard::SetPages(const std::vector<Page *> &list, size_t first)
{
   CUI_ASSERT(kUnit, !pagesSet);
   CUI_ASSERT(kUnit, !list.empty());
   CUI_ASSERT(kUnit, first < list.size());
   pagesSet = true;
   for (Page *page : list) {
      AddPage(page);
   }
   // Goes straight to the page without touching the history, so Back starts out disabled even when
   // first is not 0.
   SetCurrentPage(list[first]);
}

void
Wizard::AddPage(Page *page)
{
   CUI_ASSERT(kUnit, page != nullptr);
   pages.push_back(page);
   OnPageAdded(page);
}

Page *
Wizard::GetPage(size_t index) const
{
   CUI_ASSERT(kUnit, index < pages.size());
   return pages[index];
}

void
Wizard::Finish(const DoneSlot &done)
{
   CallSlot(done, true, std::string());
}

void
Wizard::OnCancel()
{
}

Page *
Wizard::GetFinalPage()
{
   return nullptr;
}

// Leaves the history to the callers and needs a non-null page. The old page's connections are
// dropped first, so that its later changes no longer refresh the buttons. The buttons are updated
// last because OnEnter may change what they depend on.
void
Wizard::SetCurrentPage(Page *page)
{
   nextConnection.disconnect();
   stateConnection.disconnect();
   current = page;
   nextConnection = page->nextChanged.connect(sigc::mem_fun(*this, &Wizard::UpdateButtons));
   stateConnection = page->stateChanged.connect(sigc::mem_fun(*this, &Wizard::UpdateButtons));
   ShowPage(page);
   pageChanged.emit(page);
   page->OnEnter();
   UpdateButtons();
}

// Pages that ask to be skipped are dropped from the history, not just passed over: with A, B, C in
// it and C skipping, B is shown and only A remains.
void
Wizard::GoBack()
{
   CUI_ASSERT(kUnit, current != nullptr);
   while (!history.empty()) {
      Page *page = history.back();
      history.pop_back();
      if (!page->GetSkipOnBack()) {
         SetCurrentPage(page);
         return;
      }
   }
}

int
Wizard::OnChoice()
{
   switch (GetChoice()) {
   case ButtonCancel:
      OnCancel();
      cancelled.emit();
      return Dlg::DESTROY;
   case ButtonBack:
      GoBack();
      return Dlg::KEEP;
   case ButtonNext:
   case ButtonFinish:
      CUI_ASSERT(kUnit, current != nullptr);
      // Set before the validator starts, since it may answer at once; set afterwards, it would
      // overwrite the reset done by that answer.
      busy = true;
      UpdateButtons();
      current->RunValidator(sigc::mem_fun(*this, &Wizard::OnPageValidated));
      return Dlg::KEEP;
   case ButtonClose:
      finished.emit();
      return Dlg::DESTROY;
   default:
      CUI_NOT_IMPLEMENTED(kUnit);
   }
   return Dlg::KEEP;
}

void
Wizard::ShowWizardError(const char *format, const std::string &message)
{
   CreateError(Format(GetLocalizedMsg(format).c_str(), message.c_str()), "");
}

// A refusal with an empty message releases the buttons and shows no dialog.
void
Wizard::OnPageValidated(bool ok, const std::string &message)
{
   if (ok) {
      GoNext();
      return;
   }
   busy = false;
   UpdateButtons();
   if (!message.empty()) {
      ShowWizardError("@&!*@*@(msg.cui.wizard.validateError)Unable to move to next page: %s.",
                      message);
   }
}

// The next page is read only after validation, so links changed by the validator count.
void
Wizard::GoNext()
{
   CUI_ASSERT(kUnit, current != nullptr);
   Page *next = current->GetNext();
   if (next != nullptr) {
      history.push_back(current);
      SetCurrentPage(next);
      busy = false;
      UpdateButtons();
      return;
   }
   Page *final = GetFinalPage();
   if (final == nullptr) {
      Finish(sigc::mem_fun(*this, &Wizard::OnFinished));
      return;
   }
   history.push_back(current);
   SetCurrentPage(final);
   // With an empty slot OnFinished is not called; the final page's own IsComplete decides when
   // Close becomes available.
   Finish(DoneSlot());
   busy = false;
   UpdateButtons();
}

void
Wizard::OnFinished(bool ok, const std::string &message)
{
   busy = false;
   UpdateButtons();
   if (ok) {
      // Emitted before Close, which may destroy the window, and nothing is touched after it.
      finished.emit();
      Close();
      return;
   }
   if (!message.empty()) {
      ShowWizardError("@&!*@*@(msg.cui.wizard.finishError)Unable to complete wizard: %s.",
                      message);
   }
}

void
Wizard::UpdateButtons()
{
   Page *cur = current;
   if (cur == nullptr) {
      return;
   }
   const bool hasHistory = !history.empty();
   bool closeEnabled = false;
   if (cur == GetFinalPage()) {
      SetButtonSensitive(ButtonBack, false);
      SetButtonVisible(ButtonNext, false);
      SetButtonVisible(ButtonFinish, false);
      SetButtonVisible(ButtonClose, true);
      closeEnabled = !busy && cur->IsComplete();
      if (!closeEnabled) {
         SetButtonVisible(ButtonCancel, true);
      }
   } else if (cur->GetNext() != nullptr) {
      SetButtonVisible(ButtonClose, false);
      SetButtonVisible(ButtonFinish, false);
      SetButtonVisible(ButtonNext, true);
      SetButtonSensitive(ButtonBack, !busy && hasHistory && cur->CanGoBack());
      SetButtonSensitive(ButtonNext, !busy && cur->IsComplete());
      SetButtonVisible(ButtonCancel, true);
   } else {
      SetButtonVisible(ButtonClose, false);
      SetButtonVisible(ButtonNext, false);
      SetButtonVisible(ButtonFinish, true);
      SetButtonSensitive(ButtonBack, !busy && hasHistory && cur->CanGoBack());
      SetButtonSensitive(ButtonFinish, !busy && cur->IsComplete());
      SetButtonVisible(ButtonCancel, true);
   }
   SetButtonSensitive(ButtonClose, closeEnabled);
   // On the final page Cancel and Close exclude each other: while it is incomplete, Cancel follows
   // CanCancel; once it is complete and the wizard idle, Close is enabled and Cancel is not.
   SetButtonSensitive(ButtonCancel, !busy && cur->CanCancel() && !closeEnabled);
}

} // namespace wizard
} // namespace cui
