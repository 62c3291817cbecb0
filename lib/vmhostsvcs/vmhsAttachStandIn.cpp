/*
 * vmhsAttachStandIn.cpp --
 *
 *    Until attachment arrives: a connected process is accepted and left
 *    as it is, and the hold is only recorded.
 */

#include "vmhsInt.h"

VmdbResult
VMHS_AttachVM(VMHSState *, const char *, const char *, const char *const *)
{
   return VMDB_S_OK;
}

void
VMHSVMSetHold(VMHSVM *vm, bool hold)
{
   vm->held = hold;
}
