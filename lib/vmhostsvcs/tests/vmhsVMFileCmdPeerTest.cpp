/*
 * The machine-file commands sent by a peer over a pipe: the host services
 * manage the machines in a publishing process of their own, the test
 * mounts the machine tree and writes its commands there, and reads back
 * what they answered and what they changed: a suspended machine's
 * screen; of a machine that is off, a missing disk found and supplied,
 * the recent list and a linked clone.
 */

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checkpointdumper.h"
#include "snapshot.h"
#include "vmdbCnx.h"
#include "vmdbPubProcess.h"
#include "vmdbSchemaDecl.h"
#include "vmhsSnapshotDisks.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Args;
using vmhstest::Get;

const char kMount[] = "/mnt/vm/";
const char kScreen[] = "a screen of alice's machine";

/* A suspended state holding only the screen image, as the machine's
 * process keeps it. */
bool
WriteSuspendedScreen(const std::string &path)
{
   Dumper *d = Dumper_Allocate();
   bool ok = d != nullptr && Dumper_BeginSave(d, 1, path.c_str(), false, 0, nullptr) &&
             Dumper_BeginSaveGroup(d, "MKSRUK") &&
             Dumper_BeginWriteBlock(d, "imageData", -1, -1, sizeof kScreen - 1, 0) &&
             Dumper_WriteBlock(d, kScreen, sizeof kScreen - 1) == sizeof kScreen - 1 &&
             Dumper_EndWriteBlock(d) && Dumper_EndSaveGroup(d) && Dumper_EndSave(d, 1);
   if (d != nullptr) {
      Dumper_Free(d);
   }
   return ok;
}

class VMHSVMFileCmdPeerTest : public vmhstest::HomeTest {
protected:
   vmhstest::DiskLibScope disklib;
   pubproc::Publisher pub;
   pubproc::Subscriber sub;
   std::string cfg;         // the machine that is off
   std::string vm;          // its element below the mount
   std::string suspended;   // the element of the suspended one
   uint32_t uid = 0;

   /*
    * "a.ruk", off, on a.rkdk with one snapshot and its current disk moved
    * away, and "s.ruk", suspended with a screen image; the host services
    * manage both in the publisher and the test mounts "/vm/".
    */
   void SetUp() override
   {
      HomeTest::SetUp();
      ASSERT_TRUE(disklib.ok);
      disklib.PlainFiles();
      cfg = home / "a.ruk";
      std::ofstream(cfg) << vmhstest::kMachineCfg << vmhstest::DiskEntries("a.rkdk");
      ASSERT_TRUE(vmhstest::MakeSparseDisk(home / "a.rkdk"));
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s1", "", &uid).type);
      std::filesystem::create_directory(home / "moved");
      std::filesystem::rename(home / "a-000001.rkdk", home / "moved/a-000001.rkdk");
      const std::string sCfg = home / "s.ruk";
      std::ofstream(sCfg) << vmhstest::kMachineCfg;
      ASSERT_TRUE(WriteSuspendedScreen(home / "s.rkss"));
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS,
                Snapshot_SetVMState(sCfg.c_str(), (home / "s.rkss").c_str(), false).type);
      /* The publisher reads the disk settings afresh. */
      disklib.Restore();

      std::string dir = home.path;
      std::vector<std::string> files = {cfg, sCfg};
      pubproc::Options opts;
      opts.subject = "alice";
      int fd = pub.Start(
         [dir, files](VmdbDb *db, VmdbCtx *, VmdbPoll *poll) {
            setenv("HOME", dir.c_str(), 1);
            VMHSState *hs = nullptr;
            char root[VMDB_PATH_SIZE];
            if (VMHS_Init(db, poll, nullptr, VMHS_SINGLE_USER, &hs) < 0) {
               return false;
            }
            DiskLib_Options()->bufferedAioMgr = "Simple";
            DiskLib_Options()->unbufferedAioMgr = "Simple";
            for (const auto &f : files) {
               if (VMHS_ManageVM(hs, f.c_str(), 0, 0, root) < 0) {
                  return false;
               }
            }
            return true;
         },
         opts);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sub.Init());
      ASSERT_GE(VmdbSchema_DeclareNode(sub.db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, nullptr), 0);
      ASSERT_EQ(VMDB_S_OK, sub.Connect(fd));
      ASSERT_EQ(VMDB_S_OK,
                VmdbMnt_Mount(sub.ctx, sub.node.c_str(), "/vm/", kMount, pubproc::kWaitMs));
      for (std::string e : vmhstest::Elements(sub.ctx, kMount)) {
         e = e[0] == '/' ? e : "/" + e;
         (Get(sub.ctx, e + "cfgPath") == cfg ? vm : suspended) = e;
      }
      ASSERT_FALSE(vm.empty());
      ASSERT_FALSE(suspended.empty());
      ASSERT_EQ("poweredOff", Get(sub.ctx, vm + "ruk/execState/val"));
      ASSERT_EQ("suspended", Get(sub.ctx, suspended + "ruk/execState/val"));
   }

   std::string Run(const std::string &op, const Args &in, std::string *inst = nullptr)
   {
      return vmhstest::RunCmd(sub.ctx, sub.poll, vm, op, in, inst);
   }

   std::string Out(const std::string &inst, const std::string &op, const std::string &name)
   {
      return Get(sub.ctx, inst + "op/" + op + "/out/" + name);
   }
};

}  // namespace

TEST_F(VMHSVMFileCmdPeerTest, ScreenshotMissingFilesRecentListAndClone)
{
   std::string inst;
   const std::string id = std::to_string(uid);

   ASSERT_EQ("done", vmhstest::RunCmd(sub.ctx, sub.poll, suspended, "getScreenshot",
                                      {{"in/type", "suspend"}}, &inst));
   char image[64] = "";
   size_t size = sizeof image;
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetBinary(sub.ctx, (inst + "op/getScreenshot/out/data").c_str(),
                                       image, &size));
   EXPECT_EQ(kScreen, std::string(image, size));

   /* The moved disk is reported, supplied, and then no longer missing. */
   ASSERT_EQ("done", Run("checkMissingFiles", {{"in/disksRW", "1"}}, &inst));
   EXPECT_EQ("disk", Out(inst, "checkMissingFiles", "fileType"));
   const std::string missing = Out(inst, "checkMissingFiles", "filename");
   EXPECT_EQ("a-000001.rkdk", std::filesystem::path(missing).filename().string());
   EXPECT_EQ("done", Run("supplyMissingFile", {{"in/filename", missing},
                                               {"in/fileType", "disk"},
                                               {"in/newFilename", home / "moved/a-000001.rkdk"}}));
   ASSERT_EQ("done", Run("checkMissingFiles", {{"in/disksRW", "1"}}, &inst));
   EXPECT_EQ("", Out(inst, "checkMissingFiles", "filename"));

   ASSERT_EQ("done", Run("snapshotSetMRU", {{"in/maxItems", "3"},
                                            {"in/item/#1/index", "0"},
                                            {"in/item/#1/snapshotUID", id}}));
   EXPECT_EQ("3", Get(sub.ctx, vm + "snapshot/mru/maxItems"));
   std::vector<std::string> items = vmhstest::Elements(sub.ctx, vm + "snapshot/mru/item/");
   ASSERT_EQ(1u, items.size());
   EXPECT_EQ(id, Get(sub.ctx, items[0] + "snapshotUID"));

   /* A linked clone of the snapshot, in a folder made for it: the source's
    * tree names it, and its file is a machine of its own. */
   const std::string clone = home / "clone/c.ruk";
   ASSERT_EQ("done", Run("snapshotClone", {{"in/newCfgFilename", clone},
                                           {"in/newDisplayname", "copy of a"},
                                           {"in/snapshotUID", id},
                                           {"in/linked", "1"}}));
   std::vector<std::string> tree = vmhstest::Elements(sub.ctx, vm + "snapshot/tree/");
   ASSERT_EQ(1u, tree.size());
   std::vector<std::string> clones = vmhstest::Elements(sub.ctx, tree[0] + "clones/");
   ASSERT_EQ(1u, clones.size());
   EXPECT_EQ(clone, Get(sub.ctx, clones[0] + "cfgFile"));
   std::ifstream in(clone);
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_NE(std::string::npos, text.find("displayName = \"copy of a\"")) << text;
   EXPECT_TRUE(vmhstest::Elements(sub.ctx, vm + "vmhsBusy/").empty());
}
