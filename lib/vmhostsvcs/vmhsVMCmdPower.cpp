/*
 * vmhsVMCmdPower.cpp --
 *
 *    The power commands of a managed machine ("powerOn", "powerOff",
 *    "reset", "suspend", "resume"): each becomes a request on the machine's
 *    "ruk/execState" and returns; the request's outcome ends the command
 *    later.  A detached machine launches its process for a power-on; an
 *    attached one has its process serve the request.
 */

#include <stdlib.h>
#include <string.h>

#include "msg.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmhsVMCmd.h"

typedef struct VMHSVMPowerOp {
   const char *name;
   bool needsOn;        // else it needs the machine not on
   const char *val;
   bool reset;
} VMHSVMPowerOp;

static const VMHSVMPowerOp kPowerOps[] = {
   {"powerOn", false, "poweredOn", false},
   {"resume", false, "poweredOn", false},
   {"powerOff", true, "poweredOff", false},
   {"reset", true, "poweredOff", true},
   {"suspend", true, "suspended", false},
};

static const VMHSVMPowerOp *
VMHSVMFindPowerOp(const char *name)
{
   for (const VMHSVMPowerOp &op : kPowerOps) {
      if (strcmp(op.name, name) == 0) {
         return &op;
      }
   }
   return NULL;
}

VmdbResult
VMHSVMSetIn(VmdbCtx *ctx, const char *elem, const char *rel, const char *value)
{
   char path[VMDB_PATH_SIZE];
   VmdbResult res = VMHSVMJoin(elem, rel, path);
   return res < 0 ? res : Vmdb_Set(ctx, path, value);
}

/* A new element of `<vmRoot>ruk/<state>/req/#` (absolute) inside the open
 * transaction. */
VmdbResult
VMHSVMNewReq(VmdbCtx *ctx, const char *vmRoot, const char *state, char *req)
{
   char array[VMDB_PATH_SIZE], rel[VMDB_PATH_SIZE];
   VmdbResult res = Str_Snprintf(array, sizeof array, "%sruk/%s/req/#", vmRoot, state) < 0
                    ? VMDB_E_INVALID_PATH : VMDB_S_OK;
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(ctx, array, rel);
   }
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, rel, req);
   }
   return res;
}

VmdbResult
VMHSVMCbPower(VmdbCtx *ctx, const char *opPath)
{
   char vmRoot[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE], inst[VMDB_PATH_SIZE];
   char soft[65] = "", path[VMDB_PATH_SIZE], action[64] = "", req[VMDB_PATH_SIZE];
   VmdbResult res = VMHSVMRoot(opPath, vmRoot);
   if (res >= 0) {
      res = VmdbPath_GetName(opPath, name);
   }
   if (res >= 0) {
      res = VMHSCmdPathUp(opPath, 2, inst);
   }
   const VMHSVMPowerOp *op = res >= 0 ? VMHSVMFindPowerOp(name) : NULL;
   if (op == NULL) {
      return VMHSVMCmdFail(ctx, opPath, res < 0 ? res : VMDB_E_NOT_IMPLEMENTED, NULL);
   }
   Vmdb_Get(ctx, "in/softOption", soft, sizeof soft);
   if (soft[0] == '\0') {
      Str_Strcpy(soft, "default", sizeof soft);
   }

   /* What decides the request is read first: while a process is attached
    * its state lives in another database than the machine's snapshot, and
    * one transaction cannot span both. */
   if (VMHSVMJoin(vmRoot, "ruk/cfgState/val/undopoint/action", path) >= 0) {
      Vmdb_Get(ctx, path, action, sizeof action);
   }
   bool current = VMHSVMJoin(vmRoot, "snapshot/current", path) >= 0 &&
                  Vmdb_IsSet(ctx, path) == VMDB_S_OK;
   bool on = VMHSGetExecState(ctx, vmRoot) == 1;

   res = Vmdb_BeginTransaction(ctx);
   if (res >= 0) {
      res = VMHSVMNewReq(ctx, vmRoot, "execState", req);
   }
   if (res >= 0) {
      res = VMHSVMJoin(vmRoot, "ruk/execState/new", path);
   }
   if (res >= 0 && Vmdb_IsSet(ctx, path) == VMDB_S_OK) {
      return VMHSVMCmdFailMsg(ctx, opPath, VMHSVM_MSG_POWER_IN_PROGRESS);
   }
   if (res < 0) {
      return VMHSVMCmdFail(ctx, opPath, res, NULL);
   }
   Log("VMHSVMCbPower: Setting state of VM %s to %s with option %s\n", vmRoot, name, soft);
   if (op->needsOn && !on) {
      return VMHSVMCmdFailMsg(ctx, opPath, VMHSVM_MSG_NOT_ON);
   }
   if (!op->needsOn && on) {
      return VMHSVMCmdFailMsg(ctx, opPath, VMHSVM_MSG_ALREADY_ON);
   }
   /* Leaving a machine that reverts on power-off must not wait for the
    * guest: its state is thrown away anyway. */
   if (strcmp(name, "powerOff") == 0 && strcmp(action, "autoRevert") == 0 && current) {
      Str_Strcpy(soft, "hard", sizeof soft);
   }
   res = VMHSVMSetIn(ctx, req, "param/softOption", soft);
   if (res >= 0) {
      res = VMHSVMSetIn(ctx, req, "param/cmdPath", inst);
   }
   if (res >= 0) {
      res = VMHSVMSetIn(ctx, req, "val", op->val);
   }
   if (res >= 0) {
      res = VMHSVMSetIn(ctx, req, "param/reset", op->reset ? "1" : "0");
   }
   if (res >= 0) {
      res = VMHSVMJoin(vmRoot, "ruk/execState/new", path);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, path, req);
   }
   if (res >= 0) {
      res = Vmdb_EndTransaction(ctx, true);
   }
   if (res < 0) {
      return VMHSVMCmdFail(ctx, opPath, res, NULL);
   }
   VMHSSetBusy(ctx, vmRoot, opPath, true);
   return VMDB_S_OK;
}
