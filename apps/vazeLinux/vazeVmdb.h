/*
 * vazeVmdb.h --
 *
 *    The database glue of the console's plain GTK pages: printf-style
 *    wrappers over the database calls that take a path, memory helpers,
 *    a device node's fields, searches over a configuration's device list,
 *    facts about one machine, the saved window placement, the opening of a
 *    "setCfgState" command, facts about hosts, and host path arithmetic.
 *
 *    Conventions:
 *      - a database context comes first; results are the database's
 *        (negative on error, 0 on success, 1 at the end of a list walk);
 *        values come back through out-parameters;
 *      - paths are formatted into VMDB_PATH_SIZE (254) bytes.  A path that
 *        does not fit is refused (VMDB_E_INVALID_PATH and a warning): a
 *        cut path names another node;
 *      - failures are logged as warnings made of the function's name, a
 *        colon and the text ("VAZEVmdb_HostGetOSType: %s\n"); nothing is
 *        shown to the user, the caller decides that;
 *      - configuration and peer data never stop the console: what is not
 *        what a function expects gives an error result (or false) and the
 *        function's warning;
 *      - several yes/no answers are 0 for yes, as the database's: the
 *        is-set test and VAZEVmdb_IsNodeUsed (0 used).
 *
 *    Paths.  A machine's node is "/vm/#<key>/".  A configuration root is
 *    the machine's committed configuration ("<machine>ruk/cfgState/val/")
 *    or a copy of it inside a command ("<command>op/setCfgState/in/val/");
 *    a device node is a configuration root followed by "dev/#N/".  The
 *    device searches take a configuration root.
 *
 *    The console keeps three nodes of its own under "/appdata/Tamric/vaze/"
 *    of the local tree: "currentHost" (the database path of the host it is
 *    connected to), "localHost" and "mode" ("console" or "atelier").  Every
 *    function that addresses "the current host" reads the first.
 *
 *    Strings returned through allocating reads are the caller's (free()).
 *    Main thread only.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vmdb.h"

#define VAZEVMDB_CURRENT_HOST "/appdata/Tamric/vaze/currentHost/"
#define VAZEVMDB_LOCAL_HOST "/appdata/Tamric/vaze/localHost/"
#define VAZEVMDB_MODE "/appdata/Tamric/vaze/mode/"

/* Wait budget that never runs out. */
#define VAZEVMDB_WAIT_FOREVER 0xFFFFFFFFu

typedef enum VAZEVmdbBus {
   VAZEVMDB_BUS_IDE = 0,
   VAZEVMDB_BUS_SCSI = 1,
} VAZEVmdbBus;

typedef enum VAZEVmdbSubclass {
   VAZEVMDB_SUBCLASS_DISK = 0,
   VAZEVMDB_SUBCLASS_CDROM = 1,
   VAZEVMDB_SUBCLASS_PASSTHRU = 2,
} VAZEVmdbSubclass;

/* The position of an IDE or SCSI device. */
typedef struct VAZEVmdbNode {
   int bus;        // VAZEVmdbBus
   int ctlr;       // "class/<bus class>/ctlrIx"
   int unit;       // "class/<bus class>/ix"
   int subclass;   // VAZEVmdbSubclass
} VAZEVmdbNode;

typedef enum VAZEVmdbPowerState {
   VAZEVMDB_POWERED_ON = 0,
   VAZEVMDB_POWERED_OFF = 1,
   VAZEVMDB_SUSPENDED = 2,
} VAZEVmdbPowerState;

typedef enum VAZEVmdbSnapshotState {
   VAZEVMDB_SNAPSHOT_NONE = 0,           // configuration version 7 or later
   VAZEVMDB_SNAPSHOT_PRESENT = 1,
   VAZEVMDB_SNAPSHOT_OLD_NONE = 2,       // older configurations
   VAZEVMDB_SNAPSHOT_OLD_AUTOREVERT = 3,
   VAZEVMDB_SNAPSHOT_OLD_PRESENT = 4,
   VAZEVMDB_SNAPSHOT_OLD_RUNNING_DISK = 5,
} VAZEVmdbSnapshotState;

typedef enum VAZEVmdbAppMode {
   VAZEVMDB_MODE_CONSOLE = 0,
   VAZEVMDB_MODE_ATELIER = 1,
} VAZEVmdbAppMode;

typedef enum VAZEVmdbHostOS {
   VAZEVMDB_OS_UNKNOWN = 0,
   VAZEVMDB_OS_WIN32 = 1,
   VAZEVMDB_OS_LINUX = 2,
} VAZEVmdbHostOS;

typedef enum VAZEVmdbProduct {
   VAZEVMDB_PRODUCT_UNKNOWN = 0,
   VAZEVMDB_PRODUCT_ATELIER = 1,
   VAZEVMDB_PRODUCT_SERVER = 2,
   VAZEVMDB_PRODUCT_DUNMORE = 3,
} VAZEVmdbProduct;

#define VAZEVMDB_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* ---------------------------------------------------------------------
 * Formatted wrappers: the database call of the same name on the formatted
 * path.  Paths given back are absolute.
 */
VmdbResult VAZEVmdb_IsSetF(VmdbCtx *ctx, const char *fmt, ...) VAZEVMDB_PRINTF(2, 3);
/* A path ending in "#" (or "#/") gives the first element; 1 at the end. */
VmdbResult VAZEVmdb_GetNextSiblingF(VmdbCtx *ctx, char *out, const char *fmt, ...)
   VAZEVMDB_PRINTF(3, 4);
/* Waits in turns of the context's wait function until the node equals
 * (untilEqual) or differs from `value`; 1 when the budget ran out. */
VmdbResult VAZEVmdb_WaitForValueF(VmdbCtx *ctx, const char *value, bool untilEqual,
                                  uint32_t budgetMs, const char *fmt, ...)
   VAZEVMDB_PRINTF(5, 6);
VmdbResult VAZEVmdb_NewArrayIndexF(VmdbCtx *ctx, char *out, const char *fmt, ...)
   VAZEVMDB_PRINTF(3, 4);
VmdbResult VAZEVmdb_RegisterCallbackF(VmdbCtx *ctx, uint32_t flags, uintptr_t data,
                                      const char *fmt, ...) VAZEVMDB_PRINTF(4, 5);
VmdbResult VAZEVmdb_AllocGetF(VmdbCtx *ctx, MemAllocator *pool, char **value, const char *fmt,
                              ...) VAZEVMDB_PRINTF(4, 5);
VmdbResult VAZEVmdb_GetF(VmdbCtx *ctx, char *buf, size_t size, const char *fmt, ...)
   VAZEVMDB_PRINTF(4, 5);
VmdbResult VAZEVmdb_GetIntF(VmdbCtx *ctx, int32_t *value, const char *fmt, ...)
   VAZEVMDB_PRINTF(3, 4);
VmdbResult VAZEVmdb_GetInt64F(VmdbCtx *ctx, int64_t *value, const char *fmt, ...)
   VAZEVMDB_PRINTF(3, 4);
VmdbResult VAZEVmdb_GetBoolF(VmdbCtx *ctx, bool *value, const char *fmt, ...)
   VAZEVMDB_PRINTF(3, 4);
VmdbResult VAZEVmdb_SetF(VmdbCtx *ctx, const char *value, const char *fmt, ...)
   VAZEVMDB_PRINTF(3, 4);
VmdbResult VAZEVmdb_SetIntF(VmdbCtx *ctx, int32_t value, const char *fmt, ...)
   VAZEVMDB_PRINTF(3, 4);
VmdbResult VAZEVmdb_SetInt64F(VmdbCtx *ctx, int64_t value, const char *fmt, ...)
   VAZEVMDB_PRINTF(3, 4);
VmdbResult VAZEVmdb_SetBoolF(VmdbCtx *ctx, bool value, const char *fmt, ...)
   VAZEVMDB_PRINTF(3, 4);
VmdbResult VAZEVmdb_UnsetF(VmdbCtx *ctx, const char *fmt, ...) VAZEVMDB_PRINTF(2, 3);

/* ---------------------------------------------------------------------
 * Memory helpers.
 */
/* A copy (NULL for NULL); out of memory stops with the source place and,
 * unless it is -1, the bug number. */
char *VAZEVmdbSafeStrdup(int bugNumber, const char *s, const char *file, int line);
#define VAZEVMDB_STRDUP(s) VAZEVmdbSafeStrdup(-1, (s), __FILE__, __LINE__)
/* `count` addresses of char *: frees each string and sets it to NULL. */
void VAZEVmdb_FreeStrings(int count, ...);
void VAZEVmdb_FreeCtx(VmdbCtx *ctx);

/* ---------------------------------------------------------------------
 * A device node's fields (context, device path, value).  The class
 * dependent ones read the device's class first.
 */
VmdbResult VAZEVmdb_DevGetClass(VmdbCtx *ctx, const char *dev, char *buf, size_t size);
VmdbResult VAZEVmdb_DevSetClass(VmdbCtx *ctx, const char *dev, const char *cls);
VmdbResult VAZEVmdb_DevGetSubclass(VmdbCtx *ctx, const char *dev, char **subclass);
VmdbResult VAZEVmdb_DevSetSubclass(VmdbCtx *ctx, const char *dev, const char *subclass);
VmdbResult VAZEVmdb_DevGetIx(VmdbCtx *ctx, const char *dev, int32_t *ix);
VmdbResult VAZEVmdb_DevSetIx(VmdbCtx *ctx, const char *dev, int32_t ix);
VmdbResult VAZEVmdb_DevGetDiskFile(VmdbCtx *ctx, const char *dev, char **file);
VmdbResult VAZEVmdb_DevSetDiskFile(VmdbCtx *ctx, const char *dev, const char *file);
VmdbResult VAZEVmdb_DevGetDiskMode(VmdbCtx *ctx, const char *dev, char **mode);
VmdbResult VAZEVmdb_DevSetDiskMode(VmdbCtx *ctx, const char *dev, const char *mode);
VmdbResult VAZEVmdb_DevGetDiskWritethru(VmdbCtx *ctx, const char *dev, bool *writethru);
VmdbResult VAZEVmdb_DevSetDiskFlat(VmdbCtx *ctx, const char *dev, bool flat);
VmdbResult VAZEVmdb_DevSetDiskMono(VmdbCtx *ctx, const char *dev, bool mono);
VmdbResult VAZEVmdb_DevSetDiskSize(VmdbCtx *ctx, const char *dev, int64_t bytes);
VmdbResult VAZEVmdb_DevGetDiskHostif(VmdbCtx *ctx, const char *dev, char **hostif);
VmdbResult VAZEVmdb_DevSetHostif(VmdbCtx *ctx, const char *dev, const char *hostif);
VmdbResult VAZEVmdb_DevGetKey(VmdbCtx *ctx, const char *dev, char *buf, size_t size);
/* False, with a warning, when "media" cannot be read. */
bool VAZEVmdb_DevIsRemovable(VmdbCtx *ctx, const char *dev);
VmdbResult VAZEVmdb_DevGetStartConnected(VmdbCtx *ctx, const char *dev, bool *connected);
VmdbResult VAZEVmdb_DevSetStartConnected(VmdbCtx *ctx, const char *dev, bool connected);
VmdbResult VAZEVmdb_FloppySetHostDevice(VmdbCtx *ctx, const char *dev, const char *hostDev);
VmdbResult VAZEVmdb_FloppySetImage(VmdbCtx *ctx, const char *dev, const char *image);
/* VMDB_E_MESSAGE with a warning for a class, subclass or bus outside
 * the node's tables. */
VmdbResult VAZEVmdb_DevGetNode(VmdbCtx *ctx, const char *dev, VAZEVmdbNode *node);
VmdbResult VAZEVmdb_DevSetNode(VmdbCtx *ctx, const char *dev, const VAZEVmdbNode *node);

/* Device path arithmetic (text only).  False when the path has no
 * "dev/#N/" (or, for the machine, no "/vm/#<key>/"), or `out` is small. */
bool VAZEVmdb_DevGetCfgRoot(const char *dev, char *out, size_t size);
bool VAZEVmdb_DevGetCfgParent(const char *dev, char *out, size_t size);
VmdbResult VAZEVmdb_DevGetVMPath(VmdbCtx *ctx, const char *dev, char *out);

/* ---------------------------------------------------------------------
 * Searches over a configuration root.
 */
/* Present devices of the class (the count so far when a read fails). */
int VAZEVmdb_CountDevice(VmdbCtx *ctx, const char *root, const char *cls);
bool VAZEVmdb_CanAddDevice(VmdbCtx *ctx, const char *root, const char *cls);
/* The first element of the class (and subclass when given), present or
 * not.  The outputs of the searches may be NULL; a path that does not fit
 * `size` gives false and a warning. */
bool VAZEVmdb_FindDevice(VmdbCtx *ctx, const char *root, const char *cls, char *out,
                         size_t size);
bool VAZEVmdb_FindDeviceSub(VmdbCtx *ctx, const char *root, const char *cls,
                            const char *subclass, char *out, size_t size);
/* The lowest index below the host's limit that no present device of the
 * class uses. */
bool VAZEVmdb_FindFreeDeviceIx(VmdbCtx *ctx, const char *root, const char *cls, int *ix);
bool VAZEVmdb_FindNode(VmdbCtx *ctx, const char *root, const VAZEVmdbNode *node, char *out,
                       size_t size);
/* 0 used, 1 free, negative on error. */
VmdbResult VAZEVmdb_IsNodeUsed(VmdbCtx *ctx, const char *root, const VAZEVmdbNode *node);
/* node->bus given; controller and unit of the first free node out. */
bool VAZEVmdb_FindFreeNode(VmdbCtx *ctx, const char *root, VAZEVmdbNode *node);
/* The first free node on `bus`, else on the other bus. */
bool VAZEVmdb_FindFreeNodeAnyBus(VmdbCtx *ctx, const char *dev, int bus, VAZEVmdbNode *node);

/* ---------------------------------------------------------------------
 * Machine facts (context, machine path).
 */
VmdbResult VAZEVmdb_GetCfgPath(VmdbCtx *ctx, const char *vm, char *buf, size_t size);
VmdbResult VAZEVmdb_VMGetCfgPathAlloc(VmdbCtx *ctx, const char *vm, char **path);
VmdbResult VAZEVmdb_VMGetCfgDir(VmdbCtx *ctx, const char *vm, char **dir);
/* A VAZEVmdbPowerState; powered off when the state cannot be read, an
 * error for a word outside the three. */
int VAZEVmdb_VMGetPowerState(VmdbCtx *ctx, const char *vm);
/* -1 when unreadable. */
int VAZEVmdb_VMGetCfgVersion(VmdbCtx *ctx, const char *vm);
/* Negative (the database's code) when unreadable. */
int VAZEVmdb_VMGetHwVersion(VmdbCtx *ctx, const char *vm);
bool VAZEVmdb_VMHasSnapshot(VmdbCtx *ctx, const char *vm);
bool VAZEVmdb_VMGetSnapshotState(VmdbCtx *ctx, const char *vm, int *state);
bool VAZEVmdb_DevIsConnected(VmdbCtx *ctx, const char *dev);
bool VAZEVmdb_KeyIsConnected(VmdbCtx *ctx, const char *vm, const char *key);
/* Over "<cfg>val/sharedFolder/#/", `cfg` the node holding the values
 * ("<machine>ruk/cfgState/" or a command's "op/setCfgState/in/"). */
bool VAZEVmdb_FindSharedFolder(VmdbCtx *ctx, const char *cfg, const char *hostPath,
                               const char *guestName, bool *disabled, char *out, size_t size);
bool VAZEVmdb_SharedFolderNameUsed(VmdbCtx *ctx, const char *cfg, const char *guestName);
bool VAZEVmdb_GetWindowPlacement(VmdbCtx *ctx, int *x, int *y, int *width, int *height);
/* Opens a transaction on `ctx`, creates "<vm>cmd/##" with op "setCfgState"
 * and a copy of the committed configuration and hardware version, and
 * leaves the context's current path at the command; the caller edits
 * below `inOut`, then commits or discards (also after a failure).  Both
 * outputs VMDB_PATH_SIZE bytes. */
VmdbResult VAZEVmdb_CreateSetCfgStateCmd(VmdbCtx *ctx, const char *vm, char *cmdOut,
                                         char *inOut);

/* ---------------------------------------------------------------------
 * Host identity and kind.  A host form takes the host's database path;
 * the App form reads the current host first.
 */
VmdbResult VAZEVmdb_AppGetCurrentHost(VmdbCtx *ctx, char *buf);
VmdbResult VAZEVmdb_AppGetLocalHost(VmdbCtx *ctx, char *buf);
VmdbResult VAZEVmdb_AppSetCurrentHost(VmdbCtx *ctx, const char *host);
VmdbResult VAZEVmdb_AppIsCurrentHostLocal(VmdbCtx *ctx, bool *local);
VmdbResult VAZEVmdb_AppGetMode(VmdbCtx *ctx, int *mode);
VmdbResult VAZEVmdb_HostGetOSType(VmdbCtx *ctx, const char *host, int *type);
VmdbResult VAZEVmdb_AppGetOSType(VmdbCtx *ctx, int *type);
VmdbResult VAZEVmdb_HostGetDelimiter(VmdbCtx *ctx, const char *host, char *delim);
VmdbResult VAZEVmdb_AppGetDelimiter(VmdbCtx *ctx, char *delim);
VmdbResult VAZEVmdb_HostGetProduct(VmdbCtx *ctx, const char *host, int *product);
VmdbResult VAZEVmdb_AppGetProduct(VmdbCtx *ctx, int *product);
VmdbResult VAZEVmdb_HostGetVersion(VmdbCtx *ctx, const char *host, int *version);
VmdbResult VAZEVmdb_AppGetHostVersion(VmdbCtx *ctx, int *version);
VmdbResult VAZEVmdb_HostGetLibdir(VmdbCtx *ctx, const char *host, char **libdir);
VmdbResult VAZEVmdb_GetLocalLibdir(VmdbCtx *ctx, char **libdir);
VmdbResult VAZEVmdb_BrandGetWatermark(VmdbCtx *ctx, char **path);

/* Capabilities: flags under the host's "remoteCaps/". */
VmdbResult VAZEVmdb_HostCapSnapshot(VmdbCtx *ctx, const char *host, bool *cap);
VmdbResult VAZEVmdb_AppCapSnapshot(VmdbCtx *ctx, bool *cap);
VmdbResult VAZEVmdb_HostCapRemoteCDROM(VmdbCtx *ctx, const char *host, bool *cap);
VmdbResult VAZEVmdb_AppCapRemoteCDROM(VmdbCtx *ctx, bool *cap);
VmdbResult VAZEVmdb_HostCapEditVmAccess(VmdbCtx *ctx, const char *host, bool *cap);
VmdbResult VAZEVmdb_AppCapEditVmAccess(VmdbCtx *ctx, bool *cap);
VmdbResult VAZEVmdb_HostCapEditVmRunAsUser(VmdbCtx *ctx, const char *host, bool *cap);
VmdbResult VAZEVmdb_AppCapEditVmRunAsUser(VmdbCtx *ctx, bool *cap);
VmdbResult VAZEVmdb_HostCapEditVmStartStop(VmdbCtx *ctx, const char *host, bool *cap);
VmdbResult VAZEVmdb_AppCapEditVmStartStop(VmdbCtx *ctx, bool *cap);
VmdbResult VAZEVmdb_HostCapPreAtelier4Disks(VmdbCtx *ctx, const char *host, bool *cap);
VmdbResult VAZEVmdb_AppCapPreAtelier4Disks(VmdbCtx *ctx, bool *cap);
/* Named networks exist only while a management server is connected. */
VmdbResult VAZEVmdb_HostCapNetworkNames(VmdbCtx *ctx, const char *host, bool *cap);
VmdbResult VAZEVmdb_AppCapNetworkNames(VmdbCtx *ctx, bool *cap);

/* ---------------------------------------------------------------------
 * Limits and memory of the current host.
 */
/* The most devices of the class; -1 when unreadable. */
int VAZEVmdb_MaxDevice(VmdbCtx *ctx, const char *cls);
VmdbResult VAZEVmdb_GetHostMemory(VmdbCtx *ctx, int32_t *sizeMb);
VmdbResult VAZEVmdb_GetHostMemoryLimits(VmdbCtx *ctx, int32_t *minMb, int32_t *maxMb,
                                        int32_t *defaultMb, int32_t *hostLimitMb,
                                        int32_t *vmLimitMb);
/* Each output may be NULL. */
VmdbResult VAZEVmdb_GetGeneralMemoryDefaults(VmdbCtx *ctx, int32_t *hostMb, int32_t *allVMsMb,
                                             int32_t *minPct, int32_t *hostLimitMb,
                                             int32_t *vmLimitMb);
/* The guest key is matched without regard to case; 1 when it is unknown. */
VmdbResult VAZEVmdb_GetGOSMemoryDefaults(VmdbCtx *ctx, const char *key, int32_t *minMb,
                                         int32_t *maxMb, int32_t *defaultMb);
/* The bus (VAZEVmdbBus) of a host device path. */
VmdbResult VAZEVmdb_HostGetDiskType(VmdbCtx *ctx, const char *host, const char *device,
                                    int *bus);
VmdbResult VAZEVmdb_AppGetDiskType(VmdbCtx *ctx, const char *device, int *bus);
VmdbResult VAZEVmdb_GetDefaultVMPath(VmdbCtx *ctx, char *buf, size_t size);

/* ---------------------------------------------------------------------
 * Host path arithmetic.  Strings given back are allocated (free()); the
 * failures are VMDB_E_FAIL with a log line.
 */
void VAZEVmdb_GetParentDir(const char *path, char delim, char **out);
VmdbResult VAZEVmdb_HostIsPathAbs(VmdbCtx *ctx, const char *host, const char *path, bool *abs);
VmdbResult VAZEVmdb_AppIsPathAbs(VmdbCtx *ctx, const char *path, bool *abs);
VmdbResult VAZEVmdb_HostMakePathAbs(VmdbCtx *ctx, const char *host, const char *ref,
                                    const char *path, char **out);
VmdbResult VAZEVmdb_AppMakePathAbs(VmdbCtx *ctx, const char *ref, const char *path,
                                   char **out);
/* The path below the reference's directory; a path that does not begin
 * with that directory (compared as the host compares paths) fails. */
VmdbResult VAZEVmdb_HostMakePathRel(VmdbCtx *ctx, const char *host, const char *ref,
                                    const char *path, char **out);
VmdbResult VAZEVmdb_AppMakePathRel(VmdbCtx *ctx, const char *ref, const char *path,
                                   char **out);
char *VAZEVmdb_JoinPath(const char *ref, const char *name, char delim);
/* "." and ".." components resolved; `delim` is "/" or "\\". */
void VAZEGtkVmdb_NormalizePath(const char *path, const char *delim, char **out);
