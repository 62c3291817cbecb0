/*
 * vmhsCmd.cpp --
 *
 *    The command registry of a serving context: registering operations of
 *    command areas, the change callback that notices new command elements
 *    and runs their handlers, and writing a command's status.
 *
 *    One callback serves a whole area: it watches the area's "cmd/##/op"
 *    node, whose value a requester sets to the operation's name.  Requesters
 *    are peers, so nothing they write stops the process: an operation that
 *    is not registered is left alone, and a command that cannot be started
 *    or whose status cannot be written fails by itself, logged.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "impersonate.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbCnx.h"
#include "vmhsInt.h"

// Routes a requester's write of an operation name to the handler registered for it, and carries
// the handler's status back to the command element. A registry holds a private context and a
// two-level map, area then operation name; registration and dispatch reduce their paths to the
// same area key, which makes the lookup work. Dispatch checks the change, asks the owner's guard,
// finds the user if needed, then runs the handler on the loop or starts a worker. Status writers
// join a transaction already open or use their own. VMHSCmd_Init comes first, and relative
// registration paths depend on VMHSCmd_SetCurrentPath.
#define VMHS_CMD_CB_FLAGS (VMDB_CB_CHANGES | VMDB_CB_HOLDABLE)

/* ---------------------------------------------------------------------
 * Small helpers shared by the status writers.
 */

VmdbResult
VMHSCmdPathUp(const char *path, int levels, char *out)
{
   char up[16] = "";
   for (int i = 0; i < levels; i++) {
      Str_Strcat(up, i == 0 ? ".." : "/..", sizeof up);
   }
   return VmdbPath_Join(path, up, out) != NULL ? VMDB_S_OK : VMDB_E_INVALID_PATH;
}

// Opens a transaction only when none is open and tells so through `own`. Pair it with VMHSEndOwn
// and pass the same flag, so that a caller's outer transaction is never ended from inside.
VmdbResult
VMHSBeginOwn(VmdbCtx *ctx, bool *own)
{
   *own = false;
   if (!Vmdb_IsOutsideTransaction(ctx)) {
      return VMDB_S_OK;
   }
   VmdbResult res = Vmdb_BeginTransaction(ctx);
   *own = res >= 0;
   return res;
}

// Without ownership it only hands `res` on, leaving commit or abort to the outer caller. With
// ownership a negative `res` aborts, and the first error wins: a failed write is returned even if
// ending the transaction fails as well.
VmdbResult
VMHSEndOwn(VmdbCtx *ctx, bool own, VmdbResult res)
{
   if (!own) {
      return res;
   }
   VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
   return res < 0 ? res : end < 0 ? end : res;
}

/* ---------------------------------------------------------------------
 * Status.
 */

VmdbResult
VMHSCmdSetStatus(VmdbCtx *ctx, const char *cmdPath, VMHSCmdStatusKind kind, VmdbResult code,
                 const char *text, int32_t percent)
{
   char saved[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   bool own = false;
   Vmdb_GetCurrentPath(ctx, saved);
   VmdbResult res = VMHSBeginOwn(ctx, &own);
   if (res >= 0) {
      res = VMHSCmdPathUp(cmdPath, 2, elem);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, elem);
   }
   if (res >= 0) {
      switch (kind) {
      case VMHS_CMD_DONE:
         res = Vmdb_Set(ctx, "status", "done");
         break;
      case VMHS_CMD_ERROR:
         // The parent value is set before its children; code and text are written in the same
         // transaction, so a requester that sees "error" can read both.
         res = Vmdb_Set(ctx, "status", "error");
         if (res >= 0) {
            res = Vmdb_SetInt(ctx, "status/error/errCode", code);
         }
         if (res >= 0) {
            res = Vmdb_Set(ctx, "status/error/errMsg", text != NULL ? text : "");
         }
         break;
      case VMHS_CMD_IN_PROGRESS:
         res = Vmdb_Set(ctx, "status", "inProgress");
         if (res >= 0) {
            res = Vmdb_SetInt(ctx, "status/inProgress/percentDone", percent);
         }
         break;
      default:
         NOT_REACHED();
      }
   }
   // Only a final status gets here, since a command that reports progress has more to write to its
   // element.
   if (res >= 0 && kind != VMHS_CMD_IN_PROGRESS) {
      res = Vmdb_LocalArrayUnset(ctx, elem, false);
   }
   res = VMHSEndOwn(ctx, own, res);
   if (res < 0) {
      /* The requester may have taken its element away meanwhile: that
       * fails this command only. */
      Warning("VMHSCmdSetStatus: failed. VMDB error = %d.\n", res);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}

VmdbResult
VMHSCmd_Done(VmdbCtx *ctx, const char *cmdPath)
{
   return VMHSCmdSetStatus(ctx, cmdPath, VMHS_CMD_DONE, 0, NULL, 0);
}

// The message is cut to VMHS_CMD_ERROR_SIZE. `fmt` is a printf format, so text from elsewhere must
// be passed as an argument to "%s", as the callers here do; a percent sign in it would otherwise
// be read as a conversion.
VmdbResult
VMHSCmd_Error(VmdbCtx *ctx, const char *cmdPath, VmdbResult code, const char *fmt, ...)
{
   char text[VMHS_CMD_ERROR_SIZE];
   va_list args;
   va_start(args, fmt);
   Str_Vsnprintf(text, sizeof text, fmt, args);
   va_end(args);
   Log("VMHSCmd Command error: %s\n", text);
   return VMHSCmdSetStatus(ctx, cmdPath, VMHS_CMD_ERROR, code, text, 0);
}

VmdbResult
VMHSCmd_Progress(VmdbCtx *ctx, const char *cmdPath, int32_t percent)
{
   return VMHSCmdSetStatus(ctx, cmdPath, VMHS_CMD_IN_PROGRESS, 0, NULL, percent);
}

/* The standard end of a command that could not run. */
static void
VMHSCmdFail(VmdbCtx *ctx, const char *cmdPath, VmdbResult res)
{
   // VMDB_E_BAD_STATE gets the text about too many workers in place of the general one; the
   // numeric code is passed on unchanged.
   const char *text = res == VMDB_E_BAD_STATE ? VMHS_TOO_MANY_WORKERS_TEXT
                                              : Vmdb_GetErrorText(res);
   Warning("Cmd %s failed: %s\n", cmdPath, text);
   VMHSCmd_Error(ctx, cmdPath, res, "%s", text);
}

/* ---------------------------------------------------------------------
 * Dispatch.
 */

/* Runs a handler on the loop, on a context of its own at the command. */
static void
VMHSCmdRunHere(VMHSCmdRegistry *reg, const VMHSCmdEntry &entry, const char *cmdPath,
               const char *user)
{
   // A refused impersonation returns before anything needs undoing. From here on each path must
   // reach the end of the function, or the loop would go on running as the requester.
   if (entry.impersonate && !VMHSImpersonate(reg->owner, user)) {
      VMHSCmdFail(reg->ctx, cmdPath, VMDB_E_ACCESS);
      return;
   }
   // The handler gets a clone, so moving its current path does not disturb the registry's context,
   // against which registrations are resolved. The clone is freed on return, so a handler must not
   // keep it.
   VmdbCtx *clone = NULL;
   VmdbResult res = Vmdb_CloneCtx(reg->ctx, VMDB_CLONE_CURPATH, &clone);
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(clone, cmdPath);
   }
   if (res < 0) {
      VMHSCmdFail(reg->ctx, cmdPath, res);
   } else if (entry.dataFn != NULL) {
      entry.dataFn(clone, cmdPath, entry.data);
   } else {
      // Nothing is reported for the handler here: writing the command's final status is its own
      // job.
      entry.fn(clone, cmdPath);
   }
   if (clone != NULL) {
      Vmdb_FreeCtx(clone);
   }
   if (entry.impersonate) {
      VMHSUnimpersonate(reg->owner);
   }
}

static void
VMHSCmdDispatchOne(VMHSCmdRegistry *reg, const VmdbTuple *t)
{
   char mount[VMDB_PATH_SIZE];
   char areaKey[VMDB_PATH_SIZE];
   char cmdPath[VMDB_PATH_SIZE];

   // Removing or clearing the node is a change as well, but it starts no command.
   if (t->action != VMDB_ACTION_SET || t->value == NULL || t->value[0] == '\0') {
      return;
   }
   /* A command in a subtree mounted from a peer is that peer's to serve. */
   if (Vmdb_FindMountForPath(Vmdb_GetDb(reg->ctx), t->path, mount) == VMDB_S_OK) {
      return;
   }
   // From ".../cmd/#1/op" two levels up is ".../cmd", the key under which VMHSCmdResolve files the
   // area.
   if (VMHSCmdPathUp(t->path, 2, areaKey) < 0) {
      return;
   }
   auto area = reg->areas.find(areaKey);
   if (area == reg->areas.end()) {
      return;
   }
   /* The name is looked up as written: nothing else reaches a path. */
   auto op = area->second.find(t->value);
   if (op == area->second.end()) {
      return;
   }
   // The whole entry is copied, and the command path built from the map's key, before any foreign
   // code runs; after that neither iterator is used again.
   const VMHSCmdEntry entry = op->second;   // a handler may unregister it
   if (VmdbPath_Join(t->path, op->first.c_str(), cmdPath) == NULL) {
      return;
   }

   // The guard runs ahead of the user lookup and the handler, so a refused command has no effect
   // beyond its error status. Its text is optional, is released here, and falls back to the
   // general error text.
   VMHSState *owner = reg->owner;
   if (owner != NULL && owner->cmdGuard != NULL) {
      char *text = NULL;
      VmdbResult res = owner->cmdGuard(reg->ctx, cmdPath, &text, owner->cmdGuardData);
      if (res < 0) {
         const char *shown = text != NULL ? text : Vmdb_GetErrorText(res);
         Warning("Cmd %s refused: %s\n", cmdPath, shown);
         VMHSCmd_Error(reg->ctx, cmdPath, res, "%s", shown);
         free(text);
         return;
      }
      free(text);
   }
   char *user = NULL;
   char *second = NULL;
   if (entry.impersonate) {
      VmdbResult res = VMHSGetCmdUser(reg->ctx, cmdPath, &user, &second);
      if (res < 0) {
         VMHSCmdFail(reg->ctx, cmdPath, res);
         return;
      }
   }
   // Only plain handlers come this way, because registration asserts that a data handler is not
   // meant for a worker. A failed start ends the command here; VMHSCmdRunHere reports its own
   // failures.
   if (entry.onWorker) {
      VmdbResult res = VMHSWorker_Start(reg->owner, cmdPath, entry.impersonate ? user : NULL,
                                        NULL, entry.fn);
      if (res < 0) {
         VMHSCmdFail(reg->ctx, cmdPath, res);
      }
   } else {
      VMHSCmdRunHere(reg, entry, cmdPath, user);
   }
   free(user);
   free(second);
}

// `data` is the registry set as callback context in VMHSCmd_Init. The registration's own value is
// 0 and not needed, as the area is worked out from each changed path. One call may carry several
// commands, and a failing one does not stop the rest.
static void
VMHSCmdDispatch(uintptr_t data, uintptr_t regData, VmdbTuple *changes)
{
   (void)regData;
   VMHSCmdRegistry *reg = (VMHSCmdRegistry *)data;
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      VMHSCmdDispatchOne(reg, t);
   }
}

/* ---------------------------------------------------------------------
 * Registries.
 */

VmdbResult
VMHSCmd_Init(VmdbCtx *ctx, VMHSState *owner, VMHSCmdRegistry **out)
{
   *out = NULL;
   VMHSCmdRegistry *reg = new (std::nothrow) VMHSCmdRegistry();
   if (reg == NULL) {
      return VMDB_E_MEMORY;
   }
   reg->owner = owner;
   VmdbResult res = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS |
                                          VMDB_CLONE_CURPATH | VMDB_CLONE_POLL,
                                  &reg->ctx);
   if (res >= 0) {
      res = Vmdb_SetCtxParam(reg->ctx, VMDB_P_CALLBACK_FN,
                             (uintptr_t)(VmdbCallbackFn)VMHSCmdDispatch);
   }
   if (res >= 0) {
      // Gives VMHSCmdDispatch its registry, so the registry must stay at this address for as long
      // as the context exists.
      res = Vmdb_SetCtxParam(reg->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)reg);
   }
   if (res >= 0) {
      res = Vmdb_SetCtxParam(reg->ctx, VMDB_P_IGNORE_OWN, 1);
   }
   if (res < 0) {
      // Also frees a partly built registry: VMHSCmd_Free skips a context that was not created.
      VMHSCmd_Free(reg);
      return res;
   }
   *out = reg;
   return VMDB_S_OK;
}

void
VMHSCmd_Free(VMHSCmdRegistry *reg)
{
   if (reg == NULL) {
      return;
   }
   // Polling ends while the context still exists, and the context goes before the registry that
   // its callbacks point to.
   if (reg->ctx != NULL) {
      Vmdb_PollUnregister(reg->ctx);
      Vmdb_FreeCtx(reg->ctx);   // drops its callbacks too
   }
   delete reg;
}

VmdbResult
VMHSCmd_SetCurrentPath(VMHSCmdRegistry *reg, const char *path)
{
   if (reg == NULL) {
      return VMDB_E_NULL;
   }
   return Vmdb_SetCurrentPath(reg->ctx, path);
}

/* The absolute path of a registration, its watched node and its area. */
static VmdbResult
VMHSCmdResolve(VMHSCmdRegistry *reg, const char *path, char *abs, char *watched, char *name,
               char *areaKey)
{
   VmdbResult res = Vmdb_GetAbsPath(reg->ctx, path, abs);
   if (res >= 0) {
      res = VmdbPath_Split(abs, watched, name);
   }
   if (res >= 0) {
      res = VMHSCmdPathUp(abs, 3, areaKey);
   }
   return res;
}

VmdbResult
VMHSCmd_Register(VMHSCmdRegistry *reg, const char *path, VMHSCmdFn fn, VMHSCmdDataFn dataFn,
                 bool impersonate, bool onWorker, void *data)
{
   // A registration has exactly one kind of handler. A data handler runs on the loop only, and
   // `data` may be given only with one, as a plain handler could not receive it.
   ASSERT((fn == NULL) != (dataFn == NULL));
   ASSERT(dataFn == NULL || !onWorker);
   ASSERT(fn == NULL || data == NULL);
   if (reg == NULL || path == NULL) {
      return VMDB_E_NULL;
   }
   char abs[VMDB_PATH_SIZE], watched[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE];
   char areaKey[VMDB_PATH_SIZE];
   VmdbResult res = VMHSCmdResolve(reg, path, abs, watched, name, areaKey);
   bool newArea = false;
   if (res >= 0) {
      // Must be determined before the next line, because operator[] creates a missing area.
      newArea = reg->areas.find(areaKey) == reg->areas.end();
      VMHSCmdOps &ops = reg->areas[areaKey];
      VMHSCmdEntry entry = {fn, dataFn, onWorker, impersonate, abs, data};
      // A name already registered keeps its old handler, and the new one is turned down with
      // VMDB_E_EXISTS.
      if (!ops.emplace(name, entry).second) {
         res = VMDB_E_EXISTS;
      } else if (ops.size() == 1) {
         res = Vmdb_RegisterCallback(reg->ctx, watched, VMHS_CMD_CB_FLAGS, 0);
         if (res < 0) {
            ops.erase(name);
         }
      }
      // Removes only an area created by this call, so no empty area stays behind. The count of 1
      // above relies on that, as does the removal of the callback in VMHSCmd_Unregister.
      if (res < 0 && newArea) {
         reg->areas.erase(areaKey);
      }
   }
   if (res < 0) {
      Warning("VMHSCmd_Register: failed %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
VMHSCmd_RegisterHandler(VMHSCmdRegistry *reg, const char *path, VMHSCmdFn fn,
                        bool impersonate, bool onWorker)
{
   return VMHSCmd_Register(reg, path, fn, NULL, impersonate, onWorker, NULL);
}

VmdbResult
VMHSCmd_RegisterDataHandler(VMHSCmdRegistry *reg, const char *path, VMHSCmdDataFn fn,
                            bool impersonate, void *data)
{
   return VMHSCmd_Register(reg, path, NULL, fn, impersonate, false, data);
}

VmdbResult
VMHSCmd_Unregister(VMHSCmdRegistry *reg, const char *path)
{
   if (reg == NULL || path == NULL) {
      return VMDB_E_NULL;
   }
   char abs[VMDB_PATH_SIZE], watched[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE];
   char areaKey[VMDB_PATH_SIZE];
   VmdbResult res = VMHSCmdResolve(reg, path, abs, watched, name, areaKey);
   if (res < 0) {
      Warning("VMHSCmd_Unregister: failed %s\n", Vmdb_GetErrorText(res));
      return res;
   }
   auto area = reg->areas.find(areaKey);
   // An unknown area or name is no error: VMDB_S_FALSE tells the caller that there was nothing to
   // remove.
   if (area == reg->areas.end() || area->second.erase(name) == 0) {
      return VMDB_S_FALSE;
   }
   // The last operation takes the callback with it. The area leaves the map first, so even if
   // unregistering fails, a late change finds no handler and is ignored.
   if (area->second.empty()) {
      reg->areas.erase(area);
      res = Vmdb_UnregisterCallback(reg->ctx, watched, 0);
      if (res < 0) {
         Warning("VMHSCmd_Unregister: failed %s\n", Vmdb_GetErrorText(res));
         return res;
      }
   }
   return VMDB_S_OK;
}
