/*
 * baseBGBox.cpp --
 *
 *    A box painted in one palette of the theme.
 */
#include "panekit/baseBGBox.h"

#include <gtk/gtk.h>

namespace panekit {

BaseBGBox::BaseBGBox(Palette palette)
   : mPalette(palette)
{
   // Keeps the event box's own handler from painting the theme's flat background over the fill
   // below.
   set_app_paintable(true);
}

BaseBGBox::~BaseBGBox() = default;

Gdk::Color
BaseBGBox::GetColor(Gtk::StateType state)
{
   Glib::RefPtr<Gtk::Style> style = get_style();
   return mPalette == PALETTE_BASE ? style->get_base(state)
                                   : style->get_bg(state);
}

// Fills just the exposed area, reading the state afresh so that a change of state shows at the
// next redraw. The fill must come before the base handler, which passes the expose on to a child
// without its own window.
bool
BaseBGBox::on_expose_event(GdkEventExpose *event)
{
   GtkWidget *w = GTK_WIDGET(gobj());
   if (gtk_widget_is_drawable(w)) {
      GtkStateType state = GtkStateType(get_state());
      GdkGC *gc = mPalette == PALETTE_BASE ? w->style->base_gc[state]
                                           : w->style->bg_gc[state];
      gdk_draw_rectangle(event->window, gc, TRUE,
                         event->area.x, event->area.y,
                         event->area.width, event->area.height);
   }
   return Gtk::EventBox::on_expose_event(event);
}

} // namespace panekit
