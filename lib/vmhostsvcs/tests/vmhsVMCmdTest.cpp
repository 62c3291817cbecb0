/*
 * A managed machine's commands: power commands refused by state, requests a
 * detached machine does not launch for, configuration changes applied to
 * the file by generation, and paths taken from commands and requests that
 * lie outside the machine's own areas.
 */

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fileBytes.h"
#include "vmhsInt.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Args;
using vmhstest::Get;
using vmhstest::Host;
using vmhstest::RunUntil;

using vmhstest::kMachineCfg;

int gLaunches;
VmdbResult gLaunchResult;

VmdbResult
CountingLaunch(VMHSState *state, const char *, const char *, uint32_t)
{
   gLaunches++;
   if (gLaunchResult == VMDB_E_MESSAGE) {
      VMHSSetLastError(state, "%s", "no room for alice's machine");
   }
   return gLaunchResult;
}

class VMHSVMCmdTest : public vmhstest::HomeTest {
protected:
   Host host;
   std::string cfg;
   std::string root;

   void SetUp() override
   {
      HomeTest::SetUp();
      gLaunches = 0;
      gLaunchResult = VMDB_E_LAUNCH_PEER_FAILED;
      ASSERT_EQ(VMDB_S_OK, VMHS_Init(host.db, host.poll, CountingLaunch, VMHS_SINGLE_USER,
                                     &host.hs));
      cfg = home / "a.ruk";
      std::ofstream(cfg) << kMachineCfg;
      char vmRoot[VMDB_PATH_SIZE];
      ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot));
      root = vmRoot;
   }

   std::string Run(const std::string &op, const Args &in, std::string *inst = nullptr)
   {
      return host.Run(root, op, in, inst);
   }

   /* A request element of `state` with `values`, made pending ("new"). */
   std::string Submit(const std::string &state, const Args &values)
   {
      char rel[VMDB_PATH_SIZE];
      Vmdb_SetCurrentPath(host.ctx, "/");
      EXPECT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(host.ctx));
      EXPECT_EQ(VMDB_S_OK,
                Vmdb_NewArrayIndex(host.ctx, (root + "ruk/" + state + "/req/#").c_str(), rel));
      std::string req = "/" + std::string(rel);
      for (const auto &v : values) {
         EXPECT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (req + v.first).c_str(), v.second.c_str()));
      }
      EXPECT_EQ(VMDB_S_OK,
                Vmdb_Set(host.ctx, (root + "ruk/" + state + "/new").c_str(), req.c_str()));
      EXPECT_EQ(VMDB_S_OK, Vmdb_EndTransaction(host.ctx, true));
      return req;
   }

   /* A bare command element of the machine, as a requester makes it. */
   std::string NewCmdElement(const std::string &area)
   {
      char rel[VMDB_PATH_SIZE];
      Vmdb_SetCurrentPath(host.ctx, "/");
      EXPECT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(host.ctx, (area + "cmd/##").c_str(), rel));
      return "/" + std::string(rel);
   }
};

}  // namespace

/* Refusals by state name their reason and leave nothing submitted. */
TEST_F(VMHSVMCmdTest, PowerCommandsRefusedByState)
{
   struct Case {
      const char *execState;
      bool pending;
      const char *op;
      std::string want;
   } cases[] = {
      {"poweredOn", false, "powerOn", "error -43 The virtual machine is already powered on"},
      {"poweredOn", false, "resume", "error -43 The virtual machine is already powered on"},
      {"poweredOff", false, "powerOff", "error -43 The virtual machine is not powered on"},
      {"suspended", false, "powerOff", "error -43 The virtual machine is not powered on"},
      {"poweredOff", false, "reset", "error -43 The virtual machine is not powered on"},
      {"poweredOff", true, "powerOn", "error -43 A power operation is already in progress"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.op) + " while " + c.execState);
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (root + "ruk/execState/val").c_str(), c.execState));
      std::string held;
      if (c.pending) {
         held = Submit("execState", {{"val", "poweredOn"}, {"param/lockOut", "1"}});
      }
      EXPECT_EQ(c.want, Run(c.op, {}));
      EXPECT_EQ(c.pending ? held : "", Get(host.ctx, root + "ruk/execState/new"));
      EXPECT_EQ(c.pending ? 1u : 0u,
                vmhstest::Elements(host.ctx, root + "ruk/execState/req/").size());
      EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, root.c_str()));
      Vmdb_Unset(host.ctx, (root + "ruk/execState").c_str());
   }
   EXPECT_EQ(0, gLaunches);
}

/* A detached machine launches only for a power-on that is not locked out;
 * a failed launch ends the command with its code and the machine stays
 * detached with nothing busy. */
TEST_F(VMHSVMCmdTest, DetachedMachineLaunchesOnlyForAPowerOn)
{
   std::string locked = Submit("execState", {{"val", "poweredOn"}, {"param/lockOut", "1"}});
   VmdbPollPlain_RunOnce(host.poll, 100);   // delivers that change on its own
   Vmdb_Unset(host.ctx, (root + "ruk/execState/new").c_str());
   std::string off = Submit("execState", {{"val", "poweredOff"}});
   EXPECT_TRUE(RunUntil(host.poll, [&] { return Get(host.ctx, off + "status") == "error"; }));
   EXPECT_EQ("-6", Get(host.ctx, off + "status/error/id"));
   EXPECT_EQ(0, gLaunches);
   EXPECT_EQ("", Get(host.ctx, locked + "status"));

   Vmdb_Unset(host.ctx, (root + "ruk/execState").c_str());
   struct Case {
      VmdbResult launch;
      std::string text;
   } cases[] = {
      {VMDB_E_LAUNCH_PEER_FAILED, ""},
      {VMDB_E_MESSAGE, "no room for alice's machine"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.launch);
      gLaunchResult = c.launch;
      std::string inst;
      std::string outcome = Run("powerOn", {{"in/softOption", "soft"}}, &inst);
      EXPECT_EQ(0u, outcome.rfind("error " + std::to_string(c.launch), 0)) << outcome;
      EXPECT_NE(std::string::npos, outcome.find(c.text)) << outcome;
      EXPECT_TRUE(RunUntil(host.poll, [&] {
         return VMHSIsBusy(host.ctx, root.c_str()) == VMDB_S_FALSE &&
                vmhstest::Elements(host.ctx, root + "ruk/execState/req/").empty();
      }));
      EXPECT_EQ("", Get(host.ctx, root + "ruk/execState/new"));
      EXPECT_EQ("stopped", Get(host.ctx, root + "status"));
   }
   EXPECT_EQ(2, gLaunches);
}

/* A detached change is written when its generation is the current one or
 * 0xFFFFFFFF, and raises the generation by one; a stale one fails with -20
 * and the file keeps every byte. */
TEST_F(VMHSVMCmdTest, DetachedChangesAreCheckedByGeneration)
{
   const std::string gen = root + "ruk/cfgState/val/generationNo";
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, gen.c_str(), "7"));
   struct Case {
      const char *generation;
      const char *name;
      std::string want;
      const char *genAfter;
   } cases[] = {
      {"6", "stale", "error -20 Stale data", "7"},
      {"7", "current", "done", "8"},
      {"4294967295", "unchecked", "done", "9"},
      {"8", "stale again", "error -20 Stale data", "9"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.generation);
      std::vector<uint8_t> before = ReadFileBytes(cfg);
      EXPECT_EQ(c.want, Run("setCfgState", {{"in/val/generationNo", c.generation},
                                            {"in/val/name", c.name}}));
      EXPECT_TRUE(RunUntil(host.poll, [&] { return Get(host.ctx, gen) == c.genAfter; }))
         << Get(host.ctx, gen);
      EXPECT_EQ("", Get(host.ctx, root + "ruk/cfgState/new"));
      std::vector<uint8_t> after = ReadFileBytes(cfg);
      std::string text(after.begin(), after.end());
      if (c.want == "done") {
         EXPECT_NE(std::string::npos, text.find(std::string("displayName = \"") + c.name + "\""))
            << text;
         EXPECT_EQ(c.name, Get(host.ctx, root + "ruk/cfgState/val/name"));
      } else {
         EXPECT_EQ(before, after);
      }
   }
   /* A rebuild keeps the generation. */
   std::string inst;
   EXPECT_EQ("done", Run("reloadCfgState", {}, &inst));
   EXPECT_EQ("9", Get(host.ctx, gen));
}

/* Paths that a command or a request names are followed only inside this
 * machine's own command and message areas. */
TEST_F(VMHSVMCmdTest, PathsOutsideTheMachineAreRefused)
{
   char other[VMDB_PATH_SIZE];
   const std::string otherCfg = home / "b.ruk";
   std::ofstream(otherCfg) << kMachineCfg;
   ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, otherCfg.c_str(), 0, 0, other));
   const std::string foreignCmd = NewCmdElement(other);
   const std::string hostCmd = NewCmdElement(host.Root() + "util/file/");
   const std::string ownCmd = NewCmdElement(root);
   const std::string ownMsg = root + "msg/event/#1/";
   const std::string otherMsg = std::string(other) + "msg/event/#1/";
   for (const std::string &m : {ownMsg, otherMsg}) {
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (m + "text").c_str(), "Continue?"));
   }

   struct Case {
      const char *op;
      Args in;
      std::string want;
      std::string untouched;   // a status or answer that must stay empty
      std::string written;     // and one that must be written
   } cases[] = {
      {"answerMsg", {{"in/msgPath", otherMsg}, {"in/choice", "1"}}, "error -6 Invalid argument",
       otherMsg + "input/choice", ""},
      {"answerMsg", {{"in/msgPath", ownMsg + "../../../../" + std::string(other).substr(1) + "msg/event/#1/"},
                     {"in/choice", "1"}},
       "error -6 Invalid argument", otherMsg + "input/choice", ""},
      {"answerMsg", {{"in/msgPath", "msg/event/#1/"}, {"in/choice", "1"}},
       "error -6 Invalid argument", ownMsg + "input/choice", ""},
      {"answerMsg", {{"in/msgPath", ownMsg}, {"in/choice", "1"}}, "done", "",
       ownMsg + "input/choice"},
      {"reloadCfgState", {{"in/cmd", foreignCmd + "op/powerOn/"}, {"in/cmdRet", "-5"}},
       "error -6 Invalid argument", foreignCmd + "status", ""},
      {"reloadCfgState", {{"in/cmd", hostCmd + "op/ls/"}, {"in/cmdRet", "-5"}},
       "error -6 Invalid argument", hostCmd + "status", ""},
      {"reloadCfgState",
       {{"in/cmd", ownCmd + "op/createSnapshot/"}, {"in/cmdRet", "-5"},
        {"in/cmdErrText", "no space for the snapshot"}},
       "done", "", ownCmd + "status/error/errMsg"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.op) + " " + c.in[0].second);
      EXPECT_EQ(c.want, Run(c.op, c.in));
      if (!c.untouched.empty()) {
         EXPECT_EQ("", Get(host.ctx, c.untouched));
      }
      if (!c.written.empty()) {
         EXPECT_NE("", Get(host.ctx, c.written));
      }
   }
   EXPECT_EQ("no space for the snapshot", Get(host.ctx, ownCmd + "status/error/errMsg"));
   EXPECT_EQ("-5", Get(host.ctx, ownCmd + "status/error/errCode"));

   /* A finished request whose command path lies elsewhere ends nothing. */
   const std::string req = Submit("rawCfgState", {{"param/cmdPath", foreignCmd}});
   EXPECT_TRUE(RunUntil(host.poll, [&] {
      return vmhstest::Elements(host.ctx, root + "ruk/rawCfgState/req/").empty();
   }));
   EXPECT_EQ("", Get(host.ctx, foreignCmd + "status"));
}

/* Jobs and migrations that would need a process: an upgrade job asked to
 * run on a detached machine launches it and learns the launch's failure; a
 * migration other than an incoming one starts nothing. */
TEST_F(VMHSVMCmdTest, DetachedJobsAndMigrationsWithoutAProcess)
{
   Vmdb_SetCurrentPath(host.ctx, "/");
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(host.ctx));
   for (const char *job : {"#1/", "#2/"}) {
      ASSERT_EQ(VMDB_S_OK,
                Vmdb_SetBool(host.ctx, (root + "ruk/upgradeJob/" + job + "run").c_str(), true));
   }
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(host.ctx, true));
   EXPECT_TRUE(RunUntil(host.poll, [&] {
      return Get(host.ctx, root + "ruk/upgradeJob/#1/status") == "error" &&
             Get(host.ctx, root + "ruk/upgradeJob/#2/status") == "error";
   }));
   EXPECT_EQ("-46", Get(host.ctx, root + "ruk/upgradeJob/#1/status/error/id"));
   EXPECT_EQ("-46", Get(host.ctx, root + "ruk/upgradeJob/#2/status/error/id"));
   EXPECT_EQ(2, gLaunches);

   const std::string mig = NewCmdElement(root + "ruk/migrateState/");
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (mig + "op").c_str(), "to"));
   EXPECT_TRUE(RunUntil(host.poll, [&] { return Get(host.ctx, mig + "status") == "error"; }));
   EXPECT_EQ("Virtual machine must be running in order to be migrated.",
             Get(host.ctx, mig + "status/error/errMsg"));
   EXPECT_EQ(2, gLaunches);
   EXPECT_EQ(VMHS_VM_DETACHED, VMHSFindVM(host.hs, root.c_str())->attachState);
}
