/*
 * dlgProgress.h --
 *
 *    lui::DlgProgress: a message with a bar that shows a percentage and
 *    one Cancel button that the caller enables or disables.  Cancel,
 *    Escape and the window's close answer the dialog, and only while the
 *    button is sensitive.  The bar moves only when a percentage is set; a
 *    new text keeps the window's size.
 */
#pragma once

#include <gtkmm/progressbar.h>

#include "cui/dlgKinds.h"
#include "lui/dlgNoChoice.h"
#include "lui/dlgText.h"

namespace lui {

class DlgProgress : public virtual cui::DlgProgress,
                    public virtual DlgNoChoice,
                    public virtual DlgText
{
public:
   explicit DlgProgress(const Glib::ustring &text);
   ~DlgProgress() override;

   void SetCancellable(bool cancellable) override;
   /* The model's percentage, as the operation reported it. */
   void SetProgress(int percent) override;
   using DlgText::SetText;
   void SetText(const std::string &text) override;
   /* Not clamped: the caller keeps it within 0..100. */
   void SetPercent(unsigned int percent);

   void SetButtonWidgets(const std::vector<Gtk::Button *> &buttons, int cancelIndex,
                         int defaultIndex, int helpIndex) override;

   Gtk::ProgressBar &GetBar() { return mBar; }
   Gtk::Button *GetCancelButton() { return mCancel; }

private:
   Gtk::ProgressBar mBar;
   Gtk::Button *mCancel;   // owned by the button row
};

} // namespace lui
