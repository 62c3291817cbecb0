/*
 * vmhsAttachLaunch.cpp --
 *
 *    What starts a detached machine's process: a power-on request written
 *    to "ruk/execState/new", an upgrade job asked to run, an incoming
 *    migration.  The launch function returns once the process is connected
 *    (the record is then mounting) or has failed (the record is detached
 *    again and everything that waited has learnt why).
 */

#include <stdlib.h>
#include <string.h>

#include "runtimeHooks.h"
#include "str.h"
#include "vmhsVMCmd.h"

// The parked copy lives at this prefix joined with the op node's own path, so the launch callback
// can find it again from that path alone.
#define VMHS_MIGRATE_PARKING "/appdata/Tamric/vmhs"
#define VMHS_MIGRATE_NOT_RUNNING "Virtual machine must be running in order to be migrated."

/* Calls the instance's launch function for a record already launching;
 * a failure is handed to the launch-failure handling. */
static VmdbResult
VMHSVMLaunch(VMHSVM *vm)
{
   // The caller must already have set the launching state. Both callers ignore the result, because
   // a failure has been passed on by the time this returns.
   VMHSState *state = vm->state;
   VMHSLaunchFn launch = state->launchFn != NULL ? state->launchFn : VMHSLaunchVM;
   VmdbResult res = launch(state, vm->vmRoot, vm->cfgPath, vm->launchArg);
   if (res < 0) {
      // VMDB_E_MESSAGE means the wording is in lastError. Other codes, or a null lastError, fall
      // back to the standard text for the code.
      const char *text = res == VMDB_E_MESSAGE ? state->lastError : NULL;
      VMHSVMLaunchFailed(state, vm->vmRoot, res, text != NULL ? text : Vmdb_GetErrorText(res));
   }
   return res;
}

// Accepts only a non-empty set whose value, resolved as a path from the written node, lies at
// "req/#" under that node's parent. The request path in req may be used only when this returns
// true.
bool
VMHSVMWrittenReq(const VmdbTuple *t, char *req)
{
   char parent[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   return t->action == VMDB_ACTION_SET && t->value != NULL && t->value[0] != '\0' &&
          VmdbPath_GetParent(t->path, parent) >= 0 &&
          VmdbPath_GetAbsPath(t->path, t->value, abs) >= 0 &&
          VMHSVMPathWithin(parent, "req/#", abs, req);
}

void
VMHSVMCbExecStateNew(VMHSVM *vm, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      char req[VMDB_PATH_SIZE], path[VMDB_PATH_SIZE];
      // The state is tested again for each tuple, since an earlier one may have begun a launch. If
      // that launch failed and left the record detached, the next request gets its turn.
      if (vm->attachState != VMHS_VM_DETACHED || !VMHSVMWrittenReq(t, req)) {
         continue;
      }
      VmdbCtx *ctx = NULL;
      if (VMHSVMClone(vm, &ctx) < 0) {
         continue;
      }
      // The results of the reads below are not checked, so the defaults have to be in place first.
      bool lockOut = false;
      char val[64] = "", soft[65] = "", cmd[VMHSVM_CMD_PATH_SIZE] = "";
      VMHSVMJoin(req, "param/lockOut", path);
      Vmdb_GetBool(ctx, path, &lockOut);
      if (lockOut) {
         Vmdb_FreeCtx(ctx);
         continue;   // left pending for whoever locked the machine out
      }
      VMHSVMJoin(req, "val", path);
      Vmdb_Get(ctx, path, val, sizeof val);
      // An empty value fails this test too and is answered as an invalid argument.
      if (strcmp(val, "poweredOn") != 0) {
         VMHSSetReqStatus(ctx, req, VMDB_E_INVALID_ARG, NULL);
         Vmdb_FreeCtx(ctx);
         continue;
      }
      VMHSVMJoin(req, "param/softOption", path);
      Vmdb_Get(ctx, path, soft, sizeof soft);
      VMHSVMJoin(req, "param/cmdPath", path);
      Vmdb_Get(ctx, path, cmd, sizeof cmd);
      Vmdb_FreeCtx(ctx);
      free(vm->powerOnReqPath);
      free(vm->powerOnSoftOption);
      free(vm->powerOnCmdPath);
      vm->powerOnReqPath = strdup(req);
      // The record owns these copies. An empty soft option is stored as "default", while an empty
      // command path stays an empty string, not null.
      vm->powerOnSoftOption = strdup(soft[0] != '\0' ? soft : "default");
      vm->powerOnCmdPath = strdup(cmd);
      if (vm->powerOnReqPath == NULL || vm->powerOnSoftOption == NULL ||
          vm->powerOnCmdPath == NULL) {
         VMHSVMLaunchFailed(vm->state, vm->vmRoot, VMDB_E_MEMORY, NULL);
         continue;
      }
      // This also raises the record's hold, and must come before the launch function runs.
      VMHSVMSetAttachState(vm, VMHS_VM_LAUNCHING);
      VMHSVMLaunch(vm);
   }
}

// Calls the launch function directly instead of through VMHSVMLaunch, so a failure is reported on
// the job itself.
void
VMHSVMCbUpgradeJobRun(VMHSVM *vm, VmdbTuple *changes)
{
   bool started = false;
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      char job[VMDB_PATH_SIZE];
      bool run = t->value != NULL && (strcmp(t->value, "1") == 0 || strcmp(t->value, "true") == 0);
      // An attached machine's jobs are passed over without a status. Jobs that arrive while it is
      // launching, mounting or unmounting get VMDB_E_BAD_STATE below.
      if (vm->attachState == VMHS_VM_ATTACHED || t->action != VMDB_ACTION_SET || !run ||
          VmdbPath_GetParent(t->path, job) < 0) {
         continue;
      }
      VmdbCtx *ctx = NULL;
      if (VMHSVMClone(vm, &ctx) < 0) {
         continue;
      }
      // The flag is needed besides the state: if job A fails, the record is detached again, and
      // without the flag job B of the same change would launch.
      if (started || vm->attachState != VMHS_VM_DETACHED) {
         /* One job starts the process; the others of the same change
          * cannot wait for it. */
         VMHSSetJobStatus(ctx, job, VMDB_E_BAD_STATE, NULL);
         Vmdb_FreeCtx(ctx);
         continue;
      }
      started = true;
      free(vm->upgradeJobPath);
      vm->upgradeJobPath = strdup(job);
      VMHSVMSetAttachState(vm, VMHS_VM_LAUNCHING);
      VMHSState *state = vm->state;
      VMHSLaunchFn launch = state->launchFn != NULL ? state->launchFn : VMHSLaunchVM;
      // A failed strdup skips the launch and becomes VMDB_E_MEMORY, so both kinds of failure share
      // the cleanup below.
      VmdbResult res = vm->upgradeJobPath != NULL
                       ? launch(state, vm->vmRoot, vm->cfgPath, vm->launchArg) : VMDB_E_MEMORY;
      if (res < 0) {
         VMHSSetJobStatus(ctx, job, res, NULL);
         // The launch function may have moved the state on already; only a record still launching
         // is put back, which also drops its hold.
         if (vm->attachState == VMHS_VM_LAUNCHING) {
            VMHSVMSetAttachState(vm, VMHS_VM_DETACHED);
         }
         free(vm->upgradeJobPath);
         vm->upgradeJobPath = NULL;
      }
      Vmdb_FreeCtx(ctx);
   }
}

/* ---------------------------------------------------------------------
 * An incoming migration: the command waits in the parking area while the
 * process starts, then goes into the process's tree.
 */

typedef struct VMHSMigrate {
   char opPath[VMDB_PATH_SIZE];   // the command's "op" node in the machine's tree
} VMHSMigrate;

static VmdbResult
VMHSMigrateParked(const char *opPath, char *out)
{
   return VMHSVMJoin(VMHS_MIGRATE_PARKING, opPath, out);
}

// Owns data and frees it on each way out, whether the launch succeeded or not.
static void
VMHSVMMigrateLaunched(VMHSVM *vm, bool succeeded, const char *errText, void *data)
{
   VMHSMigrate *m = (VMHSMigrate *)data;
   char parked[VMDB_PATH_SIZE], cmd[VMDB_PATH_SIZE], parkedCmd[VMDB_PATH_SIZE];
   VmdbCtx *ctx = NULL;
   if (VMHSMigrateParked(m->opPath, parked) < 0 || VMHSVMClone(vm, &ctx) < 0) {
      free(m);
      return;
   }
   // Errors belong to the command, one level above its op node: for "x/op" that is "x". The parked
   // parent is likewise what gets removed at the end.
   VmdbPath_GetParent(m->opPath, cmd);
   VmdbPath_GetParent(parked, parkedCmd);
   if (!succeeded) {
      VMHSVMCmdSetError(ctx, cmd, true, VMDB_E_FAIL,
                        "Failed to launch virtual machine process.  %s.",
                        errText != NULL ? errText : "");
   } else {
      // Removing op and copying it back form one transaction, so a failed copy does not leave the
      // command without its op.
      VmdbResult res = Vmdb_BeginTransaction(ctx);
      if (res >= 0) {
         res = Vmdb_Unset(ctx, m->opPath);
      }
      if (res >= 0) {
         res = Vmdb_CopyTree(ctx, ctx, parked, m->opPath);
      }
      VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
      // The first error wins; the result of ending the transaction counts only when the steps
      // before it succeeded.
      res = res < 0 ? res : end;
      if (res < 0) {
         VMHSVMCmdSetError(ctx, cmd, true, res,
                           "Failed to launch virtual machine process.  Error %d: %s.", res,
                           Vmdb_GetErrorText(res));
      }
   }
   Vmdb_Unset(ctx, parkedCmd);
   Vmdb_FreeCtx(ctx);
   free(m);
}

void
VMHSVMCbMigrateCmd(VMHSVM *vm, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      char cmd[VMDB_PATH_SIZE], parked[VMDB_PATH_SIZE];
      if (vm->attachState != VMHS_VM_DETACHED || t->action != VMDB_ACTION_SET ||
          t->value == NULL || t->value[0] == '\0' || VmdbPath_GetParent(t->path, cmd) < 0) {
         continue;
      }
      VmdbCtx *ctx = NULL;
      if (VMHSVMClone(vm, &ctx) < 0) {
         continue;
      }
      // Only "from", the incoming side, can start a process; other operations need one that is
      // already running.
      if (strcmp(t->value, "from") != 0) {
         VMHSVMCmdSetError(ctx, cmd, true, VMDB_E_FAIL, "%s", VMHS_MIGRATE_NOT_RUNNING);
         Vmdb_FreeCtx(ctx);
         continue;
      }
      VMHSMigrate *m = (VMHSMigrate *)calloc(1, sizeof *m);
      VmdbResult res = m != NULL ? VMDB_S_OK : VMDB_E_MEMORY;
      if (res >= 0) {
         // A path that does not fit is refused, because a shortened one would name a different
         // node.
         res = Str_Snprintf(m->opPath, sizeof m->opPath, "%s", t->path) < 0
               ? VMDB_E_INVALID_PATH : VMDB_S_OK;
      }
      if (res >= 0) {
         res = VMHSMigrateParked(t->path, parked);
      }
      if (res >= 0) {
         res = Vmdb_BeginTransaction(ctx);
         if (res >= 0) {
            res = Vmdb_CopyTree(ctx, ctx, t->path, parked);
         }
         VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
         res = res < 0 ? res : end;
      }
      if (res >= 0) {
         // Once registered, m belongs to the callback; if registering fails it is still ours and
         // is freed below. This must precede the launch, which may finish before VMHSVMLaunch
         // returns.
         res = VMHSVM_AddLaunchCallback(vm, VMHSVMMigrateLaunched, m);
      }
      if (res < 0) {
         free(m);
         VMHSVMCmdSetError(ctx, cmd, true, res,
                           "Failed to launch virtual machine process.  Error %d: %s.", res,
                           Vmdb_GetErrorText(res));
         Vmdb_FreeCtx(ctx);
         continue;
      }
      Vmdb_FreeCtx(ctx);
      VMHSVMSetAttachState(vm, VMHS_VM_LAUNCHING);
      VMHSVMLaunch(vm);
      break;   // the first command starts the process
   }
}
