/*
 * vmhsDiskCmdTest.cpp --
 *
 *    The util/disk commands and the creation of a machine's configuration,
 *    issued as a client issues them, over disks made by the disk library.
 */

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>

#include "childProcess.h"
#include "diskLibCreate.h"
#include "diskLibDevice.h"
#include "diskLibMaintain.h"
#include "fileBytes.h"
#include "sfdiskImage.h"
#include "snapshot.h"
#include "vmhsCreateVMCfg.h"
#include "vmhsDiskCmd.h"
#include "vmhsTestDisks.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Args;
using vmhstest::Get;
using vmhstest::Host;

// Checks the disk and machine commands end to end. The fixture brings up the disk library and then
// an in-process host, and each test issues a command in the "disk" or "vm" area and compares the
// outcome text, which is "done", "error <code> <text>" or "<not issued>". Results are then read
// from the database below the command's instance path, or from the files left under `home`. Some
// creation tests skip the host's dispatch and call VMHSCbCreateVMCfg directly on inputs they have
// written into the database. The disk library's options and device operations are shared by the
// whole process, so TearDown has to put them back.
class DiskCmds : public vmhstest::HomeTest {
protected:
   Host host;
   // The I/O manager names found in the library's options at SetUp. They are kept only so that
   // TearDown can put the same pointers back.
   const char *buffered = nullptr;
   const char *unbuffered = nullptr;

   void SetUp() override
   {
      HomeTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
      // Plain files stand in for devices, through the simple I/O manager.
      buffered = DiskLib_Options()->bufferedAioMgr;
      unbuffered = DiskLib_Options()->unbufferedAioMgr;
      DiskLib_Options()->bufferedAioMgr = "Simple";
      DiskLib_Options()->unbufferedAioMgr = "Simple";
   }
   void TearDown() override
   {
      // The options are restored while the disk library is still initialised, and the host is
      // stopped before the library it uses is shut down. Device_SetOps(nullptr) undoes the file
      // operations that the partition test installs, so they do not reach the next test.
      DiskLib_Options()->bufferedAioMgr = buffered;
      DiskLib_Options()->unbufferedAioMgr = unbuffered;
      host.Stop();
      Device_SetOps(nullptr);
      DiskLib_Exit();
      HomeTest::TearDown();
   }
   std::string Area(const std::string &name) { return host.Root() + "util/" + name + "/"; }
   std::string Disk(const Args &in, std::string *inst = nullptr)
   {
      // Returns the outcome text. When `inst` is given it receives the path of the command's
      // instance, under which a test finds the status, the flags and "op/createDisk/".
      return host.Run(Area("disk"), "createDisk", in, inst);
   }
   /* A file-backed disk node's inputs below `prefix`. */
   static Args FileDisk(const std::string &prefix, const std::string &file, int64_t size)
   {
      // The prefix lets one helper serve both commands: "in/" gives "in/file" for createDisk,
      // while "in/disks/#a/" gives "in/disks/#a/file" for one disk of a machine. The size is in
      // bytes, written as decimal text. The mono, flat and legacy switches are left unset, and
      // callers append those they need.
      return {{prefix + "file", file},
              {prefix + "ctlrType", "scsi"},
              {prefix + "scsiAdapterType", "lsilogic"},
              {prefix + "hostif", "file"},
              {prefix + "hostif/file/size", std::to_string(size)}};
   }
};

TEST_F(DiskCmds, CreatedDiskReadsBackAndItsChildIsRefused)
{
   const std::string file = home / "d/a.rkdk";
   Args in = FileDisk("in/", file, 1048576);
   // Nothing has made the folder "d" at this point, so the creation depends on this input.
   in.push_back({"in/createDir", "1"});
   in.push_back({"in/hwVersion", "1"});
   in.push_back({"in/hostif/file/mono", "1"});
   ASSERT_EQ("done", Disk(in));

   std::string inst;
   ASSERT_EQ("done", host.Run(Area("disk"), "getDiskInfo", {{"in/file", file}}, &inst));
   const std::string out = inst + "op/getDiskInfo/out/";
   // The request said 1 and the answer is 4, so the version reported is not an echo of the input.
   EXPECT_EQ("4", Get(host.ctx, out + "hwVersion"));
   EXPECT_EQ("scsi", Get(host.ctx, out + "ctlrType"));
   EXPECT_EQ("1048576", Get(host.ctx, out + "capacity"));
   EXPECT_EQ("file", Get(host.ctx, out + "hostif"));
   EXPECT_EQ("1", Get(host.ctx, out + "hostif/file/mono"));
   EXPECT_EQ("0", Get(host.ctx, out + "hostif/file/flat"));
   // Accepts both an unset value and "0", since only "1" would mark the disk as legacy. The flat
   // switch above is stricter: it was not given at creation and must still be reported as "0".
   EXPECT_NE("1", Get(host.ctx, out + "legacy"));

   // The parent has just been read successfully, so the refusal below comes from the child being a
   // link on top of another disk and not from the folder or the command.
   const std::string child = home / "d/child.rkdk";
   ASSERT_EQ(DISKLIBERR_SUCCESS, vmhstest::MakeChildDisk(file, child));
   EXPECT_EQ("error -6 " + std::string(Vmdb_GetErrorText(VMDB_E_INVALID_ARG)),
             host.Run(Area("disk"), "getDiskInfo", {{"in/file", child}}));

}

/* A disk named by its base name is found through its machine's search path. */
TEST_F(DiskCmds, DiskInfoLooksInTheMachinesSearchPath)
{
   // The disk lies in "p/disks" while the command is given only "a.rkdk". Of the two search
   // entries, "." would mean p/a.rkdk, which does not exist, so only "disks", taken relative to
   // the machine's folder, can lead to it.
   ASSERT_EQ(0, mkdir((home / "p").c_str(), 0755));
   ASSERT_EQ(0, mkdir((home / "p/disks").c_str(), 0755));
   const std::string disk = home / "p/disks/a.rkdk";
   ASSERT_EQ("done", Disk(FileDisk("in/", disk, 1048576)));
   const std::string cfg = home / "p/p.ruk";
   std::ofstream(cfg) << vmhstest::kMachineCfg << "fileSearchPath = \".;disks\"\n"
                      << "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"disks/a.rkdk\"\n";
   char vmRoot[VMDB_PATH_SIZE];
   // The machine must be managed first, because this call fills in the `vmRoot` that the command
   // takes as "in/vmPath" to learn whose search path applies.
   ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot));
   std::string inst;
   ASSERT_EQ("done", host.Run(Area("disk"), "getDiskInfo",
                              {{"in/file", "a.rkdk"}, {"in/vmPath", vmRoot}}, &inst));
   EXPECT_EQ("1048576", Get(host.ctx, inst + "op/getDiskInfo/out/capacity"));
}

TEST_F(DiskCmds, BadDiskNodesFailAndMakeNothing)
{
   // The same file name serves every case, so a disk left behind by one case would also show up in
   // the checks after it.
   const std::string file = home / "bad.rkdk";
   const std::string invalid = Vmdb_GetErrorText(VMDB_E_INVALID_ARG);
   const struct {
      const char *name;
      Args extra;   // replaces or adds to a sound node
      std::string outcome;
   } cases[] = {
      {"below the smallest size", {{"in/hostif/file/size", "1048575"}}, "error -6 " + invalid},
      {"no file", {{"in/file", ""}}, "error -6 " + invalid},
      // Names outside the schema's lists are refused by the database: nothing runs.
      {"an unknown controller", {{"in/ctlrType", "sata"}}, "<not issued>"},
      {"an unknown adapter", {{"in/scsiAdapterType", "pvscsi"}}, "<not issued>"},
      {"legacy monolithic", {{"in/legacy", "1"}, {"in/hostif/file/mono", "1"}},
       "error -3 " + std::string(Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED))},
      {"legacy split flat", {{"in/legacy", "1"}, {"in/hostif/file/flat", "1"}},
       "error -3 " + std::string(Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED))},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Each case starts from inputs that are sound, at 4 MiB, so the one or two values it changes
      // are the sole cause of its outcome. The size case, 1048575, is one byte under the 1048576
      // that other tests create successfully.
      Args in = FileDisk("in/", file, 4194304);
      // Overlays the case on the sound inputs. A path already present is overwritten in place, as
      // when "in/file" becomes empty, and a new one such as "in/legacy" is appended, so no path is
      // set twice with two values.
      for (const auto &e : c.extra) {
         bool replaced = false;
         for (auto &a : in) {
            if (a.first == e.first) {
               a.second = e.second;
               replaced = true;
            }
         }
         if (!replaced) {
            in.push_back(e);
         }
      }
      EXPECT_EQ(c.outcome, Disk(in));
      EXPECT_FALSE(File_Exists(file.c_str()));
   }
}

TEST_F(DiskCmds, ProgressRunsUntilTheCommandIsCancelled)
{
   const std::string file = home / "big.rkdk";
   Args in = FileDisk("in/", file, 8 << 20);
   in.push_back({"in/hostif/file/mono", "1"});
   in.push_back({"in/hostif/file/flat", "1"});
   in.push_back({"in/progress", "1"});
   std::string inst;
   // The first run goes to its end with progress switched on, and its instance must then show
   // "allowCancel" as "1".
   ASSERT_EQ("done", Disk(in, &inst));
   EXPECT_EQ("1", Get(host.ctx, inst + "allowCancel"));
   // The second command reuses the same inputs, so the finished disk has to be out of the way or
   // its file name would already be taken.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(file.c_str(), nullptr));

   // Cancelled before it starts: the first report of progress ends it.
   inst = vmhstest::IssueCmd(host.ctx, Area("disk"), "createDisk", {});
   ASSERT_FALSE(inst.empty());
   // The cancel flag and the inputs are committed together, so the command cannot be seen with its
   // inputs but without the cancel. The first failing write stops the later ones, and `r >= 0`
   // then makes the transaction end without committing.
   ASSERT_GE(Vmdb_BeginTransaction(host.ctx), 0);
   VmdbResult r = Vmdb_SetBool(host.ctx, (inst + "cancel").c_str(), true);
   for (const auto &a : in) {
      if (r >= 0) {
         r = Vmdb_Set(host.ctx, (inst + "op/createDisk/" + a.first).c_str(), a.second.c_str());
      }
   }
   ASSERT_GE(Vmdb_EndTransaction(host.ctx, r >= 0), 0);
   // Nothing moves the command along except the poll loop, so it is run here until the status
   // reaches one of its two final values. Waiting for "done" alone would hang on the expected
   // error.
   vmhstest::RunUntil(host.poll, [&] {
      std::string s = Get(host.ctx, inst + "status");
      return s == "done" || s == "error";
   });
   std::string outcome = vmhstest::Outcome(host.ctx, inst);
   // rfind with position 0 is a "starts with" test: only the code -48 is fixed here, and the text
   // after it is printed if the check fails.
   EXPECT_EQ(0u, outcome.rfind("error -48 ", 0)) << outcome;
}

TEST_F(DiskCmds, PartitionsOfAnImageThroughTheDeviceSeam)
{
   if (!sfdisk::Available()) {
      GTEST_SKIP() << "sfdisk is not installed";
   }
   const std::string image = home / "device.img";
   // The partitions are given in sectors and adjoin: the first covers 2048 to 6143 and the second
   // starts at 6144. Together they end at sector 8192, well inside the 16384 sectors of an 8 MiB
   // image.
   ASSERT_TRUE(sfdisk::Make(image, 8 << 20, "start=2048, size=4096, type=83\nstart=6144, size=2048, type=7\n"
                                            ));
   // Makes the device layer work on ordinary files, so the image path can be passed as
   // "in/hostdev". It is installed only after the skip above, and TearDown removes it.
   Device_SetOps(&Device_FileOps);
   std::string inst;
   ASSERT_EQ("done", host.Run(Area("disk"), "getDiskPartitions", {{"in/hostdev", image}}, &inst));
   const std::string out = inst + "op/getDiskPartitions/out/partition/";
   std::vector<std::string> seen;
   char elem[VMDB_PATH_SIZE];
   // `elem` is both the current position and the place where the next sibling is written. The walk
   // ends on the first result that is not VMDB_S_OK, which covers an empty list as well as the end
   // of one.
   for (VmdbResult w = Vmdb_GetFirstChild(host.ctx, out.c_str(), elem); w == VMDB_S_OK;
        w = Vmdb_GetNextSibling(host.ctx, elem, elem)) {
      std::string e = elem;
      // A path ending in a bare "#/" names no particular partition, so it is passed over; real
      // elements have something between "#" and the slash.
      if (e.size() >= 2 && e.compare(e.size() - 2, 2, "#/") == 0) {
         continue;
      }
      seen.push_back(Get(host.ctx, e + "start") + "+" + Get(host.ctx, e + "size"));
   }
   // The start comes back in sectors but the size in bytes: 4096 sectors become 2097152 and 2048
   // become 1048576. The vector comparison also fixes the order and rules out extra entries.
   EXPECT_EQ((std::vector<std::string>{"2048+" + std::to_string(4096 * 512),
                                       "6144+" + std::to_string(2048 * 512)}),
             seen);

   EXPECT_EQ("error -6 " + std::string(Vmdb_GetErrorText(VMDB_E_INVALID_ARG)),
             host.Run(Area("disk"), "getDiskPartitions", {}));
   // A device that cannot be found gives a different code from a missing input: -1 here, against
   // -6 just above. Only the code is compared, not the text.
   EXPECT_EQ(0u, host.Run(Area("disk"), "getDiskPartitions",
                          {{"in/hostdev", home / "none.img"}}).rfind("error -1 ", 0));
}

TEST_F(DiskCmds, NewConfigurationReadsBackWithItsAdditions)
{
   // The nvram name follows the configuration's base name: "m.ruk" loses its extension and gives
   // "m.nvram", while "plain" has none to lose and gives "plain.nvram". The second case also runs
   // with "sub" already there, so "in/createDir" must accept an existing folder.
   const struct {
      const char *name;
      const char *nvram;
   } cases[] = {{"sub/m.ruk", "m.nvram"}, {"sub/plain", "plain.nvram"}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string file = home / c.name;
      std::string inst;
      ASSERT_EQ("done", host.Run(Area("vm"), "createVMCfg",
                                 {{"in/file", file},
                                  {"in/createDir", "1"},
                                  {"in/cfgVal/name", "alice's machine"}},
                                 &inst));
      struct stat st;
      ASSERT_EQ(0, stat(file.c_str(), &st));
      // The mask leaves just the permission bits, which must be exactly 0755.
      EXPECT_EQ(0755u, st.st_mode & 0777);
      std::ifstream f(file);
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_NE(std::string::npos, text.find("config.version = \"8\"")) << text;
      EXPECT_NE(std::string::npos, text.find("virtualHW.version = \"4\"")) << text;
      EXPECT_NE(std::string::npos, text.find("nvram = \"" + std::string(c.nvram) + "\""))
         << text;
      EXPECT_NE(std::string::npos, text.find("alice's machine")) << text;
   }
   EXPECT_EQ("error -6 " + std::string(Vmdb_GetErrorText(VMDB_E_INVALID_ARG)),
             host.Run(Area("vm"), "createVMCfg", {{"in/cfgVal/name", "m"}}));
}

TEST_F(DiskCmds, FullCreationTakesItsDisksBackWhenOneFails)
{
   // The automation library's inputs, where the database has room for them.
   const std::string inst = vmhstest::IssueCmd(host.ctx, Area("vm"), "createVM", {});
   ASSERT_FALSE(inst.empty());
   const std::string op = inst + "op/createVM/";
   const std::string file = home / "m.ruk";
   Args in = {{"in/flags", "2"}, {"in/file", file}, {"in/cfgVal/name", "m"}};
   // Builds a machine with three disks in which a and b are 1 MiB and c is 4096 bytes, under the
   // smallest size accepted. The inputs are written in one transaction, and the callback is then
   // called directly with the path of the operation node.
   for (const char *name : {"a", "b", "c"}) {
      Args disk = FileDisk(std::string("in/disks/#") + name + "/",
                           home / (std::string(name) + ".rkdk"),
                           *name == 'c' ? 4096 : 1048576);   // the third is refused
      in.insert(in.end(), disk.begin(), disk.end());
   }
   ASSERT_GE(Vmdb_BeginTransaction(host.ctx), 0);
   for (const auto &a : in) {
      ASSERT_GE(Vmdb_Set(host.ctx, (op + a.first).c_str(), a.second.c_str()), 0) << a.first;
   }
   ASSERT_GE(Vmdb_EndTransaction(host.ctx, true), 0);

   EXPECT_EQ(VMDB_E_INVALID_ARG, VMHSCbCreateVMCfg(host.ctx, op.c_str(), nullptr, nullptr));
   // The failure must leave neither the configuration nor any disk, including a and b, whose own
   // inputs were valid.
   for (const char *gone : {"m.ruk", "a.rkdk", "b.rkdk", "c.rkdk"}) {
      EXPECT_FALSE(File_Exists((home / gone).c_str())) << gone;
   }

   // Now every disk can be made; a second creation finds the file there.
   ASSERT_GE(Vmdb_SetInt64(host.ctx, (op + "in/disks/#c/hostif/file/size").c_str(), 1048576), 0);
   EXPECT_EQ(VMDB_S_OK, VMHSCbCreateVMCfg(host.ctx, op.c_str(), nullptr, nullptr));
   for (const char *made : {"m.ruk", "a.rkdk", "b.rkdk", "c.rkdk"}) {
      EXPECT_TRUE(File_Exists((home / made).c_str())) << made;
   }
   // An existing configuration makes the creation fail with its own code, and the undoing seen
   // earlier must not then remove files that this call did not make.
   EXPECT_EQ(VMDB_E_EXISTS, VMHSCbCreateVMCfg(host.ctx, op.c_str(), nullptr, nullptr));
   EXPECT_TRUE(File_Exists((home / "m.ruk").c_str()));

   // The escaped path has a bound; relative paths are refused.
   ASSERT_GE(Vmdb_Set(host.ctx, (op + "in/file").c_str(), ("/" + std::string(230, 'x')).c_str()), 0);
   EXPECT_EQ(VMDB_E_INVALID_ARG, VMHSCbCreateVMCfg(host.ctx, op.c_str(), nullptr, nullptr));
   ASSERT_GE(Vmdb_Set(host.ctx, (op + "in/file").c_str(), "m.ruk"), 0);
   EXPECT_EQ(VMDB_E_INVALID_ARG, VMHSCbCreateVMCfg(host.ctx, op.c_str(), nullptr, nullptr));
}

/* Dies once the second of two disks is under way. */
bool
KillInSecondDisk(void *, uint64_t done, uint64_t total)
{
   // Strictly past the halfway point: with a total of 100, 50 reports on and 51 kills. Both disks
   // have the same size, so half the work is the first disk. SIGKILL cannot be caught, so the
   // process gets no chance to undo anything, and it must therefore be run in a child.
   if (done * 2 > total) {
      kill(getpid(), SIGKILL);
   }
   return true;
}

TEST_F(DiskCmds, CreationKilledAfterItsFirstDiskLeavesAWholeConfiguration)
{
   const std::string inst = vmhstest::IssueCmd(host.ctx, Area("vm"), "createVM", {});
   ASSERT_FALSE(inst.empty());
   const std::string op = inst + "op/createVM/";
   const std::string file = home / "k.ruk";
   Args in = {{"in/flags", "2"}, {"in/file", file}, {"in/cfgVal/name", "k"}};
   for (const char *name : {"a", "b"}) {
      Args disk = FileDisk(std::string("in/disks/#") + name + "/",
                           home / (std::string(name) + ".rkdk"), 4 << 20);
      disk.push_back({std::string("in/disks/#") + name + "/hostif/file/mono", "1"});
      disk.push_back({std::string("in/disks/#") + name + "/hostif/file/flat", "1"});
      in.insert(in.end(), disk.begin(), disk.end());
   }
   ASSERT_GE(Vmdb_BeginTransaction(host.ctx), 0);
   for (const auto &a : in) {
      ASSERT_GE(Vmdb_Set(host.ctx, (op + a.first).c_str(), a.second.c_str()), 0) << a.first;
   }
   ASSERT_GE(Vmdb_EndTransaction(host.ctx, true), 0);

   // The child returns 0 or 1 only if the creation comes back at all. The test wants -1 and
   // SIGKILL instead, so a progress callback that was never called past halfway fails here rather
   // than passing unnoticed.
   pid_t pid = StartChild([&] {
      return VMHSCbCreateVMCfg(host.ctx, op.c_str(), KillInSecondDisk, nullptr) == VMDB_S_OK
             ? 0 : 1;
   });
   int sig = 0;
   ASSERT_EQ(-1, WaitChild(pid, 60000, &sig));
   ASSERT_EQ(SIGKILL, sig);

   // Read by the parent from what the dead child left on disk. Finding both version lines shows
   // that the configuration was written before the second disk was finished.
   std::ifstream f(file);
   std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
   EXPECT_NE(std::string::npos, text.find("config.version = \"8\"")) << text;
   EXPECT_NE(std::string::npos, text.find("virtualHW.version = \"4\"")) << text;
   EXPECT_TRUE(File_Exists((home / "a.rkdk").c_str()));
   EXPECT_EQ(VMDB_E_EXISTS, VMHSCbCreateVMCfg(host.ctx, op.c_str(), nullptr, nullptr));
   // Reads the file again after the refused creation. The bytes must match the earlier text, so
   // the VMDB_E_EXISTS path may not rewrite or truncate it.
   EXPECT_EQ(text, [&] {
      std::ifstream again(file);
      return std::string((std::istreambuf_iterator<char>(again)),
                         std::istreambuf_iterator<char>());
   }());
}

/* A sparse disk whose 16 grains were written last to first. */
void
WriteGrainsBackwards(DiskLibHandle h)
{
   // One grain is 128 sectors of 512 bytes, 65536 in all. Sixteen of them, from sector 1920 down
   // to 0, cover 1 MiB. Writing them in reverse makes their order in the file the opposite of
   // their order on the disk, which is what gives a fragmentation above zero.
   std::vector<uint8_t> grain(128 * 512, 0xa5);
   for (int g = 15; g >= 0; g--) {
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, g * 128, 128, grain.data(), nullptr, nullptr));
   }
}

/* Of the disk's own link. */
uint32_t
Fragmentation(const std::string &disk)
{
   DiskLibHandle h = nullptr;
   // The starting value lies outside any percentage, so a disk that could not be opened is not
   // mistaken for one with a fragmentation of 0.
   uint32_t percent = 1000;
   if (DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READ_ONLY, nullptr, &h) == DISKLIBERR_SUCCESS) {
      DiskLib_GetFragmentation(h, &percent);
      DiskLib_Close(h);
   }
   return percent;
}

/*
 * A legacy disk's redo log, when its undo point names one made on top of
 * the disk, is what gets defragmented; a log of that name made on top of
 * another disk is left alone and the disk itself is defragmented.
 */
TEST_F(DiskCmds, DefragmentationTakesTheRedoLogMadeOnTopOfTheDisk)
{
   const std::string disk = home / "a.rkdk";
   const std::string other = home / "other.rkdk";
   const std::string redo = disk + ".REDO";
   const std::string cfg = home / "m.ruk";
   std::ofstream(cfg) << "config.version = \"6\"\nide0:0.present = \"TRUE\"\n"
                         "ide0:0.fileName = \"a.rkdk\"\nide0:0.mode = \"undoable\"\n";
   // The order of these three matters: the failure checks at the end pick them by index to leave
   // out the file or the configuration.
   const Args in = {{"in/file", disk}, {"in/node", "ide0:0"}, {"in/cfgFile", cfg}};
   // The redo log has the same name in both passes, and only the disk it was made on top of
   // differs. The first pass expects the log to be defragmented, the second the disk.
   for (const char *parent : {"a.rkdk", "other.rkdk"}) {
      SCOPED_TRACE(parent);
      for (const std::string &base : {disk, other}) {
         ASSERT_EQ(DISKLIBERR_SUCCESS, vmhstest::MakeSparseDisk(base));
         DiskLibHandle h = nullptr;
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(base.c_str(), 0, nullptr, &h));
         WriteGrainsBackwards(h);
         DiskLib_Close(h);
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, vmhstest::MakeChildDisk(home / parent, redo));
      DiskLibHandle h = nullptr;
      // Opened with its chain because the log is a child. The writes land in the log itself, so
      // the disk below keeps the fragmentation it was given above.
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(redo.c_str(), DISKLIB_OPEN_CHAIN, nullptr, &h));
      WriteGrainsBackwards(h);
      DiskLib_Close(h);
      // Both must start out fragmented, or a value of 0 afterwards would not show which one the
      // command had worked on.
      ASSERT_GT(Fragmentation(redo), 0u);
      ASSERT_GT(Fragmentation(disk), 0u);

      ASSERT_EQ("done", host.Run(Area("disk"), "defragmentDisk", in));
      const bool ours = std::string(parent) == "a.rkdk";
      // Exactly one of the two reaches 0. For "a.rkdk" that is the log and the disk stays
      // fragmented; for "other.rkdk" it is the reverse.
      EXPECT_EQ(ours, Fragmentation(redo) == 0);
      EXPECT_EQ(!ours, Fragmentation(disk) == 0);
      // The next pass creates disks with the same names, so all three must go first.
      for (const std::string &f : {redo, disk, other}) {
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(f.c_str(), nullptr));
      }
   }

   // Without its file or a configuration whose undo point opens, nothing is done.
   const std::string invalid = "error -6 " + std::string(Vmdb_GetErrorText(VMDB_E_INVALID_ARG));
   EXPECT_EQ(invalid, host.Run(Area("disk"), "defragmentDisk", {in[1], in[2]}));
   EXPECT_EQ(invalid, host.Run(Area("disk"), "defragmentDisk", {in[0], in[1]}));
   EXPECT_EQ(invalid, host.Run(Area("disk"), "defragmentDisk",
                               {in[0], in[1], {"in/cfgFile", home / "none.ruk"}}));
}

TEST_F(DiskCmds, LegacyDeletionKeepsWhatLiesOutsideTheMachine)
{
   ASSERT_EQ(0, mkdir((home / "vm").c_str(), 0755));
   const std::string inside = home / "vm/a.rkdk";
   const std::string other = home / "vm/b.rkdk";
   const std::string outside = home / "other.rkdk";
   for (const std::string &disk : {inside, other, outside}) {
      ASSERT_EQ(DISKLIBERR_SUCCESS, vmhstest::MakeSparseDisk(disk));
   }
   // a's redo log was made on top of it; the one named after b was not.
   for (const auto &redo : {std::make_pair(inside, inside + ".REDO"),
                            std::make_pair(outside, other + ".REDO")}) {
      ASSERT_EQ(DISKLIBERR_SUCCESS, vmhstest::MakeChildDisk(redo.first, redo.second));
   }
   std::ofstream(home / "secret.txt") << "alice's notes";
   // The machine's nvram is a symbolic link to a file outside its folder. Deletion has to remove
   // the link and leave its target alone, which the content check further down confirms.
   ASSERT_EQ(0, symlink((home / "secret.txt").c_str(), (home / "vm/m.nvram").c_str()));
   std::ofstream(home / "outside.log") << "another machine's log";
   for (const char *f : {"vm/run.log", "vm/run-3.log", "vm/m.rkss"}) {
      std::ofstream(home / f) << f;
   }
   // No "config.version": a machine of version 1.
   const std::string cfg = home / "vm/m.ruk";
   // The outside disk is named twice, once by absolute path and once through "..", so neither
   // spelling may let it be deleted. The host log also points out of the folder. "run-3.log" and
   // "m.rkss" are named nowhere here and are still expected to go.
   std::ofstream(cfg) << "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.rkdk\"\n"
                         "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"" << outside << "\"\n"
                         "ide1:0.present = \"TRUE\"\nide1:0.fileName = \"../other.rkdk\"\n"
                         "ide1:1.present = \"TRUE\"\nide1:1.fileName = \"b.rkdk\"\n"
                         "nvram = \"m.nvram\"\nlog.fileName = \"run.log\"\n"
                         "migrate.hostlog = \"../outside.log\"\n";

   const std::string invalid = Vmdb_GetErrorText(VMDB_E_INVALID_ARG);
   EXPECT_EQ("error -6 " + invalid, host.Run(Area("vm"), "deleteVM", {}));
   EXPECT_EQ("error -44 DeleteVM couldn't open `" + (home / "none.ruk") + "'.",
             host.Run(Area("vm"), "deleteVM", {{"in/cfgPath", home / "none.ruk"}}));

   ASSERT_EQ("done", host.Run(Area("vm"), "deleteVM", {{"in/cfgPath", cfg}}));
   char **names = nullptr;
   // The array and each name in it belong to the caller and are freed below. A negative count,
   // meaning failure, yields an empty list, which then fails the comparison.
   int count = File_ListDirectory((home / "vm").c_str(), &names);
   std::vector<std::string> left(names, names + (count > 0 ? count : 0));
   for (int i = 0; i < count; i++) {
      free(names[i]);
   }
   free(names);
   // Both logs carry the name of a disk of this machine, but b's was made on top of other.rkdk, so
   // it is not b's redo log and stays. a's log, made on a, is gone.
   EXPECT_EQ(std::vector<std::string>{"b.rkdk.REDO"}, left);
   for (const char *kept : {"other.rkdk", "outside.log", "secret.txt"}) {
      EXPECT_TRUE(File_Exists((home / kept).c_str())) << kept;
   }
   std::ifstream kept(home / "secret.txt");
   std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
   EXPECT_EQ("alice's notes", text);

   // Machines that keep snapshots are deleted by the snapshot library.
   ASSERT_EQ(0, mkdir((home / "new").c_str(), 0755));
   std::ofstream(home / "new/n.ruk") << "config.version = \"8\"\n";
   EXPECT_EQ("done", host.Run(Area("vm"), "deleteVM", {{"in/cfgPath", home / "new/n.ruk"}}));
   EXPECT_FALSE(File_Exists((home / "new/n.ruk").c_str()));
}

/* Only a machine is deleted: a file that merely reads as settings (the
 * host's own defaults, a list, someone's notes) is refused and kept, with
 * its folder, whatever its name. */
TEST_F(DiskCmds, DeletingAFileThatIsNoMachineIsRefused)
{
   ASSERT_EQ(0, mkdir((home / "d").c_str(), 0755));
   // The last two end in ".ruk", so the extension does not make a file a machine. Nor is a missing
   // "config.version" enough for refusal: the legacy machine deleted above has none, but it does
   // describe devices.
   const struct {
      const char *name, *text;
   } cases[] = {
      {"d/notes.txt", "key = \"value\"\n"},
      {"d/host-defaults", "hostId = \"56 4d\"\nauthd.runDirectory = \"/run\"\n"},
      {"d/fake.ruk", "displayName = \"fake\"\n"},
      {"d/empty.ruk", ""},
   };
   for (const auto &c : cases) {
      const std::string file = home / c.name;
      std::ofstream(file) << c.text;
      EXPECT_EQ("error -44 DeleteVM: `" + file + "' is not a virtual machine configuration.",
                host.Run(Area("vm"), "deleteVM", {{"in/cfgPath", file}}));
      EXPECT_EQ(c.text, ReadFileText(file)) << c.name;
   }
}

// Progress callback for the clone; returning true lets the work go on.
bool
AlwaysGo(void *, int)
{
   return true;
}

TEST_F(DiskCmds, DeletingALinkedCloneShowsItsManagedParentWithoutIt)
{
   ASSERT_EQ(0, mkdir((home / "p").c_str(), 0755));
   ASSERT_EQ(0, mkdir((home / "c").c_str(), 0755));
   ASSERT_EQ(DISKLIBERR_SUCCESS, vmhstest::MakeSparseDisk(home / "p/a.rkdk"));
   const std::string parent = home / "p/p.ruk";
   const std::string clone = home / "c/c.ruk";
   std::ofstream(parent) << vmhstest::kMachineCfg
                         << "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.rkdk\"\n";
   uint32_t uid = 0;
   // The snapshot's id is needed by the clone call, which starts from that snapshot and not from
   // the parent's current state.
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(parent.c_str(), "s1", nullptr, &uid).type);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS,
             Snapshot_Clone(parent.c_str(), uid, true, clone.c_str(), "linked", AlwaysGo,
                            nullptr).type);
   char vmRoot[VMDB_PATH_SIZE];
   // The parent is managed after the clone has been made, so its snapshot tree already lists the
   // clone when it is first read.
   ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, parent.c_str(), 0, 0, vmRoot));
   // Collects the configuration file of every clone under every snapshot in the parent's tree. It
   // reads the database anew on each call, so the same lambda serves before and after the
   // deletion.
   auto clones = [&] {
      std::vector<std::string> files;
      const std::string tree = std::string(vmRoot) + "snapshot/tree/";
      for (const std::string &e : vmhstest::Elements(host.ctx, tree)) {
         for (const std::string &c : vmhstest::Elements(host.ctx, e + "clones/")) {
            files.push_back(Get(host.ctx, c + "cfgFile"));
         }
      }
      return files;
   };
   ASSERT_EQ(std::vector<std::string>{clone}, clones());

   ASSERT_EQ("done", host.Run(Area("vm"), "deleteVM", {{"in/cfgPath", clone}}));
   EXPECT_FALSE(File_Exists(clone.c_str()));
   // The parent is not managed again in between, so the deletion itself must bring the parent's
   // tree in the database up to date.
   EXPECT_TRUE(clones().empty());
}

}  // namespace
