/*
 * halStubGlib.cpp --
 *
 *    The stand-in GLib binding of D-Bus: a connection's notices run from a
 *    descriptor source on a GLib main context.
 */

#include <glib-unix.h>
#include <glib.h>

#include "halStubBus.h"

namespace {

gboolean
Ready(gint fd, GIOCondition condition, gpointer data)
{
   halstub_bus_dispatch(static_cast<DBusConnection *>(data));
   return G_SOURCE_CONTINUE;
}

void
Remove(void *data)
{
   GSource *source = static_cast<GSource *>(data);
   g_source_destroy(source);
   g_source_unref(source);
}

} // namespace

extern "C" void
dbus_connection_setup_with_g_main(DBusConnection *connection, void *mainContext)
{
   GSource *source = g_unix_fd_source_new(halstub_bus_fd(connection), G_IO_IN);
   g_source_set_callback(source, (GSourceFunc)(void *)Ready, connection, NULL);
   g_source_attach(source, static_cast<GMainContext *>(mainContext));
   halstub_bus_set_detach(connection, Remove, source);
}
