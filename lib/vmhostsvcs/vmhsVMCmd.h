/*
 * vmhsVMCmd.h --
 *
 *    What the files of a managed machine's commands share: the handlers
 *    registered in its command area and the helpers that end a command.
 *    Handlers take the command's operation path ("<instance>op/<name>/"),
 *    which is also the context's current path when they run.
 */
#pragma once

#include "vmhsInt.h"

/* Longest "param/cmdPath" or message path taken from a request, with NUL. */
#define VMHSVM_CMD_PATH_SIZE 255

#define VMHSVM_MSG_POWER_IN_PROGRESS \
   MSG_MAGIC "msg.vmhsvm.powerOpInProgress)A power operation is already in progress"
#define VMHSVM_MSG_ALREADY_ON \
   MSG_MAGIC "msg.vmhsvm.powerOpAlreadyOn)The virtual machine is already powered on"
#define VMHSVM_MSG_NOT_ON \
   MSG_MAGIC "msg.vmhsvm.powerOpNotOn)The virtual machine is not powered on"
#define VMHSVM_MSG_CFG_IN_PROGRESS                                                         \
   MSG_MAGIC "msg.vmhsvm.cfgStateChangeInProgress)A configuration state change operation " \
             "is already in progress.\nYour changes will not be saved."
#define VMHSVM_MSG_SNAPSHOT_DISABLED \
   MSG_MAGIC "msg.vmhsvm.snapshotDisabled)Snapshots are currently disabled."

VmdbResult VMHSVMCbPower(VmdbCtx *ctx, const char *opPath);
VmdbResult VMHSVMCbSetCfgState(VmdbCtx *ctx, const char *opPath, void *data);
VmdbResult VMHSVMCbReloadCfgState(VmdbCtx *ctx, const char *opPath, void *data);
VmdbResult VMHSVMCbSnapshot(VmdbCtx *ctx, const char *opPath, void *data);

/* The VM root ("/vm/#<key>/") at the head of `path`. */
VmdbResult VMHSVMRoot(const char *path, char *vmRoot);
/* A localized copy of a message text (allocated). */
char *VMHSVMMsgText(const char *msg);
/* Aborts an open transaction, logs "Cmd %s failed: %s" and ends the
 * command with `code` and `text` (the code's own text when NULL). */
VmdbResult VMHSVMCmdFail(VmdbCtx *ctx, const char *opPath, VmdbResult code, const char *text);
/* The same with -43 and a localized message. */
VmdbResult VMHSVMCmdFailMsg(VmdbCtx *ctx, const char *opPath, const char *msg);
VmdbResult VMHSVMClone(VMHSVM *vm, VmdbCtx **clone);
/* Sets "<elem><rel>" to `value`. */
VmdbResult VMHSVMSetIn(VmdbCtx *ctx, const char *elem, const char *rel, const char *value);
/* A new element of "<vmRoot>ruk/<state>/req/#" (absolute) in the open
 * transaction. */
VmdbResult VMHSVMNewReq(VmdbCtx *ctx, const char *vmRoot, const char *state, char *req);
