/*
 * webUpdate.cpp --
 *
 *    The update check's dialogs.
 */
#include "lui/webUpdate.h"

#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/stock.h>

#include "cui/cui.h"
#include "cui/dlgKinds.h"
#include "lui/browser.h"
#include "lui/dlgText.h"
#include "lui/vmDlg.h"

#include <sigc++/adaptors/bind_return.h>

namespace lui {

namespace {

// Runs one update check at a time and turns its outcome into dialogs. Check creates the object and
// starts the base class's Run, whose result arrives in OnDone or OnError; both end in Finish. The
// progress dialog pointer doubles as the sign that somebody is watching the check.
const unsigned int PULSE_MS = 100;
const int SPACING = 10;

WebUpdate *running = nullptr;

/* "_Visit Site" (choice 0) opens the address; either answer deletes the question. */
int
OnVisit(cui::DlgQuestion *question, std::string address, DlgMgr *dlgMgr)
{
   if (question->GetChoice() == 0) {
      OpenURL(dlgMgr, address, false);
   }
   return cui::Dlg::DESTROY;
}

} // namespace

WebUpdate *
WebUpdate::GetRunning()
{
   return running;
}

void
WebUpdate::Check(DlgMgr *dlgMgr, int kind, bool interactive)
{
   // The pointer is set before Run, so a slot called during Run already finds the check recorded.
   if (running == nullptr) {
      running = new WebUpdate(dlgMgr, kind, interactive);
      running->Run(interactive, sigc::mem_fun(*running, &WebUpdate::OnError),
                   sigc::mem_fun(*running, &WebUpdate::OnDone));
      return;
   }
   if (!interactive) {
      return;
   }
   // No dialog means the check began in the background or was cancelled. Clearing the flag lets
   // the result still under way be reported after all.
   if (running->mProgressDlg == nullptr) {
      running->mCancelled = false;
      running->CreateProgressDlg();
   } else {
      running->mDlgMgr->Present(running->mProgressDlg);
   }
}

WebUpdate::WebUpdate(DlgMgr *dlgMgr, int kind, bool interactive)
   : cui::WebUpdate(kind),
     mDlgMgr(dlgMgr),
     mCancelled(false),
     mProgressDlg(nullptr)
{
   if (interactive) {
      CreateProgressDlg();
   }
}

WebUpdate::~WebUpdate()
{
   delete mProgressDlg;
   if (running == this) {
      running = nullptr;
   }
}

void
WebUpdate::CreateProgressDlg()
{
   DlgNoChoice *dlg = new DlgNoChoice();
   dlg->set_title("Web Update Check");
   dlg->SetButton("Cancel");
   dlg->answerSignal.connect(sigc::mem_fun(*this, &WebUpdate::OnCancel));

   Gtk::HBox *row = Gtk::manage(new Gtk::HBox(false, SPACING));
   Gtk::Image *icon =
      Gtk::manage(new Gtk::Image(Gtk::StockID("vaze_progress"), Gtk::ICON_SIZE_DIALOG));
   icon->set_alignment(0.5, 0.0);
   row->pack_start(*icon, false, false);
   Gtk::VBox *column = Gtk::manage(new Gtk::VBox(false, SPACING));
   row->pack_start(*column, true, true);
   Gtk::Label *label = Gtk::manage(new Gtk::Label("Checking for updates..."));
   label->set_alignment(0.0, 0.5);
   column->pack_start(*label, false, false);
   Gtk::ProgressBar *bar = Gtk::manage(new Gtk::ProgressBar());
   bar->set_pulse_step(0.1);
   column->pack_start(*bar, false, false);
   row->show_all();
   VmDlg_SetContent(VM_DLG(dlg->Gtk::Window::gobj()), GTK_WIDGET(row->gobj()), SPACING);

   // The timer ends with the bar: a slot on a widget (a trackable) is
   // cut when the widget dies, which removes the timer.
   Glib::signal_timeout().connect(
      sigc::bind_return(sigc::mem_fun(*bar, &Gtk::ProgressBar::pulse), true), PULSE_MS);

   mProgressDlg = dlg;
   mDlgMgr->Manage(dlg);
}

int
WebUpdate::OnCancel()
{
   mCancelled = true;
   // The returned DESTROY disposes of the dialog, so the pointer is dropped to keep Finish from
   // deleting it again. The check itself goes on, with its result muted.
   mProgressDlg = nullptr;
   return cui::Dlg::DESTROY;
}

void
WebUpdate::OnDone(bool available, const std::string &info, const std::string &message,
                  const std::string &address)
{
   if (!mCancelled) {
      // A found version is announced even without a progress dialog; "no updates" is only for a
      // user who is watching.
      if (available) {
         cui::DlgQuestion *question = mDlgMgr->CreateQuestion(
            cui::Format("A new version is available at: %s\n\n%s\n\n%s\n\n", address.c_str(),
                        info.c_str(), message.c_str()),
            {"_Visit Site", "_Cancel"}, 1, 0, "");
         if (DlgText *text = dynamic_cast<DlgText *>(question)) {
            text->set_title("Update Available");
            text->SetIcon(Gtk::Stock::DIALOG_INFO);
         }
         // The slot binds the address and manager instead of this object, because the question
         // outlives the check.
         question->answerSignal.connect(
            sigc::bind(sigc::ptr_fun(&OnVisit), question, address, mDlgMgr));
      } else if (mProgressDlg != nullptr) {
         mDlgMgr->CreateInfo("No new updates are available.", "");
      }
   }
   Finish();
}

void
WebUpdate::OnError(bool cancelled, const cui::Error &error)
{
   // Background failures stay silent, as no progress dialog exists.
   if (!mCancelled && mProgressDlg != nullptr) {
      mDlgMgr->ErrorSlot("Error while checking for updates: %s.")(cancelled, error);
   }
   Finish();
}

void
WebUpdate::Finish()
{
   // The model deletes the check once its completion slot returns.
   delete mProgressDlg;
   // Nulling this makes the destructor's delete harmless; clearing the running pointer below lets
   // a new check start before this object is gone.
   mProgressDlg = nullptr;
   if (running == this) {
      running = nullptr;
   }
}

} // namespace lui
