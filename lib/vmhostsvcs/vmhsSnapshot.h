/*
 * vmhsSnapshot.h --
 *
 *    What the snapshot commands and the machine-file commands of a managed
 *    machine share: the context read for one handler call, the tree
 *    published under "<vmRoot>snapshot/", and the helpers that turn the
 *    snapshot library's errors into a command's result and message.
 *
 *    Only machines whose "ruk/cfgVersion" is 8 or higher reach these
 *    handlers; the library does the work in this process while no machine
 *    process runs.
 */
#pragma once

#include "snapshot.h"
#include "vmhsVMCmd.h"

#define VMHS_SNAPSHOT_ROOT_SIZE 255

typedef struct VMHSSnapshotCtx {
   char vmRoot[VMHS_SNAPSHOT_ROOT_SIZE];
   bool undoPointDisabled;
   bool readOnlyCfg;
   char *execState;
   char *cfgPath;
} VMHSSnapshotCtx;

VmdbResult VMHSSnapshotGetCtx(VmdbCtx *ctx, const char *cmdPath, VMHSSnapshotCtx *sctx);
void VMHSSnapshotFreeCtx(VMHSSnapshotCtx *sctx);
bool VMHSSnapshotIsSupported(VmdbCtx *ctx, const char *vmRoot);
bool VMHSSnapshotHasCurrent(VmdbCtx *ctx, const char *vmRoot);
bool VMHSSnapshotPoweredOn(const char *execState);

/* The library's error as a result (-48 for a cancellation, else -44) and
 * an allocated message "<prefix><library text>." (NULL for a cancellation
 * and for success); the prefix is a message identifier with its English
 * text, already formatted. */
VmdbResult VMHSSnapshotErrorMsg(SnapshotError err, const char *prefix, char **msg);
/* A byte count as people read it ("64 KB", "1.00 MB", "100 GB"); owned. */
char *VMHSSnapshotFormatSize(int64_t bytes);
/* Ends a command: done for a result >= 0, else the error with `msg` (the
 * result's own text when NULL). */
VmdbResult VMHSSnapshotEndCmd(VmdbCtx *ctx, const char *opPath, VmdbResult res,
                              const char *msg);

VmdbResult VMHSSnapshotPublishTree(VmdbCtx *ctx, const char *vmRoot, char **msg);
VmdbResult VMHSSnapshotPublishMRU(VmdbCtx *ctx, const char *vmRoot, int32_t maxItems,
                                  const uint32_t *ids);
VmdbResult VMHSSnapshotBumpGeneration(VmdbCtx *ctx, const char *vmRoot);
/* Hands a finished worker command back to the poll loop through a
 * "reloadCfgState" command of the machine. */
VmdbResult VMHSSnapshotPostReload(VmdbCtx *ctx, const char *vmRoot, const char *opPath,
                                  VmdbResult res, const char *msg);
/* Progress of a long library call; `data` is the handler's context whose
 * current path is the operation path.  False asks the library to stop. */
bool VMHSSnapshotProgress(void *data, int percent);

/* Publishes the tree of a supported machine after its file was loaded. */
VmdbResult VMHSVMLoadSnapshot(VMHSVM *vm, char **msg);
int VMHSSnapshot_RegisterCallbacks(VMHSVM *vm);
VmdbResult VMHSSnapshotDispatch(VmdbCtx *ctx, const char *opPath, VMHSVM *vm);

/* vmhsSnapshotDispatch.cpp: ends the pending command of `vm`. */
VmdbResult VMHSSnapshotFinish(VMHSVM *vm, VmdbCtx *ctx, VmdbResult res, const char *msg);
/* The revert with the machine off; the context's path is the op path. */
VmdbResult VMHSSnapshotRevertOff(VMHSVM *vm, VmdbCtx *ctx, const char *cfgPath);

/* vmhsSnapshotForward.cpp */
VmdbResult VMHSSnapshotForward(VMHSVM *vm, VmdbCtx *ctx, const char *opPath, const char *rukOp);
VmdbResult VMHSSnapshotForwardTake(VMHSVM *vm, VmdbCtx *ctx, const char *opPath);
VmdbResult VMHSSnapshotForwardFork(VMHSVM *vm, VmdbCtx *ctx, const char *opPath);
VmdbResult VMHSSnapshotPowerOffForRevert(VMHSVM *vm, VmdbCtx *ctx, const char *opPath);
VmdbResult VMHSSnapshotPowerOnAfterRevert(VMHSVM *vm, VmdbCtx *ctx);
VmdbResult VMHSSnapshotChainConsolidate(VMHSVM *vm, VmdbCtx *ctx, const char *opPath);

/* A new element of the array `array` ("<path>/#"), absolute with "/". */
VmdbResult VMHSSnapshotNewElem(VmdbCtx *ctx, const char *array, char *elem);
/* The element after `prev` (the first with NULL) of `array` ("<path>/#"),
 * absolute with "/"; 1 when there is none. */
VmdbResult VMHSSnapshotNextElem(VmdbCtx *ctx, const char *array, const char *prev, char *elem);
