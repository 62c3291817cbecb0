/*
 * vmdbVmCfgUtil.cpp --
 *
 *    The dictionary operations of the sections and the typed conversions
 *    between entries and nodes.  Both directions touch a value only when it
 *    differs, so re-reading an unchanged file fires no callback and a
 *    request that changes nothing leaves the file alone.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "str.h"
#include "util.h"
#include "vmdbVmCfg.h"

/* ---------------------------------------------------------------------
 * Dictionary operations: every name goes through "%s", so that a name
 * holding "%" is used literally.
 */

static char *
OpsGetString(Dictionary *dict, const char *defaultValue, const char *name)
{
   // The default comes before the name, and in OpsSetString the value does. Both are strings
   // there, so swapped arguments would still compile.
   return Dict_GetString(dict, defaultValue, "%s", name);
}

static bool
OpsSetString(Dictionary *dict, const char *value, const char *name)
{
   return Dict_SetString(dict, value, "%s", name);
}

static int32_t
OpsGetLong(Dictionary *dict, int32_t defaultValue, const char *name)
{
   return Dict_GetLong(dict, defaultValue, "%s", name);
}

static bool
OpsSetLong(Dictionary *dict, int32_t value, const char *name)
{
   return Dict_SetLong(dict, value, "%s", name);
}

static bool
OpsGetBool(Dictionary *dict, bool defaultValue, const char *name)
{
   return Dict_GetBool(dict, defaultValue, "%s", name);
}

static bool
OpsSetBool(Dictionary *dict, bool value, const char *name)
{
   return Dict_SetBool(dict, value, "%s", name);
}

static bool
OpsSetUntyped(Dictionary *dict, const char *value, const char *name)
{
   return Dict_SetAny(dict, value, "%s", name);
}

// Stores the pointer without taking ownership, so the dictionary has to outlive ops. The last two
// operations are the dictionary's own functions, as they need no name formatting.
void
VmdbVmCfgDictOps_Init(VmdbVmCfgDictOps *ops, Dictionary *dict)
{
   ops->dict = dict;
   ops->getString = OpsGetString;
   ops->setString = OpsSetString;
   ops->getLong = OpsGetLong;
   ops->setLong = OpsSetLong;
   ops->getBool = OpsGetBool;
   ops->setBool = OpsSetBool;
   ops->setUntyped = OpsSetUntyped;
   ops->isDefault = Dictionary_IsDefault;
   ops->iterate = Dictionary_Iterate;
}

/* ---------------------------------------------------------------------
 * Nodes.
 */

bool
VmdbVmCfgUtil_StrEqual(const char *a, const char *b)
{
   // NULL and "" count as equal, so a caller that must tell a missing text from an empty one has
   // to check that itself.
   return strcmp(a != NULL ? a : "", b != NULL ? b : "") == 0;
}

/* The node's text, or NULL (with 1) when it holds no value. */
static VmdbResult
NodeText(VmdbCtx *ctx, const char *node, char **text)
{
   *text = NULL;
   // Passes on both an error and the 1 of an unset node, with *text still NULL. Callers compare
   // with VMDB_S_OK to know that there is a text.
   VmdbResult res = Vmdb_IsSet(ctx, node);
   if (res != VMDB_S_OK) {
      return res;
   }
   res = Vmdb_AllocGet(ctx, NULL, node, text);
   // A node that is set but yields no text gives "", so that NULL keeps meaning unset. The caller
   // frees the text either way.
   if (res >= 0 && *text == NULL) {
      *text = UTIL_STRDUP("");
   }
   return res;
}

// Stores a text unless the node already holds it; NULL is stored as "".
VmdbResult
VmdbVmCfgUtil_SetString(VmdbCtx *ctx, const char *node, const char *value)
{
   char *cur = NULL;
   VmdbResult res = NodeText(ctx, node, &cur);
   if (res < 0) {
      return res;
   }
   // The test of res matters for empty texts: an unset node gives NULL, which compares equal to
   // "", and the node would otherwise never be set to "".
   bool same = res == VMDB_S_OK && VmdbVmCfgUtil_StrEqual(cur, value);
   free(cur);
   return same ? VMDB_S_OK : Vmdb_Set(ctx, node, value != NULL ? value : "");
}

// Compares before setting, like the string version, but needs a separate test for a node without a
// value.
VmdbResult
VmdbVmCfgUtil_SetBool(VmdbCtx *ctx, const char *node, bool value)
{
   bool cur = false;
   VmdbResult res = Vmdb_GetBool(ctx, node, &cur);
   if (res < 0) {
      return res;
   }
   // An unset node can leave cur at false, which looks equal to a wanted false. Only a node that
   // is really set may skip the write.
   if (cur == value && Vmdb_IsSet(ctx, node) == VMDB_S_OK) {
      return VMDB_S_OK;
   }
   return Vmdb_SetBool(ctx, node, value);
}

VmdbResult
VmdbVmCfgUtil_SetInt(VmdbCtx *ctx, const char *node, int32_t value)
{
   int32_t cur = 0;
   VmdbResult res = Vmdb_GetInt(ctx, node, &cur);
   if (res < 0) {
      return res;
   }
   // The same test as for booleans: a wanted 0 must still be stored in a node that is unset.
   if (cur == value && Vmdb_IsSet(ctx, node) == VMDB_S_OK) {
      return VMDB_S_OK;
   }
   return Vmdb_SetInt(ctx, node, value);
}

/* ---------------------------------------------------------------------
 * Entries: compared with the value or its default, so an absent entry is
 * not added while the node equals the default, and no entry is removed.
 */

void
VmdbVmCfgUtil_DictSetString(VmdbVmCfgDictOps *ops, const char *name, const char *defaultValue,
                            const char *value, bool *changed)
{
   // No value means nothing to write, which differs from "", a real value that can replace an
   // entry's text.
   if (value == NULL) {
      return;
   }
   // The string belongs to this function and is freed below, whether or not the entry was written.
   char *cur = ops->getString(ops->dict, defaultValue, name);
   // The comparison is exact, so a text that differs only in case is written again.
   if (!VmdbVmCfgUtil_StrEqual(cur, value)) {
      ops->setString(ops->dict, value, name);
      *changed = true;
   }
   free(cur);
}

// With no entry and a default of true, a value of true writes nothing, while false adds the entry
// and raises *changed.
void
VmdbVmCfgUtil_DictSetBool(VmdbVmCfgDictOps *ops, const char *name, bool defaultValue,
                          bool value, bool *changed)
{
   if (ops->getBool(ops->dict, defaultValue, name) != value) {
      ops->setBool(ops->dict, value, name);
      *changed = true;
   }
}

// For a default of 180 and no entry, 180 leaves the file alone and 60 adds the entry. An existing
// entry of 60 set back to 180 is overwritten with 180, not dropped.
void
VmdbVmCfgUtil_DictSetLong(VmdbVmCfgDictOps *ops, const char *name, int32_t defaultValue,
                          int32_t value, bool *changed)
{
   if (ops->getLong(ops->dict, defaultValue, name) != value) {
      ops->setLong(ops->dict, value, name);
      *changed = true;
   }
}

/* ---------------------------------------------------------------------
 * Entry -> node.
 */

VmdbResult
VmdbVmCfgUtil_ReadString(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops,
                         const char *name, const char *defaultValue)
{
   char *value = ops->getString(ops->dict, defaultValue, name);
   VmdbResult res = VMDB_S_OK;
   // With a NULL default there may be no string at all; the node then keeps what it has, and the
   // read still succeeds.
   if (value != NULL) {
      res = VmdbVmCfgUtil_SetString(ctx, node, value);
   }
   free(value);
   return res;
}

VmdbResult
VmdbVmCfgUtil_ReadBool(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops, const char *name,
                       bool defaultValue)
{
   return VmdbVmCfgUtil_SetBool(ctx, node, ops->getBool(ops->dict, defaultValue, name));
}

// The default is stored in the node like a real value, so the node alone does not show whether the
// entry exists.
VmdbResult
VmdbVmCfgUtil_ReadInt(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops, const char *name,
                      int32_t defaultValue)
{
   return VmdbVmCfgUtil_SetInt(ctx, node, ops->getLong(ops->dict, defaultValue, name));
}

// Translates an entry's text to a node value through table. The scan ends at the first row without
// a cfgValue; that row's vmdbValue, if it has one, is the fallback for a text found nowhere. Texts
// are compared without case, and the first match wins.
VmdbResult
VmdbVmCfgUtil_ReadEnum(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops, const char *name,
                       const char *defaultValue, const VmdbVmCfgEnumPair *table)
{
   char *text = ops->getString(ops->dict, defaultValue, name);
   const char *wanted = text;
   bool triedDefault = false;
   const char *chosen = NULL;
   // The loop has no condition of its own because the end row must be looked at: it decides
   // between giving up, trying the default and using the fallback.
   for (const VmdbVmCfgEnumPair *row = table;; row++) {
      if (row->cfgValue == NULL) {
         if (row->vmdbValue == NULL) {
            break;   // no fallback: an unknown text leaves the node alone
         }
         // The first miss starts a second pass with the default text. The flag allows this once,
         // so a default that is not in the table ends at the fallback instead of looping.
         if (defaultValue != NULL && !triedDefault) {
            triedDefault = true;
            wanted = defaultValue;
            row = table - 1;
            continue;
         }
         chosen = row->vmdbValue;
         break;
      }
      // wanted is NULL when there is neither an entry nor a default; no row matches then and the
      // scan runs to the end row.
      if (wanted != NULL && strcasecmp(row->cfgValue, wanted) == 0) {
         chosen = row->vmdbValue;
         break;
      }
   }
   // Choosing nothing is not an error: the node keeps its value and the read reports success.
   VmdbResult res = chosen != NULL ? VmdbVmCfgUtil_SetString(ctx, node, chosen) : VMDB_S_OK;
   free(text);
   return res;
}

/* ---------------------------------------------------------------------
 * Node -> entry.
 */

VmdbResult
VmdbVmCfgUtil_WriteString(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops,
                          const char *name, const char *defaultValue, bool *changed)
{
   char *text = NULL;
   VmdbResult res = NodeText(ctx, node, &text);
   // Only a set node is written. An unset one gives 1 here, leaves the entry alone and is reported
   // as success.
   if (res == VMDB_S_OK) {
      VmdbVmCfgUtil_DictSetString(ops, name, defaultValue, text, changed);
   }
   free(text);
   return res < 0 ? res : VMDB_S_OK;
}

// Shares its default with the matching read, so a value that was read and not altered compares
// equal and *changed stays as it was.
VmdbResult
VmdbVmCfgUtil_WriteBool(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops, const char *name,
                        bool defaultValue, bool *changed)
{
   bool value = false;
   VmdbResult res = Vmdb_GetBool(ctx, node, &value);
   if (res >= 0) {
      VmdbVmCfgUtil_DictSetBool(ops, name, defaultValue, value, changed);
   }
   return res < 0 ? res : VMDB_S_OK;
}

// Takes the node's number as it is, without a range check; limits are up to the caller.
VmdbResult
VmdbVmCfgUtil_WriteInt(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops, const char *name,
                       int32_t defaultValue, bool *changed)
{
   int32_t value = 0;
   VmdbResult res = Vmdb_GetInt(ctx, node, &value);
   if (res >= 0) {
      VmdbVmCfgUtil_DictSetLong(ops, name, defaultValue, value, changed);
   }
   return res < 0 ? res : VMDB_S_OK;
}

// Translates back from node value to entry text. Unlike the read, it compares with case and
// reports a value missing from the table as VMDB_E_NOT_FOUND, leaving the entry alone.
VmdbResult
VmdbVmCfgUtil_WriteEnum(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops, const char *name,
                        const char *defaultValue, const VmdbVmCfgEnumPair *table,
                        bool *changed)
{
   char *text = NULL;
   VmdbResult res = NodeText(ctx, node, &text);
   if (res != VMDB_S_OK) {
      return res < 0 ? res : VMDB_S_OK;   // an unset node leaves the entry as it is
   }
   // Assumes a miss; only a matching row below turns this into success.
   res = VMDB_E_NOT_FOUND;
   // Ends at a row with both fields NULL; a fallback row, with only a vmdbValue, is still looked
   // at.
   for (const VmdbVmCfgEnumPair *row = table; row->cfgValue != NULL || row->vmdbValue != NULL;
        row++) {
      // The first match wins, so when several entry texts share a node value, the one listed first
      // is written.
      if (row->vmdbValue != NULL && strcmp(row->vmdbValue, text) == 0) {
         // Matching the fallback row succeeds without writing: it has no entry text, and the file
         // keeps the unknown text that led to the fallback.
         if (row->cfgValue != NULL) {
            VmdbVmCfgUtil_DictSetString(ops, name, defaultValue, row->cfgValue, changed);
         }
         res = VMDB_S_OK;
         break;
      }
      // A fallback row ends the table even when it did not match, just as it does in the read.
      if (row->cfgValue == NULL) {
         break;
      }
   }
   free(text);
   return res;
}
