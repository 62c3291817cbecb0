/*
 * vmdbVmCfgSectGeneral.cpp --
 *
 *    The sections of a machine's configuration that are not devices: the
 *    general settings directly below `val`, options, priority, undo point,
 *    tool scripts, power types, shared folders and guest isolation.
 */

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "str.h"
#include "util.h"
#include "vmdbVmCfgInt.h"

/* One row of a section that maps plain typed values. */
typedef enum { ROW_STRING, ROW_BOOL, ROW_INT, ROW_ENUM } RowType;

// Ties a node of the tree to an entry of the file. The same row drives ReadRows and WriteRows, so
// both directions use one default. The tables fill rows by position, so a new or moved field means
// changing each of them. For example, memTrimRate is a ROW_INT row whose text default is NULL and
// whose number default is 30.
typedef struct Row {
   // Relative to the current path, so a row means something only once the caller has moved to the
   // right section.
   const char *node;
   const char *entry;
   RowType type;
   const char *defaultText;    // strings and enumerations
   int32_t defaultNumber;      // booleans and integers
   // Used by ROW_ENUM rows alone; the others leave it NULL.
   const VmdbVmCfgEnumPair *table;
   // WriteRows passes over such a row: its node is filled from the file but changes to the node
   // are not written back.
   bool readOnly;
} Row;

// Brings each row's entry into the tree below the current path. The loop ends at the first
// negative result, and rows handled before that are not undone. An empty table gives VMDB_S_OK.
static VmdbResult
ReadRows(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const Row *rows, size_t count)
{
   VmdbResult res = VMDB_S_OK;
   for (size_t i = 0; i < count && res >= 0; i++) {
      const Row *r = &rows[i];
      switch (r->type) {
      case ROW_STRING:
         res = VmdbVmCfgUtil_ReadString(ctx, r->node, ops, r->entry, r->defaultText);
         break;
      case ROW_BOOL:
         // Booleans share the integer default field, so anything but 0 there means true.
         res = VmdbVmCfgUtil_ReadBool(ctx, r->node, ops, r->entry, r->defaultNumber != 0);
         break;
      case ROW_INT:
         res = VmdbVmCfgUtil_ReadInt(ctx, r->node, ops, r->entry, r->defaultNumber);
         break;
      case ROW_ENUM:
         res = VmdbVmCfgUtil_ReadEnum(ctx, r->node, ops, r->entry, r->defaultText, r->table);
         break;
      }
   }
   return res;
}

// The counterpart of ReadRows, with the same stop at the first negative result. `changed` is only
// handed on to the helpers and is not reset here, so one flag can gather the outcome of several
// calls.
static VmdbResult
WriteRows(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const Row *rows, size_t count, bool *changed)
{
   VmdbResult res = VMDB_S_OK;
   for (size_t i = 0; i < count && res >= 0; i++) {
      const Row *r = &rows[i];
      // Skipping leaves `res` as the previous row left it, so a read-only row can neither fail the
      // write nor end it.
      if (r->readOnly) {
         continue;
      }
      switch (r->type) {
      case ROW_STRING:
         res = VmdbVmCfgUtil_WriteString(ctx, r->node, ops, r->entry, r->defaultText, changed);
         break;
      case ROW_BOOL:
         res = VmdbVmCfgUtil_WriteBool(ctx, r->node, ops, r->entry, r->defaultNumber != 0,
                                       changed);
         break;
      case ROW_INT:
         res = VmdbVmCfgUtil_WriteInt(ctx, r->node, ops, r->entry, r->defaultNumber, changed);
         break;
      case ROW_ENUM:
         res = VmdbVmCfgUtil_WriteEnum(ctx, r->node, ops, r->entry, r->defaultText, r->table,
                                       changed);
         break;
      }
   }
   return res;
}

/* Runs `fn` with the current path at `node` below it, restoring it after. */
template <typename Fn>
static VmdbResult
InSection(VmdbCtx *ctx, const char *node, Fn fn)
{
   // Holds the caller's path while `fn` runs. Because it is a local, sections can be nested, each
   // call returning to the path it found.
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, node);
   }
   if (res >= 0) {
      res = fn();
   }
   // Done even when `fn` failed, because the callers go on using relative node names.
   VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
   // An error from the section outranks one from the restore. When the section succeeds the result
   // is that of the restore, so a positive value returned by `fn` does not reach the caller.
   return res < 0 ? res : back;
}

// Expands to two arguments, the array and its length, and so is left without parentheses. It needs
// a real array: given a pointer, sizeof would measure the pointer and the count would be wrong.
#define ROWS(rows) rows, sizeof rows / sizeof rows[0]

/* ---------------------------------------------------------------------
 * General settings.
 */

static const VmdbVmCfgEnumPair kAutostart[] = {
   {"poweron", "poweron"}, {"true", "poweron"}, {"resume", "poweron"}, {"none", "none"},
   {"softpoweron", "softpoweron"}, {NULL, "none"},
};
// The last row, with NULL on the left, has no spelling of its own and supplies the fallback; here
// it agrees with the "poweroff" default of the autostop row.
static const VmdbVmCfgEnumPair kAutostop[] = {
   {"poweroff", "poweroff"}, {"softpoweroff", "softpoweroff"}, {"suspend", "suspend"},
   {"softsuspend", "softsuspend"}, {NULL, "poweroff"},
};

/* The rows after the display name and guest OS, which have rules of their own. */
static const Row kMiscRows[] = {
   {"annotation", "annotation", ROW_STRING, NULL, 0, NULL, false},
   {"uuid/location", "uuid.location", ROW_STRING, NULL, 0, NULL, false},
   {"uuid/bios", "uuid.bios", ROW_STRING, NULL, 0, NULL, false},
   {"logFileName", "log.fileName", ROW_STRING, NULL, 0, NULL, false},
   {"nvramFileName", "nvram", ROW_STRING, "nvram", 0, NULL, false},
   {"migrateHostlog", "migrate.hostlog", ROW_STRING, NULL, 0, NULL, false},
   {"autostart", "autostart", ROW_ENUM, "none", 0, kAutostart, false},
   {"autostop", "autostop", ROW_ENUM, "poweroff", 0, kAutostop, false},
   {"autostartOrder", "autostart.order", ROW_INT, NULL, 0, NULL, false},
   {"autostopOrder", "autostop.order", ROW_INT, NULL, 0, NULL, false},
   {"autostartDelay", "autostart.delay", ROW_INT, NULL, -1, NULL, false},
   {"autostopDelay", "autostop.delay", ROW_INT, NULL, -1, NULL, false},
   {"autostartContinueWhenToolsRun", "autostartContinueWhenToolsRun", ROW_BOOL, NULL, 1, NULL,
    false},
   {"useToe", "net.toe", ROW_BOOL, NULL, 0, NULL, true},
};
// Kept apart from kMiscRows because extendedConfigFile, whose entry name is picked at run time, is
// handled between the two tables.
static const Row kMiscTailRows[] = {
   {"inVMTeam", "inVMTeam", ROW_BOOL, NULL, 0, NULL, false},
   {"cryptoState", "cryptoState", ROW_STRING, NULL, 0, NULL, true},
   {"ancillaryFilesKey", "ancillaryFiles.key", ROW_STRING, NULL, 0, NULL, true},
};

/* The guest OS names older files used for what is now one name. */
static void
TranslateGuestOS(char *name)
{
   static const struct {
      const char *from;
      const char *to;
   } kRenamed[] = {
      {"nt4", "winnt"}, {"win2000", "win2000pro"}, {"winxp", "winxphome"},
      {"whistler", "winxphome"},
   };
   // A match ignores case and returns at once, so "WinXP" becomes "winxphome" without reaching the
   // loop below.
   for (const auto &r : kRenamed) {
      if (strcasecmp(name, r.from) == 0) {
         strcpy(name, r.to);   // never longer than the buffer's text
         return;
      }
   }
   // Names not in the table are only lowered, so "Linux" becomes "linux". The cast matters because
   // tolower is undefined for negative values other than EOF, which a plain char can hold.
   for (char *p = name; *p != '\0'; p++) {
      *p = (char)tolower((unsigned char)*p);
   }
}

// Expects the current path to be where the general settings live, since the node names are
// relative. `path` serves as the machine's name when the file has no display name or an empty one.
VmdbResult
VmdbVmCfgReadMisc(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *path)
{
   char *display = ops->getString(ops->dict, NULL, "displayName");
   VmdbResult res = VmdbVmCfgUtil_SetString(
      ctx, "name", display != NULL && *display != '\0' ? display : path);
   // The string belongs to this function, and `display` may be the very argument of the call
   // above, so it is released only after that call. Freeing NULL is harmless.
   free(display);
   if (res >= 0) {
      res = VmdbVmCfgUtil_ReadString(ctx, "guestOS", ops, "guestOS", NULL);
   }
   char guest[VMDB_PATH_SIZE];
   // The entry is first stored as the file has it, then read back from the node, translated and
   // stored again. Without readable node text the translation is skipped and that is no error.
   if (res >= 0 && VmdbVmCfgNodeText(ctx, "guestOS", guest, sizeof guest)) {
      TranslateGuestOS(guest);
      res = VmdbVmCfgUtil_SetString(ctx, "guestOS", guest);
   }
   if (res >= 0) {
      res = ReadRows(ctx, ops, ROWS(kMiscRows));
   }
   if (res >= 0) {
      // The older entry is consulted only when the newer one is not set, so the newer one wins if
      // a file holds both. The node is called extendedConfigFile either way.
      const char *entry =
         ops->isDefault(ops->dict, "extendedConfigFile") ? "morwickFile" : "extendedConfigFile";
      res = VmdbVmCfgUtil_ReadString(ctx, "extendedConfigFile", ops, entry, NULL);
   }
   if (res >= 0) {
      res = ReadRows(ctx, ops, ROWS(kMiscTailRows));
   }
   return VmdbVmCfgReadFailed("VmdbVmCfgReadMisc", res);
}

/* The first guest below the host's limits for `cfgVersion` whose raw key
 * equals `value` without regard to case; 1 when there is none. */
static VmdbResult
FindRawGuestKey(VmdbCtx *ctx, int32_t cfgVersion, const char *value, char *out, size_t size)
{
   // `cur` must lie below a host, because the limits are looked up under that same host and not
   // under the machine.
   char cur[VMDB_PATH_SIZE];
   char hostRoot[VMDB_PATH_SIZE];
   char families[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, cur);
   if (res >= 0) {
      res = VmdbPath_MatchPrefix(cur, "/host2/#/", hostRoot);
   }
   if (res < 0) {
      return res;
   }
   // With cfgVersion 7 this is the host's root followed by "cfgLimits/gosinfos/#7/families/". A
   // negative result means the path did not fit, and searching a cut path would look in the wrong
   // place.
   if (Str_Snprintf(families, sizeof families, "%scfgLimits/gosinfos/#%d/families/", hostRoot,
                    cfgVersion) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   char family[VMDB_PATH_SIZE];
   bool firstFamily = true;
   // `family` is both the result and the position from which the next call goes on, so the body
   // must not alter it. A positive result means an element was found; 0 ends the walk and a
   // negative value is an error.
   while ((res = VmdbVmCfgNextElement(ctx, families, family, firstFamily)) > 0) {
      firstFamily = false;
      char guests[VMDB_PATH_SIZE];
      char guest[VMDB_PATH_SIZE];
      // Element paths come with their closing slash, so the child name can be appended directly.
      Str_Snprintf(guests, sizeof guests, "%sguests/", family);
      bool firstGuest = true;
      while ((res = VmdbVmCfgNextElement(ctx, guests, guest, firstGuest)) > 0) {
         firstGuest = false;
         char node[VMDB_PATH_SIZE];
         Str_Snprintf(node, sizeof node, "%srawKey", guest);
         // `out` is overwritten by each key examined, so it may hold an unrelated key when nothing
         // matches. Callers may use it only after VMDB_S_OK. On a match it keeps the host's own
         // capitals, which is the point of the search.
         if (VmdbVmCfgNodeText(ctx, node, out, size) && strcasecmp(out, value) == 0) {
            return VMDB_S_OK;
         }
      }
      // Tells a failed walk from one that merely ran out of guests; in the second case the next
      // family is tried.
      if (res < 0) {
         return res;
      }
   }
   return res < 0 ? res : VMDB_S_FALSE;
}

// Stores the guest OS, in the spelling the configuration version expects. Both "guestOS" and
// "cfgVersion" are read relative to the current path.
VmdbResult
VmdbVmCfgWriteGuestOS(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   char value[VMDB_PATH_SIZE];
   // A missing node leaves the file's entry as it is instead of clearing it.
   if (!VmdbVmCfgNodeText(ctx, "guestOS", value, sizeof value)) {
      return VMDB_S_OK;
   }
   int32_t cfgVersion = 0;
   // An unreadable or zero version counts as 8, which is above the limit of 7 below and so skips
   // the search in the host's limits.
   if (Vmdb_GetInt(ctx, "cfgVersion", &cfgVersion) < 0 || cfgVersion == 0) {
      cfgVersion = 8;
   }
   char *cur = ops->getString(ops->dict, NULL, "guestOS");
   // Compared before any respelling, so a value that already equals the entry needs no search
   // through the host's limits.
   bool differs = !VmdbVmCfgUtil_StrEqual(cur, value);
   free(cur);
   if (differs && cfgVersion <= 7) {
      /* Older versions spell some guests the way the host's limits say. */
      char raw[VMDB_PATH_SIZE];
      VmdbResult res = FindRawGuestKey(ctx, cfgVersion, value, raw, sizeof raw);
      if (res < 0) {
         return res;
      }
      // VMDB_S_FALSE, no such guest, is not an error: the value is then written in the spelling
      // the tree has.
      if (res == VMDB_S_OK) {
         Str_Strcpy(value, raw, sizeof value);
      }
   }
   VmdbVmCfgUtil_DictSetString(ops, "guestOS", NULL, value, changed);
   return VMDB_S_OK;
}

// Follows the order of VmdbVmCfgReadMisc and stops at the first failure; entries already set by
// then are not rolled back.
VmdbResult
VmdbVmCfgWriteMisc(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   VmdbResult res =
      VmdbVmCfgUtil_WriteString(ctx, "name", ops, "displayName", NULL, changed);
   if (res >= 0) {
      res = VmdbVmCfgWriteGuestOS(ctx, ops, changed);
   }
   if (res >= 0) {
      res = WriteRows(ctx, ops, ROWS(kMiscRows), changed);
   }
   if (res >= 0) {
      // Uses the newer entry name only, so a value that was read through morwickFile is written
      // under extendedConfigFile. The older entry is not touched here.
      res = VmdbVmCfgUtil_WriteString(ctx, "extendedConfigFile", ops, "extendedConfigFile",
                                      NULL, changed);
   }
   if (res >= 0) {
      res = WriteRows(ctx, ops, ROWS(kMiscTailRows), changed);
   }
   return res;
}

/* ---------------------------------------------------------------------
 * Options.
 */

static const Row kOptRows[] = {
   {"fileSearchPath", "fileSearchPath", ROW_STRING, ".", 0, NULL, false},
   {"templateVM", "templateVM", ROW_BOOL, NULL, 0, NULL, false},
   {"exitAtPowerOff", "gui.exitAtPowerOff", ROW_BOOL, NULL, 0, NULL, false},
   {"fullScreenAtPowerOn", "gui.fullScreenAtPowerOn", ROW_BOOL, NULL, 0, NULL, false},
   {"powerOnAtStartup", "gui.powerOnAtStartup", ROW_BOOL, NULL, 0, NULL, false},
   {"exitOnCliHlt", "gui.exitOnCLIHLT", ROW_BOOL, NULL, 0, NULL, false},
   {"enableLogging", "logging", ROW_BOOL, NULL, 1, NULL, false},
   {"runWithDebugInfo", "debug", ROW_BOOL, NULL, 1, NULL, false},
   {"hideTypeOfReadOnlyPartitions", "hard-disk.enableIBR", ROW_BOOL, NULL, 0, NULL, false},
   {"disableAcceleration", "disable_acceleration", ROW_BOOL, NULL, 0, NULL, false},
   {"logVmSample", "monitor_control.log_vmsample", ROW_BOOL, NULL, 0, NULL, false},
   {"suspendDirectory", "suspend.Directory", ROW_STRING, ".", 0, NULL, false},
   {"checkpointCptConfigName", "checkpoint.cptConfigName", ROW_STRING, "RKSN", 0, NULL, false},
   {"guiRestricted", "gui.restricted", ROW_BOOL, NULL, 0, NULL, false},
   {"legacyRepeatableResume", "resume.repeatable", ROW_BOOL, NULL, 0, NULL, false},
   {"kvmDirectKey", "fullScreenSwitch.directKey", ROW_STRING, NULL, 0, NULL, true},
   {"memTrimRate", "MemTrimRate", ROW_INT, NULL, 30, NULL, false},
};

// The entry changed its name with version 8: version 7 gives "redoLogDir", version 8 gives
// "workingDir". The node stays "redoLogDir" for both, so users of the tree need not know the
// version.
static const char *
RedoLogDirEntry(int32_t cfgVersion)
{
   return cfgVersion >= 8 ? "workingDir" : "redoLogDir";
}

// The directory row cannot sit in kOptRows, because its entry depends on `cfgVersion`; it is read
// first and a failure there skips the table.
VmdbResult
VmdbVmCfgReadOpt(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, int32_t cfgVersion)
{
   VmdbResult res = InSection(ctx, "opt", [&] {
      VmdbResult r = VmdbVmCfgUtil_ReadString(ctx, "redoLogDir", ops,
                                              RedoLogDirEntry(cfgVersion), NULL);
      return r < 0 ? r : ReadRows(ctx, ops, ROWS(kOptRows));
   });
   return VmdbVmCfgReadFailed("VmdbVmCfgReadOpt", res);
}

// `cfgVersion` should be the one used for reading, or the directory would be written under the
// other entry name.
VmdbResult
VmdbVmCfgWriteOpt(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed, int32_t cfgVersion)
{
   return InSection(ctx, "opt", [&] {
      VmdbResult r = VmdbVmCfgUtil_WriteString(ctx, "redoLogDir", ops,
                                               RedoLogDirEntry(cfgVersion), NULL, changed);
      return r < 0 ? r : WriteRows(ctx, ops, ROWS(kOptRows), changed);
   });
}

/* ---------------------------------------------------------------------
 * Priority, tool scripts and power types.
 */

static const VmdbVmCfgEnumPair kPriority[] = {
   {"high", "high"}, {"normal", "normal"}, {"idle", "low"}, {NULL, "normal"},
};
// These rows have no text default, unlike the autostart and power type rows. In kPriority the two
// sides differ for one value only: "idle" is paired with "low".
static const Row kPriorityRows[] = {
   {"grabbed", "priority.grabbed", ROW_ENUM, NULL, 0, kPriority, false},
   {"ungrabbed", "priority.ungrabbed", ROW_ENUM, NULL, 0, kPriority, false},
};

static const Row kToolScriptRows[] = {
   {"afterPowerOn", "toolScripts.afterPowerOn", ROW_BOOL, NULL, 0, NULL, false},
   {"afterResume", "toolScripts.afterResume", ROW_BOOL, NULL, 0, NULL, false},
   {"beforeSuspend", "toolScripts.beforeSuspend", ROW_BOOL, NULL, 0, NULL, false},
   {"beforePowerOff", "toolScripts.beforePowerOff", ROW_BOOL, NULL, 0, NULL, false},
};

// "default" is a value in its own right and also the fallback of the NULL row, while the rows
// below pass "soft" as their default. The two defaults are separate, so changing one does not
// change the other.
static const VmdbVmCfgEnumPair kPowerType[] = {
   {"hard", "hard"}, {"soft", "soft"}, {"default", "default"}, {NULL, "default"},
};
static const Row kPowerTypeRows[] = {
   {"powerOff", "powerType.powerOff", ROW_ENUM, "soft", 0, kPowerType, false},
   {"powerOn", "powerType.powerOn", ROW_ENUM, "soft", 0, kPowerType, false},
   {"suspend", "powerType.suspend", ROW_ENUM, "soft", 0, kPowerType, false},
   {"reset", "powerType.reset", ROW_ENUM, "soft", 0, kPowerType, false},
};

// The pairs from here to the power types share one pattern: InSection moves to the section's node,
// the row table does the work, and the path is put back. A new plain setting therefore needs only
// a row in the table, not code in both directions.
VmdbResult
VmdbVmCfgReadPriority(VmdbCtx *ctx, VmdbVmCfgDictOps *ops)
{
   VmdbResult res = InSection(ctx, "priority", [&] { return ReadRows(ctx, ops, ROWS(kPriorityRows)); });
   return VmdbVmCfgReadFailed("VmdbVmCfgReadPriority", res);
}

VmdbResult
VmdbVmCfgWritePriority(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   return InSection(ctx, "priority",
                    [&] { return WriteRows(ctx, ops, ROWS(kPriorityRows), changed); });
}

VmdbResult
VmdbVmCfgReadToolScripts(VmdbCtx *ctx, VmdbVmCfgDictOps *ops)
{
   VmdbResult res =
      InSection(ctx, "toolScripts", [&] { return ReadRows(ctx, ops, ROWS(kToolScriptRows)); });
   return VmdbVmCfgReadFailed("VmdbVmCfgReadToolScripts", res);
}

VmdbResult
VmdbVmCfgWriteToolScripts(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   return InSection(ctx, "toolScripts",
                    [&] { return WriteRows(ctx, ops, ROWS(kToolScriptRows), changed); });
}

VmdbResult
VmdbVmCfgReadPowerType(VmdbCtx *ctx, VmdbVmCfgDictOps *ops)
{
   VmdbResult res =
      InSection(ctx, "powerType", [&] { return ReadRows(ctx, ops, ROWS(kPowerTypeRows)); });
   return VmdbVmCfgReadFailed("VmdbVmCfgReadPowerType", res);
}

VmdbResult
VmdbVmCfgWritePowerType(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   return InSection(ctx, "powerType",
                    [&] { return WriteRows(ctx, ops, ROWS(kPowerTypeRows), changed); });
}

/* ---------------------------------------------------------------------
 * Undo point: the entries were renamed with configuration version 8.
 */

static const VmdbVmCfgEnumPair kUndoAction[] = {
   {"keep", "keep"}, {"autoRevert", "autoRevert"}, {"autoCommit", "autoCommit"},
   {"prompt", "prompt"}, {NULL, "default"},
};
// Both undo point tables use the same node names with the same types and defaults; only the
// entries differ. A row added to one needs its partner in the other, or the tree's content would
// depend on the version.
static const Row kUndoRowsNew[] = {
   {"protected", "snapshot.protected", ROW_BOOL, NULL, 0, NULL, false},
   {"disabled", "snapshot.disabled", ROW_BOOL, NULL, 0, NULL, false},
   {"action", "snapshot.action", ROW_ENUM, NULL, 0, kUndoAction, false},
};
// The names do not differ by prefix alone: "snapshot.disabled" was "undopoint.disableSnapshots",
// so one set cannot be derived from the other.
static const Row kUndoRowsOld[] = {
   {"protected", "undopoint.protected", ROW_BOOL, NULL, 0, NULL, false},
   {"disabled", "undopoint.disableSnapshots", ROW_BOOL, NULL, 0, NULL, false},
   {"action", "undopoint.action", ROW_ENUM, NULL, 0, kUndoAction, false},
};

// Only the entries belonging to `cfgVersion` are looked at. A version 7 file that holds
// "snapshot.action" is still read through "undopoint.action".
VmdbResult
VmdbVmCfgReadUndopoint(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, int32_t cfgVersion)
{
   VmdbResult res = InSection(ctx, "undopoint", [&] {
      return cfgVersion >= 8 ? ReadRows(ctx, ops, ROWS(kUndoRowsNew))
                             : ReadRows(ctx, ops, ROWS(kUndoRowsOld));
   });
   return VmdbVmCfgReadFailed("VmdbVmCfgReadUndopoint", res);
}

// Writes one set of names and leaves entries under the other set alone.
VmdbResult
VmdbVmCfgWriteUndopoint(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed, int32_t cfgVersion)
{
   return InSection(ctx, "undopoint", [&] {
      return cfgVersion >= 8 ? WriteRows(ctx, ops, ROWS(kUndoRowsNew), changed)
                             : WriteRows(ctx, ops, ROWS(kUndoRowsOld), changed);
   });
}

/* ---------------------------------------------------------------------
 * Shared folders: read by their numbers in the file, written by their
 * position in the tree.
 */

static const VmdbVmCfgEnumPair kExpiration[] = {
   {"never", "never"}, {"session", "session"}, {NULL, "never"},
};

/* The rows of folder `i`, names filled into `names`. */
static void
FolderRows(int32_t i, Row rows[6], char names[6][VMDBVMCFG_NAME_SIZE])
{
   // The entries here are only suffixes. For folder 3 the hostPath row gets the entry
   // "sharedFolder3.hostPath", while its node remains "hostPath", relative to the folder's
   // element.
   static const Row kTemplate[6] = {
      {"enabled", "enabled", ROW_BOOL, NULL, 0, NULL, false},
      {"readAccess", "readAccess", ROW_BOOL, NULL, 0, NULL, false},
      {"writeAccess", "writeAccess", ROW_BOOL, NULL, 0, NULL, false},
      {"hostPath", "hostPath", ROW_STRING, NULL, 0, NULL, false},
      {"guestName", "guestName", ROW_STRING, NULL, 0, NULL, false},
      {"expiration", "expiration", ROW_ENUM, NULL, 0, kExpiration, false},
   };
   for (int k = 0; k < 6; k++) {
      rows[k] = kTemplate[k];
      Str_Snprintf(names[k], VMDBVMCFG_NAME_SIZE, "sharedFolder%d.%s", i, kTemplate[k].entry);
      // The row now points into the caller's `names`, so `rows` can be used only as long as that
      // array lives. Both callers declare the two side by side for this reason.
      rows[k].entry = names[k];
   }
}

/* The file bounds nothing: folder numbers beyond this are not read. */
#define MAX_SHARED_FOLDERS 4096

// Makes the tree's folders match the file: each folder marked present is read into its own
// element, and the elements not met on the way are removed at the end.
VmdbResult
VmdbVmCfgReadSharedFolders(VmdbCtx *ctx, VmdbVmCfgDictOps *ops)
{
   // Without the entry the count is 0. Then, as with a negative number, no folder is read and all
   // existing ones are removed below.
   int32_t maxNum = ops->getLong(ops->dict, 0, "sharedFolder.maxNum");
   if (maxNum > MAX_SHARED_FOLDERS) {
      Log("VmdbVmCfgReadSharedFolders: sharedFolder.maxNum %d cut to %d\n", maxNum,
          MAX_SHARED_FOLDERS);
      maxNum = MAX_SHARED_FOLDERS;
   }
   // The absolute paths of the folders found in the file. From here on errors are carried in `res`
   // instead of returned, so that the set is destroyed on the single way out.
   RbtStr *kept = RbtStr_Create();
   if (kept == NULL) {
      return VMDB_E_MEMORY;
   }
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   for (int32_t i = 0; i < maxNum && res >= 0; i++) {
      char name[VMDBVMCFG_NAME_SIZE];
      Str_Snprintf(name, sizeof name, "sharedFolder%d.present", i);
      // Gaps in the numbering are normal: with folders 0 and 2 present, number 1 is passed over
      // and the loop goes on.
      if (!ops->getBool(ops->dict, false, name)) {
         continue;
      }
      char elem[VMDB_PATH_SIZE];
      char abs[VMDB_PATH_SIZE];
      // Element numbers are hexadecimal although the file's are decimal: "sharedFolder10" goes to
      // "sharedFolder/#a/".
      Str_Snprintf(elem, sizeof elem, "sharedFolder/#%x/", i);
      // Made absolute while the path is still the caller's. The same string serves as the key in
      // `kept` and as the place to move to.
      res = Vmdb_GetAbsPath(ctx, elem, abs);
      if (res >= 0 && RbtStr_Insert(kept, abs, 0) == NULL) {
         res = VMDB_E_MEMORY;
      }
      if (res >= 0) {
         res = Vmdb_SetCurrentPath(ctx, abs);
      }
      if (res >= 0) {
         Row rows[6];
         char names[6][VMDBVMCFG_NAME_SIZE];
         FolderRows(i, rows, names);
         res = ReadRows(ctx, ops, rows, 6);
      }
      // Restored on each turn, failed or not, because the next relative element path and the final
      // clean-up start from the caller's path.
      VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
      res = res < 0 ? res : back;
   }
   /* Folders the file no longer declares go; the others stay as they were,
    * so that reading an unchanged file changes nothing. */
   if (res >= 0) {
      // Runs only if all folders were read. After an early stop `kept` would be incomplete, and
      // folders the file still declares would be removed.
      res = VmdbVmCfgUnsetOthers(ctx, "sharedFolder/", kept);
   }
   RbtStr_Destroy(kept);
   return VmdbVmCfgReadFailed("VmdbVmCfgReadSharedFolders", res);
}

// Folders are renumbered without gaps in the order the walk returns them. Elements #0 and #2 are
// written as "sharedFolder0" and "sharedFolder1", so the next read puts the second one at #1 and
// drops #2.
VmdbResult
VmdbVmCfgWriteSharedFolders(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   char elem[VMDB_PATH_SIZE];
   // Serves as the number of the folder being written and, after the loop, as the total. It is
   // independent of the element's own number in the tree.
   int32_t count = 0;
   bool first = true;
   // `elem` carries the position of the walk, which is why the absolute path goes into a separate
   // buffer. The walk also needs the caller's path, since "sharedFolder/" is relative.
   while (res >= 0 && (res = VmdbVmCfgNextElement(ctx, "sharedFolder/", elem, first)) > 0) {
      first = false;
      char abs[VMDB_PATH_SIZE];
      res = Vmdb_GetAbsPath(ctx, elem, abs);
      if (res < 0) {
         break;
      }
      res = Vmdb_SetCurrentPath(ctx, abs);
      if (res >= 0) {
         char name[VMDBVMCFG_NAME_SIZE];
         Str_Snprintf(name, sizeof name, "sharedFolder%d.present", count);
         res = VmdbVmCfgUtil_WriteBool(ctx, "present", ops, name, false, changed);
      }
      if (res >= 0) {
         Row rows[6];
         char names[6][VMDBVMCFG_NAME_SIZE];
         FolderRows(count, rows, names);
         res = WriteRows(ctx, ops, rows, 6, changed);
      }
      // Moves back before the next step of the walk. An earlier error is kept in preference to the
      // result of the restore, and ends the loop.
      VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
      res = res < 0 ? res : back;
      count++;
   }
   if (res < 0) {
      return res;
   }
   // Set last, and only when all folders were written. Reading stops below this number, so entries
   // left from a longer list are ignored: after shrinking from 3 folders to 2, "sharedFolder2" is
   // no longer looked at.
   VmdbVmCfgUtil_DictSetLong(ops, "sharedFolder.maxNum", 0, count, changed);
   return VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * Guest isolation: "<x>Disable" is "isolation.tools.<x>.disable".
 */

static const struct {
   // The stem of the node's name, to which Isolation adds "Disable"; it is not a complete node
   // name.
   const char *node;
   const char *entry;   // NULL: the tools entry of the node's name
   // The value of the "disable" entry when it is not set, so false leaves the function enabled.
   // Only monitorControl has true here.
   bool defaultValue;
} kIsolation[] = {
   {"dnd", NULL, false}, {"shfs", NULL, false}, {"getMhz", NULL, false},
   {"apmFunction", NULL, false}, {"getDiskGeo", NULL, false}, {"getPtrLocation", NULL, false},
   {"setPtrLocation", NULL, false}, {"copy", NULL, false}, {"paste", NULL, false},
   {"getVersion", NULL, false}, {"getGuiOptions", NULL, false},
   {"setGuiOptions", "isolation.tools.setGUIOptions.disable", false},
   {"getScreenSize", NULL, false}, {"osNotFound", NULL, false}, {"getUUId", NULL, false},
   {"getMemSize", NULL, false}, {"hostCopy", NULL, false}, {"getOS2IntCursor", NULL, false},
   {"getTime", NULL, false}, {"stopCatchup", NULL, false}, {"initScsiIoprom", NULL, false},
   {"Int13", NULL, false}, {"message", NULL, false}, {"rsvd0", NULL, false},
   {"rsvd1", NULL, false}, {"rsvd2", NULL, false},
   {"ACPID", "isolation.tools.ACPI.disable", false},
   {"diskWiper", NULL, false}, {"diskShrink", NULL, false}, {"removeImage", NULL, false},
   {"log", NULL, false}, {"getMachineId", NULL, false}, {"haltReboot", NULL, false},
   {"haltRebootStatus", NULL, false}, {"setVersion", NULL, false}, {"updateTools", NULL, false},
   {"autoConnect", NULL, false}, {"getInfo", NULL, false}, {"setInfo", NULL, false},
   {"unifiedLoop", NULL, false}, {"setOption", NULL, false},
   {"osStateChangeStatus", NULL, false}, {"osStateChange", NULL, false},
   {"vmdbpipeSend", NULL, false},
   {"monitorControl", "isolation.monitor.control.disable", true},
   {"deviceEdit", "isolation.device.edit.disable", false},
};

// One routine for both directions, so that names and defaults cannot drift apart. A NULL `changed`
// selects reading; a caller that wants to write must pass a real flag, or the file's values would
// be read into the tree instead.
static VmdbResult
Isolation(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   VmdbResult res = VMDB_S_OK;
   for (size_t i = 0; i < sizeof kIsolation / sizeof kIsolation[0] && res >= 0; i++) {
      char node[VMDBVMCFG_NAME_SIZE];
      char entry[VMDBVMCFG_NAME_SIZE];
      // For "copy" the node is "copyDisable" and the entry "isolation.tools.copy.disable".
      Str_Snprintf(node, sizeof node, "%sDisable", kIsolation[i].node);
      // Rows with an entry of their own do not fit the pattern: "ACPID" is stored under "ACPI",
      // setGuiOptions differs in its capitals, and the last two lie outside "isolation.tools".
      if (kIsolation[i].entry != NULL) {
         Str_Strcpy(entry, kIsolation[i].entry, sizeof entry);
      } else {
         Str_Snprintf(entry, sizeof entry, "isolation.tools.%s.disable", kIsolation[i].node);
      }
      res = changed == NULL
               ? VmdbVmCfgUtil_ReadBool(ctx, node, ops, entry, kIsolation[i].defaultValue)
               : VmdbVmCfgUtil_WriteBool(ctx, node, ops, entry, kIsolation[i].defaultValue,
                                         changed);
   }
   return res;
}

// Passes NULL for `changed`, which is what makes the shared routine read.
VmdbResult
VmdbVmCfgReadIsolation(VmdbCtx *ctx, VmdbVmCfgDictOps *ops)
{
   return InSection(ctx, "guestIsolation", [&] { return Isolation(ctx, ops, NULL); });
}

VmdbResult
VmdbVmCfgWriteIsolation(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   return InSection(ctx, "guestIsolation", [&] { return Isolation(ctx, ops, changed); });
}
