/*
 * vmhsLaunchStandIn.cpp --
 *
 *    Placeholder for the launch of a machine's process until the launch
 *    module joins this tree: the default launch function refuses, and what
 *    waited for a launch learns of its failure.  Removed when the launch
 *    module is merged.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmhsInt.h"

// Refuses a launch without touching the machine, and keeps the bookkeeping for a launch's end.
// Callbacks wait in the machine's launchCbs list while it is detached or launching.
// VMHSVMLaunchFailed returns a launching machine to detached, finishes its pending power-on
// request and command, and then drains that list with the failure.
VmdbResult
VMHSLaunchVM(VMHSState *state, const char *vmRoot, const char *cfgPath, uint32_t launchArg)
{
   (void)state;
   (void)cfgPath;
   (void)launchArg;
   Warning("VMHSLaunchVM failed: %s (%s)\n", Vmdb_GetErrorText(VMDB_E_LAUNCH_PEER_FAILED),
           vmRoot);
   return VMDB_E_LAUNCH_PEER_FAILED;
}

// Appends at the tail, so callbacks run in the order they were added. In any state but detached or
// launching nothing is queued and the caller gets VMDB_E_BAD_STATE.
VmdbResult
VMHSVM_AddLaunchCallback(VMHSVM *vm, VMHSVMLaunchCbFn fn, void *data)
{
   VERIFY(vm != NULL && fn != NULL);
   if (vm->attachState != VMHS_VM_DETACHED && vm->attachState != VMHS_VM_LAUNCHING) {
      return VMDB_E_BAD_STATE;
   }
   VMHSVMLaunchCb *cb = (VMHSVMLaunchCb *)calloc(1, sizeof *cb);
   if (cb == NULL) {
      return VMDB_E_MEMORY;
   }
   cb->fn = fn;
   cb->data = data;
   VMHSVMLaunchCb **tail = &vm->launchCbs;
   while (*tail != NULL) {
      tail = &(*tail)->next;
   }
   *tail = cb;
   return VMDB_S_OK;
}

// Unlinks each entry before calling it and rereads the head afterwards, so a callback may queue
// another one, which then runs in this same pass.
void
VMHSVMRunLaunchCallbacks(VMHSVM *vm, bool succeeded, const char *errText)
{
   while (vm->launchCbs != NULL) {
      VMHSVMLaunchCb *cb = vm->launchCbs;
      vm->launchCbs = cb->next;
      VERIFY(cb->fn != NULL);
      cb->fn(vm, succeeded, errText, cb->data);
      free(cb);
   }
}

// An unknown machine counts as success, as nothing can be waiting on it.
VmdbResult
VMHSVMLaunchFailed(VMHSState *state, const char *vmRoot, VmdbResult result,
                   const char *errText)
{
   VMHSVM *vm = VMHSFindVM(state, vmRoot);
   if (vm == NULL) {
      return VMDB_S_OK;
   }
   switch (vm->attachState) {
   case VMHS_VM_LAUNCHING:
      VMHSVMSetAttachState(vm, VMHS_VM_DETACHED);
      break;
   case VMHS_VM_DETACHED:
      break;
   case VMHS_VM_MOUNTING:
      Log("Launch Error: VM state was mount\n");
      break;
   // Here, as in any state not named above, the power-on request is left alone and only the queue
   // is told.
   default:
      if (vm->attachState == VMHS_VM_UNMOUNTING) {
         Log("Launch error: VM state was unmount\n");
      }
      VMHSVMRunLaunchCallbacks(vm, false, errText);
      return VMDB_S_OK;
   }
   if (vm->powerOnReqPath != NULL) {
      VmdbCtx *ctx = NULL;
      if (Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER | VMDB_CLONE_CURPATH, &ctx) < 0) {
         Log("Unable to complete command in separate context.  Hoping for the best.\n");
         ctx = NULL;
      }
      VmdbCtx *use = ctx != NULL ? ctx : vm->ctx;
      VMHSSetReqStatus(use, vm->powerOnReqPath, result, errText);
      char inst[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE], opPath[VMDB_PATH_SIZE];
      const char *cmd = vm->powerOnCmdPath;
      // The operation's status is set only when the command's last component starts with "##":
      // inst "/a/##3/" gives opPath "/a/##3/op/powerOn/".
      if (cmd != NULL && cmd[0] != '\0' && VmdbPath_GetAbsPath("/", cmd, inst) >= 0 &&
          VmdbPath_GetName(inst, name) >= 0 && strncmp(name, "##", 2) == 0 &&
          Str_Snprintf(opPath, sizeof opPath, "%sop/powerOn/", inst) >= 0) {
         VMHSSetBusy(use, vmRoot, opPath, false);
         VMHSSetOpStatus(use, opPath, result, errText);
      }
      if (ctx != NULL) {
         Vmdb_FreeCtx(ctx);
      }
      // Freed only now because cmd points into powerOnCmdPath; cleared so that a second failure
      // skips this block.
      free(vm->powerOnReqPath);
      free(vm->powerOnSoftOption);
      free(vm->powerOnCmdPath);
      vm->powerOnReqPath = NULL;
      vm->powerOnSoftOption = NULL;
      vm->powerOnCmdPath = NULL;
   }
   // Last, so callbacks find the request already finished and its fields cleared.
   VMHSVMRunLaunchCallbacks(vm, false, errText);
   return VMDB_S_OK;
}
