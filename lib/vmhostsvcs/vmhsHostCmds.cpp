/*
 * vmhsHostCmds.cpp --
 *
 *    The registration of the host's utility commands and the short ones:
 *    access rights of a machine, administrator rights, the memory limit,
 *    tips, printers and the host settings.
 */

#include <stdlib.h>
#include <string.h>

#include "msg.h"
#include "panic.h"
#include "str.h"
#include "util.h"
#include "vmdbPath.h"
#include "vmdbVmCfg.h"
#include "vmhsCreateVMCfg.h"
#include "vmhsDeleteVM.h"
#include "vmhsDiskCmd.h"
#include "vmhsHostCmds.h"
#include "vmhsInt.h"
#include "vmuserSecPolicy.h"

// Serves both as the cap on the computed limit and as the answer when no usable percentage is
// given.
#define VMHS_MAX_VM_MB 3600

// Ends a command exactly once, with an error or as done, and hands `res` back so that a handler
// can return the call directly. An empty `text` counts as none and gives way to the general text
// of the code. `text` stays the caller's to free.
VmdbResult
VMHSCmdFinish(VmdbCtx *ctx, const char *cmdPath, VmdbResult res, const char *text)
{
   if (res < 0) {
      const char *shown = text != NULL && *text != '\0' ? text : Vmdb_GetErrorText(res);
      Warning("Cmd %s failed: %s\n", cmdPath, shown);
      // The text goes through "%s" because it may hold percent signs, which must not be taken as
      // format directives.
      VMHSCmd_Error(ctx, cmdPath, res, "%s", shown);
   } else {
      VMHSCmd_Done(ctx, cmdPath);
   }
   return res;
}

// `rel` is looked up from the context's current path, so the handlers can ask for "in/..."
// directly. A failed read, an unset node and an empty one all give NULL; otherwise the caller
// frees the value.
char *
VMHSCmdArg(VmdbCtx *ctx, const char *rel)
{
   char *value = NULL;
   if (Vmdb_AllocGet(ctx, NULL, rel, &value) < 0 || value == NULL || *value == '\0') {
      free(value);
      return NULL;
   }
   return value;
}

// Only the exact names "." and ".." are refused, so "..x" or "a.b" pass, while "a/b" does not.
bool
VMHSIsOneComponent(const char *name)
{
   return name != NULL && *name != '\0' && strchr(name, '/') == NULL &&
          strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

/* ---------------------------------------------------------------------
 * Access rights.
 */

/* The database's per-user policy, or NULL when it has none. */
static VmdbSecPolicy *
UserPolicy(VmdbCtx *ctx)
{
   // The VmuSP_ calls that read or set a private user are made only on a policy that passes this
   // test.
   VmdbSecPolicy *policy = VmdbDb_GetSecPolicy(Vmdb_GetDb(ctx));
   return policy != NULL && VmuSP_IsUserPolicy(policy) ? policy : NULL;
}

// A database without a per-user policy answers "not private" and succeeds, whereas setting the
// access there is an error.
VmdbResult
VMHSCbUtilAccessGetVmAccess(VmdbCtx *ctx, const char *cmdPath)
{
   char *cfgPath = VMHSCmdArg(ctx, "in/cfgPath");
   char *canonical = cfgPath != NULL ? Util_GetCanonicalPath(cfgPath) : NULL;
   VmdbResult res = canonical != NULL ? VMDB_S_OK : VMDB_E_INVALID_ARG;
   bool isPrivate = false;
   VmdbSecPolicy *policy = UserPolicy(ctx);
   if (res >= 0 && policy != NULL) {
      // Only the presence of a user counts; the name itself is not given to the client.
      char *user = VmuSP_GetPrivateUser(policy, canonical);
      isPrivate = user != NULL;
      free(user);
   }
   if (res >= 0) {
      res = Vmdb_SetBool(ctx, "out/access/private", isPrivate);
   }
   free(cfgPath);
   free(canonical);
   return VMHSCmdFinish(ctx, cmdPath, res, NULL);
}

VmdbResult
VMHSCbUtilAccessSetVmAccess(VmdbCtx *ctx, const char *cmdPath, void *data)
{
   VMHSState *state = (VMHSState *)data;
   char *cfgPath = VMHSCmdArg(ctx, "in/cfgPath");
   bool isPrivate = false;
   char *user = NULL;
   const char *text = NULL;
   VmdbResult res = cfgPath != NULL ? Vmdb_GetBool(ctx, "in/access/private", &isPrivate)
                                    : VMDB_E_INVALID_ARG;
   if (res >= 0) {
      /* The requester is whom the canonical form is made as; made private,
       * the machine becomes theirs. */
      VmdbResult who = VMHSGetCmdUser(ctx, cmdPath, &user, NULL);
      // An unknown requester is an error only when the machine is to become private, since a name
      // must then be recorded. Opening a machine up goes on without one.
      if (isPrivate && who < 0) {
         res = who;
      }
   }
   VmdbSecPolicy *policy = UserPolicy(ctx);
   if (res >= 0 && policy == NULL) {
      res = VMDB_E_FAIL;
      text = "Failed to set the private user";
   }
   char *canonical = NULL;
   if (res >= 0) {
      // The path is resolved with the requester's rights, and the impersonation ends before the
      // policy is touched. If impersonation fails, `canonical` stays NULL and the command fails
      // just below.
      if (VMHSImpersonate(state, user)) {
         canonical = Util_GetCanonicalPath(cfgPath);
         VMHSUnimpersonate(state);
      }
      if (canonical == NULL) {
         res = VMDB_E_FAIL;
         text = "Could not determine the canonical path";
      }
   }
   if (res >= 0) {
      /* Taking a machine private, or opening it up again, changes who may
       * use it: only those who may change the machine may.  A command no
       * session sent is the process's own. */
      char *session = NULL;
      VmdbResult who = VMHSGetCmdSession(ctx, cmdPath, &session);
      // The rights check uses the same canonical path that is written afterwards, so both concern
      // one machine. Of the failures to find a session only VMDB_E_INVALID_ARG lets the command go
      // on; any other one refuses it.
      res = who >= 0 ? VmuSP_CheckChangeVM(policy, session, canonical)
                     : who == VMDB_E_INVALID_ARG ? VMDB_S_OK : who;
      free(session);
   }
   // Zero means failure here, unlike the negative codes of the database calls. A NULL user removes
   // the private mark.
   if (res >= 0 && VmuSP_SetPrivateUser(policy, canonical, isPrivate ? user : NULL) == 0) {
      res = VMDB_E_FAIL;
      text = "Failed to set the private user for specified vm";
   }
   free(canonical);
   free(cfgPath);
   free(user);
   return VMHSCmdFinish(ctx, cmdPath, res, text);
}

VmdbResult
VMHSCbUtilAccessHasAdminPriv(VmdbCtx *ctx, const char *cmdPath)
{
   // The command is registered with impersonation, so outside single-user mode the answer is about
   // the requester and not about the process.
   VmdbResult res = Vmdb_SetBool(ctx, "out/admin", Util_HasAdminPriv());
   return VMHSCmdFinish(ctx, cmdPath, res, NULL);
}

/* ---------------------------------------------------------------------
 * Memory limit.
 */

int32_t
VMHSVmMaxMb(int32_t hostMemForVms, int32_t minVmMemPct)
{
   // Also keeps a zero percentage from reaching the division below.
   if (minVmMemPct <= 0) {
      return VMHS_MAX_VM_MB;
   }
   /* 25 times a large host's memory does not fit in 32 bits. */
   int64_t mb = 4 * ((25 * (int64_t)hostMemForVms) / minVmMemPct);
   // With 1024 MB and 50 percent the sum is 25 * 1024 / 50 = 512, times 4 = 2048. With 25 percent
   // it is 4096 and is cut to 3600. The division comes before the factor 4, so a result below the
   // cap is a multiple of 4: 100 MB and 30 percent give 83 * 4 = 332. The cast is reached only
   // after the comparison with the cap.
   return mb > VMHS_MAX_VM_MB ? VMHS_MAX_VM_MB : (int32_t)mb;
}

VmdbResult
VMHSCbUtilMemoryGetVmMaxMb(VmdbCtx *ctx, const char *cmdPath)
{
   int32_t hostMem = 0;
   int32_t pct = 0;
   VmdbResult res = Vmdb_GetInt(ctx, "in/hostMemForVms", &hostMem);
   if (res >= 0) {
      res = Vmdb_GetInt(ctx, "in/minVmMemPct", &pct);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "out/vmMaxMb", VMHSVmMaxMb(hostMem, pct));
   }
   return VMHSCmdFinish(ctx, cmdPath, res, NULL);
}

/* ---------------------------------------------------------------------
 * Tips and printers.
 */

/* The text of tip `index` of the catalog, or NULL when it has none. */
static char *
TipText(int32_t index)
{
   // Index 3 gives MSG_MAGIC followed by "tip.3)". An empty text counts as no tip, which is how
   // the caller notices the end of the catalog.
   char id[64];
   Str_Snprintf(id, sizeof id, "%stip.%d)", MSG_MAGIC, index);
   char *text = Msg_GetString(id);
   if (text != NULL && *text == '\0') {
      free(text);
      text = NULL;
   }
   return text;
}

VmdbResult
VMHSCbUtilTipGetNextTip(VmdbCtx *ctx, const char *cmdPath)
{
   int32_t index = 0;
   VmdbResult res = Vmdb_GetInt(ctx, "in/index", &index);
   // The input is the tip shown last. A negative index starts at tip 0, and so does INT32_MAX,
   // because adding 1 to it would overflow.
   index = index < 0 || index == INT32_MAX ? 0 : index + 1;
   char *text = res >= 0 ? TipText(index) : NULL;
   // Past the last tip the sequence starts again: with tips 0 to 9, an input of 9 asks for 10,
   // finds nothing and returns tip 0. If tip 0 is missing too, the command still succeeds with an
   // empty text.
   if (res >= 0 && text == NULL) {
      index = 0;
      text = TipText(0);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "out/text", text != NULL ? text : "");
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "out/index", index);
   }
   free(text);
   return VMHSCmdFinish(ctx, cmdPath, res, NULL);
}

// Shared by the three printer operations, which stay registered so that a client gets a definite
// error for them.
VmdbResult
VMHSCbUtilPrinterNotImplemented(VmdbCtx *ctx, const char *cmdPath)
{
   return VMHSCmdFinish(ctx, cmdPath, VMDB_E_NOT_IMPLEMENTED, NULL);
}

/* ---------------------------------------------------------------------
 * Host settings from a command's input.
 */

VmdbResult
VMHSCbSetHostSettings(VmdbCtx *ctx, const char *cmdPath, void *data)
{
   VMHSState *state = (VMHSState *)data;
   char hostRoot[VMDB_PATH_SIZE];
   char in[VMDB_PATH_SIZE];
   char settings[VMDB_PATH_SIZE];
   char *text = NULL;
   // Cuts the host's own root out of the command path; a command outside "/host2/#/" is refused
   // before anything is changed.
   VmdbResult res = VmdbPath_MatchPrefix(cmdPath, "/host2/#/", hostRoot) < 0
                    ? VMDB_E_INVALID_ARG : VMDB_S_OK;
   if (res >= 0) {
      // "in" and "settingsState/val/" are appended without a separator, so both paths must already
      // end in "/". The current path moves to the command's input for the update that follows.
      res = Str_Snprintf(in, sizeof in, "%sin", cmdPath) < 0 ||
            Str_Snprintf(settings, sizeof settings, "%ssettingsState/val/", hostRoot) < 0
            ? VMDB_E_INVALID_PATH : Vmdb_SetCurrentPath(ctx, in);
   }
   if (res >= 0) {
      res = VmdbVmCfg_UpdateFromInput(ctx, hostRoot, state->keyLocator, NULL,
                                      VMDBVMCFG_FILE_SITE_CONFIG, &text);
   }
   if (res >= 0) {
      // Read back only after the update has succeeded, so the published settings follow the site
      // configuration that was just changed.
      res = VmdbVmCfg_ReadDefault(ctx, settings, state->keyLocator, NULL,
                                  VMDBVMCFG_FILE_SITE_CONFIG, &text);
   }
   // Done after success and failure alike, so that the command is finished with its own path
   // current again and not its input.
   Vmdb_SetCurrentPath(ctx, cmdPath);
   res = VMHSCmdFinish(ctx, cmdPath, res, text);
   free(text);
   return res;
}

/* ---------------------------------------------------------------------
 * Registration.
 */

VmdbResult
VMHSCb_RegisterCallbacks(VMHSState *state)
{
   /* The order is the one clients see when they list the operations. */
   static const struct {
      // Relative to the state's root path, which is made current before the loop.
      const char *path;
      // Each row sets exactly one of `fn` and `dataFn`; the loop tests `fn` to choose the kind of
      // registration. A handler that needs the VMHSState must be a `dataFn`.
      VMHSCmdFn fn;
      VMHSCmdDataFn dataFn;
      bool impersonate;
      // Passed on only for `fn` handlers. The registration of a `dataFn` takes no such argument,
      // so setting this in one of those rows would have no effect.
      bool onWorker;
   } kCmds[] = {
      {"util/disk/cmd/##/op/getDiskInfo", VMHSCbUtilDiskGetDiskInfo, NULL, true, false},
      {"util/disk/cmd/##/op/createDisk", VMHSCbUtilDiskCreateDisk, NULL, true, true},
      {"util/disk/cmd/##/op/getDiskPartitions", VMHSCbUtilDiskGetDiskPartitions, NULL, true,
       false},
      {"util/disk/cmd/##/op/defragmentDisk", VMHSCbUtilDiskDefragmentDisk, NULL, true, true},
      {"util/disk/cmd/##/op/reparentDisk", VMHSCbUtilDiskReparentDisk, NULL, true, false},
      {"util/vm/cmd/##/op/deleteVM", NULL, VMHSCbUtilVMDeleteVM, true, false},
      {"util/vm/cmd/##/op/createVMCfg", VMHSCbUtilVMCreateVMCfg, NULL, true, false},
      {"util/floppy/cmd/##/op/createFloppy", VMHSCbUtilFloppyCreateFloppy, NULL, true, true},
      {"util/cdrom/cmd/##/op/getRawSupport", VMHSCbUtilCdromGetRawSupport, NULL, false, true},
      {"util/tip/cmd/##/op/getNextTip", VMHSCbUtilTipGetNextTip, NULL, false, false},
      {"util/access/cmd/##/op/getVmAccess", VMHSCbUtilAccessGetVmAccess, NULL, false, false},
      {"util/access/cmd/##/op/setVmAccess", NULL, VMHSCbUtilAccessSetVmAccess, false, false},
      {"util/access/cmd/##/op/hasAdminPriv", VMHSCbUtilAccessHasAdminPriv, NULL, true, false},
      {"util/memory/cmd/##/op/getVmMaxMb", VMHSCbUtilMemoryGetVmMaxMb, NULL, false, false},
      {"util/printer/cmd/##/op/enumPrinters", VMHSCbUtilPrinterNotImplemented, NULL, false,
       false},
      {"util/printer/cmd/##/op/getDefaultPrinter", VMHSCbUtilPrinterNotImplemented, NULL, false,
       false},
      {"util/printer/cmd/##/op/sharePrinter", VMHSCbUtilPrinterNotImplemented, NULL, false,
       false},
      {"util/proj/cmd/##/op/createProj", VMHSCbUtilProjCreateProj, NULL, false, false},
      {"cmd/##/op/setHostSettings", NULL, VMHSCbSetHostSettings, false, false},
   };
   // In single-user mode no command is registered with impersonation, whatever its row says.
   const bool single = (state->flags & VMHS_SINGLE_USER) != 0;
   VmdbResult res = VMHSCmd_SetCurrentPath(state->cmds, state->rootPath);
   for (const auto &c : kCmds) {
      // The first failure ends the registration. Commands registered before it are not taken back
      // here, and the state callbacks are then not registered at all.
      if (res < 0) {
         break;
      }
      res = c.fn != NULL
            ? VMHSCmd_RegisterHandler(state->cmds, c.path, c.fn, c.impersonate && !single,
                                      c.onWorker)
            : VMHSCmd_RegisterDataHandler(state->cmds, c.path, c.dataFn,
                                          c.impersonate && !single, state);
   }
   if (res >= 0) {
      res = VMHSRegisterStateCallbacks(state);
   }
   if (res < 0) {
      Warning("VMHSCb_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}
