/*
 * vmhsSetup.cpp --
 *
 *    Who the host is and where its parts live: the merged host
 *    configuration gives the host identifier, the root path and the
 *    "setup/" nodes (executables, library directory, security policy,
 *    product, help addresses); it also gives the disk library its options
 *    and names the tips.  Then the security policy is loaded.
 *
 *    SELinux handling is asked for by the caller's flag or by "useSELinux"
 *    in any of the merged files, the user's own included.  It is turned on
 *    only where the host has SELinux and a policy file is configured;
 *    otherwise it stays off with a warning, so that neither a line in the
 *    user's preferences nor a missing file stops the process.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "diskLibOptions.h"
#include "file.h"
#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "url.h"
#include "util.h"
#include "uuid.h"
#include "vmdbSecure.h"
#include "vmdbVmCfg.h"
#include "vmhsInt.h"

// Publishes the host's identity and settings as database nodes and then loads the security policy.
// VMHSHostSetup obtains the dictionary and Populate writes from it, first fixing the host
// identifier and root path in the shared state and making that root the current path, to which the
// "setup/" nodes are relative. VMHSInitSecPolicy has to come after this, because it finds the
// policy's path through state->rootPath. Populate also settles the VMHS_USE_SELINUX flag, by which
// LoadPolicy chooses its parser. A refresh runs the same setup again, so old values are replaced
// or unset.
static const char kDefaultLibDir[] = "/usr/lib/tamric-server-console";
static const char kRukEnv[] = "TAMRIC_RUK_FULLPATH";

/* The help topics and the information pages that explain them. */
static const struct {
   const char *name;
   // Names are distinct but ids need not be: "gettingStarted" and "faq" both use 1, "installation"
   // and "contact" both use 2. The ids also have gaps, so they cannot be derived from the position
   // in the table.
   uint32_t id;
} kHelpTopics[] = {
   {"gettingStarted", 1},     {"installation", 2},       {"licensing", 3},
   {"newVM", 4},              {"guestOS", 5},            {"tools", 6},
   {"powerOps", 7},           {"supportRequest", 8},     {"snapshots", 9},
   {"revert", 10},            {"clone", 11},             {"vmFiles", 12},
   {"disks", 14},             {"diskModes", 17},         {"diskGrow", 18},
   {"diskDefragment", 19},    {"cdrom", 21},             {"floppy", 25},
   {"network", 26},           {"bridged", 28},           {"hostOnly", 33},
   {"nat", 34},               {"serialPorts", 35},       {"parallelPorts", 43},
   {"sound", 46},             {"usb", 78},               {"remoteConsole", 80},
   {"remoteDisplay", 81},     {"permissions", 97},       {"securityPolicy", 98},
   {"selinux", 99},           {"hostSettings", 100},     {"preferences", 151},
   {"hints", 152},            {"memory", 153},           {"processors", 154},
   {"resources", 161},        {"startupShutdown", 163},  {"projects", 164},
   {"encryption", 165},       {"keyLocators", 166},      {"upgrade", 175},
   {"migration", 176},        {"troubleshooting", 177},  {"logs", 178},
   {"missingFiles", 181},     {"lockedFiles", 182},      {"commandLine", 195},
   {"faq", 1},                {"contact", 2},
};

/* ---------------------------------------------------------------------
 * Dictionary readers of the disk library options.
 */

static int32_t
ReadLong(void *dict, int32_t defaultValue, const char *key)
{
   // Dict_GetLong takes a format, so the key is passed as an argument to "%s"; a percent sign in a
   // key is then plain text. The other two readers do the same.
   return Dict_GetLong((Dictionary *)dict, defaultValue, "%s", key);
}

static bool
ReadBool(void *dict, bool defaultValue, const char *key)
{
   return Dict_GetBool((Dictionary *)dict, defaultValue, "%s", key);
}

static char *
ReadString(void *dict, const char *defaultValue, const char *key)
{
   return Dict_GetString((Dictionary *)dict, defaultValue, "%s", key);
}

void
VMHSHostSetupDiskLibOptions(Dictionary *dict)
{
   // The reader is on the stack and carries the dictionary as the callbacks' opaque pointer, so
   // neither may be used after this call through it.
   DiskLibOptionsReader reader = {ReadLong, ReadBool, ReadString, dict};
   DiskLibOptions_Read(&reader);
}

void
VMHSHostSetupTips(Dictionary *dict)
{
   (void)dict;
   // A configured file name wins; without one the tip list of the current locale's message catalog
   // is taken.
   char *path = Preference_GetPathName(NULL, "tips.fileName");
   if (path == NULL) {
      path = MsgCatalogPath(Msg_GetLocale(), "tip_list", "vmsg");
   }
   // A missing file is passed over silently, and one that does not load is only logged. The
   // function returns nothing, so tips cannot make the host setup fail.
   if (path != NULL && File_Exists(path) && !Msg_LoadMessageFile(Msg_GetLocale(), path)) {
      Log(LGPFX "Cannot load the tips from %s.\n", path);
      Msg_Reset(true);
   }
   free(path);
}

/* ---------------------------------------------------------------------
 * The "setup/" nodes.
 */

static VmdbResult
SetJoined(VmdbCtx *ctx, const char *node, Dictionary *dict, const char *key,
          const char *libdir, const char *relative)
{
   // A configured value is used as it stands and libdir is not put in front of it. Without one,
   // the default library directory and "bin/tamric-ruk" give
   // "/usr/lib/tamric-server-console/bin/tamric-ruk". Callers check libdir for NULL first.
   char *value = Dict_GetString(dict, NULL, "%s", key);
   if (value == NULL) {
      value = Str_Asprintf(NULL, "%s/%s", libdir, relative);
      ASSERT_MEM_ALLOC(value);
   }
   VmdbResult res = Vmdb_Set(ctx, node, value);
   free(value);
   return res;
}

static VmdbResult
VmhsHostSetupPopulateRukFilePath(VmdbCtx *ctx, Dictionary *dict, const char *libdir)
{
   // Without a library directory the nodes are left as they are and the setup goes on. This test
   // comes before the environment variable, which is then not looked at either.
   if (libdir == NULL) {
      Warning("VmhsHostSetupPopulateRukFilePath: NULL libdir\n");
      return VMDB_S_OK;
   }
   const char *env = getenv(kRukEnv);
   VmdbResult res;
   if (env != NULL) {
      /* The program named here runs every machine: one without a "debug"
       * entry asks for the debug executable. */
      Log("Using %s=%s\n", kRukEnv, env);
      res = Vmdb_Set(ctx, "setup/rukFilePath/release", env);
      if (res >= 0) {
         res = Vmdb_Set(ctx, "setup/rukFilePath/debug", env);
      }
      return res;
   }
   // Each executable has its own key, so one may be configured while the other falls back to the
   // library directory.
   res = SetJoined(ctx, "setup/rukFilePath/release", dict, "ruk.fullpath", libdir,
                   "bin/tamric-ruk");
   if (res >= 0) {
      res = SetJoined(ctx, "setup/rukFilePath/debug", dict, "ruk.debug.fullpath", libdir,
                      "bin-debug/tamric-ruk");
   }
   return res;
}

static VmdbResult
PopulateProduct(VmdbCtx *ctx)
{
   VmdbResult res = Vmdb_Set(ctx, "setup/product/type", "tamric-server");
   if (res >= 0) {
      res = Vmdb_Set(ctx, "setup/product/name", PRODUCT_DISPLAY_NAME);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "setup/product/versionString", "e.x.p build-23869");
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "setup/product/versionDotted", "e.x.p");
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "setup/product/buildNum", 23869);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "setup/product/uiVersion", 6);
   }
   if (res >= 0) {
      res = Vmdb_Unset(ctx, "setup/help/url");   // a refresh starts the list again
   }
   // After an error the remaining passes do nothing, as each step tests res, and the first error
   // is returned.
   for (const auto &topic : kHelpTopics) {
      char elem[VMDB_PATH_SIZE];
      char node[VMDB_PATH_SIZE];
      if (res >= 0) {
         res = Vmdb_NewArrayIndex(ctx, "setup/help/url/#", elem);
      }
      if (res >= 0) {
         Str_Snprintf(node, sizeof node, "%sname", elem);
         res = Vmdb_Set(ctx, node, topic.name);
      }
      if (res >= 0) {
         Str_Snprintf(node, sizeof node, "%sid", elem);
         res = Vmdb_SetInt(ctx, node, (int32_t)topic.id);
      }
      if (res >= 0) {
         // A topic without an address is still listed, with an empty string, so each element has
         // all three nodes.
         char *address = URL_GetInfoURL(topic.id, false);
         Str_Snprintf(node, sizeof node, "%saddress", elem);
         res = Vmdb_Set(ctx, node, address != NULL ? address : "");
         free(address);
      }
   }
   return res;
}

/* Whether SELinux handling can be on; warns why not. */
static bool
SELinuxUsable(const char *policyPath)
{
   // Only a negative answer means that SELinux is absent. Zero, present but not enforcing, goes on
   // to the check of the policy file.
   if (VmdbStdSecPolicySELinux_IsEnforcing() < 0) {
      Warning(LGPFX "SELinux handling was asked for, but this host has no SELinux; it stays "
                    "off.\n");
      return false;
   }
   if (policyPath == NULL || *policyPath == '\0') {
      Warning(LGPFX "SELinux handling was asked for, but no security policy file is "
                    "configured (\"secpolicy.fileName\"); it stays off.\n");
      return false;
   }
   return true;
}

static VmdbResult
Populate(VMHSState *state, VmdbCtx *ctx, Dictionary *dict)
{
   // The configured identifier is preferred to the host's UUID.
   char *hostId = Dict_GetString(dict, NULL, "hostId");
   if (hostId == NULL) {
      hostId = UUID_GetHostUUID();
   }
   free(state->hostId);
   // The state takes over the string, and hostId remains a second name for it below, so it must
   // not be freed here. The previous one, left from an earlier setup, was released just before.
   state->hostId = hostId;

   char root[VMDB_PATH_SIZE];
   VmdbResult res = VMDB_S_OK;
   // A single-user state has a fixed root; otherwise the root is derived from the host identifier,
   // which is why that is settled first.
   if (state->flags & VMHS_SINGLE_USER) {
      Str_Strcpy(root, VMHS_CLIENT_ROOT, sizeof root);
   } else {
      res = VmdbVmCfg_GetHostRoot(hostId, root);
   }
   // Nothing local is allocated yet, so returning directly leaks nothing. Later errors have to run
   // down to the frees of policy and libdir.
   if (res < 0) {
      return res;
   }
   free(state->rootPath);
   state->rootPath = UTIL_STRDUP(root);
   // The relative nodes written from here on, "uuid" and those under "setup/", depend on this
   // current path.
   res = Vmdb_SetCurrentPath(ctx, root);
   if (res >= 0) {
      res = Vmdb_Set(ctx, "uuid", hostId);
   }

   char *libdir = Dict_GetString(dict, kDefaultLibDir, "libdir");
   if (res >= 0) {
      res = VmhsHostSetupPopulateRukFilePath(ctx, dict, libdir);
   }
   if (res >= 0) {
      if (libdir == NULL) {
         Warning("VmhsHostSetupPopulateRukFilePath: NULL libdir\n");
      } else {
         res = SetJoined(ctx, "setup/remoteDuzFilePath", dict, "remotemks.fullpath", libdir,
                         "bin/tamric-remotemks");
      }
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "setup/libdirPath", libdir != NULL ? libdir : kDefaultLibDir);
   }
   char *policy = Dict_GetString(dict, NULL, "secpolicy.fileName");
   if (res >= 0) {
      // Unsetting matters on a refresh: a path from an earlier configuration would otherwise
      // remain and be loaded by VMHSInitSecPolicy.
      res = policy != NULL ? Vmdb_Set(ctx, "setup/secpolicyPath", policy)
                           : Vmdb_Unset(ctx, "setup/secpolicyPath");
   }
   // The flag outlives this call. Once it is set, a refresh asks for SELinux again even if the
   // dictionary no longer does.
   bool selinux = (state->flags & VMHS_USE_SELINUX) || Dict_GetBool(dict, false, "useSELinux");
   if (res >= 0 && selinux) {
      if (SELinuxUsable(policy)) {
         res = Vmdb_SetBool(ctx, "setup/useSELinux", true);
         state->flags |= VMHS_USE_SELINUX;
      } else {
         // Clearing the flag makes LoadPolicy use the plain file parser. It also drops the
         // caller's request, so after that only "useSELinux" in the dictionary can ask again.
         state->flags &= ~VMHS_USE_SELINUX;
      }
   }
   free(policy);
   free(libdir);

   // A daemon publishes neither the product nodes nor the help topics.
   if (res >= 0 && !(state->flags & VMHS_DAEMON)) {
      res = PopulateProduct(ctx);
   }
   // These two return no result, so they run last and only when the nodes were written.
   if (res >= 0) {
      VMHSHostSetupDiskLibOptions(dict);
      VMHSHostSetupTips(dict);
   }
   return res;
}

VmdbResult
VMHSHostSetup(VMHSState *state)
{
   VmdbCtx *ctx = NULL;
   VmdbResult res = VMHSAllocCtx(state, &ctx);
   if (res < 0) {
      return res;
   }
   Dictionary *dict = NULL;
   if (state->flags & VMHS_DAEMON) {
      // A daemon reads no configuration files. With an empty dictionary the identifier comes from
      // the host's UUID, the library directory is the default and no policy path is set.
      dict = Dictionary_Create();
      ASSERT_MEM_ALLOC(dict);
   } else {
      char *errText = NULL;
      res = VmdbVmCfg_GetDictionary(NULL, &dict, &errText);
      if (res < 0 && errText != NULL) {
         // The text is copied into the state's last error through a format, so that a percent sign
         // in it is not interpreted.
         VMHSSetLastError(state, "%s", errText);
      }
      free(errText);
   }
   if (res >= 0) {
      res = Populate(state, ctx, dict);
   }
   Dictionary_Free(dict);
   Vmdb_FreeCtx(ctx);
   return res;
}

VmdbResult
VMHS_RefreshHostSetup(VMHSState *state)
{
   return state != NULL ? VMHSHostSetup(state) : VMDB_E_POINTER;
}

/* ---------------------------------------------------------------------
 * The security policy.
 */

static VmdbResult
LoadPolicy(VMHSState *state, VmdbCtx *ctx, const char *path)
{
   VmdbDb *db = Vmdb_GetDb(ctx);
   VmdbSecPolicy *policy = VmdbStdSecPolicy_Create(db, 0);
   if (policy == NULL) {
      return VMDB_E_MEMORY;
   }
   // This reference keeps the policy alive until the Release at the end, whether or not the
   // database takes it.
   policy->ops->AddRef(policy);
   VmdbResult res = VmdbStdSecPolicy_AddSubPolicy(policy, "/access/");
   if (res >= 0) {
      res = VmdbStdSecPolicy_AddPathMap(policy, "/access/", "/", "/");
   }
   // Only a database without a policy gets the new one, together with its registration with the
   // poll loop. On a later call the installed policy and state->secPolicy stay, and the file is
   // parsed again through the context.
   if (res >= 0 && VmdbDb_GetSecPolicy(db) == NULL) {
      VmdbDb_SetSecPolicy(db, policy);
      state->secPolicy = policy;
      res = VmdbSecPolicy_PollRegister(policy, state->poll);
   }
   FILE *file = NULL;
   if (res >= 0) {
      Log("VMHSInitSecPolicy: open and parse security policy '%s'\n", path);
      file = fopen(path, "r");
      if (file == NULL) {
         Warning("VMHSInitSecPolicy: could not open security policy file: %s\n", path);
         res = VMDB_E_FAIL;
      }
   }
   if (res >= 0) {
      // Parsing happens inside a transaction, so a file that fails halfway does not leave part of
      // its rules behind.
      res = Vmdb_BeginTransaction(ctx);
      if (res >= 0) {
         res = (state->flags & VMHS_USE_SELINUX)
                  ? VmdbStdSecPolicySELinux_ParseSecPolicy(ctx, file, "/access/")
                  : VmdbStdSecPolicyFile_ParseSecPolicyFile(ctx, file, "/access/");
         // A transaction that was begun has to be ended on both outcomes: committed after a good
         // parse, abandoned otherwise. A parse error is reported in preference to the result of
         // ending.
         VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
         res = res >= 0 ? end : res;
      }
   }
   if (file != NULL) {
      fclose(file);
   }
   policy->ops->Release(policy);
   return res;
}

VmdbResult
VMHSInitSecPolicy(VMHSState *state)
{
   VmdbCtx *ctx = NULL;
   VmdbResult res = VMHSAllocCtx(state, &ctx);
   if (res < 0) {
      return res;
   }
   char *path = NULL;
   char node[VMDB_PATH_SIZE];
   // The node is addressed from the root path, so without an earlier host setup the result is
   // VMDB_E_INVALID_PATH. An unset node is different: path stays NULL and the result becomes
   // VMDB_S_FALSE.
   if (state->rootPath == NULL ||
       Str_Snprintf(node, sizeof node, "%ssetup/secpolicyPath", state->rootPath) < 0) {
      res = VMDB_E_INVALID_PATH;
   } else if (Vmdb_IsSet(ctx, node) == VMDB_S_OK) {
      res = Vmdb_AllocGet(ctx, NULL, node, &path);
   }
   if (res >= 0) {
      if (path == NULL || *path == '\0') {
         /* The host setup already turned SELinux handling off without a file. */
         res = VMDB_S_FALSE;
      } else {
         res = LoadPolicy(state, ctx, path);
      }
   }
   // VMDB_S_FALSE, meaning that no policy is configured, is not negative and so is not logged as a
   // failure.
   if (res < 0) {
      Log("VMHSInitSecPolicy failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   free(path);
   Vmdb_FreeCtx(ctx);
   return res;
}
