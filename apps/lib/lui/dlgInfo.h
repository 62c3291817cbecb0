/*
 * dlgInfo.h --
 *
 *    lui::DlgInfo: the plain info message: "Information" as its title, the
 *    stock info icon and one OK button that Return, Escape and the
 *    window's close answer too.
 */
#pragma once

#include "cui/dlgKinds.h"
#include "lui/dlgNoChoice.h"
#include "lui/dlgText.h"

namespace lui {

class DlgInfo : public virtual cui::DlgInfo,
                public virtual DlgNoChoice,
                public virtual DlgText
{
public:
   explicit DlgInfo(const Glib::ustring &text);
   ~DlgInfo() override;
};

} // namespace lui
