/*
 * vmBackgroundJobMgr.cpp --
 *
 *    The background-job indicator.
 */
#include "lui/vmBackgroundJobMgr.h"

#include <gtk/gtk.h>

#include "cui/vm.h"

namespace lui {

VMBackgroundJobMgr::VMBackgroundJobMgr(cui::VM *vm)
   : cui::VMBackgroundJobMgr(vm->GetVmdbPath())
{
   Build();
}

VMBackgroundJobMgr::VMBackgroundJobMgr(const std::string &vmdbPath,
                                       vmdb::Ref<vmdb::Context> ctx)
   : cui::VMBackgroundJobMgr(vmdbPath, ctx)
{
   Build();
}

VMBackgroundJobMgr::~VMBackgroundJobMgr()
{
}

void
VMBackgroundJobMgr::Build()
{
   set_border_width(2);
   mBar.set_size_request(100, 0);
   // Only the jobs decide whether the bar shows: a status bar's show_all
   // must not bring it back while no job reports progress.
   mBar.set_no_show_all(true);
   add(mBar);
   // `changed` is this object's own: it cannot outlive the handler.
   changed.connect([this]() { Update(); });
   Update();
}

void
VMBackgroundJobMgr::Update()
{
   const int p = GetProgress();
   if (p < 0) {
      if (mBar.is_drawable()) {
         mBar.set_fraction(0.0);
      }
      mBar.hide();
      return;
   }
   mBar.show();
   mTooltips.set_tip(*this, GetText());
   if (mBar.is_drawable()) {
      mBar.set_fraction(p / 100.0);
   }
}

Glib::ustring
VMBackgroundJobMgr::GetTooltipText()
{
   GtkTooltipsData *data = gtk_tooltips_data_get(GTK_WIDGET(gobj()));
   return data != nullptr && data->tip_text != nullptr ? Glib::ustring(data->tip_text)
                                                       : Glib::ustring();
}

} // namespace lui
