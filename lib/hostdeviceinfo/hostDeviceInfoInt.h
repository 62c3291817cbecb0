/*
 * hostDeviceInfoInt.h --
 *
 *    Between the scans and the HAL front end.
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
