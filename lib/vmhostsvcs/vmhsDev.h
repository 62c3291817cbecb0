/*
 * vmhsDev.h --
 *
 *    The host's devices in the host-services tree: the "dev/#" array under
 *    the host-services root, filled once at start and kept current by the
 *    discovery layer's hot-plug notices, and the resolution of a managed
 *    machine's "auto detect" device backings against it before power-on
 *    (the choice is published under the machine's "ruk/autodetect").
 */
#pragma once

#include <string>

#include "hostDeviceInfo.h"
#include "vmdb.h"

/* The context's current path must be the host-services root. */
VmdbResult VmhsHostDev_Populate(VmdbCtx *ctx);
HostDeviceInfoCallbacks *VmhsHostDev_RegisterHotPlug(VmdbCtx *ctx, const char *rootPath);
void VmhsHostDev_UnregisterHotPlug(HostDeviceInfoCallbacks *callbacks);
/* Removes the first element of class, subclass (or NULL), name and path. */
VmdbResult VmhsHostDevRemoveDevice(VmdbCtx *ctx, const char *rootPath, const char *cls,
                                   const char *subclass, const char *name, const char *path);

VmdbResult VMHSVMResolveAutodetectDeviceBackings(VmdbCtx *ctx, const char *hostRoot,
                                                 const char *vmRoot);

/* `dir` and `leaf` with one slash between. */
std::string VmhsDevJoin(const std::string &dir, const std::string &leaf);
