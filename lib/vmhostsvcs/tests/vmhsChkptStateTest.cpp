/*
 * vmhsChkptStateTest.cpp --
 *
 *    The single checkpoint of a legacy machine served while it is
 *    detached: "ruk/chkptState" requests take and delete it on a real disk
 *    made with the disk library, a revert of a checkpoint taken while the
 *    machine ran powers it on through the simulated machine process over
 *    its real pipe, and the requests that cannot be served end in errors
 *    that change nothing.
 */

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibMaintain.h"
#include "panic.h"
#include "preference.h"
#include "vmdbCb.h"
#include "vmhsChkptState.h"
#include "vmhsInt.h"
#include "vmhsSnapshotDisks.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Get;
using vmhstest::Host;
using vmhstest::RunUntil;

/* A machine of version 6 with one disk. */
const char kLegacyCfg[] = "config.version = \"6\"\nvirtualHW.version = \"3\"\n"
                          "displayName = \"alice's old machine\"\nmemsize = \"128\"\n"
                          "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.rkdk\"\n";

/* What clients could see each time the host pumped its loop. */
std::vector<std::string> gPumped;
VmdbCtx *gPumpCtx;
std::string gPumpRoot;

void
Pump()
{
   std::string req = Get(gPumpCtx, gPumpRoot + "status/busy/op");
   gPumped.push_back(Get(gPumpCtx, gPumpRoot + "status") + " " +
                     Get(gPumpCtx, gPumpRoot + "status/busy/text") + " " +
                     Get(gPumpCtx, req + "status") + " " +
                     Get(gPumpCtx, gPumpRoot + "status/busy/progress"));
}

class ChkptState : public vmhstest::HomeTest {
protected:
   Host host;
   std::string cfg;
   std::string disk;
   char vmRoot[VMDB_PATH_SIZE] = "";
   VMHSVM *vm = nullptr;
   const char *buffered = nullptr;
   const char *unbuffered = nullptr;

   void SetUp() override
   {
      HomeTest::SetUp();
      if (CommonState_Get() == nullptr) {
         CommonState_Init();
      }
      Preference_IDontWantPoll();
      Preference_Init();
      ASSERT_TRUE(DiskLib_Init());
      setenv("TAMRIC_RUK_FULLPATH", VMHS_RUK_STANDIN, 1);
      unsetenv("TAMRIC_RUK_STANDIN_SWITCHES");
      ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
      /* Plain files, through the simple I/O manager (the host's set-up
       * reads the options first). */
      buffered = DiskLib_Options()->bufferedAioMgr;
      unbuffered = DiskLib_Options()->unbufferedAioMgr;
      DiskLib_Options()->bufferedAioMgr = "Simple";
      DiskLib_Options()->unbufferedAioMgr = "Simple";

      disk = home / "a.rkdk";
      DiskLibCreateParam params = {};
      params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
      params.adapterType = DISK_ADAPTER_IDE;
      params.fileName = disk.c_str();
      params.capacity = 2048;
      params.grainSize = 128;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&params, nullptr, nullptr));
      Fill(disk, 0x11);
      cfg = home / "m.ruk";
      Put(cfg, kLegacyCfg);
      ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot));
      vm = host.hs->vms.at(vmRoot);
   }

   void TearDown() override
   {
      Vmdb_Disconnect(host.db, nullptr);
      EXPECT_TRUE(RunUntil(host.poll, [&] { return host.hs->rukChildren == nullptr; }));
      EXPECT_TRUE(host.Stop());
      DiskLib_Options()->bufferedAioMgr = buffered;
      DiskLib_Options()->unbufferedAioMgr = unbuffered;
      DiskLib_Exit();
      Preference_Exit();
      HomeTest::TearDown();
   }

   static void Put(const std::string &path, const std::string &text)
   {
      std::ofstream(path) << text;
   }
   static std::string Text(const std::string &path)
   {
      std::ifstream in(path);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }
   static bool Exists(const std::string &path)
   {
      struct stat st;
      return stat(path.c_str(), &st) == 0;
   }

   static void Fill(const std::string &file, uint8_t byte)
   {
      DiskLibHandle h = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(file.c_str(), 0, nullptr, &h));
      std::vector<uint8_t> data(8 * DISKLIB_SECTOR_SIZE, byte);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, 0, 8, data.data(), nullptr, nullptr));
      DiskLib_Close(h);
   }
   /* The first byte the base disk reads, without any redo log. */
   static int FirstByte(const std::string &file)
   {
      DiskLibHandle h = nullptr;
      if (DiskLib_Open(file.c_str(), DISKLIB_OPEN_READ_ONLY, nullptr, &h) != DISKLIBERR_SUCCESS) {
         return -1;
      }
      std::vector<uint8_t> data(DISKLIB_SECTOR_SIZE);
      DiskLibError e = DiskLib_Read(h, 0, 1, data.data(), nullptr, nullptr);
      DiskLib_Close(h);
      return e == DISKLIBERR_SUCCESS ? data[0] : -1;
   }
   /* The machine has run on its checkpoint: its writes are in a redo log. */
   void RunMachine(uint8_t byte) { ASSERT_TRUE(vmhstest::MakeRedoLog(disk, byte)); }

   std::string At(const std::string &rel) { return Get(host.ctx, std::string(vmRoot) + rel); }
   std::vector<std::string> Items()
   {
      std::vector<std::string> names;
      for (const std::string &e :
           vmhstest::Elements(host.ctx, std::string(vmRoot) + "ruk/chkptState/val/item/")) {
         std::string name = e.substr(e.rfind('#'));
         names.push_back(name.back() == '/' ? name.substr(0, name.size() - 1) : name);
      }
      return names;
   }
   /*
    * Submits a request of `state` with `values` (relative to it) and
    * `newItems` new present checkpoint items, and runs the loop until it
    * ends: "<status>" or "error <id>".
    */
   std::string Request(const vmhstest::Args &values, int newItems = 0,
                       const std::string &state = "chkptState")
   {
      auto addItems = [&](const std::string &req) {
         VmdbResult r = VMDB_S_OK;
         for (int i = 0; i < newItems && r >= 0; i++) {
            std::string item = vmhstest::NewElement(host.ctx, req + "val/item/#");
            r = item.empty() ? VMDB_E_FAIL
                             : Vmdb_SetBool(host.ctx, (item + "present").c_str(), true);
         }
         return r;
      };
      return vmhstest::SubmitRequest(host.ctx, host.db, host.poll,
                                     std::string(vmRoot) + "ruk/" + state + "/", values,
                                     addItems);
   }

   std::string Take() { return Request({}, 1); }
};

/* Taken, the machine's disk follows the checkpoint; deleted, what the
 * machine wrote since is merged into it. */
TEST_F(ChkptState, TakeAndDeleteThroughRequests)
{
   EXPECT_TRUE(Items().empty());
   EXPECT_EQ("", At("ruk/chkptState/val/lastSnapshotTime"));

   ASSERT_EQ("done", Take());
   EXPECT_EQ(std::vector<std::string>{"#00000001"}, Items());
   EXPECT_EQ("1", At("ruk/chkptState/val/item/#00000001/ix"));
   EXPECT_NE("", At("ruk/chkptState/val/lastSnapshotTime"));
   EXPECT_NE(std::string::npos, Text(cfg).find("ide0:0.mode = \"undoable\""));
   EXPECT_TRUE(Exists(cfg + ".sav"));
   EXPECT_EQ("stopped", At("status"));
   EXPECT_EQ("0", At("ruk/caps/runningDiskState")) << "the undoable disk has no redo log yet";

   RunMachine(0x22);
   ASSERT_EQ(VMDB_S_OK, VMHSVMLoadConfig(vm, nullptr, nullptr));
   EXPECT_EQ("1", At("ruk/caps/runningDiskState")) << "the disk carries a running state";

   gPumped.clear();
   gPumpCtx = host.ctx;
   gPumpRoot = vmRoot;
   VMHS_SetPumpFn(host.hs, Pump);
   ASSERT_EQ("done",
             Request({{"val/item/#00000001/ix", "1"}, {"val/item/#00000001/present", "0"}}));
   VMHS_SetPumpFn(host.hs, nullptr);
   /* The merge reports its progress while it runs, and the loop is pumped. */
   ASSERT_FALSE(gPumped.empty());
   EXPECT_EQ("busy Deleting snapshot. progress 100", gPumped.back());
   EXPECT_TRUE(Items().empty());
   EXPECT_EQ(0x22, FirstByte(disk));
   EXPECT_FALSE(Exists(disk + ".REDO"));
   EXPECT_FALSE(Exists(cfg + ".sav"));
   EXPECT_NE(std::string::npos, Text(cfg).find("ide0:0.mode = \"persistent\""));

   /* Marking the only checkpoint absent while adding one replaces it. */
   ASSERT_EQ("done", Take());
   RunMachine(0x33);
   ASSERT_EQ("done",
             Request({{"val/item/#00000001/ix", "1"}, {"val/item/#00000001/present", "0"}}, 1));
   EXPECT_EQ(std::vector<std::string>{"#00000001"}, Items());
   EXPECT_EQ(0x33, FirstByte(disk)) << "the old checkpoint was merged first";
   EXPECT_FALSE(Exists(disk + ".REDO"));
   EXPECT_NE(std::string::npos, Text(cfg).find("ide0:0.mode = \"undoable\""));
}

TEST_F(ChkptState, RequestsThatCannotBeServedChangeNothing)
{
   const struct {
      const char *name;
      bool taken;            // the checkpoint exists first
      const char *extra;     // appended to the configuration, or nullptr
      vmhstest::Args values;
      int newItems;
      const char *outcome;
   } cases[] = {
      {"two new checkpoints", false, nullptr, {}, 2, "error -3"},
      {"revert past the only checkpoint", true, nullptr, {{"param/revertToChkptIx", "2"}}, 0,
       "error -1"},
      {"revert to a checkpoint of number 0", true, nullptr, {{"param/revertToChkptIx", "0"}}, 0,
       "error -1"},
      {"take while suspended", false, "", {}, 1, "error -1"},
      {"take with a disk mode the host cannot read", false,
       "ide0:0.mode = \"sideways\"\n", {}, 1, "error -1"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Put(cfg, kLegacyCfg);
      File_UnlinkIfExists((cfg + ".sav").c_str());
      File_UnlinkIfExists((home / "m.rkss").c_str());
      if (c.taken) {
         ASSERT_EQ(VMDB_S_OK, VMHSVMLoadConfig(vm, nullptr, nullptr));
         ASSERT_EQ("done", Take());
         RunMachine(0x44);
      }
      if (c.extra != nullptr && c.extra[0] == '\0') {
         Put(home / "m.rkss", "suspended");
      } else if (c.extra != nullptr) {
         Put(cfg, Text(cfg) + c.extra);
      }
      /* A disk the undo point cannot read leaves the machine unpublished. */
      ASSERT_EQ(c.extra != nullptr && c.extra[0] != '\0' ? VMDB_E_FAIL : VMDB_S_OK,
                VMHSVMLoadConfig(vm, nullptr, nullptr));
      const std::string before = Text(cfg);
      const std::string backup = Text(cfg + ".sav");
      EXPECT_EQ(c.outcome, Request(c.values, c.newItems));
      EXPECT_EQ(before, Text(cfg));
      EXPECT_EQ(backup, Text(cfg + ".sav"));
      EXPECT_EQ(c.taken, Exists(disk + ".REDO"));
      EXPECT_EQ("stopped", At("status"));
      File_UnlinkIfExists((disk + ".REDO").c_str());
   }

   /* Without a checkpoint there is nothing to delete. */
   Put(cfg, kLegacyCfg);
   ASSERT_EQ(VMDB_S_OK, VMHSVMLoadConfig(vm, nullptr, nullptr));
   const int32_t first = 1;
   EXPECT_EQ(VMDB_E_FAIL, VMHSVMModifyCheckpoints(vm, &first, 1, 0, ""));
   EXPECT_EQ("stopped", At("status"));
   EXPECT_EQ(kLegacyCfg, Text(cfg));
}

/* A revert to a checkpoint taken while the machine ran powers it on again
 * through its process; the request ends with the power-on. */
TEST_F(ChkptState, RevertOfARunningCheckpointPowersOn)
{
   const struct {
      const char *switches;
      const char *outcome;
      const char *execState;
   } cases[] = {
      {"", "done", "poweredOn"},
      {"fail-power-on", "error -1", "poweredOff"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.switches);
      setenv("TAMRIC_RUK_STANDIN_SWITCHES", c.switches, 1);
      Put(cfg, kLegacyCfg);
      File_UnlinkIfExists((cfg + ".sav").c_str());
      ASSERT_EQ(VMDB_S_OK, VMHSVMLoadConfig(vm, nullptr, nullptr));
      ASSERT_EQ("done", Take());
      /* What the machine's process records when it takes one running. */
      for (const std::string &file : {cfg, cfg + ".sav"}) {
         std::string text = Text(file);
         const std::string off = "undopoint.checkpointedOnline = \"FALSE\"";
         ASSERT_NE(std::string::npos, text.find(off));
         Put(file, text.replace(text.find(off), off.size(),
                                "undopoint.checkpointedOnline = \"TRUE\""));
      }
      RunMachine(0x55);
      ASSERT_EQ(VMDB_S_OK, VMHSVMLoadConfig(vm, nullptr, nullptr));

      EXPECT_EQ(c.outcome, Request({{"param/revertToChkptIx", "1"}}));
      EXPECT_FALSE(Exists(disk + ".REDO")) << "the revert drops what the machine wrote";
      EXPECT_EQ(0x11, FirstByte(disk));
      EXPECT_EQ(nullptr, vm->chkptReqPath);
      EXPECT_EQ(c.execState, At("ruk/execState/val"));
      if (vm->attachState == VMHS_VM_ATTACHED) {
         EXPECT_EQ("done", host.Run(vmRoot, "powerOff", {}));
      }
      Vmdb_Disconnect(host.db, nullptr);
      EXPECT_TRUE(RunUntil(host.poll, [&] {
         return vm->attachState == VMHS_VM_DETACHED && host.hs->rukChildren == nullptr;
      }));
   }
}

/* The snapshot commands of a legacy machine become checkpoint requests,
 * and each command ends with its request. */
TEST_F(ChkptState, SnapshotCommandsOfALegacyMachine)
{
   const std::string root = vmRoot;
   EXPECT_EQ("error -43 No snapshot", host.Run(root, "revertToSnapshot", {}));
   EXPECT_EQ("done", host.Run(root, "createSnapshot", {}));
   EXPECT_EQ(std::vector<std::string>{"#00000001"}, Items());
   EXPECT_EQ("error -3 Not implemented", host.Run(root, "snapshotSetInfo", {}));

   RunMachine(0x66);
   ASSERT_EQ(VMDB_S_OK, VMHSVMLoadConfig(vm, nullptr, nullptr));
   EXPECT_EQ("done", host.Run(root, "revertToSnapshot", {}));
   EXPECT_FALSE(Exists(disk + ".REDO"));
   EXPECT_EQ(0x11, FirstByte(disk));
   EXPECT_EQ(std::vector<std::string>{"#00000001"}, Items()) << "the checkpoint stays";

   EXPECT_EQ("done", host.Run(root, "removeSnapshot", {}));
   EXPECT_TRUE(Items().empty());
   EXPECT_NE(std::string::npos, Text(cfg).find("ide0:0.mode = \"persistent\""));
   EXPECT_TRUE(vmhstest::Elements(host.ctx, root + "ruk/chkptState/req/").empty());
}

/* A configuration change that asks for it takes the checkpoint anew. */
TEST_F(ChkptState, ConfigurationChangeTakesACheckpoint)
{
   ASSERT_EQ("done", Take());
   RunMachine(0x77);
   ASSERT_EQ(VMDB_S_OK, VMHSVMLoadConfig(vm, nullptr, nullptr));
   EXPECT_EQ("done", Request({{"val/all/#_memsize/key", "memsize"},
                              {"val/all/#_memsize/value", "512"},
                              {"param/updateChkpt", "1"}},
                             0, "rawCfgState"));
   EXPECT_EQ("512", At("ruk/cfgState/val/dev/#_memory/class/memory/sizeMb"));
   EXPECT_EQ(std::vector<std::string>{"#00000001"}, Items());
   EXPECT_EQ(0x77, FirstByte(disk)) << "the old checkpoint was merged";
   EXPECT_FALSE(Exists(disk + ".REDO"));
   EXPECT_NE(std::string::npos, Text(cfg + ".sav").find("memsize = \"512\""))
      << "the new checkpoint holds the changed configuration";
}

}  // namespace
