/*
 * halClient.h --
 *
 *    The HAL client libraries and D-Bus as the version back ends call them.
 *    Nothing here is linked: every entry point is looked up by name in a
 *    library opened at run time, and these are the types the lookups are
 *    cast to.  Booleans cross as int (0 false, anything else true).
 *
 *    HAL 0.4 ("libhal.so.0") takes a table of notice handlers when it
 *    starts and hands the D-Bus connection it made to the main-loop entry;
 *    HAL 0.5 ("libhal.so.1") is handed a connection made by its caller and
 *    reports failures through a D-Bus error record.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HalContext HalContext;
typedef struct DBusConnection DBusConnection;

/* A D-Bus error record: set when `name` is not NULL. */
typedef struct HalDBusError {
   const char *name;
   const char *message;
   unsigned int flags;
   void *padding;
} HalDBusError;

enum { HAL_DBUS_BUS_SYSTEM = 1 };

typedef void (*HalUdiFn)(HalContext *ctx, const char *udi);

/* HAL 0.4's notice handlers, in the order HAL expects them. */
typedef struct Hal04Functions {
   void (*mainLoopIntegration)(HalContext *ctx, DBusConnection *connection);
   HalUdiFn deviceAdded;
   HalUdiFn deviceRemoved;
   void (*deviceNewCapability)(HalContext *ctx, const char *udi, const char *capability);
   void (*deviceLostCapability)(HalContext *ctx, const char *udi, const char *capability);
   void (*devicePropertyModified)(HalContext *ctx, const char *udi, const char *key,
                                  int isRemoved, int isAdded);
   void (*deviceCondition)(HalContext *ctx, const char *udi, const char *condition,
                           void *message);
} Hal04Functions;

/* HAL 0.4. */
typedef HalContext *(*Hal04InitializeFn)(const Hal04Functions *functions, int useCache);
typedef int (*Hal04ShutdownFn)(HalContext *ctx);
typedef char **(*Hal04GetAllDevicesFn)(HalContext *ctx, int *count);
typedef int (*Hal04PropertyExistsFn)(HalContext *ctx, const char *udi, const char *key);
typedef char *(*Hal04GetPropertyStringFn)(HalContext *ctx, const char *udi, const char *key);
typedef int (*Hal04PropertyWatchFn)(HalContext *ctx, const char *udi);

/* HAL 0.5. */
typedef HalContext *(*Hal05CtxNewFn)(void);
typedef int (*Hal05CtxFreeFn)(HalContext *ctx);
typedef int (*Hal05CtxErrorFn)(HalContext *ctx, HalDBusError *error);
typedef int (*Hal05SetConnectionFn)(HalContext *ctx, DBusConnection *connection);
typedef int (*Hal05SetHandlerFn)(HalContext *ctx, HalUdiFn handler);
typedef int (*Hal05SetCacheFn)(HalContext *ctx, int useCache);
typedef char **(*Hal05GetAllDevicesFn)(HalContext *ctx, int *count, HalDBusError *error);
typedef int (*Hal05PropertyExistsFn)(HalContext *ctx, const char *udi, const char *key,
                                     HalDBusError *error);
typedef char *(*Hal05GetPropertyStringFn)(HalContext *ctx, const char *udi, const char *key,
                                          HalDBusError *error);

/* Both versions. */
typedef void (*HalFreeStringArrayFn)(char **array);
typedef void (*HalFreeStringFn)(char *text);

/* D-Bus and its GLib binding. */
typedef void (*HalDBusSetExitOnDisconnectFn)(DBusConnection *connection, int exitOnDisconnect);
typedef void (*HalDBusConnectionFn)(DBusConnection *connection);
typedef DBusConnection *(*HalDBusBusGetFn)(int bus, HalDBusError *error);
typedef void (*HalDBusErrorFn)(HalDBusError *error);
typedef int (*HalDBusErrorIsSetFn)(const HalDBusError *error);
/* The main context is a GMainContext; NULL is the default one. */
typedef void (*HalDBusSetupWithGMainFn)(DBusConnection *connection, void *mainContext);

#ifdef __cplusplus
}
#endif
