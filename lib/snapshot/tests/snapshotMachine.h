/*
 * snapshotMachine.h --
 *
 *    A machine with real sparse disks for the snapshot operations' tests:
 *    "host1vm.ruk" with two persistent disks a.rkdk and b.rkdk and an
 *    independent one, ind.rkdk, an NVRAM file and a ".rksd" file; a data
 *    pattern per stage written and read back through the configuration;
 *    the machine folder's names; a clock fixed for the stored times and a
 *    step at which a child process stops itself.
 */
#pragma once

#include <dirent.h>
#include <poll.h>
#include <set>
#include <signal.h>

#include "childProcess.h"
#include "snapshotDiskFixture.h"
#include "snapshotInt.h"

inline const char kMachineCfg[] =
   "config.version = \"8\"\n"
   "displayName = \"host1 machine\"\n"
   "nvram = \"host1vm.nvram\"\n"
   "scsi0.present = \"TRUE\"\n"
   "scsi0:0.present = \"TRUE\"\n"
   "scsi0:0.deviceType = \"scsi-hardDisk\"\n"
   "scsi0:0.fileName = \"a.rkdk\"\n"
   "scsi0:1.present = \"TRUE\"\n"
   "scsi0:1.deviceType = \"scsi-hardDisk\"\n"
   "scsi0:1.fileName = \"b.rkdk\"\n"
   "scsi0:2.present = \"TRUE\"\n"
   "scsi0:2.deviceType = \"scsi-hardDisk\"\n"
   "scsi0:2.fileName = \"ind.rkdk\"\n"
   "scsi0:2.mode = \"independent-persistent\"\n";

/* Sectors each stage writes at the start of a disk. */
inline const uint64_t kPatternSectors = 8;

inline uint64_t
FixedClock(void)
{
   return 0x123456789abcull;
}

/* Stops the process at the step named in gKillAt. */
inline std::string gKillAt;
inline void
KillAtStep(const char *step)
{
   if (gKillAt == step) {
      kill(getpid(), SIGKILL);
   }
}

class Machine : public DiskMachine {
protected:
   void SetUp() override
   {
      DiskMachine::SetUp();
      SnapshotSetClockForTest(FixedClock);
      WriteText(cfg, kMachineCfg);
      WriteText(rksd, "# snapshots of host1vm\n");
      WriteText(Path("host1vm.nvram"), "nvram of host1vm");
      for (const char *disk : {"a.rkdk", "b.rkdk", "ind.rkdk"}) {
         MakeBase(disk);
      }
   }
   void TearDown() override
   {
      SnapshotSetClockForTest(NULL);
      SnapshotSetStepHook(NULL);
      File_SetReplaceRenameForTest(NULL);
      DiskMachine::TearDown();
   }

   /* The names in the machine folder (or another), lock files and all. */
   std::set<std::string> Files(const std::string &in = "") const
   {
      std::set<std::string> names;
      DIR *d = opendir(in.empty() ? dir.c_str() : in.c_str());
      for (struct dirent *e; d != NULL && (e = readdir(d)) != NULL;) {
         if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.insert(e->d_name);
         }
      }
      if (d != NULL) {
         closedir(d);
      }
      return names;
   }
   std::set<std::string> Expect(std::initializer_list<const char *> extra) const
   {
      std::set<std::string> names = {"host1vm.ruk", "host1vm.rksd", "host1vm.nvram",
                                     "a.rkdk",      "b.rkdk",       "ind.rkdk"};
      names.insert(extra.begin(), extra.end());
      return names;
   }

   /* The current disk of `node` as the configuration names it. */
   std::string CurrentDisk(const char *node)
   {
      SnapshotConfigInfo *info = NULL;
      SnapshotError err = SnapshotConfigInfoGet(cfg.c_str(), SNAPSHOT_CONFIG_ACCESS_NONE, &info);
      EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
      std::string file;
      for (int32_t i = 0; info != NULL && i < info->currentState->numDisks; i++) {
         if (strcmp(info->currentState->disks[i].node, node) == 0) {
            file = info->currentState->disks[i].fileName;
         }
      }
      SnapshotConfigInfoFree(info);
      return file;
   }

   /* Writes `byte` over the first sectors of the node's current disk. */
   void WritePattern(const char *node, uint8_t byte)
   {
      std::string file = CurrentDisk(node);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(file.c_str(), DISKLIB_OPEN_CHAIN, NULL, &h))
         << file;
      std::vector<uint8_t> data(kPatternSectors * 512, byte);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, 0, kPatternSectors, data.data(), NULL, NULL));
      DiskLib_Close(h);
   }
   void WriteStage(uint8_t stage)
   {
      WritePattern("scsi0:0", 0x10 | stage);
      WritePattern("scsi0:1", 0x20 | stage);
      WritePattern("scsi0:2", 0x30 | stage);
   }

   /* The byte the node's disk shows, read through its chain; 0xEE when
    * the sectors disagree, 0xFF when it cannot be read. */
   uint8_t ReadPattern(const char *node)
   {
      std::string file = CurrentDisk(node);
      DiskLibHandle h = NULL;
      if (DiskLib_Open(file.c_str(), DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY, NULL, &h) !=
          DISKLIBERR_SUCCESS) {
         return 0xFF;
      }
      std::vector<uint8_t> data(kPatternSectors * 512);
      DiskLibError err = DiskLib_Read(h, 0, kPatternSectors, data.data(), NULL, NULL);
      DiskLib_Close(h);
      if (err != DISKLIBERR_SUCCESS) {
         return 0xFF;
      }
      for (uint8_t b : data) {
         if (b != data[0]) {
            return 0xEE;
         }
      }
      return data[0];
   }
   std::string Stages()
   {
      char text[32];
      snprintf(text, sizeof text, "%02x %02x %02x", ReadPattern("scsi0:0"),
               ReadPattern("scsi0:1"), ReadPattern("scsi0:2"));
      return text;
   }

   std::string Base(const std::string &path) const
   {
      return path.substr(path.rfind('/') + 1);
   }
};

/* Waits at most five seconds for one byte. */
inline bool
AwaitByte(int fd)
{
   struct pollfd pfd = {fd, POLLIN, 0};
   char c;
   return poll(&pfd, 1, 5000) == 1 && read(fd, &c, 1) == 1;
}

