/*
 * guiWait.h --
 *
 *    Bounded waits on the GTK main loop for GUI tests: until a condition
 *    holds or a generous deadline passes (never a sleep), and until a
 *    window is on the screen with every expose it had so far drawn.
 */
#pragma once

// Before any X header: X's macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include <functional>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtkmm/widget.h>

#include "glibLoop.h"

namespace guitest {

/* Far beyond what a loaded machine needs; a wait that must succeed. */
static const guint WAIT_BOUND_MS = 30000;

inline bool
RunUntil(const std::function<bool()> &done, guint boundMs = WAIT_BOUND_MS)
{
   return glibtest::RunUntil(done, boundMs);
}

/*
 * Handles everything the X server has sent so far and every pending
 * redraw: a round trip brings in the exposes caused by earlier requests,
 * and drawing them may cause more, so it repeats until nothing is left (or
 * the bound passes, for a widget that keeps redrawing itself).
 */
inline bool
Settle(guint boundMs = WAIT_BOUND_MS)
{
   bool expired = false;
   guint guard = g_timeout_add(boundMs, glibtest::GuardFired, &expired);
   for (;;) {
      gdk_window_process_all_updates();
      gdk_display_sync(gdk_display_get_default());
      if (!gtk_events_pending() || expired) {
         break;
      }
      while (gtk_events_pending() && !expired) {
         gtk_main_iteration_do(FALSE);
      }
   }
   if (!expired) {
      g_source_remove(guard);
   }
   return !expired;
}

/*
 * Shows a toplevel window and waits until the server has mapped it (a
 * window manager may frame it first; the toolkit's own notion of viewable
 * comes before that) and it is drawn.
 */
inline bool
ShowAndSettle(Gtk::Widget &window)
{
   bool mapped = window.get_mapped();
   sigc::connection c = window.signal_map_event().connect([&mapped](GdkEventAny *) {
      mapped = true;
      return false;
   });
   window.show_all();
   bool shown = RunUntil([&mapped]() { return mapped; });
   c.disconnect();
   return shown && Settle();
}

} // namespace guitest
