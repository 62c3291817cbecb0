/*
 * vmhsChkptStateUndo.cpp --
 *
 *    A legacy machine's checkpoint as its undo point: listing it with the
 *    summary the host publishes, reverting to it, taking and deleting it,
 *    and the progress those report.  Every operation opens the undo point
 *    anew from the configuration file, and the state it left is read
 *    through a fresh one.
 */

#include <stdlib.h>
#include <string.h>

#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmhsChkptState.h"
#include "vmhsVMCmd.h"

// Reads and changes a legacy machine's undo point and mirrors the result into the database.
// Loading lists the undo points and publishes them with their summary; the take and delete paths
// meet in VMHSVMUndopointOp, which claims vm->chkptReqPath and passes the progress callback down.
// That callback writes busy and percent values, then pumps the loop, so other requests can arrive
// in the middle of an operation; the claimed path is what turns them away. Undo point handles are
// opened and freed within one call, while the index array from VMHSVMGetCheckpoints belongs to its
// caller.
static UndopointInfo *
VMHSVMOpenUndopoint(VMHSVM *vm)
{
   UndopointInfo *info = Undopoint_InitInfo(vm->cfgPath, NULL);
   if (info == NULL) {
      Log("VMHS: Cannot open the undo point of %s\n", vm->cfgPath);
   }
   return info;
}

// Both outputs are reset before anything can fail, so a caller may free `*indices` after an early
// error. `summary` is filled only when the listing succeeded; otherwise it keeps what the caller
// put there, including the mask that must be set beforehand.
VmdbResult
VMHSVMGetCheckpoints(VMHSVM *vm, uint32_t *count, int32_t **indices, UndopointState *summary)
{
   *count = 0;
   *indices = NULL;
   UndopointInfo *info = VMHSVMOpenUndopoint(vm);
   if (info == NULL) {
      return VMDB_E_FAIL;
   }
   // Done before listing, so that the list and the summary are read after any renaming.
   Undopoint_RenameOutdatedCheckpoint(info);
   bool listed = Undopoint_List(info, indices, count);
   if (listed && summary != NULL) {
      Undopoint_GetState(info, summary);
   }
   Undopoint_FreeInfo(info);
   return listed ? VMDB_S_OK : VMDB_E_FAIL;
}

// Runs as a chain on `res`: the first failure skips each later write and is returned, which lets
// the caller abandon its transaction instead of publishing half a state.
VmdbResult
VMHSVMLoadCheckpoints(VmdbCtx *ctx, VMHSVM *vm)
{
   char path[VMDB_PATH_SIZE];
   uint32_t count = 0;
   int32_t *indices = NULL;
   UndopointState summary;
   // Zeroed first because the table of capabilities below reads these fields even when the listing
   // failed; the loop then writes none of them.
   memset(&summary, 0, sizeof summary);
   summary.mask = VMHSVM_CHKPT_SUMMARY;

   // The old items go first. The loop at the end only adds or overwrites elements, so an index
   // that no longer exists would otherwise stay published.
   VmdbResult res = VMHSVMJoin(vm->vmRoot, "ruk/chkptState/val/item", path);
   if (res >= 0) {
      res = Vmdb_Unset(ctx, path);
   }
   if (res >= 0) {
      res = VMHSVMGetCheckpoints(vm, &count, &indices, &summary);
   }
   const struct {
      const char *rel;
      bool value;
   } caps[] = {
      {"ruk/caps/forceAutoRevert", summary.autoRevert != 0},
      {"ruk/caps/hasIndependentDisks", summary.hasIndependentDisks != 0},
      {"ruk/caps/runningDiskState", summary.redoLogsPresent != 0},
   };
   for (const auto &c : caps) {
      if (res >= 0) {
         res = VMHSVMJoin(vm->vmRoot, c.rel, path);
      }
      if (res >= 0) {
         res = Vmdb_SetBool(ctx, path, c.value);
      }
   }
   if (res >= 0) {
      res = VMHSVMJoin(vm->vmRoot, "ruk/chkptState/val/lastSnapshotTime", path);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, path, summary.backupTime);
   }
   // Only a suspend file changes the execution state here; in other cases the value already in the
   // tree is left alone.
   if (res >= 0 && summary.suspendState == UNDOPOINT_SUSPEND_FILE) {
      res = VMHSVMJoin(vm->vmRoot, "ruk/execState/val", path);
      if (res >= 0) {
         res = Vmdb_Set(ctx, path, "suspended");
      }
   }
   for (uint32_t i = 0; res >= 0 && i < count; i++) {
      char rel[64];
      // The element name is the index in eight hex digits, while "ix" holds the plain number:
      // index 26 gives "item/#0000001a/ix" = 26. VMHSVMChkptCmd builds the same name for the item
      // it marks absent, so the two formats must stay equal.
      Str_Snprintf(rel, sizeof rel, "ruk/chkptState/val/item/#%.8x/ix", (uint32_t)indices[i]);
      res = VMHSVMJoin(vm->vmRoot, rel, path);
      if (res >= 0) {
         res = Vmdb_SetInt(ctx, path, indices[i]);
      }
   }
   free(indices);
   if (res < 0) {
      Log("VMHSVMLoadCheckpoints failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

// Succeeds once the undo point is reverted. If the second opening fails, the result is still
// VMDB_S_OK and `*powerOnAfter` stays false, so the caller finishes the request without a
// power-on.
VmdbResult
VMHSVMRevertCheckpoint(VMHSVM *vm, int32_t index, const char *requestPath, bool *powerOnAfter)
{
   (void)requestPath;
   if (powerOnAfter != NULL) {
      *powerOnAfter = false;
   }
   UndopointInfo *info = VMHSVMOpenUndopoint(vm);
   if (info == NULL) {
      return VMDB_E_FAIL;
   }
   bool reverted = Undopoint_Revert(info, index);
   Undopoint_FreeInfo(info);
   if (!reverted) {
      Log("VMHSVMRevertCheckpoint failed: %s to %d\n", vm->cfgPath, index);
      return VMDB_E_FAIL;
   }
   /* What the checkpoint recorded is in the restored configuration. */
   if (powerOnAfter != NULL && (info = VMHSVMOpenUndopoint(vm)) != NULL) {
      *powerOnAfter = Undopoint_IsCheckpointedOnline(info);
      Undopoint_FreeInfo(info);
   }
   return VMDB_S_OK;
}

// Best effort, on a cloned context of its own: a failure is dropped, because the outcome of the
// operation is returned separately by the caller.
static void
VMHSVMSetRootStatus(VMHSVM *vm, const char *status)
{
   VmdbCtx *ctx = NULL;
   char path[VMDB_PATH_SIZE];
   if (VMHSVMClone(vm, &ctx) < 0) {
      return;
   }
   if (VMHSVMJoin(vm->vmRoot, "status", path) >= 0) {
      Vmdb_Set(ctx, path, status);
   }
   Vmdb_FreeCtx(ctx);
}

/* Takes the undo point (`number` 0) or deletes undo point `number` on
 * behalf of a request, reporting progress with the message `msg`. */
static bool
VMHSVMUndopointOp(VMHSVM *vm, UndopointInfo *info, int32_t number, const char *requestPath,
                  const char *msg)
{
   // Must be tested before the path is set below, or the running request's path would be
   // overwritten and lost.
   if (vm->chkptReqPath != NULL) {
      Log("VMHS: %s waits for %s\n", requestPath, vm->chkptReqPath);
      return false;
   }
   char *text = Msg_GetString(msg);
   VMHSVMUndopointProgress pair = {vm, text};
   // Set before the operation starts, since the progress function reads it to find the request,
   // and since a request delivered by the pump is refused while it is set.
   vm->chkptReqPath = UTIL_STRDUP(requestPath);
   bool ok = number == 0 ? Undopoint_Create(info, VMHSVMUndopointProgressFunc, &pair)
                         : Undopoint_Delete(info, number, VMHSVMUndopointProgressFunc, &pair);
   // `pair` and its text live only for the call above, so the undo point code may use them no
   // longer than that. The claim is released on success and failure alike.
   free(vm->chkptReqPath);
   vm->chkptReqPath = NULL;
   free(text);
   return ok;
}

// Unlike VMHSVMModifyCheckpoints, this leaves the root's "status" as the progress reports last set
// it.
VmdbResult
VMHSVMTakeCheckpoint(VMHSVM *vm, const char *requestPath, const char *msg)
{
   UndopointInfo *info = VMHSVMOpenUndopoint(vm);
   bool ok = info != NULL && VMHSVMUndopointOp(vm, info, 0, requestPath, msg);
   Undopoint_FreeInfo(info);
   return ok ? VMDB_S_OK : VMDB_E_FAIL;
}

// At least one count must be 1; VMHSVMCbRukChkptState does not call this for an empty request. A
// take that replaces a checkpoint arrives as create 1, delete 1 and runs only the creation; a
// removal is create 0, delete 1 and deletes the first undo point listed.
VmdbResult
VMHSVMModifyCheckpoints(VMHSVM *vm, const int32_t *deleteIndices, uint32_t deleteCount,
                        uint32_t createCount, const char *requestPath)
{
   (void)deleteIndices;
   if (deleteCount > 1 || createCount > 1) {
      return VMDB_E_NOT_IMPLEMENTED;
   }
   UndopointInfo *info = VMHSVMOpenUndopoint(vm);
   if (info == NULL) {
      /* Nothing was taken or deleted: the request must not read as done. */
      Log("VMHSVMModifyCheckpoints failed: ret = %s\n", Vmdb_GetErrorText(VMDB_E_FAIL));
      VMHSVMSetRootStatus(vm, "stopped");
      return VMDB_E_FAIL;
   }
   bool create = createCount > 0;
   int32_t *numbers = NULL;
   uint32_t listed = 0;
   // A creation skips the listing, so `numbers` stays NULL and is not read. For a deletion,
   // `listed > 0` guards the access to numbers[0].
   bool ok = create || (Undopoint_Exists(info) && Undopoint_List(info, &numbers, &listed) &&
                        listed > 0);
   if (ok) {
      /* A new checkpoint replaces the old one: taking it merges the old. */
      ok = VMHSVMUndopointOp(vm, info, create ? 0 : numbers[0], requestPath,
                             create ? VMHSVM_MSG_UNDOPOINT_CREATE : VMHSVM_MSG_UNDOPOINT_DELETE);
   }
   free(numbers);
   Undopoint_FreeInfo(info);
   // Replaces the "busy" that the progress reports wrote, whichever way the operation ended.
   VMHSVMSetRootStatus(vm, ok ? "running" : "stopped");
   if (!ok) {
      Log("VMHSVMModifyCheckpoints failed: ret = %s\n", Vmdb_GetErrorText(VMDB_E_FAIL));
      return VMDB_E_FAIL;
   }
   return VMDB_S_OK;
}

// Each report is one transaction, so clients see the status and its percentage together. The
// operation goes on even if the report fails; that is only logged.
void
VMHSVMUndopointProgressFunc(void *data, int percent)
{
   VMHSVMUndopointProgress *pair = (VMHSVMUndopointProgress *)data;
   VMHSVM *vm = pair->vm;
   VERIFY(pair->text != NULL);
   VmdbCtx *ctx = NULL;
   char path[VMDB_PATH_SIZE], status[32] = "";
   const char *req = vm->chkptReqPath != NULL ? vm->chkptReqPath : "";
   VmdbResult res = VMHSVMClone(vm, &ctx);
   if (res >= 0) {
      res = Vmdb_BeginTransaction(ctx);
   }
   if (res >= 0) {
      res = VMHSVMJoin(vm->vmRoot, "status", path);
   }
   // The operation and text are written only on the change to "busy". With reports of 10 and 20
   // percent, the first writes all the nodes and the second only the number, which avoids needless
   // change callbacks.
   if (res >= 0 && (Vmdb_Get(ctx, path, status, sizeof status) < 0 ||
                    strcmp(status, "busy") != 0)) {
      res = Vmdb_Set(ctx, path, "busy");
      if (res >= 0 && VMHSVMJoin(vm->vmRoot, "status/busy/op", path) >= 0) {
         res = Vmdb_Set(ctx, path, req);
      }
      if (res >= 0 && VMHSVMJoin(vm->vmRoot, "status/busy/text", path) >= 0) {
         res = Vmdb_Set(ctx, path, pair->text);
      }
   }
   if (res >= 0) {
      res = VMHSVMJoin(vm->vmRoot, "status/busy/progress", path);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, path, percent);
   }
   if (res >= 0 && req[0] != '\0') {
      status[0] = '\0';
      res = VMHSVMJoin(req, "status", path);
      if (res >= 0 && (Vmdb_Get(ctx, path, status, sizeof status) < 0 ||
                       strcmp(status, "progress") != 0)) {
         res = Vmdb_Set(ctx, path, "progress");
      }
      if (res >= 0) {
         res = VMHSVMJoin(req, "status/progress", path);
      }
      if (res >= 0) {
         res = Vmdb_SetInt(ctx, path, percent);
      }
   }
   // The clone or the begin may have failed, so the transaction is ended only if one is open; an
   // earlier error is kept over the error of the end.
   if (ctx != NULL && !Vmdb_IsOutsideTransaction(ctx)) {
      VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
      res = res < 0 ? res : end;
   }
   if (ctx != NULL) {
      Vmdb_FreeCtx(ctx);
   }
   if (res < 0) {
      Log("VMHSVMUndopointProgressFunc failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   // Runs last, after the transaction has ended and the context is freed, so callbacks delivered
   // by the loop do not run inside this report.
   if (vm->state->pumpFn != NULL) {
      /* The loop may deliver anything, even the record's own end: the
       * database stays while the pump runs. */
      VmdbDb *db = Vmdb_GetDb(vm->ctx);
      VmdbDb_AddRef(db);
      vm->state->pumpFn();
      VmdbDb_Release(db);
   }
}
