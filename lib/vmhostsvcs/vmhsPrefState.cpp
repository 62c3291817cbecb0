/*
 * vmhsPrefState.cpp --
 *
 *    The user's files in the tree: the preferences, the user's
 *    configuration, the hints and the host's settings are read once at
 *    start; afterwards a client changes them through requests on the
 *    states' `new` nodes, which are written to their file and read back.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "str.h"
#include "vmdbCb.h"
#include "vmdbPath.h"
#include "vmdbVmCfg.h"
#include "vmhsHostCmds.h"
#include "vmhsInt.h"

// Keeps the tree in step with the user's and the host's files. Loading goes through a fixed list
// of files on the state's own context, and registration then ties three `new` nodes to two
// callbacks. A callback walks its list of changes, lets one check pick out the usable requests,
// and hands each to a shared routine with the write and read functions for that kind of state.
// That routine writes the file first, reads it back into the tree and ends the request with the
// result.
#define USER_PREF_VAL "/user/prefState/val"
#define USER_HINTS_VAL "/user/hintsState/val"

VmdbResult
VMHSLoadUserFiles(VMHSState *state)
{
   // The order matters: the first failure ends the loop and leaves the later files unread.
   // Preferences and user configuration share one node, so the user configuration is read into a
   // node the preferences have already filled.
   static const struct {
      VmdbVmCfgFileType kind;
      const char *val;   // NULL: the host's settings
   } kLoads[] = {
      {VMDBVMCFG_FILE_PREFERENCES, USER_PREF_VAL},
      {VMDBVMCFG_FILE_SITE_CONFIG, NULL},
      {VMDBVMCFG_FILE_USER_CONFIG, USER_PREF_VAL},
      {VMDBVMCFG_FILE_HINTS, USER_HINTS_VAL},
   };
   VmdbResult res = VMDB_S_OK;
   for (const auto &load : kLoads) {
      char *text = NULL;
      res = load.val == NULL
            ? VmdbVmCfg_ReadHostSettings(state->ctx, state->rootPath, state->keyLocator, NULL,
                                         &text)
            : VmdbVmCfg_ReadDefault(state->ctx, load.val, state->keyLocator, NULL, load.kind,
                                    &text);
      // When the file layer gives a text, it also becomes the state's last error; otherwise only
      // the log hears of the failure, with the general text for the code.
      if (res < 0) {
         if (text != NULL) {
            VMHSSetLastError(state, "%s", text);
         }
         Warning(LGPFX "Cannot load the user's files: %s\n",
                 text != NULL ? text : Vmdb_GetErrorText(res));
      }
      free(text);
      if (res < 0) {
         break;
      }
   }
   // Success codes other than VMDB_S_OK are folded into it, so a caller gets either an error or
   // VMDB_S_OK.
   return res < 0 ? res : VMDB_S_OK;
}

/*
 * The request a change of a `new` node names, when it is an element of the
 * state's own "req/#" beside it (a peer's value is followed no further).
 */
bool
VMHSStateRequest(const VmdbTuple *t, char *req)
{
   char parent[VMDB_PATH_SIZE];
   char base[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   // Other actions and empty values are dropped without a log line. The parent path ends in a
   // slash, so a change of /user/prefState/new gives the base /user/prefState/req/.
   if (t->action != VMDB_ACTION_SET || t->value == NULL || t->value[0] == '\0' ||
       VmdbPath_GetParent(t->path, parent) < 0 ||
       VmdbPath_GetAbsPath(t->path, t->value, abs) < 0 ||
       Str_Snprintf(base, sizeof base, "%sreq/", parent) < 0) {
      return false;
   }
   // With that base, /user/prefState/req/#1/ passes and /user/hintsState/req/#1/ does not. The
   // second test is needed because a path can begin with the base and still climb out of it
   // through "..".
   if (strncmp(abs, base, strlen(base)) != 0 || strstr(abs, "/../") != NULL) {
      Log(LGPFX "ignoring request %s of %s\n", t->value, t->path);
      return false;
   }
   // The caller's buffer must hold VMDB_PATH_SIZE bytes, and it is filled only when the result is
   // true.
   Str_Strcpy(req, abs, VMDB_PATH_SIZE);
   return true;
}

/* Writes through `write`, reads back through `read` when that succeeded,
 * and ends the request with the outcome and the file layer's text. */
static void
VMHSServeRequest(VMHSState *state, const char *req,
                 VmdbResult (*write)(VMHSState *, VmdbCtx *, const char *, char **),
                 VmdbResult (*read)(VMHSState *, VmdbCtx *, const char *, char **),
                 const char *which)
{
   VmdbCtx *ctx = NULL;
   char *text = NULL;
   VmdbResult res = VMHSAllocCtx(state, &ctx);
   if (res >= 0) {
      res = write(state, ctx, which, &text);
   }
   if (res >= 0) {
      // Only the read is in the transaction: its values reach the tree together, or not at all
      // when it fails. The file written before is not undone by that.
      res = Vmdb_BeginTransaction(ctx);
      if (res >= 0) {
         res = read(state, ctx, which, &text);
         VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
         // An error from the read wins over one from ending the transaction, as it is the cause.
         res = res < 0 ? res : end;
      }
   }
   if (res < 0) {
      Warning(LGPFX "Request %s failed: %s\n", req,
              text != NULL ? text : Vmdb_GetErrorText(res));
   }
   // The status is set after the transaction has ended, so whoever waits for it finds the values
   // read back already in the tree.
   if (ctx != NULL) {
      VMHSSetReqStatus(ctx, req, res, text != NULL ? text : Vmdb_GetErrorText(res));
      Vmdb_FreeCtx(ctx);
   }
   free(text);
}

/* ---------------------------------------------------------------------
 * Preferences and hints ("/user/").
 */

static bool
IsHints(const char *which)
{
   return strstr(which, "/hintsState/") != NULL;
}

// `which` is the path of the changed `new` node: /user/hintsState/new selects the hints, any other
// path the preferences. Hints are written without a key locator.
static VmdbResult
WriteUserState(VMHSState *state, VmdbCtx *ctx, const char *which, char **text)
{
   if (IsHints(which)) {
      return VmdbVmCfg_UpdateDefault(ctx, USER_HINTS_VAL, NULL, NULL, VMDBVMCFG_FILE_HINTS,
                                     text);
   }
   return VmdbVmCfg_Update(ctx, USER_PREF_VAL, state->keyLocator, NULL,
                           VMDBVMCFG_FILE_PREFERENCES, NULL, text);
}

// Has to choose by the same test as the write, or the file read back would not be the one just
// written.
static VmdbResult
ReadUserState(VMHSState *state, VmdbCtx *ctx, const char *which, char **text)
{
   if (IsHints(which)) {
      return VmdbVmCfg_ReadDefault(ctx, USER_HINTS_VAL, NULL, NULL, VMDBVMCFG_FILE_HINTS, text);
   }
   return VmdbVmCfg_Read(ctx, USER_PREF_VAL, state->keyLocator, NULL,
                         VMDBVMCFG_FILE_PREFERENCES, NULL, text);
}

// Serves both user nodes. A change that is no request is skipped and the walk goes on, so one
// batch can carry several requests.
static void
VMHSCbUserStateNew(VmdbCtx *, void *data, VmdbTuple *changes)
{
   VMHSState *state = (VMHSState *)data;
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      char req[VMDB_PATH_SIZE];
      if (VMHSStateRequest(t, req)) {
         VMHSServeRequest(state, req, WriteUserState, ReadUserState, t->path);
      }
   }
}

/* ---------------------------------------------------------------------
 * Host settings ("settingsState" under the root path).
 */

static VmdbResult
WriteSettings(VMHSState *state, VmdbCtx *ctx, const char *, char **text)
{
   return VmdbVmCfg_UpdateHostSettings(ctx, state->rootPath, state->keyLocator, NULL, text);
}

static VmdbResult
ReadSettings(VMHSState *state, VmdbCtx *ctx, const char *, char **text)
{
   return VmdbVmCfg_ReadHostSettings(ctx, state->rootPath, state->keyLocator, NULL, text);
}

static void
VMHSCbSettingsStateNew(VmdbCtx *, void *data, VmdbTuple *changes)
{
   VMHSState *state = (VMHSState *)data;
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      char req[VMDB_PATH_SIZE];
      if (VMHSStateRequest(t, req)) {
         VMHSServeRequest(state, req, WriteSettings, ReadSettings, t->path);
      }
   }
}

VmdbResult
VMHSRegisterStateCallbacks(VMHSState *state)
{
   const uint32_t flags = VMDB_CB_CHANGES | VMDB_CB_HOLDABLE;
   char path[VMDB_PATH_SIZE];
   // The callback records are part of the state and are registered by address, so the state must
   // outlive the registrations. They are filled in first, so that no callback can meet an empty
   // record.
   state->settingsCb.fn = VMHSCbSettingsStateNew;
   state->settingsCb.data = state;
   state->userStateCb.fn = VMHSCbUserStateNew;
   state->userStateCb.data = state;
   VmdbResult res = Str_Snprintf(path, sizeof path, "%ssettingsState/new", state->rootPath) < 0
                    ? VMDB_E_INVALID_PATH : VMDB_S_OK;
   if (res >= 0) {
      res = Vmdb_RegisterCallback(state->ctx, path, flags, (uintptr_t)&state->settingsCb);
   }
   if (res >= 0) {
      res = Vmdb_RegisterCallback(state->ctx, "/user/prefState/new", flags,
                                  (uintptr_t)&state->userStateCb);
   }
   // Preferences and hints share one record; the changed path tells them apart later.
   if (res >= 0) {
      res = Vmdb_RegisterCallback(state->ctx, "/user/hintsState/new", flags,
                                  (uintptr_t)&state->userStateCb);
   }
   return res;
}
