/*
 * The host settings values and the user subtree: every documented node
 * with its type and default, the toolbar and opened-object shapes, what a
 * peer may touch (committed values read-only, requests and commands
 * writable), hint request parameters, and installing the value subtrees
 * at two places.
 */

#include "schemaRows.h"
#include "vmdbSchemaDeclHost.h"

namespace {

// Passed to VMDB_SCHEMA_DECL_RUN as the file name by the two tests that run step tables of their
// own. Errors inside the user routine carry that routine's source file instead, which the clash
// test at the end relies on.
const char kFile[] = "tests/user.cpp";

// One-letter aliases that keep a table row on one line. A row reads path, type, default; the
// default is always text, such as "32" for an integer, and nullptr stands for a node without one.
const VmdbSchemaType N = VMDB_TYPE_NONE, S = VMDB_TYPE_STR, I = VMDB_TYPE_INT,
                     B = VMDB_TYPE_BOOL, E = VMDB_TYPE_ENUM, O = VMDB_TYPE_ONEOF;

// Paths are relative to the `val` node, so one table serves each install point and its request
// copy. Intermediate nodes such as `ruk` and `ruk/priority` have rows of their own, typed N and
// without a default.
const std::vector<Row> kHostSettingsRows = {
   {"generationNo", I, "0"},
   {"allVMMemoryLimit", O, nullptr},
   {"allVMMemoryLimit/useDefault", N, nullptr},
   {"allVMMemoryLimit/sizeMb", I, "32"},
   {"minVmMemPct", I, "0"},
   {"lockoutEnabled", B, "0"},
   {"lockoutCreateVM", B, "0"},
   {"lockoutEditVM", B, "0"},
   {"lockoutManageNetworks", B, "0"},
   {"lockoutPasswordHashed", B, "0"},
   {"lockoutPassword", S, nullptr},
   {"autoStartEnabled", B, "0"},
   {"autoStartDefaultStartDelay", I, "0"},
   {"autoStartDefaultStopDelay", I, "0"},
   {"autoStartDefaultContinueWhenToolsRun", B, "1"},
   {"defaultVMPath", S, nullptr},
   {"ruk", N, nullptr},
   {"ruk/priority", N, nullptr},
   {"ruk/priority/grabbed", E, "normal"},
   {"ruk/priority/ungrabbed", E, "normal"},
   {"ruk/snapshot", N, nullptr},
   {"ruk/snapshot/lazySave", B, "1"},
   {"ruk/snapshot/lazyRestore", B, "1"},
};

// Shared fragment, joined to a toolbar's path by Prefixed in UserPrefsRows. It goes under `menu`
// and under the four other toolbars, so a change here shifts the expectation for five places.
const std::vector<Row> kPositionRows = {
   {"position", N, nullptr},
   {"position/ix", I, "-1"},
   {"position/newLine", B, "0"},
   {"position/length", I, "0"},
};

// Fragment for the four toolbars built in the loop of UserPrefsRows. `menu` does not get it, and
// ToolbarsModesAndEnumerations checks that `menu` has `position` as its one child.
const std::vector<Row> kItemsRows = {
   {"items", N, nullptr},
   {"items/count", I, "-1"},
   {"item", N, nullptr},
   {"item/#", N, nullptr},
   {"item/#/id", S, nullptr},
};

// Fragment repeated under each of the four modes. `present` defaults to 1, so an element created
// by writing another field, for instance `path`, already counts as present.
const std::vector<Row> kOpenedObjsRows = {
   {"currentObj", N, nullptr},
   {"currentObj/type", E, "home"},
   {"currentObj/path", S, nullptr},
   {"openedObj", N, nullptr},
   {"openedObj/#", N, nullptr},
   {"openedObj/#/present", B, "1"},
   {"openedObj/#/type", E, "home"},
   {"openedObj/#/path", S, nullptr},
   {"openedObj/#/file", S, nullptr},
   {"openedObj/#/name", S, nullptr},
   {"openedObj/#/dest", S, nullptr},
   {"openedObj/#/user", S, nullptr},
};

// Relative to `/user/hintsState/val/`. A hint is enabled unless told otherwise, while `hideAll`
// starts at 0.
const std::vector<Row> kHintsRows = {
   {"hideAll", B, "0"},
   {"hint", N, nullptr},
   {"hint/#", N, nullptr},
   {"hint/#/id", S, nullptr},
   {"hint/#/enabled", B, "1"},
};

/* The documented preference rows; toolbars and modes are added below. */
std::vector<Row>
UserPrefsRows()
{
   // Some nodes here carry a value and children at once: `vaze/view/navBar` is a boolean with
   // `type` and `width` below it, and `vaze/view/toolbars/menu` is a boolean that gets its
   // `position` rows further down.
   std::vector<Row> rows = {
      {"duz", N, nullptr},
      {"duz/hotkey", N, nullptr},
      {"duz/hotkey/ctrl", E, "down"},
      {"duz/hotkey/shift", E, "up"},
      {"duz/hotkey/alt", E, "down"},
      {"duz/grabOnKeyPress", B, "0"},
      {"duz/grabOnMouseClick", B, "1"},
      {"duz/grabOnMouseEnter", B, "1"},
      {"duz/ungrabOnMouseLeave", B, "1"},
      {"duz/hideCursorOnUngrab", B, "1"},
      {"duz/enableCopyPaste", B, "1"},
      {"duz/forceRemoteDuz", B, "1"},
      {"vaze", N, nullptr},
      {"vaze/atelierMode", B, "0"},
      {"vaze/defaultVMPath", O, nullptr},
      {"vaze/defaultVMPath/default", S, nullptr},
      {"vaze/defaultVMPath/path", S, nullptr},
      {"vaze/defaultProjPath", O, nullptr},
      {"vaze/defaultProjPath/default", S, nullptr},
      {"vaze/defaultProjPath/path", S, nullptr},
      {"vaze/autoFitWindowToGuest", B, "1"},
      {"vaze/autoFitGuestToKVM", B, "0"},
      {"vaze/autoFitGuestToWindow", B, "0"},
      {"vaze/autoFitFullScreen", E, "fitHostToGuest"},
      {"vaze/kvm", B, "0"},
      {"vaze/kvmMenuDelay", I, "400"},
      {"vaze/noChrome", B, "0"},
      {"vaze/virtDeskOnly", B, "1"},
      {"vaze/allowInsanePkgs", B, "0"},
      {"vaze/view", N, nullptr},
      {"vaze/view/statusBar", B, "1"},
      {"vaze/view/navBar", B, "1"},
      {"vaze/view/navBar/type", O, nullptr},
      {"vaze/view/navBar/type/favorites", S, nullptr},
      {"vaze/view/navBar/type/registered", S, nullptr},
      {"vaze/view/navBar/width", I, "200"},
      {"vaze/view/tabs", B, "1"},
      {"vaze/view/toolbars", N, nullptr},
      {"vaze/view/toolbars/style", E, "default"},
      {"vaze/view/toolbars/text", B, "1"},
      {"vaze/view/toolbars/menu", B, "1"},
      {"vaze/view/homepage", B, "1"},
      {"vaze/quaver", N, nullptr},
      {"vaze/quaver/confirmOnExit", B, "0"},
      {"vaze/quaver/exit", N, nullptr},
      {"vaze/quaver/exit/vmAction", E, "suspend"},
      {"vaze/quaver/exit/snapshotAction", E, "autoKeep"},
      {"vaze/quaver/deviceBarToplevel", B, "1"},
      {"vaze/quaver/autohideFSBar", B, "0"},
      {"vaze/quaver/showStatusBar", B, "1"},
      {"vaze/quaver/maxVMPos", I, "8"},
      {"vaze/quaver/vmPos", N, nullptr},
      {"vaze/quaver/vmPos/#", N, nullptr},
      {"vaze/quaver/vmPos/#/index", I, "-1"},
      {"vaze/quaver/vmPos/#/vmPath", S, nullptr},
      {"vaze/quaver/vmPos/#/geometry", S, nullptr},
      {"vaze/quaver/vmPos/#/fullscreen", B, "0"},
      {"vaze/quaver/webUpdateOnStartup", B, "1"},
      {"vaze/webBrowser", S, nullptr},
      {"vaze/allowScreenCapture", B, "1"},
      {"vaze/allowMovieCapture", B, "1"},
      {"vaze/saveOpenedObjs", B, "1"},
      {"vaze/cnxType", E, "local"},
      {"vaze/saveDest", B, "1"},
      {"vaze/saveDestUser", B, "1"},
      {"vaze/mruDest", N, nullptr},
      {"vaze/mruDest/maxItems", I, "8"},
      {"vaze/mruDest/item", N, nullptr},
      {"vaze/mruDest/item/#", N, nullptr},
      {"vaze/mruDest/item/#/present", B, "0"},
      {"vaze/mruDest/item/#/index", I, "0"},
      {"vaze/mruDest/item/#/destString", S, nullptr},
      {"vaze/mruDest/item/#/user", S, nullptr},
      {"vaze/placement", N, nullptr},
      {"vaze/placement/left", I, "0"},
      {"vaze/placement/top", I, "0"},
      {"vaze/placement/right", I, "0"},
      {"vaze/placement/bottom", I, "0"},
      {"vaze/snapshotManager", N, nullptr},
      {"vaze/snapshotManager/left", I, "0"},
      {"vaze/snapshotManager/top", I, "0"},
      {"vaze/snapshotManager/right", I, "0"},
      {"vaze/snapshotManager/bottom", I, "0"},
      {"vaze/snapshotManager/splitterY", I, "0"},
      {"vaze/tip", N, nullptr},
      {"vaze/tip/startup", B, "1"},
      {"vaze/tip/index", I, "0"},
      {"vaze/ignoreSigInt", B, "0"},
      {"vaze/webUpdate", N, nullptr},
      {"vaze/webUpdate/checkPeriod", O, nullptr},
      {"vaze/webUpdate/checkPeriod/monthly", N, nullptr},
      {"vaze/webUpdate/checkPeriod/weekly", N, nullptr},
      {"vaze/webUpdate/checkPeriod/daily", N, nullptr},
      {"vaze/webUpdate/checkPeriod/custom", N, nullptr},
      {"vaze/webUpdate/checkPeriod/manual", N, nullptr},
      {"vaze/webUpdate/checkValue", I, "1"},
      {"vaze/webUpdate/lastCheck", N, nullptr},
      {"vaze/webUpdate/lastCheck/time", S, nullptr},
      {"vaze/webUpdate/lastCheck/status", O, nullptr},
      {"vaze/webUpdate/lastCheck/status/done_none", N, nullptr},
      {"vaze/webUpdate/lastCheck/status/done_updates", N, nullptr},
      {"vaze/webUpdate/lastCheck/status/err_general", N, nullptr},
      {"vaze/webUpdate/lastCheck/status/err_connect", N, nullptr},
   };
   // The row for `menu` itself is already in the table above, so just its position rows are added,
   // giving for example `vaze/view/toolbars/menu/position/ix`.
   Append(rows, Prefixed("vaze/view/toolbars/menu/", kPositionRows));
   // Each toolbar adds 11 rows: its own switch, `text`, 4 position rows and 5 item rows, 44 for
   // the four. The switch defaults to 1 and `text` to 0, unlike the shared `toolbars/text`, which
   // defaults to 1.
   for (const char *bar : {"power", "snapshot", "proj", "view"}) {
      std::string p = std::string("vaze/view/toolbars/") + bar;
      rows.push_back({p, B, "1"});
      rows.push_back({p + "/text", B, "0"});
      Append(rows, Prefixed(p + "/", kPositionRows));
      Append(rows, Prefixed(p + "/", kItemsRows));
   }
   // Each mode adds 13 rows, the node itself and the 12 of kOpenedObjsRows, so 52 in total.
   // `console` yields paths such as `vaze/console/openedObj/#/path`.
   for (const char *mode : {"console", "admin", "client", "atelier"}) {
      std::string p = std::string("vaze/") + mode;
      rows.push_back({p, N, nullptr});
      Append(rows, Prefixed(p + "/", kOpenedObjsRows));
   }
   return rows;
}

// The user subtree is not declared in a SetUp, because the host settings test does without it and
// the clash test must place a conflicting node before the routine runs.
class UserTest : public RowTest {
protected:
   // Runs the user routine from the root at protection 1 and checks that it succeeds and leaves
   // the cursor as it found it. The ASSERT macro requires a void function, so this helper cannot
   // return a value.
   void DeclareUser()
   {
      StartAt("/", 1);
      VmdbSchemaDeclUser(&decl);
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
      // Path, depth and the start level's protection must be back at their starting values. An
      // enter without its matching leave would show up here, before it could misplace whatever a
      // caller declares next.
      EXPECT_STREQ("/", decl.path);
      EXPECT_EQ(0, decl.depth);
      EXPECT_EQ(1u, decl.protection[0]);
   }
};

// Runs one step table at two unrelated places, checks the declared nodes there, and then writes
// different values at each to show that the two installations share a shape but no data.
TEST_F(UserTest, HostSettingsHoldTheirDocumentedNodesWhereverInstalled)
{
   /* Under a host and under a project's host settings, each followed by
    * its request block: same shape, separate values. */
   static const VmdbSchemaDeclStep steps[] = {
      SD_NODE("settingsState"), SD_ENTER,
         SD_NODE("val"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclHostSettings),
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclReq),
      SD_LEAVE,
   };
   for (const char *at : {"/host2/#/", "/proj/#/projState/val/host/"}) {
      // The parent path has to exist before the cursor is put on it. The step table then adds
      // `settingsState/` below, so the values land in `/host2/#/settingsState/val/` on the first
      // pass.
      Container(at, 1);
      StartAt(at, 1);
      VMDB_SCHEMA_DECL_RUN(&decl, kFile, steps);
      ASSERT_EQ(0, decl.status) << at << gSchemaWarnings;
      std::string val = std::string(at) + "settingsState/val/";
      // The committed values keep the start protection 1, and the copy inside a request has 7, so
      // the same rows are checked twice with different expected protections.
      ExpectExactly(val, kHostSettingsRows, 1);
      ExpectExactly(std::string(at) + "settingsState/req/#/val/", kHostSettingsRows, 7);
   }
   ExpectEnum("/host2/#/settingsState/val/ruk/priority/grabbed/", {"high", "normal", "low"});
   ExpectEnum("/host2/#/settingsState/val/ruk/priority/ungrabbed/", {"high", "normal", "low"});

   const std::string host = "/host2/#1/settingsState/val/";
   const std::string proj = "/proj/#1/projState/val/host/settingsState/val/";
   // A one-of accepts the name of a direct child. `sizeMb/x` starts with a valid name but goes a
   // level too deep, and `bogus` names no child, so both are type mismatches.
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(host + "allVMMemoryLimit", "sizeMb/x"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(host + "allVMMemoryLimit", "bogus"));
   // The choice is made before the value beneath it is written. The project copy gets the other
   // choice and its own generation number, so a shared store would be visible in the reads below.
   ASSERT_GE(Set(host + "allVMMemoryLimit", "sizeMb"), 0);
   ASSERT_GE(Set(host + "allVMMemoryLimit/sizeMb", "512"), 0);
   ASSERT_GE(Set(proj + "allVMMemoryLimit", "useDefault"), 0);
   ASSERT_GE(Set(proj + "generationNo", "3"), 0);
   EXPECT_EQ("512", Get(host + "allVMMemoryLimit/sizeMb"));
   EXPECT_EQ("sizeMb", Get(host + "allVMMemoryLimit"));
   EXPECT_EQ("useDefault", Get(proj + "allVMMemoryLimit"));
   // The project's copy was set to 3 above, while the host's still reads its default.
   EXPECT_EQ("0", Get(host + "generationNo"));
   ASSERT_GE(Set(proj + "allVMMemoryLimit", "sizeMb"), 0);
   // Once the project also chooses `sizeMb`, it reads the default 32 and not the 512 stored under
   // the host.
   EXPECT_EQ("32", Get(proj + "allVMMemoryLimit/sizeMb"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(host + "ruk/priority/grabbed", "idle"));
}

// Checks shape first, then the type and protection of the nodes around the values, then reads from
// newly created elements. The order matters for the last part, since it creates data in the tree.
TEST_F(UserTest, UserSubtreeAttributesAndPeerAccess)
{
   DeclareUser();
   // Protection 1 lets a peer read, and 7 also lets it set and unset. Both state blocks are
   // checked the same way: committed values at 1, the request copy at 7.
   ExpectExactly("/user/prefState/val/", UserPrefsRows(), 1);
   ExpectExactly("/user/prefState/req/#/val/", UserPrefsRows(), 7);
   ExpectExactly("/user/hintsState/val/", kHintsRows, 1);
   ExpectExactly("/user/hintsState/req/#/val/", kHintsRows, 7);

   struct Case {
      const char *path;
      VmdbSchemaType type;
      uint32_t protection;
   };
   // Nodes outside the value tables. Within one command the protections are mixed: a peer writes
   // `op`, `cancel` and `user` at 7, but `status` and `allowCancel` stay at 1, so it can read the
   // outcome without forging it.
   const Case cases[] = {
      {"/user/", N, 1},
      {"/user/prefState/", N, 1},
      {"/user/prefState/val/", N, 1},
      {"/user/prefState/req/#/", N, 7},
      {"/user/prefState/new/", VMDB_TYPE_XREF, 7},
      {"/user/hintsState/", N, 1},
      {"/user/hintsState/val/", N, 1},
      {"/user/hintsState/new/", VMDB_TYPE_XREF, 7},
      {"/user/hintsState/req/#/param/", N, 7},
      {"/user/hintsState/req/#/param/reset/", B, 7},
      {"/user/cmd/", N, 1},
      {"/user/cmd/##/", N, 7},
      {"/user/cmd/##/op/", O, 7},
      {"/user/cmd/##/op/httpDownload/", N, 7},
      {"/user/cmd/##/op/httpDownload/in/", N, 7},
      {"/user/cmd/##/op/httpDownload/in/url/", S, 7},
      {"/user/cmd/##/op/httpDownload/in/filePath/", S, 7},
      {"/user/cmd/##/op/httpDownload/in/file/", S, 7},
      {"/user/cmd/##/cancel/", B, 7},
      {"/user/cmd/##/user/", S, 7},
      {"/user/cmd/##/allowCancel/", B, 1},
      {"/user/cmd/##/status/", O, 1},
      {"/user/cmd/##/status/error/errCode/", I, 1},
   };
   for (const Case &c : cases) {
      SchemaNode n = Node(c.path);
      // A missing node ends the test at once, because the comparisons below would otherwise run on
      // the attributes of a node that was not found.
      ASSERT_TRUE(n.found) << c.path;
      EXPECT_EQ(c.type, n.type) << c.path;
      EXPECT_EQ(c.protection, n.protection) << c.path;
      EXPECT_EQ(0u, n.major) << c.path;
   }

   /* `param` belongs to hint requests only. */
   EXPECT_FALSE(Node("/user/prefState/req/#/param/").found);
   EXPECT_EQ((std::set<std::string>{"hideAll", "hint"}), Children("/user/hintsState/req/#/val/"));
   // The full set of a hint request's children. Comparing sets catches an extra node as well as a
   // missing one, which the lookups by path above cannot do.
   EXPECT_EQ((std::set<std::string>{"allowCancel", "answer", "cancel", "param", "status", "val"}),
             Children("/user/hintsState/req/#/"));

   /* Every version is 0.0, so a 1.2 peer receives the whole subtree. */
   for (const std::string &p : SchemaPaths("/user/")) {
      // Both numbers are unsigned, so one sum of zero covers major and minor together.
      EXPECT_EQ(0u, Node(p).major + Node(p).minor) << p;
   }

   /* Fresh elements read their defaults. */
   ASSERT_GE(Set("/user/hintsState/req/#1/status", "progress"), 0);
   // Writing `status` brought request #1 into being, so `reset`, which was not written, can be
   // read and gives its default 0.
   EXPECT_EQ("0", Get("/user/hintsState/req/#1/param/reset"));
   // The one operation in the user command block is `httpDownload`. It has to be chosen before the
   // inputs below it are read; they have no default and read as the empty string.
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set("/user/cmd/##1/op", "ls"));
   ASSERT_GE(Set("/user/cmd/##1/op", "httpDownload"), 0);
   EXPECT_EQ("", Get("/user/cmd/##1/op/httpDownload/in/url"));
   EXPECT_EQ("", Get("/user/cmd/##1/op/httpDownload/in/filePath"));
   EXPECT_EQ("", Get("/user/cmd/##1/op/httpDownload/in/file"));
   EXPECT_EQ("0", Get("/user/cmd/##1/cancel"));
}

// Covers what the row tables cannot express: exact child sets, independence of the four modes, the
// members of each enumeration, and which names the one-of nodes take.
TEST_F(UserTest, ToolbarsModesAndEnumerations)
{
   DeclareUser();
   const std::string bars = "/user/prefState/val/vaze/view/toolbars/";
   // `menu` is deliberately compared with a one-element set: an `items` or `text` node appearing
   // there would fail.
   EXPECT_EQ((std::set<std::string>{"position"}), Children(bars + "menu/"));
   for (const char *bar : {"power/", "snapshot/", "proj/", "view/"}) {
      EXPECT_EQ((std::set<std::string>{"item", "items", "position", "text"}),
                Children(bars + bar)) << bar;
   }
   EXPECT_EQ((std::set<std::string>{"type", "width"}),
             Children("/user/prefState/val/vaze/view/navBar/"));

   /* The four modes keep separate lists. */
   const std::string vaze = "/user/prefState/val/vaze/";
   // One write goes into an element of `console` and another into the current object of `admin`,
   // so each of the two kinds of data can be checked for leaking into other modes.
   ASSERT_GE(Set(vaze + "console/openedObj/#1/path", "/vm/a.cfg"), 0);
   ASSERT_GE(Set(vaze + "admin/currentObj/type", "team"), 0);
   EXPECT_EQ("/vm/a.cfg", Get(vaze + "console/openedObj/#1/path"));
   EXPECT_EQ("1", Get(vaze + "console/openedObj/#1/present"));
   // The console element must not appear under `client`. VMDB_S_FALSE is the answer for a path
   // that does not exist.
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_PathExists(vctx, (vaze + "client/openedObj/#1/").c_str()));
   EXPECT_EQ("team", Get(vaze + "admin/currentObj/type"));
   // `admin` is left out because it was set to `team` above; the other three still read the
   // default.
   for (const char *mode : {"console", "client", "atelier"}) {
      EXPECT_EQ("home", Get(vaze + mode + "/currentObj/type")) << mode;
   }

   // The same six kinds apply to the current object and to the opened objects, so one list is
   // checked at eight places.
   const std::vector<std::string> kinds = {"home", "vm", "proj", "mvm", "app", "team"};
   for (const char *mode : {"console/", "admin/", "client/", "atelier/"}) {
      ExpectEnum(vaze + mode + "currentObj/type/", kinds);
      ExpectEnum(vaze + mode + "openedObj/#/type/", kinds);
   }
   ExpectEnum("/user/prefState/val/duz/hotkey/shift/", {"down", "up", "unused"});
   ExpectEnum(vaze + "autoFitFullScreen/", {"none", "fitHostToGuest", "fitGuestToHost"});
   ExpectEnum(bars + "style/", {"icons", "text", "both", "selectiveText", "default"});
   ExpectEnum(vaze + "quaver/exit/vmAction/", {"suspend", "poweroff"});
   ExpectEnum(vaze + "quaver/exit/snapshotAction/",
              {"autoRevert", "autoKeep", "autoCommit", "prompt"});
   ExpectEnum(vaze + "cnxType/", {"local", "remote"});

   const std::string status = vaze + "webUpdate/lastCheck/status";
   for (const char *v : {"done_none", "done_updates", "err_general", "err_connect"}) {
      EXPECT_GE(Set(status, v), 0) << v;
   }
   // Near misses: `done` is just the beginning of valid names, `time` is a sibling of `status` and
   // not a child, and `done_none/x` goes below a valid choice.
   for (const char *v : {"done", "time", "done_none/x"}) {
      EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(status, v)) << v;
   }
   // Having children does not make `navBar` a one-of. It is a boolean, so it refuses "yes", and
   // writing its `width` leaves its own value at the default 1.
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(vaze + "view/navBar", "yes"));
   EXPECT_GE(Set(vaze + "view/navBar/width", "150"), 0);
   EXPECT_EQ("1", Get(vaze + "view/navBar"));
   EXPECT_EQ("1", Get("/user/prefState/req/#1/val/vaze/view/navBar"));
}

// First shows how a request copy relates to the committed values, then installs the preference
// block a second time and shows that the values set under `/user/` do not appear there.
TEST_F(UserTest, ARequestChangesOnlyItsCopyAndPreferencesInstallTwiceIndependently)
{
   DeclareUser();
   ASSERT_GE(Set("/user/prefState/val/duz/grabOnKeyPress", "1"), 0);
   // The default is 0, so reading 1 proves that an unset node in the request falls through to the
   // committed value.
   EXPECT_EQ("1", Get("/user/prefState/req/#1/val/duz/grabOnKeyPress"));
   ASSERT_GE(Set("/user/prefState/req/#1/val/duz/grabOnKeyPress", "0"), 0);
   // Pointing `new` at the request posts it. Nothing in this test acts on a posted request, so the
   // committed value must stay at 1 although the request holds 0.
   ASSERT_GE(Set("/user/prefState/new", "/user/prefState/req/#1"), 0);
   EXPECT_EQ("1", Get("/user/prefState/val/duz/grabOnKeyPress"));

   /* A project's application preferences: same shape, own values. */
   static const VmdbSchemaDeclStep steps[] = {
      SD_NODE("prefState"), SD_ENTER,
         SD_NODE("val"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclUserPrefs),
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclReq),
      SD_LEAVE,
   };
   Container("/proj/#/projState/val/app/", 1);
   StartAt("/proj/#/projState/val/app/", 1);
   VMDB_SCHEMA_DECL_RUN(&decl, kFile, steps);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;
   ExpectExactly("/proj/#/projState/val/app/prefState/val/", UserPrefsRows(), 1);
   // Under `/user/` this preference was set to 1; the project's copy still reads the default 0.
   EXPECT_EQ("0", Get("/proj/#1/projState/val/app/prefState/val/duz/grabOnKeyPress"));
}

// Declaring the same nodes again must be harmless: same set of paths and no warnings.
TEST_F(UserTest, RunningTheUserRoutineTwiceDeclaresNothingNew)
{
   DeclareUser();
   std::vector<std::string> before = SchemaPaths("/");
   // Cleared between the two runs so that the final comparison sees warnings from the second one
   // alone.
   gSchemaWarnings.clear();
   DeclareUser();
   EXPECT_GE(decl.status, 0);
   EXPECT_EQ(before, SchemaPaths("/"));
   EXPECT_EQ("", gSchemaWarnings);
}

TEST_F(UserTest, AClashInsideTheUserRoutineIsLoggedOnceAndStopsTheRest)
{
   /* A differing record at `duz/hotkey/shift` fails there; nothing after
    * it (the rest of the preferences, hints, commands) is declared. */
   Container("/user/prefState/val/duz/hotkey/", 1);
   // Declares `shift` as a plain string without a default, where the routine wants an enumeration
   // with default "up". The parents are made first with Container so that this one node is the
   // conflict.
   ASSERT_GE(VmdbSchema_DeclareNode(db, "/user/prefState/val/duz/hotkey/", "shift", 1, 0, 0,
                                    VMDB_TYPE_STR, nullptr), 0);
   gSchemaWarnings.clear();
   // DeclareUser is not used because it asserts a status of 0, and here the routine has to fail.
   StartAt("/", 1);
   VmdbSchemaDeclUser(&decl);
   EXPECT_EQ(VMDB_E_SCHEMA_MISMATCH, decl.status);
   // One message for the whole run shows that the steps after the failing one stay silent and do
   // not report follow-on errors.
   EXPECT_EQ(1u, CountOccurrences(gSchemaWarnings, "Schema declaration error"));
   EXPECT_NE(std::string::npos,
             gSchemaWarnings.find("lib/vmdbschema/vmhsSchema.cpp:")) << gSchemaWarnings;
   // `alt` is the next node after `shift`, so its absence shows the stop is immediate. Hints and
   // commands follow the preferences and must be absent as well.
   EXPECT_FALSE(Node("/user/prefState/val/duz/hotkey/alt/").found);
   EXPECT_FALSE(Node("/user/hintsState/").found);
   EXPECT_FALSE(Node("/user/cmd/").found);
}

}  // namespace
