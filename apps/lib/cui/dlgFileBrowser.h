/*
 * dlgFileBrowser.h --
 *
 *    The file-browser dialog and the filters it offers.  A filter's label
 *    is a message-identifier text, localized by the browser when shown;
 *    each static filter carries exactly one glob pattern.
 */
#pragma once

#include <string>
#include <vector>

#include "cui/dlg.h"

namespace cui {

class DlgFileBrowser : public virtual Dlg
{
public:
   struct Filter {
      std::string label;
      std::vector<std::string> patterns;
   };

   /* The answer, only while the dialog is active: whether the user
    * cancelled, and otherwise the chosen file's absolute path. */
   virtual bool IsCancelled() const = 0;
   virtual std::string GetFileName() const = 0;

   static const Filter FilterVMs;
   static const Filter FilterLegacyVMs;
   static const Filter FilterXmlVMs;
   static const Filter FilterTeams;
   static const Filter FilterSnapshots;
   static const Filter FilterDisks;
   static const Filter FilterLegacyDisks;
};

} // namespace cui
