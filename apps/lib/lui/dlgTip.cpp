/*
 * dlgTip.cpp --
 *
 *    The tip-of-the-day dialog.
 */
#include "lui/dlgTip.h"

#include <algorithm>

#include <gtkmm/stock.h>

namespace lui {

// Reuses the suppress box under another label, so IsSuppressed reports whether that box is ticked.
// SetTip swaps the text in place and lets the window grow but not shrink.
DlgTip::DlgTip(const Glib::ustring &text, const std::vector<Glib::ustring> &choices,
               int cancelIndex, int defaultIndex)
   : DlgText(text)
{
   set_title("Tip of the Day");
   SetSuppressLabel("Show tips at startup");
   SetIcon(Gtk::Stock::DIALOG_INFO);
   SetButtons(choices, cancelIndex, defaultIndex);
}

DlgTip::~DlgTip() = default;

void
DlgTip::SetText(const std::string &text)
{
   SetTip(text);
}

void
DlgTip::SetTip(const std::string &text)
{
   // Set first, because ComputeSize measures the label's current text.
   DlgText::SetText(Glib::ustring(text));
   int neededWidth, neededHeight;
   ComputeSize(neededWidth, neededHeight);
   const Gtk::Allocation current = get_allocation();
   if (neededWidth <= current.get_width() && neededHeight <= current.get_height()) {
      return;
   }
   // Each side grows on its own: a window of 800 by 300 that needs 600 by 370 becomes 800 by 370.
   resize(std::max(neededWidth, current.get_width()), std::max(neededHeight, current.get_height()));
}

} // namespace lui
