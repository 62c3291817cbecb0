/*
 * The user's preferences and hints and the host's settings in the tree:
 * read at start, changed through requests (in this process and from a peer
 * over a pipe), written back to their files; the preference file shared
 * with the runtime's own store; stale settings refused.
 */

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "panic.h"
#include "preference.h"
#include "vmdbCnx.h"
#include "vmdbPubProcess.h"
#include "vmdbSchema.h"
#include "vmdbWalk.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Get;
using vmhstest::Host;
using vmhstest::RunUntil;

// Both prefixes are absolute and end in "/", because node names are appended to them directly and
// Request strips the leading "/" itself. A suffix must be a std::string, as in kPrefs + ("val/" +
// rel), since two character arrays cannot be added.
const char kPrefs[] = "/user/prefState/";
const char kHints[] = "/user/hintsState/";

// A file that cannot be opened gives "", the same as an empty one, so a caller cannot tell a
// missing file from an empty one by the result.
std::string
ReadAll(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

/* The entries of a dictionary file, name -> value without quotes. */
std::map<std::string, std::string>
Entries(const std::string &path)
{
   std::map<std::string, std::string> out;
   std::ifstream in(path);
   std::string line;
   while (std::getline(in, line)) {
      // The split is at the first " = ", so a value may contain that text itself. Testing eq first
      // also guards line[0]: an empty line has no separator and is skipped before its first
      // character is looked at.
      size_t eq = line.find(" = ");
      if (eq == std::string::npos || line[0] == '#') {
         continue;
      }
      std::string v = line.substr(eq + 3);
      // The quotes go only as a pair. The size test matters for a value that is one lone quote,
      // which is both front and back: without it, size() - 2 would wrap round. Escapes inside the
      // value are left as the file has them.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
         v = v.substr(1, v.size() - 2);
      }
      // A name that occurs twice keeps its last value, so a duplicated entry does not show up in
      // comparisons with this map.
      out[line.substr(0, eq)] = v;
   }
   return out;
}

/*
 * A request of `state` (absolute, ending in "/") as a client makes it: a
 * copy of the current values with `changes` applied, then `new` pointing
 * at it.  Runs `poll` until it ends: "done" or "error <id>".
 */
std::string
Request(VmdbCtx *ctx, VmdbPoll *poll, const std::string &state, const vmhstest::Args &changes,
        bool copyValues = true)
{
   // The array index is asked for with a path relative to the current path, hence the move to "/"
   // and the substr(1). The name that comes back in rel is relative too, so "/" is put in front
   // before it is used as an absolute path or stored in `new`.
   char rel[VMDB_PATH_SIZE];
   Vmdb_SetCurrentPath(ctx, "/");
   if (Vmdb_NewArrayIndex(ctx, (state.substr(1) + "req/#").c_str(), rel) < 0) {
      return "<no element>";
   }
   std::string req = "/" + std::string(rel);
   // The copied values, the changes and the `new` pointer are committed together, so whoever
   // reacts to `new` finds the request it names already filled in.
   VmdbResult r = Vmdb_BeginTransaction(ctx);
   // The copy comes before the changes so that the changes win. It also carries over nodes the
   // caller did not mention: a settings request that says nothing about val/generationNo is sent
   // with the current generation and so is not stale.
   if (r >= 0 && copyValues) {
      r = Vmdb_CopyValuesIntoTransaction(ctx, ctx, (state + "val/").c_str(),
                                         (req + "val/").c_str());
   }
   for (const auto &c : changes) {
      // After the first failure the remaining steps are skipped and r keeps that first error,
      // which is the number shown in "<not submitted ...>".
      if (r >= 0) {
         r = Vmdb_Set(ctx, (req + c.first).c_str(), c.second.c_str());
      }
   }
   if (r >= 0) {
      r = Vmdb_Set(ctx, (state + "new").c_str(), req.c_str());
   }
   // The transaction is ended on both paths, committed when r >= 0 and dropped otherwise. r is
   // tested again because ending a dropped transaction may itself succeed, and that must not pass
   // for a submitted request.
   if (Vmdb_EndTransaction(ctx, r >= 0) < 0 || r < 0) {
      return "<not submitted " + std::to_string(r) + ">";
   }
   // The result of RunUntil is not looked at. If it gives up, the status found at that moment is
   // returned, and the caller's comparison with "done" fails showing how far the request got.
   RunUntil(poll, [&] {
      std::string s = Get(ctx, req + "status");
      return s == "done" || s == "error";
   });
   std::string s = Get(ctx, req + "status");
   return s == "error" ? s + " " + Get(ctx, req + "status/error/id") : s;
}

// The fixture does not start the host: each test first writes the files it wants read and then
// calls Start, because that is when the values come into the tree. The files live under the
// temporary home, so a test reaches them through `prefs` or "site.cfg".
class PrefStateTest : public vmhstest::HomeTest {
protected:
   Host host;
   std::string prefs;

   void SetUp() override
   {
      HomeTest::SetUp();
      prefs = home / ".tamric/preferences";
      // An ofstream does not create directories, so without this a test's write to `prefs` would
      // fail silently and the host would start from defaults.
      mkdir((home / ".tamric").c_str(), 0755);
      // Sends the host settings to a file in the test's home. The path is process-wide state and
      // outlives the fixture, which is why TearDown resets it to nullptr.
      PreferenceSetHostDefaultsPath((home / "site.cfg").c_str());
   }
   void TearDown() override
   {
      // The host is stopped before the base class tears the home down, so it is not left running
      // on files that are going away. EveryRowKeepsAChangedValue has stopped it already by then,
      // so Stop has to accept a second call.
      host.Stop();
      PreferenceSetHostDefaultsPath(nullptr);
      HomeTest::TearDown();
   }
   std::string Pref(const std::string &rel) { return Get(host.ctx, kPrefs + ("val/" + rel)); }
};

TEST_F(PrefStateTest, EmptyFileReadsAsDefaultsAndWritesBackOnlyEntriesWithoutDefault)
{
   // Creates the file with no content, so this start reads an existing but empty file rather than
   // a missing one.
   std::ofstream(prefs) << "";
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   const struct {
      const char *node, *value;
   } defaults[] = {
      {"duz/hotkey/ctrl", "down"},          {"duz/hotkey/shift", "up"},
      {"duz/forceRemoteDuz", "0"},          {"vaze/defaultVMPath", "default"},
      {"vaze/autoFitFullScreen", "fitHostToGuest"},
      {"vaze/view/navBar/type", "favorites"},
      {"vaze/kvmMenuDelay", "400"},         {"vaze/view/toolbars/power/position/ix", "-1"},
      {"vaze/view/toolbars/power/items/count", "-1"},
      {"vaze/quaver/maxVMPos", "8"},        {"vaze/mruDest/maxItems", "8"},
      {"vaze/tip/startup", "0"},            {"vaze/webUpdate/checkPeriod", "weekly"},
      {"vaze/webUpdate/lastCheck/status", "done_none"},
   };
   for (const auto &d : defaults) {
      EXPECT_EQ(d.value, Pref(d.node)) << d.node;
   }
   // With no changes the request is a plain copy of the values just read, yet it still causes the
   // file to be written.
   EXPECT_EQ("done", Request(host.ctx, host.poll, kPrefs, {}));
   // The maps are compared whole, so one surplus entry fails the test. The values in the table
   // above that equal a known default, such as kvmMenuDelay at 400, must be left out of the file,
   // while these two are written although nobody changed them.
   std::map<std::string, std::string> want = {{"pref.autoFitFullScreen", "fitHostToGuest"},
                                              {"pref.view.navBar.type", "favorites"}};
   EXPECT_EQ(want, Entries(prefs)) << ReadAll(prefs);
}

/* One request changes every row of the preferences to a value other than
 * its default; the file gets each entry and reading it back keeps them. */
TEST_F(PrefStateTest, EveryRowKeepsAChangedValue)
{
   // The columns are the tree node, its value there, the file's entry and its value in the file.
   // Switches are "1"/"0" in the tree and TRUE/FALSE in the file; hotkeys map up, down and unused
   // to false, true and default. An index becomes part of the entry name, so item/#0/id is
   // item0.id. Entry names cannot be worked out from the node: grabOnMouseEnter is stored as
   // pref.motionGrab. A null key means the row has no file entry to check.
   const struct {
      const char *node, *value, *key, *inFile;
   } rows[] = {
      {"duz/hotkey/ctrl", "up", "pref.hotkey.control", "false"},
      {"duz/hotkey/alt", "unused", "pref.hotkey.alt", "default"},
      {"duz/hotkey/shift", "down", "pref.hotkey.shift", "true"},
      {"duz/grabOnKeyPress", "1", "pref.grabOnKeyPress", "TRUE"},
      {"duz/grabOnMouseClick", "0", "pref.grabOnMouseClick", "FALSE"},
      {"duz/grabOnMouseEnter", "0", "pref.motionGrab", "FALSE"},
      {"duz/ungrabOnMouseLeave", "0", "pref.motionUngrab", "FALSE"},
      {"duz/hideCursorOnUngrab", "0", "pref.hideCursorOnUngrab", "FALSE"},
      {"duz/enableCopyPaste", "0", "pref.exchangeSelections", "FALSE"},
      {"duz/forceRemoteDuz", "1", "pref.forceRemoteDuz", "TRUE"},
      {"vaze/atelierMode", "1", "gui.atelierMode", "TRUE"},
      {"vaze/defaultVMPath", "path", nullptr, nullptr},
      {"vaze/defaultVMPath/path", "/vms", "prefruk.defaultVMPath", "/vms"},
      {"vaze/defaultProjPath", "path", nullptr, nullptr},
      {"vaze/defaultProjPath/path", "/projs", "prefruk.defaultProjPath", "/projs"},
      {"vaze/autoFitWindowToGuest", "0", "pref.autoFit", "FALSE"},
      {"vaze/autoFitGuestToKVM", "1", "pref.autoFitGuestToKVM", "TRUE"},
      {"vaze/autoFitGuestToWindow", "1", "pref.autoFitGuestToWindow", "TRUE"},
      {"vaze/autoFitFullScreen", "fitGuestToHost", "pref.autoFitFullScreen", "fitGuestToHost"},
      {"vaze/noChrome", "1", "pref.noChrome", "TRUE"},
      {"vaze/virtDeskOnly", "0", "pref.virtDeskOnly", "FALSE"},
      {"vaze/allowInsanePkgs", "1", "pref.allowInsanePkgs", "TRUE"},
      {"vaze/webBrowser", "lynx", "pref.webBrowser", "lynx"},
      {"vaze/allowScreenCapture", "0", "pref.allowScreenCapture", "FALSE"},
      {"vaze/allowMovieCapture", "0", "pref.allowMovieCapture", "FALSE"},
      {"vaze/kvm", "1", "pref.kvm", "TRUE"},
      {"vaze/kvmMenuDelay", "250", "pref.kvmMenuDelay", "250"},
      {"vaze/view/statusBar", "0", "pref.view.statusBar", "FALSE"},
      {"vaze/view/navBar", "0", "pref.view.navBar", "FALSE"},
      {"vaze/view/navBar/type", "registered", "pref.view.navBar.type", "registered"},
      {"vaze/view/navBar/width", "320", "pref.view.navBar.width", "320"},
      {"vaze/view/tabs", "0", "pref.view.tabs", "FALSE"},
      {"vaze/view/toolbars/style", "icons", "pref.view.toolbars.style", "icons"},
      {"vaze/view/toolbars/text", "0", "pref.view.toolbars.text", "FALSE"},
      {"vaze/view/toolbars/menu", "0", "pref.view.toolbars.menu", "FALSE"},
      {"vaze/view/toolbars/menu/position/ix", "2", "pref.view.toolbars.menu.position.ix", "2"},
      {"vaze/view/toolbars/power", "0", "pref.view.toolbars.power", "FALSE"},
      {"vaze/view/toolbars/power/position/newLine", "1",
       "pref.view.toolbars.power.position.newLine", "TRUE"},
      {"vaze/view/toolbars/power/position/length", "90",
       "pref.view.toolbars.power.position.length", "90"},
      {"vaze/view/toolbars/power/items/count", "1", "pref.view.toolbars.power.items.count", "1"},
      {"vaze/view/toolbars/power/item/#0/id", "powerOn", "pref.view.toolbars.power.item0.id",
       "powerOn"},
      {"vaze/view/toolbars/snapshot", "0", "pref.view.toolbars.snapshot", "FALSE"},
      {"vaze/view/toolbars/proj", "0", "pref.view.toolbars.proj", "FALSE"},
      {"vaze/view/toolbars/view", "0", "pref.view.toolbars.view", "FALSE"},
      {"vaze/view/homepage", "0", "pref.view.homepage", "FALSE"},
      {"vaze/quaver/deviceBarToplevel", "0", "pref.quaver.deviceBarToplevel", "FALSE"},
      {"vaze/quaver/autohideFSBar", "1", "pref.quaver.fullscreen.autohide", "TRUE"},
      {"vaze/quaver/showStatusBar", "0", "pref.quaver.showStatusBar", "FALSE"},
      {"vaze/quaver/confirmOnExit", "1", "pref.quaver.confirmOnExit", "TRUE"},
      {"vaze/quaver/exit/vmAction", "poweroff", "pref.quaver.exit.vmAction", "poweroff"},
      {"vaze/quaver/exit/snapshotAction", "prompt", "pref.quaver.exit.snapshotAction",
       "prompt"},
      {"vaze/quaver/maxVMPos", "4", "pref.quaver.maxVMPos", "4"},
      {"vaze/quaver/vmPos/#0/index", "3", "pref.quaver.vmPos0.index", "3"},
      {"vaze/quaver/vmPos/#0/vmPath", "/vms/a.ruk", "pref.quaver.vmPos0.vmPath", "/vms/a.ruk"},
      {"vaze/quaver/vmPos/#0/geometry", "640x480", "pref.quaver.vmPos0.geometry", "640x480"},
      {"vaze/quaver/vmPos/#0/fullscreen", "1", "pref.quaver.vmPos0.fullscreen", "TRUE"},
      {"vaze/quaver/webUpdateOnStartup", "0", "pref.quaver.webUpdateOnStartup", "FALSE"},
      {"vaze/saveOpenedObjs", "0", "pref.saveOpenedObjs", "FALSE"},
      {"vaze/console/currentObj/path", "/vms/a.ruk", "pref.console.currentObj.path",
       "/vms/a.ruk"},
      {"vaze/console/currentObj/type", "vm", "pref.console.currentObj.type", "vm"},
      {"vaze/console/openedObj/#0/present", "1", "pref.console.openedObj0.present", "TRUE"},
      {"vaze/console/openedObj/#0/type", "vm", "pref.console.openedObj0.type", "vm"},
      {"vaze/console/openedObj/#0/path", "/vms/a.ruk", "pref.console.openedObj0.path",
       "/vms/a.ruk"},
      {"vaze/console/openedObj/#0/user", "alice", "pref.console.openedObj0.user", "alice"},
      {"vaze/cnxType", "remote", "pref.cnxType", "remote"},
      {"vaze/saveDest", "0", "pref.saveDest", "FALSE"},
      {"vaze/saveDestUser", "0", "pref.saveDestUser", "FALSE"},
      {"vaze/mruDest/maxItems", "3", "pref.mruDest.maxItems", "3"},
      {"vaze/mruDest/item/#1/present", "1", "pref.mruDest1.present", "TRUE"},
      {"vaze/mruDest/item/#1/index", "1", nullptr, nullptr},
      {"vaze/mruDest/item/#1/destString", "host2.example", "pref.mruDest1.destString",
       "host2.example"},
      {"vaze/placement/left", "10", "pref.placement.left", "10"},
      {"vaze/placement/top", "20", "pref.placement.top", "20"},
      {"vaze/placement/right", "30", "pref.placement.right", "30"},
      {"vaze/placement/bottom", "40", "pref.placement.bottom", "40"},
      {"vaze/snapshotManager/left", "1", "pref.snapshotManager.left", "1"},
      {"vaze/snapshotManager/top", "2", "pref.snapshotManager.top", "2"},
      {"vaze/snapshotManager/right", "3", "pref.snapshotManager.right", "3"},
      {"vaze/snapshotManager/bottom", "4", "pref.snapshotManager.bottom", "4"},
      {"vaze/snapshotManager/splitterY", "5", "pref.snapshotManager.splitterY", "5"},
      {"vaze/tip/startup", "1", "pref.tip.startup", "TRUE"},
      {"vaze/tip/index", "7", "pref.tip.index", "7"},
      {"vaze/webUpdate/checkPeriod", "daily", "webUpdate.checkPeriod", "daily"},
      {"vaze/webUpdate/checkValue", "2", "webUpdate.checkValue", "2"},
      {"vaze/webUpdate/lastCheck/time", "1000", "webUpdate.checkLast", "1000"},
      {"vaze/webUpdate/lastCheck/status", "err_connect", "webUpdate.lastCheck.status",
       "err_connect"},
   };
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   // Request puts the path of the new request element in front of each name, so the names here
   // start at "val/" and not at the state.
   vmhstest::Args changes;
   for (const auto &r : rows) {
      changes.push_back({std::string("val/") + r.node, r.value});
   }
   ASSERT_EQ("done", Request(host.ctx, host.poll, kPrefs, changes));
   // Looking up a missing name in this map yields "". No row expects an empty value in the file,
   // so an entry that was not written fails its comparison below.
   std::map<std::string, std::string> file = Entries(prefs);
   for (const auto &r : rows) {
      EXPECT_EQ(r.value, Pref(r.node)) << r.node;
      if (r.key != nullptr) {
         EXPECT_EQ(r.inFile, file[r.key]) << r.key;
      }
   }

   /* Read by a new instance from the file alone. */
   host.Stop();
   // The first host is stopped before this one starts, so what is read here can only have come
   // through the file.
   Host again;
   ASSERT_EQ(VMDB_S_OK, again.Start(VMHS_SINGLE_USER));
   for (const auto &r : rows) {
      // Rows with a null key are checked as well. The choice "path" of defaultVMPath, for one,
      // must come back from what the file does hold, here the entry prefruk.defaultVMPath.
      EXPECT_EQ(r.value, Get(again.ctx, kPrefs + ("val/" + std::string(r.node)))) << r.node;
   }
}

TEST_F(PrefStateTest, HotkeysAndOpenedObjectsFromAHandWrittenFile)
{
   // The temporary stream is destroyed at the end of the statement, which flushes and closes the
   // file before Start reads it. The entries cover a hotkey value with a meaning of its own, one
   // that is not recognised, and a list with a gap at index 1.
   std::ofstream(prefs) << "pref.hotkey.control = \"default\"\n"
                           "pref.hotkey.alt = \"yes\"\n"
                           "pref.console.openedObj.maxNum = \"3\"\n"
                           "pref.console.openedObj0.present = \"TRUE\"\n"
                           "pref.console.openedObj0.path = \"/vms/a.ruk\"\n"
                           "pref.console.openedObj1.present = \"FALSE\"\n"
                           "pref.console.openedObj1.path = \"/vms/b.ruk\"\n"
                           "pref.console.openedObj2.present = \"TRUE\"\n"
                           "pref.console.openedObj2.path = \"/vms/c.ruk\"\n";
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   EXPECT_EQ("unused", Pref("duz/hotkey/ctrl"));
   EXPECT_EQ("down", Pref("duz/hotkey/alt"));   // unknown: the entry's default
   // An entry whose present is FALSE gives no element, and the others keep the index they have in
   // the file: the third object is #2, not #1. Elements returns paths without a leading "/" and
   // with a trailing one.
   EXPECT_EQ((std::vector<std::string>{"user/prefState/val/vaze/console/openedObj/#0/",
                                       "user/prefState/val/vaze/console/openedObj/#2/"}),
             vmhstest::Elements(host.ctx, "/user/prefState/val/vaze/console/openedObj/"));
   EXPECT_EQ("/vms/c.ruk", Pref("vaze/console/openedObj/#2/path"));

   // Writing closes the gap that reading kept. Elements #0 and #2 are stored as openedObj0 and
   // openedObj1, so maxNum goes from 3 to 2 and /vms/c.ruk moves from entry 2 to entry 1.
   ASSERT_EQ("done", Request(host.ctx, host.poll, kPrefs, {}));
   std::map<std::string, std::string> file = Entries(prefs);
   EXPECT_EQ("default", file["pref.hotkey.control"]);
   EXPECT_EQ("2", file["pref.console.openedObj.maxNum"]);
   EXPECT_EQ("/vms/a.ruk", file["pref.console.openedObj0.path"]);
   EXPECT_EQ("/vms/c.ruk", file["pref.console.openedObj1.path"]);
   EXPECT_EQ("TRUE", file["pref.console.openedObj1.present"]);
}

/* The runtime's store, the preference requests and the hint requests all
 * write "~/.tamric/preferences": none of them loses another's change. */
TEST_F(PrefStateTest, ThreeWritersOfOneFileKeepEachOthersChanges)
{
   std::ofstream(prefs) << "pref.kvmMenuDelay = \"100\"\n";
   // The common state belongs to the whole process and another test may have set it up already, so
   // it is initialised only when absent.
   if (CommonState_Get() == nullptr) {
      CommonState_Init();
   }
   Preference_IDontWantPoll();
   // This has to come before the requests: the store then holds kvmMenuDelay as 100 while the file
   // moves on to 500, which is the conflict the test is about.
   Preference_Init();   // the store reads the file now
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));

   ASSERT_EQ("done", Request(host.ctx, host.poll, kPrefs, {{"val/vaze/kvmMenuDelay", "500"}}));
   // A hint is stored under its id and not its index: element #1 with id powerOff becomes the
   // entry hint.powerOff, and enabled "0" becomes FALSE.
   ASSERT_EQ("done", Request(host.ctx, host.poll, kHints,
                             {{"val/hint/#1/id", "powerOff"}, {"val/hint/#1/enabled", "0"}}));
   std::map<std::string, std::string> file = Entries(prefs);
   EXPECT_EQ("500", file["pref.kvmMenuDelay"]);
   EXPECT_EQ("FALSE", file["hint.powerOff"]);

   /* The store saves what it read before those writes, plus its own. */
   Preference_SetString("host2.example", "pref.lastHost");
   // The file is examined only after the store has shut down, by which time its save must have
   // happened. If it simply wrote out its own copy, kvmMenuDelay would be back at 100 and
   // hint.powerOff would be gone.
   Preference_Exit();
   file = Entries(prefs);
   EXPECT_EQ("host2.example", file["pref.lastHost"]);
   EXPECT_EQ("500", file["pref.kvmMenuDelay"]) << ReadAll(prefs);
   EXPECT_EQ("FALSE", file["hint.powerOff"]) << ReadAll(prefs);

   /* And the next request keeps the store's entry. */
   ASSERT_EQ("done", Request(host.ctx, host.poll, kPrefs, {{"val/vaze/kvm", "1"}}));
   // The host read the file before pref.lastHost existed. Finding that entry here shows that the
   // request merges with the file as it is now and does not rewrite it from what was read at the
   // start.
   file = Entries(prefs);
   EXPECT_EQ("host2.example", file["pref.lastHost"]);
   EXPECT_EQ("TRUE", file["pref.kvm"]);
   EXPECT_EQ("FALSE", file["hint.powerOff"]);
}

/* ---------------------------------------------------------------------
 * Host settings.
 */

TEST_F(PrefStateTest, SettingsReadWithTheirGenerationAndStaleRequestsChangeNothing)
{
   const std::string site = home / "site.cfg";
   // The file gives a limit of 64 but no prefruk.useRecommendedLockedMemSize, and the limit is
   // still expected to read as useDefault: a size alone does not select a limit. The second key is
   // in another letter case on purpose, and the comment line is there to see whether rewriting
   // keeps it.
   std::ofstream(site) << "# the host's own\nprefruk.allVMMemoryLimit = \"64\"\n"
                          "autoStart.defaultcontinuewhentoolsrun = \"FALSE\"\n";
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   const std::string val = host.Root() + "settingsState/val/";
   // Not all of these are defaults: autoStartDefaultContinueWhenToolsRun is 0 because the file
   // says FALSE. The generation starts at 1 with the first load, and the cases below count on from
   // there.
   const struct {
      const char *node, *value;
   } defaults[] = {
      {"allVMMemoryLimit", "useDefault"}, {"minVmMemPct", "50"},
      {"lockoutEnabled", "0"},            {"autoStartEnabled", "1"},
      {"autoStartDefaultStartDelay", "180"}, {"autoStartDefaultStopDelay", "180"},
      {"autoStartDefaultContinueWhenToolsRun", "0"},   // any letter case
      {"ruk/snapshot/lazySave", "1"},     {"ruk/snapshot/lazyRestore", "1"},
      {"generationNo", "1"},
   };
   for (const auto &d : defaults) {
      EXPECT_EQ(d.value, Get(host.ctx, val + d.node)) << d.node;
   }
   // The exact text to which the file is held after a refused request. It matches only until a
   // request succeeds, so the refused cases must stay ahead of the accepted ones in the table.
   const std::string before = ReadAll(site);

   const std::string state = host.Root() + "settingsState/";
   // The cases build on one another: the generation stays 1 through both refusals, then goes to 2
   // and 3. Any mismatch is refused, not just an older number, as the 9 shows. The last two cases
   // name no generation, since Request copies the current one.
   const struct {
      const char *name;
      vmhstest::Args changes;
      const char *outcome;
      const char *generationAfter;
   } cases[] = {
      {"one behind", {{"val/generationNo", "0"}, {"val/minVmMemPct", "75"}}, "error -20", "1"},
      {"ahead", {{"val/generationNo", "9"}, {"val/minVmMemPct", "75"}}, "error -20", "1"},
      {"current", {{"val/minVmMemPct", "75"}, {"val/allVMMemoryLimit", "sizeMb"},
                   {"val/allVMMemoryLimit/sizeMb", "128"}}, "done", "2"},
      {"back to the default limit", {{"val/allVMMemoryLimit", "useDefault"}}, "done", "3"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.outcome, Request(host.ctx, host.poll, state, c.changes));
      EXPECT_EQ(c.generationAfter, Get(host.ctx, val + "generationNo"));
      if (std::string(c.outcome) != "done") {
         EXPECT_EQ(before, ReadAll(site));
      }
   }
   std::map<std::string, std::string> file = Entries(site);
   EXPECT_EQ("75", file["prefruk.minVmMemPct"]);
   /* The limit's size stays in the file once the default is used again. */
   EXPECT_EQ("128", file["prefruk.allVMMemoryLimit"]);
   // This entry is what makes the limit read as useDefault again, although the size of 128 is
   // still beside it in the file.
   EXPECT_EQ("TRUE", file["prefruk.useRecommendedLockedMemSize"]);
   EXPECT_EQ("useDefault", Get(host.ctx, val + "allVMMemoryLimit"));
   EXPECT_NE(std::string::npos, ReadAll(site).find("# the host's own\n"));

   /* The same through the host's setHostSettings command. */
   const std::string gen = Get(host.ctx, val + "generationNo");
   // Two writes have succeeded, so the generation is 3 by now and 1 is stale. The comparison takes
   // the first 20 characters, exactly the length of "error -20 Stale data", and ignores any text
   // after them.
   EXPECT_EQ("error -20 Stale data",
             host.Run(host.Root(), "setHostSettings",
                      {{"in/val/generationNo", "1"}, {"in/val/minVmMemPct", "20"}}).substr(0, 20));
   // The generation read before the refused call is still accepted, which shows that a refusal
   // does not advance it. It is passed explicitly because host.Run, unlike Request, is given only
   // the listed arguments.
   EXPECT_EQ("done", host.Run(host.Root(), "setHostSettings",
                              {{"in/val/generationNo", gen}, {"in/val/minVmMemPct", "20"}}));
   EXPECT_EQ("20", Get(host.ctx, val + "minVmMemPct"));
   EXPECT_EQ("20", Entries(site)["prefruk.minVmMemPct"]);
}

/* ---------------------------------------------------------------------
 * A peer's request over a pipe.
 */

TEST(PrefStatePeerTest, APeersRequestRewritesTheFileAndReloadsTheValues)
{
   // Declared first and therefore destroyed last, so the directory outlasts both the publisher and
   // the subscriber that depend on it.
   vmhstest::TempDir home;
   const std::string prefs = home / ".tamric/preferences";
   pubproc::Publisher pub;
   pubproc::Subscriber sub;
   const std::string dir = home.path;
   // The callback prepares the publishing side. HOME has to be set before VMHS_Init for the
   // preferences to be looked for in the temporary directory, and the directory name is captured
   // by value so that the callback has its own copy.
   int fd = pub.Start([dir](VmdbDb *db, VmdbCtx *, VmdbPoll *poll) {
      setenv("HOME", dir.c_str(), 1);
      VMHSState *hs = nullptr;
      return VMHS_Init(db, poll, nullptr, VMHS_SINGLE_USER, &hs) >= 0;
   });
   ASSERT_GE(fd, 0);
   ASSERT_TRUE(sub.Init());
   // The subscriber's schema must know the nodes above the mount point before anything is mounted
   // there, and the parent is declared before its array element.
   for (const char *node : {"rmt", "rmt/#"}) {
      ASSERT_LE(0, VmdbSchema_DeclareNode(sub.db, "/", node, 7, 0, 0, VMDB_TYPE_NONE, nullptr));
   }
   ASSERT_EQ(VMDB_S_OK, sub.Connect(fd));
   const std::string user = "/rmt/#1/user/";
   // The publisher's /user/ appears here below /rmt/#1/user/, so its preferences are reached as
   // user + "prefState/".
   ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(sub.ctx, sub.node.c_str(), "/user/", user.c_str(),
                                      pubproc::kWaitMs));
   // Request copies the current values first, so they have to have arrived through the mount
   // before it is called. No preference file was written, which makes 400 the default.
   ASSERT_TRUE(sub.WaitFor(user + "prefState/val/vaze/kvmMenuDelay", "400"));

   // The path put in `new` is one in the subscriber's tree, beginning with /rmt/#1/. Reaching
   // "done" therefore also shows that the publisher found the request under its own name for it.
   EXPECT_EQ("done", Request(sub.ctx, sub.poll, user + "prefState/",
                             {{"val/vaze/kvmMenuDelay", "650"}}));
   // Waits instead of reading once, because the reloaded value may reach the subscriber later than
   // the status does. The test itself never makes the .tamric directory; the write is expected to
   // work all the same.
   EXPECT_TRUE(sub.WaitFor(user + "prefState/val/vaze/kvmMenuDelay", "650"));
   EXPECT_EQ("650", Entries(prefs)["pref.kvmMenuDelay"]);
}

}  // namespace
