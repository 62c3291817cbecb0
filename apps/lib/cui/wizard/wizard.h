/*
 * wizard.h --
 *
 *    cui::wizard::Wizard: the toolkit-neutral base of every wizard: the
 *    pages in order, the current one and the pages left by Next, the five
 *    buttons with their shown and enabled states, validate-then-advance
 *    and the finish.  The view implements the abstract operations (show a
 *    page, make and switch buttons, close); pressing a button answers the
 *    wizard's own choice dialog with the button's index.  Error dialogs of
 *    the wizard go through the wizard, which is a dialog factory too.
 *
 *    A validation or finish never throws: it ends as (ok, message), and
 *    while one runs every button is held.  Pages are not owned.
 */
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <sigc++/connection.h>
#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "cui/dlgKinds.h"
#include "cui/dlgMgr.h"
#include "cui/wizard/page.h"

namespace cui {
namespace wizard {

/* Trackable, so that host answers arriving after the wizard has gone
 * reach nothing. */
class Wizard : public virtual DlgChoice, public virtual DlgMgr, public virtual sigc::trackable
{
public:
   /* Button indexes, which are also the dialog's answers. */
   enum Button { ButtonCancel = 0, ButtonBack, ButtonNext, ButtonFinish, ButtonClose };
   enum { ButtonCount = 5 };

   Wizard();
   ~Wizard() override;

   /* Called once by the view, once view and model are made. */
   void Init();

   virtual void SetPages(const std::vector<Page *> &pages, size_t first);
   /* The view closes and destroys the wizard's window. */
   virtual void Close() = 0;
   /* Runs after the last page validated; the default succeeds at once. */
   virtual void Finish(const DoneSlot &done);
   virtual void OnCancel();
   /* The page shown after the last input page while the finish runs. */
   virtual Page *GetFinalPage();
   virtual void ShowPage(Page *page) = 0;
   virtual void OnPageAdded(Page *page) = 0;
   virtual void SetButtonSensitive(int index, bool sensitive) = 0;
   virtual void SetButtonVisible(int index, bool visible) = 0;
   /* The five labels, by index. */
   virtual void CreateButtons(const std::vector<std::string> &labels) = 0;
   /* The concrete wizard builds its pages and calls SetPages. */
   virtual void Setup() = 0;

   void AddPage(Page *page);
   size_t GetPageCount() const { return pages.size(); }
   Page *GetPage(size_t index) const;
   Page *GetCurrentPage() const { return current; }
   void SetCurrentPage(Page *page);
   void GoBack();
   bool IsBusy() const { return busy; }

   sigc::signal<void> finished;
   sigc::signal<void> cancelled;
   sigc::signal<void, Page *> pageChanged;

protected:
   /* The answer to the dialog: 0 keeps it open, 2 closes it. */
   int OnChoice();
   void UpdateButtons();

private:
   void OnPageValidated(bool ok, const std::string &message);
   void GoNext();
   void OnFinished(bool ok, const std::string &message);
   void ShowWizardError(const char *format, const std::string &message);

   std::vector<Page *> pages;
   Page *current = nullptr;
   std::deque<Page *> history;
   sigc::connection nextConnection;
   sigc::connection stateConnection;
   bool pagesSet = false;
   bool busy = false;
};

} // namespace wizard
} // namespace cui
