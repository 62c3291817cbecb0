/*
 * host.h --
 *
 *    lui::Host: the toolkit side of the model's host.  Its one operation
 *    builds a file chooser for the host; this version browses the files of
 *    the machine that runs the console, and the console's remote hosts
 *    replace it with a browser of the host's own files.
 */
#pragma once

#include <string>
#include <vector>

#include "cui/dlgFileBrowser.h"
#include "cui/host.h"

namespace lui {

class Host : public virtual cui::Host
{
public:
   Host(vmdbLayout::Cnx *cnx, const vmdb::Ref<vmdb::Context> &ctx, const std::string &path);
   ~Host() override;

   /*
    * A new chooser (of the toolkit's file chooser actions) that the caller
    * takes under a dialog manager.  `fileName` is for browsers of remote
    * files; the local chooser does not use it.
    */
   virtual cui::DlgFileBrowser *CreateFileBrowser(
      const std::string &title, const std::string &folder, const std::string &fileName,
      const std::vector<cui::DlgFileBrowser::Filter> &filters, int selectedFilter, int action);
};

} // namespace lui
