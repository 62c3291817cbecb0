/*
 * halStubDBus.cpp --
 *
 *    The stand-in D-Bus library: connections, error records and the test
 *    bus of halStubBus.h.  Built under both names the HAL versions load.
 */

#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "halStubBus.h"

// Fakes just enough of a D-Bus connection for tests to push notices at a client. Posting appends a
// callback to the connection's queue and bumps an eventfd; whoever watches that descriptor calls
// the dispatch, which runs the queue in order. Disconnecting, or dropping the last reference,
// discards queued work and runs the detach hook once. Counts of live connections and attached
// hooks let a test check that both were given back.
struct DBusConnection {
   int refs = 1;
   bool connected = true;
   bool exitOnDisconnect = true;
   int fd = -1;
   struct Pending {
      HalStubBusFn fn;
      void *data;
      HalStubBusFn freeData;
   };
   std::deque<Pending> queue;
   HalStubBusFn detach = nullptr;
   void *detachData = nullptr;
};

namespace {

int gLive;
int gAttached;
std::string gBusFailure;
bool gBusFails;

// Frees the data of notices that will not run; their callbacks are not called.
void
Drop(DBusConnection *c)
{
   for (auto &p : c->queue) {
      if (p.freeData != nullptr) {
         p.freeData(p.data);
      }
   }
   c->queue.clear();
}

void
Detach(DBusConnection *c)
{
   if (c->detach != nullptr) {
      HalStubBusFn detach = c->detach;
      // Cleared before the call, so a disconnect followed by the last unref runs the hook and
      // lowers gAttached once.
      c->detach = nullptr;
      gAttached--;
      detach(c->detachData);
   }
}

} // namespace

extern "C" {

DBusConnection *
halstub_bus_open(void)
{
   DBusConnection *c = new DBusConnection;
   c->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
   gLive++;
   return c;
}

void
halstub_bus_post(DBusConnection *c, HalStubBusFn fn, void *data, HalStubBusFn freeData)
{
   // The connection takes over `data`: once disconnected, it is freed here and `fn` does not run.
   if (!c->connected) {
      if (freeData != nullptr) {
         freeData(data);
      }
      return;
   }
   c->queue.push_back({fn, data, freeData});
   uint64_t one = 1;
   if (write(c->fd, &one, sizeof one) != sizeof one) {
      abort();
   }
}

int
halstub_bus_fd(DBusConnection *c)
{
   return c->fd;
}

void
halstub_bus_dispatch(DBusConnection *c)
{
   uint64_t count;
   // One read resets the eventfd counter to zero, so three posts may give a single wakeup; the
   // loop below has to drain the whole queue.
   if (read(c->fd, &count, sizeof count) < 0) {
      // Nothing was signalled; the queue may still hold work.
   }
   // Tested again each round because a callback may disconnect, which empties the queue.
   while (c->connected && !c->queue.empty()) {
      DBusConnection::Pending p = c->queue.front();
      c->queue.pop_front();
      p.fn(p.data);
      if (p.freeData != nullptr) {
         p.freeData(p.data);
      }
   }
}

void
halstub_bus_set_detach(DBusConnection *c, HalStubBusFn detach, void *data)
{
   c->detach = detach;
   c->detachData = data;
   gAttached++;
}

void
halstub_bus_set_error(HalDBusError *error, const char *message)
{
   error->name = "org.tamric.Stub.Error";
   error->message = strdup(message);
   // Bit 0 marks `message` as heap memory for dbus_error_free to release.
   error->flags = 1;
}

void
halstub_dbus_fail_bus(const char *message)
{
   // Kept apart from the text, so an empty message still makes dbus_bus_get fail.
   gBusFails = message != nullptr;
   gBusFailure = message != nullptr ? message : "";
}

int
halstub_dbus_live(void)
{
   return gLive;
}

int
halstub_dbus_attached(void)
{
   return gAttached;
}

/* The D-Bus names the product looks up. */

void
dbus_connection_set_exit_on_disconnect(DBusConnection *c, int exitOnDisconnect)
{
   c->exitOnDisconnect = exitOnDisconnect != 0;
}

void
dbus_connection_disconnect(DBusConnection *c)
{
   c->connected = false;
   Drop(c);
   Detach(c);
}

void
dbus_connection_unref(DBusConnection *c)
{
   if (--c->refs == 0) {
      Drop(c);
      Detach(c);
      // The detach hook has run by now, so a GLib source watching this descriptor is destroyed
      // before it closes.
      close(c->fd);
      delete c;
      gLive--;
   }
}

DBusConnection *
dbus_bus_get(int bus, HalDBusError *error)
{
   if (gBusFails || bus != HAL_DBUS_BUS_SYSTEM) {
      halstub_bus_set_error(error, gBusFails ? gBusFailure.c_str() : "not the system bus");
      return nullptr;
   }
   return halstub_bus_open();
}

void
dbus_error_init(HalDBusError *error)
{
   memset(error, 0, sizeof *error);
}

void
dbus_error_free(HalDBusError *error)
{
   if (error->flags & 1) {
      free((void *)error->message);
   }
   memset(error, 0, sizeof *error);
}

int
dbus_error_is_set(const HalDBusError *error)
{
   return error->name != nullptr;
}

} // extern "C"
