/*
 * vmhsSnapshotCmd.cpp --
 *
 *    The snapshot context of one handler call, the results and messages of
 *    the snapshot library, and the machinery shared by the snapshot and
 *    machine-file commands: generation bumps, hand-back through
 *    "reloadCfgState" and progress.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLib.h"
#include "msg.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmhsSnapshot.h"

// Gathers a machine's snapshot state for one handler call, turns snapshot library errors into
// results and messages, and ends commands or hands them back. VMHSSnapshotGetCtx refuses
// unsupported machines and leaves the current path at the command; its strings are released with
// VMHSSnapshotFreeCtx. A result and message from VMHSSnapshotErrorMsg can go to
// VMHSSnapshotEndCmd, or to VMHSSnapshotPostReload, which queues a "reloadCfgState" command and
// falls back to VMHSSnapshotEndCmd when that fails.
static char *
VMHSSnapshotReadString(VmdbCtx *ctx, const char *vmRoot, const char *rel, VmdbResult *res)
{
   char path[VMDB_PATH_SIZE], value[VMDB_PATH_SIZE] = "";
   VmdbResult r = VMHSVMJoin(vmRoot, rel, path);
   if (r >= 0) {
      r = Vmdb_Get(ctx, path, value, sizeof value);
   }
   // The first error is kept across several reads. The string is returned in any case, empty after
   // a failure, and the caller owns it.
   if (r < 0 && *res >= 0) {
      *res = r;
   }
   return strdup(value);
}

bool
VMHSSnapshotIsSupported(VmdbCtx *ctx, const char *vmRoot)
{
   char path[VMDB_PATH_SIZE];
   int32_t version = 0;
   // A version that is unset or unreadable counts as unsupported.
   return VMHSVMJoin(vmRoot, "ruk/cfgVersion", path) >= 0 &&
          Vmdb_GetInt(ctx, path, &version) >= 0 && version >= 8;
}

bool
VMHSSnapshotHasCurrent(VmdbCtx *ctx, const char *vmRoot)
{
   char path[VMDB_PATH_SIZE], value[VMDB_PATH_SIZE] = "";
   // A node that is set but empty means the same as an unset one: there is no current snapshot.
   return VMHSVMJoin(vmRoot, "snapshot/current", path) >= 0 &&
          Vmdb_Get(ctx, path, value, sizeof value) >= 0 && value[0] != '\0';
}

bool
VMHSSnapshotPoweredOn(const char *execState)
{
   // The comparison ignores case, and a NULL state counts as not powered on.
   return execState != NULL && strcasecmp(execState, "poweredOn") == 0;
}

VmdbResult
VMHSSnapshotGetCtx(VmdbCtx *ctx, const char *cmdPath, VMHSSnapshotCtx *sctx)
{
   // Clearing comes first so that VMHSSnapshotFreeCtx can be called after the early returns below,
   // when the strings are still NULL.
   memset(sctx, 0, sizeof *sctx);
   char root[VMDB_PATH_SIZE];
   // vmRoot is 255 bytes, so a root of 254 characters fits and one of 255 is refused rather than
   // cut short.
   if (VMHSVMRoot(cmdPath, root) < 0 || strlen(root) >= sizeof sctx->vmRoot) {
      return VMDB_E_INVALID_PATH;
   }
   Str_Strcpy(sctx->vmRoot, root, sizeof sctx->vmRoot);
   if (!VMHSSnapshotIsSupported(ctx, sctx->vmRoot)) {
      return VMDB_E_NOT_IMPLEMENTED;
   }
   char path[VMDB_PATH_SIZE];
   VmdbResult res = VMHSVMJoin(sctx->vmRoot, "ruk/cfgState/val/undopoint/disabled", path);
   if (res >= 0 && Vmdb_GetBool(ctx, path, &sctx->undoPointDisabled) < 0) {
      sctx->undoPointDisabled = false;   // unset: snapshots are allowed
   }
   if (res >= 0) {
      res = VMHSVMJoin(sctx->vmRoot, "ruk/readOnlyCfg", path);
   }
   if (res >= 0 && Vmdb_GetBool(ctx, path, &sctx->readOnlyCfg) < 0) {
      sctx->readOnlyCfg = false;
   }
   // Both strings are allocated even when res is already negative, so the context has to be freed
   // after a failure too.
   sctx->execState = VMHSSnapshotReadString(ctx, sctx->vmRoot, "ruk/execState/val/", &res);
   sctx->cfgPath = VMHSSnapshotReadString(ctx, sctx->vmRoot, "cfgPath", &res);
   // The early returns above do not reach this, so after them the current path is unchanged.
   Vmdb_SetCurrentPath(ctx, cmdPath);
   return res;
}

void
VMHSSnapshotFreeCtx(VMHSSnapshotCtx *sctx)
{
   free(sctx->execState);
   free(sctx->cfgPath);
   // With the pointers reset, a second call frees nothing.
   sctx->execState = NULL;
   sctx->cfgPath = NULL;
}

#define VMHS_SNAP_MSG_NOSPACE                                                          \
   MSG_MAGIC "msg.snapshot.nospace)There is not enough space on the file system for the " \
             "selected operation, free %s on the file system and try again"

char *
VMHSSnapshotFormatSize(int64_t bytes)
{
   const double b = (double)bytes;
   const double gb = b / (1024.0 * 1024.0 * 1024.0), mb = b / (1024.0 * 1024.0), kb = b / 1024.0;
   char text[256];
   // The unit and the number of decimals are chosen before rounding, to show about three digits.
   // 65536 bytes give "64 KB" and 1048576 give "1.00 MB", while 1048575 is still below one
   // megabyte and gives "1024 KB".
   if (gb >= 100) {
      Str_Snprintf(text, sizeof text, "%.0f GB", gb);
   } else if (gb >= 10) {
      Str_Snprintf(text, sizeof text, "%.1f GB", gb);
   } else if (gb >= 1) {
      Str_Snprintf(text, sizeof text, "%.2f GB", gb);
   } else if (mb >= 100) {
      Str_Snprintf(text, sizeof text, "%.0f MB", mb);
   } else if (mb >= 10) {
      Str_Snprintf(text, sizeof text, "%.1f MB", mb);
   } else if (mb >= 1) {
      Str_Snprintf(text, sizeof text, "%.2f MB", mb);
   } else if (kb >= 1) {
      Str_Snprintf(text, sizeof text, "%.0f KB", kb);
   } else {
      Str_Snprintf(text, sizeof text, "%.0f B", b);
   }
   return strdup(text);
}

/* The library's own text for the error; a disk that ran out of space says
 * how much is missing, which the disk library counts in 64 KiB units. */
static char *
VMHSSnapshotErrorText(SnapshotError err)
{
   if (err.type == SNAPSHOT_ERR_DISKLIB && DISKLIB_ERROR_KIND(err.code) == DISKLIBERR_NOSPACE &&
       (err.code >> 8) != 0) {
      // The bits above the low eight of the code hold the number of missing units: 16 gives
      // 1048576 bytes, "1.00 MB". The cast comes before the multiplication because 65536 units
      // already exceed 32 bits. A count of zero takes the general text instead.
      char *size = VMHSSnapshotFormatSize((int64_t)(err.code >> 8) * 65536);
      char *text = Msg_Format(VMHS_SNAP_MSG_NOSPACE, size != NULL ? size : "");
      free(size);
      return text;
   }
   return Msg_GetString(Snapshot_Err2MsgString(err.type, err.code));
}

VmdbResult
VMHSSnapshotErrorMsg(SnapshotError err, const char *prefix, char **msg)
{
   *msg = NULL;
   if (Snapshot_IsSuccess(err)) {
      return VMDB_S_OK;
   }
   // A cancellation can be reported by the snapshot library or by the disk library beneath it, and
   // both have to be recognised. It returns without a message, so it is not shown as an error.
   if (Snapshot_IsCancelled(err.type, err.code) ||
       (err.type == SNAPSHOT_ERR_DISKLIB && DISKLIB_ERROR_KIND(err.code) == DISKLIBERR_CANCELLED)) {
      return VMDB_E_CANCELLED;
   }
   char *head = Msg_GetString(prefix);
   char *body = VMHSSnapshotErrorText(err);
   *msg = Str_Asprintf(NULL, "%s%s.", head != NULL ? head : "", body != NULL ? body : "");
   free(head);
   free(body);
   return VMDB_E_MESSAGE;
}

VmdbResult
VMHSSnapshotEndCmd(VmdbCtx *ctx, const char *opPath, VmdbResult res, const char *msg)
{
   if (res >= 0) {
      VmdbResult done = VMHSCmd_Done(ctx, opPath);
      // A positive result such as VMDB_S_FALSE is passed on, unless marking the command as done
      // fails.
      return done < 0 ? done : res;
   }
   return VMHSVMCmdFail(ctx, opPath, res, msg);
}

VmdbResult
VMHSSnapshotBumpGeneration(VmdbCtx *ctx, const char *vmRoot)
{
   char path[VMDB_PATH_SIZE];
   int32_t generation = 0;
   VmdbResult res = VMHSVMJoin(vmRoot, "ruk/cfgState/val/generationNo", path);
   // An unset number counts as 0, so the first bump writes 1.
   if (res >= 0 && Vmdb_GetInt(ctx, path, &generation) < 0) {
      generation = 0;
   }
   return res < 0 ? res : Vmdb_SetInt(ctx, path, generation + 1);
}

VmdbResult
VMHSSnapshotPostReload(VmdbCtx *ctx, const char *vmRoot, const char *opPath, VmdbResult res,
                       const char *msg)
{
   char saved[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE];
   char path[VMDB_PATH_SIZE], cmdAbs[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   // opPath may be relative, so it is made absolute before the current path moves to the new
   // element.
   VmdbResult r = Vmdb_GetAbsPath(ctx, opPath, cmdAbs);
   if (r >= 0) {
      // The new command is built in one transaction, so that it does not become visible before its
      // operation and arguments are all set.
      r = Vmdb_BeginTransaction(ctx);
   }
   if (r >= 0) {
      r = VMHSVMJoin(vmRoot, "cmd/##", path);
   }
   if (r >= 0) {
      r = VMHSSnapshotNewElem(ctx, path, elem);
   }
   if (r >= 0) {
      // The reload command carries the user of the command it reports on.
      r = VMHSCmdCarryUser(ctx, cmdAbs, elem);
   }
   if (r >= 0) {
      r = Vmdb_SetCurrentPath(ctx, elem);
   }
   if (r >= 0) {
      r = Vmdb_Set(ctx, "op", "reloadCfgState");
   }
   if (r >= 0) {
      r = Vmdb_Set(ctx, "op/reloadCfgState/in/cmd", cmdAbs);
   }
   if (r >= 0) {
      // The result is handed over even when negative; a failed operation also ends by way of the
      // reload.
      r = Vmdb_SetInt(ctx, "op/reloadCfgState/in/cmdRet", res);
   }
   if (r >= 0 && msg != NULL && msg[0] != '\0') {
      r = Vmdb_Set(ctx, "op/reloadCfgState/in/cmdErrText", msg);
   }
   if (r >= 0) {
      r = Vmdb_EndTransaction(ctx, true);
   } else if (!Vmdb_IsOutsideTransaction(ctx)) {
      // A failure before the transaction began leaves nothing to abandon, hence the test.
      Vmdb_EndTransaction(ctx, false);
   }
   // The path is restored before the fallback below, which uses opPath as the caller gave it.
   Vmdb_SetCurrentPath(ctx, saved);
   if (r < 0) {
      // The command would otherwise stay pending, so it is ended here. The operation's own error
      // and message win; if the operation succeeded, the posting error is reported with its own
      // text.
      return VMHSSnapshotEndCmd(ctx, opPath, res < 0 ? res : r, res < 0 ? msg : NULL);
   }
   return res;
}

bool
VMHSSnapshotProgress(void *data, int percent)
{
   VmdbCtx *ctx = (VmdbCtx *)data;
   char opPath[VMDB_PATH_SIZE];
   bool cancel = false;
   VmdbResult res = Vmdb_GetCurrentPath(ctx, opPath);
   if (res >= 0) {
      res = VMHSCmd_Progress(ctx, opPath, percent);
   }
   // The path climbs from "<command>/op/<name>" to the command itself, where "cancel" lies beside
   // "op".
   if (res >= 0 && Vmdb_GetBool(ctx, "../../cancel", &cancel) < 0) {
      cancel = false;   // never asked
   }
   if (res < 0) {
      // Failing to publish progress is only logged and does not stop the library; just a cancel
      // request returns false.
      Warning("VMHSSnapshotProgress failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   return !cancel;
}

/* Array elements as absolute paths ending in "/". */
static VmdbResult
VMHSSnapshotAbsElem(VmdbCtx *ctx, const char *path, char *out)
{
   char abs[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetAbsPath(ctx, path, abs);
   if (res >= 0) {
      // The slash is added only when it is missing, so callers can append child names directly.
      size_t len = strlen(abs);
      res = Str_Snprintf(out, VMDB_PATH_SIZE, "%s%s", abs,
                         len > 0 && abs[len - 1] == '/' ? "" : "/") < 0
               ? VMDB_E_INVALID_PATH
               : VMDB_S_OK;
   }
   return res;
}

VmdbResult
VMHSSnapshotNewElem(VmdbCtx *ctx, const char *array, char *elem)
{
   char rel[VMDB_PATH_SIZE];
   // The new index comes back in rel and is made absolute, so it stays valid when the caller
   // changes the current path.
   VmdbResult res = Vmdb_NewArrayIndex(ctx, array, rel);
   return res < 0 ? res : VMHSSnapshotAbsElem(ctx, rel, elem);
}

VmdbResult
VMHSSnapshotNextElem(VmdbCtx *ctx, const char *array, const char *prev, char *elem)
{
   char next[VMDB_PATH_SIZE];
   // Without prev the search starts at the array's "#" pattern, whose next sibling is the first
   // element.
   VmdbResult res = Vmdb_GetNextSibling(ctx, prev != NULL ? prev : array, next);
   if (res != VMDB_S_OK) {
      // Any other result that is not negative becomes VMDB_S_FALSE, so callers have one value for
      // the end; elem is not written then.
      return res < 0 ? res : VMDB_S_FALSE;
   }
   return VMHSSnapshotAbsElem(ctx, next, elem);
}
