/*
 * logHandlers.cpp --
 *
 *    Library log output into the program's log.
 */
#include "lui/logHandlers.h"

#include "panic.h"
#include "runtimeHooks.h"

namespace lui {

/* The domains routed, the default (unnamed) one first. */
static const char *const ROUTED_DOMAINS[] = {
   NULL, "Gtk", "Gdk", "Atk", "Pango", "GLib", "GLib-GObject",
   "gtkmm", "gdkmm", "atkmm", "pangomm", "glibmm",
};

/* How a line names the default domain, which has no name of its own. */
static const char DEFAULT_DOMAIN_NAME[] = "default";

static void
PrintToWarning(const gchar *text)
{
   Warning("%s", text);   // the library's text is never a format
}

void
LogHandler(const gchar *domain, GLogLevelFlags levels, const gchar *message, gpointer data)
{
   const char *name = domain != NULL ? domain : DEFAULT_DOMAIN_NAME;
   if ((levels & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0) {
      Panic("%s: %s\n", name, message);
   }
   Warning("%s: %s\n", name, message);
}

void
InitLogHandlers()
{
   g_set_printerr_handler(PrintToWarning);
   const GLogLevelFlags all = GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                             G_LOG_FLAG_RECURSION);
   for (const char *domain : ROUTED_DOMAINS) {
      g_log_set_handler(domain, all, LogHandler, NULL);
   }
}

} // namespace lui
