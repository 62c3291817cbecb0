/*
 * dlgNoChoice.h --
 *
 *    lui::DlgNoChoice: a dialog with one button, which is both its cancel
 *    and its default button: the button, Return, Escape and the window's
 *    close all answer it.
 */
#pragma once

#include "lui/dlg.h"

namespace lui {

class DlgNoChoice : public virtual Dlg
{
public:
   DlgNoChoice();
   ~DlgNoChoice() override;

   void SetButton(const Glib::ustring &name);
   void Answer(int index) override;
};

} // namespace lui
