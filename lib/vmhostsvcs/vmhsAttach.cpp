/*
 * vmhsAttach.cpp --
 *
 *    A managed machine's process attached to its VM root and taken away
 *    again: the mount of the process's subtrees over its database
 *    connection, the request that caused the launch forwarded into the
 *    process's tree, the watch that detaches a machine nobody needs running,
 *    the unmount, and a connection that breaks.
 *
 *    States: detached -> launching -> mounting -> attached -> unmounting ->
 *    detached.  Every return to detached rebuilds the subtree from the
 *    configuration file.  While launching, mounting or unmounting the record
 *    holds one reference on its database.
 *
 *    The process and its connection are peers: whatever they do (a failed
 *    mount, a connection lost at any moment, a database write refused) is
 *    logged and ends with the machine detached and rebuilt, never with the
 *    host services stopped.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbCnx.h"
#include "vmhsDev.h"
#include "vmhsVMCmd.h"

// Control runs through database callbacks. VMHSVMAttach submits a mount request below the
// connection node, and VMHSVMCbMountStatus turns its status into VMHSVMMounted or
// VMHSVMAttachFailed. Once attached, a watched change makes VMHSVMCbExecStateWatch ask whether the
// process is still needed; if not, VMHSVMUnmount submits the reverse request and
// VMHSVMCbMountStateVal finishes when no mounted path is left. VMHSVMCbDbConnectionError can cut
// in while mounting, attached or unmounting. The VMHSVM record carries the connection, the mount
// request and whatever waits for the process between these calls.
#define VMHS_LOST_RUK_TEXT \
   "Unexpectedly lost connection to the ruk.  Please check virtual machine directory for " \
   "logs corresponding to the crash\n"

static void VMHSVMCbMountStatus(VMHSVM *vm, VmdbTuple *changes);
static void VMHSVMCbPowerOnStatus(VMHSVM *vm, VmdbTuple *changes);
static void VMHSVMCbExecStateWatch(VMHSVM *vm, VmdbTuple *changes);
static void VMHSVMCbMountStateVal(VMHSVM *vm, VmdbTuple *changes);
static void VMHSVMCbDbConnectionError(VMHSVM *vm, VmdbTuple *changes);

/* The four nodes an attached machine is watched on, with their flags. */
static const struct {
   const char *path;
   // The upgrade jobs need the recursive flag because their "run" value lies below the list
   // element.
   uint32_t flags;
} kWatches[] = {
   {"ruk/execState/val", 0},
   {"ruk/execState/new", 0},
   {"ruk/upgradeJob/#", VMDB_CB_RECURSIVE},
   {"ruk/migrateState/status", 0},
};

/* An element of a list (not its "#" pattern) as `abs`, absolute. */
static bool
VMHSAttachElement(VmdbCtx *ctx, const char *child, char *abs)
{
   // "#1" passes; "#", "##" and plain names do not. The absolute path may be filled in even when
   // the answer is false.
   char name[VMDB_PATH_SIZE];
   return Vmdb_GetAbsPath(ctx, child, abs) >= 0 && VmdbPath_GetName(abs, name) >= 0 &&
          name[0] == '#' && name[1] != '\0' && strcmp(name, "##") != 0;
}

// A null pointer means "none" throughout this code, so the path is cleared as well as freed and a
// second call does no harm.
static void
VMHSVMForget(char **path)
{
   free(*path);
   *path = NULL;
}

/* ---------------------------------------------------------------------
 * Records, hold and state.
 */

VMHSVM *
VMHSFindVM(VMHSState *state, const char *vmRoot)
{
   // The lock is recursive: VMHS_AttachVM and VMHS_MountVMProcess already hold it when they call
   // here. It covers only the lookup, so a caller that goes on using the record holds the lock
   // itself, as those two do.
   SyncRecMutex_Lock(&state->vmLock);
   auto it = state->vms.find(vmRoot);
   VMHSVM *vm = it != state->vms.end() ? it->second : NULL;
   SyncRecMutex_Unlock(&state->vmLock);
   return vm;
}

void
VMHSVMSetHold(VMHSVM *vm, bool hold)
{
   // Each call must change the hold; taking it twice or releasing it twice would upset the
   // database's reference count.
   VERIFY(vm->held != hold);
   VmdbDb *db = Vmdb_GetDb(vm->ctx);
   if (hold) {
      VmdbDb_AddRef(db);
   } else {
      VmdbDb_Release(db);
   }
   vm->held = hold;
}

void
VMHSVMSetAttachState(VMHSVM *vm, VMHSVMAttachState to)
{
   // Only the three states in transit need the reference. Launching to mounting leaves it alone,
   // mounting to attached releases it, and attached to unmounting takes it again.
   bool hold = to == VMHS_VM_LAUNCHING || to == VMHS_VM_MOUNTING || to == VMHS_VM_UNMOUNTING;
   if (hold != vm->held) {
      VMHSVMSetHold(vm, hold);
   }
   vm->attachState = to;
}

void
VMHSVMAttachFree(VMHSVM *vm)
{
   if (vm->held) {
      VMHSVMSetHold(vm, false);
   }
   VMHSVMForget(&vm->powerOnReqPath);
   VMHSVMForget(&vm->powerOnSoftOption);
   VMHSVMForget(&vm->powerOnCmdPath);
   VMHSVMForget(&vm->upgradeJobPath);
   // Callbacks still queued are freed without being called.
   while (vm->launchCbs != NULL) {
      VMHSVMLaunchCb *cb = vm->launchCbs;
      vm->launchCbs = cb->next;
      free(cb);
   }
}

/* ---------------------------------------------------------------------
 * What was waiting for the process.
 */

/* Ends the command that asked for the power-on, whatever became of its
 * request (the request itself may have gone with the mount). */
static void
VMHSVMFailPowerOnCmd(VMHSVM *vm, VmdbCtx *ctx, VmdbResult code, const char *text)
{
   char inst[VMDB_PATH_SIZE], op[VMDB_PATH_SIZE] = "", opPath[VMDB_PATH_SIZE];
   // The command path arrived with a request, so it is followed only if it leads to a command
   // instance below this machine's own "cmd/##". Otherwise there is no command to end.
   if (vm->powerOnCmdPath == NULL || vm->powerOnCmdPath[0] == '\0' ||
       !VMHSVMPathWithin(vm->vmRoot, "cmd/##", vm->powerOnCmdPath, inst) ||
       !VmdbPath_IsCmdInstance(inst)) {
      return;
   }
   char path[VMDB_PATH_SIZE];
   // The operation's name becomes part of a path, as in "op/powerOn/", so an empty name or one
   // with a slash ends the attempt.
   if (VMHSVMJoin(inst, "op", path) < 0 || Vmdb_Get(ctx, path, op, sizeof op) < 0 ||
       op[0] == '\0' || strchr(op, '/') != NULL ||
       Str_Snprintf(opPath, sizeof opPath, "%sop/%s/", inst, op) < 0) {
      return;
   }
   // Busy is cleared before the status is written, so whoever waits for the status no longer finds
   // this operation marked busy.
   VMHSSetBusy(ctx, vm->vmRoot, opPath, false);
   VMHSSetOpStatus(ctx, opPath, code, text != NULL ? text : Vmdb_GetErrorText(code));
}

/* Fails the pending power-on request and upgrade job and forgets them. */
static void
VMHSVMFailPending(VMHSVM *vm, VmdbCtx *ctx, VmdbResult code, const char *text)
{
   if (vm->powerOnReqPath != NULL) {
      /* The command tells what the request tells (a failed launch's
       * message names the product). */
      char path[VMDB_PATH_SIZE], reqText[VMHS_CMD_ERROR_SIZE] = "";
      // The request gets its status first because its error text is read back for the command just
      // below.
      VMHSSetReqStatus(ctx, vm->powerOnReqPath, code, text);
      if (VMHSVMJoin(vm->powerOnReqPath, "status/error/text", path) >= 0 &&
          Vmdb_Get(ctx, path, reqText, sizeof reqText) >= 0 && reqText[0] != '\0') {
         text = reqText;
      }
      VMHSVMFailPowerOnCmd(vm, ctx, code, text);
   }
   if (vm->upgradeJobPath != NULL) {
      VMHSSetJobStatus(ctx, vm->upgradeJobPath, code, text);
   }
   // With all four cleared, a later failure on another route finds nothing pending and does not
   // report a second time.
   VMHSVMForget(&vm->powerOnReqPath);
   VMHSVMForget(&vm->powerOnSoftOption);
   VMHSVMForget(&vm->powerOnCmdPath);
   VMHSVMForget(&vm->upgradeJobPath);
}

/* Drops the connection node of the process. */
static void
VMHSVMDropCnx(VMHSVM *vm)
{
   if (vm->cnxPath == NULL) {
      return;
   }
   char lastError[VMDB_PATH_SIZE];
   if (VMHSVMJoin(vm->cnxPath, "lastError", lastError) >= 0) {
      // Unregistered before the disconnect, so that closing the connection on purpose is not taken
      // for a broken one.
      VMHSVMUnregisterCb(vm, lastError, VMHSVMCbDbConnectionError);
   }
   Vmdb_Disconnect(Vmdb_GetDb(vm->ctx), vm->cnxPath);
   // The node is removed only if the disconnect left it there; a refusal is logged and the path
   // forgotten all the same.
   if (Vmdb_PathExists(vm->ctx, vm->cnxPath) == VMDB_S_OK) {
      VmdbResult res = Vmdb_Unset(vm->ctx, vm->cnxPath);
      if (res < 0) {
         Warning(LGPFX "Failed to remove connection: %s\n", Vmdb_GetErrorText(res));
      }
   }
   VMHSVMForget(&vm->cnxPath);
}

static void
VMHSVMUnregisterWatches(VMHSVM *vm)
{
   for (const auto &w : kWatches) {
      VMHSVMUnregisterCb(vm, w.path, VMHSVMCbExecStateWatch);
   }
}

/* Back to detached with the subtree rebuilt from the file. */
static void
VMHSVMBecomeDetached(VMHSVM *vm)
{
   VMHSVMDropCnx(vm);
   if (vm->mountReqPath != NULL) {
      char status[VMDB_PATH_SIZE];
      if (VMHSVMJoin(vm->mountReqPath, "status", status) >= 0) {
         // The callback is found by its path, so it has to go before mountReqPath is freed.
         VMHSVMUnregisterCb(vm, status, VMHSVMCbMountStatus);
      }
      VMHSVMForget(&vm->mountReqPath);
   }
   // Entering this state also gives back the database reference held since launching, mounting or
   // unmounting began.
   VMHSVMSetAttachState(vm, VMHS_VM_DETACHED);
   VMHSVMLoadConfig(vm, NULL, NULL);
   VMHSSnapshotVMDetached(vm);
}

void
VMHSVMAttachFailed(VMHSVM *vm, VmdbResult code, const char *text)
{
   VmdbCtx *ctx = NULL;
   if (VMHSVMClone(vm, &ctx) >= 0) {
      // What was waiting is failed before the rebuild, and the launch callbacks run last, when the
      // machine is already detached. If no context can be cloned, the pending paths stay in the
      // record and only the rebuild and the callbacks follow.
      VMHSVMFailPending(vm, ctx, code, text);
      Vmdb_FreeCtx(ctx);
   }
   VMHSVMBecomeDetached(vm);
   VMHSVMRunLaunchCallbacks(vm, false, text != NULL ? text : Vmdb_GetErrorText(code));
}

/* ---------------------------------------------------------------------
 * Attaching.
 */

static VmdbResult
VMHSVMSetMountPath(VmdbCtx *ctx, const char *req, int n, const char *vmRoot, const char *name)
{
   // Local and remote are the same path, since the process keeps the machine under the same root.
   // For root "/vm/#a/", name "ruk" and n 1, both "val/path/#1/local" and "val/path/#1/remote"
   // become "/vm/#a/ruk/".
   char path[VMDB_PATH_SIZE], value[VMDB_PATH_SIZE];
   VmdbResult res = Str_Snprintf(value, sizeof value, "%s%s/", vmRoot, name) < 0
                    ? VMDB_E_INVALID_PATH : VMDB_S_OK;
   if (res >= 0 && Str_Snprintf(path, sizeof path, "%sval/path/#%d/local", req, n) >= 0) {
      res = Vmdb_Set(ctx, path, value);
   }
   if (res >= 0 && Str_Snprintf(path, sizeof path, "%sval/path/#%d/remote", req, n) >= 0) {
      res = Vmdb_Set(ctx, path, value);
   }
   return res;
}

VmdbResult
VMHSVMAttach(VMHSVM *vm, const char *cnxPath, const char *const *extraPaths)
{
   // A machine already mounting, attached or unmounting has a connection in use, which the code
   // below would overwrite.
   if (vm->attachState != VMHS_VM_DETACHED && vm->attachState != VMHS_VM_LAUNCHING) {
      return VMDB_E_BAD_STATE;
   }
   char path[VMDB_PATH_SIZE], rel[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE] = "";
   VmdbCtx *ctx = NULL;
   free(vm->cnxPath);
   vm->cnxPath = strdup(cnxPath);
   VmdbResult res = vm->cnxPath != NULL ? VMDB_S_OK : VMDB_E_MEMORY;
   if (res >= 0) {
      res = VMHSVMClone(vm, &ctx);
   }
   if (res >= 0) {
      // Messages and the disconnect mark belong to the previous process and must not be shown as
      // the new one's. They are removed outside the transaction, so they stay removed even if the
      // attach fails.
      VMHSVMJoin(vm->vmRoot, "msg", path);
      Vmdb_Unset(ctx, path);
      VMHSVMJoin(vm->vmRoot, "rukDisconnectError", path);
      Vmdb_Unset(ctx, path);
      res = VMHSVMJoin(cnxPath, "lastError", path);
   }
   if (res >= 0) {
      // Watched before anything is requested, so that a connection breaking during the mount is
      // noticed.
      res = VMHSVMRegisterCb(vm, path, VMDB_CB_CHANGES, VMHSVMCbDbConnectionError);
   }
   if (res >= 0) {
      // The request's paths and its submission through "new" are committed together, so the other
      // side never sees half a request.
      res = Vmdb_BeginTransaction(ctx);
   }
   if (res >= 0) {
      res = VMHSVMJoin(cnxPath, "type/sub/mountState/req/#", path);
   }
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(ctx, path, rel);
   }
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, rel, req);
   }
   if (res >= 0) {
      res = VMHSVMSetMountPath(ctx, req, 1, vm->vmRoot, "ruk");
   }
   for (int i = 0; res >= 0 && extraPaths != NULL && extraPaths[i] != NULL; i++) {
      /* Names come from the launch; "ruk" goes first whatever the list says. */
      if (strcmp(extraPaths[i], "ruk") == 0 || strchr(extraPaths[i], '/') != NULL ||
          extraPaths[i][0] == '\0' || strcmp(extraPaths[i], "..") == 0) {
         continue;
      }
      // Index 1 belongs to "ruk", so the extra names start at 2. A skipped name leaves a gap: for
      // {"ruk", "msg"}, "msg" becomes "#3".
      res = VMHSVMSetMountPath(ctx, req, i + 2, vm->vmRoot, extraPaths[i]);
   }
   if (res >= 0) {
      res = VMHSVMJoin(req, "status", path);
   }
   if (res >= 0) {
      res = VMHSVMRegisterCb(vm, path, VMDB_CB_CHANGES, VMHSVMCbMountStatus);
   }
   if (res >= 0) {
      vm->mountReqPath = strdup(req);
      res = vm->mountReqPath != NULL ? VMDB_S_OK : VMDB_E_MEMORY;
   }
   if (res >= 0) {
      // The state changes before the request is submitted because VMHSVMCbMountStatus completes a
      // mount only while it finds the machine mounting.
      VMHSVMSetAttachState(vm, VMHS_VM_MOUNTING);
      res = VMHSVMJoin(cnxPath, "type/sub/mountState/new", path);
   }
   if (res >= 0) {
      // Writing the request's path to "new" is what submits it.
      res = Vmdb_Set(ctx, path, req);
   }
   // The transaction is closed before the failure handling below, so the statuses written there
   // are not rolled back with the request. The first error is kept over one from closing.
   if (ctx != NULL && !Vmdb_IsOutsideTransaction(ctx)) {
      VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
      res = res < 0 ? res : end;
   }
   if (res < 0) {
      Log("VMHSVMAttach failed: %s\n", Vmdb_GetErrorText(res));
      if (ctx != NULL) {
         // A power-on or upgrade job that caused the launch is told the reason here, as no mount
         // status will arrive to do it.
         VMHSVMFailPending(vm, ctx, res, NULL);
      }
      VMHSVMDropCnx(vm);
      if (vm->mountReqPath != NULL && VMHSVMJoin(vm->mountReqPath, "status", path) >= 0) {
         VMHSVMUnregisterCb(vm, path, VMHSVMCbMountStatus);
      }
      VMHSVMForget(&vm->mountReqPath);
      VMHSVMSetAttachState(vm, VMHS_VM_DETACHED);
   }
   if (ctx != NULL) {
      Vmdb_FreeCtx(ctx);
   }
   return res;
}

VmdbResult
VMHS_AttachVM(VMHSState *state, const char *vmRoot, const char *cnxPath,
              const char *const *names)
{
   if (state == NULL || vmRoot == NULL || cnxPath == NULL) {
      return VMDB_E_POINTER;
   }
   SyncRecMutex_Lock(&state->vmLock);
   VMHSVM *vm = VMHSFindVM(state, vmRoot);
   // The lock is held from lookup to the end of the attach, so the record found is the one
   // attached.
   VmdbResult res = vm == NULL ? VMDB_E_NOT_FOUND : VMHSVMAttach(vm, cnxPath, names);
   SyncRecMutex_Unlock(&state->vmLock);
   return res;
}

VmdbResult
VMHS_MountVMProcess(VMHSState *state, const char *vmRoot, const char *cnxPath,
                    const char *const *names)
{
   if (state == NULL || vmRoot == NULL || cnxPath == NULL) {
      return VMDB_E_POINTER;
   }
   SyncRecMutex_Lock(&state->vmLock);
   VMHSVM *vm = VMHSFindVM(state, vmRoot);
   // Unlike VMHS_AttachVM, this answers an unknown machine with -ENOENT, and it refuses a marked
   // one with -EIDRM. Calling on with vmLock held relies on the lock being recursive.
   VmdbResult res = vm == NULL ? -ENOENT : vm->marked ? -EIDRM : VMHS_AttachVM(state, vmRoot,
                                                                             cnxPath, names);
   SyncRecMutex_Unlock(&state->vmLock);
   return res;
}

/* ---------------------------------------------------------------------
 * The mount's outcome.
 */

/* The request that launched the process, written again into its tree. */
static VmdbResult
VMHSVMForwardPowerOn(VMHSVM *vm, VmdbCtx *ctx)
{
   char path[VMDB_PATH_SIZE];
   bool restricted = false;
   /* Host nodes are read and the process's written apart: one transaction
    * cannot span both databases. */
   if (Vmdb_GetBool(ctx, "/appdata/Tamric/VMHS/rukRestrictedMode/", &restricted) >= 0 &&
       restricted && VMHSVMJoin(vm->vmRoot, "ruk/restrictedMode/", path) >= 0) {
      Vmdb_SetBool(ctx, path, true);
   }
   if (vm->state->rootPath != NULL) {
      VMHSVMResolveAutodetectDeviceBackings(ctx, vm->state->rootPath, vm->vmRoot);
   }
   VmdbResult res = Vmdb_BeginTransaction(ctx);
   // The request keeps its path, but that path now lies in the mounted tree, so these writes reach
   // the process.
   const char *req = vm->powerOnReqPath;
   if (res >= 0) {
      res = VMHSVMJoin(req, "val", path);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, path, "poweredOn");
   }
   if (res >= 0 && VMHSVMJoin(req, "param/softOption", path) >= 0) {
      // A power-on that named no option is sent as "default" instead of without a value.
      res = Vmdb_Set(ctx, path, vm->powerOnSoftOption != NULL ? vm->powerOnSoftOption
                                                               : "default");
   }
   /* The command goes along, so that the process's outcome ends it. */
   if (res >= 0 && vm->powerOnCmdPath != NULL && vm->powerOnCmdPath[0] != '\0' &&
       VMHSVMJoin(req, "param/cmdPath", path) >= 0) {
      res = Vmdb_Set(ctx, path, vm->powerOnCmdPath);
   }
   if (res >= 0) {
      res = VMHSVMJoin(vm->vmRoot, "ruk/execState/new", path);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, path, req);
   }
   if (res >= 0) {
      res = VMHSVMJoin(req, "status", path);
   }
   if (res >= 0) {
      // Registered in the transaction that submits the request, so the process's first answer is
      // not missed.
      res = VMHSVMRegisterCb(vm, path, VMDB_CB_CHANGES, VMHSVMCbPowerOnStatus);
   }
   VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
   return res < 0 ? res : end;
}

static void
VMHSVMMounted(VMHSVM *vm, VmdbCtx *ctx)
{
   VMHSVMForget(&vm->mountReqPath);
   // The state comes before the watches because VMHSVMCbExecStateWatch ignores a machine that is
   // not attached.
   VMHSVMSetAttachState(vm, VMHS_VM_ATTACHED);
   for (const auto &w : kWatches) {
      VMHSVMRegisterCb(vm, w.path, w.flags, VMHSVMCbExecStateWatch);
   }
   char path[VMDB_PATH_SIZE];
   VMHSVMJoin(vm->vmRoot, "rukMounted", path);
   Vmdb_SetBool(ctx, path, true);
   // A waiting power-on goes first; the upgrade job's "run" is written into the process's tree
   // only when there is none. A power-on that cannot be handed over is failed, but the machine
   // stays attached.
   if (vm->powerOnReqPath != NULL) {
      VmdbResult res = VMHSVMForwardPowerOn(vm, ctx);
      if (res < 0) {
         Log("VMHS: Cannot hand the power-on of %s to its process: %s\n", vm->vmRoot,
             Vmdb_GetErrorText(res));
         VMHSVMFailPending(vm, ctx, res, NULL);
      }
   } else if (vm->upgradeJobPath != NULL &&
              VMHSVMJoin(vm->upgradeJobPath, "run", path) >= 0) {
      Vmdb_SetBool(ctx, path, true);
   }
   // The callbacks learn that the mount succeeded, whatever became of the power-on.
   VMHSVMRunLaunchCallbacks(vm, true, NULL);
}

static void
VMHSVMCbMountStatus(VMHSVM *vm, VmdbTuple *changes)
{
   (void)changes;
   char status[VMDB_PATH_SIZE], value[64] = "";
   if (vm->mountReqPath == NULL || VMHSVMJoin(vm->mountReqPath, "status", status) < 0) {
      return;
   }
   VmdbCtx *ctx = NULL;
   if (VMHSVMClone(vm, &ctx) < 0) {
      return;
   }
   VmdbResult res;
   // A request that vanished will never get a status, so it counts as a failed mount.
   if (Vmdb_PathExists(ctx, vm->mountReqPath) != VMDB_S_OK) {
      res = VMDB_E_FAIL;
   } else if (Vmdb_Get(ctx, status, value, sizeof value) < 0 || value[0] == '\0') {
      Vmdb_FreeCtx(ctx);
      return;   // not decided yet
   } else if (strcmp(value, "done") == 0) {
      res = VMDB_S_OK;
   } else {
      /* "error" with its code; a code that is no failure still means that
       * nothing was mounted, so waiting on would wait for ever. */
      int32_t code = VMDB_E_FAIL;
      char path[VMDB_PATH_SIZE];
      VMHSVMJoin(vm->mountReqPath, "status/error", path);
      if (strcmp(value, "error") != 0 || Vmdb_GetInt(ctx, path, &code) < 0 || code >= 0) {
         code = VMDB_E_FAIL;
      }
      res = code;
   }
   // The outcome is decided, so the callback goes before the state changes below. The status path
   // was copied to a local buffer, since mountReqPath is freed on the way.
   VMHSVMUnregisterCb(vm, status, VMHSVMCbMountStatus);
   if (vm->attachState == VMHS_VM_MOUNTING) {
      if (res >= 0) {
         VMHSVMMounted(vm, ctx);
      } else {
         Log("VMHS: Mount of %s failed: %s\n", vm->vmRoot, Vmdb_GetErrorText(res));
         VMHSVMAttachFailed(vm, res, NULL);
      }
   } else if (vm->attachState == VMHS_VM_ATTACHED && res < 0) {
      VMHSVMUnmount(vm);
   }
   // By now the job has been started in the process or told of the failure, so a later detach must
   // not report on it again.
   VMHSVMForget(&vm->upgradeJobPath);
   Vmdb_FreeCtx(ctx);
}

static void
VMHSVMCbPowerOnStatus(VMHSVM *vm, VmdbTuple *changes)
{
   (void)changes;
   if (vm->powerOnReqPath == NULL) {
      return;
   }
   char status[VMDB_PATH_SIZE];
   if (VMHSVMJoin(vm->powerOnReqPath, "status", status) >= 0) {
      VMHSVMUnregisterCb(vm, status, VMHSVMCbPowerOnStatus);
   }
   // Any change of status means that the process has taken up the request and will end the command
   // itself. If these stayed set, VMHSVMFinishDetach would fail the power-on as one that never
   // arrived.
   VMHSVMForget(&vm->powerOnReqPath);
   VMHSVMForget(&vm->powerOnSoftOption);
   VMHSVMForget(&vm->powerOnCmdPath);
}

/* ---------------------------------------------------------------------
 * Watching and detaching.
 */

static bool
VMHSVMNeedsProcess(VMHSVM *vm, VmdbCtx *ctx)
{
   // Any one reason is enough: an upgrade job with "run" true, a migration status, the state
   // "poweredOn", or a state change still pending. A machine with "poweredOff", an empty "new" and
   // neither job nor migration needs none.
   char path[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE], value[64] = "";
   VMHSVMJoin(vm->vmRoot, "ruk/upgradeJob/", path);
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, path, elem); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(ctx, elem, elem)) {
      char run[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
      bool on = false;
      if (VMHSAttachElement(ctx, elem, abs) && VMHSVMJoin(abs, "run", run) >= 0 && Vmdb_GetBool(ctx, run, &on) >= 0 && on) {
         return true;
      }
   }
   VMHSVMJoin(vm->vmRoot, "ruk/migrateState/status/", path);
   if (Vmdb_IsSet(ctx, path) == VMDB_S_OK) {
      return true;
   }
   VMHSVMJoin(vm->vmRoot, "ruk/execState/val", path);
   if (Vmdb_Get(ctx, path, value, sizeof value) >= 0 && strcmp(value, "poweredOn") == 0) {
      return true;
   }
   VMHSVMJoin(vm->vmRoot, "ruk/execState/new", path);
   return Vmdb_IsSet(ctx, path) == VMDB_S_OK;
}

static void
VMHSVMCbExecStateWatch(VMHSVM *vm, VmdbTuple *changes)
{
   (void)changes;
   // With VMHS_VM_START among its flags the machine stays attached, whatever its tree says.
   if (vm->attachState != VMHS_VM_ATTACHED || (vm->flags & VMHS_VM_START) != 0) {
      return;
   }
   VmdbCtx *ctx = NULL;
   if (VMHSVMClone(vm, &ctx) < 0) {
      return;
   }
   bool needed = VMHSVMNeedsProcess(vm, ctx);
   Vmdb_FreeCtx(ctx);
   if (!needed) {
      VMHSVMUnmount(vm);
   }
}

/* The end of a detach: nothing of the process is mounted any more. */
static void
VMHSVMFinishDetach(VMHSVM *vm)
{
   char path[VMDB_PATH_SIZE];
   // This has to come before VMHSVMBecomeDetached, which drops the connection and forgets the path
   // the callback is registered under.
   if (vm->cnxPath != NULL && VMHSVMJoin(vm->cnxPath, "type/sub/mountState/val", path) >= 0) {
      VMHSVMUnregisterCb(vm, path, VMHSVMCbMountStateVal);
   }
   VMHSVMBecomeDetached(vm);
   VmdbCtx *ctx = NULL;
   if (VMHSVMClone(vm, &ctx) < 0) {
      return;
   }
   VMHSVMJoin(vm->vmRoot, "ruk/usbDev", path);
   // Removed after the rebuild, so the USB devices the process had listed do not outlive it.
   Vmdb_Unset(ctx, path);
   /* A power-on that never reached the process. */
   if (vm->powerOnReqPath != NULL) {
      char status[VMDB_PATH_SIZE];
      if (VMHSVMJoin(vm->powerOnReqPath, "status", status) >= 0) {
         VMHSVMUnregisterCb(vm, status, VMHSVMCbPowerOnStatus);
      }
      VMHSVMFailPending(vm, ctx, VMDB_E_FAIL, NULL);
   }
   Vmdb_FreeCtx(ctx);
}

static VmdbResult
VMHSVMRequestUnmount(VMHSVM *vm, VmdbCtx *ctx, bool *any)
{
   char path[VMDB_PATH_SIZE], rel[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE];
   *any = false;
   VmdbResult res = Vmdb_BeginTransaction(ctx);
   if (res >= 0) {
      res = VMHSVMJoin(vm->cnxPath, "type/sub/mountState/req/#", path);
   }
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(ctx, path, rel);
   }
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, rel, req);
   }
   if (res >= 0) {
      res = VMHSVMJoin(vm->cnxPath, "type/sub/mountState/val/path/", path);
   }
   // Each mounted path found gets an entry of the same name in the request with "present" false:
   // the mounted "#1" is answered by "val/path/#1/present".
   for (VmdbResult r = res >= 0 ? Vmdb_GetFirstChild(ctx, path, elem) : VMDB_S_FALSE;
        res >= 0 && r == VMDB_S_OK; r = Vmdb_GetNextSibling(ctx, elem, elem)) {
      char abs[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE], local[VMDB_PATH_SIZE] = "";
      char p[VMDB_PATH_SIZE], pattern[VMDB_PATH_SIZE];
      if (!VMHSAttachElement(ctx, elem, abs) || VmdbPath_GetName(abs, name) < 0) {
         continue;
      }
      *any = true;
      VMHSVMJoin(abs, "local", p);
      Vmdb_Get(ctx, p, local, sizeof local);
      Str_Snprintf(p, sizeof p, "%sval/path/%s/present", req, name);
      res = Vmdb_SetBool(ctx, p, false);
      /* The last word of the process and its messages stay for clients. */
      if (res >= 0 && VmdbPath_ToSchemaPath(local, pattern) >= 0 &&
          (strcmp(pattern, "/vm/#/ruk/") == 0 || strcmp(pattern, "/vm/#/msg/") == 0)) {
         Str_Snprintf(p, sizeof p, "%sval/path/%s/doUnset", req, name);
         res = Vmdb_SetBool(ctx, p, false);
      }
   }
   // With nothing mounted there is nothing to submit; the transaction is given up and the result
   // is still success, with any left false.
   if (res >= 0 && *any) {
      res = VMHSVMJoin(vm->cnxPath, "type/sub/mountState/val", path);
      if (res >= 0) {
         // Recursive, because the end of the unmount shows as elements disappearing below
         // "val/path/".
         res = VMHSVMRegisterCb(vm, path, VMDB_CB_RECURSIVE, VMHSVMCbMountStateVal);
      }
      if (res >= 0) {
         res = VMHSVMJoin(vm->cnxPath, "type/sub/mountState/new", path);
      }
      if (res >= 0) {
         res = Vmdb_Set(ctx, path, req);
      }
   }
   VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0 && *any);
   return res < 0 ? res : *any ? end : VMDB_S_OK;
}

VmdbResult
VMHSVMUnmount(VMHSVM *vm)
{
   if (vm->attachState != VMHS_VM_ATTACHED) {
      return VMDB_E_BAD_STATE;
   }
   // The watches go first: the subtrees change while they are taken away, and those changes must
   // not ask for another unmount.
   VMHSVMUnregisterWatches(vm);
   VMHSVMSetAttachState(vm, VMHS_VM_UNMOUNTING);
   VmdbCtx *ctx = NULL;
   bool any = false;
   VmdbResult res = vm->cnxPath != NULL ? VMHSVMClone(vm, &ctx) : VMDB_E_FAIL;
   if (res >= 0) {
      res = VMHSVMRequestUnmount(vm, ctx, &any);
   }
   if (ctx != NULL) {
      Vmdb_FreeCtx(ctx);
   }
   if (res < 0) {
      /* A connection that refuses to unmount is dropped whole. */
      Log("VMHSVMCbMountStateVal: ERROR! ret = %s\n", Vmdb_GetErrorText(res));
   }
   // No callback will come after a failed or empty request, so the detach is finished here.
   // Otherwise VMHSVMCbMountStateVal does it later, and success means only that the unmount was
   // submitted.
   if (res < 0 || !any) {
      VMHSVMFinishDetach(vm);
   }
   return res;
}

static void
VMHSVMCbMountStateVal(VMHSVM *vm, VmdbTuple *changes)
{
   (void)changes;
   // A late change, arriving when the detach is already over, must not finish it twice.
   if (vm->attachState != VMHS_VM_UNMOUNTING || vm->cnxPath == NULL) {
      return;
   }
   char path[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE];
   VMHSVMJoin(vm->cnxPath, "type/sub/mountState/val/path/", path);
   for (VmdbResult r = Vmdb_GetFirstChild(vm->ctx, path, elem); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(vm->ctx, elem, elem)) {
      char abs[VMDB_PATH_SIZE];
      if (VMHSAttachElement(vm->ctx, elem, abs)) {
         return;   // not yet
      }
   }
   VMHSVMFinishDetach(vm);
}

static void
VMHSVMCbDbConnectionError(VMHSVM *vm, VmdbTuple *changes)
{
   (void)changes;
   if (vm->cnxPath == NULL) {
      return;
   }
   char path[VMDB_PATH_SIZE];
   int32_t code = 0;
   // The node may change without holding an error; a missing value or code 0 leaves the connection
   // as it is.
   if (VMHSVMJoin(vm->cnxPath, "lastError", path) < 0 ||
       Vmdb_GetInt(vm->state->ctx, path, &code) < 0 || code == 0) {
      return;
   }
   Log("VMHS: Connection to VM broken: cfg: %s; error: %s; state: %d\n", vm->cfgPath,
       Vmdb_GetErrorText(code), (int)vm->attachState);
   switch (vm->attachState) {
   case VMHS_VM_MOUNTING:
      // A loss during the mount takes the failure route, so the waiting power-on or job and the
      // launch callbacks are given the text about the lost connection.
      VMHSVMAttachFailed(vm, code, VMHS_LOST_RUK_TEXT);
      break;
   case VMHS_VM_ATTACHED:
   case VMHS_VM_UNMOUNTING: {
      /* Nothing can be unmounted over a dead pipe: drop it whole. */
      VMHSVMUnregisterWatches(vm);
      if (vm->attachState == VMHS_VM_ATTACHED) {
         // Passing through unmounting takes the database reference, which VMHSVMFinishDetach gives
         // back on reaching detached.
         VMHSVMSetAttachState(vm, VMHS_VM_UNMOUNTING);
      }
      VMHSVMFinishDetach(vm);
      // Written once the subtree has been rebuilt, so clients find the mark on the detached
      // machine; the next VMHSVMAttach removes it.
      VmdbResult res = VMHSVMJoin(vm->vmRoot, "rukDisconnectError", path);
      if (res >= 0) {
         res = Vmdb_SetBool(vm->ctx, path, true);
      }
      if (res < 0) {
         Log("VMHSVMCbDbConnectionError faild. ret = %s\n", Vmdb_GetErrorText(res));
      }
      break;
   }
   // While launching or detached, an error on the connection changes nothing here.
   default:
      break;
   }
}
