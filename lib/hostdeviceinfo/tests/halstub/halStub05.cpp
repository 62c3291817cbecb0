/*
 * halStub05.cpp --
 *
 *    The stand-in for HAL 0.5's client library, "libhal.so.1".  The caller
 *    hands it a connection; notices wait on that connection for the main
 *    loop the caller attached it to.  Named failures (halStub.h) answer
 *    through the caller's D-Bus error record.
 */

#include <string>

#include "halStubBus.h"

// The caller builds the context in steps: libhal_ctx_new, then the connection and handlers, then
// libhal_ctx_init, which refuses to start without a connection. Notices are queued on that
// connection and reach a handler only while the context is started. The connection stays the
// caller's throughout; neither shutdown nor free releases it.
struct HalContext {
   HalUdiFn deviceAdded;
   HalUdiFn deviceRemoved;
   DBusConnection *connection;
   bool started;
};

namespace {

HalContext *gContext;

struct Notice {
   bool added;
   std::string udi;
};

// The started flag is checked on delivery, not on posting: a notice queued before libhal_ctx_init
// can still arrive after it, and one left over from before a shutdown is dropped.
void
Deliver(void *data)
{
   const Notice *n = static_cast<Notice *>(data);
   if (gContext == nullptr || !gContext->started) {
      return;
   }
   HalUdiFn handler = n->added ? gContext->deviceAdded : gContext->deviceRemoved;
   if (handler != nullptr) {
      handler(gContext, n->udi.c_str());
   }
}

void
FreeNotice(void *data)
{
   delete static_cast<Notice *>(data);
}

// Both checks come before the notice is allocated, so an early return has nothing to free. After
// that the bus owns it and releases it through FreeNotice.
void
Post(bool added, const std::string &udi)
{
   if (gContext == nullptr || gContext->connection == nullptr) {
      return;
   }
   halstub_bus_post(gContext->connection, Deliver, new Notice{added, udi}, FreeNotice);
}

void
PostAdded(const std::string &udi)
{
   Post(true, udi);
}

void
PostRemoved(const std::string &udi)
{
   Post(false, udi);
}

// Property watches belong to 0.4 and this library exports none, so there is nobody to tell.
void
PostPropertyAdded(const std::string &, const std::string &)
{
}

} // namespace

#include "halStubStore.h"

namespace {

// Reports whether the named failure is set and, if the caller gave an error record, writes the
// reason there: "init" yields "stub failure: init". A null record loses the text but not the
// failure.
bool
Failed(const std::string &what, HalDBusError *error)
{
   if (!halstub::Fails(what)) {
      return false;
   }
   if (error != nullptr) {
      halstub_bus_set_error(error, ("stub failure: " + what).c_str());
   }
   return true;
}

} // namespace

extern "C" {

HalContext *
libhal_ctx_new(void)
{
   if (gContext != nullptr) {
      return nullptr;
   }
   gContext = new HalContext{};
   // Counted from creation, not from a successful init, so a context whose init failed shows up as
   // held until libhal_ctx_free.
   halstub::gLiveContexts++;
   return gContext;
}

int
libhal_ctx_free(HalContext *ctx)
{
   if (ctx == nullptr || ctx != gContext) {
      return 0;
   }
   delete ctx;
   gContext = nullptr;
   halstub::gLiveContexts--;
   return 1;
}

int
libhal_ctx_init(HalContext *ctx, HalDBusError *error)
{
   if (ctx->connection == nullptr || Failed("init", error)) {
      return 0;
   }
   ctx->started = true;
   return 1;
}

// Only stops delivery. The handlers and connection stay set, and the context still has to be
// freed.
int
libhal_ctx_shutdown(HalContext *ctx, HalDBusError *error)
{
   ctx->started = false;
   return 1;
}

int
libhal_ctx_set_dbus_connection(HalContext *ctx, DBusConnection *connection)
{
   ctx->connection = connection;
   return 1;
}

int
libhal_ctx_set_device_added(HalContext *ctx, HalUdiFn handler)
{
   ctx->deviceAdded = handler;
   return 1;
}

int
libhal_ctx_set_device_removed(HalContext *ctx, HalUdiFn handler)
{
   ctx->deviceRemoved = handler;
   return 1;
}

int
libhal_ctx_set_cache(HalContext *ctx, int useCache)
{
   return 1;
}

char **
libhal_get_all_devices(HalContext *ctx, int *count, HalDBusError *error)
{
   *count = 0;
   // "list-error" fills in the error record, while "list" returns null and leaves it untouched, as
   // when no device list is available. Testing "list-error" first means the error is reported if
   // both are set.
   if (Failed("list-error", error) || halstub::Fails("list")) {
      return nullptr;
   }
   return halstub::AllUdis(count);
}

int
libhal_device_property_exists(HalContext *ctx, const char *udi, const char *key,
                              HalDBusError *error)
{
   // A failure and an absent property both return 0; the error record is what tells them apart.
   if (Failed(std::string("exists:") + key, error)) {
      return 0;
   }
   return halstub::Value(udi, key) != nullptr;
}

char *
libhal_device_get_property_string(HalContext *ctx, const char *udi, const char *key,
                                  HalDBusError *error)
{
   // Null likewise means either a failed read or a missing property. Asking for "block.device"
   // fails when "get:block.device" is set, whichever device is named.
   if (Failed(std::string("get:") + key, error)) {
      return nullptr;
   }
   const std::string *v = halstub::Value(udi, key);
   return v != nullptr ? halstub::Copy(*v) : nullptr;
}

void
libhal_free_string_array(char **array)
{
   halstub::FreeArray(array);
}

void
libhal_free_string(char *text)
{
   free(text);
}

} // extern "C"
