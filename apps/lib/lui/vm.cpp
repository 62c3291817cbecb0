/*
 * vm.cpp --
 *
 *    The toolkit's machine object and its fit state machine.
 */
#include "lui/vm.h"

#include <glibmm/main.h>

#include "lui/duz.h"
#include "lui/scrolledDuz.h"
#include "panic.h"

namespace lui {

namespace {

// Runs guest fitting as a state machine and holds back whatever must not overlap a fit. FitGuest
// moves from idle to scheduled, the timer leads to DoFitGuest and the running state, and
// OnFitGuestDone returns to idle. Calls that come at the wrong moment only set a pending flag, and
// OnFitGuestDone replays them.
const unsigned int FIT_DELAY_MS = 500;

} // namespace

VM::VM(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path, cui::DlgMgr *dlgMgr,
       cui::Host *host)
   : Glib::ObjectBase(typeid(VM)),
     Glib::Object(),
     cui::VM(ctx, path, dlgMgr, host)
{
}

VM::~VM()
{
   // Listeners hear of the end while the groups and the display pointer are still in place.
   destroyed.emit();
   destroyed.clear();
   fitTimer.disconnect();
   displayConnection.disconnect();
   uiGroups.clear();
   actionGroups.clear();
}

void
VM::AttachDUZ(DUZ *d)
{
   displayConnection.disconnect();
   display = d;
   if (d != nullptr) {
      displayConnection = d->GetScrolledDuz().fitWindowChanged.connect(
         sigc::mem_fun(*this, &VM::OnFitWindowChanged));
   }
}

void
VM::SetDUZ(DUZ *d)
{
   ASSERT(d != nullptr);
   AttachDUZ(d);
}

void
VM::UnsetDUZ(DUZ *d)
{
   ASSERT(d != nullptr);
   if (d == display) {
      AttachDUZ(nullptr);
   }
}

bool
VM::IsGuestFitted(int *width, int *height)
{
   // With nothing to fit the answer is true and the sizes stay unset, so callers use them only
   // after false.
   if (!CanSetGuestResolution() || display == nullptr) {
      return true;
   }
   display->GetScrolledDuz().GetAvailableSize(width, height);
   unsigned int w = 0, h = 0;
   display->GetWindowSize(&w, &h);
   return *width == (int)w && *height == (int)h;
}

void
VM::FitGuest()
{
   int width = 0, height = 0;
   switch (fitState) {
   case FitScheduled:
      break;
   case FitIdle:
      if (!IsGuestFitted(&width, &height)) {
         fitState = FitScheduled;
         fitTimer = Glib::signal_timeout().connect(sigc::mem_fun(*this, &VM::OnFitTimer),
                                                   FIT_DELAY_MS);
      }
      break;
   case FitRunning:
      // One flag stands for any number of requests made during a run, so they lead to a single
      // further fit.
      refitPending = true;
      break;
   default:
      NOT_IMPLEMENTED();
   }
}

bool
VM::OnFitTimer()
{
   DoFitGuest();
   // Returning false removes the timeout, so each schedule fires once.
   return false;
}

void
VM::DoFitGuest()
{
   int width = 0, height = 0;
   if (IsGuestFitted(&width, &height)) {
      // Pending work must be replayed even when no request turns out to be needed.
      OnFitGuestDone();
      return;
   }
   fitState = FitRunning;
   /* Whatever the outcome, the fit ends once. */
   FitGuestToWindow(
      width, height, [this](bool, const cui::Error &) { OnFitGuestDone(); },
      sigc::mem_fun(*this, &VM::OnFitGuestDone));
}

void
VM::OnFitGuestDone()
{
   // The state goes idle first, or the replayed calls would just be deferred again. Each flag is
   // cleared before its call because that call may set it anew: a refit can schedule a fit, which
   // makes the window notice wait once more, while full screen cancels the new timer and fits at
   // once.
   fitState = FitIdle;
   if (refitPending) {
      refitPending = false;
      FitGuest();
   }
   if (fitWindowPending) {
      fitWindowPending = false;
      OnFitWindowChanged();
   }
   if (fullScreenPending) {
      fullScreenPending = false;
      EnterFullScreen();
   }
}

void
VM::OnFitWindowChanged()
{
   switch (fitState) {
   case FitIdle:
      fitWindowChanged.emit();
      break;
   case FitScheduled:
   case FitRunning:
      fitWindowPending = true;
      break;
   default:
      NOT_IMPLEMENTED();
   }
}

void
VM::EnterFullScreen()
{
   switch (fitState) {
   case FitIdle:
      if (CanEnterFullScreen()) {
         cui::VM::EnterFullScreen();
      }
      break;
   case FitScheduled:
      /* Full screen does not wait for the timer. */
      fitTimer.disconnect();
      // Set before DoFitGuest, which calls OnFitGuestDone directly when the guest already fits;
      // full screen is then entered from there.
      fullScreenPending = true;
      DoFitGuest();
      break;
   case FitRunning:
      fullScreenPending = true;
      break;
   default:
      NOT_IMPLEMENTED();
   }
}

void
VM::OnDuzActivated()
{
   duzActivated.emit();
   // Checked after the handlers have run, so one that detaches the display stops the program here.
   ASSERT(display != nullptr);
   display->SetGrabState(cui::DUZ::Grabbed, cui::CompletionSlot(), sigc::slot<void>());
}

} // namespace lui
