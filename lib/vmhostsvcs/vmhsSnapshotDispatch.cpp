/*
 * vmhsSnapshotDispatch.cpp --
 *
 *    The snapshot operations of a managed machine: at most one at a time
 *    per machine, run with the snapshot library here while no machine
 *    process runs.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "runtimeHooks.h"
#include "str.h"
#include "vmdbPath.h"
#include "vmhsSnapshot.h"

// Carries one snapshot command for a machine from request to outcome. VMHSSnapshotDispatch claims
// the machine by storing the command path in vm->snapshotCmd and setting the busy marker, works
// out whether the machine is powered on, and picks a handler by name. A handler either does the
// work here with the snapshot library and ends the command through VMHSSnapshotFinish, or starts
// another command and returns with the slot still held, to be ended later from a watcher. A new
// handler must do one or the other on every path, because a held slot turns away further snapshot
// commands.
#define VMHS_SNAP_MSG_BUSY "An operation is already in progress."
// The prefixes go to VMHSSnapshotErrorMsg together with a library error, while the "wait" and fork
// messages stand alone and pass through VMHSVMMsgText. The busy message above carries no message
// id and is handed on as plain text.
#define VMHS_SNAP_PFX_TAKE MSG_MAGIC "msg.snapshot.error.take)Error taking snapshot: "
#define VMHS_SNAP_PFX_REVERT MSG_MAGIC "msg.snapshot.error.revert)Error restoring snapshot: "
#define VMHS_SNAP_PFX_REMOVE MSG_MAGIC "msg.snapshot.error.remove)Error deleting snapshot: "
#define VMHS_SNAP_PFX_SETINFO \
   MSG_MAGIC "msg.snapshot.error.setinfo)Error setting snapshot information: "
#define VMHS_SNAP_MSG_TAKE_WAIT                                                       \
   MSG_MAGIC "msg.snapshot.take.poweringOn)Please wait until the virtual machine is " \
             "fully powered on to take a snapshot."
#define VMHS_SNAP_MSG_REVERT_WAIT                                                       \
   MSG_MAGIC "msg.snapshot.revert.poweringOn)Please wait until the virtual machine is " \
             "fully powered on to revert to a snapshot."
#define VMHS_SNAP_MSG_CONSOLIDATE_WAIT                                                       \
   MSG_MAGIC "msg.snapshot.consolidate.poweringOn)Please wait until the virtual machine is " \
             "fully powered on or powered off to consolidate."
#define VMHS_SNAP_MSG_FORK_NOT_RUNNING \
   MSG_MAGIC "msg.snapshot.fork.notRunning)You can only fork running virtual machines"

/* Ends the pending command: its slot, busy marker and watcher go. */
VmdbResult
VMHSSnapshotFinish(VMHSVM *vm, VmdbCtx *ctx, VmdbResult res, const char *msg)
{
   // A copy is needed because vm->snapshotCmd is freed below, before the last two calls use the
   // path.
   char opPath[VMDB_PATH_SIZE];
   if (vm->snapshotCmd == NULL) {
      // With nothing pending the result just passes through, so finishing twice does not end a
      // command twice.
      return res;
   }
   Str_Strcpy(opPath, vm->snapshotCmd, sizeof opPath);
   if (vm->snapshotWatcher != NULL) {
      // Has to precede the frees, since the callback is unregistered by the status path it was
      // registered with.
      VMHSVMUnregisterCb(vm, vm->snapshotStatus, vm->snapshotWatcher);
   }
   free(vm->snapshotStatus);
   free(vm->snapshotCmd);
   vm->snapshotStatus = NULL;
   vm->snapshotCmd = NULL;
   vm->snapshotWatcher = NULL;
   if (!Vmdb_IsOutsideTransaction(ctx)) {
      // A transaction still open is abandoned rather than committed, so its partial changes are
      // dropped and the busy marker and outcome below are not lost with it.
      Vmdb_EndTransaction(ctx, false);
   }
   VMHSSetBusy(ctx, vm->vmRoot, opPath, false);
   return VMHSSnapshotEndCmd(ctx, opPath, res, msg);
}

// Ends the command with a message of this module instead of a library error. The text is owned
// here and may be freed only after VMHSSnapshotFinish has used it.
static VmdbResult
VMHSSnapshotFinishMsg(VMHSVM *vm, VmdbCtx *ctx, const char *msgId)
{
   char *text = VMHSVMMsgText(msgId);
   VmdbResult res = VMHSSnapshotFinish(vm, ctx, VMDB_E_MESSAGE, text);
   free(text);
   return res;
}

// `after` is the result of the steps around the library call and counts only when the library
// succeeded: a good take followed by a failed reload ends with the reload's error, while a failed
// take keeps its own error and message.
static VmdbResult
VMHSSnapshotFinishLib(VMHSVM *vm, VmdbCtx *ctx, SnapshotError err, const char *prefix,
                      VmdbResult after)
{
   char *msg = NULL;
   VmdbResult res = VMHSSnapshotErrorMsg(err, prefix, &msg);
   if (res >= 0 && after < 0) {
      res = after;
   }
   res = VMHSSnapshotFinish(vm, ctx, res, msg);
   free(msg);
   return res;
}

/* The generation moves on and the configuration is read again, so that
 * clients see the state the library left. */
static VmdbResult
VMHSSnapshotReload(VMHSVM *vm, VmdbCtx *ctx)
{
   char *text = NULL;
   VmdbResult res = VMHSSnapshotBumpGeneration(ctx, vm->vmRoot);
   if (res >= 0) {
      res = VMHSVMLoadConfig(vm, NULL, &text);
   }
   free(text);
   return res;
}

// Powered on, the machine's process takes the snapshot and the command stays pending. Attached but
// not powered on means a machine in transition, which is refused. Only a detached machine is
// handled by the library here.
static VmdbResult
VMHSSnapshotTake(VMHSVM *vm, VmdbCtx *ctx, const char *opPath, const VMHSSnapshotCtx *sctx,
                 bool poweredOn)
{
   char name[VMDB_PATH_SIZE] = "", desc[VMDB_PATH_SIZE] = "";
   Vmdb_Get(ctx, "in/displayName", name, sizeof name);
   Vmdb_Get(ctx, "in/description", desc, sizeof desc);
   if (poweredOn) {
      return VMHSSnapshotForwardTake(vm, ctx, opPath);
   }
   if (vm->attachState == VMHS_VM_ATTACHED) {
      return VMHSSnapshotFinishMsg(vm, ctx, VMHS_SNAP_MSG_TAKE_WAIT);
   }
   uint32_t uid = 0;
   SnapshotError err = Snapshot_Take(sctx->cfgPath, name, desc, &uid);
   VmdbResult out = VMDB_S_OK;
   if (Snapshot_IsSuccess(err)) {
      // The database integer is signed, so the id is stored by its bits: 3000000000 is written as
      // -1294967296, and the cast back to uint32_t in VMHSSnapshotRevertOff restores it.
      out = Vmdb_SetInt(ctx, "out/snapshotUID", (int32_t)uid);
   }
   // Runs after a failed take as well; its result matters only if both the take and the write of
   // the id succeeded.
   VmdbResult reload = VMHSSnapshotReload(vm, ctx);
   return VMHSSnapshotFinishLib(vm, ctx, err, VMHS_SNAP_PFX_TAKE, out < 0 ? out : reload);
}

// Serves both the begin and the cancel of a snapshot: `wanted` is the stun state to reach. A
// command is forwarded only if the state differs, so cancelling on a machine that is not stunned
// ends at once with success, as does either request on a detached machine.
static VmdbResult
VMHSSnapshotStun(VMHSVM *vm, VmdbCtx *ctx, const char *opPath, bool wanted, bool poweredOn)
{
   if (poweredOn) {
      char path[VMDB_PATH_SIZE];
      bool stunned = false;
      if (VMHSVMJoin(vm->vmRoot, "ruk/snapshot/stunned", path) < 0 ||
          Vmdb_GetBool(ctx, path, &stunned) < 0) {
         // An unreadable flag counts as not stunned, so a begin is forwarded and a cancel has
         // nothing to undo.
         stunned = false;
      }
      if (stunned != wanted) {
         return VMHSSnapshotForward(vm, ctx, opPath, wanted ? "stun" : "unstun");
      }
   } else if (vm->attachState == VMHS_VM_ATTACHED) {
      return VMHSSnapshotFinishMsg(vm, ctx, VMHS_SNAP_MSG_TAKE_WAIT);
   }
   return VMHSSnapshotFinish(vm, ctx, VMDB_S_OK, NULL);
}

// Reverts a machine that has no process, either straight from the dispatcher or from
// VMHSSnapshotVMDetached once a hard power-off is over. The inputs are read by relative path, so
// the current path of ctx must be the pending command.
VmdbResult
VMHSSnapshotRevertOff(VMHSVM *vm, VmdbCtx *ctx, const char *cfgPath)
{
   int32_t uid = 0;
   bool suppress = false;
   VmdbResult res = Vmdb_GetInt(ctx, "in/snapshotUID", &uid);
   if (res < 0) {
      return VMHSSnapshotFinish(vm, ctx, res, NULL);
   }
   if (Vmdb_GetBool(ctx, "in/suppressPowerOn", &suppress) < 0) {
      suppress = false;
   }
   uint32_t type = 0;
   SnapshotError err = Snapshot_RevertToSnapshot(cfgPath, (uint32_t)uid, &type);
   if (!Snapshot_IsSuccess(err)) {
      return VMHSSnapshotFinishLib(vm, ctx, err, VMHS_SNAP_PFX_REVERT, VMDB_S_OK);
   }
   const char *typeName = type == SNAPSHOT_TYPE_RUNNING     ? "poweredOn"
                          : type == SNAPSHOT_TYPE_SUSPENDED ? "suspended"
                                                            : "poweredOff";
   res = Vmdb_Set(ctx, "out/snapshotType", typeName);
   VmdbResult reload = VMHSSnapshotReload(vm, ctx);
   // A snapshot of a running machine is brought back to running unless the client suppressed it.
   // The command then stays pending until the power-on ends; a suspended or powered-off snapshot
   // finishes below.
   if (res >= 0 && reload >= 0 && !suppress && type == SNAPSHOT_TYPE_RUNNING) {
      return VMHSSnapshotPowerOnAfterRevert(vm, ctx);
   }
   return VMHSSnapshotFinish(vm, ctx, res < 0 ? res : reload, NULL);
}

static VmdbResult
VMHSSnapshotRevert(VMHSVM *vm, VmdbCtx *ctx, const char *opPath, const VMHSSnapshotCtx *sctx,
                   bool poweredOn)
{
   if (poweredOn) {
      // Only the first half of the revert: the rest follows in VMHSSnapshotRevertOff when the
      // process has gone.
      return VMHSSnapshotPowerOffForRevert(vm, ctx, opPath);
   }
   if (vm->attachState == VMHS_VM_ATTACHED) {
      return VMHSSnapshotFinishMsg(vm, ctx, VMHS_SNAP_MSG_REVERT_WAIT);
   }
   return VMHSSnapshotRevertOff(vm, ctx, sctx->cfgPath);
}

// Unlike take and revert, deletion runs in the library here even for a powered-on machine, which
// the library learns from its last argument. The ids are collected first, and one that cannot be
// read fails the whole request before anything is deleted.
static VmdbResult
VMHSSnapshotRemove(VMHSVM *vm, VmdbCtx *ctx, const VMHSSnapshotCtx *sctx, bool poweredOn)
{
   char child[VMDB_PATH_SIZE], path[VMDB_PATH_SIZE];
   uint32_t *ids = NULL;
   uint32_t count = 0;
   bool children = false;
   VmdbResult res = VMDB_S_OK;
   /* One choice for the whole list, beside it. */
   if (Vmdb_GetBool(ctx, "in/removeChildren", &children) < 0) {
      children = false;
   }
   /* Every element is read before anything is deleted; the list is bounded
    * by what the database holds. */
   for (VmdbResult r = VMHSSnapshotNextElem(ctx, "in/list/#", NULL, child);
        res >= 0 && r == VMDB_S_OK; r = VMHSSnapshotNextElem(ctx, "in/list/#", child, child)) {
      int32_t uid = 0;
      // The format adds no separator, so `child` has to end in "/".
      res = Str_Snprintf(path, sizeof path, "%ssnapshotUID", child) < 0 ? VMDB_E_INVALID_PATH
                                                                           : VMDB_S_OK;
      if (res >= 0) {
         res = Vmdb_GetInt(ctx, path, &uid);
      }
      if (res >= 0) {
         // The result goes to a second pointer because a failed realloc leaves the old block
         // allocated, and `ids` must still reach the free below.
         uint32_t *grown = (uint32_t *)realloc(ids, (count + 1) * sizeof *ids);
         if (grown == NULL) {
            res = VMDB_E_MEMORY;
         } else {
            ids = grown;
            ids[count++] = (uint32_t)uid;
         }
      }
   }
   if (res >= 0 && count == 0) {
      res = VMDB_E_INVALID_ARG;
   }
   if (res < 0) {
      free(ids);
      return VMHSSnapshotFinish(vm, ctx, res, NULL);
   }
   SnapshotError err = Snapshot_Delete(sctx->cfgPath, ids, count, children, poweredOn);
   free(ids);
   // Published whatever the outcome, so that clients see the tree as the library left it after an
   // error too.
   VMHSSnapshotPublishTree(ctx, vm->vmRoot, NULL);
   return VMHSSnapshotFinishLib(vm, ctx, err, VMHS_SNAP_PFX_REMOVE, VMDB_S_OK);
}

// Only the id is required. Name and description start empty and their read results are ignored, so
// an omitted one reaches the library as an empty string.
static VmdbResult
VMHSSnapshotSetInfo(VMHSVM *vm, VmdbCtx *ctx, const VMHSSnapshotCtx *sctx)
{
   char name[VMDB_PATH_SIZE] = "", desc[VMDB_PATH_SIZE] = "";
   int32_t uid = 0;
   VmdbResult res = Vmdb_GetInt(ctx, "in/snapshotUID", &uid);
   if (res < 0) {
      return VMHSSnapshotFinish(vm, ctx, res, NULL);
   }
   Vmdb_Get(ctx, "in/displayName", name, sizeof name);
   Vmdb_Get(ctx, "in/description", desc, sizeof desc);
   SnapshotError err = Snapshot_SetInfo(sctx->cfgPath, (uint32_t)uid, name, desc);
   VMHSSnapshotPublishTree(ctx, vm->vmRoot, NULL);
   return VMHSSnapshotFinishLib(vm, ctx, err, VMHS_SNAP_PFX_SETINFO, VMDB_S_OK);
}

static VmdbResult
VMHSSnapshotConsolidateCmd(VMHSVM *vm, VmdbCtx *ctx, const char *opPath, bool poweredOn)
{
   // The path climbs from the operation node to the command element, the same place where
   // VMHSSnapshotCancelAsked looks for a cancel.
   Vmdb_SetBool(ctx, "../../allowCancel", true);
   if (poweredOn) {
      char path[VMDB_PATH_SIZE];
      // A running machine can still be busy with another change of state; consolidation is refused
      // then rather than queued.
      if (VMHSVMJoin(vm->vmRoot, "status", path) >= 0 &&
          Vmdb_TestEqual(ctx, path, "busy") == VMDB_S_OK) {
         return VMHSSnapshotFinishMsg(vm, ctx, VMHS_SNAP_MSG_CONSOLIDATE_WAIT);
      }
      return VMHSSnapshotForward(vm, ctx, opPath, "consolidate");
   }
   if (vm->attachState == VMHS_VM_ATTACHED) {
      return VMHSSnapshotFinishMsg(vm, ctx, VMHS_SNAP_MSG_CONSOLIDATE_WAIT);
   }
   return VMHSSnapshotChainConsolidate(vm, ctx, opPath);
}

static VmdbResult
VMHSSnapshotForkCmd(VMHSVM *vm, VmdbCtx *ctx, const char *opPath, bool poweredOn)
{
   if (!poweredOn) {
      return VMHSSnapshotFinishMsg(vm, ctx, VMHS_SNAP_MSG_FORK_NOT_RUNNING);
   }
   return VMHSSnapshotForwardFork(vm, ctx, opPath);
}

// Success means that the operation ended well or that it was started elsewhere and is still
// pending.
VmdbResult
VMHSSnapshotDispatch(VmdbCtx *ctx, const char *opPath, VMHSVM *vm)
{
   char name[VMDB_PATH_SIZE];
   VmdbResult res = VmdbPath_GetName(opPath, name);
   if (res < 0) {
      return VMHSVMCmdFail(ctx, opPath, res, NULL);
   }
   // The slot covers snapshot commands, the marker also other work on the machine; a result of
   // zero from VMHSIsBusy is the one that counts as busy. This refusal must not go through
   // VMHSSnapshotFinish, which would end the command already running.
   if (vm->snapshotCmd != NULL || VMHSIsBusy(ctx, vm->vmRoot) == 0) {
      if (vm->snapshotCmd != NULL) {
         Log("Snapshot cmd %s in progress\n", vm->snapshotCmd);
      }
      return VMHSVMCmdFail(ctx, opPath, VMDB_E_MESSAGE, VMHS_SNAP_MSG_BUSY);
   }
   vm->snapshotCmd = strdup(opPath);
   res = vm->snapshotCmd == NULL ? VMDB_E_MEMORY : VMHSSetBusy(ctx, vm->vmRoot, opPath, true);
   if (res < 0) {
      return VMHSSnapshotFinish(vm, ctx, res, NULL);
   }
   VMHSSnapshotCtx sctx;
   res = VMHSSnapshotGetCtx(ctx, opPath, &sctx);
   if (res < 0) {
      VMHSSnapshotFreeCtx(&sctx);
      return VMHSSnapshotFinish(vm, ctx, res, NULL);
   }
   bool on = VMHSSnapshotPoweredOn(sctx.execState);
   /* Clients are not held to the letter case of the names. */
   if (strcasecmp(name, "createSnapshot") == 0) {
      res = VMHSSnapshotTake(vm, ctx, opPath, &sctx, on);
   } else if (strcasecmp(name, "beginCreateSnapshot") == 0) {
      res = VMHSSnapshotStun(vm, ctx, opPath, true, on);
   } else if (strcasecmp(name, "cancelCreateSnapshot") == 0) {
      res = VMHSSnapshotStun(vm, ctx, opPath, false, on);
   } else if (strcasecmp(name, "revertToSnapshot") == 0) {
      res = VMHSSnapshotRevert(vm, ctx, opPath, &sctx, on);
   } else if (strcasecmp(name, "removeSnapshot") == 0) {
      res = VMHSSnapshotRemove(vm, ctx, &sctx, on);
   } else if (strcasecmp(name, "snapshotSetInfo") == 0) {
      res = VMHSSnapshotSetInfo(vm, ctx, &sctx);
   } else if (strcasecmp(name, "snapshotConsolidate") == 0) {
      res = VMHSSnapshotConsolidateCmd(vm, ctx, opPath, on);
   } else if (strcasecmp(name, "snapshotFork") == 0) {
      res = VMHSSnapshotForkCmd(vm, ctx, opPath, on);
   } else {
      Log("No handler for %s.\n", name);
      res = VMHSSnapshotFinish(vm, ctx, VMDB_E_NOT_IMPLEMENTED, NULL);
   }
   // The context ends here even if the command is still pending, so later steps cannot rely on it;
   // VMHSSnapshotVMDetached reads cfgPath from the database again.
   VMHSSnapshotFreeCtx(&sctx);
   return res;
}
