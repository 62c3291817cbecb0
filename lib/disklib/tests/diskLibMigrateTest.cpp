/*
 * diskLibMigrateTest.cpp --
 *
 *    Migration of legacy copy-on-write disks through the public calls: the
 *    migrated disk holds the same data and database under the same name,
 *    and a migration that fails at any step leaves the old disk where it
 *    was, readable, with nothing of the attempt left behind that a later
 *    attempt does not clear.
 */

#include <dirent.h>
#include <set>

#include "diskLibApiTest.h"
#include "diskLibExtent.h"
#include "diskLibLegacy.h"

namespace {

/* An IDE legacy disk of 100 cylinders of 16 heads and 63 sectors. */
const uint64_t kCapacity = 1008 * 100;

class DiskLibMigrate : public DiskLibApi {
protected:
   void TearDown() override
   {
      DiskLib_SetMigrateFaultForTest(NULL);
      DiskLibApi::TearDown();
   }

   /* "a.rkdk", a legacy disk with data in three places. */
   void MakeLegacy()
   {
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                Create(DISK_CREATETYPE_LEGACY_SPARSE, "a.rkdk", kCapacity, DISK_ADAPTER_IDE));
      DiskLibHandle h = Open("a.rkdk");
      ASSERT_NE(h, nullptr);
      for (const auto &w : writes) {
         ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, w.first, Pattern(16, w.second)));
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }

   /* The disk at "a.rkdk": its create type, and its data where it was written. */
   void ExpectData(uint32_t createType)
   {
      DiskLibHandle h = Open("a.rkdk", DISKLIB_OPEN_READ_ONLY);
      ASSERT_NE(h, nullptr);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
      EXPECT_EQ(info->createType, createType);
      EXPECT_EQ(info->capacity, kCapacity);
      DiskLib_FreeInfo(info);
      for (const auto &w : writes) {
         EXPECT_TRUE(Read(h, w.first, 16) == Pattern(16, w.second)) << "at " << w.first;
      }
      EXPECT_TRUE(Read(h, 50000, 8) == Bytes(8 * 512, 0));
      EXPECT_EQ(DBGet(h, "adapterType"), "ide");
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }

   std::set<std::string> Files() const
   {
      std::set<std::string> names;
      DIR *d = opendir(dir.c_str());
      for (struct dirent *e = d != NULL ? readdir(d) : NULL; e != NULL; e = readdir(d)) {
         if (e->d_name[0] != '.') {
            names.insert(e->d_name);
         }
      }
      if (d != NULL) {
         closedir(d);
      }
      return names;
   }

   DiskLibError Migrate(bool monolithic)
   {
      return DiskLib_Migrate(Path("a.rkdk").c_str(), monolithic, NULL, NULL);
   }

   const std::vector<std::pair<uint64_t, uint8_t>> writes = {
      {0, 0x11}, {4100, 0x22}, {kCapacity - 16, 0x33}};
};

TEST_F(DiskLibMigrate, LegacyDiskBecomesSparseWithTheSameData)
{
   struct Case {
      bool monolithic;
      uint32_t createType;
   } const cases[] = {
      {true, DISK_CREATETYPE_MONOLITHIC_SPARSE},
      {false, DISK_CREATETYPE_SPLIT_SPARSE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.monolithic);
      MakeLegacy();
      LogCapture log;
      ASSERT_EQ(DISKLIBERR_SUCCESS, Migrate(c.monolithic));
      EXPECT_NE(log.Log().find("\"" + Path("a.rkdk") + "\" : migrated successfully."),
                std::string::npos);
      ExpectData(c.createType);
      for (const std::string &f : Files()) {
         EXPECT_EQ(f.find("migrate"), std::string::npos) << f;
      }
      if (c.monolithic) {
         EXPECT_EQ(Files(), std::set<std::string>{"a.rkdk"});
      }
      /* A disk of a current type needs nothing. */
      log.Clear();
      std::set<std::string> before = Files();
      EXPECT_EQ(DISKLIBERR_SUCCESS, Migrate(true));
      EXPECT_NE(log.Log().find("No need to Migrate"), std::string::npos);
      EXPECT_EQ(Files(), before);
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(Path("a.rkdk").c_str(), NULL));
   }
}

const char *gFailAt;

DiskLibError
FailAt(const char *reason)
{
   if (strcmp(reason, gFailAt) == 0) {
      return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
   }
   return DISKLIBERR_SUCCESS;
}

TEST_F(DiskLibMigrate, AFailureAtAnyStepLeavesTheOldDiskReadable)
{
   const char *const steps[] = {
      "Couldn't open file", "Not enough disk space for migration", "Clone Failed",
      "Couldn't close the disk?", "Couldn't move the old disk aside", "Couldn't rename tmp file",
   };
   MakeLegacy();
   const std::set<std::string> legacyFiles = Files();
   for (const char *step : steps) {
      SCOPED_TRACE(step);
      gFailAt = step;
      DiskLib_SetMigrateFaultForTest(FailAt);
      LogCapture log;
      EXPECT_TRUE(DISKLIB_FAILED(Migrate(true)));
      EXPECT_NE(log.Log().find(std::string("failed to migrateLegacySparse")), std::string::npos);
      EXPECT_NE(log.Log().find(step), std::string::npos);
      DiskLib_SetMigrateFaultForTest(NULL);
      EXPECT_EQ(Files(), legacyFiles);
      ExpectData(DISK_CREATETYPE_LEGACY_SPARSE);
   }
   /* Failing to remove the old disk at the end leaves the migrated disk in place. */
   gFailAt = "Couldn't unlink";
   DiskLib_SetMigrateFaultForTest(FailAt);
   EXPECT_EQ(DISKLIBERR_SUCCESS, Migrate(true));
   DiskLib_SetMigrateFaultForTest(NULL);
   ExpectData(DISK_CREATETYPE_MONOLITHIC_SPARSE);
   EXPECT_TRUE(Exists("a.rkdk-migrateold"));
   /* ... and the next attempt clears what is left. */
   EXPECT_EQ(DISKLIBERR_SUCCESS, Migrate(true));
   EXPECT_EQ(Files(), std::set<std::string>{"a.rkdk"});
}

TEST_F(DiskLibMigrate, LegacyChildKeepsItsParentAndIdentity)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "base.rkdk", kCapacity, DISK_ADAPTER_IDE));
   DiskLibHandle base = Open("base.rkdk");
   ASSERT_NE(base, nullptr);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(base, 0, Pattern(64, 0x40)));
   uint32_t baseCID = DiskLib_GetCID(base);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(base));

   /* A legacy child file of the base, as an older product left it. */
   std::string path = Path("a.rkdk");
   DiskLibLegacyMagic magic = {};
   magic.driveType = "ide";
   magic.generation = 0x5151;
   magic.numDisks = 1;
   magic.totalCapacity = (uint32_t)kCapacity;
   magic.child.parentGeneration = baseCID;
   snprintf(magic.child.parentFileName, sizeof magic.child.parentFileName, "base.rkdk");
   DiskLibExtentCreateParam p = {};
   p.backingFile = path.c_str();
   p.type = DISK_EXTENT_SPARSE;
   p.length = kCapacity;
   p.sparse.grainSize = 128;
   p.sparse.sparseLegacyType = DISK_SPARSE_LEGACY;
   p.sparse.legacyMagic = &magic;
   p.sparse.dynamicAllocGT = 1;
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.create(&p, NULL, 0, NULL));

   DiskLibHandle h = Open("a.rkdk", DISKLIB_OPEN_CHAIN);
   ASSERT_NE(h, nullptr);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 8, Pattern(4, 0x70)));
   Bytes before = Read(h, 0, 64);
   uint32_t cid = DiskLib_GetCID(h);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   Bytes baseFile = ReadFileBytes(Path("base.rkdk"));

   ASSERT_EQ(DISKLIBERR_SUCCESS, Migrate(true));
   /* Alone, the new child names the same parent with the same identifiers. */
   h = Open("a.rkdk", DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(h, nullptr);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(info->createType, (uint32_t)DISK_CREATETYPE_MONOLITHIC_SPARSE);
   EXPECT_EQ(info->CID, cid);
   EXPECT_EQ(info->parentCID, baseCID);
   EXPECT_STREQ(info->parentFileName, "base.rkdk");
   DiskLib_FreeInfo(info);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   h = Open("a.rkdk", DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(h, nullptr);
   EXPECT_TRUE(Read(h, 0, 64) == before);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   EXPECT_TRUE(ReadFileBytes(Path("base.rkdk")) == baseFile) << "the parent was written";
   EXPECT_EQ(Files(), (std::set<std::string>{"a.rkdk", "base.rkdk"}));
}

TEST_F(DiskLibMigrate, AnInterruptedSwapIsUndoneByTheNextAttempt)
{
   MakeLegacy();
   /* As a crash between moving the old disk aside and moving the new one in leaves it. */
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             DiskLib_Rename(Path("a.rkdk").c_str(), Path("a.rkdk-migrateold").c_str(), NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "a.rkdk-migratetmp", kCapacity));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Migrate(true));
   ExpectData(DISK_CREATETYPE_MONOLITHIC_SPARSE);
   EXPECT_EQ(Files(), std::set<std::string>{"a.rkdk"});
}

}  // namespace
