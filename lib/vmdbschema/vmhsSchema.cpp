/*
 * vmhsSchema.cpp --
 *
 *    The host services' own subtrees: the host settings values, the
 *    user subtree with the preferences (guest display input, the
 *    console's options, toolbars, the objects opened per console mode),
 *    the hints and the user's command area, and the host-services root
 *    with the host element: its settings and their command, information,
 *    datastores, configuration limits, devices, machine lists, remote
 *    capabilities, setup values and the command areas of its utility
 *    operations.
 *
 *    Every command area has one frame: `cmd` keeps the protection of the
 *    place it is installed at, everything from `cmd/##` down is 7 (peers
 *    write the arguments), and the command status block puts the serving
 *    side's nodes back to 1.  Exceptions: a disk's key handed back by
 *    `createDisk` is 0, and secrets a peer hands in (an account password,
 *    transfer secrets, the lockout password of new host settings) are
 *    set-and-unset without read.
 */

#include <string.h>

#include <string>
#include <vector>

#include "vmSchema.h"
#include "vmdbSchemaDeclHost.h"

namespace {

// Builds the user and host subtrees from constant step tables that the engine walks against one
// shared context: current path, protection and version per depth, and status. Tables nest through
// SD_BLOCK, and a nested table runs at its caller's path and depth. Order matters where a link
// copies a subtree, since the stored value must be complete before the request block or the
// settings command mirrors it. VmdbSchemaDeclSecretInputs differs: it is code, run as a block
// after a value shape is in place, that reads the declared nodes back and narrows the passwords.
const char kFile[] = "lib/vmdbschema/vmhsSchema.cpp";

// Shared by `grabbed` and `ungrabbed` under `ruk/priority`. The closing NULL is how Declare()
// finds the end of this and the following lists; without it the count would run past the array.
const char *const kPriority[] = {"high", "normal", "low", NULL};
// Three values, so a BOOL would not do. The preferences start with ctrl and alt "down" and shift
// "up".
const char *const kHotkeyModifier[] = {"down", "up", "unused", NULL};
// The default, "fitHostToGuest", is a separate string in kUserPrefs. Renaming a value here means
// changing that string too; the compiler does not tie the two together.
const char *const kAutoFitFullScreen[] = {"none", "fitHostToGuest", "fitGuestToHost", NULL};
// "default" is a value of its own in this list and also the one `style` starts with, so it must
// stay listed.
const char *const kToolbarStyle[] = {"icons", "text", "both", "selectiveText", "default",
                                     NULL};
// What `quaver/exit/vmAction` may hold; it starts as "suspend".
const char *const kQuaverExitVm[] = {"suspend", "poweroff", NULL};
// Goes with `vmAction` under the same `exit` node, and starts as "autoKeep". "prompt" is an
// ordinary value of the list.
const char *const kQuaverExitSnapshot[] = {"autoRevert", "autoKeep", "autoCommit", "prompt",
                                           NULL};
const char *const kCnxType[] = {"local", "remote", NULL};
// Used for `currentObj/type` and for each `openedObj/#/type`. One list for both means that a kind
// of object that can be opened can also be named as the current one.
const char *const kObjType[] = {"home", "vm", "proj", "mvm", "app", "team", NULL};

/* Stored settings: every node keeps the protection of the place it is
 * installed at (read-only in the committed state, 7 in request copies). */
const VmdbSchemaDeclStep kHostSettings[] = {
   SD_INT("generationNo", "0"),
   SD_ONEOF("allVMMemoryLimit"), SD_ENTER,
      SD_NODE("useDefault"),
      SD_INT("sizeMb", "32"),
   SD_LEAVE,
   SD_INT("minVmMemPct", "0"),
   SD_BOOL("lockoutEnabled", "0"),
   SD_BOOL("lockoutCreateVM", "0"),
   SD_BOOL("lockoutEditVM", "0"),
   SD_BOOL("lockoutManageNetworks", "0"),
   SD_BOOL("lockoutPasswordHashed", "0"),
   SD_STR("lockoutPassword"),
   SD_BOOL("autoStartEnabled", "0"),
   SD_INT("autoStartDefaultStartDelay", "0"),
   SD_INT("autoStartDefaultStopDelay", "0"),
   SD_BOOL("autoStartDefaultContinueWhenToolsRun", "1"),
   SD_STR("defaultVMPath"),
   SD_NODE("ruk"), SD_ENTER,
      SD_NODE("priority"), SD_ENTER,
         SD_ENUM("grabbed", kPriority, "normal"),
         SD_ENUM("ungrabbed", kPriority, "normal"),
      SD_LEAVE,
      SD_NODE("snapshot"), SD_ENTER,
         SD_BOOL("lazySave", "1"),
         SD_BOOL("lazyRestore", "1"),
      SD_LEAVE,
   SD_LEAVE,
};

// Expects the caller to have entered the toolbar's own node, and adds one `position` child there.
// It closes with a LEAVE, which clears the context's current name, so the caller must declare
// another node before its next ENTER. `ix` starts at -1, which is not a valid index, so an
// unplaced toolbar differs from one placed at 0.
const VmdbSchemaDeclStep kToolbarPosition[] = {
   SD_NODE("position"), SD_ENTER,
      SD_INT("ix", "-1"),
      SD_BOOL("newLine", "0"),
      SD_INT("length", "0"),
   SD_LEAVE,
};

// `items` and `item` are two separate nodes: the first holds the count, the second the elements.
// With -1 as its default, `count` can tell a toolbar whose items were never stored from one stored
// with 0 items.
const VmdbSchemaDeclStep kToolbarItems[] = {
   SD_NODE("items"), SD_ENTER,
      SD_INT("count", "-1"),
   SD_LEAVE,
   SD_NODE("item"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("id"),
      SD_LEAVE,
   SD_LEAVE,
};

/* Switches with children: `navBar` and the toolbars are BOOLs that also
 * hold their settings.  The menu bar has a position only. */
const VmdbSchemaDeclStep kUserPrefs[] = {
   SD_NODE("duz"), SD_ENTER,
      SD_NODE("hotkey"), SD_ENTER,
         SD_ENUM("ctrl", kHotkeyModifier, "down"),
         SD_ENUM("shift", kHotkeyModifier, "up"),
         SD_ENUM("alt", kHotkeyModifier, "down"),
      SD_LEAVE,
      SD_BOOL("grabOnKeyPress", "0"),
      SD_BOOL("grabOnMouseClick", "1"),
      SD_BOOL("grabOnMouseEnter", "1"),
      SD_BOOL("ungrabOnMouseLeave", "1"),
      SD_BOOL("hideCursorOnUngrab", "1"),
      SD_BOOL("enableCopyPaste", "1"),
      SD_BOOL("forceRemoteDuz", "1"),
   SD_LEAVE,
   SD_NODE("vaze"), SD_ENTER,
      SD_BOOL("atelierMode", "0"),
      SD_ONEOF("defaultVMPath"), SD_ENTER,
         SD_STR("default"),
         SD_STR("path"),
      SD_LEAVE,
      SD_ONEOF("defaultProjPath"), SD_ENTER,
         SD_STR("default"),
         SD_STR("path"),
      SD_LEAVE,
      SD_BOOL("autoFitWindowToGuest", "1"),
      SD_BOOL("autoFitGuestToKVM", "0"),
      SD_BOOL("autoFitGuestToWindow", "0"),
      SD_ENUM("autoFitFullScreen", kAutoFitFullScreen, "fitHostToGuest"),
      SD_BOOL("kvm", "0"),
      SD_INT("kvmMenuDelay", "400"),
      SD_BOOL("noChrome", "0"),
      SD_BOOL("virtDeskOnly", "1"),
      SD_BOOL("allowInsanePkgs", "0"),
      SD_NODE("view"), SD_ENTER,
         SD_BOOL("statusBar", "1"),
         SD_BOOL("navBar", "1"), SD_ENTER,
            SD_ONEOF("type"), SD_ENTER,
               SD_STR("favorites"),
               SD_STR("registered"),
            SD_LEAVE,
            SD_INT("width", "200"),
         SD_LEAVE,
         SD_BOOL("tabs", "1"),
         SD_NODE("toolbars"), SD_ENTER,
            SD_ENUM("style", kToolbarStyle, "default"),
            SD_BOOL("text", "1"),
            SD_BOOL("menu", "1"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclToolbarPosition),
            SD_LEAVE,
            SD_BOOL("power", "1"), SD_ENTER,
               SD_BOOL("text", "0"),
               SD_BLOCK(VmdbSchemaDeclToolbarPosition),
               SD_BLOCK(VmdbSchemaDeclToolbarItems),
            SD_LEAVE,
            SD_BOOL("snapshot", "1"), SD_ENTER,
               SD_BOOL("text", "0"),
               SD_BLOCK(VmdbSchemaDeclToolbarPosition),
               SD_BLOCK(VmdbSchemaDeclToolbarItems),
            SD_LEAVE,
            SD_BOOL("proj", "1"), SD_ENTER,
               SD_BOOL("text", "0"),
               SD_BLOCK(VmdbSchemaDeclToolbarPosition),
               SD_BLOCK(VmdbSchemaDeclToolbarItems),
            SD_LEAVE,
            SD_BOOL("view", "1"), SD_ENTER,
               SD_BOOL("text", "0"),
               SD_BLOCK(VmdbSchemaDeclToolbarPosition),
               SD_BLOCK(VmdbSchemaDeclToolbarItems),
            SD_LEAVE,
         SD_LEAVE,
         SD_BOOL("homepage", "1"),
      SD_LEAVE,
      SD_NODE("quaver"), SD_ENTER,
         SD_BOOL("confirmOnExit", "0"),
         SD_NODE("exit"), SD_ENTER,
            SD_ENUM("vmAction", kQuaverExitVm, "suspend"),
            SD_ENUM("snapshotAction", kQuaverExitSnapshot, "autoKeep"),
         SD_LEAVE,
         SD_BOOL("deviceBarToplevel", "1"),
         SD_BOOL("autohideFSBar", "0"),
         SD_BOOL("showStatusBar", "1"),
         SD_INT("maxVMPos", "8"),
         SD_NODE("vmPos"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_INT("index", "-1"),
               SD_STR("vmPath"),
               SD_STR("geometry"),
               SD_BOOL("fullscreen", "0"),
            SD_LEAVE,
         SD_LEAVE,
         SD_BOOL("webUpdateOnStartup", "1"),
      SD_LEAVE,
      SD_STR("webBrowser"),
      SD_BOOL("allowScreenCapture", "1"),
      SD_BOOL("allowMovieCapture", "1"),
      SD_BOOL("saveOpenedObjs", "1"),
      SD_NODE("console"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclOpenedObjs),
      SD_LEAVE,
      SD_NODE("admin"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclOpenedObjs),
      SD_LEAVE,
      SD_NODE("client"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclOpenedObjs),
      SD_LEAVE,
      SD_NODE("atelier"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclOpenedObjs),
      SD_LEAVE,
      SD_ENUM("cnxType", kCnxType, "local"),
      SD_BOOL("saveDest", "1"),
      SD_BOOL("saveDestUser", "1"),
      SD_NODE("mruDest"), SD_ENTER,
         SD_INT("maxItems", "8"),
         SD_NODE("item"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_BOOL("present", "0"),
               SD_INT("index", "0"),
               SD_STR("destString"),
               SD_STR("user"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("placement"), SD_ENTER,
         SD_INT("left", "0"),
         SD_INT("top", "0"),
         SD_INT("right", "0"),
         SD_INT("bottom", "0"),
      SD_LEAVE,
      SD_NODE("snapshotManager"), SD_ENTER,
         SD_INT("left", "0"),
         SD_INT("top", "0"),
         SD_INT("right", "0"),
         SD_INT("bottom", "0"),
         SD_INT("splitterY", "0"),
      SD_LEAVE,
      SD_NODE("tip"), SD_ENTER,
         SD_BOOL("startup", "1"),
         SD_INT("index", "0"),
      SD_LEAVE,
      SD_BOOL("ignoreSigInt", "0"),
      SD_NODE("webUpdate"), SD_ENTER,
         SD_ONEOF("checkPeriod"), SD_ENTER,
            SD_NODE("monthly"),
            SD_NODE("weekly"),
            SD_NODE("daily"),
            SD_NODE("custom"),
            SD_NODE("manual"),
         SD_LEAVE,
         SD_INT("checkValue", "1"),
         SD_NODE("lastCheck"), SD_ENTER,
            SD_STR("time"),
            SD_ONEOF("status"), SD_ENTER,
               SD_NODE("done_none"),
               SD_NODE("done_updates"),
               SD_NODE("err_general"),
               SD_NODE("err_connect"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

// Run once each under `console`, `admin`, `client` and `atelier`, so every mode keeps its own
// current object and list. `present` starts at 1 here, unlike `mruDest/item/#`, where it starts at
// 0: a new element of this list counts as present unless someone writes otherwise.
const VmdbSchemaDeclStep kOpenedObjs[] = {
   SD_NODE("currentObj"), SD_ENTER,
      SD_ENUM("type", kObjType, "home"),
      SD_STR("path"),
   SD_LEAVE,
   SD_NODE("openedObj"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_BOOL("present", "1"),
         SD_ENUM("type", kObjType, "home"),
         SD_STR("path"),
         SD_STR("file"),
         SD_STR("name"),
         SD_STR("dest"),
         SD_STR("user"),
      SD_LEAVE,
   SD_LEAVE,
};

// `hideAll` is separate from the `enabled` switch of each hint, so setting it does not overwrite
// the choices made hint by hint. A hint element that has only its `id` is enabled, as 1 is the
// default.
const VmdbSchemaDeclStep kHints[] = {
   SD_BOOL("hideAll", "0"),
   SD_NODE("hint"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("id"),
         SD_BOOL("enabled", "1"),
      SD_LEAVE,
   SD_LEAVE,
};

/*
 * Committed preferences and hints are read-only for peers; they change
 * them through requests.  Only hint requests carry `param`, added to the
 * request element after the block has declared it.  `httpDownload` is
 * issued and served by the update check in its own process.
 */
const VmdbSchemaDeclStep kUser[] = {
   SD_NODE("user"), SD_ENTER,
      SD_NODE("prefState"), SD_ENTER,
         SD_NODE("val"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclUserPrefs),
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclReq),
      SD_LEAVE,
      SD_NODE("hintsState"), SD_ENTER,
         SD_NODE("val"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclHints),
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclReq),
         SD_PROTECTION(7),
         SD_CHANGE_PATH("req/#"),
         SD_NODE("param"), SD_ENTER,
            SD_BOOL("reset", "0"),
         SD_LEAVE,
         SD_CHANGE_PATH("../.."),
      SD_LEAVE,
      SD_NODE("cmd"), SD_ENTER,
         SD_PROTECTION(7),
         SD_NODE("##"), SD_ENTER,
            SD_ONEOF("op"), SD_ENTER,
               SD_NODE("httpDownload"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_STR("url"),
                     SD_STR("filePath"),
                     SD_STR("file"),
                  SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
            SD_BLOCK(VmdbSchemaDeclCmdStatus),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

}  // namespace

// Must run in full at `settingsState/val` before the request block and before the
// `setHostSettings` link, because both copy what is declared at that moment. A setting declared
// after them would exist in the stored state but not in the copies through which it is changed.
void
VmdbSchemaDeclHostSettings(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kHostSettings);
}

// Serves the menu bar and the power, snapshot, proj and view toolbars, so a change to the position
// fields reaches all five.
void
VmdbSchemaDeclToolbarPosition(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kToolbarPosition);
}

// Run for the power, snapshot, proj and view toolbars, straight after their position. Under
// `power` it gives `power/items/count` and `power/item/#/id`.
void
VmdbSchemaDeclToolbarItems(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kToolbarItems);
}

// ENTER goes into the node declared last, whatever its type, which is how a BOOL gets children.
// After `navBar` is declared and entered, `width` lands at
// /user/prefState/val/vaze/view/navBar/width. A step put between such a BOOL and its ENTER would
// move the children to another node.
void
VmdbSchemaDeclUserPrefs(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kUserPrefs);
}

// Adds its nodes straight to the mode node the caller has entered, for example
// `console/currentObj` and `console/openedObj/#`.
void
VmdbSchemaDeclOpenedObjs(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kOpenedObjs);
}

// Runs at `hintsState/val`, ahead of the request block that mirrors it.
void
VmdbSchemaDeclHints(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kHints);
}

// SD_CHANGE_PATH moves the path but not the depth. In the hints part the path goes from
// /user/hintsState to /user/hintsState/req/#, while protection is still taken from the slot of
// `hintsState`, so the 7 set there applies to `param`. The later `../..` strips `#` and `req`
// again; without it the closing LEAVE would step up from `req/#` instead of from `hintsState`, and
// `cmd` would be declared in the wrong place.
void
VmdbSchemaDeclUser(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kUser);
}

/*
 * The host-services root and the host element.
 */

namespace {

// `info/os/type` starts as "unknown", so a host that has not been described yet is not taken for
// either system.
const char *const kOsType[] = {"unknown", "win32", "linux", NULL};
// Power state kept on each `vms/list/#` entry, next to the reference to the machine; it starts as
// "poweredOff".
const char *const kExecState[] = {"poweredOff", "poweredOn", "suspended", NULL};
// For the answer of `getDiskInfo`, which describes a disk that exists already. Creation accepts
// only ide or scsi; here "other" is added and is the default, so an answer that names no
// controller does not claim one.
const char *const kDiskCtlrType[] = {"ide", "scsi", "other", NULL};
// The values match the names of the `authd` and `webui` nodes that hold the switches in
// kSSLSettings. A new component needs both an entry here and a node there.
const char *const kSSLComponent[] = {"authd", "webui", NULL};
// Kind of each `files/#` entry handed to `deployVM`; an entry without a kind is "unknown".
const char *const kDeployFileType[] = {"unknown", "text", "rkdk", NULL};

/*
 * The settings command copies the committed settings as they stand (the
 * settings block has run), with every copied node settable by peers; the
 * new lockout password in it is theirs to write, not to read.
 */
const VmdbSchemaDeclStep kHostServices[] = {
   SD_NODE("appdata"), SD_ENTER,
      SD_NODE("Tamric"), SD_ENTER,
         SD_NODE("VMHS"), SD_ENTER,
            SD_BOOL("singleUser", "0"),
            SD_BOOL("rukRestrictedMode", "0"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("host2"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("uuid"),
         SD_NODE("settingsState"), SD_ENTER,
            SD_NODE("val"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclHostSettings),
            SD_LEAVE,
            SD_BLOCK(VmdbSchemaDeclReq),
         SD_LEAVE,
         SD_NODE("cmd"), SD_ENTER,
            SD_PROTECTION(7),
            SD_NODE("##"), SD_ENTER,
               SD_ONEOF("op"), SD_ENTER,
                  SD_NODE("setHostSettings"), SD_ENTER,
                     SD_NODE("in"), SD_ENTER,
                        SD_LINK("val", "../../../../../../settingsState/val", 7),
                        SD_CHANGE_PATH("val/"),
                        SD_BLOCK(VmdbSchemaDeclSecretInputs),
                        SD_CHANGE_PATH("../"),
                     SD_LEAVE,
                  SD_LEAVE,
               SD_LEAVE,
               SD_BLOCK(VmdbSchemaDeclCmdStatus),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("cfgLimits"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclCfgLimits),
         SD_LEAVE,
         SD_NODE("info"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclHostInfo),
         SD_LEAVE,
         SD_NODE("dev"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclHostDev),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("vms"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclVMLists),
         SD_LEAVE,
         SD_NODE("remoteCaps"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclRemoteCaps),
         SD_LEAVE,
         SD_NODE("setup"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclSetup),
         SD_LEAVE,
         SD_NODE("util"), SD_ENTER,
            SD_NODE("proj"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclUtilProj),
            SD_LEAVE,
            SD_NODE("package"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclUtilPackage),
            SD_LEAVE,
            SD_NODE("file"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclUtilFile),
            SD_LEAVE,
            SD_NODE("disk"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclUtilDisk),
            SD_LEAVE,
            SD_NODE("floppy"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclUtilFloppy),
            SD_LEAVE,
            SD_NODE("cdrom"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclUtilCdrom),
            SD_LEAVE,
            SD_NODE("vm"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclUtilVM),
            SD_LEAVE,
            SD_NODE("tip"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclUtilTip),
            SD_LEAVE,
            SD_NODE("access"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclUtilAccess),
            SD_LEAVE,
            SD_NODE("memory"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclUtilMemory),
            SD_LEAVE,
            SD_NODE("printer"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclUtilPrinter),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("config"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclHostConfig),
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclLanxState),
      SD_LEAVE,
   SD_LEAVE,
};

// Has no protection step, so peers get what is in force at `info`: 1, read-only, in the order
// kHostServices runs. `logCpuNum` and `physCpuNum` start at -1, so a missing figure can be told
// from a real one, while `cpuNum` starts at 0. `maxVMSupport/#` pairs a `vcpu` number with a
// memory size, one element per pair. The `vendor` alternatives include "unknown" for a processor
// of neither named maker.
const VmdbSchemaDeclStep kHostInfo[] = {
   SD_STR("hostname"),
   SD_STR("domainname"),
   SD_NODE("os"), SD_ENTER,
      SD_ENUM("type", kOsType, "unknown"),
      SD_STR("name"),
      SD_NODE("version"), SD_ENTER,
         SD_STR("string"),
         SD_INT("major", "0"),
         SD_INT("minor", "0"),
         SD_INT("build", "0"),
      SD_LEAVE,
      SD_STR("servicePack"),
   SD_LEAVE,
   SD_NODE("memory"), SD_ENTER,
      SD_INT("sizeHardwareMb", "0"),
      SD_INT("sizeMb", "0"),
      SD_INT("sizeAvailMb", "0"),
      SD_NODE("maxVMSupport"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_INT("vcpu", "0"),
            SD_INT("sizeMb", "0"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("nic"), SD_ENTER,
      SD_INT("nicHardwareCount", "0"),
      SD_INT("nicDedicatedCount", "0"),
   SD_LEAVE,
   SD_INT("cpuNum", "0"),
   SD_INT("logCpuNum", "-1"),
   SD_INT("physCpuNum", "-1"),
   SD_BOOL("supports64Bit", "0"),
   SD_NODE("cpu"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_INT("id", "0"),
         SD_INT("mhz", "0"),
         SD_STR("desc"),
         SD_INT("family", "0"),
         SD_INT("model", "0"),
         SD_INT("stepping", "0"),
         SD_INT("type", "0"),
         SD_ONEOF("vendor"), SD_ENTER,
            SD_NODE("intel"),
            SD_NODE("amd"),
            SD_NODE("unknown"),
         SD_LEAVE,
         SD_INT("features", "0"),
         SD_INT("extfeatures", "0"),
      SD_LEAVE,
   SD_LEAVE,
   /* The default is the word with its quotes: it tells "tables unreadable"
    * apart from a table entry that is missing ("Unknown"). */
   SD_NODE("system"), SD_ENTER,
      SD_TYPED("vendor", VMDB_TYPE_STR, "\"Unknown\""),
      SD_TYPED("model", VMDB_TYPE_STR, "\"Unknown\""),
      SD_STR("uuid"),
   SD_LEAVE,
};

// Several independent lists under `config`, each with elements of its own. `adapters` has an
// absolute target, so it names the same place whichever `host2/#` element holds the switch; a
// relative one would depend on the depth of the node. Port groups are nested, so a group's `id` is
// at `networkSwitch/#/portGroup/#/id`, apart from the `id` of a `network/#` entry.
const VmdbSchemaDeclStep kHostConfig[] = {
   SD_INT("datastoreChangeEvent", "0"),
   SD_NODE("datastore"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("uuid"),
         SD_STR("name"),
         SD_STR("localpath"),
         SD_STR("localpathAlias"),
         SD_STR("fstype"),
         SD_STR("defaultVmDir"),
         SD_STR("description"),
         SD_INT("capacityMB", "0"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("cdromDev"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("path"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("floppyDev"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("path"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("networkSwitch"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("network"),
         SD_STR("device"),
         SD_STR("type"),
         SD_XREF("adapters", "/zorkernel/config/net/bond/#/slaves"),
         SD_NODE("portGroup"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_STR("name"),
               SD_INT("id", "0"),
            SD_LEAVE,
         SD_LEAVE,
         SD_STR("name"),
         SD_STR("virtualnet"),
         SD_STR("virtualdev"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("network"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("network"),
         SD_STR("device"),
         SD_INT("id", "0"),
         SD_STR("name"),
         SD_STR("virtualnet"),
         SD_STR("virtualdev"),
      SD_LEAVE,
   SD_LEAVE,
};

/* The guest record stands twice: the flat list and, with three more
 * fields, the tables by configuration version. */
const VmdbSchemaDeclStep kCfgLimits[] = {
   SD_NODE("allVMMemoryLimit"), SD_ENTER,
      SD_INT("minMb", "0"),
      SD_INT("maxMb", "0"),
      SD_INT("defaultMb", "0"),
      SD_INT("overheadMb", "0"),
      SD_INT("hostLimitMb", "-1"),
   SD_LEAVE,
   SD_NODE("perVMMemoryLimit"), SD_ENTER,
      SD_INT("vmLimitMb", "-1"),
   SD_LEAVE,
   SD_NODE("dev"), SD_ENTER,
      SD_NODE("audio"), SD_ENTER,
         SD_INT("max", "1"),
      SD_LEAVE,
      SD_NODE("floppy"), SD_ENTER,
         SD_INT("max", "2"),
      SD_LEAVE,
      SD_NODE("ideDev"), SD_ENTER,
         SD_INT("maxCtlr", "2"),
         SD_INT("maxPerCtlr", "2"),
      SD_LEAVE,
      SD_NODE("nic"), SD_ENTER,
         SD_INT("max", "3"),
      SD_LEAVE,
      SD_NODE("parallel"), SD_ENTER,
         SD_INT("max", "3"),
      SD_LEAVE,
      SD_NODE("scsiDev"), SD_ENTER,
         SD_INT("maxCtlr", "1"),
         SD_INT("maxPerCtlr", "7"),
      SD_LEAVE,
      SD_NODE("serial"), SD_ENTER,
         SD_INT("max", "4"),
      SD_LEAVE,
      SD_NODE("usbCtlr"), SD_ENTER,
         SD_INT("max", "1"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("guest"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("family"),
         SD_STR("key"),
         SD_STR("name"),
         SD_BOOL("supported", "0"),
         SD_BOOL("defaultScsiDisk", "0"),
         SD_BOOL("defaultLsiAdapter", "0"),
         SD_BOOL("defaultUsb", "0"),
         SD_INT("defaultDiskSize", "0"),
         SD_INT("defaultColorDepth", "0"),
         SD_INT("maxVcpuNum", "0"),
         SD_NODE("memory"), SD_ENTER,
            SD_INT("minHostMb", "0"),
            SD_INT("minMb", "0"),
            SD_INT("maxMb", "0"),
            SD_INT("defaultMb", "0"),
            SD_BOOL("warning", "0"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("gosinfos"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("defaultFamily"),
         SD_NODE("families"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_STR("key"),
               SD_STR("name"),
               SD_STR("defaultGuest"),
               SD_NODE("guests"), SD_ENTER,
                  SD_NODE("#"), SD_ENTER,
                     SD_STR("family"),
                     SD_STR("key"),
                     SD_STR("rawKey"),
                     SD_STR("name"),
                     SD_BOOL("supported", "0"),
                     SD_BOOL("defaultScsiDisk", "0"),
                     SD_BOOL("defaultLsiAdapter", "0"),
                     SD_BOOL("defaultUsb", "0"),
                     SD_BOOL("defaultAudio", "0"),
                     SD_BOOL("is64Bit", "0"),
                     SD_INT("defaultDiskSize", "0"),
                     SD_INT("defaultColorDepth", "0"),
                     SD_INT("maxVcpuNum", "0"),
                     SD_NODE("memory"), SD_ENTER,
                        SD_INT("minHostMb", "0"),
                        SD_INT("minMb", "0"),
                        SD_INT("maxMb", "0"),
                        SD_INT("defaultMb", "0"),
                        SD_BOOL("warning", "0"),
                     SD_LEAVE,
                  SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

// Run at each `dev/#`. A device is placed by nested choices: `class` first, then `subclass` for
// the two disk buses. A generic SCSI device has its extra name at
// `class/scsiDev/subclass/generic/longName`. Floppy, nic, serial, parallel and audio need no
// second choice and are plain nodes. IDE has no `generic`, so code that reads a subclass must know
// the class first.
const VmdbSchemaDeclStep kHostDev[] = {
   SD_STR("name"),
   SD_STR("path"),
   SD_ONEOF("class"), SD_ENTER,
      SD_NODE("ideDev"), SD_ENTER,
         SD_ONEOF("subclass"), SD_ENTER,
            SD_NODE("disk"),
            SD_NODE("cdrom"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("scsiDev"), SD_ENTER,
         SD_ONEOF("subclass"), SD_ENTER,
            SD_NODE("disk"),
            SD_NODE("cdrom"),
            SD_NODE("generic"), SD_ENTER,
               SD_STR("longName"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("floppy"),
      SD_NODE("nic"),
      SD_NODE("serial"),
      SD_NODE("parallel"),
      SD_NODE("audio"),
   SD_LEAVE,
};

/* `registeredvm` names `registeredvms` before it exists: a target needs
 * no declared node. */
const VmdbSchemaDeclStep kVMLists[] = {
   SD_NODE("list"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("canonicalCfgPath"),
         SD_STR("cfgPath"),
         SD_XREF("vm", "/vm/#"),
         SD_STR("name"),
         SD_ENUM("execState", kExecState, "poweredOff"),
         SD_XREF("registeredvm", "../../../registeredvms/#/"),
         SD_NODE("ref"), SD_ENTER,
            SD_STR("#"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("registeredvms"), SD_ENTER,
      SD_XREF("#", "../../list/#/"),
   SD_LEAVE,
   SD_NODE("runningvms"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("cfgPath"),
         SD_XREF("vm", "/vm/#"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("cmd"), SD_ENTER,
      SD_PROTECTION(7),
      SD_NODE("##"), SD_ENTER,
         SD_ONEOF("op"), SD_ENTER,
            SD_NODE("register"), SD_ENTER,
               SD_NODE("in"), SD_ENTER,
                  SD_STR("cfgPath"),
                  SD_BOOL("inVmList", "1"),
                  SD_STR("desc"),
               SD_LEAVE,
               SD_NODE("out"), SD_ENTER,
                  SD_STR("cfgHash"),
               SD_LEAVE,
            SD_LEAVE,
            SD_NODE("registerBatch"), SD_ENTER,
               SD_NODE("in"), SD_ENTER,
                  SD_NODE("#"), SD_ENTER,
                     SD_STR("cfgPath"),
                     SD_STR("desc"),
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("out"), SD_ENTER,
                  SD_NODE("#"), SD_ENTER,
                     SD_STR("cfgHash"),
                     SD_INT("vmerr", "0"),
                     SD_STR("err"),
                  SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
            SD_NODE("unregister"), SD_ENTER,
               SD_NODE("in"), SD_ENTER,
                  SD_STR("cfgPath"),
                  SD_BOOL("inVmList", "1"),
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclCmdStatus),
      SD_LEAVE,
   SD_LEAVE,
};

// Each flag starts at 0, so a capability that the host does not report reads as absent. A new flag
// should start the same way, or hosts that never set it would seem to offer it.
const VmdbSchemaDeclStep kRemoteCaps[] = {
   SD_BOOL("editSettings", "0"),
   SD_BOOL("newVM", "0"),
   SD_BOOL("registerVM", "0"),
   SD_BOOL("unregisterVM", "0"),
   SD_BOOL("deleteVM", "0"),
   SD_BOOL("snapshot", "0"),
   SD_BOOL("remoteCDROM", "0"),
   SD_BOOL("defaultCDROMRaw", "0"),
   SD_BOOL("editVMPrivateAccess", "0"),
   SD_BOOL("preAtelier4Disks", "0"),
   SD_BOOL("editVMRunAsUser", "0"),
   SD_BOOL("editVMStartupShutdown", "0"),
   SD_BOOL("networkName", "0"),
};

// Values under `setup` take the read-only word of the host element. `sslSettings` is the one part
// with a command area of its own; the 7 set inside its `cmd` ends when `cmd` is left, so the
// `authd` and `webui` switches declared next are read-only again.
const VmdbSchemaDeclStep kSetup[] = {
   SD_NODE("rukFilePath"), SD_ENTER,
      SD_STR("debug"),
      SD_STR("release"),
   SD_LEAVE,
   SD_STR("remoteDuzFilePath"),
   SD_STR("libdirPath"),
   SD_STR("rukLoaderPath"),
   SD_BOOL("useSELinux", "0"),
   SD_STR("secpolicyPath"),
   SD_NODE("product"), SD_ENTER,
      SD_STR("type"),
      SD_STR("name"),
      SD_STR("versionString"),
      SD_STR("versionDotted"),
      SD_INT("buildNum", "0"),
      SD_INT("uiVersion", "0"),
   SD_LEAVE,
   SD_NODE("help"), SD_ENTER,
      SD_NODE("url"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_STR("name"),
            SD_INT("id", "0"),
            SD_STR("address"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("sslSettings"), SD_ENTER,
      SD_BLOCK(VmdbSchemaDeclSSLSettings),
   SD_LEAVE,
};

/* The two switches stand beside the command area, read-only for peers. */
const VmdbSchemaDeclStep kSSLSettings[] = {
   SD_NODE("cmd"), SD_ENTER,
      SD_PROTECTION(7),
      SD_NODE("##"), SD_ENTER,
         SD_ONEOF("op"), SD_ENTER,
            SD_NODE("setSSLEnabled"), SD_ENTER,
               SD_NODE("in"), SD_ENTER,
                  SD_ENUM("component", kSSLComponent, "authd"),
                  SD_BOOL("enabled", "1"),
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclCmdStatus),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("authd"), SD_ENTER,
      SD_BOOL("enabled", "1"),
   SD_LEAVE,
   SD_NODE("webui"), SD_ENTER,
      SD_BOOL("enabled", "1"),
   SD_LEAVE,
};

/*
 * Utility command areas.  SD_AREA_BEGIN opens `cmd/##/op` at 7;
 * SD_AREA_END closes `op`, runs the command status block and leaves
 * `##` and `cmd`.
 */
#define SD_AREA_BEGIN \
   SD_NODE("cmd"), SD_ENTER, SD_PROTECTION(7), SD_NODE("##"), SD_ENTER, \
   SD_ONEOF("op"), SD_ENTER
// The first LEAVE must come before the status block, so that `status` and `cancel` become siblings
// of `op` under `##`; inside `op` they would stand among the operations. The three LEAVEs answer
// the three ENTERs of SD_AREA_BEGIN. One too few or too many would shift path and depth for
// whatever the caller declares next. Neither macro ends in a comma, so the table writes it after
// the name.
#define SD_AREA_END SD_LEAVE, SD_BLOCK(VmdbSchemaDeclCmdStatus), SD_LEAVE, SD_LEAVE

/* The project value below `createProj` is the requester's to fill; the
 * passwords in it are set-and-unset only. */
const VmdbSchemaDeclStep kUtilProj[] = {
   SD_AREA_BEGIN,
      SD_NODE("createProj"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("file"),
            SD_BOOL("createDir", "1"),
            SD_BOOL("createContentsDir", "1"),
            SD_BOOL("createObfuscationKey", "0"),
            SD_NODE("projVal"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclProjVal),
               SD_BLOCK(VmdbSchemaDeclSecretInputs),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_AREA_END,
};

// An operation with results has an `out` beside its `in`; `mkdir` and `mv` have none and report
// through the command status alone. The listing of `ls` sits one level down at `out/item/#`, which
// leaves room for `bytesFree` and `supportsLargeFiles` next to it. The kind flags of `stat` are
// separate BOOLs that all start at 0, not a choice, so nothing in the schema makes them exclude
// each other.
const VmdbSchemaDeclStep kUtilFile[] = {
   SD_AREA_BEGIN,
      SD_NODE("getWritablePath"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("path"),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_BOOL("writable", "0"),
            SD_STR("existingPath"),
            SD_STR("remainingPath"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("ls"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("dir"),
            SD_STR("filter"),
            SD_BOOL("listDirs", "1"),
            SD_BOOL("listFiles", "1"),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_NODE("item"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_ONEOF("type"), SD_ENTER,
                     SD_NODE("file"),
                     SD_NODE("dir"),
                  SD_LEAVE,
                  SD_STR("path"),
               SD_LEAVE,
            SD_LEAVE,
            SD_INT("bytesFree", "0"),
            SD_BOOL("supportsLargeFiles", "0"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("mkdir"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("dir"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("mv"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("src"),
            SD_STR("dst"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("stat"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("path"),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_INT("size", "0"),
            SD_INT("atime", "0"),
            SD_INT("mtime", "0"),
            SD_INT("ctime", "0"),
            SD_BOOL("isFifo", "0"),
            SD_BOOL("isChr", "0"),
            SD_BOOL("isDir", "0"),
            SD_BOOL("isBlk", "0"),
            SD_BOOL("isReg", "0"),
            SD_BOOL("isLnk", "0"),
            SD_BOOL("isSock", "0"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("parse"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("filename"),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_STR("dirname"),
            SD_STR("basename"),
            SD_STR("suffix"),
         SD_LEAVE,
      SD_LEAVE,
   SD_AREA_END,
};

/* A new disk's key goes back to the local requester only (0). */
const VmdbSchemaDeclStep kUtilDisk[] = {
   SD_AREA_BEGIN,
      SD_NODE("getDiskInfo"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("file"),
            SD_BEGIN_VERSION(1, 3),
               SD_STR("vmPath"),
            SD_END_VERSION,
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_INT("hwVersion", "-1"),
            SD_BOOL("legacy", "0"),
            SD_ENUM("ctlrType", kDiskCtlrType, "other"),
            SD_INT("capacity", "0"),
            SD_INT("toolsVersion", "0"),
            SD_ONEOF("hostif"), SD_ENTER,
               SD_NODE("file"), SD_ENTER,
                  SD_BOOL("flat", "0"),
                  SD_BOOL("mono", "0"),
                  SD_INT("freeSpace", "0"),
                  SD_INT("spaceUsed", "0"),
               SD_LEAVE,
               SD_NODE("device"), SD_ENTER,
                  SD_STR("hostdev"),
                  SD_ONEOF("accessType"), SD_ENTER,
                     SD_NODE("wholeDisk"),
                     SD_NODE("partition"), SD_ENTER,
                        SD_NODE("#"), SD_ENTER,
                           SD_BOOL("accessible", "0"),
                           SD_INT("start", "0"),
                           SD_INT("size", "0"),
                           SD_STR("type"),
                        SD_LEAVE,
                     SD_LEAVE,
                  SD_LEAVE,
               SD_LEAVE,
               SD_INT("other", "0"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("createDisk"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclDiskCreateParams),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_PROTECTION(0),
            SD_STR("key"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("getDiskPartitions"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("hostdev"),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_NODE("partition"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_BOOL("accessible", "0"),
                  SD_INT("start", "0"),
                  SD_INT("size", "0"),
                  SD_STR("type"),
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("defragmentDisk"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("file"),
            SD_STR("node"),
            SD_STR("cfgFile"),
            SD_BEGIN_VERSION(1, 3),
               SD_STR("vmPath"),
            SD_END_VERSION,
            SD_BOOL("progress", "0"),
            SD_BEGIN_VERSION(1, 3),
               SD_INT("threshold", "0"),
            SD_END_VERSION,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("reparentDisk"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("child"),
            SD_STR("parent"),
         SD_LEAVE,
      SD_LEAVE,
   SD_AREA_END,
};

// Takes only the file to create. Success or failure is read from the command status, as there is
// no `out`.
const VmdbSchemaDeclStep kUtilFloppy[] = {
   SD_AREA_BEGIN,
      SD_NODE("createFloppy"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("file"),
         SD_LEAVE,
      SD_LEAVE,
   SD_AREA_END,
};

// `rawSupport` starts at 1, unlike most answers in the utility areas. A server that finds no raw
// support has to write 0; leaving the node alone would say the opposite.
const VmdbSchemaDeclStep kUtilCdrom[] = {
   SD_AREA_BEGIN,
      SD_NODE("getRawSupport"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("device"),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_BOOL("rawSupport", "1"),
         SD_LEAVE,
      SD_LEAVE,
   SD_AREA_END,
};

/* The run-as account's password and the transfer secrets are handed in by
 * the requester and never read back by a peer. */
const VmdbSchemaDeclStep kUtilVM[] = {
   SD_AREA_BEGIN,
      SD_NODE("checkVmFileAvailability"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("operationType"),
            SD_BOOL("onlyCheck", "0"),
            SD_BOOL("isFlat", "0"),
            SD_STR("subBasename"),
            SD_INT("appendNum", "0"),
            SD_STR("cfgDatastore"),
            SD_STR("cfgFileName"),
            SD_NODE("datastore"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_STR("name"),
               SD_LEAVE,
            SD_LEAVE,
            SD_NODE("disk"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_STR("hostIndepPath"),
                  SD_INT("diskSize", "0"),
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_INT("appendNum", "0"),
            SD_NODE("datastore"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_STR("rootPath"),
               SD_LEAVE,
            SD_LEAVE,
            SD_STR("cfgPath"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("createVMCfg"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("file"),
            SD_BOOL("createDir", "1"),
            SD_NODE("access"), SD_ENTER,
               SD_BOOL("private", "1"),
            SD_LEAVE,
            SD_ONEOF("account"), SD_ENTER,
               SD_NODE("interactive"),
               SD_NODE("system"),
               SD_NODE("user"), SD_ENTER,
                  SD_STR("name"),
                  SD_BEGIN_PROTECTION(VMDB_SCHEMA_PROT_SECRET),
                     SD_STR("pass"),
                  SD_END_PROTECTION,
               SD_LEAVE,
            SD_LEAVE,
            SD_NODE("cfgVal"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclCfg),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("createVM"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclVMCreateParams),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_STR("cfgHash"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("deleteVM"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("cfgPath"),
            SD_INT("flags", "0"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("deployVM"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("vmName"),
            SD_STR("directory"),
            SD_STR("cfgFile"),
            SD_INT("flags", "0"),
            SD_NODE("files"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_STR("name"),
                  SD_ENUM("type", kDeployFileType, "unknown"),
               SD_LEAVE,
            SD_LEAVE,
            SD_NODE("nfcParams"), SD_ENTER,
               SD_BEGIN_PROTECTION(VMDB_SCHEMA_PROT_SECRET),
                  SD_STR("clientSecret"),
                  SD_STR("serverSecret"),
               SD_END_PROTECTION,
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_NODE("nfcParams"), SD_ENTER,
               SD_INT("portnum", "-1"),
            SD_LEAVE,
            SD_STR("cfgHash"),
         SD_LEAVE,
      SD_LEAVE,
   SD_AREA_END,
};

// `index` occurs on both sides: the one in `in` belongs to the requester, the one in `out` comes
// back with the text. Both start at 0, as does `tip/index` in the preferences.
const VmdbSchemaDeclStep kUtilTip[] = {
   SD_AREA_BEGIN,
      SD_NODE("getNextTip"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_INT("index", "0"),
            SD_STR("locale"),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_STR("text"),
            SD_INT("index", "0"),
         SD_LEAVE,
      SD_LEAVE,
   SD_AREA_END,
};

// `private` starts at 0 in the query's answer and in the argument of `setVmAccess`, but at 1 in
// the creation inputs. A requester that wants a machine private must therefore write it here,
// while at creation it is the default. `hasAdminPriv` needs no arguments and has only `out`; its
// `admin` starts at 0, so an answer not filled in does not grant anything.
const VmdbSchemaDeclStep kUtilAccess[] = {
   SD_AREA_BEGIN,
      SD_NODE("getVmAccess"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("cfgPath"),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_NODE("access"), SD_ENTER,
               SD_BOOL("private", "0"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("setVmAccess"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("cfgPath"),
            SD_NODE("access"), SD_ENTER,
               SD_BOOL("private", "0"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("hasAdminPriv"), SD_ENTER,
         SD_NODE("out"), SD_ENTER,
            SD_BOOL("admin", "0"),
         SD_LEAVE,
      SD_LEAVE,
   SD_AREA_END,
};

// The figures are passed in as arguments. `minVmMemPct` has the name of a host setting but is a
// node of its own with no link to it, so the requester has to supply the value.
const VmdbSchemaDeclStep kUtilMemory[] = {
   SD_AREA_BEGIN,
      SD_NODE("getVmMaxMb"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_INT("hostMemForVms", "0"),
            SD_INT("minVmMemPct", "0"),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_INT("vmMaxMb", "0"),
         SD_LEAVE,
      SD_LEAVE,
   SD_AREA_END,
};

/* The printers found are elements directly under `out`. */
const VmdbSchemaDeclStep kUtilPrinter[] = {
   SD_AREA_BEGIN,
      SD_NODE("enumPrinters"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_BOOL("enumLocal", "0"),
            SD_BOOL("enumNetwork", "0"),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_STR("printerName"),
               SD_BOOL("isLocal", "0"),
               SD_BOOL("isShared", "0"),
               SD_STR("shareName"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("getDefaultPrinter"), SD_ENTER,
         SD_NODE("out"), SD_ENTER,
            SD_STR("printerName"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("sharePrinter"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_STR("printerName"),
            SD_STR("shareName"),
         SD_LEAVE,
      SD_LEAVE,
   SD_AREA_END,
};

// Each list element wraps its fields in a further `mvm` node, so a packaged file is at
// `in/mvmList/#/mvm/fileList/#/file`. Counting from the root, host2, #, util, package, cmd, ##,
// op, createPackage, in, mvmList, #, mvm, fileList, # make depth 14, which must stay below
// VMDB_SCHEMA_DECL_LEVELS or the engine panics. `appPolicy` is a list, `appPref` a single file.
// `queryPackage` is declared without ENTER, so the LEAVE that opens SD_AREA_END closes `op`.
const VmdbSchemaDeclStep kUtilPackage[] = {
   SD_AREA_BEGIN,
      SD_NODE("createPackage"), SD_ENTER,
         SD_NODE("in"), SD_ENTER,
            SD_BOOL("isAppPolicyPackaged", "0"),
            SD_NODE("appPolicy"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_STR("file"),
               SD_LEAVE,
            SD_LEAVE,
            SD_NODE("appPref"), SD_ENTER,
               SD_STR("file"),
            SD_LEAVE,
            SD_NODE("mvmList"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_NODE("mvm"), SD_ENTER,
                     SD_STR("id"),
                     SD_BOOL("isConfigFilePackaged", "0"),
                     SD_STR("cfgPath"),
                     SD_BOOL("isVMPolicyFilePackaged", "0"),
                     SD_STR("policyFile"),
                     SD_STR("displayName"),
                     SD_BOOL("obfuscate", "0"),
                     SD_BOOL("encrypt", "0"),
                     SD_NODE("fileList"), SD_ENTER,
                        SD_NODE("#"), SD_ENTER,
                           SD_STR("file"),
                        SD_LEAVE,
                     SD_LEAVE,
                  SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
            SD_NODE("dataFiles"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_STR("file"),
               SD_LEAVE,
            SD_LEAVE,
            SD_STR("projectGUID"),
            SD_STR("productName"),
            SD_STR("displayName"),
            SD_STR("outputDir"),
            SD_STR("notes"),
            SD_INT("app", "0"),
            SD_BOOL("compress", "1"),
            SD_INT("mediaType", "0"),
            SD_INT("mediaSize", "0"),
            SD_STR("diskLabel"),
         SD_LEAVE,
         SD_NODE("out"), SD_ENTER,
            SD_INT("numDisks", "0"),
            SD_INT("compressedSize", "0"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("queryPackage"),
   SD_AREA_END,
};

#undef SD_AREA_BEGIN
#undef SD_AREA_END

}  // namespace

namespace {

/* Names of the text values that carry a secret wherever a value shape is
 * reused as a command input. */
const char *const kSecretNames[] = {"password", "lockoutPassword"};

// Walk callback that only gathers names; `data` must point to a vector of strings. Each path is
// copied into a std::string, so it does not depend on the walk's buffer afterwards. Changing
// protection is left to the caller's loop, so the schema is not altered while it is being walked.
int
CollectSchemaPath(void *data, const char *base, const char *nodePath, const void *node)
{
   ((std::vector<std::string> *)data)->push_back(nodePath);
   // Zero for every node, since the pass needs the whole subtree and has no reason to stop early.
   return 0;
}

}  // namespace

/*
 * At a command input that holds a stored value shape (new host settings,
 * a new project's value): the passwords in it are handed in by the
 * requester and are no other peer's to read.  Settable ones become
 * set-and-unset without read; a node already hidden from peers stays so.
 * The shapes come from blocks shared with the stored settings, which keep
 * their own protection, hence a pass over what the blocks declared here.
 */
void
VmdbSchemaDeclSecretInputs(VmdbSchemaDeclCtx *ctx)
{
   // The engine calls blocks even after an earlier step has failed, so this routine has to test
   // the status itself. Going on would walk a path that may be incomplete and could replace the
   // first failure with a later one.
   if (ctx->status < 0) {
      return;
   }
   std::vector<std::string> paths;
   // Starts where the calling table stands, which confines the pass to one command input: `val`
   // below `setHostSettings/in`, or `projVal` below `createProj/in`. The block must come after the
   // link or block that declares the shape, because nodes added later are not seen.
   VmdbResult res = VmdbDb_WalkRange(ctx->db, ctx->path, true, CollectSchemaPath, &paths);
   // A failed walk skips the loop, and a failed protection change ends it at the next test, so the
   // first error is the one that is kept.
   for (size_t i = 0; res >= 0 && i < paths.size(); i++) {
      // SetProtection wants the parent and the node's name apart. A path ending in
      // `in/val/lockoutPassword` gives a parent ending in `in/val` and the name `lockoutPassword`.
      char parent[VMDB_PATH_SIZE];
      char last[VMDB_PATH_SIZE];
      // A path that has no parent and name to split is passed over and does not count as an error.
      if (VmdbPath_Split(paths[i].c_str(), parent, last) != VMDB_S_OK) {
         continue;
      }
      bool secret = false;
      // Compares the whole last component, with case. `lockoutPassword` matches, but
      // `lockoutPasswordHashed` does not and keeps its protection, as does a node that merely lies
      // below a matching name.
      for (const char *name : kSecretNames) {
         secret = secret || strcmp(last, name) == 0;
      }
      VmdbSchemaInfo info;
      // The name test comes first, so the lookup is made only for matching nodes. On either way
      // out through `continue` there is no filled record, hence nothing to free.
      if (!secret || Vmdb_GetSchema(ctx->db, paths[i].c_str(), &info) != VMDB_S_OK) {
         continue;
      }
      // Worked out before the record is released. A text node at 7 has the read bit and is
      // narrowed; one at 0 lacks it and is left alone, since the secret word would let peers set
      // what is now closed to them. The type test spares a switch that happens to share the name,
      // like the BOOL `password` in a message's `input`.
      bool readable = (info.protection & VMDB_PROT_READ) != 0 && info.type == VMDB_TYPE_STR;
      // Pairs with the successful lookup above, and runs whether or not the node is going to be
      // changed.
      VmdbDb_FreeSchemaInfo(ctx->db, &info);
      if (readable) {
         // Changes this one node in the command input. The stored settings are separate nodes and
         // are not touched.
         res = VmdbSchema_SetProtection(ctx->db, parent, last, VMDB_SCHEMA_PROT_SECRET);
      }
   }
   // With no error the earlier status is put through again, so a non-negative status other than
   // plain success is not lost. There is no table step behind this check, so the source line
   // stands in for the step's line.
   ctx->status = VmdbSchema_Check(kFile, __LINE__, res < 0 ? res : ctx->status);
}

// Expands to the same kind of routine as those written out above. The uses stand outside the
// unnamed namespace because the tables call these functions through their header declarations, in
// some cases before this point. `table` has to be the array's own name, and a use takes no
// semicolon since the expansion ends with a function body.
#define SD_ROUTINE(fn, table) \
   void fn(VmdbSchemaDeclCtx *ctx) { VMDB_SCHEMA_DECL_RUN(ctx, kFile, table); }

// Order inside this table is fixed by the settings link. The link node is
// /host2/#/cmd/##/op/setHostSettings/in/val; six `..` strip `val`, `in`, `setHostSettings`, `op`,
// `##` and `cmd`, which leaves /host2/#, and `settingsState/val` is added. Moving the command to
// another depth means changing the number of steps. After the link the path goes into `val/` for
// the password pass and back with `../`, so that the LEAVE that follows closes `in`.
SD_ROUTINE(VmdbSchemaDeclHostServices, kHostServices)
SD_ROUTINE(VmdbSchemaDeclHostInfo, kHostInfo)
SD_ROUTINE(VmdbSchemaDeclHostConfig, kHostConfig)
SD_ROUTINE(VmdbSchemaDeclCfgLimits, kCfgLimits)
SD_ROUTINE(VmdbSchemaDeclHostDev, kHostDev)
SD_ROUTINE(VmdbSchemaDeclVMLists, kVMLists)
SD_ROUTINE(VmdbSchemaDeclRemoteCaps, kRemoteCaps)
SD_ROUTINE(VmdbSchemaDeclSetup, kSetup)
SD_ROUTINE(VmdbSchemaDeclSSLSettings, kSSLSettings)
SD_ROUTINE(VmdbSchemaDeclUtilProj, kUtilProj)
SD_ROUTINE(VmdbSchemaDeclUtilFile, kUtilFile)
SD_ROUTINE(VmdbSchemaDeclUtilDisk, kUtilDisk)
SD_ROUTINE(VmdbSchemaDeclUtilFloppy, kUtilFloppy)
SD_ROUTINE(VmdbSchemaDeclUtilCdrom, kUtilCdrom)
SD_ROUTINE(VmdbSchemaDeclUtilVM, kUtilVM)
SD_ROUTINE(VmdbSchemaDeclUtilTip, kUtilTip)
SD_ROUTINE(VmdbSchemaDeclUtilAccess, kUtilAccess)
SD_ROUTINE(VmdbSchemaDeclUtilMemory, kUtilMemory)
SD_ROUTINE(VmdbSchemaDeclUtilPrinter, kUtilPrinter)
SD_ROUTINE(VmdbSchemaDeclUtilPackage, kUtilPackage)

#undef SD_ROUTINE
