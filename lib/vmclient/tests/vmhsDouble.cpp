/*
 * vmhsDouble.cpp --
 *
 *    The host-services test double (see vmhsDouble.h).
 */

#include "vmhsDouble.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "str.h"
#include "util.h"
#include "vmdbPeer.h"

// Stands in for the host services with the single global gVmhs: a test sets its knobs, the client
// calls the VMHS functions, and the test then reads back what they recorded. VMHS_InitEx has to
// run first, because it loads the schema and fills the setup values from the knobs. VMHS_Exit
// releases the state it handed out. Machine and project paths are derived from the file path by
// KeyOf, so the same file gives the same path on each call.
VmhsDouble gVmhs;

// VMHS_InitEx writes to the setup leaves declared here, so a path changed in one place has to
// change in the other.
const char *const kVmhsDoubleSchema = R"(
node /hs/ NONE 1
node /hs/setup/ NONE 1
node /hs/setup/libdirPath/ STR 1
node /hs/setup/rukFilePath/ NONE 1
node /hs/setup/rukFilePath/release/ STR 1
node /hs/setup/remoteDuzFilePath/ STR 1
node /host2/ NONE 1
node /user/ NONE 7
node /user/prefState/ NONE 7
node /user/prefState/val/ NONE 7
node /user/prefState/val/duz/ NONE 7
node /user/prefState/val/duz/forceRemoteDuz/ BOOL 7 0
)";

struct VMHSState {
   VmdbCtx *ctx;
   std::string lastError;
};

static std::string
KeyOf(const char *cfgPath)
{
   // Unsigned arithmetic wraps modulo 2^64, which makes the result repeatable. The path must not
   // be NULL.
   uint64_t h = 1469598103934665603ull;
   for (const char *p = cfgPath; *p != '\0'; p++) {
      h = (h ^ (uint8_t)*p) * 1099511628211ull;
   }
   // Sixteen zero-padded hex digits plus the terminator fill exactly 17 bytes.
   char buf[17];
   snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
   return buf;
}

VmdbResult
VMHS_InitEx(VmdbDb *db, VmdbPoll *, VMHSLaunchFn, const char *basePath, uint32_t options,
            VMHSState **state, char **errorText)
{
   *state = NULL;
   *errorText = NULL;
   // The arguments are recorded before the failure check, so a test can inspect them even after a
   // start that was told to fail.
   gVmhs.options = options;
   gVmhs.basePath = basePath != NULL ? basePath : "";
   // Only a negative initResult stops the start. The text is a fresh copy that the caller frees.
   if (gVmhs.initResult < 0) {
      if (!gVmhs.initText.empty()) {
         *errorText = UTIL_STRDUP(gVmhs.initText.c_str());
      }
      return gVmhs.initResult;
   }
   int bad = 0;
   VmdbResult res = VmdbPeer_LoadFixture(db, kVmhsDoubleSchema, &bad);
   if (res < 0) {
      return res;
   }
   VMHSState *s = new VMHSState;
   Vmdb_AllocCtx(db, &s->ctx);
   Vmdb_Set(s->ctx, VMHS_DOUBLE_ROOT "setup/libdirPath", gVmhs.libdir.c_str());
   Vmdb_Set(s->ctx, VMHS_DOUBLE_ROOT "setup/rukFilePath/release", gVmhs.rukPath.c_str());
   Vmdb_Set(s->ctx, VMHS_DOUBLE_ROOT "setup/remoteDuzFilePath", gVmhs.duzPath.c_str());
   *state = s;
   return VMDB_S_OK;
}

void
VMHS_Exit(VMHSState *state)
{
   if (state != NULL) {
      Vmdb_FreeCtx(state->ctx);
      delete state;
      gVmhs.exits++;
   }
}

VmdbResult
VMHS_GetRootPath(VMHSState *state, char *buf)
{
   if (state == NULL || gVmhs.noRoot) {
      buf[0] = '\0';
      return VMDB_E_POINTER;
   }
   Str_Strcpy(buf, VMHS_DOUBLE_ROOT, VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

VmdbResult
VMHS_GetVMKey(VMHSState *state, const char *cfgPath, char *vmRoot)
{
   vmRoot[0] = '\0';
   if (cfgPath == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   if (state == NULL) {
      return VMDB_S_FALSE;
   }
   // The result is 22 characters long: "/vm/#", sixteen digits and "/".
   Str_Strcpy(vmRoot, ("/vm/#" + KeyOf(cfgPath) + "/").c_str(), VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

/* Machines are opened on the real host services; the client needs these
 * only to link. */
VmdbResult
VMHS_ManageVM(VMHSState *, const char *, uint32_t, uint32_t, char *vmPath)
{
   vmPath[0] = '\0';
   return VMDB_E_NOT_IMPLEMENTED;
}

VmdbResult
VMHS_IsVMCfgLocked(VMHSState *, const char *, bool *locked)
{
   *locked = false;
   return VMDB_E_NOT_IMPLEMENTED;
}

VmdbResult
VMHS_UnmanageVM(VMHSState *, const char *, bool)
{
   return VMDB_S_FALSE;
}

VmdbResult
VMHS_ManageProj(VMHSState *, const char *projFile, uint32_t, char *projPath)
{
   std::string path = "/project/#" + KeyOf(projFile) + "/";
   // Managing the same file twice overwrites one map entry, so a single unmanage removes it.
   gVmhs.projects[path] = projFile;
   Str_Strcpy(projPath, path.c_str(), VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

VmdbResult
VMHS_UnmanageProj(VMHSState *, const char *projPath)
{
   return gVmhs.projects.erase(projPath) == 0 ? VMDB_S_FALSE : VMDB_S_OK;
}

const char *
VMHS_GetLastError(VMHSState *state)
{
   return state == NULL || state->lastError.empty() ? NULL : state->lastError.c_str();
}

VmdbResult
VMHS_SetRukArgs(VMHSState *, const char *const *args)
{
   gVmhs.rukArgs.clear();
   // The list ends at a NULL entry, and a NULL list just clears the earlier arguments.
   for (; args != NULL && *args != NULL; args++) {
      gVmhs.rukArgs.push_back(*args);
   }
   return VMDB_S_OK;
}

VmdbResult
VMHS_SetLocale(VMHSState *, const char *locale)
{
   gVmhs.locale = locale != NULL ? locale : "";
   return VMDB_S_OK;
}
