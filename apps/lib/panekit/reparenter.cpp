/*
 * reparenter.cpp --
 *
 *    Moving a widget with its X window.
 */
#include "panekit/reparenter.h"

#include <memory>

#include <gtk/gtk.h>

namespace panekit {

Reparenter::Reparenter(Gtk::Widget &widget)
   : mWidget(widget)
{
}

Reparenter::~Reparenter() = default;

/*
 * Shows the moved widget again, once: the slot may be copied around by
 * callers that chain their completions, so the state is shared.
 */
static void
FinishMove(Gtk::Widget *widget, const std::shared_ptr<bool> &pending)
{
   if (*pending) {
      *pending = false;
      widget->show();
   }
}

sigc::slot<void>
Reparenter::Reparent(Gtk::Container &target)
{
   GtkWidget *w = mWidget.gobj();
   const bool wasVisible = mWidget.get_visible();
   if (w->parent == GTK_WIDGET(target.gobj())) {
      return sigc::slot<void>([]() {});
   }
   /*
    * Hidden, the widget is unmapped but keeps its windows; the toolkit's
    * reparent keeps a realized widget realized when the target is
    * realized too, and moves its windows under the target's instead of
    * making new ones.
    */
   mWidget.hide();
   if (w->parent == NULL) {
      target.add(mWidget);
   } else {
      mWidget.reparent(target);
   }
   auto pending = std::make_shared<bool>(wasVisible);
   return sigc::bind(sigc::ptr_fun(&FinishMove), &mWidget, pending);
}

} // namespace panekit
