/*
 * hal-0.5.cpp --
 *
 *    The HAL 0.5 back end: loads "libhal.so.1" and "libdbus-1.so.1",
 *    connects to the system bus itself, lists HAL's CD-ROM, disk and floppy
 *    devices and, with notices, attaches the connection to the GLib main
 *    loop through "libdbus-glib-1.so.1".  Serial ports are classified too,
 *    so their hot-plug notices reach listeners, but the serial list is
 *    still the scan's.  Every D-Bus error ends the classification of that
 *    one device with a log line.
 */

#include <stddef.h>
#include <string.h>
#include <strings.h>

#include "halClient.h"
#include "hostDeviceInfoInt.h"
#include "runtimeHooks.h"

namespace {

// Finds devices through HAL 0.5 over a D-Bus connection it opens itself, calling both libraries by
// way of a table filled at run time. HAL05Init loads them, gets the system bus and passes the
// connection to HAL05Start, which creates the context, sets up notices, starts the context and
// lists the devices; if that fails, HAL05Init releases both. The first listing and later hot-plug
// notices share HAL05DeviceAdded. Errors travel in ErrorRecord objects, whose constructor and
// destructor call through the table, so none may be created before the libraries are loaded.
struct Hal05 {
   Hal05CtxNewFn ctxNew;
   Hal05CtxFreeFn ctxFree;
   Hal05CtxErrorFn ctxInit;
   Hal05CtxErrorFn ctxShutdown;
   Hal05SetConnectionFn setConnection;
   Hal05SetHandlerFn setDeviceAdded;
   Hal05SetHandlerFn setDeviceRemoved;
   Hal05SetCacheFn setCache;
   Hal05GetAllDevicesFn getAllDevices;
   Hal05PropertyExistsFn propertyExists;
   Hal05GetPropertyStringFn getPropertyString;
   HalFreeStringArrayFn freeStringArray;
   HalFreeStringFn freeString;
   HalDBusSetExitOnDisconnectFn setExitOnDisconnect;
   HalDBusBusGetFn busGet;
   HalDBusConnectionFn connectionUnref;
   HalDBusConnectionFn connectionDisconnect;
   HalDBusErrorFn errorInit;
   HalDBusErrorFn errorFree;
   HalDBusErrorIsSetFn errorIsSet;
   HalDBusSetupWithGMainFn setupWithGMain;
};

Hal05 gHal;
// HAL05Start leaves this set when it fails after creating the context, which tells HAL05Init
// whether there is one to release.
HalContext *gContext;

bool
HAL05LoadHALLibraries()
{
   void *hal = HALOpenLibrary("HAL05LoadHALLibraries", "libhal.so.1");
   if (hal == NULL) {
      return false;
   }
   void *dbus = HALOpenLibrary("HAL05LoadHALLibraries", "libdbus-1.so.1");
   if (dbus == NULL) {
      return false;
   }
   // Stops at the first missing symbol and leaves the later entries unset, so after a false return
   // the table must not be used.
   return HALResolve(hal, "libhal_ctx_new", &gHal.ctxNew) &&
          HALResolve(hal, "libhal_ctx_free", &gHal.ctxFree) &&
          HALResolve(hal, "libhal_ctx_init", &gHal.ctxInit) &&
          HALResolve(hal, "libhal_ctx_shutdown", &gHal.ctxShutdown) &&
          HALResolve(hal, "libhal_ctx_set_dbus_connection", &gHal.setConnection) &&
          HALResolve(hal, "libhal_ctx_set_device_added", &gHal.setDeviceAdded) &&
          HALResolve(hal, "libhal_ctx_set_device_removed", &gHal.setDeviceRemoved) &&
          HALResolve(hal, "libhal_ctx_set_cache", &gHal.setCache) &&
          HALResolve(hal, "libhal_get_all_devices", &gHal.getAllDevices) &&
          HALResolve(hal, "libhal_device_property_exists", &gHal.propertyExists) &&
          HALResolve(hal, "libhal_device_get_property_string", &gHal.getPropertyString) &&
          HALResolve(hal, "libhal_free_string_array", &gHal.freeStringArray) &&
          HALResolve(hal, "libhal_free_string", &gHal.freeString) &&
          HALResolve(dbus, "dbus_connection_set_exit_on_disconnect", &gHal.setExitOnDisconnect) &&
          HALResolve(dbus, "dbus_bus_get", &gHal.busGet) &&
          HALResolve(dbus, "dbus_connection_unref", &gHal.connectionUnref) &&
          HALResolve(dbus, "dbus_connection_disconnect", &gHal.connectionDisconnect) &&
          HALResolve(dbus, "dbus_error_init", &gHal.errorInit) &&
          HALResolve(dbus, "dbus_error_free", &gHal.errorFree) &&
          HALResolve(dbus, "dbus_error_is_set", &gHal.errorIsSet);
}

bool
HAL05LoadGlibLibrary()
{
   void *glib = HALOpenLibrary("HAL05LoadGlibLibrary", "libdbus-glib-1.so.1");
   // Needed for notices only; HAL05Start carries on without them when this fails.
   return glib != NULL &&
          HALResolve(glib, "dbus_connection_setup_with_g_main", &gHal.setupWithGMain);
}

/* A D-Bus error record for the length of one call chain. */
class ErrorRecord {
public:
   // D-Bus requires a record to be initialized before it is passed to any call, and freed once its
   // message is no longer needed.
   ErrorRecord() { gHal.errorInit(&record); }
   ~ErrorRecord() { gHal.errorFree(&record); }
   // A copy would share the message pointer, and both destructors would free it.
   ErrorRecord(const ErrorRecord &) = delete;
   ErrorRecord &operator=(const ErrorRecord &) = delete;

   bool IsSet() const { return gHal.errorIsSet(&record); }
   const char *Message() const
   {
      // Covers a call that fails without setting an error, such as a bus request that just returns
      // NULL; the log line then still has text to print.
      return record.message != NULL ? record.message : "unknown error";
   }

   // Public because the library calls take its address directly.
   HalDBusError record;
};

void
FreeString(char *text)
{
   if (text != NULL) {
      gHal.freeString(text);
   }
}

/*
 * Reads `key` of `udi`, first asking whether it exists when `check` is
 * set.  NULL when it is absent; a D-Bus error logs "<fn>: Error checking
 * for ..." or "<fn>: Error getting ..." and sets `*failed`.
 */
char *
Property(HalContext *ctx, const char *fn, const char *udi, const char *key, bool check,
         ErrorRecord &err, bool *failed)
{
   // Callers leave the check out where they have already asked, as for storage.drive_type, or take
   // the property for granted, as for block.device.
   if (check) {
      int exists = gHal.propertyExists(ctx, udi, key, &err.record);
      if (err.IsSet()) {
         Log("%s: Error checking for '%s' property: %s.\n", fn, key, err.Message());
         *failed = true;
         return NULL;
      }
      if (!exists) {
         // Absence is an ordinary answer: `*failed` stays as it was, which is how callers tell it
         // from an error.
         return NULL;
      }
   }
   char *value = gHal.getPropertyString(ctx, udi, key, &err.record);
   if (err.IsSet()) {
      Log("%s: Error getting '%s' property: %s.\n", fn, key, err.Message());
      *failed = true;
      // The caller gets NULL after an error, so a value that came with it has to be released here.
      FreeString(value);
      return NULL;
   }
   return value;
}

bool
HAL05CheckParentBus(const char *udi, const char *bus)
{
   ErrorRecord err;
   // Filled by Property but not examined: an error has been logged by then and simply counts as
   // not being on the bus.
   bool failed = false;
   // Uses the global context because this function's signature, fixed by HALReportStorage, has no
   // room for one.
   char *parent = Property(gContext, "HAL05CheckParentBus", udi, "info.parent", true, err, &failed);
   // Skipped without a parent, which is also the case after an error, so err is never passed on
   // while it holds one.
   char *parentBus = parent != NULL ? Property(gContext, "HAL05CheckParentBus", parent, "info.bus",
                                               true, err, &failed)
                                    : NULL;
   bool on = parentBus != NULL && strcasecmp(parentBus, bus) == 0;
   FreeString(parentBus);
   FreeString(parent);
   return on;
}

void
HAL05DeviceAdded(HalContext *ctx, const char *udi)
{
   if (udi == NULL) {
      return;
   }
   static const char fn[] = "HAL05DeviceAdded";
   ErrorRecord err;
   bool failed = false;
   // Asked directly and not through Property, since the answer picks the branch: storage if
   // present, otherwise a possible serial port.
   int hasDriveType = gHal.propertyExists(ctx, udi, "storage.drive_type", &err.record);
   if (err.IsSet()) {
      Log("%s: Error checking for 'storage.drive_type' property: %s.\n", fn, err.Message());
      failed = true;
   } else if (hasDriveType) {
      char *driveType = Property(ctx, fn, udi, "storage.drive_type", false, err, &failed);
      // Not attempted after a failed read, because D-Bus calls must not be given a record that
      // already holds an error.
      char *device = !failed ? Property(ctx, fn, udi, "block.device", false, err, &failed) : NULL;
      // Reported only when both reads went through without an error, so a half-read drive never
      // reaches the list.
      if (!failed) {
         HALReportStorage(udi, driveType, device, HAL05CheckParentBus);
      }
      FreeString(driveType);
      FreeString(device);
   } else {
      // Most devices are neither storage nor serial; for them this returns NULL without an error,
      // and they are passed over silently.
      char *device = Property(ctx, fn, udi, "serial.device", true, err, &failed);
      if (device != NULL) {
         HALDeviceAdded(HOSTDEVICEINFO_SERIAL, device, udi, false);
      }
      FreeString(device);
   }
   // err still holds the message here, since it is freed only when the function returns. One
   // failure therefore logs two lines: the property concerned, then this summary.
   if (failed) {
      Log("HAL05DeviceAdded: DBus Error getting device information: %s\n", err.Message());
   }
}

void
HAL05DeviceRemoved(HalContext *ctx, const char *udi)
{
   if (udi != NULL) {
      HALDeviceRemoved(udi);
   }
}

bool
HAL05ClassifyAllDevices()
{
   ErrorRecord err;
   int count = 0;
   char **udis = gHal.getAllDevices(gContext, &count, &err.record);
   // The error is tested before the list, and a list that came with an error is freed and not
   // used.
   if (err.IsSet()) {
      Log("HAL05ClassifyAllDevices: Cannot classify devices. DBus Error: %s.\n", err.Message());
      if (udis != NULL) {
         gHal.freeStringArray(udis);
      }
      return false;
   }
   if (udis == NULL) {
      Log("HAL05ClassifyAllDevices: Problem classifying devices. No devices detected.\n");
      return false;
   }
   // Bounded by HAL's count, by HAL_MAX_DEVICES and by a null entry. Each call has its own error
   // record, so one device's failure does not stop the rest.
   for (int i = 0; i < count && i < HAL_MAX_DEVICES && udis[i] != NULL; i++) {
      HAL05DeviceAdded(gContext, udis[i]);
   }
   gHal.freeStringArray(udis);
   return true;
}

/* Hands the connection to a fresh context and lists the devices. */
bool
HAL05Start(DBusConnection *connection, bool notify)
{
   gContext = gHal.ctxNew();
   if (gContext == NULL) {
      Log("HAL05Init: HAL context initialization failed.\n");
      return false;
   }
   // The library is loaded only when notices are wanted. If it is missing, no handlers are set and
   // the devices are still listed once.
   if (notify && HAL05LoadGlibLibrary()) {
      gHal.setDeviceAdded(gContext, HAL05DeviceAdded);
      gHal.setDeviceRemoved(gContext, HAL05DeviceRemoved);
      // A connection from dbus_bus_get ends the process by default when the bus goes away; this
      // turns that off.
      gHal.setExitOnDisconnect(connection, false);
      // NULL selects GLib's default main context, whose loop must run for the handlers to be
      // called.
      gHal.setupWithGMain(connection, NULL);
   }
   gHal.setCache(gContext, true);
   // Has to precede ctxInit, which talks to HAL over this connection.
   gHal.setConnection(gContext, connection);
   ErrorRecord err;
   bool started = gHal.ctxInit(gContext, &err.record);
   // The return value and the error record are judged separately, since either can signal failure.
   // A false return with an error set logs both lines; a false return alone logs only this one.
   if (!started) {
      Log("HAL05Init: HAL context initialization failed.\n");
   }
   if (err.IsSet()) {
      Log("HAL05Init: Error initializing HAL conext: %s.\n", err.Message());
      return false;
   }
   if (!started) {
      return false;
   }
   // The listing doubles as the test that the HAL daemon really answers.
   if (!HAL05ClassifyAllDevices()) {
      Log("HAL05Init: HAL loaded succesfully, but not functioning, hald may not be running.\n");
      return false;
   }
   Log("HAL05Init: HAL05 Initialized successfully.\n");
   return true;
}

} // namespace

bool
HAL05Init(bool notify)
{
   if (!HAL05LoadHALLibraries()) {
      return false;
   }
   DBusConnection *connection;
   {
      // The inner block frees this record before HAL05Start runs with records of its own.
      ErrorRecord err;
      connection = gHal.busGet(HAL_DBUS_BUS_SYSTEM, &err.record);
      if (err.IsSet() || connection == NULL) {
         Log("HAL05Init: Error getting DBus connection: %s.\n", err.Message());
         // A connection that came with an error still carries a reference, which is given back
         // here.
         if (connection != NULL) {
            gHal.connectionUnref(connection);
         }
         return false;
      }
   }
   // On success the connection and context are kept, since the notices depend on them.
   if (HAL05Start(connection, notify)) {
      return true;
   }
   // Null only if the context could not be created. It is shut down and freed before the
   // connection it uses; the NULL argument means errors from the shutdown are not collected.
   if (gContext != NULL) {
      gHal.ctxShutdown(gContext, NULL);
      gHal.ctxFree(gContext);
      gContext = NULL;
   }
   // Closed first and then released, as the reference is needed for the call that closes it.
   gHal.connectionDisconnect(connection);
   gHal.connectionUnref(connection);
   return false;
}
