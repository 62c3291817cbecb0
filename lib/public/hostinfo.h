/*
 * hostinfo.h --
 *
 *    What the process knows about its host: the fully qualified name, the
 *    processor count, memory sizes, the kernel version, the running user and
 *    executable, two microsecond clocks, and the start of another program
 *    with a clean process state.
 *
 *    The name, processor count and kernel version are looked up once and
 *    kept; a failed name lookup is tried again on the next call.
 *    Hostinfo_RealTimeUS never goes backwards: when the wall clock is set
 *    back it continues from the last value it gave and then follows the wall
 *    clock's pace again.
 *
 *    Files of the running system ("/proc/...", "/sys/...") are read under a
 *    root prefix, empty unless set: a tree of fixture files then stands in
 *    for the machine.  Every reader of such files, here and in the modules
 *    that describe the host, builds its path with Hostinfo_RootedPath.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* Microseconds. */
typedef int64_t VmTimeType;

/* The host's official name, owned by the module; NULL when it cannot be
 * resolved. */
const char *Hostinfo_NameGet(void);
/* Processors listed in /proc/cpuinfo, or -1 (pending message posted). */
int Hostinfo_NumCPUs(void);
/* Memory in 4096-byte pages: the minimum a machine needs, the rounded total,
 * and (when `current` is given) what is free or cached now. */
bool Hostinfo_GetMemoryInfoInPages(unsigned *minimum, unsigned *maximum, unsigned *current);
/* The number after `key` in /proc/meminfo (kilobytes for sizes). */
bool HostinfoGetMeminfoValue(const char *key, unsigned *value);
/* 0 major, 1 minor, 2 patch number of the running kernel; 0 otherwise. */
int Hostinfo_OSVersion(int part);
bool Hostinfo_OSIsSMP(void);
/* The real user's name (allocated), or NULL. */
char *Hostinfo_GetUserName(void);
/* The running executable's path (allocated); "" when it cannot be read. */
char *Hostinfo_GetModulePath(void);
void Hostinfo_GetTimeOfDay(VmTimeType *time);
VmTimeType Hostinfo_RealTimeUS(void);
/* Default signal actions, descriptors above 2 closed, the address-space
 * limit raised, I/O privilege dropped: for a child about to run a program. */
int Hostinfo_ResetProcessState(void);
/* Runs `file` (searched along PATH) with `args` (NULL-terminated, args[0]
 * the program's name).  1 without a file, -1 when fork or wait fails; 0
 * without `wait`; else the child's raw wait status (exit status 127 when the
 * program could not be run). */
int Hostinfo_Execute(const char *file, char *const *args, bool wait);
void Hostinfo_LogMemoryUsage(void);

typedef enum HostCpuVendor {
   HOSTCPU_VENDOR_INTEL = 0,   // "GenuineIntel"
   HOSTCPU_VENDOR_AMD = 1,     // "AuthenticAMD"
   HOSTCPU_VENDOR_OTHER = 2,
} HostCpuVendor;

/* The processor identification of leaf 1 and the host's processor counts. */
typedef struct HostCpuInfo {
   HostCpuVendor vendor;
   uint8_t family;     // signature bits 8-11
   uint8_t model;      // bits 4-7
   uint8_t stepping;   // bits 0-3
   uint8_t type;       // bits 12-13
   uint32_t featuresEDX;
   uint32_t featuresECX;
   uint32_t numPhysCPUs;   // packages
   uint32_t numCores;      // in all packages
   uint32_t numLogCPUs;
} HostCpuInfo;

/* False without processor identification or a logical processor count. */
bool Hostinfo_GetCpuPackageInfo(HostCpuInfo *info);

/* Reads system files under `prefix` from now on (NULL or "": the real
 * ones); the processor count learnt from the old files is forgotten. */
void Hostinfo_SetRootPrefix(const char *prefix);
/* `path` (absolute) under the current root prefix, allocated; the caller
 * frees it. */
char *Hostinfo_RootedPath(const char *path);

/* Forgets the cached host name (tests that change the host's name). */
void HostinfoForgetNameForTest(void);
