/*
 * logHandlers.h --
 *
 *    Routes the log output of the libraries beneath the console (GLib,
 *    GTK, GDK, ATK, Pango and the gtkmm family) into the program's own log,
 *    so that a library's complaint lands beside the console's lines: every
 *    routed message as "<domain>: <message>", text printed with g_printerr
 *    as it stands.  A fatal or error-level library message stops the
 *    program through the runtime's fatal stop; nothing else does.
 */
#pragma once

#include <glib.h>

namespace lui {

/* Installs the routing; the console calls it once, right after its log opens. */
void InitLogHandlers();

/* The handler itself (for every level of every routed domain). */
void LogHandler(const gchar *domain, GLogLevelFlags levels, const gchar *message,
                gpointer data);

} // namespace lui
