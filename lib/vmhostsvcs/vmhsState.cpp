/*
 * vmhsState.cpp --
 *
 *    Starting and stopping an instance of the host services, its schema,
 *    its last error text and the small accessors of its state.
 *
 *    Steps of the start that rest on parts not in this build yet (host
 *    setup and information, devices, limits, the security policy, loading
 *    preferences, keys) are left out; the start succeeds without them.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "file.h"
#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "undopoint.h"
#include "util.h"
#include "undopoint.h"
#include "vmdbSchemaInstall.h"
#include "vmdbSecure.h"
#include "vmdbVmCfg.h"
#include "vmhsDev.h"
#include "vmhsHostInfo.h"
#include "vmhsHostCmds.h"
#include "vmhsInt.h"
#include "vmhsKeyLocator.h"

/* The capabilities this host grants a console, set once the schema stands. */
static const char *const kRemoteCaps[] = {
   "editSettings", "newVM", "snapshot", "remoteCDROM", "defaultCDROMRaw", "deleteVM",
};

/* ---------------------------------------------------------------------
 * Last error.
 */

void
VMHSSetLastError(VMHSState *state, const char *fmt, ...)
{
   // The old text is freed before the new one is formatted, so no argument may point into
   // state->lastError. A NULL fmt stops after the free, which is how VMHSClearLastError works.
   if (state == NULL) {
      return;
   }
   free(state->lastError);
   state->lastError = NULL;
   if (fmt == NULL) {
      return;
   }
   char buf[VMHS_ERROR_SIZE];
   va_list args;
   va_start(args, fmt);
   Str_Vsnprintf(buf, sizeof buf, fmt, args);
   va_end(args);
   state->lastError = UTIL_STRDUP(buf);
}

void
VMHSClearLastError(VMHSState *state)
{
   VMHSSetLastError(state, NULL);
}

const char *
VMHS_GetLastError(VMHSState *state)
{
   // The returned text still belongs to the state: the next VMHSSetLastError or the teardown frees
   // it, so a caller that keeps it must copy it.
   return state != NULL ? state->lastError : NULL;
}

/* ---------------------------------------------------------------------
 * Accessors.
 */

VmdbResult
VMHS_GetRootPath(VMHSState *state, char *buf)
{
   // buf must hold VMDB_PATH_SIZE bytes. It is emptied first, so a caller that ignores the error
   // result still finds a valid string.
   if (buf != NULL) {
      buf[0] = '\0';
   }
   if (state == NULL || state->rootPath == NULL || buf == NULL) {
      return VMDB_E_POINTER;
   }
   Str_Strcpy(buf, state->rootPath, VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

char *
VMHS_GetHostId(VMHSState *state)
{
   // Hands out a copy that the caller frees, or NULL when there is no state or no host id yet.
   return state != NULL && state->hostId != NULL ? UTIL_STRDUP(state->hostId) : NULL;
}

VMHSCmdRegistry *
VMHSGetCmdRegistry(VMHSState *state)
{
   return state != NULL ? state->cmds : NULL;
}

// Replaces the stored argument list with a deep copy of args, so the caller may free its own
// strings afterwards. NULL or an empty list just clears it; VMHSStateTearDown uses that to free
// the list.
VmdbResult
VMHS_SetRukArgs(VMHSState *state, const char *const *args)
{
   if (state == NULL) {
      return VMDB_E_POINTER;
   }
   // The old list goes before args is looked at. Therefore args must not be the state's own list,
   // and a call refused for too many arguments still leaves the list empty.
   if (state->rukArgs != NULL) {
      for (char **a = state->rukArgs; *a != NULL; a++) {
         free(*a);
      }
      free(state->rukArgs);
      state->rukArgs = NULL;
   }
   if (args == NULL) {
      return VMDB_S_OK;
   }
   size_t n = 0;
   while (args[n] != NULL) {
      n++;
   }
   if (n == 0) {
      return VMDB_S_OK;
   }
   if (n > VMHS_MAX_RUK_ARGS) {
      return VMDB_E_INVALID_ARG;
   }
   // The extra zeroed slot is the closing NULL that the freeing loop above stops at: three
   // arguments take four slots.
   state->rukArgs = (char **)Util_SafeCalloc(n + 1, sizeof *state->rukArgs);
   for (size_t i = 0; i < n; i++) {
      state->rukArgs[i] = UTIL_STRDUP(args[i]);
   }
   return VMDB_S_OK;
}

VmdbResult
VMHS_SetLocale(VMHSState *state, const char *locale)
{
   if (state == NULL || locale == NULL) {
      return VMDB_E_POINTER;
   }
   // The state is only checked for NULL here; nothing in it changes.
   return Msg_SetLocale(locale, "tamric") ? VMDB_S_OK : VMDB_E_FAIL;
}

/* ---------------------------------------------------------------------
 * Schema.
 */

VmdbResult
VMHS_InstallSchema(VmdbDb *db, const char *rootPath, uint32_t flags)
{
   /* The declarations know one starting point, the database's root. */
   if (db == NULL || rootPath == NULL || strcmp(rootPath, "/") != 0) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbSchemaInstallOptions options = {};
   // A daemon instance installs the schema with projects disabled; other flags have no effect on
   // the schema.
   options.projectsDisabled = (flags & VMHS_DAEMON) != 0;
   return VmdbSchemaDecl_InstallAll(db, &options);
}

/* ---------------------------------------------------------------------
 * Contexts.
 */

/* The instance's context calls each registered function with its data. */
static void
VMHSStateCallback(uintptr_t data, uintptr_t regData, VmdbTuple *changes)
{
   // data is the state that VMHS_InitEx stored under VMDB_P_CALLBACK_CTX, while regData belongs to
   // the single registration. Functions therefore run with the instance's own context, whichever
   // registration fired.
   VMHSState *state = (VMHSState *)data;
   VMHSCallback *cb = (VMHSCallback *)regData;
   if (cb != NULL && cb->fn != NULL) {
      cb->fn(state->ctx, cb->data, changes);
   }
}

// Opens a further context on the instance's database, so state->ctx must already exist. It starts
// at basePath, not at rootPath where the instance's own context ends up after the start. If the
// path cannot be set, the new context is freed and *ctx becomes NULL.
VmdbResult
VMHSAllocCtx(VMHSState *state, VmdbCtx **ctx)
{
   VmdbDb *db = Vmdb_GetDb(state->ctx);
   VmdbResult res = Vmdb_AllocCtx(db, ctx);
   if (res >= 0 && state->basePath != NULL) {
      res = Vmdb_SetCurrentPath(*ctx, state->basePath);
   }
   if (res < 0 && *ctx != NULL) {
      Vmdb_FreeCtx(*ctx);
      *ctx = NULL;
   }
   return res;
}

/* ---------------------------------------------------------------------
 * Start.
 */

/* The user's default directory for new machines (single-user only here). */
static void
VMHSPrepareDefaultVMDir(VMHSState *state)
{
   if (!(state->flags & VMHS_SINGLE_USER)) {
      return;   // the host's setting follows with the host setup
   }
   VmdbCtx *ctx = state->ctx;
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   VmdbResult res = Vmdb_SetCurrentPath(ctx, state->userPath);
   if (res >= 0) {
      // This path is relative, so it resolves below userPath set just before; the "defaultVMPath"
      // names further down depend on it in turn.
      res = Vmdb_SetCurrentPath(ctx, "prefState/val/vaze/");
   }
   char kind[VMDB_PATH_SIZE] = "";
   // Only a user's explicit choice of "path" is kept, and its directory is created if needed. Any
   // other value, or one that cannot be read, leads to the branch that writes the default anew.
   if (res >= 0 && Vmdb_Get(ctx, "defaultVMPath", kind, sizeof kind) >= 0 &&
       strcmp(kind, "path") == 0) {
      char *dir = NULL;
      if (Vmdb_AllocGet(ctx, NULL, "defaultVMPath/path", &dir) >= 0 && dir != NULL &&
          dir[0] != '\0') {
         Util_MakeSureDirExists(dir, 0755);
      }
      free(dir);
   } else if (res >= 0) {
      const char *home = getenv("HOME");
      char dir[VMDB_PATH_SIZE] = "/";
      // With HOME set to /home/a the default becomes /home/a/tamric. Without HOME, or when the
      // result does not fit, it falls back to "/".
      if (home != NULL && Str_Snprintf(dir, sizeof dir, "%s/tamric", home) >= 0) {
         Util_MakeSureDirExists(dir, 0755);
      } else {
         Str_Strcpy(dir, "/", sizeof dir);
      }
      bool own = false;
      res = VMHSBeginOwn(ctx, &own);
      if (res >= 0) {
         res = Vmdb_Set(ctx, "defaultVMPath", "default");
         if (res >= 0) {
            res = Vmdb_Set(ctx, "defaultVMPath/default", dir);
         }
         res = VMHSEndOwn(ctx, own, res);
      }
   }
   // A failure here is only logged. The function returns nothing, so the start of the instance
   // goes on without a default directory.
   if (res < 0) {
      Warning(LGPFX "Cannot set the default VM directory: %s\n", Vmdb_GetErrorText(res));
   }
   Vmdb_SetCurrentPath(ctx, saved);
}

/* The host's root, the capabilities it grants and the single-user mark. */
static VmdbResult
VMHSPublishHost(VMHSState *state)
{
   VmdbCtx *ctx = state->ctx;
   bool own = false;
   VmdbResult res = VMHSBeginOwn(ctx, &own);
   // Nothing was begun, so this leaves without VMHSEndOwn; every later failure has to pass through
   // it.
   if (res < 0) {
      return res;
   }
   if (state->rootPath != NULL) {
      char path[VMDB_PATH_SIZE];
      for (const char *cap : kRemoteCaps) {
         // The root path must end with a slash: "/a/" gives "/a/remoteCaps/newVM". After a first
         // failure the remaining capabilities are skipped and res keeps that error.
         if (res >= 0 && Str_Snprintf(path, sizeof path, "%sremoteCaps/%s", state->rootPath,
                                      cap) < 0) {
            res = VMDB_E_INVALID_PATH;
         }
         if (res >= 0) {
            res = Vmdb_SetBool(ctx, path, true);
         }
      }
   }
   if (res >= 0) {
      res = Vmdb_SetBool(ctx, "/appdata/Tamric/VMHS/singleUser",
                         (state->flags & VMHS_SINGLE_USER) != 0);
   }
   return VMHSEndOwn(ctx, own, res);
}

// Builds an instance in a fixed chain: schema, context, host setup, tables, commands, callbacks,
// then the published data. Each step runs only while res is not negative. On failure everything
// built so far is torn down, *stateOut stays NULL, and errorText may receive a text that the
// caller frees. A daemon skips the steps that serve a local user or the host's devices.
VmdbResult
VMHS_InitEx(VmdbDb *db, VmdbPoll *poll, VMHSLaunchFn launch, const char *basePath,
            uint32_t flags, VMHSState **stateOut, char **errorText)
{
   if (errorText != NULL) {
      *errorText = NULL;
   }
   if (stateOut == NULL) {
      return VMDB_E_POINTER;
   }
   *stateOut = NULL;
   if (db == NULL || poll == NULL) {
      return VMDB_E_POINTER;
   }

   VMHSState *state = new VMHSState();
   // This is the instance's own reference, which VMHSStateTearDown drops. From here on a failed
   // start must go through the teardown and not delete the state directly.
   state->refs = 1;
   state->removalFd = -1;
   state->basePath = UTIL_STRDUP(basePath != NULL ? basePath : "/");
   state->poll = poll;
   // Paired with the VmdbPoll_Release in VMHSStateTearDown, so the poll object outlives the
   // registration made on it.
   VmdbPoll_AddRef(poll);
   state->flags = flags;
   state->workerLimit = VMHS_MAX_WORKERS;
   state->workerCount = 0;
   /* Undo points are read and written in their own files, not this process's configuration. */
   Undopoint_SetHostMode(true);

   /* The instance's own files (preferences, site settings) unlock through
    * this state; machines keep one each. */
   VmdbResult res = VMHSKeyStateCreate(NULL, &state->keyLocator);
   if (res < 0) {
      VMHSStateTearDown(state);
      return res;
   }
   // A missing preferences directory only earns a warning; the start continues without it.
   if (!(flags & VMHS_DAEMON)) {
      char *dir = Util_ExpandString("~/.tamric");
      if (dir == NULL || !Util_MakeSureDirExists(dir, 0755)) {
         Warning("Cannot create or access directory \"%s\". It is needed to store user "
                 "preferences and other information.\n",
                 dir != NULL ? dir : "~/.tamric");
      }
      free(dir);
   }
   // The schema has to stand before the context is opened and anything is written through it.
   res = VMHS_InstallSchema(db, "/", flags);
   if (res >= 0) {
      state->userPath = UTIL_STRDUP("/user/");
      state->appDataPath = UTIL_STRDUP("/appdata/");
      res = Vmdb_AllocCtx(db, &state->ctx);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(state->ctx, state->basePath);
   }
   if (res >= 0) {
      // The function and its data are set before Vmdb_PollRegister, so a callback delivered by the
      // poll loop finds both in place.
      res = Vmdb_SetCtxParam(state->ctx, VMDB_P_CALLBACK_FN,
                             (uintptr_t)(VmdbCallbackFn)VMHSStateCallback);
   }
   if (res >= 0) {
      res = Vmdb_SetCtxParam(state->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)state);
   }
   if (res >= 0) {
      res = Vmdb_SetCtxParam(state->ctx, VMDB_P_IGNORE_OWN, 1);
   }
   if (res >= 0) {
      res = Vmdb_PollRegister(state->ctx, poll);
   }
   // Without a launch function from the caller, machines are started through VMHSLaunchVM.
   state->launchFn = launch != NULL ? launch : VMHSLaunchVM;
   if (res >= 0) {
      res = VMHSHostSetup(state);
   }
   if (res >= 0) {
      // From here relative paths start at the host's root instead of basePath. The host setup has
      // to come first, since rootPath is not set by the steps above.
      res = Vmdb_SetCurrentPath(state->ctx, state->rootPath);
   }
   if (res >= 0 && !(flags & VMHS_DAEMON)) {
      VMHSPrepareDefaultVMDir(state);
   }
   if (res >= 0) {
      res = VMHSTablesInit(state);
   }
   if (res >= 0) {
      res = VMHSCmd_Init(state->ctx, state, &state->cmds);
   }
   if (res >= 0) {
      res = VMHSCb_RegisterCallbacks(state);
   }
   if (res >= 0 && !(flags & VMHS_DAEMON) && state->rootPath != NULL) {
      res = VMHSUtilFile_RegisterCallbacks(state);
   }
   if (res >= 0) {
      res = VMHSPublishHost(state);
   }
   if (res >= 0 && !(state->flags & VMHS_DAEMON)) {
      VmdbResult policy = VMHSInitSecPolicy(state);
      // Only an error of the policy replaces res; a success code of any kind leaves it as it was.
      res = policy < 0 ? policy : res;
   }
   if (res >= 0 && !(state->flags & VMHS_DAEMON)) {
      res = VmhsHostInfoPublish(state);
   }
   if (res >= 0 && !(state->flags & VMHS_DAEMON)) {
      // The result is not checked, so a NULL handle does not fail the start; VMHSStateTearDown
      // tests for it before unregistering.
      state->hostDevCallbacks = VmhsHostDev_RegisterHotPlug(state->ctx, state->rootPath);
   }
   if (res >= 0 && !(state->flags & VMHS_DAEMON)) {
      res = VMHSLoadUserFiles(state);
   }
   if (res >= 0) {
      res = VmdbCmdMod_Attach(state->ctx, poll, &state->cmdMod);
      if (res == VMDB_E_EXISTS) {
         res = VMDB_S_OK;   // the database already serves its queries
      }
   }
   if (res < 0) {
      Warning(LGPFX "Cannot start the host services: %s\n", Vmdb_GetErrorText(res));
      // The text is copied before the teardown, which frees lastError. Only VMDB_E_MESSAGE says
      // that such a text explains the failure; for other codes errorText stays NULL.
      if (res == VMDB_E_MESSAGE && errorText != NULL && state->lastError != NULL) {
         *errorText = UTIL_STRDUP(state->lastError);
      }
      VMHSStateTearDown(state);
      return res;
   }
   *stateOut = state;
   return VMDB_S_OK;
}

VmdbResult
VMHS_Init(VmdbDb *db, VmdbPoll *poll, VMHSLaunchFn launch, uint32_t flags, VMHSState **state)
{
   // Starts at base path "/" and gives up the error text, so a failure is told by the result code
   // alone.
   return VMHS_InitEx(db, poll, launch, NULL, flags, state, NULL);
}

/* ---------------------------------------------------------------------
 * Stop.
 */

void
VMHS_Exit(VMHSState *state)
{
   // Asks the instance to stop and waits for its workers. The machines are marked first, then
   // exiting is set, and only then is the removal woken, so that it finds both already in place.
   if (state == NULL) {
      return;
   }
   VMHSMarkAllForRemoval(state);
   {
      // The braces release the lock before the wait below. Holding it there would block a worker
      // that needs workerLock to finish.
      std::lock_guard<std::mutex> guard(state->workerLock);
      state->exiting = true;   // from now on no worker starts
   }
   VMHSWakeRemoval(state);
   VMHSWorkerWaitAll(state);
}

void
VMHSStateAddRef(VMHSState *state)
{
   state->refs.fetch_add(1);
}

void
VMHSStateRelease(VMHSState *state)
{
   // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
   // With a worker still around the teardown sees 2 and deletes nothing; the worker then sees 1
   // and deletes the state.
   if (state->refs.fetch_sub(1) == 1) {
      delete state;
   }
}

/*
 * Frees everything the instance built (on the poll loop, or in a failed
 * start) and drops the instance's own reference; a worker still leaving
 * keeps the record itself until it drops its own.
 */
void
VMHSStateTearDown(VMHSState *state)
{
   if (state->hostDevCallbacks != NULL) {
      VmhsHostDev_UnregisterHotPlug(state->hostDevCallbacks);
      state->hostDevCallbacks = NULL;
   }
   // The database is reached through the context, so this must run before the context is freed.
   // The policy is cleared there only if it is still this instance's, so that one installed by
   // someone else stays.
   if (state->secPolicy != NULL) {
      VmdbSecPolicy_PollUnregister(state->secPolicy);
      VmdbDb *db = state->ctx != NULL ? Vmdb_GetDb(state->ctx) : NULL;
      if (db != NULL && VmdbDb_GetSecPolicy(db) == state->secPolicy) {
         VmdbDb_ClearSecPolicy(db);
      }
      state->secPolicy = NULL;
   }
   VmdbCmdMod_Detach(state->cmdMod);
   state->cmdMod = NULL;
   VMHSRukChildrenForget(state);
   VMHS_SetRukArgs(state, NULL);
   VMHSCmd_Free(state->cmds);
   state->cmds = NULL;
   VMHSTablesDestroy(state);
   // The context leaves the poll loop before it is freed, and the poll object is released only
   // after that.
   if (state->ctx != NULL) {
      Vmdb_PollUnregister(state->ctx);
      Vmdb_FreeCtx(state->ctx);
      state->ctx = NULL;
   }
   VmdbPoll_Release(state->poll);
   state->poll = NULL;
   free(state->hostId);
   free(state->rootPath);
   free(state->userPath);
   free(state->appDataPath);
   free(state->basePath);
   free(state->lastError);
   if (state->keyLocator != NULL) {
      KeyLocator_DestroyState(state->keyLocator);
      state->keyLocator = NULL;
   }
   // A worker that still holds a reference then sees NULL here and not a freed pointer.
   state->hostId = state->rootPath = state->userPath = NULL;
   state->appDataPath = state->basePath = state->lastError = NULL;
   // Has to be the last statement, since it may delete the state.
   VMHSStateRelease(state);
}

/* ---------------------------------------------------------------------
 * Machines that later parts manage.
 */

void
VMHS_SetCmdGuard(VMHSState *state, VMHSCmdGuardFn fn, void *data)
{
   // The data pointer is stored as given, so it must stay valid for as long as the guard is set.
   state->cmdGuard = fn;
   state->cmdGuardData = data;
}

// Finds the root path of the machine with this configuration file; vmRoot is emptied first.
// Without a state the result is VMDB_S_FALSE, which is no error although vmRoot is empty, so
// callers must not test for a negative result alone.
VmdbResult
VMHS_GetVMKey(VMHSState *state, const char *cfgPath, char *vmRoot)
{
   if (vmRoot != NULL) {
      vmRoot[0] = '\0';
   }
   if (cfgPath == NULL || vmRoot == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   if (state == NULL) {
      return VMDB_S_FALSE;
   }
   // The path is made absolute first, because the root is derived from it and a relative spelling
   // depends on the working directory.
   char *abs = File_FullPath(cfgPath);
   if (abs == NULL) {
      return VMDB_E_MEMORY;
   }
   VmdbResult res = VmdbVmCfg_GetVMRoot(abs, state->hostId, vmRoot);
   free(abs);
   return res;
}

VmdbResult
VMHS_IsVMCfgLocked(VMHSState *state, const char *vmRoot, bool *locked)
{
   if (locked != NULL) {
      *locked = false;
   }
   if (state == NULL || vmRoot == NULL || locked == NULL) {
      return VMDB_E_POINTER;
   }
   char path[VMDB_PATH_SIZE];
   char status[64] = "";
   if (Str_Snprintf(path, sizeof path, "%scfgStatus", vmRoot) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   VmdbResult res = Vmdb_Get(state->ctx, path, status, sizeof status);
   *locked = res >= 0 && strcmp(status, "locked") == 0;
   // Other success codes are folded into VMDB_S_OK. On an error *locked is false, which then means
   // "unknown", so the result has to be checked first.
   return res < 0 ? res : VMDB_S_OK;
}

// Returns 1 for powered on, 2 for suspended and 0 for anything else. A state that cannot be read
// also gives 0, so 0 does not prove that the machine is off.
int
VMHSGetExecState(VmdbCtx *ctx, const char *vmRoot)
{
   char path[VMDB_PATH_SIZE];
   char value[32] = "";
   if (Str_Snprintf(path, sizeof path, "%sruk/execState/val", vmRoot) < 0 ||
       Vmdb_Get(ctx, path, value, sizeof value) < 0) {
      return 0;
   }
   if (strcmp(value, "poweredOn") == 0) {
      return 1;
   }
   return strcmp(value, "suspended") == 0 ? 2 : 0;
}
