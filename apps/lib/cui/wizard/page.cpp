/*
 * page.cpp --
 *
 *    A wizard page's links, flags and validator.
 */

#include "cui/wizard/page.h"

#include <sigc++/functors/mem_fun.h>

#include "cui/slotCall.h"

namespace cui {
namespace wizard {

// Keeps a page's link, button flags and validator slot, and signals changes of the link and the
// flags. The slot starts out bound to the virtual Validate, so a subclass can override that, or
// SetValidator can replace the slot.
Page::Page()
   : validator(sigc::mem_fun(*this, &Page::Validate))
{
}

Page::~Page() = default;

void
Page::OnEnter()
{
}

void
Page::Validate(const DoneSlot &done)
{
   CallSlot(done, true, std::string());
}

void
Page::SetNext(Page *page)
{
   if (page != next) {
      next = page;
      nextChanged.emit();
   }
}

void
Page::SetFlag(bool &flag, bool value)
{
   if (flag != value) {
      // Stored before the signal, so listeners read the new value.
      flag = value;
      stateChanged.emit();
   }
}

void
Page::SetCanGoBack(bool value)
{
   SetFlag(canGoBack, value);
}

void
Page::SetComplete(bool value)
{
   SetFlag(complete, value);
}

void
Page::SetCanCancel(bool value)
{
   SetFlag(canCancel, value);
}

void
Page::RunValidator(const DoneSlot &done)
{
   CallSlot(validator, done);
}

} // namespace wizard
} // namespace cui
