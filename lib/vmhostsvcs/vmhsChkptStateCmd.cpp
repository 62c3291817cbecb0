/*
 * vmhsChkptStateCmd.cpp --
 *
 *    Snapshot commands of a machine older than version 8: the one legacy
 *    checkpoint is taken, reverted to or removed through a
 *    "ruk/chkptState" request, which the machine's process serves while
 *    it is attached and the host services otherwise.  The request's end
 *    completes the command.  A new checkpoint replaces the old one, so a
 *    take marks the newest existing checkpoint absent as a removal does.
 */

#include <stdlib.h>
#include <string.h>

#include "runtimeHooks.h"
#include "str.h"
#include "vmhsChkptState.h"
#include "vmhsVMCmd.h"

/* The index of the newest checkpoint (the largest; the first of equals);
 * false when there is none. */
static bool
VMHSVMNewestChkpt(VmdbCtx *ctx, const char *vmRoot, int32_t *newest)
{
   char list[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE];
   bool found = false;
   if (VMHSVMJoin(vmRoot, "ruk/chkptState/val/item/", list) < 0) {
      return false;
   }
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, list, elem); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(ctx, elem, elem)) {
      char abs[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE], path[VMDB_PATH_SIZE];
      int32_t ix = -1;
      if (Vmdb_GetAbsPath(ctx, elem, abs) < 0 || VmdbPath_GetName(abs, name) < 0 ||
          name[0] != '#' || name[1] == '\0' || VMHSVMJoin(abs, "ix", path) < 0 ||
          Vmdb_GetInt(ctx, path, &ix) < 0) {
         continue;
      }
      if (!found || ix > *newest) {
         *newest = ix;
         found = true;
      }
   }
   return found;
}

static bool
VMHSVMIsSet(VmdbCtx *ctx, const char *vmRoot, const char *rel)
{
   char path[VMDB_PATH_SIZE];
   return VMHSVMJoin(vmRoot, rel, path) >= 0 && Vmdb_IsSet(ctx, path) == VMDB_S_OK;
}

VmdbResult
VMHSVMChkptCmd(VmdbCtx *ctx, const char *opPath, VMHSVM *vm)
{
   char vmRoot[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE], inst[VMDB_PATH_SIZE];
   char path[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE];
   VmdbResult res = VMHSVMRoot(opPath, vmRoot);
   if (res >= 0) {
      res = VmdbPath_GetName(opPath, name);
   }
   if (res >= 0) {
      res = VMHSCmdPathUp(opPath, 2, inst);
   }
   if (res < 0) {
      return VMHSVMCmdFail(ctx, opPath, res, NULL);
   }
   (void)vm;   // the request reaches the record through its callback
   bool create = strcmp(name, "createSnapshot") == 0;
   bool revert = strcmp(name, "revertToSnapshot") == 0;
   bool remove = strcmp(name, "removeSnapshot") == 0;
   int32_t version = 0;
   bool independent = false;
   if (VMHSVMJoin(vmRoot, "ruk/cfgVersion", path) >= 0) {
      Vmdb_GetInt(ctx, path, &version);
   }
   if (VMHSVMJoin(vmRoot, "ruk/caps/hasIndependentDisks", path) >= 0) {
      Vmdb_GetBool(ctx, path, &independent);
   }
   if (create && (version < 7 || independent) &&
       VMHSGetExecState(ctx, vmRoot) != 0) {
      return VMHSVMCmdFailMsg(ctx, opPath, VMHSVM_MSG_CANT_CREATE_WHILE_ON);
   }
   int32_t newest = -1;
   bool exists = VMHSVMNewestChkpt(ctx, vmRoot, &newest);
   if (!exists && !create) {
      return VMHSVMCmdFailMsg(ctx, opPath, VMHSVM_MSG_NO_SNAPSHOT);
   }

   res = Vmdb_BeginTransaction(ctx);
   if (res >= 0 && VMHSVMIsSet(ctx, vmRoot, "ruk/chkptState/new")) {
      return VMHSVMCmdFailMsg(ctx, opPath, VMHSVM_MSG_SNAPSHOT_IN_PROGRESS);
   }
   if (res >= 0 && VMHSVMIsSet(ctx, vmRoot, "ruk/execState/new")) {
      return VMHSVMCmdFailMsg(ctx, opPath, VMHSVM_MSG_CANT_TAKE_WHILE_POWER_OP);
   }
   if (res >= 0) {
      res = VMHSVMNewReq(ctx, vmRoot, "chkptState", req);
   }
   if (res >= 0) {
      res = VMHSVMSetIn(ctx, req, "param/cmdPath", inst);
   }
   if (res >= 0 && create) {
      char rel[VMDB_PATH_SIZE], item[VMDB_PATH_SIZE];
      res = VMHSVMJoin(req, "val/item/#", path);
      if (res >= 0) {
         res = Vmdb_NewArrayIndex(ctx, path, rel);
      }
      if (res >= 0) {
         res = Vmdb_GetAbsPath(ctx, rel, item);
      }
      if (res >= 0) {
         res = VMHSVMSetIn(ctx, item, item[strlen(item) - 1] == '/' ? "present" : "/present", "1");
      }
   }
   if (res >= 0 && exists) {
      char item[VMDB_PATH_SIZE];
      Str_Snprintf(item, sizeof item, "%sval/item/#%.8x/", req, (uint32_t)newest);
      if (revert) {
         char ix[16];
         Str_Snprintf(ix, sizeof ix, "%d", newest);
         res = VMHSVMSetIn(ctx, req, "param/revertToChkptIx", ix);
      } else if (create || remove) {
         char ix[16];
         Str_Snprintf(ix, sizeof ix, "%d", newest);
         res = VMHSVMSetIn(ctx, item, "ix", ix);
         if (res >= 0) {
            res = VMHSVMSetIn(ctx, item, "present", "0");
         }
      } else {
         res = VMDB_E_NOT_IMPLEMENTED;
      }
   } else if (res >= 0 && !create) {
      res = VMDB_E_NOT_IMPLEMENTED;
   }
   if (res >= 0) {
      res = VMHSVMSetIn(ctx, vmRoot, "ruk/chkptState/new", req);
   }
   if (res >= 0) {
      res = Vmdb_EndTransaction(ctx, true);
   }
   if (res < 0) {
      return VMHSVMCmdFail(ctx, opPath, res, NULL);
   }
   return VMDB_S_OK;
}
