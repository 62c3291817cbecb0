/*
 * hostDeviceInfoInt.h --
 *
 *    Between the scans, the HAL front end and its version back ends.
 */
#pragma once

#include "hostDeviceInfo.h"

bool HALInit(bool notify);
bool HALIsInitialized(void);
/* A copy of HAL's list of `kind` when HAL is active and keeps that kind. */
bool HALGetList(int kind, HostDeviceInfo **list);

/* HAL's notices: a device of `kind` (400 to 404) added, a UDI removed. */
void HALDeviceAdded(int kind, const char *device, const char *udi, bool isSCSI);
void HALDeviceRemoved(const char *udi);

/* The version back ends: each loads its libraries and lists HAL's devices. */
bool HAL04Init(bool notify);
bool HAL05Init(bool notify);

/*
 * What the back ends share.  HALOpenLibrary logs "<caller>: Could not
 * dlopen <name>.\n" when the library is absent; HALSymbol logs "HAL: Could
 * not load <name>.\n" when the symbol is.  Libraries stay loaded for the
 * life of the process, like HAL itself.
 */
void *HALOpenLibrary(const char *caller, const char *name);
void *HALSymbol(void *library, const char *name);

template <typename F>
inline bool
HALResolve(void *library, const char *name, F *fn)
{
   *fn = reinterpret_cast<F>(HALSymbol(library, name));
   return *fn != nullptr;
}

/*
 * A storage device of `udi`: "cdrom" and "disk" drive types (without case)
 * are reported with the SCSI flag set unless `parentOnBus` finds the parent
 * on the "ide" bus; "floppy" is reported without it; other types, and a
 * device with no block device, are ignored.
 */
void HALReportStorage(const char *udi, const char *driveType, const char *device,
                      bool (*parentOnBus)(const char *udi, const char *bus));

/* Bounds the work of one device list from HAL. */
constexpr int HAL_MAX_DEVICES = 16384;
