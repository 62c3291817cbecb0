/*
 * dlgChoice.h --
 *
 *    lui::DlgChoice: a dialog with one button per answer; the model reads
 *    the index of the button that answered while the answer is delivered.
 */
#pragma once

#include "cui/dlgKinds.h"
#include "lui/dlg.h"

namespace lui {

class DlgChoice : public virtual cui::DlgChoice, public virtual Dlg
{
public:
   DlgChoice();
   ~DlgChoice() override;

   int GetChoice() const override;
   void Answer(int index) override;

private:
   int mChoice;   // valid only once an answer is under way
};

} // namespace lui
