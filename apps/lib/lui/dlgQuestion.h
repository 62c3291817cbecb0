/*
 * dlgQuestion.h --
 *
 *    lui::DlgQuestion: a message with one button per choice.  The answer
 *    is the index of the button pressed; Escape and the window's close
 *    answer the cancel index (and do nothing without one); Return presses
 *    the focused button, the default one when there is a default.
 */
#pragma once

#include <vector>

#include "cui/dlgKinds.h"
#include "lui/dlgChoice.h"
#include "lui/dlgText.h"

namespace lui {

class DlgQuestion : public virtual cui::DlgQuestion,
                    public virtual DlgChoice,
                    public virtual DlgText
{
public:
   DlgQuestion(const Glib::ustring &text, const std::vector<Glib::ustring> &choices,
               int cancelIndex, int defaultIndex);
   ~DlgQuestion() override;
};

/* What both question dialogs are: the title, the icon and the buttons. */
void SetUpQuestion(Dlg &dlg, DlgText &text, const std::vector<Glib::ustring> &choices,
                   int cancelIndex, int defaultIndex);

} // namespace lui
