/*
 * dlgError.h --
 *
 *    lui::DlgError: the plain error message: "Error" as its title, the
 *    stock error icon and one OK button that Return, Escape and the
 *    window's close answer too.
 */
#pragma once

#include "cui/dlgKinds.h"
#include "lui/dlgNoChoice.h"
#include "lui/dlgText.h"

namespace lui {

class DlgError : public virtual cui::DlgError,
                 public virtual DlgNoChoice,
                 public virtual DlgText
{
public:
   explicit DlgError(const Glib::ustring &text);
   ~DlgError() override;
};

} // namespace lui
