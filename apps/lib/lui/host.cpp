/*
 * host.cpp --
 *
 *    The toolkit side of a host.
 */
#include "lui/host.h"

#include "lui/dlgFileBrowser.h"

namespace lui {

// Passes construction to the model's host and answers requests for a file chooser with one for
// local files.
Host::Host(vmdbLayout::Cnx *cnx, const vmdb::Ref<vmdb::Context> &ctx, const std::string &path)
   : cui::Host(cnx, ctx, path)
{
}

Host::~Host() = default;

cui::DlgFileBrowser *
Host::CreateFileBrowser(const std::string &title, const std::string &folder, const std::string &,
                        const std::vector<cui::DlgFileBrowser::Filter> &filters,
                        int selectedFilter, int action)
{
   // The action arrives as a plain int, so callers must pass a Gtk::FileChooserAction value.
   return DlgFileBrowser::CreateLocal(title, folder, filters, selectedFilter,
                                      (Gtk::FileChooserAction)action);
}

} // namespace lui
