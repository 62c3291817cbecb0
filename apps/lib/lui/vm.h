/*
 * vm.h --
 *
 *    lui::VM: the toolkit side of one machine: the model joined to a
 *    Glib::Object, the console display attached to it (not owned; a display
 *    registers itself when built and unregisters when destroyed, so it never
 *    outlives the machine object), the machine's action and UI groups, and
 *    the rules that tie guest-resolution fitting to full screen.
 *
 *    Fitting: at most one guest-resolution request runs at a time; a fit is
 *    started half a second after it was first asked for (the sizes are read
 *    then), requests in between merge, and a full-screen request or the
 *    display's fit-window notice that comes while a fit is scheduled or
 *    running waits for it to end.  A failed request ends like a completed
 *    one.  Main loop only.
 */
#pragma once

#include <vector>

#include <glibmm/object.h>
#include <glibmm/refptr.h>
#include <gtkmm/actiongroup.h>
#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include "cui/vm.h"
#include "panekit/uiGroup.h"

namespace lui {

class DUZ;

class VM : public Glib::Object, public cui::VM
{
public:
   enum FitState { FitIdle = 0, FitScheduled = 1, FitRunning = 2 };

   VM(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path, cui::DlgMgr *dlgMgr,
      cui::Host *host);
   ~VM() override;

   /* Not null. */
   virtual void SetDUZ(DUZ *display);
   /* Another display than the attached one is ignored. */
   virtual void UnsetDUZ(DUZ *display);
   DUZ *GetDUZ() const { return display; }

   std::vector<Glib::RefPtr<Gtk::ActionGroup>> &GetActionGroups() { return actionGroups; }
   std::vector<Glib::RefPtr<panekit::UIGroup>> &GetUIGroups() { return uiGroups; }

   void FitGuest();
   virtual void EnterFullScreen();
   /* The display's widget was activated; a display is attached. */
   void OnDuzActivated();

   int GetFitState() const { return fitState; }

   sigc::signal<void> fitWindowChanged;
   sigc::signal<void> duzActivated;
   sigc::signal<void> poweringOn;

private:
   void AttachDUZ(DUZ *d);
   bool IsGuestFitted(int *width, int *height);
   void DoFitGuest();
   bool OnFitTimer();
   void OnFitGuestDone();
   void OnFitWindowChanged();

   std::vector<Glib::RefPtr<Gtk::ActionGroup>> actionGroups;
   std::vector<Glib::RefPtr<panekit::UIGroup>> uiGroups;
   DUZ *display = nullptr;
   sigc::connection displayConnection;
   int fitState = FitIdle;
   sigc::connection fitTimer;
   bool refitPending = false;
   bool fitWindowPending = false;
   bool fullScreenPending = false;
};

} // namespace lui
