/*
 * dlgChoice.cpp --
 *
 *    The dialog whose answer is the index of a button.
 */
#include "lui/dlgChoice.h"

#include "panic.h"

namespace lui {

DlgChoice::DlgChoice()
   : mChoice(-1)
{
}

DlgChoice::~DlgChoice() = default;

int
DlgChoice::GetChoice() const
{
   ASSERT(IsActive());
   return mChoice;
}

void
DlgChoice::Answer(int index)
{
   mChoice = index;
   Dlg::Answer(index);
}

} // namespace lui
