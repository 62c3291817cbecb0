/*
 * Command dispatch in one process: operations registered per area, worker
 * threads up to the limit, stopping while workers run, and the writers
 * that finish requests, jobs and commands given by path.
 */

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panic.h"
#include "vmhsInt.h"
#include "vmhsTestArea.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Get;
using vmhstest::Outcome;

/* Slow handlers wait for a token from the test, or for the instance to stop. */
std::mutex gGateLock;
// Notified by Release() only. A handler rechecks its condition every few milliseconds as well,
// because the instance's exiting flag changes without a notification.
std::condition_variable gGate;
// A count and not a flag: each handler consumes one token, so Release(1) lets exactly one of
// several waiting handlers go on. Tokens released early stay available for handlers that arrive
// later.
int gTokens = 0;
VMHSState *gState = nullptr;
std::atomic<int> gEnded(0);

// Reports progress, then blocks until a token, the stop of the instance or the deadline. All three
// ways out finish the command as done, so a "done" status alone does not show which one ended the
// wait.
VmdbResult
SlowHandler(VmdbCtx *ctx, const char *cmdPath)
{
   VMHSCmd_Progress(ctx, cmdPath, 0);
   {
      std::unique_lock<std::mutex> lock(gGateLock);
      /* Stopping notifies nobody: look at it between short waits. */
      auto deadline = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(vmhstest::kWaitMs);
      while (gTokens == 0 && !gState->exiting && std::chrono::steady_clock::now() < deadline) {
         gGate.wait_for(lock, std::chrono::milliseconds(5));
      }
      // Leaving the loop because of the stop or the deadline takes no token, which keeps the count
      // from going below zero.
      if (gTokens > 0) {
         gTokens--;
      }
   }
   Vmdb_Set(ctx, "out/note", "ended");
   gEnded++;
   return VMHSCmd_Done(ctx, cmdPath);
}

void
Release(int tokens)
{
   std::lock_guard<std::mutex> guard(gGateLock);
   gTokens += tokens;
   gGate.notify_all();
}

// Starts a host with the test area declared and leaves the registry pointing at that area, so the
// tests register operations by bare name.
class VMHSCmdTest : public vmhstest::HomeTest {
protected:
   vmhstest::Host host;
   VMHSCmdRegistry *reg = nullptr;

   void SetUp() override
   {
      HomeTest::SetUp();
      // TearDown leaves surplus tokens behind; without this reset the next test's handlers would
      // not wait at all.
      gTokens = 0;
      gEnded = 0;
      ASSERT_EQ(VMDB_S_OK, vmhstest::DeclareTestArea(host.db));
      ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
      // SlowHandler reads the exiting flag through this pointer, so it has to be set before any
      // "slow" command is issued.
      gState = host.hs;
      reg = VMHSGetCmdRegistry(host.hs);
      ASSERT_EQ(VMDB_S_OK, VMHSCmd_SetCurrentPath(reg, VMHS_TEST_AREA "cmd/##/op"));
   }

   void TearDown() override
   {
      // A failed assertion can leave handlers blocked. They are let go before the host stops, so
      // that stopping need not rely on their other ways out.
      Release(1000);   // whatever still waits
      host.Stop();
      HomeTest::TearDown();
   }

   std::string Issue(const char *op) { return vmhstest::IssueCmd(host.ctx, VMHS_TEST_AREA, op, {}); }
   bool WaitFor(const std::string &inst, const std::string &status)
   {
      return vmhstest::RunUntil(host.poll, [&] { return Get(host.ctx, inst + "status") == status; });
   }
};

TEST_F(VMHSCmdTest, TheEleventhWorkerCommandWaitsForAFreeWorker)
{
   ASSERT_EQ(VMDB_S_OK, VMHSCmd_RegisterHandler(reg, "slow", SlowHandler, false, true));
   std::vector<std::string> running;
   for (int i = 0; i < VMHS_MAX_WORKERS; i++) {
      running.push_back(Issue("slow"));
      // Waiting for each command to report progress before issuing the next proves that it holds a
      // worker of its own.
      ASSERT_TRUE(WaitFor(running.back(), "inProgress")) << i;
   }
   EXPECT_EQ(VMHS_MAX_WORKERS, VMHSWorkerCount(host.hs));

   // The command past the limit is not queued: it ends at once with error -43, and the test has to
   // issue a new one when a worker is free.
   std::string refused = Issue("slow");
   ASSERT_TRUE(WaitFor(refused, "error"));
   EXPECT_EQ("error -43 " VMHS_TOO_MANY_WORKERS_TEXT, Outcome(host.ctx, refused));

   Release(1);
   // The worker count is awaited rather than a command's status, since the count is what decides
   // whether the next command is admitted.
   ASSERT_TRUE(vmhstest::RunUntil(host.poll, [&] {
      return VMHSWorkerCount(host.hs) == VMHS_MAX_WORKERS - 1;
   }));
   std::string again = Issue("slow");
   ASSERT_TRUE(WaitFor(again, "inProgress"));
   // One of the first commands has ended and one was added, so as many handlers wait as the limit
   // allows: with a limit of 10, 10 - 1 + 1 = 10 tokens are needed.
   Release(VMHS_MAX_WORKERS);
   running.push_back(again);
   for (const auto &inst : running) {
      EXPECT_TRUE(WaitFor(inst, "done")) << inst;
      EXPECT_EQ("ended", Get(host.ctx, inst + "op/slow/out/note"));
   }
}

TEST_F(VMHSCmdTest, StoppingWaitsForRunningWorkersAndFreesNothingTheyUse)
{
   ASSERT_EQ(VMDB_S_OK, VMHSCmd_RegisterHandler(reg, "slow", SlowHandler, false, true));
   std::string a = Issue("slow");
   std::string b = Issue("slow");
   ASSERT_TRUE(WaitFor(a, "inProgress"));
   ASSERT_TRUE(WaitFor(b, "inProgress"));
   /* The workers end only once they see the instance stopping. */
   VMHS_Exit(host.hs);
   // Read without running the poll loop in between: both handlers must have ended by the time
   // VMHS_Exit returns.
   EXPECT_EQ(2, gEnded.load());
   // The instance has already been ended here, so the pointer is cleared before TearDown calls
   // host.Stop().
   host.hs = nullptr;
   EXPECT_TRUE(vmhstest::RunUntil(host.poll, [&] {
      return VmdbPollPlain_WatchCount(host.poll) <= host.baseWatches;
   }));
   EXPECT_EQ("done", Get(host.ctx, a + "status"));
   EXPECT_EQ("done", Get(host.ctx, b + "status"));
}

TEST_F(VMHSCmdTest, AreasShareOneCallbackAndUnknownOperationsAreLeftAlone)
{
   int before = VmdbDebug_CountCallbacks(host.db);
   ASSERT_EQ(VMDB_S_OK, VMHSCmd_RegisterHandler(reg, "whoami", vmhstest::WhoAmI, false, false));
   // The first operation of an area adds the callback and the second adds none; the count returns
   // to its old value only when the last operation is unregistered.
   EXPECT_EQ(before + 1, VmdbDebug_CountCallbacks(host.db));
   ASSERT_EQ(VMDB_S_OK, VMHSCmd_RegisterHandler(reg, "slow", SlowHandler, false, true));
   EXPECT_EQ(before + 1, VmdbDebug_CountCallbacks(host.db));
   EXPECT_EQ(VMDB_E_EXISTS, VMHSCmd_RegisterHandler(reg, "slow", SlowHandler, false, true));

   EXPECT_EQ(VMDB_S_OK, VMHSCmd_Unregister(reg, "slow"));
   std::string unknown = Issue("slow");
   /* A command that nobody serves keeps no status; the next one is served. */
   std::string served = Issue("whoami");
   ASSERT_TRUE(WaitFor(served, "error"));   // written here: no user sent it
   EXPECT_EQ("error -6 Invalid argument", Outcome(host.ctx, served));
   // This command was issued before the one just answered, so the empty status is not merely a
   // matter of looking too early.
   EXPECT_EQ("", Get(host.ctx, unknown + "status"));

   // Removing an operation that is no longer registered gives VMDB_S_FALSE, not an error code.
   EXPECT_EQ(VMDB_S_FALSE, VMHSCmd_Unregister(reg, "slow"));
   EXPECT_EQ(VMDB_S_OK, VMHSCmd_Unregister(reg, "whoami"));
   EXPECT_EQ(before, VmdbDebug_CountCallbacks(host.db));
}

TEST_F(VMHSCmdTest, FinishingWritersLeaveAFinalStatusAlone)
{
   const std::string vm = "/vm/#1/";
   const std::string req = vm + "ruk/execState/req/#1/";
   const std::string job = vm + "ruk/upgradeJob/#1/";
   // The outcome is the status, then the error id and text. VMDB_E_MESSAGE puts "errorText" in
   // place of a number, and VMDB_E_LAUNCH_PEER_FAILED drops the caller's text for a fixed message.
   const struct {
      VmdbResult result;
      const char *text;
      std::string outcome;
   } reqCases[] = {
      {0, nullptr, "done"},
      {VMDB_E_MESSAGE, "Cannot power on", "error errorText Cannot power on"},
      {VMDB_E_FAIL, "failed", "error -1 failed"},
      {VMDB_E_LAUNCH_PEER_FAILED, "ignored",
       "error -46 @&!*@*@(msg.vmhs.vmCannotStart)The virtual machine could not start. Make sure "
       PRODUCT_DISPLAY_NAME " is installed"},
   };
   for (const auto &c : reqCases) {
      // The status left by the previous case is final, and the writer would not replace it.
      ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(host.ctx, req.c_str()));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (req + "status").c_str(), "progress"));
      // The "new" node holds the request's path without its trailing slash. Finishing the request
      // must clear it, which is checked below.
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (vm + "ruk/execState/new").c_str(),
                                    req.substr(0, req.size() - 1).c_str()));
      auto outcome = [&] {
         std::string s = Get(host.ctx, req + "status");
         if (s == "error") {
            s += " " + Get(host.ctx, req + "status/error/id") + " " +
                 Get(host.ctx, req + "status/error/text");
         }
         // Cut to the expected length, so only the beginning is compared and the message may go on
         // after the product name.
         return s.substr(0, c.outcome.size());
      };
      EXPECT_EQ(VMDB_S_OK, VMHSSetReqStatus(host.ctx, req.c_str(), c.result, c.text));
      EXPECT_EQ(c.outcome, outcome()) << c.result;
      EXPECT_EQ("", Get(host.ctx, vm + "ruk/execState/new")) << c.result;
      /* Final now: a second answer changes nothing. */
      EXPECT_EQ(VMDB_S_OK, VMHSSetReqStatus(host.ctx, req.c_str(), VMDB_E_FAIL, "late"));
      EXPECT_EQ(c.outcome, outcome()) << c.result;
   }

   // Finishing a job also resets its "run" flag, and a later success does not turn the error into
   // "done".
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetBool(host.ctx, (job + "run").c_str(), true));
   EXPECT_EQ(VMDB_S_OK, VMHSSetJobStatus(host.ctx, job.c_str(), VMDB_E_FAIL, "no tools"));
   EXPECT_EQ("error", Get(host.ctx, job + "status"));
   EXPECT_EQ("0", Get(host.ctx, job + "run"));
   EXPECT_EQ(VMDB_S_OK, VMHSSetJobStatus(host.ctx, job.c_str(), 0, nullptr));
   EXPECT_EQ("error", Get(host.ctx, job + "status"));

   std::string cmd = Issue("slow");   // not registered: nobody answers it
   std::string op = cmd + "op/slow/";
   // The writer is given the path of the operation, but the result appears in the status of the
   // command above it.
   EXPECT_EQ(VMDB_S_OK, VMHSSetOpStatus(host.ctx, op.c_str(), VMDB_E_ACCESS, "refused"));
   EXPECT_EQ("error -37 refused", Outcome(host.ctx, cmd));
   EXPECT_EQ(VMDB_S_OK, VMHSSetOpResult(host.ctx, op.c_str(), 0));
   EXPECT_EQ("error -37 refused", Outcome(host.ctx, cmd));

   // The return values are easy to misread: VMDB_S_FALSE means not busy and 0 means busy.
   EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, vm.c_str()));
   EXPECT_EQ(VMDB_S_OK, VMHSSetBusy(host.ctx, vm.c_str(), op.c_str(), true));
   EXPECT_EQ(0, VMHSIsBusy(host.ctx, vm.c_str()));
   EXPECT_EQ(VMDB_S_OK, VMHSSetBusy(host.ctx, vm.c_str(), op.c_str(), false));
   EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, vm.c_str()));
}

}  // namespace
