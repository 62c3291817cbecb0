/*
 * vmhsProj.cpp --
 *
 *    A managed project in the tree: the project file mirrored key by key
 *    into "projState/val", its companion files (application preferences,
 *    application policy, host settings, one policy file per managed
 *    machine) into their states below it, and the requests that write
 *    them back.  Companion names are relative to the project file's
 *    directory.  Directory-service credentials stay in the tree: they are
 *    left out of every file.
 */

#include <stdlib.h>
#include <string.h>

#include <string>

#include "crypto.h"
#include "file.h"
#include "msg.h"
#include "panic.h"
#include "str.h"
#include "util.h"
#include "vmdbCb.h"
#include "vmdbPath.h"
#include "vmdbVmCfg.h"
#include "vmhsHostCmds.h"
#include "vmhsInt.h"

// Loads a managed project into the tree and serves the requests that change it. Loading runs in
// one transaction, first the project file and then the companion files it names; the modification
// time and the `present` flag follow after the commit. Registration goes through a table that
// pairs each `new` node with a handler. One callback dispatches by that table, gives the handler a
// cloned context and reports the outcome on the request. Handlers that write do the file first,
// then read it back into the project's state and renew the modification time.
#define LOAD_APP_POLICY_FAIL \
   MSG_MAGIC "msg.vmhsproj.loadAppPolicyFail)Could not load application policy file %s.\n"
#define LOAD_VM_POLICY_FAIL \
   MSG_MAGIC "msg.vmhsproj.loadVmPolicyFail)Could not load virtual machine policy file %s.\n"
#define INVALID_POLICY_FILE MSG_MAGIC "msg.vmhsproj.invalidPolicyFile)Invalid policy file"
#define INVALID_PREF_FILE MSG_MAGIC "msg.vmhsproj.invalidPrefFile)Invalid preferences file"
#define MVM_POLICY_NOT_WRITTEN                                                   \
   MSG_MAGIC "msg.vmhsproj.mvmPolicyNotWritten)A managed virtual machine's policy cannot be " \
             "changed here; nothing was written"
#define POLICY_WRITE_FAILED MSG_MAGIC "msg.vmhsproj.policyWriteFailed)Could not write policy file"

/* Below "projState/val": what the project file itself never holds. */
const char *const kVMHSProjExcluded[] = {
   "app/policyState/",           "app/prefState/",
   "host/settingsState/",        "mvm/#/policyState/",
   "activeDirectory/username/",  "activeDirectory/password/",
   "mvm/#/ldapDirty/",           NULL,
};

/* "<projRoot><rel>" into `out`. */
static VmdbResult
ProjPath(const VMHSProj *proj, const char *rel, char *out)
{
   // No separator is added, so the project's root has to end in a slash and `rel` must not begin
   // with one. A path that does not fit is an error and is not cut short.
   return Str_Snprintf(out, VMDB_PATH_SIZE, "%s%s", proj->projRoot, rel) < 0
          ? VMDB_E_INVALID_PATH : VMDB_S_OK;
}

/* The companion file named at `node`, next to the project file; NULL when
 * the name is empty (it is then set to `fallback`, when given). */
static char *
Companion(VmdbCtx *ctx, const VMHSProj *proj, const char *node, const char *fallback,
          VmdbResult *res)
{
   // `res` is touched only when the name is empty and a fallback is given. The fallback is then
   // just recorded in the tree: the result is still NULL, so the caller reads no file for it. A
   // path that is returned belongs to the caller.
   char *name = VMHSCmdArg(ctx, node);
   if (name == NULL) {
      if (fallback != NULL) {
         *res = Vmdb_Set(ctx, node, fallback);
      }
      return NULL;
   }
   char *path = Util_DeriveFileName(proj->projPath, name, NULL);
   free(name);
   return path;
}

// The project has one `lastModified` node, whichever file is passed, so the latest call decides
// its value. When the file's time cannot be had, the node keeps its old value and the result is
// still success.
static VmdbResult
SetModTime(VmdbCtx *ctx, const VMHSProj *proj, const char *file)
{
   char node[VMDB_PATH_SIZE];
   char *when = File_GetModTimeString(file);
   VmdbResult res = VMDB_S_OK;
   if (when != NULL && ProjPath(proj, "lastModified", node) >= 0) {
      res = Vmdb_Set(ctx, node, when);
   }
   free(when);
   return res;
}

/* A policy file read key by key into `val`; 1 when it does not exist. */
static VmdbResult
ReadPolicy(VmdbCtx *ctx, const char *val, const char *file)
{
   // VMDB_S_FALSE is not negative, so a caller that wants to notice a missing file must compare
   // for it; a test for errors alone takes it for success.
   if (!File_Exists(file)) {
      return VMDB_S_FALSE;
   }
   return VmdbVmCfgUtil_ReadFile(ctx, val, file, NULL, NULL, true);
}

/* The companion files of the project value at the current path. */
static VmdbResult
LoadCompanions(VmdbCtx *ctx, VMHSProj *proj, char **errText)
{
   // Node names here are relative, so the context's current path must already be the project
   // value. The companions differ in weight: unreadable preferences are only logged, a missing
   // policy file is logged and passed over, but a policy file that exists and cannot be read ends
   // the load with a message.
   VmdbResult res = VMDB_S_OK;
   char *prefs = Companion(ctx, proj, "app/prefFile", "preferences.ini", &res);
   if (res >= 0 && prefs != NULL) {
      char *text = NULL;
      if (VmdbVmCfg_Read(ctx, "app/prefState/val", NULL, NULL, VMDBVMCFG_FILE_PREFERENCES,
                         prefs, &text) < 0) {
         Warning("VMHSPROJLoadConfig: Could not load application preferences file %s.\n",
                 prefs);
      }
      free(text);
   }
   free(prefs);

   char *policy = res >= 0 ? Companion(ctx, proj, "app/policyFile", "app.rkpl", &res) : NULL;
   if (res >= 0 && policy != NULL) {
      VmdbResult read = ReadPolicy(ctx, "app/policyState/val", policy);
      if (read == VMDB_S_FALSE) {
         Log("VMHSPROJLoadConfig: App policy file not found %s\n", policy);
      } else if (read < 0) {
         *errText = Msg_Format(LOAD_APP_POLICY_FAIL, policy);
         res = VMDB_E_MESSAGE;
      }
   }
   free(policy);

   char *settings = res >= 0 ? Companion(ctx, proj, "host/settingsFile", "config.ini", &res)
                             : NULL;
   if (res >= 0 && settings != NULL) {
      char *text = NULL;
      /* A named file that is missing is made with the defaults (read from
       * no file first): it is the project's own, with no host generation
       * to be stale against. */
      bool missing = !File_Exists(settings);
      // Whether the file exists is found out before this, because the update further down creates
      // it.
      res = VmdbVmCfg_Read(ctx, "host/settingsState/val", NULL, NULL,
                           VMDBVMCFG_FILE_SITE_CONFIG, settings, &text);
      if (res >= 0 && missing) {
         // Set after the read, so that the read cannot replace it, and before the update, so that
         // the new file contains it.
         res = Vmdb_Set(ctx, "host/settingsState/val/allVMMemoryLimit", "useDefault");
      }
      if (res >= 0 && missing) {
         res = VmdbVmCfg_Update(ctx, "host/settingsState/val", NULL, NULL,
                                VMDBVMCFG_FILE_SITE_CONFIG, settings, &text);
      }
      if (res == VMDB_E_MESSAGE && text != NULL) {
         *errText = text;
         // The text now belongs to the caller through `errText`; clearing the pointer keeps the
         // free below from releasing it.
         text = NULL;
      }
      free(text);
   }
   free(settings);

   char elem[VMDB_PATH_SIZE];
   // Counts only the machines that have no policy file name. The first of them gets "vmPolicy
   // 1.rkpl" and the second "vmPolicy 2.rkpl", while a machine with a name in between does not
   // advance the number.
   int named = 1;
   VmdbResult walk = res >= 0 ? Vmdb_GetFirstChild(ctx, "mvm/", elem) : VMDB_S_FALSE;
   // `res` is part of the condition, so an error on one machine ends the walk, even after a
   // `continue`. `elem` is both the place to go on from and the result, so the body must leave it
   // unchanged.
   for (; res >= 0 && walk == VMDB_S_OK; walk = Vmdb_GetNextSibling(ctx, elem, elem)) {
      char node[VMDB_PATH_SIZE];
      bool present = false;
      size_t len = strlen(elem);
      if (len >= 2 && strcmp(elem + len - 2, "#/") == 0) {
         continue;   // the array's pattern
      }
      // A machine whose `present` is missing, unreadable or false is passed over and gets no file
      // name either.
      if (Str_Snprintf(node, sizeof node, "%spresent", elem) < 0 ||
          Vmdb_GetBool(ctx, node, &present) < 0 || !present) {
         continue;
      }
      Str_Snprintf(node, sizeof node, "%spolicyFile", elem);
      char *name = VMHSCmdArg(ctx, node);
      if (name == NULL) {
         char fallback[64];
         Str_Snprintf(fallback, sizeof fallback, "vmPolicy %d.rkpl", named++);
         res = Vmdb_Set(ctx, node, fallback);
         continue;
      }
      char *file = Util_DeriveFileName(proj->projPath, name, NULL);
      free(name);
      Str_Snprintf(node, sizeof node, "%spolicyState/val", elem);
      // When no path could be made there is no file to look for; the error code sends this case to
      // the message below, with an empty name in it.
      VmdbResult read = file != NULL ? ReadPolicy(ctx, node, file) : VMDB_E_INVALID_ARG;
      if (read == VMDB_S_FALSE) {
         Log("VMHSPROJLoadConfig: VM policy file not found %s\n", file);
      } else if (read < 0) {
         *errText = Msg_Format(LOAD_VM_POLICY_FAIL, file != NULL ? file : "");
         res = VMDB_E_MESSAGE;
      }
      free(file);
   }
   return res;
}

// On failure `errText` may hold a message, which the caller then has to free; it stays NULL when
// only the result code describes the error.
VmdbResult
VMHSPROJLoadProj(VMHSProj *proj, char **errText)
{
   *errText = NULL;
   VmdbCtx *ctx = NULL;
   char node[VMDB_PATH_SIZE];
   VmdbResult res = VMHSAllocCtx(proj->state, &ctx);
   if (res >= 0) {
      res = Vmdb_BeginTransaction(ctx);
   }
   if (res >= 0) {
      // The names `host` and `projPath` below are relative to this path.
      res = Vmdb_SetCurrentPath(ctx, proj->projRoot);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "host", proj->state->rootPath);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "projPath", proj->projPath);
   }
   if (res >= 0 && ProjPath(proj, "projState/val/", node) >= 0) {
      res = VmdbVmCfgUtil_ReadFile(ctx, node, proj->projPath, NULL, NULL, true);
   }
   if (res >= 0) {
      // The resource directory is made beside the project file. It is made on disk, so dropping
      // the transaction later does not remove it.
      char *dir = Util_DeriveFileName(proj->projPath, "Project Resources", NULL);
      res = dir != NULL ? VMHSUtilFileMakeDirs(dir) : VMDB_E_INVALID_ARG;
      free(dir);
   }
   if (res >= 0) {
      // `node` still holds the path of the project value from the read above and must not be
      // reused in between. The companions are looked up relative to it.
      res = Vmdb_SetCurrentPath(ctx, node);
   }
   if (res >= 0) {
      res = LoadCompanions(ctx, proj, errText);
   }
   // When the context or the transaction could not be started there is nothing to end. Otherwise
   // an earlier error drops all that was read, and that error is the one kept.
   if (ctx != NULL && !Vmdb_IsOutsideTransaction(ctx)) {
      VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
      res = res < 0 ? res : end;
   }
   if (res >= 0) {
      res = SetModTime(ctx, proj, proj->projPath);
   }
   // Set last, after the commit, so that whoever waits for `present` finds the project's values
   // already in place.
   if (res >= 0 && ProjPath(proj, "present", node) >= 0) {
      res = Vmdb_SetBool(ctx, node, true);
   }
   if (res < 0) {
      Warning("VMHSPROJLoadProj failed: %s\n",
              *errText != NULL ? *errText : Vmdb_GetErrorText(res));
   }
   if (ctx != NULL) {
      Vmdb_FreeCtx(ctx);
   }
   return res;
}

/* ---------------------------------------------------------------------
 * Requests.
 */

typedef VmdbResult (*ProjReqFn)(VMHSProj *proj, VmdbCtx *ctx, const char *req, char **text);

/* The file named by the request's "../../../<name>"; -6 when empty. */
static char *
RequestFile(VMHSProj *proj, VmdbCtx *ctx, const char *req, const char *name)
{
   /* The tree takes no ".." in a path it looks up: resolve it here. */
   char rel[VMDB_PATH_SIZE];
   // Three steps up from a request lead past its element, "req" and the state. From
   // app/policyState/req/#1/ that is app/, so "policyFile" gives app/policyFile. For a machine,
   // mvm/#2/policyState/req/#1/ leads to mvm/#2/policyFile. The name thus comes from the project's
   // own value and not from the request.
   char node[VMDB_PATH_SIZE];
   if (Str_Snprintf(rel, sizeof rel, "../../../%s", name) < 0 ||
       VmdbPath_Join(req, rel, node) == NULL) {
      return NULL;
   }
   char *value = VMHSCmdArg(ctx, node);
   char *path = value != NULL ? Util_DeriveFileName(proj->projPath, value, NULL) : NULL;
   free(value);
   return path;
}

// Saves the request's `val` subtree as the project file. What the exclusion list keeps out of the
// file cannot come back with the read, so the credentials and the machines' `ldapDirty` flags are
// carried over from the request by hand. No text is given; on failure the callback falls back to
// the general one.
static VmdbResult
ProjectRequest(VMHSProj *proj, VmdbCtx *ctx, const char *req, char **text)
{
   char node[VMDB_PATH_SIZE];
   char val[VMDB_PATH_SIZE];
   char *user = NULL;
   char *password = NULL;
   VmdbResult res = Str_Snprintf(val, sizeof val, "%sval/", req) < 0 ? VMDB_E_INVALID_PATH
                                                                   : VMDB_S_OK;
   if (res >= 0) {
      // Fetched from the request, since the file written next will not contain them. An empty one
      // comes back as NULL and is not set later.
      Str_Snprintf(node, sizeof node, "%sactiveDirectory/username", val);
      user = VMHSCmdArg(ctx, node);
      Str_Snprintf(node, sizeof node, "%sactiveDirectory/password", val);
      password = VMHSCmdArg(ctx, node);
      res = VmdbVmCfgUtil_WriteFile(ctx, val, proj->projPath, false, NULL, NULL, false,
                                    kVMHSProjExcluded);
   }
   // The state is filled from the file and not from the request, so the tree shows what was really
   // saved.
   if (res >= 0 && ProjPath(proj, "projState/val/", node) >= 0) {
      res = VmdbVmCfgUtil_ReadFile(ctx, node, proj->projPath, NULL, NULL, true);
   }
   if (res >= 0) {
      res = SetModTime(ctx, proj, proj->projPath);
   }
   /* The credentials live in the tree only. */
   if (res >= 0 && user != NULL && ProjPath(proj, "projState/val/activeDirectory/username",
                                            node) >= 0) {
      // Must come after the read, which fills the same subtree from a file without credentials.
      res = Vmdb_Set(ctx, node, user);
   }
   if (res >= 0 && password != NULL &&
       ProjPath(proj, "projState/val/activeDirectory/password", node) >= 0) {
      res = Vmdb_Set(ctx, node, password);
   }
   char elem[VMDB_PATH_SIZE];
   Str_Snprintf(node, sizeof node, "%smvm/", val);
   VmdbResult walk = res >= 0 ? Vmdb_GetFirstChild(ctx, node, elem) : VMDB_S_FALSE;
   // Walks the machines in the request, not those in the project. `res` ends the loop at the first
   // flag that cannot be set.
   for (; res >= 0 && walk == VMDB_S_OK; walk = Vmdb_GetNextSibling(ctx, elem, elem)) {
      // The element path ends in a slash, which has to go before the last part can be cut out:
      // ".../mvm/#2/" becomes ".../mvm/#2" and then "#2". A bare "#" is the array's pattern and no
      // machine.
      std::string e = elem;
      e.pop_back();
      std::string name = e.substr(e.rfind('/') + 1);
      if (name == "#") {
         continue;
      }
      bool dirty = false;
      char target[VMDB_PATH_SIZE];
      Str_Snprintf(node, sizeof node, "%sldapDirty", elem);
      // The flag is copied only when the request has one and the same machine exists in the
      // project after the read; otherwise setting it could make an element for a machine the
      // project file does not name.
      if (Vmdb_GetBool(ctx, node, &dirty) >= 0 &&
          Str_Snprintf(target, sizeof target, "%sprojState/val/mvm/%s/ldapDirty",
                       proj->projRoot, name.c_str()) >= 0 &&
          Vmdb_PathExists(ctx, target) == VMDB_S_OK) {
         res = Vmdb_SetBool(ctx, target, dirty);
      }
   }
   free(user);
   if (password != NULL) {
      // The copy of the password is overwritten before its memory is released; the length has to
      // be taken while the text is still there. This is reached on failure too, as the steps above
      // skip ahead and do not return.
      Crypto_ZeroFree(password, strlen(password));
   }
   (void)text;
   return res;
}

static VmdbResult
AppPolicyRequest(VMHSProj *proj, VmdbCtx *ctx, const char *req, char **text)
{
   // The target file is the one the project names, while the values come from the request's own
   // `val`. Without a name nothing is written.
   char *file = RequestFile(proj, ctx, req, "policyFile");
   if (file == NULL) {
      *text = Msg_GetString(INVALID_POLICY_FILE);
      return VMDB_E_INVALID_ARG;
   }
   char val[VMDB_PATH_SIZE];
   char node[VMDB_PATH_SIZE];
   Str_Snprintf(val, sizeof val, "%sval/", req);
   VmdbResult res = VmdbVmCfgUtil_WriteFile(ctx, val, file, true, NULL, NULL, true, NULL);
   if (res < 0) {
      *text = Msg_GetString(POLICY_WRITE_FAILED);
   }
   if (res >= 0 && ProjPath(proj, "projState/val/app/policyState/val/", node) >= 0) {
      // Read back only after a successful write, so a failed request leaves the policy in the tree
      // as it was.
      res = VmdbVmCfgUtil_ReadFile(ctx, node, file, NULL, NULL, true);
   }
   if (res >= 0) {
      res = SetModTime(ctx, proj, file);
   }
   free(file);
   return res;
}

/* A managed machine's policy file is not written from here: the request
 * is answered as refused, and the machine's state (its directory flag,
 * the project's time) stays as it was, so that nobody takes the requested
 * values for saved. */
static VmdbResult
MvmPolicyRequest(VMHSProj *proj, VmdbCtx *ctx, const char *req, char **text)
{
   // The name is looked up only to choose the answer: a machine without a policy file gets the
   // invalid-file message, any other the refusal.
   char *file = RequestFile(proj, ctx, req, "policyFile");
   if (file == NULL) {
      *text = Msg_GetString(INVALID_POLICY_FILE);
      return VMDB_E_INVALID_ARG;
   }
   free(file);
   *text = Msg_GetString(MVM_POLICY_NOT_WRITTEN);
   return VMDB_E_NOT_IMPLEMENTED;
}

// Both file calls take `text` directly, so a message from the file layer reaches the request
// unchanged. The time is renewed from the project file, not from the preferences file.
static VmdbResult
AppPrefRequest(VMHSProj *proj, VmdbCtx *ctx, const char *req, char **text)
{
   char *file = RequestFile(proj, ctx, req, "prefFile");
   if (file == NULL) {
      *text = Msg_GetString(INVALID_PREF_FILE);
      return VMDB_E_INVALID_ARG;
   }
   char node[VMDB_PATH_SIZE];
   VmdbResult res = ProjPath(proj, "projState/val/app/prefState/val", node);
   if (res >= 0) {
      res = VmdbVmCfg_Update(ctx, node, NULL, NULL, VMDBVMCFG_FILE_PREFERENCES, file, text);
   }
   if (res >= 0) {
      res = VmdbVmCfg_Read(ctx, node, NULL, NULL, VMDBVMCFG_FILE_PREFERENCES, file, text);
   }
   if (res >= 0) {
      res = SetModTime(ctx, proj, proj->projPath);
   }
   free(file);
   return res;
}

// One entry of the dispatch table: a node relative to the project's root, and the handler for
// requests announced there.
typedef struct ProjReqCb {
   const char *node;
   ProjReqFn fn;
} ProjReqCb;

// Entries are registered by address and come back to the callback as its registration data, so the
// table must have static lifetime. The "#" lets one entry stand for the policy node of the
// machines in the array.
static const ProjReqCb kProjReqs[] = {
   {"projState/new", ProjectRequest},
   {"projState/val/mvm/#/policyState/new", MvmPolicyRequest},
   {"projState/val/app/policyState/new", AppPolicyRequest},
   {"projState/val/app/prefState/new", AppPrefRequest},
};

// `data` is the project and `regData` the table entry that was registered for the changed node.
static void
ProjCallback(uintptr_t data, uintptr_t regData, VmdbTuple *changes)
{
   VMHSProj *proj = (VMHSProj *)data;
   const ProjReqCb *cb = (const ProjReqCb *)regData;
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      char req[VMDB_PATH_SIZE];
      if (!VMHSStateRequest(t, req)) {
         continue;
      }
      VmdbCtx *ctx = NULL;
      char *text = NULL;
      // Each request gets a context of its own, so a current path or an error left by one handler
      // does not carry over to the next.
      VmdbResult res = Vmdb_CloneCtx(proj->ctx, VMDB_CLONE_USER | VMDB_CLONE_CURPATH, &ctx);
      if (res >= 0) {
         res = cb->fn(proj, ctx, req, &text);
      }
      if (ctx != NULL) {
         // Success is reported as well as failure, and before the context is freed. A handler's
         // text wins over the general one; it is freed here, so handlers must hand over allocated
         // strings.
         VMHSSetReqStatus(ctx, req, res, text != NULL ? text : Vmdb_GetErrorText(res));
         Vmdb_FreeCtx(ctx);
      }
      free(text);
   }
}

VmdbResult
VMHSPROJCb_RegisterCallbacks(VMHSProj *proj)
{
   // Command handlers run impersonated unless the host services were started with the single-user
   // flag.
   const bool impersonate = !(proj->state->flags & VMHS_SINGLE_USER);
   // The callback function is a setting of the context, so it is the same for the whole table;
   // only the entry passed with each registration differs.
   VmdbResult res = Vmdb_SetCtxParam(proj->ctx, VMDB_P_CALLBACK_FN,
                                     (uintptr_t)(VmdbCallbackFn)ProjCallback);
   for (const ProjReqCb &cb : kProjReqs) {
      char path[VMDB_PATH_SIZE];
      if (res >= 0) {
         res = ProjPath(proj, cb.node, path);
      }
      if (res >= 0) {
         res = Vmdb_RegisterCallback(proj->ctx, path, VMDB_CB_CHANGES | VMDB_CB_HOLDABLE,
                                     (uintptr_t)&cb);
      }
   }
   if (res >= 0) {
      // Has to come before the command handlers, whose paths are relative: "cmd/##/op/addMVM" is
      // meant below the project's root.
      res = VMHSCmd_SetCurrentPath(proj->cmds, proj->projRoot);
   }
   if (res >= 0) {
      res = VMHSCmd_RegisterDataHandler(proj->cmds, "cmd/##/op/addMVM", VMHSPROJCbAddMVM,
                                        impersonate, proj);
   }
   if (res >= 0) {
      res = VMHSCmd_RegisterDataHandler(proj->cmds, "cmd/##/op/createRecoveryKey",
                                        VMHSPROJCbCreateRecoveryKey, impersonate, proj);
   }
   if (res < 0) {
      Warning("VMHSPROJCb_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}
