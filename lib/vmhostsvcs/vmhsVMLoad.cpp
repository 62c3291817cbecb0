/*
 * vmhsVMLoad.cpp --
 *
 *    The subtree of a detached machine, rebuilt from its configuration
 *    file: the machine's own nodes ("host", "present", "status" ...) and
 *    everything below "ruk" that the configuration mapping reads.  The
 *    rebuild runs in one transaction, so a file that cannot be read leaves
 *    the subtree as it was.
 */

#include <stdlib.h>

#include "fileIO.h"
#include "msg.h"
#include "runtimeHooks.h"
#include "vmdbVmCfg.h"
#include "vmhsChkptState.h"
#include "vmhsInt.h"
#include "vmhsKeyLocator.h"
#include "vmhsSnapshot.h"

/* Steps shared by both loaders: the machine's nodes of a detached machine,
 * after its whole "ruk" subtree is dropped. */
static VmdbResult
VMHSVMResetDetached(VmdbCtx *ctx, VMHSVM *vm)
{
   VmdbResult res = Vmdb_Unset(ctx, "ruk");
   if (res >= 0) {
      res = Vmdb_Set(ctx, "host", vm->state->rootPath);
   }
   if (res >= 0) {
      res = Vmdb_SetBool(ctx, "present", true);
   }
   if (res >= 0) {
      res = Vmdb_SetBool(ctx, "rukMounted", false);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "cfgPath", vm->cfgPath);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "status", "stopped");
   }
   return res;
}

/* A context of its own at the VM root, in a transaction. */
static VmdbResult
VMHSVMBegin(VMHSVM *vm, VmdbCtx **ctx)
{
   VmdbResult res = VMHSAllocCtx(vm->state, ctx);
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(*ctx, vm->vmRoot);
   }
   if (res >= 0) {
      res = Vmdb_BeginTransaction(*ctx);
   }
   return res;
}

static VmdbResult
VMHSVMEnd(VmdbCtx *ctx, VmdbResult res)
{
   if (ctx == NULL) {
      return res;
   }
   if (!Vmdb_IsOutsideTransaction(ctx)) {
      VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
      res = res < 0 ? res : end;
   }
   Vmdb_FreeCtx(ctx);
   return res;
}

VmdbResult
VMHSVMLoadConfig(VMHSVM *vm, struct KeySafeUserRing *userRing, char **errText)
{
   char *text = NULL;
   VmdbCtx *ctx = NULL;
   int32_t generation = 0;
   /* Only what this load says may reach the caller's error text. */
   Msg_Reset(false);
   VmdbResult res = VMHSVMBegin(vm, &ctx);
   if (res >= 0 && Vmdb_GetInt(ctx, "ruk/cfgState/val/generationNo", &generation) < 0) {
      generation = 0;
   }
   if (res >= 0) {
      res = VMHSVMResetDetached(ctx, vm);
   }
   if (res >= 0 && (vm->state->flags & VMHS_SINGLE_USER) != 0 &&
       FileIO_Access(vm->cfgPath, 2) != 0) {
      res = Vmdb_SetBool(ctx, "ruk/readOnlyCfg", true);
   }
   if (res >= 0) {
      res = VmdbVmCfg_LoadVM(ctx, vm->vmRoot, vm->cfgPath, vm->keyLocator, userRing, &text);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "ruk/cfgState/val/generationNo", generation);
   }
   /* A configuration older than version 8 keeps one legacy checkpoint. */
   if (res >= 0 && !VMHSSnapshotIsSupported(ctx, vm->vmRoot)) {
      res = VMHSVMLoadCheckpoints(ctx, vm);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "cfgStatus", "ok");
   }
   if (res >= 0) {
      res = VMHSCryptoPublishKeyCache(ctx, vm);
   }
   res = VMHSVMEnd(ctx, res);
   if (res < 0) {
      Log("VMHSVMLoadConfig failed: %s\n", text != NULL ? text : Vmdb_GetErrorText(res));
   } else {
      VMHSVMLoadSnapshot(vm, NULL);
   }
   if (errText != NULL) {
      *errText = text;
   } else {
      free(text);
   }
   return res;
}

VmdbResult
VMHSVMLoadConfigDefaults(VMHSVM *vm)
{
   VmdbCtx *ctx = NULL;
   VmdbResult res = VMHSVMBegin(vm, &ctx);
   if (res >= 0) {
      res = VMHSVMResetDetached(ctx, vm);
   }
   res = VMHSVMEnd(ctx, res);
   if (res < 0) {
      Log("VMHSVMLoadConfigDefaults failed: %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}
