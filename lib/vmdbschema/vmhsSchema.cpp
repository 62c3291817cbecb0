/*
 * vmhsSchema.cpp --
 *
 *    The host services' own subtrees: the host settings values, and the
 *    user subtree with the preferences (guest display input, the
 *    console's options, toolbars, the objects opened per console mode),
 *    the hints and the user's command area.
 */

#include "vmdbSchemaDeclHost.h"

namespace {

const char kFile[] = "lib/vmdbschema/vmhsSchema.cpp";

const char *const kPriority[] = {"high", "normal", "low", NULL};
const char *const kHotkeyModifier[] = {"down", "up", "unused", NULL};
const char *const kAutoFitFullScreen[] = {"none", "fitHostToGuest", "fitGuestToHost", NULL};
const char *const kToolbarStyle[] = {"icons", "text", "both", "selectiveText", "default",
                                     NULL};
const char *const kQuaverExitVm[] = {"suspend", "poweroff", NULL};
const char *const kQuaverExitSnapshot[] = {"autoRevert", "autoKeep", "autoCommit", "prompt",
                                           NULL};
const char *const kCnxType[] = {"local", "remote", NULL};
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

const VmdbSchemaDeclStep kToolbarPosition[] = {
   SD_NODE("position"), SD_ENTER,
      SD_INT("ix", "-1"),
      SD_BOOL("newLine", "0"),
      SD_INT("length", "0"),
   SD_LEAVE,
};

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

void
VmdbSchemaDeclHostSettings(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kHostSettings);
}

void
VmdbSchemaDeclToolbarPosition(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kToolbarPosition);
}

void
VmdbSchemaDeclToolbarItems(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kToolbarItems);
}

void
VmdbSchemaDeclUserPrefs(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kUserPrefs);
}

void
VmdbSchemaDeclOpenedObjs(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kOpenedObjs);
}

void
VmdbSchemaDeclHints(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kHints);
}

void
VmdbSchemaDeclUser(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kUser);
}
