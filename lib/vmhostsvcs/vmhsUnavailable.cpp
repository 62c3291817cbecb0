/*
 * vmhsUnavailable.cpp --
 *
 *    The host services for builds that do not carry them yet: starting them
 *    fails with a text that says so, and every other operation refuses its
 *    state, so a caller never mistakes their absence for an empty host.
 */

#include <stdlib.h>

#include "util.h"
#include "vmhs.h"

#define VMHS_UNAVAILABLE "The host services are not available in this build."

VmdbResult
VMHS_InitEx(VmdbDb *, VmdbPoll *, int, const char *, uint32_t, VMHSState **state,
            char **errorText)
{
   if (state != NULL) {
      *state = NULL;
   }
   if (errorText != NULL) {
      *errorText = UTIL_STRDUP(VMHS_UNAVAILABLE);
   }
   return VMDB_E_MESSAGE;
}

void
VMHS_Exit(VMHSState *)
{
}

VmdbResult
VMHS_GetRootPath(VMHSState *, char *buf)
{
   if (buf != NULL) {
      buf[0] = '\0';
   }
   return VMDB_E_POINTER;
}

VmdbResult
VMHS_GetVMKey(VMHSState *, const char *cfgPath, char **key)
{
   if (key != NULL) {
      *key = NULL;
   }
   return cfgPath == NULL ? VMDB_E_INVALID_ARG : VMDB_E_NOT_IMPLEMENTED;
}

VmdbResult
VMHS_ManageVM(VMHSState *, const char *, uint32_t, int, char *vmPath)
{
   if (vmPath != NULL) {
      vmPath[0] = '\0';
   }
   return VMDB_E_NOT_IMPLEMENTED;
}

VmdbResult
VMHS_IsVMCfgLocked(VMHSState *, const char *, bool *locked)
{
   if (locked != NULL) {
      *locked = false;
   }
   return VMDB_E_NOT_IMPLEMENTED;
}

VmdbResult
VMHS_UnmanageVM(VMHSState *, const char *, bool)
{
   return VMDB_E_NOT_IMPLEMENTED;
}

VmdbResult
VMHS_ManageProj(VMHSState *, const char *, int, char *projPath)
{
   if (projPath != NULL) {
      projPath[0] = '\0';
   }
   return VMDB_E_NOT_IMPLEMENTED;
}

VmdbResult
VMHS_UnmanageProj(VMHSState *, const char *)
{
   return VMDB_E_NOT_IMPLEMENTED;
}

const char *
VMHS_GetLastError(VMHSState *)
{
   return VMHS_UNAVAILABLE;
}

VmdbResult
VMHS_SetRukArgs(VMHSState *, const char *const *)
{
   return VMDB_E_NOT_IMPLEMENTED;
}

VmdbResult
VMHS_SetLocale(VMHSState *, const char *)
{
   return VMDB_E_NOT_IMPLEMENTED;
}
