/*
 * vmhsChkptState.cpp --
 *
 *    "ruk/chkptState" requests of a detached legacy machine: a create or
 *    delete (revertToChkptIx -1, the wanted list under "val/item/#") or a
 *    revert to one index, served on the configuration file and disks, then
 *    the subtree rebuilt from the file.  The rebuild drops the whole "ruk"
 *    subtree, so the request is parked beside it meanwhile and put back
 *    before it gets its final status.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmhsChkptState.h"
#include "vmhsVMCmd.h"

#define VMHS_CHKPT_PARKING "/appdata/Tamric/vmhs"

static void VMHSVMCbRevertPowerOnStatus(VMHSVM *vm, VmdbTuple *changes);

void
VMHSVMCbChkptStateNew(VMHSVM *vm, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      char req[VMDB_PATH_SIZE];
      /* An attached machine's process serves its own requests. */
      if (vm->attachState == VMHS_VM_DETACHED && VMHSVMWrittenReq(t, req)) {
         VMHSVMCbRukChkptState(vm, req);
      }
   }
}

/* The wanted list of a create or delete: indices to delete (those that
 * exist and are marked absent) and the count of new present items. */
static VmdbResult
VMHSVMChkptWanted(VmdbCtx *ctx, const char *req, const int32_t *existing, uint32_t count,
                  std::vector<int32_t> *deletes, uint32_t *creates)
{
   char list[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE];
   VmdbResult res = VMHSVMJoin(req, "val/item/", list);
   for (VmdbResult r = res >= 0 ? Vmdb_GetFirstChild(ctx, list, elem) : VMDB_S_FALSE;
        r == VMDB_S_OK; r = Vmdb_GetNextSibling(ctx, elem, elem)) {
      char abs[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE], path[VMDB_PATH_SIZE];
      if (Vmdb_GetAbsPath(ctx, elem, abs) < 0 || VmdbPath_GetName(abs, name) < 0 ||
          name[0] != '#' || name[1] == '\0') {
         continue;   // the pattern, not an item
      }
      int32_t ix = -1;
      bool present = true;
      if (VMHSVMJoin(abs, "ix", path) >= 0) {
         Vmdb_GetInt(ctx, path, &ix);
      }
      if (VMHSVMJoin(abs, "present", path) >= 0) {
         Vmdb_GetBool(ctx, path, &present);
      }
      if (ix != -1 && !present && std::binary_search(existing, existing + count, ix)) {
         deletes->push_back(ix);
      } else if (ix == -1 && present) {
         (*creates)++;
      }
   }
   return res;
}

/* Moves the request out of the way of the rebuild (`park`) or back. */
static VmdbResult
VMHSVMChkptPark(VmdbCtx *ctx, const char *req, bool park)
{
   char parked[VMDB_PATH_SIZE];
   VmdbResult res = VMHSVMJoin(VMHS_CHKPT_PARKING, req, parked);
   if (res >= 0) {
      res = park ? Vmdb_CopyTree(ctx, ctx, req, parked) : Vmdb_CopyTree(ctx, ctx, parked, req);
   }
   if (!park) {
      Vmdb_Unset(ctx, parked);
   }
   return res;
}

/* Hands the open checkpoint request over to a new power-on request. */
static VmdbResult
VMHSVMChkptPowerOn(VMHSVM *vm, VmdbCtx *ctx, const char *req, const char *cmdPath)
{
   char pwr[VMDB_PATH_SIZE] = "", path[VMDB_PATH_SIZE], status[VMDB_PATH_SIZE] = "";
   VmdbResult res = Vmdb_BeginTransaction(ctx);
   if (res >= 0) {
      res = VMHSVMNewReq(ctx, vm->vmRoot, "execState", pwr);
   }
   if (res >= 0) {
      res = VMHSVMSetIn(ctx, pwr, "val", "poweredOn");
   }
   if (res >= 0) {
      res = VMHSVMSetIn(ctx, pwr, "param/cmdPath", cmdPath);
   }
   if (res >= 0) {
      res = VMHSVMJoin(pwr, "status", status);
   }
   if (res >= 0) {
      res = VMHSVMRegisterCb(vm, status, VMDB_CB_CHANGES, VMHSVMCbRevertPowerOnStatus);
   }
   if (res >= 0) {
      VERIFY(vm->chkptReqPath == NULL);
      vm->chkptReqPath = UTIL_STRDUP(req);
      res = VMHSVMSetIn(ctx, vm->vmRoot, "ruk/execState/new", pwr);
   }
   if (res >= 0 && VMHSVMJoin(vm->vmRoot, "ruk/chkptState/new", path) >= 0) {
      res = Vmdb_Unset(ctx, path);
   }
   VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
   res = res < 0 ? res : end;
   if (res < 0) {
      if (status[0] != '\0') {
         VMHSVMUnregisterCb(vm, status, VMHSVMCbRevertPowerOnStatus);
      }
      free(vm->chkptReqPath);
      vm->chkptReqPath = NULL;
   }
   return res;
}

void
VMHSVMCbRukChkptState(VMHSVM *vm, const char *req)
{
   VmdbCtx *ctx = NULL;
   VmdbResult res = VMHSVMClone(vm, &ctx);
   if (res < 0) {
      Log("VMHSVMCbRukChkptState failed: ret = %s\n", Vmdb_GetErrorText(res));
      return;
   }
   char path[VMDB_PATH_SIZE], cmdPath[VMHSVM_CMD_PATH_SIZE] = "";
   int32_t index = -1;
   if (VMHSVMJoin(req, "param/revertToChkptIx", path) >= 0) {
      Vmdb_GetInt(ctx, path, &index);
   }
   if (VMHSVMJoin(req, "param/cmdPath", path) >= 0) {
      Vmdb_Get(ctx, path, cmdPath, sizeof cmdPath);
   }
   bool single = (vm->state->flags & VMHS_SINGLE_USER) != 0;
   /* One at a time: a revert may still wait for its power-on to end. */
   if (vm->chkptReqPath != NULL) {
      Log("VMHSVMCbRukChkptState: %s waits for %s\n", req, vm->chkptReqPath);
      VMHSSetReqStatus(ctx, req, VMDB_E_BAD_STATE, NULL);
      Vmdb_FreeCtx(ctx);
      return;
   }
   bool acting = VMHSVMActAsOwner(vm, ctx);
   bool powerOn = false;
   char *opText = NULL;
   if (!acting) {
      res = VMDB_E_ACCESS;
   } else if (index == -1) {
      uint32_t count = 0, creates = 0;
      int32_t *existing = NULL;
      std::vector<int32_t> deletes;
      res = VMHSVMGetCheckpoints(vm, &count, &existing, NULL);
      if (res >= 0) {
         res = VMHSVMChkptWanted(ctx, req, existing, count, &deletes, &creates);
      }
      if (res >= 0 && (!deletes.empty() || creates > 0)) {
         res = VMHSVMModifyCheckpoints(vm, deletes.data(), (uint32_t)deletes.size(), creates,
                                       req);
      }
      free(existing);
   } else {
      res = VMHSVMRevertCheckpoint(vm, index, req, &powerOn);
   }
   if (res < 0) {
      /* The undo point's own words, before the rebuild starts its own. */
      const char *pending = Msg_GetMessagesAndReset();
      opText = pending != NULL && pending[0] != '\0' ? UTIL_STRDUP(pending) : NULL;
   }

   char *loadText = NULL;
   VmdbResult parked = VMHSVMChkptPark(ctx, req, true);
   VmdbResult loaded = VMHSVMLoadConfig(vm, NULL, &loadText);
   if (parked >= 0) {
      VMHSVMChkptPark(ctx, req, false);
   }
   if (res >= 0 && loaded < 0) {
      res = loaded;
   }
   const char *text = loadText != NULL && loadText[0] != '\0' ? loadText : opText;

   bool handedOver = false;
   if (res >= 0 && powerOn) {
      res = VMHSVMChkptPowerOn(vm, ctx, req, cmdPath);
      handedOver = res >= 0;
   }
   if (!handedOver) {
      VMHSSetReqStatus(ctx, req, res, text);
   }
   if (res < 0) {
      Log("VMHSVMCbRukChkptState failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   if (acting && !single) {
      VMHSUnimpersonate(vm->state);
   }
   free(opText);
   free(loadText);
   Vmdb_FreeCtx(ctx);
}

/* The power-on after a revert has ended: its outcome is the checkpoint
 * request's. */
static void
VMHSVMCbRevertPowerOnStatus(VMHSVM *vm, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      char pwr[VMDB_PATH_SIZE], status[32] = "", path[VMDB_PATH_SIZE];
      if (t->action != VMDB_ACTION_SET || VmdbPath_GetParent(t->path, pwr) < 0) {
         continue;
      }
      VmdbCtx *ctx = NULL;
      if (VMHSVMClone(vm, &ctx) < 0) {
         continue;
      }
      if (VMHSVMJoin(pwr, "status", path) < 0 || Vmdb_Get(ctx, path, status, sizeof status) < 0) {
         /* Gone with a rebuild: what the change said is all there is. */
         snprintf(status, sizeof status, "%s", t->value != NULL ? t->value : "");
      }
      if (status[0] == '\0' || strcmp(status, "progress") == 0) {
         Vmdb_FreeCtx(ctx);
         continue;
      }
      VmdbResult res = VMDB_S_OK;
      const char *chkpt = vm->chkptReqPath;
      if (chkpt != NULL) {
         res = Vmdb_BeginTransaction(ctx);
         if (res >= 0 && strcmp(status, "error") == 0) {
            res = VMHSVMSetIn(ctx, chkpt, "status", "error");
            for (const char *rel : {"status/error/id", "status/error/text", "status/error/event"}) {
               char *value = NULL;
               if (res >= 0 && VMHSVMJoin(pwr, rel, path) >= 0 &&
                   Vmdb_AllocGet(ctx, NULL, path, &value) >= 0 && value != NULL) {
                  res = VMHSVMSetIn(ctx, chkpt, rel, value);
               } else if (res >= 0 && strcmp(rel, "status/error/id") == 0) {
                  res = VMHSVMSetIn(ctx, chkpt, rel, "-1");
               }
               free(value);
            }
         } else if (res >= 0) {
            res = VMHSVMSetIn(ctx, chkpt, "status", "done");
         }
         VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
         res = res < 0 ? res : end;
      }
      if (res < 0) {
         Log("VMHSVMCbRevertPowerOnStatus failed: ret = %s\n", Vmdb_GetErrorText(res));
      }
      Vmdb_Unset(ctx, pwr);
      VMHSVMUnregisterCb(vm, t->path, VMHSVMCbRevertPowerOnStatus);
      free(vm->chkptReqPath);
      vm->chkptReqPath = NULL;
      Vmdb_FreeCtx(ctx);
      return;
   }
}
