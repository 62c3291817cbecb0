/*
 * vmhsDiskCmd.h --
 *
 *    The host's virtual disk commands (util/disk): creation from a disk
 *    node with progress and cancel, information, partitions of a host
 *    device, defragmentation and re-parenting.  The creation of one disk
 *    from a node is shared with the creation of a machine's configuration,
 *    whose several disks report progress as parts of one whole.
 */
#pragma once

#include <stdint.h>

#include "diskLib.h"
#include "vmdb.h"

/* Smallest capacity of a new file-backed disk, in bytes. */
#define VMHS_MIN_DISK_BYTES 1048576

/* Creates one disk from the node at `nodePath` (absolute, ending in "/").
 * `progress` runs when the node asks for it or `forceProgress` is set.
 * The disk library's error of the failing step goes to `*dlErr`. */
VmdbResult VMHSCreateDisk(VmdbCtx *ctx, const char *nodePath, DiskLibProgressFunc progress,
                          void *progressData, bool forceProgress, DiskLibError *dlErr);

/* Progress of a command whose context stands at its operation path; false
 * once the command's `cancel` is true. */
bool VMHSDiskLibProgressFunc(void *ctx, uint64_t done, uint64_t total);

/* Progress of disk `index` out of `count`, reported through `fn`. */
typedef struct VMHSPartProgress {
   uint32_t count;
   uint32_t index;
   DiskLibProgressFunc fn;
   void *data;
} VMHSPartProgress;
bool VMHSDiskLibPartProgressFunc(void *record, uint64_t done, uint64_t total);

/* Opens `file` with `flags` and reads its information; a failure logs
 * "VMHS: failed to open ..." or "... to get info on ..." and leaves
 * `*handle` and `*info` NULL (close and free them after success). */
DiskLibError VMHSDiskOpenInfo(const char *file, uint32_t flags, KeySafeUserRing *ring,
                              DiskLibHandle *handle, DiskLibInfo **info);
/* Frees what VMHSDiskOpenInfo handed out; either may be NULL. */
void VMHSDiskCloseInfo(DiskLibHandle handle, DiskLibInfo *info);
/* A decimal entry of the disk database, `absent` when it is not there;
 * false (logged) when it cannot be read. */
bool VMHSDiskDBNumber(DiskLibHandle handle, const char *file, const char *key, int32_t absent,
                      int32_t *value);

/* Handlers. */
VmdbResult VMHSCbUtilDiskGetDiskInfo(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilDiskCreateDisk(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilDiskGetDiskPartitions(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilDiskDefragmentDisk(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilDiskReparentDisk(VmdbCtx *ctx, const char *cmdPath);

/* What the client library calls where a host would run a legacy helper:
 * nothing is done and the answer is -1. */
int VMHSCbNop(void);
