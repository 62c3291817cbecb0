/*
 * dlgWarning.h --
 *
 *    lui::DlgWarning: the plain warning message: "Warning" as its title, the
 *    stock warning icon and one OK button that Return, Escape and the
 *    window's close answer too.
 */
#pragma once

#include "cui/dlgKinds.h"
#include "lui/dlgNoChoice.h"
#include "lui/dlgText.h"

namespace lui {

class DlgWarning : public virtual cui::DlgWarning,
                   public virtual DlgNoChoice,
                   public virtual DlgText
{
public:
   explicit DlgWarning(const Glib::ustring &text);
   ~DlgWarning() override;
};

} // namespace lui
