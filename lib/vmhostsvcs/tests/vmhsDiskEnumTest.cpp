/*
 * vmhsDiskEnumTest.cpp --
 *
 *    Every host file of a machine from its configuration alone, over real
 *    disk chains made with the disk library.
 */

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diskLibMaintain.h"
#include "vmhsMachineDir.h"
#include "vmhsDiskEnum.h"

namespace {

struct Seen {
   std::string path;
   bool isParent;
   uint32_t count;
   uint32_t index;
   bool operator==(const Seen &o) const
   {
      return path == o.path && isParent == o.isParent && count == o.count && index == o.index;
   }
};

std::ostream &
operator<<(std::ostream &os, const Seen &s)
{
   return os << s.path << (s.isParent ? " parent " : " ") << s.index << "/" << s.count;
}

void
Record(void *data, const char *path, bool isParent, uint32_t count, uint32_t index)
{
   ((std::vector<Seen> *)data)->push_back({path, isParent, count, index});
}

class HostFiles : public MachineDir {
protected:
   std::vector<Seen> Walk(const std::string &config, bool *result)
   {
      std::vector<Seen> seen;
      *result = VMHSEnumHostFilesForVm(config.c_str(), NULL, NULL, Record, &seen);
      return seen;
   }
};

TEST_F(HostFiles, ChainsParentsFirstThenTheFilesBesideTheConfiguration)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "base.rkdk", 2048));
   MakeChild("base.rkdk", "mid.rkdk");
   MakeChild("mid.rkdk", "top.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_SPLIT_SPARSE, "data.rkdk", 2048));
   std::ofstream(Path("nvram")) << "n";
   std::ofstream(Path("m.rkss")) << "s";
   // Positions written in any case; the last SCSI unit without its controller entry.
   std::string config = WriteConfig("Ide0:0.Present = \"TRUE\"\nide0:0.FILENAME = \"top.rkdk\"\n"
                                    "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"cdrom\"\n"
                                    "ide1:0.fileName = \"x.iso\"\n"
                                    "scsi3:15.present = \"TRUE\"\n"
                                    "scsi3:15.fileName = \"data.rkdk\"\n");
   bool result = false;
   std::vector<Seen> seen = Walk(config, &result);
   EXPECT_TRUE(result);
   std::vector<Seen> want = {
      {config, false, 1, 0},
      {Path("base.rkdk"), true, 1, 0}, {Path("base.rkdk"), true, 1, 0},
      {Path("mid.rkdk"), true, 1, 0},  {Path("mid.rkdk"), true, 1, 0},
      {Path("top.rkdk"), false, 1, 0}, {Path("top.rkdk"), false, 1, 0},
      {Path("data.rkdk"), false, 1, 0},
      {Path("data-s001.rkdk"), false, 1, 0},
      {Path("nvram"), false, 1, 0},
      {Path("m.rkss"), false, 1, 0},
   };
   EXPECT_EQ(seen, want);
}

/*
 * A "redo" entry naming no file falls back to the disk and its legacy
 * ".REDO"; a ".REDO" made on top of another disk is not the machine's.
 */
TEST_F(HostFiles, RedoLogsAreTheMachinesOnlyWhenMadeOnTopOfTheDisk)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "a.rkdk", 2048));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "other.rkdk", 2048));
   std::string config = WriteConfig("ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.rkdk\"\n"
                                    "ide0:0.redo = \"gone.REDO\"\n");
   for (const char *parent : {"a.rkdk", "other.rkdk"}) {
      SCOPED_TRACE(parent);
      MakeChild(parent, "a.rkdk.REDO");
      bool result = false;
      std::vector<Seen> seen = Walk(config, &result);
      EXPECT_TRUE(result);
      bool listed = false;
      for (const Seen &s : seen) {
         listed = listed || s.path == Path("a.rkdk.REDO");
      }
      EXPECT_EQ(listed, std::string(parent) == "a.rkdk");
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(Path("a.rkdk.REDO").c_str(), NULL));
   }
}

TEST_F(HostFiles, FailuresAndMissingInput)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "b.rkdk", 2048));
   // A missing descriptor is still reported, the answer is false and no later position is walked.
   std::string config = WriteConfig("ide0:0.present = \"TRUE\"\nide0:0.fileName = \"gone.rkdk\"\n"
                                    "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"b.rkdk\"\n");
   bool result = true;
   std::vector<Seen> seen = Walk(config, &result);
   EXPECT_FALSE(result);
   std::vector<Seen> want = {{config, false, 1, 0}, {Path("gone.rkdk"), false, 1, 0}};
   EXPECT_EQ(seen, want);

   // A present disk without a file name ends the walk with false.
   config = WriteConfig("ide0:0.present = \"TRUE\"\n");
   seen = Walk(config, &result);
   EXPECT_FALSE(result);
   EXPECT_EQ(seen.size(), 1u);

   // Nothing to walk: true, and only what exists is reported.
   seen = Walk(Path("missing.ruk"), &result);
   EXPECT_TRUE(result);
   EXPECT_TRUE(seen.empty());
   EXPECT_TRUE(VMHSEnumHostFilesForVm(NULL, NULL, NULL, Record, &seen));
}

/* A parent name that leads back to the disk itself is cut, not followed for ever. */
TEST_F(HostFiles, ParentLoopIsCut)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "base.rkdk", 2048));
   MakeChild("base.rkdk", "loop.rkdk");
   DiskLibHandle h = Open("loop.rkdk");
   ASSERT_NE(h, nullptr);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   free(info->parentFileName);
   info->parentFileName = strdup("loop.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_SetInfo(h, info));
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   std::vector<Seen> seen;
   EXPECT_FALSE(VMHSEnumHostFilesForRkdkFile(Path("loop.rkdk").c_str(), false, Record, &seen));
   EXPECT_GT(seen.size(), 256u);
}

}  // namespace
