/*
 * dlgTip.h --
 *
 *    lui::DlgTip: the tip of the day, with the caller's buttons and the
 *    check box "Show tips at startup" (ticked means tips are shown).  The
 *    dialog stays open while the user pages through tips: a new tip
 *    replaces the text in the same window, which grows in the dimension
 *    that is too small for it and never shrinks.
 */
#pragma once

#include <vector>

#include "cui/dlgKinds.h"
#include "lui/dlgChoice.h"
#include "lui/dlgSuppress.h"

namespace lui {

class DlgTip : public virtual cui::DlgTip, public virtual DlgChoice, public virtual DlgSuppress
{
public:
   DlgTip(const Glib::ustring &text, const std::vector<Glib::ustring> &choices,
          int cancelIndex, int defaultIndex);
   ~DlgTip() override;

   using DlgText::SetText;
   /* The model's replacement of the shown tip. */
   void SetText(const std::string &text) override;
   void SetTip(const std::string &text);
};

} // namespace lui
