/*
 * vmdbVmCfgSections.cpp --
 *
 *    The section readers and writers of each file kind: the raw entries of
 *    a machine file and the hints here, the preferences and host settings
 *    in files of their own.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "panic.h"
#include "str.h"
#include "util.h"
#include "vmdbVmCfgInt.h"

// Offers the read and write functions for preferences, host settings, raw entries and hints, all
// taking a context and a dictionary's operations. Preferences and settings are passed on to
// functions elsewhere. Raw entries and hints are read by iterating over the dictionary with a
// callback, which reports errors through a small struct because it returns nothing. They are
// written by walking the array elements with VmdbVmCfgNextElement. Nodes are named relative to the
// current path, so a callback that moves it has to move it back.
VmdbResult
VmdbVmCfg_PrefRead(VmdbCtx *ctx, VmdbVmCfgDictOps *ops)
{
   return VmdbVmCfgReadPrefs(ctx, NULL, ops, 0, 0);
}

VmdbResult
VmdbVmCfg_PrefWrite(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   return VmdbVmCfgWritePrefs(ctx, NULL, ops, 0, 0, changed);
}

VmdbResult
VmdbVmCfg_SettingsRead(VmdbCtx *ctx, VmdbVmCfgDictOps *ops)
{
   return VmdbVmCfgReadSettings(ctx, ops);
}

// Passes true for the generation check, so a stale request through this function is refused.
VmdbResult
VmdbVmCfg_SettingsWrite(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   return VmdbVmCfgWriteSettings(ctx, ops, true, changed);
}

/* ---------------------------------------------------------------------
 * Raw entries: "all/#_<name>/" with `key` and `value` per file entry.
 */

typedef struct RawData {
   VmdbCtx *ctx;
   // Holds the first error; once it is negative the callback ignores the remaining entries, as it
   // cannot stop the iteration itself.
   VmdbResult result;
} RawData;

// Names the element after the entry, so reading again meets the same nodes. An entry "memsize"
// with "512" becomes "all/#_memsize/key" = "memsize" and "all/#_memsize/value" = "512".
static void
ReadRawCb(const char *name, const char *value, int index, void *clientData)
{
   (void)index;
   RawData *data = (RawData *)clientData;
   if (data->result < 0) {
      return;
   }
   char node[VMDB_PATH_SIZE];
   if (Str_Snprintf(node, sizeof node, "all/#_%s/key", name) < 0) {
      data->result = VMDB_E_INVALID_PATH;
      return;
   }
   data->result = VmdbVmCfgUtil_SetString(data->ctx, node, name);
   if (data->result >= 0) {
      Str_Snprintf(node, sizeof node, "all/#_%s/value", name);
      data->result = VmdbVmCfgUtil_SetString(data->ctx, node, value != NULL ? value : "");
   }
}

VmdbResult
VmdbVmCfg_CfgReadRaw(VmdbCtx *ctx, VmdbVmCfgDictOps *ops)
{
   RawData data = {ctx, VMDB_S_OK};
   ops->iterate(ops->dict, ReadRawCb, &data, false);
   if (data.result < 0) {
      Log("VmdbVmCfg_CfgReadRaw failed ret = %s\n", Vmdb_GetErrorText(data.result));
   }
   return data.result;
}

// Sets an entry for each element under "all/". Entries of the dictionary without an element stay,
// since nothing is removed here.
VmdbResult
VmdbVmCfg_CfgWriteRaw(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   char elem[VMDB_PATH_SIZE];
   VmdbResult res;
   bool first = true;
   // A positive result means elem holds another element, zero ends the walk and a negative one is
   // an error. The first flag starts the walk.
   while ((res = VmdbVmCfgNextElement(ctx, "all/", elem, first)) > 0) {
      first = false;
      char node[VMDB_PATH_SIZE];
      char *key = NULL;
      char *value = NULL;
      Str_Snprintf(node, sizeof node, "%skey", elem);
      res = Vmdb_AllocGet(ctx, NULL, node, &key);
      if (res >= 0) {
         Str_Snprintf(node, sizeof node, "%svalue", elem);
         res = Vmdb_AllocGet(ctx, NULL, node, &value);
      }
      // The entry's name comes from the "key" node, not from the element's name; an element with
      // an empty key is passed over.
      if (res >= 0 && key != NULL && *key != '\0') {
         ops->setUntyped(ops->dict, value != NULL ? value : "", key);
      }
      free(key);
      free(value);
      // Leaves before the loop condition assigns res again, which would lose this error.
      if (res < 0) {
         break;
      }
   }
   if (res < 0) {
      Log("VmdbVmCfg_CfgWrite failed ret = %s\n", Vmdb_GetErrorText(res));
      return res;
   }
   *changed = true;
   return VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * Hints: "hints.hideAll" and one "hint.<id>" boolean per hint.
 */

typedef struct HintsData {
   VmdbCtx *ctx;
   VmdbResult result;
} HintsData;

// Turns one "hint.<id>" entry into a new element of "hint". The five characters compared include
// the dot, so "hints.hideAll" does not match.
static void
ReadHintCb(const char *name, const char *value, int index, void *clientData)
{
   (void)index;
   HintsData *data = (HintsData *)clientData;
   if (data->result < 0 || strncasecmp(name, "hint.", 5) != 0) {
      return;
   }
   VmdbCtx *ctx = data->ctx;
   char elem[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_NewArrayIndex(ctx, "hint/#", elem);
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, elem);
   }
   if (res >= 0) {
      if (Vmdb_Set(ctx, "id", name + 5) >= 0) {
         // Only "true" in any case enables the hint; a missing value or a text such as "1" gives
         // false.
         res = Vmdb_SetBool(ctx, "enabled", value != NULL && strcasecmp(value, "true") == 0);
      }
      // An element lies two levels down, in "hint" and then "#", so two steps return to the
      // section. Otherwise the next callback would look for "hint/#" below this element.
      VmdbResult up = Vmdb_SetCurrentPath(ctx, "../..");
      if (res >= 0) {
         res = up;
      }
   }
   data->result = res;
}

VmdbResult
VmdbVmCfg_HintsRead(VmdbCtx *ctx, VmdbVmCfgDictOps *ops)
{
   VmdbResult res = VmdbVmCfgUtil_ReadBool(ctx, "hideAll", ops, "hints.hideAll", true);
   if (res >= 0) {
      // The callback takes a new index for each entry, so hints of an earlier read must go first
      // or they would appear twice.
      Vmdb_Unset(ctx, "hint");
      HintsData data = {ctx, VMDB_S_OK};
      ops->iterate(ops->dict, ReadHintCb, &data, false);
      res = data.result;
   }
   return res;
}

VmdbResult
VmdbVmCfg_HintsWrite(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   VmdbResult res = VmdbVmCfgUtil_WriteBool(ctx, "hideAll", ops, "hints.hideAll", true, changed);
   char elem[VMDB_PATH_SIZE];
   bool first = true;
   // Testing res first keeps an error from the body, or from writing hideAll, from being
   // overwritten by the next element's result.
   while (res >= 0 && (res = VmdbVmCfgNextElement(ctx, "hint/", elem, first)) > 0) {
      first = false;
      if (Vmdb_IsSet(ctx, elem) != VMDB_S_OK) {
         continue;
      }
      *changed = true;
      char node[VMDB_PATH_SIZE];
      char *id = NULL;
      bool enabled = false;
      Str_Snprintf(node, sizeof node, "%sid", elem);
      res = Vmdb_AllocGet(ctx, NULL, node, &id);
      if (res >= 0) {
         Str_Snprintf(node, sizeof node, "%senabled", elem);
         res = Vmdb_GetBool(ctx, node, &enabled);
      }
      if (res >= 0 && id != NULL) {
         // Calls the dictionary directly because the key is put together here: id "tip" sets
         // "hint.tip". The id is an argument, so a "%" in it stays literal.
         Dict_SetBool(ops->dict, enabled, "hint.%s", id);
      }
      free(id);
   }
   // Turns a non-negative result into plain success, so callers do not see a leftover positive
   // code.
   return res < 0 ? res : VMDB_S_OK;
}
