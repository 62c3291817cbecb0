/*
 * A managed machine's snapshot and machine-file commands while no process
 * runs: taking, reverting and deleting with the tree published under the
 * machine's root, the recent list, screenshots, refusals, the
 * consolidation handed to a worker (on real disks: its progress and its
 * cancel), the defragmentation of a disk with snapshot data, and the
 * texts of the library's errors.
 */

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vmdbCb.h"
#include "vmhsInt.h"
#include "vmhsSnapshot.h"
#include "vmhsSnapshotDisks.h"
#include "vmhsTestEnv.h"
#include "vmuserSecPolicy.h"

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

   virtual std::string MoreEntries() { return ""; }
   virtual uint32_t Flags() { return VMHS_SINGLE_USER; }

   void SetUp() override
   {
      HomeTest::SetUp();
      ASSERT_EQ(VMDB_S_OK,
                VMHS_Init(host.db, host.poll, NoLaunch, Flags(), &host.hs));
      cfg = home / "a.ruk";
      std::ofstream(cfg) << vmhstest::kMachineCfg << MoreEntries();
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

/* The same machine on a real sparse disk, "scsi0:0" = a.rkdk. */
class VMHSSnapshotDiskTest : public VMHSSnapshotCmdTest {
protected:
   vmhstest::DiskLibScope disklib;

   std::string MoreEntries() override { return vmhstest::DiskEntries("a.rkdk"); }

   void SetUp() override
   {
      ASSERT_TRUE(disklib.ok);
      disklib.PlainFiles();
      ASSERT_TRUE(vmhstest::MakeSparseDisk(home / "a.rkdk"));
      disklib.Restore();
      VMHSSnapshotCmdTest::SetUp();
      disklib.PlainFiles();
   }

   /* Two snapshots with the first deleted: a.rkdk, used by nobody, has
    * one child (the second's), so there is a run to merge. */
   void Unmerged()
   {
      std::string s1, s2;
      ASSERT_EQ("done", Take("s1", &s1));
      ASSERT_TRUE(vmhstest::WriteDiskSectors(home / "a-000001.rkdk", 0x11));
      ASSERT_EQ("done", Take("s2", &s2));
      ASSERT_EQ("done", Run("removeSnapshot", {{"in/list/#1/snapshotUID", s1}}));
      ASSERT_TRUE(std::filesystem::exists(home / "a-000001.rkdk"));
   }
};

/* Whether a progress figure was set below a command's status. */
void
NoteProgress(uintptr_t data, uintptr_t, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      std::string path = t->path != nullptr ? t->path : "";
      if (t->action == VMDB_ACTION_SET && path.find("percentDone") != std::string::npos) {
         *(bool *)data = true;
      }
   }
}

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

   /* Asked to, a deletion takes the snapshot's descendants along. */
   std::string third;
   ASSERT_EQ("done", Take("third", &third));
   ASSERT_EQ(first, Get(host.ctx, Get(host.ctx, Get(host.ctx, root + "snapshot/current") +
                                               "parent") +
                                     "snapshotUID"));
   ASSERT_EQ("done", Run("removeSnapshot",
                         {{"in/list/#1/snapshotUID", first}, {"in/removeChildren", "1"}}));
   EXPECT_EQ("<none>", Tree(0, "snapshotUID"));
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

/* A host serving many users under the per-user policy, with a session of
 * alice's.  Commands are this process's own, carrying their session in
 * "user" as the host services' own steps do. */
class VMHSSnapshotMultiUserTest : public VMHSSnapshotCmdTest {
protected:
   VmdbSecPolicy *sp = nullptr;
   std::string alice;

   uint32_t Flags() override { return 0; }

   void SetUp() override
   {
      VMHSSnapshotCmdTest::SetUp();
      sp = VmuSP_Create(host.db, nullptr, nullptr);
      ASSERT_NE(nullptr, sp);
      sp->ops->AddRef(sp);   // ours, beside the database's
      VmuSP_SetHostId(sp, host.Root().c_str());
      VmdbDb_SetSecPolicy(host.db, sp);
      int32_t session = VmuSP_CreateSession(sp, "alice", true);
      ASSERT_GE(session, 0);
      alice = std::to_string(session);
   }

   void TearDown() override
   {
      if (sp != nullptr) {
         VmdbDb_ClearSecPolicy(host.db);
         sp->ops->Release(sp);
      }
      VMHSSnapshotCmdTest::TearDown();
   }

   std::string RunAs(const std::string &user, const std::string &op)
   {
      std::string inst = vmhstest::IssueCmd(host.ctx, root, op, {}, {{"user", user}});
      if (inst.empty()) {
         return "<not issued>";
      }
      RunUntil(host.poll, [&] {
         std::string s = Get(host.ctx, inst + "status");
         return s == "done" || s == "error";
      });
      return vmhstest::Outcome(host.ctx, inst);
   }
};

/* Every "user" written below the machine's commands, in order. */
void
NoteUsers(uintptr_t data, uintptr_t, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      std::string path = t->path != nullptr ? t->path : "";
      if (t->action == VMDB_ACTION_SET && path.size() > 6 &&
          path.compare(path.size() - 6, 6, "/user/") == 0) {
         ((std::vector<std::string> *)data)->push_back(t->value != nullptr ? t->value : "");
      }
   }
}

/* Consolidation of a machine that is off chains a worker command and a
 * reload through the machine's own commands: each runs for the session
 * that asked, and a request for nobody is refused before anything runs. */
TEST_F(VMHSSnapshotMultiUserTest, ChainedStepsRunForTheRequester)
{
   std::vector<std::string> users;
   VmdbCtx *watch = nullptr;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(host.db, &watch));
   Vmdb_SetCtxParam(watch, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)NoteUsers);
   Vmdb_SetCtxParam(watch, VMDB_P_CALLBACK_CTX, (uintptr_t)&users);
   Vmdb_PollRegister(watch, host.poll);
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(watch, (root + "cmd/").c_str(),
                                              VMDB_CB_CHANGES | VMDB_CB_RECURSIVE, 0));
   EXPECT_EQ("done", RunAs(alice, "snapshotConsolidate"));
   /* The request's own, then the worker's and the reload's. */
   EXPECT_EQ(std::vector<std::string>({alice, alice, alice}), users);

   const struct {
      const char *name;
      std::string user;
      const char *outcome;
   } refused[] = {
      {"no user", "", "error -6 "},
      {"a session nobody holds", "999", "error -37 "},
      {"a user's name, not a session", "alice", "error -37 "},
   };
   for (const auto &c : refused) {
      users.clear();
      std::string outcome = RunAs(c.user, "snapshotConsolidate");
      EXPECT_EQ(c.outcome, outcome.substr(0, strlen(c.outcome))) << c.name << ": " << outcome;
      EXPECT_LE(users.size(), 1u) << c.name;   // nothing chained
   }
   Vmdb_PollUnregister(watch);
   Vmdb_FreeCtx(watch);
}

/* The library's errors as clients read them: sizes in the no-space text,
 * a cancellation without a message, the prefix joined to the text. */
TEST(VMHSSnapshotErrorText, SizesAndMessages)
{
   const struct {
      int64_t bytes;
      const char *text;
   } sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},          {65536, "64 KB"},
      {1 << 20, "1.00 MB"}, {10ll << 20, "10.0 MB"},   {100ll << 20, "100 MB"},
      {5ll << 30, "5.00 GB"}, {15ll << 30, "15.0 GB"}, {100ll << 30, "100 GB"},
   };
   for (const auto &c : sizes) {
      char *text = VMHSSnapshotFormatSize(c.bytes);
      EXPECT_STREQ(c.text, text) << c.bytes;
      free(text);
   }

   const char kPrefix[] = "@&!*@*@(msg.test.prefix)Cannot do it: ";
   const struct {
      const char *name;
      SnapshotError err;
      VmdbResult res;
      const char *msg;   // nullptr: none
   } errors[] = {
      {"success", Snapshot_MakeError(SNAPSHOT_ERR_SUCCESS, 0), VMDB_S_OK, nullptr},
      {"cancelled disk", Snapshot_MakeError(SNAPSHOT_ERR_DISKLIB, DISKLIBERR_CANCELLED | 0x700),
       VMDB_E_CANCELLED, nullptr},
      /* 16 units of 64 KiB missing, counted in the code's upper bits. */
      {"no space", Snapshot_MakeError(SNAPSHOT_ERR_DISKLIB, DISKLIBERR_NOSPACE | (16u << 8)),
       VMDB_E_MESSAGE,
       "Cannot do it: There is not enough space on the file system for the selected "
       "operation, free 1.00 MB on the file system and try again."},
      /* 2^24 - 1 units: the product needs 64 bits. */
      {"no space, large", Snapshot_MakeError(SNAPSHOT_ERR_DISKLIB, DISKLIBERR_NOSPACE | 0xFFFFFF00u),
       VMDB_E_MESSAGE,
       "Cannot do it: There is not enough space on the file system for the selected "
       "operation, free 1024 GB on the file system and try again."},
      {"no space, unknown amount", Snapshot_MakeError(SNAPSHOT_ERR_DISKLIB, DISKLIBERR_NOSPACE),
       VMDB_E_MESSAGE,
       "Cannot do it: There is not enough space on the file system for the selected "
       "operation."},
      {"not found", Snapshot_MakeError(SNAPSHOT_ERR_NOTFOUND, 0), VMDB_E_MESSAGE,
       "Cannot do it: A needed file was not found."},
   };
   for (const auto &c : errors) {
      char *msg = nullptr;
      EXPECT_EQ(c.res, VMHSSnapshotErrorMsg(c.err, kPrefix, &msg)) << c.name;
      EXPECT_EQ(std::string(c.msg != nullptr ? c.msg : "<none>"),
                std::string(msg != nullptr ? msg : "<none>"))
         << c.name;
      free(msg);
   }
}

/* A consolidation of a machine that is off runs on a worker: cancelled by
 * its requester before it starts, it ends -48 with the disks as they
 * were; let run, its progress reaches the requester's command and the
 * run is merged into its top disk. */
TEST_F(VMHSSnapshotDiskTest, PoweredOffConsolidationReportsProgressAndHonoursACancel)
{
   Unmerged();
   std::string inst = vmhstest::IssueCmd(host.ctx, root, "snapshotConsolidate", {});
   ASSERT_FALSE(inst.empty());
   /* The loop has not run yet: the handler finds both. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetBool(host.ctx, (inst + "cancel").c_str(), true));
   ASSERT_TRUE(RunUntil(host.poll, [&] {
      std::string s = Get(host.ctx, inst + "status");
      return s == "done" || s == "error";
   }));
   std::string outcome = vmhstest::Outcome(host.ctx, inst);
   EXPECT_EQ(0u, outcome.rfind("error -48 ", 0)) << outcome;
   EXPECT_EQ("1", Get(host.ctx, inst + "allowCancel"));
   EXPECT_TRUE(std::filesystem::exists(home / "a-000001.rkdk"));
   EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, root.c_str()));

   std::string gen = Get(host.ctx, root + "ruk/cfgState/val/generationNo");
   inst = vmhstest::IssueCmd(host.ctx, root, "snapshotConsolidate", {});
   ASSERT_FALSE(inst.empty());
   bool progress = false;
   VmdbCtx *watch = nullptr;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(host.db, &watch));
   Vmdb_SetCtxParam(watch, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)NoteProgress);
   Vmdb_SetCtxParam(watch, VMDB_P_CALLBACK_CTX, (uintptr_t)&progress);
   Vmdb_PollRegister(watch, host.poll);
   Vmdb_RegisterCallback(watch, (inst + "status/").c_str(), VMDB_CB_CHANGES | VMDB_CB_RECURSIVE,
                         0);
   ASSERT_TRUE(RunUntil(host.poll, [&] {
      std::string s = Get(host.ctx, inst + "status");
      return s == "done" || s == "error";
   }));
   Vmdb_PollUnregister(watch);
   Vmdb_FreeCtx(watch);
   EXPECT_EQ("done", vmhstest::Outcome(host.ctx, inst));
   EXPECT_TRUE(progress);
   EXPECT_FALSE(std::filesystem::exists(home / "a-000001.rkdk"));
   EXPECT_NE(gen, Get(host.ctx, root + "ruk/cfgState/val/generationNo"));
   EXPECT_EQ("s2", Tree(0, "displayName"));
   EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, root.c_str()));
}

/* The disk command's defragmentation of a machine with snapshot data is
 * done through the machine's chain; an older machine's goes the disk
 * command's own way, which wants the disk's file. */
TEST_F(VMHSSnapshotDiskTest, DefragmentationThroughTheMachine)
{
   std::string old = home / "old.ruk";
   std::ofstream(old) << "config.version = \"7\"\nvirtualHW.version = \"4\"\n";
   char oldRoot[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, old.c_str(), 0, 0, oldRoot));
   const std::string area = host.Root() + "util/disk/";
   const std::string execState = root + "ruk/execState/val";
   const struct {
      const char *name;
      Args in;
      const char *execState;
      std::string outcome;   // prefix of the outcome
   } cases[] = {
      {"chain", {{"in/vmPath", root}, {"in/node", "scsi0:0"}}, "poweredOff", "done"},
      {"no node", {{"in/vmPath", root}}, "poweredOff", "error -6 Invalid argument"},
      {"negative threshold", {{"in/vmPath", root}, {"in/node", "scsi0:0"}, {"in/threshold", "-1"}},
       "poweredOff", "error -6 Invalid argument"},
      {"unknown node", {{"in/vmPath", root}, {"in/node", "ide1:1"}}, "poweredOff",
       "error -44 Defragmentation failed: A needed file was not found."},
      {"running", {{"in/vmPath", root}, {"in/node", "scsi0:0"}}, "poweredOn", "error -43 "},
      {"older machine", {{"in/vmPath", oldRoot}, {"in/node", "scsi0:0"}}, "poweredOff",
       "error -6 Invalid argument"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, execState.c_str(), c.execState));
      std::string inst;
      std::string out = host.Run(area, "defragmentDisk", c.in, &inst);
      EXPECT_EQ(c.outcome, out.substr(0, c.outcome.size())) << out;
      if (c.outcome == "done") {
         EXPECT_EQ("1", Get(host.ctx, inst + "allowCancel"));
      }
   }
}
