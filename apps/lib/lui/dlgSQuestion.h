/*
 * dlgSQuestion.h --
 *
 *    lui::DlgSQuestion: the question dialog with the check box "Never
 *    show this dialog again" below its text, for confirmations the user
 *    can switch off.  The model reads the box with the choice.
 */
#pragma once

#include <vector>

#include "cui/dlgKinds.h"
#include "lui/dlgChoice.h"
#include "lui/dlgSuppress.h"

namespace lui {

class DlgSQuestion : public virtual cui::DlgSQuestion,
                     public virtual DlgChoice,
                     public virtual DlgSuppress
{
public:
   DlgSQuestion(const Glib::ustring &text, const std::vector<Glib::ustring> &choices,
                int cancelIndex, int defaultIndex);
   ~DlgSQuestion() override;
};

} // namespace lui
