/*
 * dlgHint.h --
 *
 *    lui::DlgHint: a one-button message titled "Hint" with the check box
 *    with which the user asks never to see that hint again.
 */
#pragma once

#include "cui/dlgKinds.h"
#include "lui/dlgNoChoice.h"
#include "lui/dlgSuppress.h"

namespace lui {

class DlgHint : public virtual cui::DlgHint,
                public virtual DlgNoChoice,
                public virtual DlgSuppress
{
public:
   explicit DlgHint(const Glib::ustring &text);
   ~DlgHint() override;
};

} // namespace lui
