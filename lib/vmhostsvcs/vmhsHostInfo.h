/*
 * vmhsHostInfo.h --
 *
 *    What the host services publish about the host itself, under the root
 *    path:
 *      - "info": name, operating system, memory, processors and the count
 *        of physical network adapters, written at start and on refresh
 *        ("info/cpu" is emptied before it is written again);
 *      - "lanxState/val": the ten virtual networks (always the same list)
 *        and the host's network adapters that have a device behind them;
 *      - "cfgLimits": the guest operating systems per configuration
 *        version with memory recommendations scaled to the host's memory,
 *        the memory limits and the device limits.
 *
 *    The system files read here ("/proc/cpuinfo", "/proc/meminfo",
 *    "/proc/net/dev", "/proc/sys/kernel/osrelease", "/sys/class/net")
 *    are read under the runtime's root prefix (Hostinfo_RootedPath), one
 *    line of at most VMHS_INFO_LINE_MAX characters at a time; the rest of a
 *    longer line is skipped and never read as a line of its own.  A file
 *    that is missing or garbled gives defaults and a log line, never a
 *    failure of the start.
 */
#pragma once

#include <stdint.h>

#include "vmdb.h"
#include "vmhs.h"

#define VMHS_INFO_LINE_MAX 127
#define VMHS_INFO_MAX_LINES 200000   // work bound of one file
#define VMHS_INFO_MAX_CPUS 256

/* One line of a system file; false stops the reading. */
typedef bool (*VmhsLineFn)(void *data, const char *line);

/*
 * Calls `fn` with each line of the system file `procPath` (taken under the
 * root prefix), its line ending removed, until `fn` answers false.  False
 * when the file cannot be opened; *rooted (when given) receives the path
 * that was tried, allocated.
 */
bool VmhsHostInfoReadLines(const char *procPath, VmhsLineFn fn, void *data, char **rooted);

/* At start: the virtual network state, "info" and "cfgLimits". */
VmdbResult VmhsHostInfoPublish(VMHSState *state);

/* ---------------------------------------------------------------------
 * "info".
 */

/* Fills "info" under the state's root path and counts the adapters. */
VmdbResult VmhsHostInfoPopulate(VMHSState *state);
/* The steps, each relative to the context's current path ("info"). */
VmdbResult VmhsHostInfoPopulateHostname(VmdbCtx *ctx);
VmdbResult VmhsHostInfoPopulateSystem(VmdbCtx *ctx);
VmdbResult VmhsHostInfoPopulateOS(VmdbCtx *ctx);
VmdbResult VmhsHostInfoPopulateMemory(VmdbCtx *ctx);
VmdbResult VmhsHostInfoPopulateCpus(VmdbCtx *ctx);

/* The kernel release split as "%d.%d.%d%s": numbers absent are 0, the rest
 * is the service pack ("" when absent). */
typedef struct VmhsKernelRelease {
   int32_t major, minor, build;
   char servicePack[VMHS_INFO_LINE_MAX + 1];
} VmhsKernelRelease;
void VmhsHostInfoSplitRelease(const char *release, VmhsKernelRelease *out);

/* Speed in MHz (halves rounded up) of processor `index` from
 * "/proc/cpuinfo"; the last one listed when there are fewer; 0 without. */
int32_t VmhsHostInfoCpuMhz(int32_t index);
/* The model name of processor `index` (allocated), or NULL. */
char *VmhsHostInfoCpuDesc(int32_t index);

/* At "info/nic" (the context's current path): registers the recount on
 * the host's adapter list and writes "nicHardwareCount" once. */
VmdbResult VMHSHostInfoPopulateNics(VMHSState *state);
/* At "info/nic": counts the "physical" adapters of the host's list. */
VmdbResult VmhsHostInfoCountHardwareNics(VmdbCtx *ctx);
void VmhsHostInfoPopulateHardwareNicCB(VmdbCtx *ctx, void *data, VmdbTuple *changes);

/* ---------------------------------------------------------------------
 * "lanxState/val".
 */

VmdbResult VmhsHostDevPopulateLanxState(VmdbCtx *ctx, const char *rootPath);
VmdbResult VmhsHostDevPopulateLanxStateLanx(VmdbCtx *ctx, const char *rootPath);
VmdbResult VmhsHostDevPopulateLanxStateNic(VmdbCtx *ctx, const char *rootPath);

/* ---------------------------------------------------------------------
 * "cfgLimits".
 */

/* One step of a guest's memory recommendation: from a host of `hostMb`
 * MiB on, a guest needs `minMb` and gets `defaultMb` by default. */
typedef struct VmhsGuestMemory {
   int32_t hostMb;
   int32_t minMb;
   int32_t defaultMb;
   bool warning;
} VmhsGuestMemory;

typedef struct VmhsGuest {
   const char *key;
   const char *name;
   bool supported;
   bool defaultScsiDisk;
   bool defaultLsiAdapter;
   bool defaultUsb;
   bool defaultAudio;
   bool is64Bit;
   int64_t defaultDiskSizeMb;
   int32_t defaultColorDepth;
   int32_t maxVcpuNum;
   const VmhsGuestMemory *memory;   // ascending hostMb
   int32_t memoryCount;
} VmhsGuest;

typedef struct VmhsGuestFamily {
   const char *key;
   const char *name;
   const char *defaultGuest;        // NULL: the first supported guest
   const VmhsGuest *const *guests;
   int32_t guestCount;
} VmhsGuestFamily;

typedef struct VmhsGosVersion {
   int32_t version;
   const char *defaultFamily;
   const VmhsGuestFamily *families;
   int32_t familyCount;
} VmhsGosVersion;

/* The built-in table: version 8, then version 7. */
extern const VmhsGosVersion *const kVmhsGosVersions[];
extern const int32_t kVmhsGosVersionCount;

/* "maxMb" and "defaultMb" of all machines together for a host of
 * `hostMb` MiB. */
int32_t VmhsCfgLimitsAllVMMemory(int32_t hostMb);

/* Publishes "cfgLimits" under the context's current path (the root path),
 * from the host memory already in "info/memory/sizeMb"; the path is
 * restored afterwards. */
VmdbResult VmhsCfgLimitsPopulate(VmdbCtx *ctx);
VmdbResult VmhsCfgLimitsPopulateGuests(VmdbCtx *ctx, int32_t hostMb,
                                       const VmhsGosVersion *version);
VmdbResult VmhsCfgLimitsPopulateGosInfo(VmdbCtx *ctx, int32_t hostMb,
                                        const VmhsGosVersion *version);
