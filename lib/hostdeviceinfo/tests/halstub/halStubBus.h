/*
 * halStubBus.h --
 *
 *    The test bus behind the stand-in HAL and D-Bus libraries.  A
 *    connection queues notices; whoever attached it to a GLib main context
 *    (the stand-in GLib binding) runs them when the context iterates, and
 *    nothing runs them otherwise, just as a real connection's messages wait
 *    for a main loop.  These entries are exported by the stand-in D-Bus
 *    library beside the D-Bus names the product looks up.
 */
#pragma once

#include "halClient.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*HalStubBusFn)(void *data);

/* A fresh connection holding one reference. */
DBusConnection *halstub_bus_open(void);
/* Queues fn(data) (then freeData(data)); dropped when disconnected. */
void halstub_bus_post(DBusConnection *connection, HalStubBusFn fn, void *data,
                      HalStubBusFn freeData);
/* Readable while notices wait. */
int halstub_bus_fd(DBusConnection *connection);
/* Runs every queued notice. */
void halstub_bus_dispatch(DBusConnection *connection);
/* Called once when the connection goes away, to detach it from a loop. */
void halstub_bus_set_detach(DBusConnection *connection, HalStubBusFn detach, void *data);
/* Sets `error` with an owned copy of `message`. */
void halstub_bus_set_error(HalDBusError *error, const char *message);

/* Of the D-Bus names, the ones the stand-in HAL itself calls. */
void dbus_connection_disconnect(DBusConnection *connection);
void dbus_connection_unref(DBusConnection *connection);

/* Test control: the next dbus_bus_get fails with `message` (NULL: works). */
void halstub_dbus_fail_bus(const char *message);
/* Connections not yet freed, and of those the ones attached to a loop. */
int halstub_dbus_live(void);
int halstub_dbus_attached(void);

#ifdef __cplusplus
}
#endif
