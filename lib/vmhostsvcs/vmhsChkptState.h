/*
 * vmhsChkptState.h --
 *
 *    The single checkpoint of a machine whose configuration is older than
 *    version 8: its undo point, published under "ruk/chkptState/val" and
 *    "ruk/caps" whenever the detached subtree is rebuilt, and the
 *    "ruk/chkptState" requests that take, revert and delete it while no
 *    process is attached.
 *
 *    Checkpoint elements are "item/#%.8x" of their index (the undo point's
 *    number).  A request is served synchronously inside the change
 *    callback; progress reaches clients through the VM root's
 *    "status/busy" and the request's "status/progress", and the
 *    instance's pump function keeps the loop alive meanwhile.  A revert
 *    of a checkpoint taken while the machine ran powers it on again: the
 *    checkpoint request stays open until the power-on request ends and
 *    takes over its result.
 *
 *    At most one checkpoint request is worked on at a time
 *    (VMHSVM.chkptReqPath).
 */
#pragma once

#include "undopoint.h"
#include "vmhsInt.h"

/* The parts of the undo point's state that are published. */
#define VMHSVM_CHKPT_SUMMARY                                                            \
   (UNDOPOINT_STATE_SUSPEND | UNDOPOINT_STATE_REDO_LOGS_PRESENT |                       \
    UNDOPOINT_STATE_INDEPENDENT_DISKS | UNDOPOINT_STATE_AUTOREVERT |                    \
    UNDOPOINT_STATE_BACKUP_TIME)

#define VMHSVM_MSG_UNDOPOINT_CREATE MSG_MAGIC "msg.vmhsvm.undopointCreate)Creating snapshot."
#define VMHSVM_MSG_UNDOPOINT_DELETE MSG_MAGIC "msg.vmhsvm.undopointDelete)Deleting snapshot."
#define VMHSVM_MSG_CFG_UPDATE_SNAPSHOT \
   MSG_MAGIC "msg.vmhsvm.cfgUpdateSnapshot)Taking snapshot after setting configuration."

/* What the progress of an undo point operation is reported for. */
typedef struct VMHSVMUndopointProgress {
   VMHSVM *vm;
   const char *text;   // localized
} VMHSVMUndopointProgress;

void VMHSVMCbChkptStateNew(VMHSVM *vm, VmdbTuple *changes);
void VMHSVMCbRukChkptState(VMHSVM *vm, const char *requestPath);
/* Publishes the checkpoint state at the machine's root through `ctx`
 * (inside the caller's transaction). */
VmdbResult VMHSVMLoadCheckpoints(VmdbCtx *ctx, VMHSVM *vm);
/* The checkpoint indices, ascending (`*indices` allocated, NULL when none),
 * and the summary when `summary` is given (its mask chooses); -1 when the
 * undo point cannot be opened or listed. */
VmdbResult VMHSVMGetCheckpoints(VMHSVM *vm, uint32_t *count, int32_t **indices,
                                UndopointState *summary);
VmdbResult VMHSVMRevertCheckpoint(VMHSVM *vm, int32_t index, const char *requestPath,
                                  bool *powerOnAfter);
VmdbResult VMHSVMModifyCheckpoints(VMHSVM *vm, const int32_t *deleteIndices,
                                   uint32_t deleteCount, uint32_t createCount,
                                   const char *requestPath);
/* Takes the checkpoint anew on behalf of a request (its path is the
 * pending one meanwhile), reporting progress with the message `msg`. */
VmdbResult VMHSVMTakeCheckpoint(VMHSVM *vm, const char *requestPath, const char *msg);
/* `pair` is a VMHSVMUndopointProgress. */
void VMHSVMUndopointProgressFunc(void *pair, int percent);

#define VMHSVM_MSG_CANT_CREATE_WHILE_ON                                               \
   MSG_MAGIC "msg.vmhsvm.snapshotCantCreateWhilePoweredOn)Can't create snapshot while " \
             "powered on for this virtual machine."
#define VMHSVM_MSG_NO_SNAPSHOT MSG_MAGIC "msg.vmhsvm.noSnapshot)No snapshot"
#define VMHSVM_MSG_SNAPSHOT_IN_PROGRESS \
   MSG_MAGIC "msg.vmhsvm.snapshotInProgress)A snapshot operation is already in progress."
#define VMHSVM_MSG_CANT_TAKE_WHILE_POWER_OP                                                 \
   MSG_MAGIC "msg.vmhsvm.snapshotCantTakeWhilePowerOpInProgress)Can't take a snapshot while " \
             "a power operation is in progress."

/* A snapshot command of a machine older than version 8, turned into a
 * checkpoint request that completes it. */
VmdbResult VMHSVMChkptCmd(VmdbCtx *ctx, const char *opPath, VMHSVM *vm);
