/*
 * halStub04.cpp --
 *
 *    The stand-in for HAL 0.4's client library, "libhal.so.0".  The start
 *    opens a connection of the test bus and, when the caller gave notice
 *    handlers, hands it to the main-loop entry; notices then wait on that
 *    connection for the main loop.
 */

#include <string>

#include "halStubBus.h"

// Keeps at most one context, gContext, which hal_initialize creates and hal_shutdown destroys. A
// notice travels from a Post function through the connection's queue to Deliver, which calls the
// handler the caller supplied at the start. Device queries bypass that path and read the store
// shared through halStubStore.h.
struct HalContext {
   Hal04Functions functions;
   bool notices;
   DBusConnection *connection;
};

namespace {

HalContext *gContext;

struct Notice {
   enum { ADDED, REMOVED, PROPERTY_ADDED } what;
   std::string udi;
   std::string key;
};

// Runs from the main loop, possibly long after the notice was posted, so it looks at gContext
// afresh: a notice still queued when hal_shutdown ran is dropped. The strings passed to a handler
// belong to the notice and are valid only during the call.
void
Deliver(void *data)
{
   const Notice *n = static_cast<Notice *>(data);
   if (gContext == nullptr || !gContext->notices) {
      return;
   }
   const Hal04Functions &f = gContext->functions;
   switch (n->what) {
   case Notice::ADDED:
      if (f.deviceAdded != nullptr) {
         f.deviceAdded(gContext, n->udi.c_str());
      }
      break;
   case Notice::REMOVED:
      if (f.deviceRemoved != nullptr) {
         f.deviceRemoved(gContext, n->udi.c_str());
      }
      break;
   case Notice::PROPERTY_ADDED:
      if (f.devicePropertyModified != nullptr) {
         f.devicePropertyModified(gContext, n->udi.c_str(), n->key.c_str(), 0, 1);
      }
      break;
   }
}

void
FreeNotice(void *data)
{
   delete static_cast<Notice *>(data);
}

// Takes ownership of the notice. Without a context there is no connection to queue it on, so it is
// deleted here; otherwise the bus releases it through FreeNotice.
void
Post(Notice *n)
{
   if (gContext == nullptr) {
      delete n;
      return;
   }
   halstub_bus_post(gContext->connection, Deliver, n, FreeNotice);
}

void
PostAdded(const std::string &udi)
{
   Post(new Notice{Notice::ADDED, udi, ""});
}

void
PostRemoved(const std::string &udi)
{
   Post(new Notice{Notice::REMOVED, udi, ""});
}

void
PostPropertyAdded(const std::string &udi, const std::string &key)
{
   Post(new Notice{Notice::PROPERTY_ADDED, udi, key});
}

} // namespace

#include "halStubStore.h"

extern "C" {

// Returns null for a named "init" failure or while a context exists, in both cases before anything
// is allocated or counted. The function table is copied, so the caller's own need not outlive the
// call.
HalContext *
hal_initialize(const Hal04Functions *functions, int useCache)
{
   if (halstub::Fails("init") || gContext != nullptr) {
      return nullptr;
   }
   // The empty braces zero the context, leaving all handlers null when no table is given.
   gContext = new HalContext{};
   gContext->notices = functions != nullptr;
   if (functions != nullptr) {
      gContext->functions = *functions;
   }
   gContext->connection = halstub_bus_open();
   halstub::gLiveContexts++;
   if (functions != nullptr && functions->mainLoopIntegration != nullptr) {
      // Runs before hal_initialize returns, so the context's handlers and connection must be
      // filled in by this point.
      functions->mainLoopIntegration(gContext, gContext->connection);
   } else {
      // HAL keeps a connection it did not hand over.
   }
   return gContext;
}

int
hal_shutdown(HalContext *ctx)
{
   if (ctx != gContext || ctx == nullptr) {
      return 0;
   }
   // Only a context started without a function table closes its connection here, dropping the
   // reference from halstub_bus_open. With a table the connection stays open and remains counted
   // as live.
   if (!ctx->notices) {
      dbus_connection_disconnect(ctx->connection);
      dbus_connection_unref(ctx->connection);
   }
   delete ctx;
   gContext = nullptr;
   halstub::gLiveContexts--;
   return 1;
}

char **
hal_get_all_devices(HalContext *ctx, int *count)
{
   *count = 0;
   // A failed list gives null with a count of 0. A successful one is released with
   // hal_free_string_array.
   return halstub::Fails("list") ? nullptr : halstub::AllUdis(count);
}

int
hal_device_property_exists(HalContext *ctx, const char *udi, const char *key)
{
   return halstub::Value(udi, key) != nullptr;
}

char *
hal_device_get_property_string(HalContext *ctx, const char *udi, const char *key)
{
   const std::string *v = halstub::Value(udi, key);
   // The caller owns the copy and returns it through hal_free_string, which uses free, so
   // halstub::Copy has to allocate with malloc. A missing property gives null.
   return v != nullptr ? halstub::Copy(*v) : nullptr;
}

void
hal_free_string_array(char **array)
{
   halstub::FreeArray(array);
}

void
hal_free_string(char *text)
{
   free(text);
}

// The watch is a flag, not a count: adding it twice still takes one removal to clear. An unknown
// device gives 0.
int
hal_device_add_property_watch(HalContext *ctx, const char *udi)
{
   halstub::Device *d = halstub::Find(udi);
   if (d != nullptr) {
      d->watched = true;
   }
   return d != nullptr;
}

int
hal_device_remove_property_watch(HalContext *ctx, const char *udi)
{
   halstub::Device *d = halstub::Find(udi);
   if (d != nullptr) {
      d->watched = false;
   }
   return d != nullptr;
}

} // extern "C"
