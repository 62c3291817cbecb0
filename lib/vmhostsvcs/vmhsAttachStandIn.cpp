/*
 * vmhsAttachStandIn.cpp --
 *
 *    Until attachment arrives: a connected process is accepted and its
 *    connection kept with the record, so that giving the machine up ends
 *    the process; the hold is only recorded.
 */

#include <stdlib.h>

#include "panic.h"
#include "util.h"
#include "vmhsInt.h"

VmdbResult
VMHS_AttachVM(VMHSState *state, const char *vmRoot, const char *cnxPath, const char *const *)
{
   SyncRecMutex_Lock(&state->vmLock);
   auto it = state->vms.find(vmRoot);
   if (it != state->vms.end()) {
      free(it->second->cnxPath);
      it->second->cnxPath = UTIL_STRDUP(cnxPath);
   }
   SyncRecMutex_Unlock(&state->vmLock);
   return it != state->vms.end() ? VMDB_S_OK : VMDB_E_NOT_FOUND;
}

void
VMHSVMSetHold(VMHSVM *vm, bool hold)
{
   VERIFY(vm->held != hold);
   vm->held = hold;
}

void
VMHSVMSetAttachState(VMHSVM *vm, VMHSVMAttachState to)
{
   vm->held = to == VMHS_VM_LAUNCHING || to == VMHS_VM_MOUNTING || to == VMHS_VM_UNMOUNTING;
   vm->attachState = to;
}

void
VMHSVMAttachFree(VMHSVM *vm)
{
   free(vm->powerOnReqPath);
   free(vm->powerOnSoftOption);
   vm->powerOnReqPath = vm->powerOnSoftOption = NULL;
   while (vm->launchCbs != NULL) {
      VMHSVMLaunchCb *cb = vm->launchCbs;
      vm->launchCbs = cb->next;
      free(cb);
   }
}
