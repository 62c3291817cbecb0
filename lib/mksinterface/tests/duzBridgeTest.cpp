/*
 * duzBridgeTest.cpp --
 *
 *    One bridge over a machine of a database with the whole schema, on the
 *    module's plain poll loop; a second context plays the remote-display
 *    peer and the machine process.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "duzInterface.h"
#include "logCapture.h"
#include "vmdbCb.h"
#include "vmdbPoll.h"
#include "vmdbSchemaDecl.h"
#include "vmdbSchemaInstall.h"

namespace {

// The tests act as a client of the bridge: they call it, write the other side's answers into the
// same database, and check return values, tree contents and callbacks. A callback travels from a
// write by the peer, through a run of the poll loop, to a line of text in a Heard record that the
// test searches. Requests go the other way and can be read from the tree as soon as the call
// returns. The module is initialised before a bridge is created; the bridge is destroyed before
// the module exits, and the poll loop and database are released last. The last two tests declare a
// small schema of their own instead of the full one.
const char kVm[] = "/vm/#m/";

struct Heard {
   std::vector<std::string> calls;
};

// Each callback turns its arguments into one line, such as "resolution 5 ok", and appends it to
// the record passed as user data. The tests compare whole lines, so changing a word here breaks
// them. The user data given to DUZInterface_Create must therefore point to a Heard that outlives
// the bridge.
DUZInterfaceCallbacks
Recording()
{
   // Callbacks not set below, such as resolutionSetCapCb, stay null, so a change of the capability
   // leaves no line in the record.
   DUZInterfaceCallbacks cb = {};
   cb.presentCb = [](DUZInterface *, void *d, int v) {
      ((Heard *)d)->calls.push_back("present " + std::to_string(v));
   };
   cb.grabStateCb = [](DUZInterface *, void *d, int v) {
      ((Heard *)d)->calls.push_back("grab " + std::to_string(v));
   };
   cb.windowStateCb = [](DUZInterface *, void *d, int v) {
      ((Heard *)d)->calls.push_back("window " + std::to_string(v));
   };
   cb.hookedKeyCb = [](DUZInterface *, void *d, const char *k) {
      ((Heard *)d)->calls.push_back(std::string("key ") + k);
   };
   cb.resolutionSetDoneCb = [](DUZInterface *, void *d, int id, bool ok) {
      ((Heard *)d)->calls.push_back("resolution " + std::to_string(id) + (ok ? " ok" : " failed"));
   };
   cb.remoteConnectedCb = [](DUZInterface *, void *d, bool on) {
      ((Heard *)d)->calls.push_back(std::string("connected ") + (on ? "1" : "0"));
   };
   return cb;
}

class BridgeTest : public testing::Test
{
protected:
   void SetUp() override
   {
      ASSERT_GE(Vmdb_AllocDb(&db), 0);
      ASSERT_GE(VmdbSchemaDecl_InstallAll(db, nullptr), 0);
      ASSERT_GE(Vmdb_AllocCtx(db, &peer), 0);
      // Written before the bridge exists, so that a test's later write of 1 changes a value that
      // is already there.
      Set("duz/present", "0");
      poll = VmdbPollPlain_Alloc();
      ASSERT_TRUE(DUZInterface_Init(db, poll));
      DUZInterfaceCallbacks cb = Recording();
      // The callback table is a local that ends with SetUp, while the calls come later in the
      // tests, so this works only as long as the bridge keeps no pointer to the table. The record
      // is a member and lasts through TearDown.
      bridge = DUZInterface_Create(kVm, &cb, &heard);
      ASSERT_NE(nullptr, bridge);
   }
   void TearDown() override
   {
      // The bridge goes before the module, and the module before the poll loop and database it was
      // given in DUZInterface_Init. The peer context is freed before its database.
      DUZInterface_Destroy(bridge);
      DUZInterface_Exit();
      VmdbPoll_Release(poll);
      Vmdb_FreeCtx(peer);
      VmdbDb_Release(db);
   }
   void Set(const std::string &node, const std::string &value)
   {
      // The node is relative to the machine: "duz/present" becomes "/vm/#m/duz/present". A failed
      // assertion here leaves only this helper; the test records the failure and goes on.
      ASSERT_GE(Vmdb_Set(peer, (kVm + node).c_str(), value.c_str()), 0) << node;
   }
   std::string Get(const std::string &node)
   {
      // The buffer starts empty and the result is not checked, so a read that stores nothing gives
      // an empty string. Tests use that to tell whether a request is pending.
      char buf[1024] = "";
      Vmdb_Get(peer, (kVm + node).c_str(), buf, sizeof buf);
      return buf;
   }
   /* Runs the module's poll until `done` (20 s at most). */
   bool Pump(const std::function<bool()> &done)
   {
      // The condition is tested before each round, so one that already holds runs no round at all,
      // and it is tested once more after the last. It may be called many times and must not depend
      // on being called once.
      for (int i = 0; i < 200 && !done(); i++) {
         VmdbPollPlain_RunOnce(poll, 100);
      }
      return done();
   }
   bool Heard(const std::string &call)
   {
      // The whole record is searched, not just new lines, and the fixture never clears it. Waiting
      // twice for the same text in one test would succeed at once the second time, so each wait
      // needs a line not heard before.
      return Pump([&] {
         for (const std::string &c : heard.calls) {
            if (c == call) {
               return true;
            }
         }
         return false;
      });
   }
   /* The elements of an array, the schema's template left out. */
   std::vector<std::string> Elements(const std::string &array)
   {
      std::vector<std::string> out;
      char el[VMDB_PATH_SIZE];
      // The walk passes the same buffer as current element and as result, so each step replaces
      // the path. A nonzero result ends it, which also covers an array with no elements.
      for (VmdbResult r = Vmdb_GetFirstChild(peer, (kVm + array).c_str(), el); r == 0;
           r = Vmdb_GetNextSibling(peer, el, el)) {
         std::string e = el;
         // Paths end in a slash, so a template ends in "/#/" or "/##/", while a real element such
         // as "/#1a/" matches neither and is kept. Callers rely on that slash when they append
         // "status" or "in/width".
         if (!e.ends_with("/#/") && !e.ends_with("/##/")) {
            out.push_back(e);
         }
      }
      return out;
   }

   VmdbDb *db = nullptr;
   VmdbCtx *peer = nullptr;
   VmdbPoll *poll = nullptr;
   DUZInterface *bridge = nullptr;
   // Inside the class the method Heard hides the type of the same name, so the word struct is
   // needed here.
   struct Heard heard;
};

TEST_F(BridgeTest, CallbacksArriveOnTheModulesPoll)
{
   Set("duz/present", "1");
   EXPECT_TRUE(heard.calls.empty()) << "nothing before the poll runs";
   EXPECT_TRUE(Heard("present 1"));
   EXPECT_TRUE(DUZInterface_IsPresent(bridge));

   /* Several hooked keys in one change: one call each. */
   ASSERT_GE(Vmdb_BeginTransaction(peer), 0);
   Set("duz/uiHookedKeys/pressed", "0x1c,0xffff");
   ASSERT_GE(Vmdb_EndTransaction(peer, true), 0);
   EXPECT_TRUE(Heard("key 0x1c,0xffff"));

   Set("duz/remote/connected", "1");
   EXPECT_TRUE(Heard("connected 1"));

   /* An unknown grab word reads as 0. */
   Set("duz/grabState/val", "grabbedMotion");
   EXPECT_TRUE(Heard("grab 0"));
   Set("duz/grabState/val", "grabbed");
   EXPECT_TRUE(Heard("grab 2"));
   EXPECT_TRUE(DUZInterface_IsGrabbed(bridge));
}

/*
 * What the peer writes where the bridge expects one value: another kind of
 * record is logged and followed by no call, and the reconnect command's
 * status, which comes with its error's code and text, ends the command
 * once and logs the records it leaves.
 */
TEST_F(BridgeTest, OtherKindsAndFurtherRecordsAreLoggedNotFollowed)
{
   LogCapture log;
   // The line is written only once the bridge handles the change, so the search has to keep the
   // poll running.
   auto logged = [&](const std::string &line) {
      return Pump([&] { return LogCapture::Log().find(line) != std::string::npos; });
   };
   Set("duz/remote/connected", "1");
   ASSERT_TRUE(Heard("connected 1"));
   ASSERT_GE(Vmdb_Unset(peer, (std::string(kVm) + "duz/remote/connected").c_str()), 0);
   EXPECT_TRUE(logged("DUZInterface: ignoring a change of remote/connected of kind "));
   int connected = 0;
   // Counted only after the log line has appeared, which shows that the unset was handled. The one
   // match is the call from the earlier write of 1.
   for (const std::string &c : heard.calls) {
      connected += c.rfind("connected ", 0) == 0;
   }
   EXPECT_EQ(1, connected);

   Set("duz/grabState/val", "grabbedMotion");
   EXPECT_TRUE(Heard("grab 0"));
   EXPECT_TRUE(logged("Bad value for grabState: grabbedMotion\n"));

   ASSERT_TRUE(DUZInterface_Reconnect(bridge, false));
   auto cmds = Elements("duz/remote/cmd");
   ASSERT_EQ(1u, cmds.size());
   // One transaction delivers the three records together: the status ends the command, and the
   // code and text are the "2 further records" of the log line. Written separately, they could
   // arrive after the command was already gone.
   ASSERT_GE(Vmdb_BeginTransaction(peer), 0);
   ASSERT_GE(Vmdb_Set(peer, (cmds[0] + "status").c_str(), "error"), 0);
   ASSERT_GE(Vmdb_Set(peer, (cmds[0] + "status/error/errCode").c_str(), "5"), 0);
   ASSERT_GE(Vmdb_Set(peer, (cmds[0] + "status/error/errMsg").c_str(), "refused"), 0);
   ASSERT_GE(Vmdb_EndTransaction(peer, true), 0);
   EXPECT_TRUE(Pump([&] { return Elements("duz/remote/cmd").empty(); }));
   EXPECT_TRUE(logged("DUZInterface: ignoring 2 further records of the reconnect command's status\n"));
}

TEST_F(BridgeTest, OneFullScreenRequestAtATime)
{
   EXPECT_TRUE(DUZInterface_SetFullScreen(bridge, true));
   // While a request is pending, "new" is set; a second call must leave both it and the request
   // array as they are.
   const std::string pending = Get("duz/windowState/new");
   ASSERT_FALSE(pending.empty());
   EXPECT_EQ(1u, Elements("duz/windowState/req").size());
   EXPECT_FALSE(DUZInterface_SetFullScreen(bridge, false)) << "the first is still pending";
   EXPECT_EQ(pending, Get("duz/windowState/new"));
   EXPECT_EQ(1u, Elements("duz/windowState/req").size()) << "nothing written";

   /* The peer takes it: the request element goes, and a new one may come. */
   Set("duz/windowState/val", "fullScreen");
   // The new state is written before "new" is cleared, so the state is already in place when the
   // request counts as answered.
   ASSERT_GE(Vmdb_Unset(peer, (std::string(kVm) + "duz/windowState/new").c_str()), 0);
   EXPECT_TRUE(Pump([&] { return Elements("duz/windowState/req").empty(); }));
   EXPECT_TRUE(DUZInterface_IsFullScreen(bridge));
   EXPECT_TRUE(DUZInterface_SetFullScreen(bridge, false));
}

TEST_F(BridgeTest, GrabReasons)
{
   // A false result means refused, with nothing written. Reason 0 is refused from ungrabbedHard
   // but accepted from ungrabbedSoft, 1 and 3 are accepted from ungrabbedHard, and 4 is refused
   // from ungrabbedSoft. When already grabbed, even reason 7 succeeds without a request.
   const struct {
      const char *state;
      int reason;
      bool result;
      bool request;
   } cases[] = {
      {"ungrabbedHard", 0, false, false}, {"ungrabbedSoft", 0, true, true},
      {"ungrabbedHard", 1, true, true},   {"ungrabbedHard", 3, true, true},
      {"ungrabbedSoft", 4, false, false}, {"grabbed", 0, true, false},
      {"grabbed", 7, true, false},
   };
   for (const auto &c : cases) {
      Set("duz/grabState/val", c.state);
      // A request still pending would make the next grab fail whatever its reason. In the first
      // case there is nothing to unset, and that must not count as an error.
      ASSERT_GE(Vmdb_Unset(peer, (std::string(kVm) + "duz/grabState/new").c_str()), 0);
      EXPECT_EQ(c.result, DUZInterface_Grab(bridge, c.reason)) << c.state << " " << c.reason;
      EXPECT_EQ(c.request, !Get("duz/grabState/new").empty()) << c.state << " " << c.reason;
      /* The peer takes it; the request element goes. */
      ASSERT_GE(Vmdb_Unset(peer, (std::string(kVm) + "duz/grabState/new").c_str()), 0);
      // The bridge removes the element only when the poll runs, so this wait keeps one case's
      // request out of the next. Cases without a request pass at once.
      EXPECT_TRUE(Pump([&] { return Elements("duz/grabState/req").empty(); }));
   }
}

TEST_F(BridgeTest, GuestResolutionJobs)
{
   EXPECT_EQ(0, DUZInterface_SetGuestResolution(bridge, 800, 600)) << "no capability";
   // The test does not run the poll between these writes and the calls, so each call must see the
   // current values without waiting for a callback. The results differ: 0 without the capability,
   // -1 when not powered on, and a positive job id otherwise.
   Set("guest/caps/resolutionSet", "1");
   Set("ruk/execState/val", "poweredOff");
   EXPECT_EQ(-1, DUZInterface_SetGuestResolution(bridge, 800, 600));
   Set("ruk/execState/val", "poweredOn");
   int id = DUZInterface_SetGuestResolution(bridge, 800, 600);
   ASSERT_GT(id, 0);
   auto jobs = Elements("guest/resolutionSetJob");
   ASSERT_EQ(1u, jobs.size());
   EXPECT_EQ(id, DUZInterface_JobIdOf(jobs[0].c_str()));
   char width[16] = "";
   Vmdb_Get(peer, (jobs[0] + "in/width").c_str(), width, sizeof width);
   EXPECT_STREQ("800", width);
   ASSERT_GE(Vmdb_Set(peer, (jobs[0] + "status").c_str(), "done"), 0);
   EXPECT_TRUE(Heard("resolution " + std::to_string(id) + " ok"));
   EXPECT_TRUE(Pump([&] { return Elements("guest/resolutionSetJob").empty(); }));

   // The id is the hexadecimal number after the last element's "#" or "##": "#1a" is 1 * 16 + 10 =
   // 26. "#" alone has no digits and "b" has no "#", so both give -1.
   const struct {
      const char *path;
      int id;
   } ids[] = {{"/vm/#m/guest/resolutionSetJob/#1a/", 26}, {"/a/##ff/", 255},
              {"/a/#/", -1}, {"/a/b/", -1}};
   for (const auto &c : ids) {
      EXPECT_EQ(c.id, DUZInterface_JobIdOf(c.path)) << c.path;
   }
}

TEST_F(BridgeTest, LocalConsolesWritesAndNulls)
{
   EXPECT_EQ(0, DUZInterface_GetDuzWindow(bridge, 0)) << "no console";
   Set("duz/consoles/local/#1/uiWindow", "11");
   Set("duz/consoles/local/#1/duzWindow", "111");
   Set("duz/consoles/local/#2/uiWindow", "22");
   Set("duz/consoles/local/#2/duzWindow", "222");
   // The argument is matched against uiWindow: 22 finds the second console and its 222. Passing 0
   // takes the first console, and 33 matches none, which gives 0 just as having no console does.
   EXPECT_EQ(111, DUZInterface_GetDuzWindow(bridge, 0));
   EXPECT_EQ(222, DUZInterface_GetDuzWindow(bridge, 22));
   EXPECT_EQ(0, DUZInterface_GetDuzWindow(bridge, 33));

   EXPECT_TRUE(DUZInterface_SetClip(bridge, 1, 2, 300, 400));
   EXPECT_EQ("300", Get("duz/view/clip/width"));
   EXPECT_EQ("400", Get("duz/view/clip/height"));
   EXPECT_TRUE(DUZInterface_SetView(bridge, 77));
   EXPECT_EQ("77", Get("duz/view/val"));
   EXPECT_TRUE(DUZInterface_SetHookedKeys(bridge, "0x1c,0xffff"));
   EXPECT_EQ("0x1c,0xffff", Get("duz/uiHookedKeys/keylist"));
   EXPECT_TRUE(DUZInterface_Reconnect(bridge, true));
   auto cmds = Elements("duz/remote/cmd");
   ASSERT_EQ(1u, cmds.size());
   char op[32] = "";
   Vmdb_Get(peer, (cmds[0] + "op").c_str(), op, sizeof op);
   EXPECT_STREQ("reconnect", op);

   // Destroying null must do nothing; the fixture's own bridge is still destroyed in TearDown.
   DUZInterface_Destroy(nullptr);
}

} // namespace

namespace {

/* A display subtree whose clip lacks its height: the fourth write of a
 * clip fails. */
const VmdbSchemaDeclStep kShortClip[] = {
   SD_NODE("vm"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_NODE("guest"), SD_ENTER,
            SD_NODE("caps"), SD_ENTER,
               SD_BOOL("resolutionSet", "0"),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("duz"), SD_ENTER,
            SD_BOOL("present", "0"),
            SD_NODE("virtualScreen"), SD_ENTER,
               SD_INT("width", "0"),
            SD_LEAVE,
            SD_NODE("grabState"), SD_ENTER,
               SD_STR("val"),
            SD_LEAVE,
            SD_NODE("windowState"), SD_ENTER,
               SD_STR("val"),
            SD_LEAVE,
            SD_BOOL("releaseEvent", "0"),
            SD_NODE("uiHookedKeys"), SD_ENTER,
               SD_STR("pressed"),
            SD_LEAVE,
            SD_NODE("msg"), SD_ENTER,
               SD_NODE("event"), SD_ENTER,
                  SD_NODE("#"), SD_ENTER,
                     SD_STR("id"),
                  SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
            SD_NODE("remote"), SD_ENTER,
               SD_BOOL("connected", "0"),
            SD_LEAVE,
            SD_NODE("consoles"), SD_ENTER,
               SD_NODE("local"), SD_ENTER,
                  SD_NODE("#"), SD_ENTER,
                     SD_INT("uiWindow", "0"),
                  SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
            SD_NODE("view"), SD_ENTER,
               SD_NODE("clip"), SD_ENTER,
                  SD_INT("x", "0"),
                  SD_INT("y", "0"),
                  SD_INT("width", "0"),
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

/*
 * A peer whose states are plain text: a word the bridge does not know, or
 * a value it cannot read, is state 0 with the log line, in the query and in
 * the call the change brings.
 */
TEST(BridgeStates, UnknownOrUnreadableStatesReadAsZeroWithALogLine)
{
   VmdbDb *db = nullptr;
   ASSERT_GE(Vmdb_AllocDb(&db), 0);
   VmdbSchemaDeclCtx decl;
   ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
   VMDB_SCHEMA_DECL_RUN(&decl, "duzBridgeTest", kShortClip);
   ASSERT_GE(decl.status, 0);
   VmdbPoll *poll = VmdbPollPlain_Alloc();
   ASSERT_TRUE(DUZInterface_Init(db, poll));
   struct Heard heard;
   DUZInterfaceCallbacks cb = Recording();
   DUZInterface *bridge = DUZInterface_Create("/vm/#m/", &cb, &heard);
   ASSERT_NE(nullptr, bridge);
   VmdbCtx *peer = nullptr;
   ASSERT_GE(Vmdb_AllocCtx(db, &peer), 0);

   // The tree stores these 100 characters, but the bridge's read of a state is expected to fail on
   // them, so its log line has "(unreadable)" instead of the word.
   const std::string tooLong(100, 'w');
   // Each value differs from the one before it on the same node, so each write is a change. The
   // third case still brings "window 0" although the second already gave state 0: the call follows
   // the text, not the number.
   const struct {
      const char *node;
      std::string value;
      const char *call;   // the callback's record
      int state;
      const char *logLine;   // "" for none
   } cases[] = {
      {"windowState/val", "fullScreen", "window 2", 2, ""},
      {"windowState/val", "maximized", "window 0", 0, "Bad value for windowState: maximized\n"},
      {"windowState/val", tooLong, "window 0", 0, "Bad value for windowState: (unreadable)\n"},
      {"grabState/val", "grabbed", "grab 2", 2, ""},
      {"grabState/val", "sideways", "grab 0", 0, "Bad value for grabState: sideways\n"},
      {"grabState/val", tooLong, "grab 0", 0, "Bad value for grabState: (unreadable)\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.node) + " = " + c.value.substr(0, 12));
      // The "grabbed" case expects no "Bad value" at all but runs after two cases that log it, so
      // each case needs a capture of its own.
      LogCapture log;
      // The loop below stops at the first recorded call, so a line left from the previous case
      // would end it before this change was handled.
      heard.calls.clear();
      ASSERT_GE(Vmdb_Set(peer, (std::string("/vm/#m/duz/") + c.node).c_str(), c.value.c_str()),
                0);
      for (int i = 0; i < 200 && heard.calls.empty(); i++) {
         VmdbPollPlain_RunOnce(poll, 100);
      }
      EXPECT_EQ(std::vector<std::string>{c.call}, heard.calls);
      const bool window = std::string(c.node) == "windowState/val";
      EXPECT_EQ(c.state, window ? DUZInterface_GetWindowState(bridge)
                                : DUZInterface_GetGrabState(bridge));
      if (c.logLine[0] != '\0') {
         EXPECT_NE(std::string::npos, LogCapture::Log().find(c.logLine)) << LogCapture::Log();
      } else {
         EXPECT_EQ(std::string::npos, LogCapture::Log().find("Bad value")) << LogCapture::Log();
      }
   }

   Vmdb_FreeCtx(peer);
   DUZInterface_Destroy(bridge);
   DUZInterface_Exit();
   VmdbPoll_Release(poll);
   VmdbDb_Release(db);
}

TEST(BridgeClip, AClipWithOneFailingWriteChangesNone)
{
   VmdbDb *db = nullptr;
   ASSERT_GE(Vmdb_AllocDb(&db), 0);
   VmdbSchemaDeclCtx decl;
   ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
   VMDB_SCHEMA_DECL_RUN(&decl, "duzBridgeTest", kShortClip);
   ASSERT_GE(decl.status, 0);
   VmdbPoll *poll = VmdbPollPlain_Alloc();
   ASSERT_TRUE(DUZInterface_Init(db, poll));
   DUZInterfaceCallbacks cb = {};
   DUZInterface *bridge = DUZInterface_Create("/vm/#m/", &cb, nullptr);
   ASSERT_NE(nullptr, bridge);
   VmdbCtx *peer = nullptr;
   ASSERT_GE(Vmdb_AllocCtx(db, &peer), 0);
   // A value other than the default 0 and the clip's 1 shows whether x was really left alone.
   ASSERT_GE(Vmdb_Set(peer, "/vm/#m/duz/view/clip/x", "5"), 0);

   // The writes of x, y and width fit the schema and the height does not, so the call must fail as
   // a whole. Had the first writes stayed, x would read 1 and width 300 instead of 5 and the
   // default 0.
   EXPECT_FALSE(DUZInterface_SetClip(bridge, 1, 2, 300, 400));
   int32_t x = 0, width = 0;
   ASSERT_GE(Vmdb_GetInt(peer, "/vm/#m/duz/view/clip/x", &x), 0);
   ASSERT_GE(Vmdb_GetInt(peer, "/vm/#m/duz/view/clip/width", &width), 0);
   EXPECT_EQ(5, x);
   EXPECT_EQ(0, width);

   Vmdb_FreeCtx(peer);
   DUZInterface_Destroy(bridge);
   DUZInterface_Exit();
   VmdbPoll_Release(poll);
   VmdbDb_Release(db);
}

} // namespace
