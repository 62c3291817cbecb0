/*
 * A managed machine's snapshot and machine-file commands while no process
 * runs: taking, reverting and deleting with the tree published under the
 * machine's root, the recent list, screenshots, refusals and the
 * consolidation handed to a worker.
 */

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vmhsInt.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Args;
using vmhstest::Get;
using vmhstest::Host;
using vmhstest::RunUntil;

VmdbResult
NoLaunch(VMHSState *, const char *, const char *, uint32_t)
{
   return VMDB_E_LAUNCH_PEER_FAILED;
}

class VMHSSnapshotCmdTest : public vmhstest::HomeTest {
protected:
   Host host;
   std::string cfg;
   std::string root;

   void SetUp() override
   {
      HomeTest::SetUp();
      ASSERT_EQ(VMDB_S_OK,
                VMHS_Init(host.db, host.poll, NoLaunch, VMHS_SINGLE_USER, &host.hs));
      cfg = home / "a.ruk";
      std::ofstream(cfg) << vmhstest::kMachineCfg;
      char vmRoot[VMDB_PATH_SIZE];
      ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot));
      root = vmRoot;
   }

   std::string Run(const std::string &op, const Args &in, std::string *inst = nullptr)
   {
      return host.Run(root, op, in, inst);
   }

   std::string Take(const std::string &name, std::string *uid)
   {
      std::string inst;
      std::string out = Run("createSnapshot", {{"in/displayName", name}}, &inst);
      *uid = Get(host.ctx, inst + "op/createSnapshot/out/snapshotUID");
      return out;
   }

   std::string Tree(int index, const std::string &field)
   {
      char child[VMDB_PATH_SIZE];
      std::string array = root + "snapshot/tree/#";
      VmdbResult r = Vmdb_GetNextSibling(host.ctx, array.c_str(), child);
      for (int i = 0; r == VMDB_S_OK && i < index; i++) {
         r = Vmdb_GetNextSibling(host.ctx, child, child);
      }
      return r == VMDB_S_OK ? Get(host.ctx, "/" + std::string(child) + field) : "<none>";
   }
};

}  // namespace

/* Take, take again, revert to the first and delete the second: each step
 * is seen in the published tree, its references and its generation. */
TEST_F(VMHSSnapshotCmdTest, PoweredOffTakeRevertDeleteShowInTheTree)
{
   EXPECT_EQ("", Get(host.ctx, root + "snapshot/top"));
   EXPECT_EQ("", Get(host.ctx, root + "snapshot/current"));
   std::string gen0 = Get(host.ctx, root + "ruk/cfgState/val/generationNo");

   std::string first, second;
   ASSERT_EQ("done", Take("first", &first));
   ASSERT_EQ("done", Take("second", &second));
   EXPECT_NE("", first);
   EXPECT_NE(first, second);
   EXPECT_NE(gen0, Get(host.ctx, root + "ruk/cfgState/val/generationNo"));
   EXPECT_EQ("first", Tree(0, "displayName"));
   EXPECT_EQ("poweredOff", Tree(0, "type"));
   EXPECT_EQ(second, Tree(1, "snapshotUID"));
   /* References name elements: the second's parent is the first. */
   std::string top = Get(host.ctx, root + "snapshot/top");
   EXPECT_EQ(first, Get(host.ctx, top + "snapshotUID"));
   EXPECT_EQ(top, Get(host.ctx, Get(host.ctx, top + "firstChild") + "parent"));
   EXPECT_EQ(second,
             Get(host.ctx, Get(host.ctx, root + "snapshot/current") + "snapshotUID"));
   EXPECT_EQ("poweredOff", Get(host.ctx, root + "ruk/execState/val"));

   std::string inst;
   ASSERT_EQ("done", Run("revertToSnapshot", {{"in/snapshotUID", first}}, &inst));
   EXPECT_EQ("poweredOff", Get(host.ctx, inst + "op/revertToSnapshot/out/snapshotType"));
   EXPECT_EQ(first, Get(host.ctx, Get(host.ctx, root + "snapshot/current") + "snapshotUID"));

   ASSERT_EQ("done", Run("removeSnapshot", {{"in/list/#1/snapshotUID", second}}));
   EXPECT_EQ("<none>", Tree(1, "snapshotUID"));
   EXPECT_EQ("", Get(host.ctx, root + "vmhsBusy/#"));
}

/* Refusals and library errors end the command and leave no busy marker. */
TEST_F(VMHSSnapshotCmdTest, RefusalsAndErrors)
{
   struct Case {
      const char *op;
      Args in;
      std::string outcome;   // prefix of the outcome
   } cases[] = {
      {"removeSnapshot", {}, "error -6 "},
      {"revertToSnapshot", {{"in/snapshotUID", "4242"}}, "error -44 Error restoring snapshot: "},
      {"snapshotSetInfo", {{"in/snapshotUID", "4242"}, {"in/displayName", "x"}},
       "error -44 Error setting snapshot information: "},
      {"snapshotFork", {{"in/clones/#1/cfgFile", "/tmp/b.ruk"}},
       "error -44 You can only fork running virtual machines"},
      {"snapshotClone", {{"in/newCfgFilename", ""}}, "error -6 "},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.op);
      std::string out = Run(c.op, c.in);
      EXPECT_EQ(c.outcome, out.substr(0, c.outcome.size())) << out;
      EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, root.c_str()));
   }
}

/* A machine with an extended configuration file is not cloned, and a
 * machine older than the snapshot data has no missing files to report. */
TEST_F(VMHSSnapshotCmdTest, CloneAndCheckRefusedForWhatTheyCannotHandle)
{
   std::ofstream(home / "a.rukf") << "extended\n";
   EXPECT_EQ("error -44 The virtual machine has an extended configuration file, which cannot "
             "be cloned yet.",
             Run("snapshotClone", {{"in/newCfgFilename", home / "b/b.ruk"}}));
   EXPECT_FALSE(std::filesystem::exists(home / "b"));
   EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, root.c_str()));

   std::string old = home / "old.ruk";
   std::ofstream(old) << "config.version = \"7\"\nvirtualHW.version = \"4\"\n";
   char oldRoot[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, old.c_str(), 0, 0, oldRoot));
   std::string inst;
   EXPECT_EQ("done", host.Run(oldRoot, "checkMissingFiles", {{"in/disksRW", "1"}}, &inst));
   EXPECT_EQ("", Get(host.ctx, inst + "op/checkMissingFiles/out/filename"));
}

/* Another command's busy marker refuses a snapshot command and is left
 * alone. */
TEST_F(VMHSSnapshotCmdTest, ASecondCommandIsRefused)
{
   std::string other = root + "cmd/#77/op/snapshotClone";
   ASSERT_EQ(VMDB_S_OK, VMHSSetBusy(host.ctx, root.c_str(), other.c_str(), true));
   EXPECT_EQ("error -44 An operation is already in progress.",
             Run("createSnapshot", {{"in/displayName", "x"}}));
   EXPECT_EQ(0, VMHSIsBusy(host.ctx, root.c_str()));
   EXPECT_EQ("", Get(host.ctx, root + "snapshot/top"));
}

/* The recent list keeps only in-range positions, and publishes up to the
 * first empty one. */
TEST_F(VMHSSnapshotCmdTest, RecentListAndScreenshots)
{
   std::string a, b;
   ASSERT_EQ("done", Take("a", &a));
   ASSERT_EQ("done", Take("b", &b));
   ASSERT_EQ("done", Run("snapshotSetMRU", {{"in/maxItems", "4"},
                                            {"in/item/#1/index", "0"},
                                            {"in/item/#1/snapshotUID", b},
                                            {"in/item/#2/index", "4"},
                                            {"in/item/#2/snapshotUID", a},
                                            {"in/item/#3/index", "-1"},
                                            {"in/item/#3/snapshotUID", a}}));
   EXPECT_EQ("4", Get(host.ctx, root + "snapshot/mru/maxItems"));
   char child[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetNextSibling(host.ctx, (root + "snapshot/mru/item/#").c_str(),
                                            child));
   EXPECT_EQ(b, Get(host.ctx, "/" + std::string(child) + "snapshotUID"));
   EXPECT_NE(VMDB_S_OK, Vmdb_GetNextSibling(host.ctx, child, child));

   /* A machine that is not suspended has no screen image to give. */
   std::string inst;
   EXPECT_EQ("done", Run("getScreenshot", {{"in/type", "suspend"}}, &inst));
   EXPECT_EQ("", Get(host.ctx, inst + "op/getScreenshot/out/data"));
}

/* Consolidation of a machine that is off runs on a worker and comes back
 * through a configuration reload. */
TEST_F(VMHSSnapshotCmdTest, PoweredOffConsolidationThroughAWorker)
{
   std::string a;
   ASSERT_EQ("done", Take("a", &a));
   ASSERT_EQ("done", Run("snapshotConsolidate", {}));
   EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, root.c_str()));
   /* The chained command is gone with its outcome taken. */
   char child[VMDB_PATH_SIZE];
   int left = 0;
   for (VmdbResult r = Vmdb_GetNextSibling(host.ctx, (root + "cmd/##").c_str(), child);
        r == VMDB_S_OK; r = Vmdb_GetNextSibling(host.ctx, child, child)) {
      if (Get(host.ctx, "/" + std::string(child) + "op") == "poweredOffConsolidate") {
         left++;
      }
   }
   EXPECT_EQ(0, left);
}
