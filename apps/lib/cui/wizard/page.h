/*
 * page.h --
 *
 *    cui::wizard::Page: one page of a wizard, without widgets: the page
 *    that follows it (none for the last input page), the flags the wizard
 *    turns into button states, and the validator run when the user presses
 *    Next or Finish.  A flag or link set to the value it has emits nothing.
 */
#pragma once

#include <string>

#include <sigc++/functors/slot.h>
#include <sigc++/signal.h>
#include <sigc++/trackable.h>

namespace cui {
namespace wizard {

/* (ok, message): ok to go on; a failure with an empty message is silent. */
typedef sigc::slot<void, bool, const std::string &> DoneSlot;
typedef sigc::slot<void, const DoneSlot &> ValidatorSlot;

class Page : public virtual sigc::trackable
{
public:
   Page();
   virtual ~Page();

   Page(const Page &) = delete;
   Page &operator=(const Page &) = delete;

   /* Called by the wizard when the page becomes current. */
   virtual void OnEnter();
   /* The default validator: success at once. */
   virtual void Validate(const DoneSlot &done);

   void SetNext(Page *page);
   Page *GetNext() const { return next; }
   void SetSkipOnBack(bool value) { skipOnBack = value; }
   bool GetSkipOnBack() const { return skipOnBack; }
   void SetCanGoBack(bool value);
   bool CanGoBack() const { return canGoBack; }
   void SetComplete(bool value);
   bool IsComplete() const { return complete; }
   void SetCanCancel(bool value);
   bool CanCancel() const { return canCancel; }

   void SetValidator(const ValidatorSlot &slot) { validator = slot; }
   /* Nothing when the validator is empty or blocked. */
   void RunValidator(const DoneSlot &done);

   sigc::signal<void> nextChanged;
   /* canGoBack, complete or canCancel changed. */
   sigc::signal<void> stateChanged;

private:
   void SetFlag(bool &flag, bool value);

   bool skipOnBack = false;
   bool canGoBack = true;
   bool complete = true;
   bool canCancel = true;
   Page *next = nullptr;
   ValidatorSlot validator;
};

} // namespace wizard
} // namespace cui
