/*
 * vmdbVmCfgSectSettings.cpp --
 *
 *    The host's settings below a settings value node: memory limit,
 *    lockout, automatic start, the default VM folder, lazy memory save and
 *    restore, and the process priorities below "ruk".  Every read raises
 *    the node's "generationNo"; a write of the host's own settings is
 *    refused as stale when the values were prepared against another
 *    generation, before anything is changed.
 */

#include <stdlib.h>
#include <string.h>

#include "str.h"
#include "vmdbPath.h"
#include "vmdbVmCfgInt.h"

namespace {

// Moves host settings between the dictionary behind ops and nodes relative to the context's
// current path. One table, kRows, drives both directions: ReadRow and WriteRow switch on a row's
// kind and hand its names and default to the typed helpers. The memory limit and the process
// priorities do not fit a row, so the two entry points handle them before and after the table
// loop. The current path is shared state: InRuk moves it for the priority functions, and both
// entry points save it first and put it back last.
typedef enum { SET_BOOL, SET_INT, SET_STRING } SettingKind;

// One row serves both read and write, so the two directions share a default. With differing
// defaults, a value that was merely the default on read would look like a change on write.
typedef struct SettingRow {
   // Relative to the settings node; slashes reach deeper nodes.
   const char *node;
   const char *readEntry;
   const char *writeEntry;   // the same entry: keys compare without case
   // Decides whether number or text is the default.
   SettingKind kind;
   // Default for SET_INT, and for SET_BOOL with nonzero meaning true; ignored for SET_STRING.
   int32_t number;
   // Default for SET_STRING. With NULL there is none, and a read that gets no string leaves the
   // node untouched.
   const char *text;
} SettingRow;

/* From "minVmMemPct" to "ruk/snapshot/lazyRestore"; "defaultVMPath" is
 * written last. */
const SettingRow kRows[] = {
   {"minVmMemPct", "prefruk.minVmMemPct", "prefruk.minVmMemPct", SET_INT, 50, NULL},
   {"lockoutEnabled", "lockout.enabled", "lockout.enabled", SET_BOOL, 0, NULL},
   {"lockoutCreateVM", "lockout.createVM", "lockout.createVM", SET_BOOL, 0, NULL},
   {"lockoutEditVM", "lockout.editVM", "lockout.editVM", SET_BOOL, 0, NULL},
   {"lockoutManageNetworks", "lockout.manageNetworks", "lockout.manageNetworks", SET_BOOL, 0,
    NULL},
   {"lockoutPasswordHashed", "lockout.passwordHashed", "lockout.passwordHashed", SET_BOOL, 0,
    NULL},
   {"lockoutPassword", "lockout.password", "lockout.password", SET_STRING, 0, ""},
   {"autoStartEnabled", "autoStart.enabled", "autoStart.enabled", SET_BOOL, 1, NULL},
   {"autoStartDefaultStartDelay", "autoStart.defaultStartDelay", "autoStart.defaultStartDelay",
    SET_INT, 180, NULL},
   {"autoStartDefaultStopDelay", "autoStart.defaultStopDelay", "autoStart.defaultStopDelay",
    SET_INT, 180, NULL},
   {"autoStartDefaultContinueWhenToolsRun", "autoStart.DefaultContinueWhenToolsRun",
    "autoStart.defaultContinueWhenToolsRun", SET_BOOL, 1, NULL},
   {"defaultVMPath", "defaultVMPath", "defaultVMPath", SET_STRING, 0, NULL},
   {"ruk/snapshot/lazySave", "mainMem.partialLazySave", "mainMem.partialLazySave", SET_BOOL, 1,
    NULL},
   {"ruk/snapshot/lazyRestore", "mainMem.partialLazyRestore", "mainMem.partialLazyRestore",
    SET_BOOL, 1, NULL},
};

// Stores one entry, or the row's default, in the row's node. Without a "prefruk.minVmMemPct" entry
// the default 50 goes to the node.
VmdbResult
ReadRow(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const SettingRow *r)
{
   switch (r->kind) {
   case SET_BOOL:
      return VmdbVmCfgUtil_ReadBool(ctx, r->node, ops, r->readEntry, r->number != 0);
   case SET_INT:
      return VmdbVmCfgUtil_ReadInt(ctx, r->node, ops, r->readEntry, r->number);
   case SET_STRING:
      return VmdbVmCfgUtil_ReadString(ctx, r->node, ops, r->readEntry, r->text);
   }
   // Reached only when kind is none of the three enumerators; a new kind needs a case here and in
   // WriteRow.
   return VMDB_E_FAIL;
}

// The reverse of ReadRow. The helpers raise *changed when a value differs and do not clear it, so
// one flag can collect the outcome of many rows.
VmdbResult
WriteRow(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const SettingRow *r, bool *changed)
{
   switch (r->kind) {
   case SET_BOOL:
      return VmdbVmCfgUtil_WriteBool(ctx, r->node, ops, r->writeEntry, r->number != 0, changed);
   case SET_INT:
      return VmdbVmCfgUtil_WriteInt(ctx, r->node, ops, r->writeEntry, r->number, changed);
   case SET_STRING:
      return VmdbVmCfgUtil_WriteString(ctx, r->node, ops, r->writeEntry, r->text, changed);
   }
   return VMDB_E_FAIL;
}

// Runs fn with "ruk" as the current path, because the priority functions get no path of their own.
// If "ruk" cannot be entered, fn is not called.
VmdbResult
InRuk(VmdbCtx *ctx, VmdbResult (*fn)(VmdbCtx *, VmdbVmCfgDictOps *, bool *),
      VmdbVmCfgDictOps *ops, bool *changed)
{
   VmdbResult res = Vmdb_SetCurrentPath(ctx, "ruk");
   if (res >= 0) {
      res = fn(ctx, ops, changed);
      // Steps back even when fn failed; an error from fn takes precedence over one from this step.
      VmdbResult back = Vmdb_SetCurrentPath(ctx, "..");
      res = res < 0 ? res : back;
   }
   return res;
}

// Gives VmdbVmCfgReadPriority the signature InRuk expects. The flag is unused, which is why the
// read can pass NULL for it.
VmdbResult
ReadPriority(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *)
{
   return VmdbVmCfgReadPriority(ctx, ops);
}

/* -20 when the values' generation is not the host's current one. */
VmdbResult
CheckGeneration(VmdbCtx *ctx)
{
   char here[VMDB_PATH_SIZE];
   char hostRoot[VMDB_PATH_SIZE];
   char node[VMDB_PATH_SIZE];
   int32_t wanted = 0;
   int32_t current = 0;
   VmdbResult res = Vmdb_GetCurrentPath(ctx, here);
   if (res >= 0) {
      // The generation the values were prepared against lies beside them, under the current path.
      res = Vmdb_GetInt(ctx, "generationNo", &wanted);
   }
   // The host's own generation can be found only from a path below "/host2/#/", so a settings node
   // anywhere else is refused.
   if (res >= 0 && VmdbPath_MatchPrefix(here, "/host2/#/", hostRoot) < 0) {
      return VMDB_E_INVALID_ARG;
   }
   if (res >= 0) {
      // The format adds no slash, so hostRoot has to end in one: "/host2/#1/" gives
      // "/host2/#1/settingsState/val/generationNo".
      res = Str_Snprintf(node, sizeof node, "%ssettingsState/val/generationNo", hostRoot) < 0
            ? VMDB_E_INVALID_PATH : Vmdb_GetInt(ctx, node, &current);
   }
   // Any difference counts as stale, not just an older number: prepared against 4 while the host
   // is at 5 is refused, and so is 6 against 5.
   if (res >= 0 && wanted != current) {
      Log("VmdbVmCfg_SettingsWrite: generation %d is not the current %d\n", wanted, current);
      return VMDB_E_STALE;
   }
   return res;
}

} // namespace

VmdbResult
VmdbVmCfgReadSettings(VmdbCtx *ctx, VmdbVmCfgDictOps *ops)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res < 0) {
      return res;
   }
   // Without an entry the recommended size counts as on. The size in MB is then not read, and its
   // node stays as it was.
   if (ops->getBool(ops->dict, true, "prefruk.useRecommendedLockedMemSize")) {
      res = VmdbVmCfgUtil_SetString(ctx, "allVMMemoryLimit", "useDefault");
   } else {
      res = VmdbVmCfgUtil_SetString(ctx, "allVMMemoryLimit", "sizeMb");
      if (res >= 0) {
         res = VmdbVmCfgUtil_ReadInt(ctx, "allVMMemoryLimit/sizeMb", ops,
                                     "prefruk.allVMMemoryLimit", 32);
      }
   }
   for (const SettingRow &r : kRows) {
      // After the first error the remaining rows are skipped, and so are the generation and the
      // priorities.
      if (res >= 0) {
         res = ReadRow(ctx, ops, &r);
      }
   }
   int32_t generation = 0;
   if (res >= 0) {
      res = Vmdb_GetInt(ctx, "generationNo", &generation);
   }
   if (res >= 0) {
      // Raised only after the rows were stored, so 4 becomes 5 once the new values are in place.
      // The priorities are read afterwards, and an error there does not take the step back.
      res = Vmdb_SetInt(ctx, "generationNo", generation + 1);
   }
   if (res >= 0) {
      res = InRuk(ctx, ReadPriority, ops, NULL);
   }
   // Also covers an InRuk that could not step back, so the caller finds its path unchanged.
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}

VmdbResult
VmdbVmCfgWriteSettings(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool checkGeneration,
                       bool *changed)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0 && checkGeneration) {
      // Has to come before the first setBool below: a stale request must return with the
      // dictionary untouched.
      res = CheckGeneration(ctx);
   }
   if (res < 0) {
      return res;
   }
   if (Vmdb_TestEqual(ctx, "allVMMemoryLimit", "useDefault") == VMDB_S_OK) {
      ops->setBool(ops->dict, true, "prefruk.useRecommendedLockedMemSize");
   } else {
      ops->setBool(ops->dict, false, "prefruk.useRecommendedLockedMemSize");
      res = VmdbVmCfgUtil_WriteInt(ctx, "allVMMemoryLimit/sizeMb", ops,
                                   "prefruk.allVMMemoryLimit", 32, changed);
   }
   *changed = true;
   // Holds the "defaultVMPath" row back until the loop is done, so it is written only if all the
   // other rows succeeded.
   const SettingRow *last = NULL;
   for (const SettingRow &r : kRows) {
      if (strcmp(r.node, "defaultVMPath") == 0) {
         last = &r;
      } else if (res >= 0) {
         res = WriteRow(ctx, ops, &r, changed);
      }
   }
   if (res >= 0 && last != NULL) {
      res = WriteRow(ctx, ops, last, changed);
   }
   if (res >= 0) {
      res = InRuk(ctx, VmdbVmCfgWritePriority, ops, changed);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}
