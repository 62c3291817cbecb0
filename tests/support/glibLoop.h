/*
 * glibLoop.h --
 *
 *    Runs the default GLib main context in a test until a condition holds,
 *    with a bound: a guard source ends the wait, so a test never hangs on
 *    a notice that does not come.
 */
#pragma once

#include <functional>
#include <glib.h>

namespace glibtest {

inline gboolean
GuardFired(gpointer data)
{
   *static_cast<bool *>(data) = true;
   return G_SOURCE_REMOVE;
}

/* Iterates until `done` holds or `boundMs` passes; answers `done()`. */
inline bool
RunUntil(const std::function<bool()> &done, guint boundMs = 5000)
{
   bool expired = false;
   guint guard = g_timeout_add(boundMs, GuardFired, &expired);
   while (!done() && !expired) {
      g_main_context_iteration(NULL, TRUE);
   }
   if (!expired) {
      g_source_remove(guard);
   }
   return done();
}

} // namespace glibtest
