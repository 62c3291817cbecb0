/*
 * halStub.h --
 *
 *    How a test drives the stand-in HAL libraries ("libhal.so.0" and
 *    "libhal.so.1" built from halStub04.cpp and halStub05.cpp).  A test
 *    opens the library by that name and looks these entries up; the
 *    product's back end, opening the same name, gets the same library.
 *
 *    Each library keeps devices in the order they were first set, each a
 *    map of string properties.  Failures are named:
 *      "init"            the start fails (0.4: no context; 0.5: an error)
 *      "list"            the device list is missing
 *      "list-error"      the device list fails with an error (0.5)
 *      "exists:<key>"    asking whether <key> exists fails (0.5)
 *      "get:<key>"       reading <key> fails (0.5)
 *    Notices are queued on the D-Bus connection and run only from the main
 *    loop the product attached it to.
 */
#pragma once

extern "C" {
typedef void (*HalStubResetFn)(void);
typedef void (*HalStubSetFn)(const char *udi, const char *key, const char *value);
typedef void (*HalStubTextFn)(const char *text);
typedef int (*HalStubCountFn)(const char *udi);
}

/*
 * Entry points, by name:
 *   halstub_reset (HalStubResetFn)        no devices, failures or watches
 *   halstub_set (HalStubSetFn)            sets a property; a NULL value drops it.
 *                                         On a watched device (0.4) a new key
 *                                         sends a property-added notice.
 *   halstub_fail (HalStubTextFn)          adds a named failure; NULL clears all
 *   halstub_notify_added (HalStubTextFn)  sends a device-added notice
 *   halstub_notify_removed (HalStubTextFn) drops the device, sends a removal
 *   halstub_watched (HalStubCountFn)      whether the device has a watch (0.4)
 *   halstub_live_contexts (HalStubCountFn, argument ignored)
 */
