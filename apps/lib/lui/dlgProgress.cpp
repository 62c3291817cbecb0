/*
 * dlgProgress.cpp --
 *
 *    The progress dialog.
 */
#include "lui/dlgProgress.h"

#include <algorithm>

#include "cui/cui.h"
#include "panic.h"

namespace lui {

static const double PERCENT_FULL = 100.0;
static const char PROGRESS_ICON[] = "vaze_progress";

DlgProgress::DlgProgress(const Glib::ustring &text)
   : DlgText(text),
     mCancel(nullptr)
{
   set_title("Progress");
   SetIcon(Gtk::StockID(PROGRESS_ICON));
   SetButton("Cancel");
   mBar.show();
   GetMessageBox().pack_start(mBar, false, false, 0);
}

DlgProgress::~DlgProgress() = default;

void
DlgProgress::SetButtonWidgets(const std::vector<Gtk::Button *> &buttons, int cancelIndex,
                              int defaultIndex, int helpIndex)
{
   Dlg::SetButtonWidgets(buttons, cancelIndex, defaultIndex, helpIndex);
   ASSERT(buttons.size() == 1);
   mCancel = buttons[0];
}

void
DlgProgress::SetCancellable(bool cancellable)
{
   mCancel->set_sensitive(cancellable);
}

/* A report beyond 0..100 (a peer's, unchecked by the model) shows as
 * the nearest end, never as a wrapped-around unsigned figure. */
void
DlgProgress::SetProgress(int percent)
{
   SetPercent((unsigned int)std::clamp(percent, 0, (int)PERCENT_FULL));
}

void
DlgProgress::SetText(const std::string &text)
{
   DlgText::SetText(Glib::ustring(text));
}

void
DlgProgress::SetPercent(unsigned int percent)
{
   mBar.set_fraction(percent / PERCENT_FULL);
   mBar.set_text(cui::Format("%u%%", percent));
}

} // namespace lui
