/*
 * vmhsFileListTest.cpp --
 *
 *    Every host file of a machine with its role, from its configuration
 *    file, over disks made by the disk library; and the tools version its
 *    base disks carry.
 */

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "diskLibMaintain.h"
#include "vmhsMachineDir.h"
#include "logCapture.h"
#include "vmhsFileList.h"

namespace {

// Checks the listing of a machine's host files with their role flags, and the tools version read
// from its disks. Each test makes real disks and small files in the machine's folder, writes a
// configuration naming some of them, and runs the library on that configuration. The listing fills
// a list that the test creates and must destroy, while the version is read through a privately
// opened machine that must be closed.
class FileList : public MachineDir {
protected:
   void SetTools(const std::string &disk, const char *version)
   {
      // Opened with the whole chain so that it works on a child disk as well as on a base. A
      // failed ASSERT leaves only this helper, not the test that called it.
      DiskLibHandle h = Open(disk, DISKLIB_OPEN_CHAIN);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(h, "toolsVersion", version));
      DiskLib_Close(h);
   }
   // The stream is a temporary, so the file is written and closed by the end of the statement.
   void Touch(const std::string &name) { std::ofstream(Path(name)) << name; }
};

TEST_F(FileList, EveryFileOfAMachineWithItsRole)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "base.rkdk", 2048));
   MakeChild("base.rkdk", "top.rkdk");
   // Five of these nine, the two "tamric" logs, the core file, the ".bak" copy and "gmon.perf",
   // are not mentioned in the configuration below. They can be listed only by looking in the
   // machine's folder.
   for (const char *f : {"disc.iso", "boot.flp", "serial.txt", "m.nvram", "tamric.log",
                         "tamric-0.log", "core.123", "m.ruk.bak", "gmon.perf"}) {
      Touch(f);
   }
   const std::string cfg = WriteConfig(
      "config.version = \"6\"\nvirtualHW.version = \"4\"\nnvram = \"m.nvram\"\n"
      "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"top.rkdk\"\n"
      "ide0:1.present = \"TRUE\"\nide0:1.deviceType = \"cdrom-image\"\n"
      "ide0:1.fileName = \"disc.iso\"\n"
      "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"cdrom-raw\"\n"
      "ide1:0.fileName = \"auto detect\"\n"
      "ide1:1.present = \"TRUE\"\nide1:1.deviceType = \"atapi-cdrom\"\n"
      "ide1:1.fileName = \"/dev/hdc\"\n"
      "floppy0.present = \"TRUE\"\nfloppy0.fileType = \"file\"\nfloppy0.fileName = \"boot.flp\"\n"
      "floppy1.present = \"TRUE\"\nfloppy1.fileName = \"/dev/fd0\"\n"
      "serial0.present = \"TRUE\"\nserial0.fileType = \"file\"\n"
      "serial0.fileName = \"serial.txt\"\n"
      "serial1.present = \"TRUE\"\nserial1.fileType = \"pipe\"\n"
      "serial1.fileName = \"/tmp/host1-pipe\"\n"
      "parallel0.present = \"TRUE\"\nparallel0.fileName = \"/dev/parport0\"\n"
      "sound.present = \"TRUE\"\nsound.virtualDev = \"sb16\"\nsound.fileName = \"/dev/dsp\"\n");

   VMHSFileList *list = VMHSFileList_Create();
   ASSERT_EQ(VMDB_S_OK, VMHS_EnumVmFilesForCfgFile(cfg.c_str(), list));
   std::map<std::string, uint32_t> seen;
   for (uint32_t i = 0; i < list->count; i++) {
      // emplace refuses a path it already holds, so a file reached in two ways must have one entry
      // with its flags combined. base.rkdk is such a file: 0x20 and 0x41 give 0x61.
      EXPECT_TRUE(seen.emplace(list->entries[i].path, list->entries[i].flags).second)
         << "listed twice: " << list->entries[i].path;
   }
   const std::map<std::string, uint32_t> want = {
      {cfg, 0},
      {Path("top.rkdk"), 0x10},            // the machine's disk
      {Path("base.rkdk"), 0x20 | 0x41},    // a file of its chain, found again as a parent
      {Path("disc.iso"), 0x06},
      {"/dev/hdc", 0x0A},                  // "auto detect" is not listed
      {Path("boot.flp"), 0x46},
      {"/dev/fd0", 0x4A},
      {Path("serial.txt"), 0x40},
      {"/tmp/host1-pipe", 0x4A},
      {"/dev/parport0", 0x4A},
      {"/dev/dsp", 0x4A},
      {Path("m.ruk.bak"), 0},
      {Path("tamric.log"), 0},
      {Path("tamric-0.log"), 0},
      {Path("core.123"), 0},
      {Path("m.nvram"), 0},
      {Path("gmon.perf"), 0},
   };
   // Whole maps are compared, so an extra file fails the test just as a missing one or a wrong
   // flag does.
   EXPECT_EQ(want, seen);

   // Lookup ignores case; an entry names the node its file comes from.
   std::string upper = Path("m.nvram");
   for (char &c : upper) {
      c = (char)toupper((unsigned char)c);
   }
   const VMHSFileListEntry *nvram = VMHSFileList_Find(list, upper.c_str());
   ASSERT_NE(nullptr, nvram);
   EXPECT_STREQ("nvramFileName", nvram->node);
   const VMHSFileListEntry *top = VMHSFileList_Find(list, Path("top.rkdk").c_str());
   ASSERT_NE(nullptr, top);
   EXPECT_STREQ("dev/#_ideDev0:0/class/ideDev/subclass/disk/file", top->node);

   {
      LogCapture logs;
      VMHSFileList_Log(list);
      // The configuration comes first in the list, with flags 0, so the start of the log can be
      // given exactly. Only that much is compared; the lines for the other files may follow in any
      // order.
      const std::string first = "Number of files in FileList: " + std::to_string(list->count) +
                                "\n   File # 000: 0x00000000 '" + cfg + "'\n";
      EXPECT_EQ(first, LogCapture::Log().substr(0, first.size()));
   }
   VMHSFileList_Destroy(list);

   list = VMHSFileList_Create();
   // A configuration that cannot be opened gives an error and leaves the list empty, yet the
   // caller still has to destroy it.
   EXPECT_EQ(VMDB_E_FAIL, VMHS_EnumVmFilesForCfgFile(Path("none.ruk").c_str(), list));
   EXPECT_EQ(0u, list->count);
   VMHSFileList_Destroy(list);
}

/* Only base disks count; a child's own entry says nothing of the disk. */
TEST_F(FileList, ToolsVersionIsTheHighestOfTheBaseDisks)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "a.rkdk", 2048));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "b.rkdk", 2048));
   // The values are chosen so that each wrong rule gives another answer. The bases hold 5 and 7,
   // so the result is 7. Counting the child's own entry would give 9, and stopping at the first
   // disk would give 5. The missing disk on ide1:1 must not spoil the result.
   SetTools("a.rkdk", "5");
   SetTools("b.rkdk", "7");
   MakeChild("a.rkdk", "c.rkdk");
   SetTools("c.rkdk", "9");
   const std::string cfg = WriteConfig(
      "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.rkdk\"\n"
      "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"b.rkdk\"\n"
      "ide1:0.present = \"TRUE\"\nide1:0.fileName = \"c.rkdk\"\n"
      "ide1:1.present = \"TRUE\"\nide1:1.fileName = \"gone.rkdk\"\n");
   VMHSPrivateVM pvm;
   ASSERT_EQ(VMDB_S_OK, VMHSPrivateVMOpen(cfg.c_str(), &pvm));
   EXPECT_EQ(7, VMHSGetDisksToolsVersion(pvm.ctx, VMHS_PRIVATE_VM_ROOT));
   VMHSPrivateVMClose(&pvm);

   // Relies on WriteConfig writing to the same path as before, since `cfg` is opened again.
   WriteConfig("ide0:0.present = \"TRUE\"\nide0:0.fileName = \"gone.rkdk\"\n");
   ASSERT_EQ(VMDB_S_OK, VMHSPrivateVMOpen(cfg.c_str(), &pvm));
   // With no base disk to read, the answer is 0. The machine itself still opens, because a missing
   // disk is not an error at that stage.
   EXPECT_EQ(0, VMHSGetDisksToolsVersion(pvm.ctx, VMHS_PRIVATE_VM_ROOT));
   VMHSPrivateVMClose(&pvm);
}

}  // namespace
