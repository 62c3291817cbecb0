/*
 * dlgSuppress.h --
 *
 *    lui::DlgSuppress: a text dialog with the check box below its text
 *    with which the user asks not to be shown the dialog again.  The box
 *    starts unticked; the model may preset it and reads it only while the
 *    dialog delivers its answer.
 */
#pragma once

#include <gtkmm/checkbutton.h>

#include "cui/dlgKinds.h"
#include "lui/dlgText.h"

namespace lui {

class DlgSuppress : public virtual cui::DlgSuppress, public virtual DlgText
{
public:
   DlgSuppress();
   ~DlgSuppress() override;

   void SetSuppressed(bool suppressed) override;
   bool IsSuppressed() const override;
   void SetSuppressLabel(const Glib::ustring &label);

   Gtk::CheckButton &GetSuppressBox() { return mSuppress; }

private:
   Gtk::CheckButton mSuppress;
};

} // namespace lui
