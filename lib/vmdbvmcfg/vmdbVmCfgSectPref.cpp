/*
 * vmdbVmCfgSectPref.cpp --
 *
 *    The user's preferences: one table of rows, read and written in the
 *    same order, below the preferences value node.  Most rows map one
 *    typed entry to one node; a few stand for a list (opened objects,
 *    window positions, recent destinations), a toolbar's layout or a
 *    default folder that is either "default" or a path.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "str.h"
#include "util.h"
#include "vmdbVmCfgInt.h"

namespace {

// The kind selects the branch in VmdbVmCfgReadPrefs, VmdbVmCfgWritePrefs and PrefRowDefault. The
// first two have no default label, so a new kind needs a case in both; without one, its rows would
// be passed over. ReadVMPos also uses the boolean, integer and string kinds for its own small
// table.
typedef enum {
   PREF_BOOL,
   PREF_INT,
   PREF_STRING,
   PREF_HOTKEY,
   PREF_FOLDER,        // one-of "default" or "path" with a "path" child
   PREF_TOOLBAR,       // the layout of the toolbar named by `entry`
   PREF_OPENED_OBJS,   // the list with the prefix named by `entry`
   PREF_VM_POS,
   PREF_MRU_DEST,
} PrefKind;

// One preference, or one group of them. What `entry` means depends on the kind: a full entry name
// for simple rows and folders, a toolbar's name, a list's prefix, or NULL where the list code
// spells out its names itself.
typedef struct PrefRow {
   PrefKind kind;
   const char *node;           // relative to the value node
   const char *entry;
   // Serves as the default in both directions. Booleans are stored as 0 or 1 and turned into bool
   // where they are used.
   int32_t number;             // booleans and integers
   const char *readDefault;    // strings: used on reading
   const char *writeDefault;   // strings: used on writing (NULL: none)
} PrefRow;

// The last argument is the default for reading and for writing, so the two cannot drift apart.
#define B(node, entry, def) {PREF_BOOL, node, entry, def, NULL, NULL}
#define I(node, entry, def) {PREF_INT, node, entry, def, NULL, NULL}
#define S(node, entry, def) {PREF_STRING, node, entry, 0, def, def}
// For a string whose default counts on reading alone. A missing "pref.autoFitFullScreen" reads as
// "fitHostToGuest", while the writer is given no default to compare with.
#define S2(node, entry, readDef) {PREF_STRING, node, entry, 0, readDef, NULL}
#define K(node, entry, def) {PREF_HOTKEY, node, entry, 0, def, def}
#define F(node, entry) {PREF_FOLDER, node, entry, 0, NULL, NULL}
// Relies on the joining of adjacent string literals, so `name` must be a literal: TB("menu") gives
// the node "vaze/view/toolbars/menu" and the entry "menu".
#define TB(name) {PREF_TOOLBAR, "vaze/view/toolbars/" name, name, 0, NULL, NULL}
// The node must end in a slash, because the list code appends child names to it directly.
#define LIST(kind, node, prefix) {kind, node, prefix, 0, NULL, NULL}

// Both loops go through the rows from top to bottom. A switch such as "vaze/view/toolbars/power"
// stands before the TB row that fills the nodes below it; keep a parent ahead of its children when
// adding rows.
const PrefRow kPrefRows[] = {
   K("duz/hotkey/ctrl", "pref.hotkey.control", "true"),
   K("duz/hotkey/alt", "pref.hotkey.alt", "true"),
   K("duz/hotkey/shift", "pref.hotkey.shift", "false"),
   B("duz/grabOnKeyPress", "pref.grabOnKeyPress", 0),
   B("duz/grabOnMouseClick", "pref.grabOnMouseClick", 1),
   B("duz/grabOnMouseEnter", "pref.motionGrab", 1),
   B("duz/ungrabOnMouseLeave", "pref.motionUngrab", 1),
   B("duz/hideCursorOnUngrab", "pref.hideCursorOnUngrab", 1),
   B("duz/enableCopyPaste", "pref.exchangeSelections", 1),
   B("duz/forceRemoteDuz", "pref.forceRemoteDuz", 0),
   B("vaze/atelierMode", "gui.atelierMode", 0),
   F("vaze/defaultVMPath", "prefruk.defaultVMPath"),
   F("vaze/defaultProjPath", "prefruk.defaultProjPath"),
   B("vaze/autoFitWindowToGuest", "pref.autoFit", 1),
   B("vaze/autoFitGuestToKVM", "pref.autoFitGuestToKVM", 0),
   B("vaze/autoFitGuestToWindow", "pref.autoFitGuestToWindow", 0),
   S2("vaze/autoFitFullScreen", "pref.autoFitFullScreen", "fitHostToGuest"),
   B("vaze/noChrome", "pref.noChrome", 0),
   B("vaze/virtDeskOnly", "pref.virtDeskOnly", 1),
   B("vaze/allowInsanePkgs", "pref.allowInsanePkgs", 0),
   S("vaze/webBrowser", "pref.webBrowser", NULL),
   B("vaze/allowScreenCapture", "pref.allowScreenCapture", 1),
   B("vaze/allowMovieCapture", "pref.allowMovieCapture", 1),
   B("vaze/kvm", "pref.kvm", 0),
   I("vaze/kvmMenuDelay", "pref.kvmMenuDelay", 400),
   B("vaze/view/statusBar", "pref.view.statusBar", 1),
   B("vaze/view/navBar", "pref.view.navBar", 1),
   S2("vaze/view/navBar/type", "pref.view.navBar.type", "favorites"),
   I("vaze/view/navBar/width", "pref.view.navBar.width", 200),
   B("vaze/view/tabs", "pref.view.tabs", 1),
   S("vaze/view/toolbars/style", "pref.view.toolbars.style", "default"),
   B("vaze/view/toolbars/text", "pref.view.toolbars.text", 1),
   B("vaze/view/toolbars/menu", "pref.view.toolbars.menu", 1),
   TB("menu"),
   B("vaze/view/toolbars/power", "pref.view.toolbars.power", 1),
   TB("power"),
   B("vaze/view/toolbars/snapshot", "pref.view.toolbars.snapshot", 1),
   TB("snapshot"),
   B("vaze/view/toolbars/proj", "pref.view.toolbars.proj", 1),
   TB("proj"),
   B("vaze/view/toolbars/view", "pref.view.toolbars.view", 1),
   TB("view"),
   B("vaze/view/homepage", "pref.view.homepage", 1),
   B("vaze/quaver/deviceBarToplevel", "pref.quaver.deviceBarToplevel", 1),
   B("vaze/quaver/autohideFSBar", "pref.quaver.fullscreen.autohide", 0),
   B("vaze/quaver/showStatusBar", "pref.quaver.showStatusBar", 1),
   B("vaze/quaver/confirmOnExit", "pref.quaver.confirmOnExit", 0),
   S("vaze/quaver/exit/vmAction", "pref.quaver.exit.vmAction", "suspend"),
   S("vaze/quaver/exit/snapshotAction", "pref.quaver.exit.snapshotAction", "autoKeep"),
   LIST(PREF_VM_POS, "vaze/quaver/", NULL),
   B("vaze/quaver/webUpdateOnStartup", "pref.quaver.webUpdateOnStartup", 1),
   B("vaze/saveOpenedObjs", "pref.saveOpenedObjs", 1),
   S("vaze/console/currentObj/path", "pref.console.currentObj.path", NULL),
   S("vaze/console/currentObj/type", "pref.console.currentObj.type", "home"),
   LIST(PREF_OPENED_OBJS, "vaze/", "console"),
   S("vaze/cnxType", "pref.cnxType", "local"),
   B("vaze/saveDest", "pref.saveDest", 1),
   B("vaze/saveDestUser", "pref.saveDestUser", 1),
   LIST(PREF_MRU_DEST, "vaze/", NULL),
   I("vaze/placement/left", "pref.placement.left", 0),
   I("vaze/placement/top", "pref.placement.top", 0),
   I("vaze/placement/right", "pref.placement.right", 0),
   I("vaze/placement/bottom", "pref.placement.bottom", 0),
   I("vaze/snapshotManager/left", "pref.snapshotManager.left", 0),
   I("vaze/snapshotManager/top", "pref.snapshotManager.top", 0),
   I("vaze/snapshotManager/right", "pref.snapshotManager.right", 0),
   I("vaze/snapshotManager/bottom", "pref.snapshotManager.bottom", 0),
   I("vaze/snapshotManager/splitterY", "pref.snapshotManager.splitterY", 0),
   B("vaze/tip/startup", "pref.tip.startup", 0),
   I("vaze/tip/index", "pref.tip.index", 0),
   S("vaze/webUpdate/checkPeriod", "webUpdate.checkPeriod", "weekly"),
   I("vaze/webUpdate/checkValue", "webUpdate.checkValue", 1),
   S("vaze/webUpdate/lastCheck/time", "webUpdate.checkLast", NULL),
   S("vaze/webUpdate/lastCheck/status", "webUpdate.lastCheck.status", "done_none"),
};

// The first column holds the file's words, the ones the K rows give as defaults, and the second
// the tree's words: "true" in the file is "down" in the tree. The row with NULL closes the table.
const VmdbVmCfgEnumPair kHotkey[] = {
   {"default", "unused"}, {"true", "down"}, {"false", "up"}, {NULL, "unused"},
};

/* "<a><b>" formatted into a path buffer; -16 when it does not fit. */
VmdbResult
Fmt(char *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// `out` must have room for VMDB_PATH_SIZE characters, since that size is assumed and not passed
// in. The format attribute on the declaration lets the compiler check the arguments.
VmdbResult
Fmt(char *out, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   int n = Str_Vsnprintf(out, VMDB_PATH_SIZE, fmt, ap);
   va_end(ap);
   return n < 0 ? VMDB_E_INVALID_PATH : VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * Default folders.
 */

VmdbResult
ReadFolder(VmdbCtx *ctx, const PrefRow *r, VmdbVmCfgDictOps *ops)
{
   // With a NULL default, a missing entry gives NULL. Missing and empty are treated alike below:
   // both mean the choice "default".
   char *text = ops->getString(ops->dict, NULL, r->entry);
   char child[VMDB_PATH_SIZE];
   VmdbResult res = Fmt(child, "%s/path", r->node);
   if (res >= 0 && (text == NULL || *text == '\0')) {
      res = VmdbVmCfgUtil_SetString(ctx, r->node, "default");
   } else if (res >= 0) {
      // The choice is made before its child is filled, because the "path" node lies below it.
      res = VmdbVmCfgUtil_SetString(ctx, r->node, "path");
      if (res >= 0) {
         res = VmdbVmCfgUtil_SetString(ctx, child, text);
      }
   }
   // Reached on success and on failure; free accepts the NULL of a missing entry.
   free(text);
   return res;
}

VmdbResult
WriteFolder(VmdbCtx *ctx, const PrefRow *r, VmdbVmCfgDictOps *ops, bool *changed)
{
   char choice[64];
   char child[VMDB_PATH_SIZE];
   VmdbResult res = Fmt(child, "%s/path", r->node);
   if (res < 0) {
      return res;
   }
   // Any answer other than "path", including no text at all, counts as the default folder.
   if (VmdbVmCfgNodeText(ctx, r->node, choice, sizeof choice) && strcmp(choice, "path") == 0) {
      return VmdbVmCfgUtil_WriteString(ctx, child, ops, r->entry, "", changed);
   }
   // An empty entry is how the file says "default"; ReadFolder turns it back into that choice.
   VmdbVmCfgUtil_DictSetString(ops, r->entry, "", "", changed);
   return VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * Toolbars: a position for each, items for all but the menu bar.
 */

VmdbResult
ReadToolbar(VmdbCtx *ctx, const PrefRow *r, VmdbVmCfgDictOps *ops)
{
   const char *name = r->entry;
   char node[VMDB_PATH_SIZE];
   char key[VMDB_PATH_SIZE];
   // `def` serves both types: it is used as it stands for integers and compared with 0 for the
   // boolean.
   static const struct {
      const char *node, *key;
      bool isInt;
      int32_t def;
   } kPos[] = {{"position/ix", "position.ix", true, -1},
               {"position/newLine", "position.newLine", false, 0},
               {"position/length", "position.length", true, 0}};
   VmdbResult res = VMDB_S_OK;
   for (const auto &p : kPos) {
      res = Fmt(node, "%s/%s", r->node, p.node);
      if (res >= 0) {
         res = Fmt(key, "pref.view.toolbars.%s.%s", name, p.key);
      }
      if (res >= 0) {
         res = p.isInt ? VmdbVmCfgUtil_ReadInt(ctx, node, ops, key, p.def)
                       : VmdbVmCfgUtil_ReadBool(ctx, node, ops, key, p.def != 0);
      }
      // Ends the position part alone. The items are still read afterwards, since `res` is assigned
      // anew below.
      if (res < 0) {
         Log("VmdbVmCfgReadToolbarPosition failed ret = %s\n", Vmdb_GetErrorText(res));
         break;
      }
   }
   // The menu bar has no items, so it is done here, and success is returned even if its position
   // could not be read.
   if (strcmp(name, "menu") == 0) {
      return VMDB_S_OK;
   }
   Fmt(key, "pref.view.toolbars.%s.items.count", name);
   // -1 means that the file has no item list, which differs from a list of 0 items. It goes into
   // the tree as it is, the loop below does not run, and WriteToolbar recognises it again.
   int32_t count = ops->getLong(ops->dict, -1, key);
   res = Fmt(node, "%s/items/count/", r->node);
   if (res >= 0) {
      res = VmdbVmCfgUtil_SetInt(ctx, node, count);
   }
   /* The count comes from the file: ids past the bound are not read. */
   for (int32_t i = 0; res >= 0 && i < count && i < VMDBVMCFG_MAX_LIST; i++) {
      // Item numbers are decimal in both the node and the entry. With a count of 3, the toolbar
      // "power" reads item0.id, item1.id and item2.id into "#0", "#1" and "#2".
      res = Fmt(node, "%s/item/#%d/id/", r->node, i);
      if (res >= 0) {
         res = Fmt(key, "pref.view.toolbars.%s.item%d.id", name, i);
      }
      if (res >= 0) {
         res = VmdbVmCfgUtil_ReadString(ctx, node, ops, key, NULL);
      }
   }
   if (res < 0) {
      Log("VmdbVmCfgReadToolbarItems failed ret = %s\n", Vmdb_GetErrorText(res));
   }
   // A failure has been logged by now and is not passed on, so one unreadable toolbar does not
   // stop the remaining preferences. This also means that the fallback to defaults in
   // VmdbVmCfgReadPrefs does not come into play for toolbars.
   return VMDB_S_OK;
}

VmdbResult
WriteToolbar(VmdbCtx *ctx, const PrefRow *r, VmdbVmCfgDictOps *ops, bool *changed)
{
   const char *name = r->entry;
   char node[VMDB_PATH_SIZE];
   char key[VMDB_PATH_SIZE];
   // The three position entries use the same defaults as the table in ReadToolbar (-1, false and
   // 0); change them in both places.
   VmdbResult res = Fmt(node, "%s/position/ix", r->node);
   if (res >= 0 && Fmt(key, "pref.view.toolbars.%s.position.ix", name) >= 0) {
      res = VmdbVmCfgUtil_WriteInt(ctx, node, ops, key, -1, changed);
   }
   if (res >= 0 && Fmt(node, "%s/position/newLine", r->node) >= 0 &&
       Fmt(key, "pref.view.toolbars.%s.position.newLine", name) >= 0) {
      res = VmdbVmCfgUtil_WriteBool(ctx, node, ops, key, false, changed);
   }
   if (res >= 0 && Fmt(node, "%s/position/length", r->node) >= 0 &&
       Fmt(key, "pref.view.toolbars.%s.position.length", name) >= 0) {
      res = VmdbVmCfgUtil_WriteInt(ctx, node, ops, key, 0, changed);
   }
   // The failure is logged and then dropped: `res` is assigned again for the items, so these are
   // written even when the position was not.
   if (res < 0) {
      Log("VmdbVmCfgWriteToolbarPosition failed ret = %s\n", Vmdb_GetErrorText(res));
   }
   if (strcmp(name, "menu") == 0) {
      return VMDB_S_OK;
   }
   int32_t count = -1;
   res = Fmt(node, "%s/items/count/", r->node);
   if (res >= 0) {
      res = Vmdb_GetInt(ctx, node, &count);
   }
   // -1 is the reader's mark for a file without an item list. Skipping it keeps the writer from
   // creating a list that was not there.
   if (res >= 0 && count != -1) {
      Fmt(key, "pref.view.toolbars.%s.items.count", name);
      VmdbVmCfgUtil_DictSetLong(ops, key, -1, count, changed);
      // The same bound as in ReadToolbar. The full count is written above, but ids past the bound
      // are not.
      for (int32_t i = 0; res >= 0 && i < count && i < VMDBVMCFG_MAX_LIST; i++) {
         res = Fmt(node, "%s/item/#%d/id/", r->node, i);
         if (res >= 0) {
            res = Fmt(key, "pref.view.toolbars.%s.item%d.id", name, i);
         }
         if (res >= 0) {
            res = VmdbVmCfgUtil_WriteString(ctx, node, ops, key, NULL, changed);
         }
      }
   }
   if (res < 0) {
      Log("VmdbVmCfgWriteToolbarItems failed ret = %s\n", Vmdb_GetErrorText(res));
   }
   // As on reading, trouble with a toolbar's layout is logged and does not end the run over the
   // table.
   return VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * Opened objects: "pref.<prefix>.openedObj<n>.*" below "<prefix>/openedObj".
 */

const char *const kObjStrings[] = {"path", "file", "name", "dest", "user"};

VmdbResult
ReadOpenedObjs(VmdbCtx *ctx, const PrefRow *r, VmdbVmCfgDictOps *ops)
{
   const char *prefix = r->entry;
   char node[VMDB_PATH_SIZE];
   char key[VMDB_PATH_SIZE];
   VmdbResult res = Fmt(node, "%s%s/openedObj", r->node, prefix);
   if (res >= 0) {
      // Removes the old list first. The loop below only adds elements, so an object that has gone
      // from the file would otherwise remain from an earlier read.
      Vmdb_Unset(ctx, node);
      res = Fmt(key, "pref.%s.openedObj.maxNum", prefix);
   }
   // Without a "maxNum" entry the list is empty. The number is an upper limit for the slots to
   // look at, not a count of present objects.
   int32_t max = res >= 0 ? ops->getLong(ops->dict, 0, key) : 0;
   for (int32_t i = 0; res >= 0 && i < max && i < VMDBVMCFG_MAX_LIST; i++) {
      Fmt(key, "pref.%s.openedObj%d.present", prefix, i);
      // A slot that is not present is skipped without ending the list, so gaps in the file are
      // allowed.
      if (!ops->getBool(ops->dict, false, key)) {
         continue;
      }
      // The element number is hexadecimal while the entry's number is decimal: openedObj10 goes to
      // the element "#a". The row's node and prefix join to "vaze/console/openedObj".
      res = Fmt(node, "%s%s/openedObj/#%x/type", r->node, prefix, (unsigned)i);
      if (res >= 0 && Fmt(key, "pref.%s.openedObj%d.type", prefix, i) >= 0) {
         res = VmdbVmCfgUtil_ReadString(ctx, node, ops, key, "home");
      }
      for (const char *s : kObjStrings) {
         if (res >= 0) {
            res = Fmt(node, "%s%s/openedObj/#%x/%s", r->node, prefix, (unsigned)i, s);
         }
         // The texts have no default, unlike "type", which falls back to "home".
         if (res >= 0 && Fmt(key, "pref.%s.openedObj%d.%s", prefix, i, s) >= 0) {
            res = VmdbVmCfgUtil_ReadString(ctx, node, ops, key, NULL);
         }
      }
   }
   if (res < 0) {
      Log("VmdbVmCfgReadOpenedObjs failed ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
WriteOpenedObjs(VmdbCtx *ctx, const PrefRow *r, VmdbVmCfgDictOps *ops, bool *changed)
{
   const char *prefix = r->entry;
   char array[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   char node[VMDB_PATH_SIZE];
   char key[VMDB_PATH_SIZE];
   VmdbResult res = Fmt(array, "%s%s/openedObj/", r->node, prefix);
   // Objects are numbered anew in the order of the walk, whatever their element names are:
   // elements "#0" and "#3" are written as openedObj0 and openedObj1.
   int32_t n = 0;
   bool first = true;
   // A positive result means another element was found, zero ends the walk and a negative value is
   // a failure. `first` asks for the start of the list and must be cleared before the next call,
   // or the walk would begin again.
   while (res >= 0 && (res = VmdbVmCfgNextElement(ctx, array, elem, first)) > 0) {
      first = false;
      res = Fmt(node, "%spresent", elem);
      if (res >= 0 && Fmt(key, "pref.%s.openedObj%d.present", prefix, n) >= 0) {
         res = VmdbVmCfgUtil_WriteBool(ctx, node, ops, key, false, changed);
      }
      if (res >= 0 && Fmt(node, "%stype", elem) >= 0 &&
          Fmt(key, "pref.%s.openedObj%d.type", prefix, n) >= 0) {
         res = VmdbVmCfgUtil_WriteString(ctx, node, ops, key, "home", changed);
      }
      for (const char *s : kObjStrings) {
         if (res >= 0 && Fmt(node, "%s%s", elem, s) >= 0 &&
             Fmt(key, "pref.%s.openedObj%d.%s", prefix, n, s) >= 0) {
            res = VmdbVmCfgUtil_WriteString(ctx, node, ops, key, NULL, changed);
         }
      }
      n++;
   }
   if (res >= 0) {
      Fmt(key, "pref.%s.openedObj.maxNum", prefix);
      // Written after the walk, when the number of objects is known. ReadOpenedObjs stops at this
      // limit, so entries with higher numbers left from a longer list are not read.
      VmdbVmCfgUtil_DictSetLong(ops, key, 0, n, changed);
   }
   // The walk may leave a result that is not negative but need not be VMDB_S_OK; callers get the
   // plain success code.
   return res < 0 ? res : VMDB_S_OK;
}

/* A list read anew: its elements `list` go, its length (default 8) is read
 * from `maxKey` into `maxNode`; both nodes below the row's node. */
VmdbResult
StartList(VmdbCtx *ctx, const PrefRow *r, VmdbVmCfgDictOps *ops, const char *list,
          const char *maxNode, const char *maxKey, int32_t *max)
{
   char node[VMDB_PATH_SIZE];
   VmdbResult res = Fmt(node, "%s%s", r->node, list);
   if (res >= 0) {
      // The old elements must go before the caller adds those from the file, since it does not
      // clear anything itself.
      Vmdb_Unset(ctx, node);
      res = Fmt(node, "%s%s", r->node, maxNode);
   }
   *max = ops->getLong(ops->dict, 8, maxKey);
   // `*max` is set even when a path failed; the callers look at the returned result before they
   // enter their loops. The limit goes into the tree as read, and callers apply VMDBVMCFG_MAX_LIST
   // on their own.
   return res >= 0 ? VmdbVmCfgUtil_SetInt(ctx, node, *max) : res;
}

/* ---------------------------------------------------------------------
 * Window positions below "quaver".
 */

VmdbResult
ReadVMPos(VmdbCtx *ctx, const PrefRow *r, VmdbVmCfgDictOps *ops)
{
   char node[VMDB_PATH_SIZE];
   char key[VMDB_PATH_SIZE];
   int32_t max = 0;
   // The row's node "vaze/quaver/" and the names given here make "vaze/quaver/vmPos" and
   // "vaze/quaver/maxVMPos".
   VmdbResult res = StartList(ctx, r, ops, "vmPos", "maxVMPos", "pref.quaver.maxVMPos", &max);
   for (int32_t i = 0; res >= 0 && i < max && i < VMDBVMCFG_MAX_LIST; i++) {
      Fmt(key, "pref.quaver.vmPos%d.index", i);
      // A missing or -1 index marks an unused slot. The scan goes on, because later slots may be
      // in use.
      if (ops->getLong(ops->dict, -1, key) == -1) {
         continue;
      }
      // The leaves copied for each used slot. The conditional below treats whatever is neither
      // integer nor string as a boolean, so another kind added here would need its own branch.
      static const struct {
         const char *leaf;
         PrefKind kind;
      } kLeaves[] = {{"index", PREF_INT}, {"vmPath", PREF_STRING},
                     {"geometry", PREF_STRING}, {"fullscreen", PREF_BOOL}};
      for (const auto &l : kLeaves) {
         if (res >= 0) {
            // Hexadecimal in the tree and decimal in the entry name, as for the opened objects.
            res = Fmt(node, "%svmPos/#%x/%s", r->node, (unsigned)i, l.leaf);
         }
         if (res >= 0 && Fmt(key, "pref.quaver.vmPos%d.%s", i, l.leaf) >= 0) {
            res = l.kind == PREF_INT      ? VmdbVmCfgUtil_ReadInt(ctx, node, ops, key, -1)
                  : l.kind == PREF_STRING ? VmdbVmCfgUtil_ReadString(ctx, node, ops, key, NULL)
                                          : VmdbVmCfgUtil_ReadBool(ctx, node, ops, key, false);
         }
      }
   }
   return res;
}

VmdbResult
WriteVMPos(VmdbCtx *ctx, const PrefRow *r, VmdbVmCfgDictOps *ops, bool *changed)
{
   char array[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   char node[VMDB_PATH_SIZE];
   char key[VMDB_PATH_SIZE];
   VmdbResult res = Fmt(node, "%smaxVMPos", r->node);
   if (res >= 0) {
      // 8 is also the default that StartList reads with; the two have to stay equal.
      res = VmdbVmCfgUtil_WriteInt(ctx, node, ops, "pref.quaver.maxVMPos", 8, changed);
   }
   if (res >= 0) {
      res = Fmt(array, "%svmPos/", r->node);
   }
   // Counts the positions written, not the elements visited. Elements with the indices 5, -1 and 7
   // become vmPos0 with index 5 and vmPos1 with index 7, leaving no gap.
   int32_t n = 0;
   bool first = true;
   while (res >= 0 && (res = VmdbVmCfgNextElement(ctx, array, elem, first)) > 0) {
      first = false;
      /* An element without a window index (the schema's -1) stands for no
       * window: it is left out rather than stopping the whole section. */
      int32_t index = -1;
      Fmt(node, "%sindex", elem);
      // The failed lookup is kept out of `res`, so the walk continues with the next element.
      if (Vmdb_GetInt(ctx, node, &index) < 0 || index == -1) {
         continue;
      }
      Fmt(key, "pref.quaver.vmPos%d.index", n);
      VmdbVmCfgUtil_DictSetLong(ops, key, -1, index, changed);
      static const char *const kStrings[] = {"vmPath", "geometry"};
      for (const char *s : kStrings) {
         if (res >= 0 && Fmt(node, "%s%s", elem, s) >= 0 &&
             Fmt(key, "pref.quaver.vmPos%d.%s", n, s) >= 0) {
            res = VmdbVmCfgUtil_WriteString(ctx, node, ops, key, NULL, changed);
         }
      }
      if (res >= 0 && Fmt(node, "%sfullscreen", elem) >= 0 &&
          Fmt(key, "pref.quaver.vmPos%d.fullscreen", n) >= 0) {
         res = VmdbVmCfgUtil_WriteBool(ctx, node, ops, key, false, changed);
      }
      // Not reached for elements that were left out, which keeps the numbers in the file without
      // gaps.
      n++;
   }
   return res < 0 ? res : VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * Recent destinations below "vaze".
 */

VmdbResult
ReadMRUDest(VmdbCtx *ctx, const PrefRow *r, VmdbVmCfgDictOps *ops)
{
   char node[VMDB_PATH_SIZE];
   char key[VMDB_PATH_SIZE];
   int32_t max = 0;
   // Clears "vaze/mruDest/item" and stores the limit beside it, under "mruDest/maxItems".
   VmdbResult res = StartList(ctx, r, ops, "mruDest/item", "mruDest/maxItems",
                              "pref.mruDest.maxItems", &max);
   for (int32_t i = 0; res >= 0 && i < max && i < VMDBVMCFG_MAX_LIST; i++) {
      Fmt(key, "pref.mruDest%d.present", i);
      if (!ops->getBool(ops->dict, false, key)) {
         continue;
      }
      res = Fmt(node, "%smruDest/item/#%x/present", r->node, (unsigned)i);
      if (res >= 0) {
         res = VmdbVmCfgUtil_SetBool(ctx, node, true);
      }
      if (res >= 0 && Fmt(node, "%smruDest/item/#%x/index", r->node, (unsigned)i) >= 0) {
         // Records the slot the destination came from. WriteMRUDest names the entries by this
         // value and not by the order of the walk, so a destination returns to its own slot.
         res = VmdbVmCfgUtil_SetInt(ctx, node, i);
      }
      static const char *const kStrings[] = {"destString", "user"};
      for (const char *s : kStrings) {
         if (res >= 0 && Fmt(node, "%smruDest/item/#%x/%s", r->node, (unsigned)i, s) >= 0 &&
             Fmt(key, "pref.mruDest%d.%s", i, s) >= 0) {
            res = VmdbVmCfgUtil_ReadString(ctx, node, ops, key, NULL);
         }
      }
   }
   if (res < 0) {
      Log("VmdbVmCfgReadMRUDest failed ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
WriteMRUDest(VmdbCtx *ctx, const PrefRow *r, VmdbVmCfgDictOps *ops, bool *changed)
{
   char array[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   char node[VMDB_PATH_SIZE];
   char key[VMDB_PATH_SIZE];
   // The old limit must be taken before the new one is written further down. If the list shrinks
   // from 8 to 4, slots 4 to 7 still have to be cleared, and the new limit would not reach them.
   int32_t old = ops->getLong(ops->dict, 8, "pref.mruDest.maxItems");
   for (int32_t i = 0; i < old && i < VMDBVMCFG_MAX_LIST; i++) {
      Fmt(key, "pref.mruDest%d.present", i);
      // All old slots are marked absent and emptied first; the walk below then fills those still
      // in use. A destination that was removed from the tree therefore does not survive in the
      // file.
      VmdbVmCfgUtil_DictSetBool(ops, key, false, false, changed);
      Fmt(key, "pref.mruDest%d.destString", i);
      VmdbVmCfgUtil_DictSetString(ops, key, NULL, "", changed);
      Fmt(key, "pref.mruDest%d.user", i);
      VmdbVmCfgUtil_DictSetString(ops, key, NULL, "", changed);
   }
   VmdbResult res = Fmt(node, "%smruDest/maxItems", r->node);
   if (res >= 0) {
      res = VmdbVmCfgUtil_WriteInt(ctx, node, ops, "pref.mruDest.maxItems", 8, changed);
   }
   if (res >= 0) {
      res = Fmt(array, "%smruDest/item/", r->node);
   }
   bool first = true;
   while (res >= 0 && (res = VmdbVmCfgNextElement(ctx, array, elem, first)) > 0) {
      first = false;
      Fmt(node, "%spresent", elem);
      // An element that is not present writes nothing, as its slot was emptied above, but it still
      // counts as a change.
      if (!VmdbVmCfgNodeBool(ctx, node, false)) {
         *changed = true;
         continue;
      }
      int32_t index = 0;
      Fmt(node, "%sindex", elem);
      // A present element must have a readable index, because the index names its entries. Here a
      // failure ends the walk and is returned, unlike the lenient lookup in WriteVMPos.
      res = Vmdb_GetInt(ctx, node, &index);
      if (res < 0) {
         break;
      }
      Fmt(key, "pref.mruDest%d.present", index);
      // Comes after the clearing loop, which set the same entry to false; the two steps cannot be
      // swapped.
      VmdbVmCfgUtil_DictSetBool(ops, key, false, true, changed);
      static const char *const kStrings[] = {"destString", "user"};
      for (const char *s : kStrings) {
         if (res >= 0 && Fmt(node, "%s%s", elem, s) >= 0 &&
             Fmt(key, "pref.mruDest%d.%s", index, s) >= 0) {
            res = VmdbVmCfgUtil_WriteString(ctx, node, ops, key, NULL, changed);
         }
      }
   }
   return res < 0 ? res : VMDB_S_OK;
}

} // namespace

/* ---------------------------------------------------------------------
 * The table, once each way.
 */

/* Sets a simple row's node to the default it reads with; a row of a list
 * or a layout is left as the read left it. */
static VmdbResult
PrefRowDefault(VmdbCtx *ctx, const PrefRow *r)
{
   switch (r->kind) {
   case PREF_BOOL:
      return VmdbVmCfgUtil_SetBool(ctx, r->node, r->number != 0);
   case PREF_INT:
      return VmdbVmCfgUtil_SetInt(ctx, r->node, r->number);
   case PREF_STRING:
   case PREF_HOTKEY:
      // Some strings, such as "pref.webBrowser", have no default; their node is then left alone
      // and the call succeeds.
      return r->readDefault != NULL ? VmdbVmCfgUtil_SetString(ctx, r->node, r->readDefault)
                                    : VMDB_S_OK;
   default:
      return VMDB_S_OK;
   }
}

VmdbResult
VmdbVmCfgReadPrefs(VmdbCtx *ctx, const char *path, VmdbVmCfgDictOps *ops, int32_t cfgVersion,
                   int32_t hwVersion)
{
   (void)path;
   (void)cfgVersion;
   (void)hwVersion;
   // Handles one row at a time, and each row assigns `res` anew. Two kinds of error are turned
   // into the row's default; any other error ends the loop, and the nodes set up to then stay set.
   VmdbResult res = VMDB_S_OK;
   for (const PrefRow &row : kPrefRows) {
      const PrefRow *r = &row;
      switch (r->kind) {
      case PREF_BOOL:
         res = VmdbVmCfgUtil_ReadBool(ctx, r->node, ops, r->entry, r->number != 0);
         break;
      case PREF_INT:
         res = VmdbVmCfgUtil_ReadInt(ctx, r->node, ops, r->entry, r->number);
         break;
      case PREF_STRING:
         res = VmdbVmCfgUtil_ReadString(ctx, r->node, ops, r->entry, r->readDefault);
         break;
      case PREF_HOTKEY:
         res = VmdbVmCfgUtil_ReadEnum(ctx, r->node, ops, r->entry, r->readDefault, kHotkey);
         break;
      case PREF_FOLDER:
         res = ReadFolder(ctx, r, ops);
         break;
      case PREF_TOOLBAR:
         res = ReadToolbar(ctx, r, ops);
         break;
      case PREF_OPENED_OBJS:
         res = ReadOpenedObjs(ctx, r, ops);
         break;
      case PREF_VM_POS:
         res = ReadVMPos(ctx, r, ops);
         break;
      case PREF_MRU_DEST:
         res = ReadMRUDest(ctx, r, ops);
         break;
      }
      if (res == VMDB_E_TYPE_MISMATCH || res == VMDB_E_INVALID_TYPE) {
         /* The user's file holds a value the tree does not take (a word
          * outside a list, text for a number): that one preference keeps
          * its default, and the others still read. */
         Log("VmdbVmCfg_PrefRead: the value of `%s' does not fit (%s); its default is used\n",
             r->entry, Vmdb_GetErrorText(res));
         // Replaces the error by the result of setting the default, so the check below stops the
         // run only if that fails too.
         res = PrefRowDefault(ctx, r);
      }
      if (res < 0) {
         Log("VmdbVmCfg_PrefRead: %s (%s)\n", Vmdb_GetErrorText(res), r->node);
         // This stands outside the switch, so it leaves the loop over the table and not just the
         // current case.
         break;
      }
   }
   return res < 0 ? res : VMDB_S_OK;
}

VmdbResult
VmdbVmCfgWritePrefs(VmdbCtx *ctx, const char *path, VmdbVmCfgDictOps *ops, int32_t cfgVersion,
                    int32_t hwVersion, bool *changed)
{
   (void)path;
   (void)cfgVersion;
   (void)hwVersion;
   // Goes through the same table in the same order as the reader. There is no fallback here: a
   // value that cannot be written ends the run, whatever the kind of error. Toolbars are the
   // exception, as WriteToolbar reports success in any case.
   VmdbResult res = VMDB_S_OK;
   for (const PrefRow &row : kPrefRows) {
      const PrefRow *r = &row;
      switch (r->kind) {
      case PREF_BOOL:
         res = VmdbVmCfgUtil_WriteBool(ctx, r->node, ops, r->entry, r->number != 0, changed);
         break;
      case PREF_INT:
         res = VmdbVmCfgUtil_WriteInt(ctx, r->node, ops, r->entry, r->number, changed);
         break;
      case PREF_STRING:
         // Uses `writeDefault`, which is NULL for the S2 rows although they have a default on
         // reading.
         res = VmdbVmCfgUtil_WriteString(ctx, r->node, ops, r->entry, r->writeDefault, changed);
         break;
      case PREF_HOTKEY:
         res = VmdbVmCfgUtil_WriteEnum(ctx, r->node, ops, r->entry, r->writeDefault, kHotkey,
                                       changed);
         break;
      case PREF_FOLDER:
         res = WriteFolder(ctx, r, ops, changed);
         break;
      case PREF_TOOLBAR:
         res = WriteToolbar(ctx, r, ops, changed);
         break;
      case PREF_OPENED_OBJS:
         res = WriteOpenedObjs(ctx, r, ops, changed);
         break;
      case PREF_VM_POS:
         res = WriteVMPos(ctx, r, ops, changed);
         break;
      case PREF_MRU_DEST:
         res = WriteMRUDest(ctx, r, ops, changed);
         break;
      }
      // The node is logged and not the entry, since list rows may have no entry name.
      if (res < 0) {
         Log("VmdbVmCfg_PrefWrite: %s (%s)\n", Vmdb_GetErrorText(res), r->node);
         break;
      }
   }
   return res < 0 ? res : VMDB_S_OK;
}
