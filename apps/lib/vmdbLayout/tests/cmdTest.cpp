/*
 * Commands against a serving side on the same loop: inputs hidden until
 * Invoke, progress reports one by one, outputs readable while done runs,
 * the element removed and the manager's hold dropped, and the failures
 * (peer error with and without text, status gone, stale commit, a side
 * the operation does not have).
 */

#include <sigc++/sigc++.h>

#include "rpcTestDb.h"

using namespace rpcTest;
using vmdbLayout::rpc::Cmd;

namespace {

// Runs commands through the manager while the test itself plays the serving side. NewEcho builds
// an "echo" command whose signals are recorded in an Outcome; a test then invokes it, writes
// reports under the element's path with Serve, and turns the loop until the expected signal has
// come. The checks afterwards look at three places: the recorded counts and values, the committed
// database, and the references or log lines left behind. An Outcome is captured by reference, so
// it has to outlive the signals that write to it.
class Commands : public RpcDb {
protected:
   Cmd NewEcho(Outcome &o, const char *input)
   {
      Cmd cmd = mgr->NewCmd("/host/cmd/##/", "echo");
      cmd.In("a/") = vmdb::Value(input);
      cmd->progressSignal.connect([&o](Cmd, int p) { o.progress.push_back(p); });
      cmd->doneSignal.connect([&o](Cmd c) {
         o.done++;
         // The output is read inside the slot because the element is unset once done has been
         // emitted.
         o.out = std::string(c.Out("r/"));
      });
      cmd->errorSignal.connect(sigc::mem_fun(o, &Outcome::OnError));
      return cmd;
   }
};

// The only handle goes out of scope right after Invoke, so the manager's reference alone must
// carry the command through three progress reports and done.
TEST_F(Commands, DroppedHandleStillReportsProgressAndDoneThenGoes)
{
   Outcome o;
   bool dead = false;
   std::string path;
   {
      Cmd cmd = NewEcho(o, "ping");
      path = cmd->GetPath();
      // Sets the flag when the object itself is destroyed, which separates a dropped handle from a
      // dead command.
      cmd->add_destroy_notify_callback(&dead, MarkDead);

      // Nothing of the command is visible before Invoke.
      EXPECT_FALSE(IsSet(path + "op"));
      EXPECT_FALSE(IsSet(path + "op/echo/in/a"));

      cmd->Invoke();
   }
   EXPECT_FALSE(dead);
   EXPECT_EQ("echo", Committed(path + "op"));
   EXPECT_EQ("ping", Committed(path + "op/echo/in/a"));

   for (const char *p : {"10", "55", "100"}) {
      Serve({{path + "status", "inProgress"}, {path + "status/inProgress/percentDone", p}});
      // Each report is awaited before the next is written; otherwise a later percentage could
      // overwrite one that was not yet read.
      size_t want = o.progress.size() + 1;
      ASSERT_TRUE(RunUntil([&] { return o.progress.size() == want; })) << p;
   }
   Serve({{path + "op/echo/out/r", "pong"}, {path + "status", "done"}});
   ASSERT_TRUE(RunUntil([&] { return o.done > 0; }));
   // Lets a wrongly repeated signal arrive before the counts are compared.
   Drain();

   EXPECT_EQ((std::vector<int>{10, 55, 100}), o.progress);
   EXPECT_EQ(1, o.done);
   EXPECT_EQ(0, o.errors);
   EXPECT_EQ("pong", o.out);
   EXPECT_TRUE(dead);
   EXPECT_FALSE(IsSet(path));

   // The manager no longer holds it: nothing is pending at its end.
   delete mgr;
   mgr = nullptr;
   // The manager's destructor logs a line for each list that still has entries, so an empty log
   // proves that the command was removed.
   EXPECT_EQ("", logText);
}

TEST_F(Commands, FailuresReachTheErrorSignalOnce)
{
   struct Case {
      const char *name;
      std::vector<std::pair<std::string, const char *>> reports;   // relative to the element
      int code;
      const char *text;
      // The whole log expected for the case; an empty string demands silence.
      const char *log;
   };
   const Case cases[] = {
      {"peer error with its text",
       {{"status", "error"}, {"status/error/errCode", "-44"}, {"status/error/errMsg", "disk full"}},
       -44, "disk full", ""},
      {"peer error without text takes the database's",
       {{"status", "error"}, {"status/error/errCode", "-37"}},
       -37, "No permission to perform this operation", ""},
      // The database does not announce unsets inside command elements, so a
      // serving side that withdraws its report leaves the word empty.
      {"status loses its value",
       {{"status", ""}},
       -48, "Operation cancelled", "vmdbLayout::rpc::CmdImpl::OnVmdbStatus: status unset\n"},
   };
   for (const Case &c : cases) {
      logText.clear();
      Outcome o;
      std::string path;
      {
         Cmd cmd = NewEcho(o, "x");
         path = cmd->GetPath();
         cmd->Invoke();
      }
      // The case that empties the status needs a value to lose, so progress is reported and seen
      // first.
      if (c.reports[0].second[0] == '\0') {
         Serve({{path + "status", "inProgress"}});
         ASSERT_TRUE(RunUntil([&] { return o.progress.size() == 1; })) << c.name;
      }
      // All reports of a case go in one commit, so the word "error" is never seen without its code
      // and text.
      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(srv));
      for (const auto &r : c.reports) {
         std::string p = path + r.first;
         ASSERT_GE(r.second ? Vmdb_Set(srv, p.c_str(), r.second) : Vmdb_Unset(srv, p.c_str()), 0)
            << c.name;
      }
      ASSERT_GE(Vmdb_EndTransaction(srv, true), 0) << c.name;
      ASSERT_TRUE(RunUntil([&] { return o.errors > 0; })) << c.name;
      Drain();
      EXPECT_EQ(1, o.errors) << c.name;
      EXPECT_EQ(0, o.done) << c.name;
      EXPECT_EQ(c.code, o.errCode) << c.name;
      EXPECT_EQ(c.text, o.errText) << c.name;
      EXPECT_EQ(c.log, logText) << c.name;
      EXPECT_FALSE(IsSet(path)) << c.name;
   }
}

// The loop is never turned here: the error must have been emitted by the time Invoke returns. The
// input "mine" is held in the command's transaction while "theirs" is committed to the same path,
// which makes the later commit stale.
TEST_F(Commands, StaleCommitFailsAtOnceWithoutWaiting)
{
   Outcome o;
   Cmd cmd = NewEcho(o, "mine");
   std::string path = cmd->GetPath();
   // Someone else commits the same input first.
   Serve({{path + "op", "echo"}, {path + "op/echo/in/a", "theirs"}});
   cmd->Invoke();
   EXPECT_EQ(1, o.errors);
   EXPECT_EQ(VMDB_E_STALE, o.errCode);
   EXPECT_EQ(0, o.done);
   // Completed: the manager let go, only this handle is left.
   EXPECT_EQ(1, cmd->GetRefCount());
}

// Merely asking for the side has to throw, without any Invoke. For "report", side 0 (In) must
// raise VMDB_E_INVALID_PATH while side 1 (Out) must give a node; for "notify" it is the reverse.
TEST_F(Commands, ASideTheOperationLacksIsAnInvalidPath)
{
   const struct {
      const char *op;
      bool hasIn;
      bool hasOut;
   } cases[] = {
      {"echo", true, true},
      {"report", false, true},
      {"notify", true, false},
   };
   for (const auto &c : cases) {
      Cmd cmd = mgr->NewCmd("/host/cmd/##/", c.op);
      for (int side = 0; side < 2; side++) {
         bool has = side == 0 ? c.hasIn : c.hasOut;
         try {
            vmdb::ProxyContext p = side == 0 ? cmd.In("a/") : cmd.Out("r/");
            EXPECT_TRUE(has) << c.op << " side " << side;
         } catch (const vmdb::Error &e) {
            EXPECT_FALSE(has) << c.op << " side " << side;
            EXPECT_EQ(VMDB_E_INVALID_PATH, e.GetCode()) << c.op;
         }
      }
   }
}

// The exception leaves the done slot in the middle of the completion path, so this guards against
// completing twice, once for done and once for the error.
TEST_F(Commands, ADoneSlotThatThrowsEndsInErrorAndCompletesOnce)
{
   Outcome o;
   int completed = 0;
   std::string path;
   {
      Cmd cmd = mgr->NewCmd("/host/cmd/##/", "echo");
      path = cmd->GetPath();
      cmd->doneSignal.connect([](Cmd) { throw vmdb::Error(VMDB_E_TYPE_MISMATCH); });
      cmd->errorSignal.connect(sigc::mem_fun(o, &Outcome::OnError));
      cmd->completedSignal.connect([&completed](Cmd) { completed++; });
      cmd->Invoke();
   }
   Serve({{path + "status", "done"}});
   ASSERT_TRUE(RunUntil([&] { return completed > 0; }));
   Drain();
   EXPECT_EQ(1, o.errors);
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, o.errCode);
   EXPECT_EQ(1, completed);
}

TEST_F(Commands, CancelBeforeInvokeTravelsWithTheInputs)
{
   Outcome o;
   Cmd cmd = NewEcho(o, "x");
   std::string path = cmd->GetPath();
   cmd->Cancel();
   // Still hidden, since the write sits in the command's open transaction until Invoke commits it.
   EXPECT_FALSE(IsSet(path + "cancel"));
   cmd->Invoke();
   EXPECT_EQ("1", Committed(path + "cancel"));
   Serve({{path + "allowCancel", "1"}});
   EXPECT_TRUE(cmd->CanCancel());
}

} // namespace
