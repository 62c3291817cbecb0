/*
 * The status watch of the page commands on real commands of the console's
 * own host services, and on the fixture publisher for the statuses no real
 * host writes (a word in capitals, an error without its text, a request
 * error with only "event" or "id").
 */

#include <string>
#include <vector>

#include "hostFixture.h"
#include "vazeMsgLegacy.h"

namespace {

/* What a receiver saw of one message. */
struct Seen {
   int status;
   std::string path;
   std::string text;   // "(null)" for no text
   int percent;
   std::string op;     // read under the path during the call
   int items = -1;
};

VSlotWord
Receive(VSlotWord word, VSlotWord list)
{
   auto *msg = reinterpret_cast<VAZEMsg *>(word);
   Seen seen{(int)msg->status, msg->path, msg->text != nullptr ? msg->text : "(null)",
             msg->percent, "", -1};
   char op[64];
   if (VAZEVmdb_GetF(msg->context, op, sizeof op, "%sop", msg->path) >= 0) {
      seen.op = op;
      seen.items = 0;
      char item[VMDB_PATH_SIZE];
      for (VmdbResult r = VAZEVmdb_GetNextSiblingF(msg->context, item, "%sop/ls/out/item/#",
                                                   msg->path);
           r == VMDB_S_OK; r = VAZEVmdb_GetNextSiblingF(msg->context, item, "%s", item)) {
         seen.items++;
      }
   }
   reinterpret_cast<std::vector<Seen> *>(list)->push_back(seen);
   return 0;
}

class WatchTest : public pagetest::HostTest {
protected:
   VAZEMsgSignal *watch = nullptr;
   std::vector<Seen> seen;

   void SetUp() override
   {
      HostTest::SetUp();
      watch = VAZEMsgSignal_New(ctx);
   }
   void TearDown() override
   {
      if (watch != nullptr) {
         g_object_unref(watch);
      }
      HostTest::TearDown();
   }

   /* A receiver of the test's own on the element's signal. */
   void Watch(const std::string &element)
   {
      VSignal *signal = VAZEMsgSignal_WatchCmd(watch, element.c_str());
      ASSERT_NE(nullptr, signal) << element;
      VSlot *slot = VSlot_NewFunc(VSLOT_FUNC(Receive));
      VSlot_Bind(slot, 1, reinterpret_cast<VSlotWord>(&seen));
      VSignal_Connect(signal, slot);
   }

   /* A new "ls" element in the host's file area, watched, then committed. */
   std::string Ls(const std::string &host, const std::string &dir)
   {
      char rel[VMDB_PATH_SIZE];
      EXPECT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
      EXPECT_GE(VAZEVmdb_NewArrayIndexF(ctx, rel, "%sutil/file/cmd/##", host.c_str()), 0);
      char abs[VMDB_PATH_SIZE];
      Vmdb_GetAbsPath(ctx, rel, abs);
      std::string cmd = abs;
      if (cmd.back() != '/') {
         cmd += '/';
      }
      EXPECT_EQ(VMDB_S_OK, VAZEVmdb_SetF(ctx, "ls", "%sop", cmd.c_str()));
      EXPECT_EQ(VMDB_S_OK, VAZEVmdb_SetF(ctx, dir.c_str(), "%sop/ls/in/dir/", cmd.c_str()));
      Watch(cmd);
      EXPECT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
      return cmd;
   }
};

TEST(WatchStatusWords, DecodeWithoutRegardToCase)
{
   const struct Case {
      const char *word;
      VAZEVmdbStatus status;
   } cases[] = {
      {"progress", VAZEVMDB_STATUS_PROGRESS}, {"INPROGRESS", VAZEVMDB_STATUS_PROGRESS},
      {"inProgress", VAZEVMDB_STATUS_PROGRESS}, {"done", VAZEVMDB_STATUS_DONE},
      {"DONE", VAZEVMDB_STATUS_DONE},           {"Canceled", VAZEVMDB_STATUS_CANCELED},
      {"stale", VAZEVMDB_STATUS_STALE},         {"Error", VAZEVMDB_STATUS_ERROR},
      {"", VAZEVMDB_STATUS_NONE},               {"done ", VAZEVMDB_STATUS_NONE},
      {"cancelled", VAZEVMDB_STATUS_NONE},      {nullptr, VAZEVMDB_STATUS_NONE},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.status, VAZEMsgSignalParseStatus(c.word)) << (c.word ? c.word : "NULL");
   }
}

/* The receiver reads the results before the element goes; then the watch
 * holds nothing of it. */
TEST_F(WatchTest, ADoneListingIsReadBeforeItsElementAndItsEntryGo)
{
   std::ofstream(home / "a.rkdk") << "x";
   std::ofstream(home / "b.ruk") << "x";
   const std::string cmd = Ls(pagetest::kLocalHost, home.path);
   ASSERT_TRUE(RunUntil([&] { return !seen.empty() && seen.back().status == 2; }));
   const Seen &done = seen.back();
   EXPECT_EQ(cmd, done.path);
   EXPECT_EQ("ls", done.op);
   EXPECT_GE(done.items, 2);   // HOME also holds the harness's ".tamric"
   EXPECT_EQ("(null)", done.text);
   EXPECT_TRUE(RunUntil([&] { return Vmdb_PathExists(ctx, cmd.c_str()) != VMDB_S_OK; }));
   EXPECT_EQ(0u, VAZEMsgSignal_GetWatchCount(watch));
}

/* The entries go with their commands: a program's worth of them leaves an
 * empty table. */
TEST_F(WatchTest, TheTableIsEmptyAfterAHundredFinishedCommands)
{
   int done = 0;
   for (int i = 0; i < 100; i++) {
      Ls(pagetest::kLocalHost, i % 10 == 0 ? home / "missing" : home.path);
   }
   EXPECT_EQ(100u, VAZEMsgSignal_GetWatchCount(watch));
   ASSERT_TRUE(RunUntil([&] {
      done = 0;
      for (const Seen &s : seen) {
         done += s.status == 2 || s.status == 5;
      }
      return done == 100;
   }));
   EXPECT_EQ(0u, VAZEMsgSignal_GetWatchCount(watch));
   for (const Seen &s : seen) {
      if (s.status == 5) {
         EXPECT_NE("(null)", s.text) << s.path;   // the host's own text
      }
   }
}

/* A second watch of one path frees the entry (and the slots) it replaces. */
TEST_F(WatchTest, ASecondWatchOfAPathFreesTheFirst)
{
   const std::string element = std::string(pagetest::kLocalHost) + "util/file/cmd/##77/";
   VSignal *first = VAZEMsgSignal_WatchCmd(watch, element.c_str());
   ASSERT_NE(nullptr, first);
   VSlot *slot = VSlot_NewFunc(VSLOT_FUNC(Receive));
   VSlot_Ref(slot);
   VSignal_Connect(first, slot);
   ASSERT_NE(nullptr, VAZEMsgSignal_WatchCmd(watch, element.c_str()));
   EXPECT_EQ(1u, VAZEMsgSignal_GetWatchCount(watch));
   EXPECT_EQ(0, VSlot_Unref(slot));   // the first signal's reference is gone
}

/* The statuses of a command as the host's schema lets the host write them
 * ("inProgress", "done", "error"), through the fixture publisher.  The
 * status node is an enumeration there, so a word in other case never
 * reaches a console: the decoding table above covers it.  An error whose text is empty or missing reaches the
 * receiver as "unknown error". */
TEST_F(WatchTest, ProgressDoneAndAnErrorWithoutItsText)
{
   const std::string host = StartPublisher("win32Host.fixture", true);
   ASSERT_EQ("/host2/#1/", host);
   const struct Case {
      const char *name;
      std::vector<std::pair<std::string, std::string>> values;   // in this order
      int status;
      const char *text;
      int percent;
      bool removed;
   } cases[] = {
      {"done", {{"status", "done"}}, 2, "(null)", 0, true},
      {"progress", {{"status", "inProgress"}, {"status/inProgress/percentDone", "40"}}, 1,
       "(null)", 40, false},
      {"error without text", {{"status", "error"}}, 5, "unknown error", 0, true},
   };
   for (const Case &c : cases) {
      const std::string cmd = Ls(host, "/vms");
      /* The host keeps the console's element under the connection's name. */
      const size_t hashes = cmd.rfind("##");
      const std::string there = cmd.substr(0, hashes + 2) + "1_" + cmd.substr(hashes + 2);
      seen.clear();
      for (const auto &v : c.values) {
         ASSERT_EQ("ok\n", standintest::ControlStatement(publisherControl, "value " + there +
                                                                           v.first + " " +
                                                                           v.second))
            << c.name;
      }
      ASSERT_TRUE(RunUntil([&] { return !seen.empty() && seen.back().status == c.status; }))
         << c.name;
      const Seen &s = seen.back();
      EXPECT_EQ(cmd, s.path) << c.name;
      EXPECT_EQ(c.text, s.text) << c.name;
      EXPECT_EQ(c.percent, s.percent) << c.name;
      if (c.removed) {
         EXPECT_TRUE(RunUntil([&] { return Get(cmd + "op").empty(); })) << c.name;
      } else {
         Drain();
         EXPECT_EQ("ls", Get(cmd + "op")) << c.name;
      }
      EXPECT_EQ(c.removed ? 0u : 1u,
                g_hash_table_lookup(watch->watches, cmd.c_str()) != nullptr ? 1u : 0u)
         << c.name;
   }
}

} // namespace
