/*
 * diskLibMigrateTest.cpp --
 *
 *    Migration of legacy copy-on-write disks through the public calls: the
 *    migrated disk holds the same data and database under the same name,
 *    and a migration that fails at any step leaves the old disk where it
 *    was, readable, with nothing of the attempt left behind that a later
 *    attempt does not clear.  Legacy plain disks keep their data files:
 *    only a new descriptor is written over them, and no leftover of any
 *    attempt takes those files with it.
 */

#include <algorithm>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

#include "diskLibApiTest.h"
#include "diskLibDevice.h"
#include "diskLibExtent.h"
#include "diskLibLegacy.h"

namespace {

/* An IDE legacy disk of 100 cylinders of 16 heads and 63 sectors. */
const uint64_t kCapacity = 1008 * 100;

const char *gFailAt;

DiskLibError
FailAt(const char *reason)
{
   if (strcmp(reason, gFailAt) == 0) {
      return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
   }
   return DISKLIBERR_SUCCESS;
}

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

   /* A migration whose step `step` fails as its operation would. */
   DiskLibError MigrateFailingAt(const char *step, bool monolithic)
   {
      gFailAt = step;
      DiskLib_SetMigrateFaultForTest(FailAt);
      DiskLibError err = Migrate(monolithic);
      DiskLib_SetMigrateFaultForTest(NULL);
      return err;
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
      LogCapture log;
      EXPECT_TRUE(DISKLIB_FAILED(MigrateFailingAt(step, true)));
      EXPECT_NE(log.Log().find("failed to migrateLegacySparse"), std::string::npos);
      EXPECT_NE(log.Log().find(step), std::string::npos);
      EXPECT_EQ(Files(), legacyFiles);
      ExpectData(DISK_CREATETYPE_LEGACY_SPARSE);
   }
   /* Failing to remove the old disk at the end leaves the migrated disk in place. */
   EXPECT_EQ(DISKLIBERR_SUCCESS, MigrateFailingAt("Couldn't unlink", true));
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

/* ---- Legacy plain disks ---- */

/* One sector of `fill` per sector of a file of `sectors`, the sector number in its first byte. */
Bytes
Numbered(uint64_t sectors, uint8_t fill)
{
   Bytes b(sectors * 512, fill);
   for (uint64_t s = 0; s < sectors; s++) {
      b[s * 512] = (uint8_t)s;
   }
   return b;
}

ino_t
Inode(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/* The smallest flat file a disk of its own can be made over: one IDE cylinder. */
const uint64_t kPiece = 16 * 63;

class PlainMigrate : public DiskLibMigrate {
protected:
   /* "a.rkdk" over the files `names`, one cylinder each. */
   void MakePlain(const std::vector<std::string> &names)
   {
      std::string text = "#vm|VERSION 3\nDRIVETYPE ide\nCYLINDERS 1\nHEADS 2\nSECTORS 15\n";
      for (size_t i = 0; i < names.size(); i++) {
         ASSERT_TRUE(WriteFileBytes(Path(names[i]), Numbered(kPiece, (uint8_t)(0x10 * (i + 1)))));
         text += "ACCESS \"" + names[i] + "\" " + std::to_string(kPiece * i) + " " +
                 std::to_string(kPiece) + "\n";
      }
      ASSERT_TRUE(WriteFileBytes(Path("a.rkdk"), Bytes(text.begin(), text.end())));
      disk = Bytes();
      for (size_t i = 0; i < names.size(); i++) {
         Bytes part = Numbered(kPiece, (uint8_t)(0x10 * (i + 1)));
         disk.insert(disk.end(), part.begin(), part.end());
      }
   }

   /* The disk at "a.rkdk" shows the data it was made with, under its create type. */
   void ExpectDisk(uint32_t createType)
   {
      DiskLibHandle h = Open("a.rkdk", DISKLIB_OPEN_READ_ONLY);
      ASSERT_NE(h, nullptr);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
      EXPECT_EQ(info->createType, createType);
      EXPECT_EQ(info->capacity, disk.size() / 512);
      DiskLib_FreeInfo(info);
      EXPECT_TRUE(Read(h, 0, disk.size() / 512) == disk);
      EXPECT_EQ(DBGet(h, "adapterType"), "ide");
      EXPECT_EQ(DBGet(h, "virtualHWVersion"), "3");
      EXPECT_EQ(DBGet(h, "geometry.heads"), "2");
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }

   Bytes disk;
};

TEST_F(PlainMigrate, APlainDiskKeepsItsFilesUnderANewDescriptor)
{
   struct Case {
      std::vector<std::string> files;
      uint32_t createType;
      std::set<std::string> after;
   } const cases[] = {
      {{"one.dat"}, DISK_CREATETYPE_MONOLITHIC_FLAT, {"a.rkdk", "a-flat.rkdk"}},
      /* A file already named as the new type names it is used where it is. */
      {{"a-flat.rkdk"}, DISK_CREATETYPE_MONOLITHIC_FLAT, {"a.rkdk", "a-flat.rkdk"}},
      {{"one.dat", "two.dat", "three.dat"},
       DISK_CREATETYPE_SPLIT_FLAT,
       {"a.rkdk", "a-f001.rkdk", "a-f002.rkdk", "a-f003.rkdk"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.files.size());
      MakePlain(c.files);
      std::vector<ino_t> inodes;
      for (const std::string &f : c.files) {
         inodes.push_back(Inode(Path(f)));
      }
      LogCapture log;
      ASSERT_EQ(DISKLIBERR_SUCCESS, Migrate(false));
      EXPECT_NE(log.Log().find("\"" + Path("a.rkdk") + "\" : migrated successfully."),
                std::string::npos);
      ExpectDisk(c.createType);
      EXPECT_EQ(Files(), c.after);
      /* The data was renamed, not copied. */
      std::vector<std::string> pieces(c.after.begin(), c.after.end());
      pieces.erase(std::find(pieces.begin(), pieces.end(), "a.rkdk"));
      if (c.files.size() == 1) {
         EXPECT_EQ(Inode(Path("a-flat.rkdk")), inodes[0]);
      } else {
         for (size_t i = 0; i < c.files.size(); i++) {
            char name[32];
            snprintf(name, sizeof name, "a-f%03zu.rkdk", i + 1);
            EXPECT_EQ(Inode(Path(name)), inodes[i]) << name;
         }
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(Path("a.rkdk").c_str(), NULL));
      EXPECT_TRUE(Files().empty());
   }
}

TEST_F(PlainMigrate, AFailureAtAnyStepLeavesThePlainDiskAndItsFiles)
{
   const char *const steps[] = {
      "Couldn't open file",        "Couldn't get Info for parent",
      "Couldn't create new DescriptorFile", "Couldn't Set Info",
      "Couldn't DBSet",            "Couldn't move the old disk aside",
      "Couldn't rename tmpFileName",
   };
   MakePlain({"one.dat", "two.dat"});
   const std::set<std::string> plainFiles = Files();
   for (const char *step : steps) {
      SCOPED_TRACE(step);
      LogCapture log;
      EXPECT_TRUE(DISKLIB_FAILED(MigrateFailingAt(step, false)));
      EXPECT_NE(log.Log().find("failed to migrateLegacyPlain"), std::string::npos);
      EXPECT_NE(log.Log().find(step), std::string::npos);
      EXPECT_EQ(Files(), plainFiles);
      ExpectDisk(DISK_CREATETYPE_LEGACY_PLAIN);
   }
   /* The old descriptor that cannot be removed at the end stays beside the new disk... */
   EXPECT_EQ(DISKLIBERR_SUCCESS, MigrateFailingAt("Couldn't Unlink old disk", false));
   ExpectDisk(DISK_CREATETYPE_SPLIT_FLAT);
   EXPECT_TRUE(Exists("a.rkdk-migrateold"));
   /* ... and goes alone with the next attempt. */
   EXPECT_EQ(DISKLIBERR_SUCCESS, Migrate(false));
   EXPECT_EQ(Files(), (std::set<std::string>{"a.rkdk", "a-f001.rkdk", "a-f002.rkdk"}));
   ExpectDisk(DISK_CREATETYPE_SPLIT_FLAT);
}

TEST_F(PlainMigrate, LeftoversOverTheSameFilesGoWithoutTheirData)
{
   MakePlain({"one.dat"});
   /* A new descriptor over the old file, as an attempt that stopped before its swap leaves it. */
   const std::string tmp = "version=1\nCID=12345678\nparentCID=ffffffff\n"
                           "createType=\"monolithicFlat\"\nRW 1008 FLAT \"one.dat\" 0\n"
                           "ddb.adapterType = \"ide\"\n";
   ASSERT_TRUE(WriteFileBytes(Path("a.rkdk-migratetmp"), Bytes(tmp.begin(), tmp.end())));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Migrate(false));
   ExpectDisk(DISK_CREATETYPE_MONOLITHIC_FLAT);
   EXPECT_EQ(Files(), (std::set<std::string>{"a.rkdk", "a-flat.rkdk"}));

   /* An old plain descriptor left aside while its file still opens under its old name. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(Path("a.rkdk").c_str(), NULL));
   MakePlain({"two.dat"});
   ASSERT_TRUE(File_Rename(Path("a.rkdk").c_str(), Path("a.rkdk-migrateold").c_str()));
   const std::string flat = "version=1\nCID=12345678\nparentCID=ffffffff\n"
                            "createType=\"custom\"\nRW 1008 FLAT \"two.dat\" 0\n"
                            "ddb.adapterType = \"ide\"\nddb.virtualHWVersion = \"3\"\n"
                            "ddb.geometry.heads = \"2\"\n";
   ASSERT_TRUE(WriteFileBytes(Path("a.rkdk"), Bytes(flat.begin(), flat.end())));
   EXPECT_EQ(DISKLIBERR_SUCCESS, Migrate(false));
   EXPECT_EQ(Files(), (std::set<std::string>{"a.rkdk", "two.dat"}));
   ExpectDisk(DISK_CREATETYPE_CUSTOM);
}

TEST_F(PlainMigrate, AStopWhileTheFilesTookTheirNewNamesIsFinished)
{
   /* The new descriptor had renamed the data file, not yet itself; the old one lay aside. */
   MakePlain({"one.dat"});
   ASSERT_TRUE(File_Rename(Path("a.rkdk").c_str(), Path("a.rkdk-migrateold").c_str()));
   ASSERT_TRUE(File_Rename(Path("one.dat").c_str(), Path("a-flat.rkdk").c_str()));
   const std::string tmp = "version=1\nCID=12345678\nparentCID=ffffffff\n"
                           "createType=\"monolithicFlat\"\nRW 1008 FLAT \"a-flat.rkdk\" 0\n"
                           "ddb.adapterType = \"ide\"\nddb.virtualHWVersion = \"3\"\n"
                           "ddb.geometry.heads = \"2\"\n";
   ASSERT_TRUE(WriteFileBytes(Path("a.rkdk-migratetmp"), Bytes(tmp.begin(), tmp.end())));
   LogCapture log;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Migrate(false));
   EXPECT_NE(log.Log().find("the migrated disk took the name"), std::string::npos);
   EXPECT_EQ(Files(), (std::set<std::string>{"a.rkdk", "a-flat.rkdk"}));
   ExpectDisk(DISK_CREATETYPE_MONOLITHIC_FLAT);
}

TEST_F(PlainMigrate, DisksThatCannotBeMigratedStayAsTheyAre)
{
   Device_SetOps(&kDeviceFiles);
   struct Case {
      const char *what;
      std::string text;
      DiskLibError kind;
      const char *reason;
   } const cases[] = {
      {"an extent on a host device", "DRIVETYPE ide\nACCESS \"part.img\" 0 4096\n", DISKLIBERR_INVAL,
       "Partition based extent migration not Implemented"},
      {"a shared-storage disk", "version=1\nCID=1\nparentCID=ffffffff\ncreateType=\"sanfsLegacy\"\n"
                                "RW 1008 FLAT \"part.dat\" 0\nddb.adapterType = \"ide\"\n",
       DISKLIBERR_NOTSUPPORTED, "Couldn't create new DescriptorFile"},
      {"a device descriptor", "DEVICE " + Path("part.img") + "\nACCESS 0 1007\n", DISKLIBERR_INVAL,
       "Not Implemented yet..."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      /* Two cylinders of the SCSI geometry the stand-in device answers with. */
      ASSERT_TRUE(WriteFileBytes(Path("part.img"), Numbered(4096, 0x55)));
      ASSERT_TRUE(WriteFileBytes(Path("part.dat"), Numbered(kPiece, 0x55)));
      ASSERT_TRUE(WriteFileBytes(Path("a.rkdk"), Bytes(c.text.begin(), c.text.end())));
      const std::set<std::string> before = Files();
      const Bytes text = ReadFileBytes(Path("a.rkdk"));
      LogCapture log;
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(Migrate(true)));
      EXPECT_NE(log.Log().find(c.reason), std::string::npos) << log.Log();
      EXPECT_EQ(Files(), before);
      EXPECT_TRUE(ReadFileBytes(Path("a.rkdk")) == text);
      EXPECT_TRUE(ReadFileBytes(Path("part.img")) == Numbered(4096, 0x55));
      EXPECT_TRUE(ReadFileBytes(Path("part.dat")) == Numbered(kPiece, 0x55));
   }
}

}  // namespace
