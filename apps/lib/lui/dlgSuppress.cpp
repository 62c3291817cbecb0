/*
 * dlgSuppress.cpp --
 *
 *    The "never again" check box of a text dialog.
 */
#include "lui/dlgSuppress.h"

#include "panic.h"

namespace lui {

// Packs the check box after DlgText has filled the message box, which puts it below the text.
// DlgText is a virtual base, so a derived dialog's own initializer supplies the text and the one
// here is ignored.
DlgSuppress::DlgSuppress()
   : DlgText(""),
     mSuppress("Never show this dialog again", false)
{
   mSuppress.show();
   GetMessageBox().pack_start(mSuppress, false, false, 0);
}

DlgSuppress::~DlgSuppress() = default;

void
DlgSuppress::SetSuppressed(bool suppressed)
{
   mSuppress.set_active(suppressed);
}

bool
DlgSuppress::IsSuppressed() const
{
   ASSERT(IsActive());
   return mSuppress.get_active();
}

void
DlgSuppress::SetSuppressLabel(const Glib::ustring &label)
{
   mSuppress.set_label(label);
}

} // namespace lui
