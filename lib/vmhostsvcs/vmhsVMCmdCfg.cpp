/*
 * vmhsVMCmdCfg.cpp --
 *
 *    Configuration changes of a managed machine: "setCfgState" and
 *    "setRawCfgState" become requests on "ruk/cfgState" or
 *    "ruk/rawCfgState"; while no process is attached the host services
 *    apply such a request to the configuration file themselves.
 *
 *    The generation ("ruk/cfgState/val/generationNo", unsigned 32 bits)
 *    counts the changes: a change made against another generation than the
 *    current one is stale and leaves the file untouched; 0xFFFFFFFF asks for
 *    no check.  "reloadCfgState" rebuilds a detached machine's subtree and
 *    may complete another command of the machine with it.
 */

#include <stdlib.h>
#include <string.h>

#include "msg.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbVmCfg.h"
#include "vmdbWalk.h"
#include "vmhsChkptState.h"
#include "vmhsKeyLocator.h"
#include "vmhsSnapshot.h"
#include "vmhsVMCmd.h"

// Carries a configuration change from a command to the configuration file in two halves.
// VMHSVMCbSetCfgState builds a request element and points "new" at it in one transaction, so the
// pair appears together. VMHSVMCbCfgStateNew receives that change, runs VMHSVMApplyCfgReq for a
// detached machine and then writes the outcome on the request. A "new" that is still set works as
// the lock between the halves: a second change is refused until it is cleared. Reload and snapshot
// commands make no request and act on the VMHSVM directly.
#define VMHS_GENERATION_ANY 0xFFFFFFFFll

/* ---------------------------------------------------------------------
 * The commands.
 */

/* The context that writes the request: the sender's own in a multi-user
 * instance, so that the database's policy judges the change as theirs. */
static VmdbResult
VMHSVMWriterCtx(VmdbCtx *ctx, const char *opPath, bool single, VmdbCtx **out)
{
   // A single-user instance has no other identity to judge by, so a clone of the sender's context
   // is enough. Otherwise a context is allocated for the session that sent the command.
   if (single) {
      return Vmdb_CloneCtx(ctx, VMDB_CLONE_CURPATH, out);
   }
   char *session = NULL;
   VmdbResult res = VMHSGetCmdSession(ctx, opPath, &session);
   if (res >= 0) {
      res = Vmdb_AllocCtxEx(Vmdb_GetDb(ctx), session, out);
   }
   free(session);
   return res;
}

// Walk state for VMHSVMCopySetNode. srcLen is the length of the absolute source root; cutting that
// many characters off a visited path leaves the part to append to dstPath, so both roots must be
// absolute and end the same way.
typedef struct VMHSVMCarried {
   VmdbCtx *dst;
   size_t srcLen;
   const char *dstPath;
} VMHSVMCarried;

static VmdbResult
VMHSVMCopySetNode(VmdbCtx *ctx, const char *abs, void *data)
{
   VMHSVMCarried *c = (VMHSVMCarried *)data;
   if (Vmdb_IsSet(ctx, abs) != VMDB_S_OK) {
      return VMDB_S_OK;   // a default the sender never wrote
   }
   char *value = NULL;
   // A node that is set but yields no value is passed over without stopping the walk; a failed
   // read is returned as the walk's error.
   VmdbResult res = Vmdb_AllocGet(ctx, NULL, abs, &value);
   if (res < 0 || value == NULL) {
      return res < 0 ? res : VMDB_S_OK;
   }
   char target[VMDB_PATH_SIZE];
   bool changed = false;
   // A target path that does not fit is an error rather than a write to a shortened path.
   res = Str_Snprintf(target, sizeof target, "%s%s", c->dstPath, abs + c->srcLen) < 0
            ? VMDB_E_INVALID_PATH
            : Vmdb_SetIfChanged(c->dst, target, value, &changed);
   free(value);
   return res;
}

/*
 * The values the sender wrote below `src`, and only those: a node the
 * sender left unset would otherwise arrive holding its default, and the
 * file's setting would be written over with it.
 */
static VmdbResult
VMHSVMCopyCarried(VmdbCtx *ctx, VmdbCtx *w, const char *src, const char *dst)
{
   // Each path is resolved in its own context, because the two contexts can have different current
   // paths.
   char s[VMDB_PATH_SIZE], d[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetAbsPath(ctx, src, s);
   if (res >= 0) {
      res = Vmdb_GetAbsPath(w, dst, d);
   }
   if (res < 0) {
      return res;
   }
   VMHSVMCarried c = {w, strlen(s), d};
   return Vmdb_WalkTree(ctx, s, VMHSVMCopySetNode, &c, VMDB_WALK_PREORDER);
}

// Queues the change and returns with the command still open on success; "param/cmdPath" in the
// request names the instance that waits for the outcome. Failures end the command here through
// ctx, never through the writer context. The operation's name decides between the mapped and the
// raw form, and another name is refused.
VmdbResult
VMHSVMCbSetCfgState(VmdbCtx *ctx, const char *opPath, void *data)
{
   VMHSVM *vm = (VMHSVM *)data;
   char name[VMDB_PATH_SIZE], vmRoot[VMDB_PATH_SIZE], inst[VMDB_PATH_SIZE];
   VmdbResult res = VmdbPath_GetName(opPath, name);
   bool raw = res >= 0 && strcmp(name, "setRawCfgState") == 0;
   if (res >= 0 && !raw && strcmp(name, "setCfgState") != 0) {
      res = VMDB_E_NOT_IMPLEMENTED;
   }
   if (res >= 0) {
      res = VMHSVMRoot(opPath, vmRoot);
   }
   if (res >= 0) {
      // Two levels up from the operation is its instance: "/vm/#1/cmd/##3/op/setCfgState/" gives
      // "/vm/#1/cmd/##3/".
      res = VMHSCmdPathUp(opPath, 2, inst);
   }
   if (res < 0) {
      return VMHSVMCmdFail(ctx, opPath, res, NULL);
   }
   bool single = (vm->state->flags & VMHS_SINGLE_USER) != 0;
   VmdbCtx *w = NULL;
   res = VMHSVMWriterCtx(ctx, opPath, single, &w);
   char req[VMDB_PATH_SIZE], src[VMDB_PATH_SIZE], dst[VMDB_PATH_SIZE], text[32] = "";
   if (res >= 0) {
      res = Vmdb_BeginTransaction(w);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(w, vmRoot);
   }
   if (res >= 0) {
      res = VMHSVMNewReq(w, vmRoot, raw ? "rawCfgState" : "cfgState", req);
   }
   if (res >= 0) {
      res = VMHSVMJoin(req, "param/cmdPath", dst);
   }
   if (res >= 0) {
      res = Vmdb_Set(w, dst, inst);
   }
   // The raw form takes the whole subtree, the mapped form only what the sender set.
   if (res >= 0 && VMHSVMJoin(opPath, "in/val", src) >= 0 && VMHSVMJoin(req, "val", dst) >= 0) {
      res = raw ? Vmdb_CopyTree(ctx, w, src, dst) : VMHSVMCopyCarried(ctx, w, src, dst);
   }
   // Written on its own because the copy above passes over unset nodes. An empty text becomes "0",
   // which is compared like any other generation and does not mean "no check".
   if (res >= 0 && !raw && Vmdb_Get(ctx, "in/val/generationNo", text, sizeof text) >= 0) {
      VMHSVMJoin(req, "val/generationNo", dst);
      res = Vmdb_Set(w, dst, text[0] != '\0' ? text : "0");
   }
   bool update = false;
   if (res >= 0 && Vmdb_GetBool(ctx, "in/updateChkpt", &update) >= 0) {
      VMHSVMJoin(req, "param/updateChkpt", dst);
      res = Vmdb_SetBool(w, dst, update);
   }
   if (res >= 0 && !raw && VMHSVMJoin(opPath, "in/remDev", src) >= 0 &&
       VMHSVMJoin(req, "param/remDev", dst) >= 0) {
      res = Vmdb_CopyTree(ctx, w, src, dst);
   }
   char newPath[VMDB_PATH_SIZE];
   if (res >= 0) {
      res = VMHSVMJoin(vmRoot, raw ? "ruk/rawCfgState/new" : "ruk/cfgState/new", newPath);
   }
   // An earlier request is still pending. Ending the transaction with false also drops the request
   // element created above, and the writer context is gone before the command is failed through
   // ctx.
   if (res >= 0 && Vmdb_IsSet(w, newPath) == VMDB_S_OK) {
      Vmdb_EndTransaction(w, false);
      Vmdb_FreeCtx(w);
      return VMHSVMCmdFailMsg(ctx, opPath, VMHSVM_MSG_CFG_IN_PROGRESS);
   }
   if (res >= 0) {
      // Set last, once the request is complete: this is the node whose change VMHSVMCbCfgStateNew
      // acts on.
      res = Vmdb_Set(w, newPath, req);
   }
   if (w != NULL) {
      // If the transaction never began there is nothing to end. The first error is kept; a failed
      // commit counts only when all steps before it succeeded.
      if (!Vmdb_IsOutsideTransaction(w)) {
         VmdbResult end = Vmdb_EndTransaction(w, res >= 0);
         res = res < 0 ? res : end;
      }
      Vmdb_FreeCtx(w);
   }
   if (res < 0) {
      return VMHSVMCmdFail(ctx, opPath, res, NULL);
   }
   return VMDB_S_OK;
}

// Rebuilds the subtree, then ends up to two commands: the one named in "in/cmd", if given, and
// this one. The named command is checked before the reload, so a bad name changes nothing.
VmdbResult
VMHSVMCbReloadCfgState(VmdbCtx *ctx, const char *opPath, void *data)
{
   VMHSVM *vm = (VMHSVM *)data;
   char other[VMHSVM_CMD_PATH_SIZE] = "", otherAbs[VMDB_PATH_SIZE] = "", inst[VMDB_PATH_SIZE];
   char otherText[VMHS_CMD_ERROR_SIZE] = "";
   int32_t otherRet = 0;
   // The results are ignored on purpose: what cannot be read keeps its initial value, meaning no
   // other command, or one that succeeded.
   Vmdb_Get(ctx, "in/cmd", other, sizeof other);
   Vmdb_GetInt(ctx, "in/cmdRet", &otherRet);
   Vmdb_Get(ctx, "in/cmdErrText", otherText, sizeof otherText);
   /* The other command is named by whoever sent this one: only an
    * operation of this machine's own command area is completed. */
   if (other[0] != '\0' &&
       (!VMHSVMPathWithin(vm->vmRoot, "cmd/##", other, otherAbs) ||
        VMHSCmdPathUp(otherAbs, 2, inst) < 0 || !VmdbPath_IsCmdInstance(inst))) {
      Log("VMHSVMCbReloadCfgState: %s is not a command of %s\n", other, vm->vmRoot);
      return VMHSVMCmdFail(ctx, opPath, VMDB_E_INVALID_ARG, NULL);
   }

   VmdbResult res = VMDB_S_OK;
   char *text = NULL;
   // In other attach states nothing is loaded and res stays OK, yet the other command is still
   // completed below.
   if (vm->attachState == VMHS_VM_DETACHED || vm->attachState == VMHS_VM_LAUNCHING) {
      res = VMHSVMLoadConfig(vm, NULL, &text);
   }
   const char *reloadText = text != NULL && text[0] != '\0' ? text : Vmdb_GetErrorText(res);
   if (otherAbs[0] != '\0') {
      VmdbResult done;
      // A failed reload outweighs the other command's own result. With "in/cmdRet" -43 and a good
      // reload the other command ends with -43; if the reload fails, it ends with the reload's
      // code and text.
      if (res < 0) {
         done = VMHSSetOpStatus(ctx, otherAbs, res, reloadText);
      } else if (otherRet < 0) {
         done = VMHSSetOpStatus(ctx, otherAbs, otherRet,
                                otherText[0] != '\0' ? otherText : Vmdb_GetErrorText(otherRet));
      } else {
         done = VMHSSetOpStatus(ctx, otherAbs, 0, NULL);
      }
      // The instance is unset only after its status was stored.
      if (done >= 0) {
         VMHSCmdPathUp(otherAbs, 2, inst);
         Vmdb_LocalArrayUnset(ctx, inst, false);
      }
   }
   if (res < 0) {
      VMHSVMCmdFail(ctx, opPath, res, reloadText);
   } else {
      res = VMHSCmd_Done(ctx, opPath);
   }
   // Freed last, since reloadText may point into it.
   free(text);
   return res;
}

VmdbResult
VMHSVMCbSnapshot(VmdbCtx *ctx, const char *opPath, void *data)
{
   VMHSVM *vm = (VMHSVM *)data;
   char path[VMDB_PATH_SIZE];
   bool disabled = false;
   // A flag that cannot be read counts as not disabled.
   if (VMHSVMJoin(vm->vmRoot, "ruk/cfgState/val/undopoint/disabled", path) >= 0 &&
       Vmdb_GetBool(ctx, path, &disabled) >= 0 && disabled) {
      return VMHSVMCmdFailMsg(ctx, opPath, VMHSVM_MSG_SNAPSHOT_DISABLED);
   }
   char vmRoot[VMDB_PATH_SIZE];
   if (VMHSVMRoot(opPath, vmRoot) >= 0 && VMHSSnapshotIsSupported(ctx, vmRoot)) {
      return VMHSSnapshotDispatch(ctx, opPath, vm);
   }
   /* Older machines keep their one checkpoint in the legacy undo point. */
   return VMHSVMChkptCmd(ctx, opPath, vm);
}

/* ---------------------------------------------------------------------
 * A configuration request applied while no process is attached.
 */

bool
VMHSVMActAsOwner(VMHSVM *vm, VmdbCtx *ctx)
{
   // True without changing identity. In a multi-user instance true means the owner is
   // impersonated, and the caller must call VMHSUnimpersonate; an empty user name gives false.
   if (vm->state->flags & VMHS_SINGLE_USER) {
      return true;
   }
   char path[VMDB_PATH_SIZE], user[VMDB_PATH_SIZE] = "";
   VMHSVMJoin(vm->vmRoot, "user/username", path);
   Vmdb_Get(ctx, path, user, sizeof user);
   return user[0] != '\0' && VMHSImpersonate(vm->state, user);
}

// Applies one request inside the caller's open transaction: generation check, file update, reload
// from the file, key cache, new generation, optional checkpoint, status. A negative result makes
// the caller roll the database part back.
static VmdbResult
VMHSVMApplyCfgReq(VMHSVM *vm, VmdbCtx *ctx, const char *changed, const char *req,
                  char **text)
{
   char path[VMDB_PATH_SIZE];
   int64_t current = 0, wanted = VMHS_GENERATION_ANY;
   VmdbResult res = VMHSVMJoin(vm->vmRoot, "ruk/cfgState/val/generationNo", path);
   if (res >= 0 && Vmdb_GetInt64(ctx, path, &current) < 0) {
      current = 0;
   }
   // Matches "new" with or without the final slash. A raw request does not match, so wanted keeps
   // its "any" value and no generation is checked.
   bool mapped = VmdbPath_HasSuffix("ruk/cfgState/new/", changed) ||
                 VmdbPath_HasSuffix("ruk/cfgState/new", changed);
   if (res >= 0 && mapped) {
      char want[VMDB_PATH_SIZE];
      VMHSVMJoin(req, "val/generationNo", want);
      if (Vmdb_GetInt64(ctx, want, &wanted) < 0) {
         wanted = 0;
      }
      // Only the low 32 bits count: a wanted -1 masks to 4294967295 and skips the check, while
      // wanted 4 against current 5 is stale.
      if ((wanted & 0xFFFFFFFFll) != VMHS_GENERATION_ANY &&
          (wanted & 0xFFFFFFFFll) != (current & 0xFFFFFFFFll)) {
         Log("[VMHS] CfgState has been concurrently updated\n");
         return VMDB_E_STALE;
      }
   }
   // From here on there is no early return, because the identity taken must be dropped at the end
   // whatever fails in between.
   if (!VMHSVMActAsOwner(vm, ctx)) {
      return VMDB_E_ACCESS;
   }
   if (res >= 0) {
      res = VmdbVmCfg_UpdateVM(ctx, vm->vmRoot, vm->cfgPath, true, vm->keyLocator, NULL,
                               changed, text);
   }
   if (res >= 0) {
      // Loading after the update makes the database show what the file now holds.
      res = VmdbVmCfg_LoadVM(ctx, vm->vmRoot, vm->cfgPath, vm->keyLocator, NULL, text);
   }
   if (res >= 0) {
      res = VMHSCryptoPublishKeyCache(ctx, vm);
   }
   if (res >= 0) {
      // Counts up and wraps, so 4294967295 is followed by 0. It must come before the next block,
      // which reuses path.
      res = Vmdb_SetInt64(ctx, path, (current + 1) & 0xFFFFFFFFll);
   }
   bool update = false;
   if (res >= 0 && VMHSVMJoin(req, "param/updateChkpt", path) >= 0 &&
       Vmdb_GetBool(ctx, path, &update) >= 0 && update) {
      /* Only a legacy machine keeps its checkpoint in the undo point; the
       * change itself stands whatever the checkpoint meets. */
      if (VMHSSnapshotIsSupported(ctx, vm->vmRoot) ||
          VMHSVMTakeCheckpoint(vm, req, VMHSVM_MSG_CFG_UPDATE_SNAPSHOT) < 0) {
         Log("VMHS: no checkpoint taken after setting configuration of %s\n", vm->vmRoot);
      }
   }
   if (res >= 0) {
      res = VMHSVMJoin(vm->vmRoot, "status", path);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, path, "running");
   }
   if (!(vm->state->flags & VMHS_SINGLE_USER)) {
      VMHSUnimpersonate(vm->state);
   }
   return res;
}

// Handles each change in its own context and transaction, so one failed request does not undo
// another.
void
VMHSVMCbCfgStateNew(VMHSVM *vm, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (vm->attachState != VMHS_VM_DETACHED || t->action != VMDB_ACTION_SET ||
          t->value == NULL || t->value[0] == '\0') {
         continue;
      }
      char parent[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE], state[VMDB_PATH_SIZE];
      // The value must resolve to an element of "req/#" beside the changed "new"; one that points
      // elsewhere is ignored, and no status is written to it.
      if (VmdbPath_GetParent(t->path, parent) < 0 ||
          VmdbPath_GetAbsPath(t->path, t->value, req) < 0 ||
          !VMHSVMPathWithin(parent, "req/#", req, state)) {
         continue;
      }
      VmdbCtx *ctx = NULL;
      char *text = NULL;
      VmdbResult res = VMHSVMClone(vm, &ctx);
      if (res >= 0) {
         res = Vmdb_BeginTransaction(ctx);
      }
      if (res >= 0) {
         res = VMHSVMApplyCfgReq(vm, ctx, t->path, req, &text);
      }
      if (ctx != NULL && !Vmdb_IsOutsideTransaction(ctx)) {
         VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
         res = res < 0 ? res : end;
      }
      if (ctx != NULL) {
         // Written after the transaction has ended, so a rollback cannot take the request's status
         // with it.
         VMHSSetReqStatus(ctx, req, res, text);
         Vmdb_FreeCtx(ctx);
      }
      free(text);
   }
}
