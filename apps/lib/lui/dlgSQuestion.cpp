/*
 * dlgSQuestion.cpp --
 *
 *    The question dialog the user can switch off.
 */
#include "lui/dlgSQuestion.h"

#include "lui/dlgQuestion.h"

namespace lui {

DlgSQuestion::DlgSQuestion(const Glib::ustring &text, const std::vector<Glib::ustring> &choices,
                           int cancelIndex, int defaultIndex)
   : DlgText(text)
{
   SetUpQuestion(*this, *this, choices, cancelIndex, defaultIndex);
}

DlgSQuestion::~DlgSQuestion() = default;

} // namespace lui
