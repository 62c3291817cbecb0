/*
 * dlgQuestion.cpp --
 *
 *    The question dialog.
 */
#include "lui/dlgQuestion.h"

#include <gtkmm/stock.h>

namespace lui {

// Gives either question dialog its title, icon and buttons through its Dlg and DlgText sides, so
// the two classes need no common question base.
void
SetUpQuestion(Dlg &dlg, DlgText &text, const std::vector<Glib::ustring> &choices,
              int cancelIndex, int defaultIndex)
{
   dlg.set_title("Question");
   text.SetIcon(Gtk::Stock::DIALOG_QUESTION);
   dlg.SetButtons(choices, cancelIndex, defaultIndex);
}

DlgQuestion::DlgQuestion(const Glib::ustring &text, const std::vector<Glib::ustring> &choices,
                         int cancelIndex, int defaultIndex)
   : DlgText(text)
{
   // The same object serves as both arguments; its virtual bases are already constructed here.
   SetUpQuestion(*this, *this, choices, cancelIndex, defaultIndex);
}

DlgQuestion::~DlgQuestion() = default;

} // namespace lui
