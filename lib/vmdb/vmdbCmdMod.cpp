/*
 * vmdbCmdMod.cpp --
 *
 *    The database command module: a change callback on
 *    /db/info/cmd/##/op/ runs each new "query" command to completion in
 *    one transaction of the module's context and writes its matches and
 *    status.
 *
 *    Peers drive this code, so nothing a command does stops the process:
 *    when the module cannot even begin, write or commit its answer, it
 *    logs the step, tries to leave the command marked failed, and goes on
 *    with the next one.
 */

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "runtimeHooks.h"
#include "str.h"
#include "vmdbCb.h"
#include "vmdbCmdMod.h"
#include "vmdbInt.h"
#include "vmdbQuery.h"
#include "vmdbWalk.h"

#define LGPFX "VmdbCmdMod: "
#define CMD_OP_PATH "/db/info/cmd/##/op/"
#define CMD_ENABLED_PATH "/db/info/cmdEnabled"

struct VmdbCmdMod {
   VmdbCtx *ctx;
};

/*
 * Writes the matches of one query below op/query/out of the instance.
 * `ctx` has op/query of the instance as its current path; `userCtx` is the
 * context bound to the requester.
 */
static VmdbResult
WriteMatches(VmdbCtx *ctx, VmdbCtx *userCtx, VmdbQuery *query)
{
   char match[VMDB_PATH_SIZE];
   uint64_t n = 0;

   while (VmdbQuery_NextMatch(query, match) == 0) {
      char base[VMDB_PATH_SIZE];
      char path[VMDB_PATH_SIZE];
      n++;
      if (Str_Snprintf(base, sizeof base, "out/match/#%" PRIx64 "/", n) < 0 ||
          Str_Snprintf(path, sizeof path, "%spath", base) < 0) {
         return VMDB_E_INVALID_PATH;
      }
      VmdbResult res = Vmdb_Set(ctx, path, match);
      if (res >= 0) {
         res = Vmdb_SetCurrentPath(userCtx, match);
      }
      if (res < 0) {
         return res;
      }

      /* The values at each tuple path, named after the tuple path's element. */
      char elem[VMDB_PATH_SIZE] = "in/tuplePath/#";
      char next[VMDB_PATH_SIZE];
      while ((res = Vmdb_GetNextSibling(ctx, elem, next)) == VMDB_S_OK) {
         Str_Strcpy(elem, next, sizeof elem);
         char tuplePath[VMDB_PATH_SIZE];
         char name[VMDB_PATH_SIZE];
         char *value = NULL;
         res = Vmdb_Get(ctx, elem, tuplePath, sizeof tuplePath);
         if (res >= 0) {
            res = Vmdb_AllocGet(userCtx, NULL, tuplePath, &value);
         }
         if (res >= 0) {
            res = VmdbPath_GetName(elem, name);
         }
         if (res >= 0 && Str_Snprintf(path, sizeof path, "%stupleValue/%s", base, name) < 0) {
            res = VMDB_E_INVALID_PATH;
         }
         if (res >= 0) {
            res = Vmdb_Set(ctx, path, value != NULL ? value : "");
         }
         free(value);
         if (res < 0) {
            return res;
         }
      }
      if (res < 0) {
         return res;
      }
   }
   return VMDB_S_OK;
}

/*
 * The user the command is served for: the user of the connection that
 * created it, or none for a command created in this database.  A command
 * that names a connection this database does not know is refused rather
 * than served without knowing for whom.
 */
static VmdbResult
CmdModOriginUser(VmdbCtx *ctx, const char *instance, char **user)
{
   VmdbCmdAuthInfo auth = {NULL, NULL};
   *user = NULL;
   VmdbResult res = Vmdb_GetCmdAuthInfo(ctx, NULL, instance, &auth);
   free(auth.cmdUser);   // the requester's own claim: not what it is served as
   if (res == VMDB_S_NOT_FOUND && VmdbCmdIsLocal(instance) == 0) {
      Warning(LGPFX "%s: the connection that issued it is gone\n", instance);
      res = VMDB_E_ACCESS;
   }
   if (res < 0) {
      free(auth.cnxUser);
      return res;
   }
   *user = auth.cnxUser;
   return VMDB_S_OK;
}

/*
 * Runs one query command: negative on failure, else non-negative.  Reads
 * the inputs on the module's context (inside its open transaction) and the
 * tree on a context bound to the user of the connection that created the
 * command.  A failure the requester can mend by changing its query leaves
 * its explanation in `why` (else it stays empty).
 */
static VmdbResult
VmdbCmdModQuery(VmdbCmdMod *mod, const char *instance, char *why, size_t whySize)
{
   VmdbCtx *ctx = mod->ctx;
   VmdbCtx *userCtx = NULL;
   char *user = NULL;
   char *filter = NULL;
   char *text = NULL;
   VmdbQuery *query = NULL;
   char searchPath[VMDB_PATH_SIZE];

   VmdbResult res = CmdModOriginUser(ctx, instance, &user);
   if (res >= 0) {
      res = Vmdb_AllocCtxEx(Vmdb_GetDb(ctx), user, &userCtx);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, instance);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, "op/query");
   }
   if (res >= 0) {
      res = Vmdb_Get(ctx, "in/searchPath", searchPath, sizeof searchPath);
   }
   if (res >= 0) {
      res = Vmdb_AllocGet(ctx, NULL, "in/filter", &filter);
   }
   if (res >= 0 && filter != NULL && strlen(filter) > VMDB_CMDMOD_MAX_FILTER) {
      Str_Snprintf(why, whySize, "Filter longer than %d bytes", VMDB_CMDMOD_MAX_FILTER);
      res = VMDB_E_INVALID_ARG;
   }
   if (res >= 0) {
      /* Without a filter, a condition that holds wherever the root reads. */
      text = filter != NULL ? Str_Asprintf(NULL, "SELECT FROM $%s WHERE %s", searchPath, filter)
                            : Str_Asprintf(NULL, "SELECT FROM $%s WHERE $/ = $/", searchPath);
      if (text == NULL) {
         res = VMDB_E_MEMORY;
      }
   }
   if (res >= 0) {
      query = VmdbQuery_Alloc();
      if (query == NULL) {
         res = VMDB_E_MEMORY;
      }
   }
   VmdbQueryParseError perr;
   if (res >= 0 && VmdbQuery_Parse(query, text, &perr) < 0) {
      Str_Snprintf(why, whySize, "%s", perr.text != NULL ? perr.text : "");
      res = VMDB_E_FAIL;
   }
   if (res >= 0) {
      VmdbQueryEvalError eerr;
      res = VmdbQuery_Execute(query, userCtx, &eerr);
      if (res < 0 && eerr.kind == VMDB_QUERY_EVAL_BUDGET) {
         Str_Snprintf(why, whySize, "Query stopped after %d steps of work (%s)",
                      VmdbQuery_GetMaxSteps(), VMDB_QUERY_MAX_STEPS_KEY);
      }
   }
   if (res >= 0) {
      res = WriteMatches(ctx, userCtx, query);
   }

   VmdbQuery_Free(query);
   free(text);
   free(filter);
   free(user);
   Vmdb_FreeCtx(userCtx);
   return res;
}

/* Begins the module's transaction, dropping one left open by a failure. */
static bool
BeginOrWarn(VmdbCtx *ctx, const char *instance)
{
   VmdbResult res = Vmdb_BeginTransaction(ctx);
   if (res == VMDB_E_IN_TRANSACTION) {
      Vmdb_EndTransaction(ctx, false);
      res = Vmdb_BeginTransaction(ctx);
   }
   if (res < 0) {
      Warning(LGPFX "%s: cannot begin a transaction: %s\n", instance, Vmdb_GetErrorText(res));
      return false;
   }
   return true;
}

/* Writes an error status (with `why` unless empty) in a fresh transaction and commits it. */
static VmdbResult
CommitError(VmdbCtx *ctx, const char *instance, VmdbResult code, const char *why)
{
   Vmdb_EndTransaction(ctx, false);   // discards any partial results
   if (!BeginOrWarn(ctx, instance)) {
      return VMDB_E_FAIL;
   }
   VmdbResult res = Vmdb_SetCurrentPath(ctx, instance);
   if (res >= 0) {
      res = Vmdb_Set(ctx, "status", "error");
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "status/error/errCode", code);
   }
   if (res >= 0 && why[0] != '\0') {
      res = Vmdb_Set(ctx, "status/error/errMsg", why);
   }
   if (res >= 0) {
      res = Vmdb_EndTransaction(ctx, true);
   } else {
      Vmdb_EndTransaction(ctx, false);
   }
   return res;
}

/* Serves the command whose "op" node is opPath, set to `op`. */
static void
ServeCommand(VmdbCmdMod *mod, const char *opPath, const char *op)
{
   VmdbCtx *ctx = mod->ctx;
   char instance[VMDB_PATH_SIZE];

   if (VmdbPath_Join(opPath, "..", instance) == NULL) {
      Warning(LGPFX "cannot find the command of %s\n", opPath);
      return;
   }
   if (!BeginOrWarn(ctx, instance)) {
      return;
   }
   char why[128] = "";
   VmdbResult code = op != NULL && strcmp(op, "query") == 0
                     ? VmdbCmdModQuery(mod, instance, why, sizeof why) : VMDB_E_INVALID_ARG;

   VmdbResult res;
   if (code < 0) {
      res = CommitError(ctx, instance, code, why);
   } else {
      res = Vmdb_SetCurrentPath(ctx, instance);
      if (res >= 0) {
         res = Vmdb_Set(ctx, "status", "done");
      }
      if (res >= 0) {
         res = Vmdb_EndTransaction(ctx, true);
      } else {
         Vmdb_EndTransaction(ctx, false);
      }
      if (res < 0) {
         /* The answer could not be written (say the requester changed the
          * command meanwhile): what stands must not read as done. */
         Warning(LGPFX "%s: cannot write the result: %s\n", instance, Vmdb_GetErrorText(res));
         res = CommitError(ctx, instance, res, "");
      }
   }
   if (res < 0) {
      Warning(LGPFX "%s: cannot write the status: %s\n", instance, Vmdb_GetErrorText(res));
   }
   Vmdb_LocalArrayUnset(ctx, instance, false);
}

/* The change callback: each record is a command's "op" node that was set. */
static void
VmdbCmdModCb(uintptr_t data, uintptr_t regData, VmdbTuple *changes)
{
   (void)regData;
   VmdbCmdMod *mod = (VmdbCmdMod *)data;
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (t->action == VMDB_ACTION_UNSET) {
         continue;   // the command went away: nothing to answer
      }
      ServeCommand(mod, t->path, t->value);
   }
}

VmdbResult
VmdbCmdMod_Attach(VmdbCtx *ctx, VmdbPoll *poll, VmdbCmdMod **out)
{
   *out = NULL;
   VmdbCmdMod *mod = (VmdbCmdMod *)calloc(1, sizeof *mod);
   if (mod == NULL) {
      return VMDB_E_MEMORY;
   }
   VmdbResult res = Vmdb_CloneCtx(ctx, VMDB_CLONE_CURPATH, &mod->ctx);
   if (res >= 0) {
      res = Vmdb_PollRegister(mod->ctx, poll);
   }
   if (res >= 0) {
      res = Vmdb_SetCtxParam(mod->ctx, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)VmdbCmdModCb);
   }
   if (res >= 0) {
      res = Vmdb_SetCtxParam(mod->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)mod);
   }
   if (res >= 0) {
      res = Vmdb_RegisterCallback(mod->ctx, CMD_OP_PATH, VMDB_CB_CHANGES, 0);
   }
   if (res >= 0) {
      res = Vmdb_BeginTransaction(mod->ctx);
   }
   if (res >= 0) {
      bool enabled = false;
      res = Vmdb_GetBool(mod->ctx, CMD_ENABLED_PATH, &enabled);
      if (res >= 0 && enabled) {
         res = VMDB_E_EXISTS;
      }
      if (res >= 0) {
         res = Vmdb_SetBool(mod->ctx, CMD_ENABLED_PATH, true);
      }
      if (res >= 0) {
         res = Vmdb_EndTransaction(mod->ctx, true);
         if (res == VMDB_E_STALE) {
            res = VMDB_E_EXISTS;   // another module got there first
         }
      } else {
         Vmdb_EndTransaction(mod->ctx, false);
      }
   }
   if (res < 0) {
      Vmdb_FreeCtx(mod->ctx);
      free(mod);
      return res;
   }
   *out = mod;
   return VMDB_S_OK;
}

void
VmdbCmdMod_Detach(VmdbCmdMod *mod)
{
   if (mod != NULL) {
      Vmdb_FreeCtx(mod->ctx);
      free(mod);
   }
}
