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
