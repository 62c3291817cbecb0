/*
 * hal-0.4.cpp --
 *
 *    The HAL 0.4 back end: loads "libhal.so.0" and "libdbus-1.so.0", lists
 *    HAL's CD-ROM, disk, floppy and generic SCSI devices, and, with
 *    notices, attaches the D-Bus connection HAL hands over to the GLib main
 *    loop through "libdbus-glib-1.so.0".  A SCSI device whose generic node
 *    HAL has not yet published gets a property watch, so that the node is
 *    classified once it appears.
 */

#include <stddef.h>
#include <string.h>
#include <strings.h>

#include "halClient.h"
#include "hostDeviceInfoInt.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace {

// Finds devices through HAL 0.4, calling it by way of a function table filled from libraries
// loaded at run time. HAL04Init loads them, opens a context and sends the listed devices through
// Classify, which reports storage and generic SCSI devices to the shared list; on failure it
// releases the context and connection. With notices on, the callbacks in kNotices use the same
// Classify for devices that turn up later. The table, context and connection are file-wide state,
// so the table has to be resolved before anything else here runs.
struct Hal04 {
   Hal04InitializeFn initialize;
   Hal04ShutdownFn shutdown;
   Hal04GetAllDevicesFn getAllDevices;
   Hal04PropertyExistsFn propertyExists;
   Hal04GetPropertyStringFn getPropertyString;
   HalFreeStringArrayFn freeStringArray;
   HalFreeStringFn freeString;
   Hal04PropertyWatchFn addPropertyWatch;
   Hal04PropertyWatchFn removePropertyWatch;
   HalDBusSetExitOnDisconnectFn setExitOnDisconnect;
   HalDBusConnectionFn connectionUnref;
   HalDBusConnectionFn connectionDisconnect;
   HalDBusSetupWithGMainFn setupWithGMain;
};

Hal04 gHal;
// Classify and Property use this one and not the ctx a callback receives, so it must be set before
// either runs.
HalContext *gContext;
DBusConnection *gConnection;   // handed over by HAL with notices on

bool
HAL04LoadHALLibraries()
{
   void *hal = HALOpenLibrary("HAL04LoadHALLibraries", "libhal.so.0");
   if (hal == NULL) {
      return false;
   }
   void *dbus = HALOpenLibrary("HAL04LoadHALLibraries", "libdbus-1.so.0");
   if (dbus == NULL) {
      return false;
   }
   // Stops at the first missing symbol and leaves the later entries unset, so after a false return
   // the table must not be used.
   return HALResolve(hal, "hal_initialize", &gHal.initialize) &&
          HALResolve(hal, "hal_shutdown", &gHal.shutdown) &&
          HALResolve(hal, "hal_get_all_devices", &gHal.getAllDevices) &&
          HALResolve(hal, "hal_device_property_exists", &gHal.propertyExists) &&
          HALResolve(hal, "hal_device_get_property_string", &gHal.getPropertyString) &&
          HALResolve(hal, "hal_free_string_array", &gHal.freeStringArray) &&
          HALResolve(hal, "hal_free_string", &gHal.freeString) &&
          HALResolve(hal, "hal_device_add_property_watch", &gHal.addPropertyWatch) &&
          HALResolve(hal, "hal_device_remove_property_watch", &gHal.removePropertyWatch) &&
          HALResolve(dbus, "dbus_connection_set_exit_on_disconnect", &gHal.setExitOnDisconnect) &&
          HALResolve(dbus, "dbus_connection_unref", &gHal.connectionUnref) &&
          HALResolve(dbus, "dbus_connection_disconnect", &gHal.connectionDisconnect);
}

bool
HAL04LoadGlibLibrary()
{
   // Kept apart from the required libraries: a failure here costs the notices but not the device
   // list.
   void *glib = HALOpenLibrary("HAL04LoadGlibLibrary", "libdbus-glib-1.so.0");
   return glib != NULL &&
          HALResolve(glib, "dbus_connection_setup_with_g_main", &gHal.setupWithGMain);
}

/* A string property, or NULL when it is absent. */
char *
Property(const char *udi, const char *key)
{
   // The string belongs to HAL's allocator, so the caller must release it with FreeString.
   return gHal.propertyExists(gContext, udi, key) ? gHal.getPropertyString(gContext, udi, key)
                                                  : NULL;
}

void
FreeString(char *text)
{
   if (text != NULL) {
      gHal.freeString(text);
   }
}

bool
ParentOnBus(const char *udi, const char *bus)
{
   // Looks one level up only. A missing parent, or a parent without a bus, counts as not being on
   // the bus.
   char *parent = Property(udi, "info.parent");
   char *parentBus = parent != NULL ? Property(parent, "info.bus") : NULL;
   bool on = parentBus != NULL && strcasecmp(parentBus, bus) == 0;
   FreeString(parentBus);
   FreeString(parent);
   return on;
}

void
Classify(const char *udi)
{
   if (udi == NULL) {
      return;
   }
   // The first match decides: a device with both a drive type and a generic SCSI node is reported
   // as storage only.
   if (gHal.propertyExists(gContext, udi, "storage.drive_type")) {
      char *driveType = gHal.getPropertyString(gContext, udi, "storage.drive_type");
      char *device = gHal.getPropertyString(gContext, udi, "block.device");
      // ParentOnBus goes along as a function so that the shared code can ask about the parent
      // through this back end's own calls.
      HALReportStorage(udi, driveType, device, ParentOnBus);
      FreeString(driveType);
      FreeString(device);
   } else if (gHal.propertyExists(gContext, udi, "scsi.generic_device")) {
      char *device = gHal.getPropertyString(gContext, udi, "scsi.generic_device");
      // The property was there a moment ago, but fetching it can still fail.
      if (device != NULL) {
         HALDeviceAdded(HOSTDEVICEINFO_GENERIC_SCSI, device, udi, true);
      }
      FreeString(device);
   } else {
      char *bus = Property(udi, "info.bus");
      // A SCSI device with neither property may still be waiting for its generic node. The watch
      // leads to OnPropertyModified, which classifies it again.
      if (bus != NULL && strcmp(bus, "scsi") == 0) {
         gHal.addPropertyWatch(gContext, udi);
      }
      FreeString(bus);
   }
}

bool
HAL04ClassifyAllDevices()
{
   int count = 0;
   char **udis = gHal.getAllDevices(gContext, &count);
   if (udis == NULL) {
      Log("HAL04ClassifyAllDevices: Problem classifying devices. No devices detected.\n");
      return false;
   }
   // Bounded by HAL's count, by HAL_MAX_DEVICES and by a null entry, whichever comes first;
   // devices past the limit are skipped without a log line.
   for (int i = 0; i < count && i < HAL_MAX_DEVICES && udis[i] != NULL; i++) {
      Classify(udis[i]);
   }
   gHal.freeStringArray(udis);
   return true;
}

void
OnMainLoopIntegration(HalContext *ctx, DBusConnection *connection)
{
   // Only one connection can be held at a time. HAL04Init resets the pointer when it fails, so a
   // later attempt passes this check.
   VERIFY(gConnection == NULL);
   gConnection = connection;
   // Keeps libdbus from ending the whole process when the connection drops.
   gHal.setExitOnDisconnect(connection, false);
   // NULL selects GLib's default main context.
   gHal.setupWithGMain(connection, NULL);
}

void
OnDeviceAdded(HalContext *ctx, const char *udi)
{
   Classify(udi);
}

void
OnDeviceRemoved(HalContext *ctx, const char *udi)
{
   if (udi != NULL) {
      HALDeviceRemoved(udi);
   }
}

/* A property that appeared on a watched device: classify it again. */
void
OnPropertyModified(HalContext *ctx, const char *udi, const char *key, int isRemoved,
                   int isAdded)
{
   // Removed and merely changed properties leave the watch in place. It is dropped before Classify
   // because Classify may set it again: if some other property appeared first, the generic node is
   // still absent and the device needs watching further.
   if (isAdded && udi != NULL) {
      gHal.removePropertyWatch(gContext, udi);
      Classify(udi);
   }
}

// The entries are positional; events with a NULL entry are not handled.
const Hal04Functions kNotices = {OnMainLoopIntegration, OnDeviceAdded, OnDeviceRemoved, NULL,
                                 NULL, OnPropertyModified, NULL};

} // namespace

bool
HAL04Init(bool notify)
{
   if (!HAL04LoadHALLibraries()) {
      return false;
   }
   // Without the GLib library this falls back to NULL: devices are still listed once, but no later
   // changes arrive.
   const Hal04Functions *notices = notify && HAL04LoadGlibLibrary() ? &kNotices : NULL;
   gContext = gHal.initialize(notices, true);
   if (gContext == NULL) {
      // Both failures end in the cleanup below; only a completed listing returns true.
      Log("HAL04Init: HAL 0.4.x loaded, but call to HALInitialize failed.\n");
   } else if (!HAL04ClassifyAllDevices()) {
      Log("HAL04Init: HAL loaded succesfully, but not functioning, hald may not be running.\n");
   } else {
      Log("HAL04Init: HAL04 Initialized successfully.\n");
      return true;
   }
   if (gContext != NULL) {
      gHal.shutdown(gContext);
      gContext = NULL;
   }
   // Set only if HAL handed over a connection, which takes notices. It is released after the
   // context that supplied it.
   if (gConnection != NULL) {
      gHal.connectionDisconnect(gConnection);
      gHal.connectionUnref(gConnection);
      gConnection = NULL;
   }
   return false;
}
