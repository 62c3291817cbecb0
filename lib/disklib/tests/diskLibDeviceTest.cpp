/*
 * diskLibDeviceTest.cpp --
 *
 *    Raw devices: the facts a device answers (a scripted device whose
 *    control requests a table decides, over a regular file), the partition
 *    lists of sfdisk-made tables presented as devices, the partition list
 *    of a partitioned-device disk's extents, the open-time check, and a
 *    real loop device where the machine lets root attach one.
 */

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "diskLibCreate.h"
#include "diskLibDevice.h"
#include "logCapture.h"
#include "sfdiskImage.h"

namespace {

/* How the scripted device answers; every request succeeds unless told. */
struct Script {
   // The one path ScriptIsBlockDevice accepts. Assigning a new Script empties it, so it has to be
   // set again after each reset.
   std::string devicePath;
   // A nonzero value is the errno with which BLKGETSIZE64 fails. sizeErrno does the same for
   // BLKGETSIZE, so setting this one alone exercises the fallback to the older request.
   int size64Errno = 0;
   int sizeErrno = 0;
   uint64_t capacity = 0;     // sectors; 0: the file's own size
   int idlunErrno = 0;        // 0: a SCSI device
   int identityErrno = 0;
   uint16_t identity[3] = {0, 0, 0};   // cylinders, heads, sectors
   int geoErrno = 0;
   // The kernel's struct lists heads, sectors, cylinders and start, while DiskGeometry in these
   // tests lists cylinders first: {64, 32, 20, 0} here corresponds to {20, 64, 32} there.
   struct hd_geometry geo = {};
   // Counts geometry requests, so that a test can show the driver was not asked.
   int geoCalls = 0;
};

// The functions in DeviceOps take no context argument, so the script they follow has to be global.
Script gScript;

// The null test comes first because comparing a std::string with a null pointer is undefined.
bool
ScriptIsBlockDevice(const char *path)
{
   return path != nullptr && gScript.devicePath == path;
}

// Wraps an errno value as an AIOMgr error of the errno kind, which is how the scripted requests
// report failure.
AIOMgrError
Fail(int err)
{
   return AIOMgr_MakeError(AIOMGR_KIND_ERRNO, (uint32_t)err);
}

// Stands in for the driver: each request fails with its scripted errno if there is one, and
// otherwise fills the caller's buffer from the script.
AIOMgrError
ScriptIoctl(AIOMgrHandle *handle, unsigned long request, void *argument)
{
   Script &s = gScript;
   uint64_t capacity = s.capacity;
   // Without a scripted capacity the size of the opened file counts: an 8 MiB file gives 8388608 /
   // 512 = 16384 sectors.
   if (capacity == 0) {
      uint64_t bytes = 0;
      AIOMgr_GetSize(handle, &bytes);
      capacity = bytes / 512;
   }
   // This request answers in bytes and the older BLKGETSIZE in 512-byte sectors, hence the
   // multiplication here and none there.
   if (request == BLKGETSIZE64) {
      if (s.size64Errno != 0) {
         return Fail(s.size64Errno);
      }
      *(uint64_t *)argument = capacity * 512;
   } else if (request == BLKGETSIZE) {
      if (s.sizeErrno != 0) {
         return Fail(s.sizeErrno);
      }
      *(unsigned long *)argument = (unsigned long)capacity;
   } else if (request == 0x5382) {
      // Success alone marks the device as SCSI; the argument is left unfilled.
      if (s.idlunErrno != 0) {
         return Fail(s.idlunErrno);
      }
   } else if (request == HDIO_GET_IDENTITY) {
      if (s.identityErrno != 0) {
         return Fail(s.identityErrno);
      }
      // The identity data is addressed as 16-bit words: cylinders in word 1, heads in word 3,
      // sectors in word 6. The other words are left as the caller passed them.
      uint16_t *words = (uint16_t *)argument;
      words[1] = s.identity[0];
      words[3] = s.identity[1];
      words[6] = s.identity[2];
   } else if (request == HDIO_GETGEO) {
      // Counted before the error check, so a request that is scripted to fail counts as asked too.
      s.geoCalls++;
      if (s.geoErrno != 0) {
         return Fail(s.geoErrno);
      }
      *(struct hd_geometry *)argument = s.geo;
   } else {
      // Linux gives the same errno for a request that a device does not support.
      return Fail(ENOTTY);
   }
   return AIOMGR_SUCCESS;
}

// Takes cylinders, heads, sectors in that order, unlike the hd_geometry initialisers next to its
// calls.
void
SetIdentity(Script &s, uint16_t cylinders, uint16_t heads, uint16_t sectors)
{
   s.identity[0] = cylinders;
   s.identity[1] = heads;
   s.identity[2] = sectors;
}

const DeviceOps kScriptOps = {"script", ScriptIsBlockDevice, ScriptIoctl};

/* Regular files as devices, but only the one the script names. */
bool
OneFileIsBlockDevice(const char *path)
{
   // Both conditions must hold: the file operations treat regular files as devices, and the path
   // test narrows that to one. The copy of the partition tables in the same directory is therefore
   // not taken for a second device.
   return ScriptIsBlockDevice(path) && Device_FileOps.isBlockDevice(path);
}

const DeviceOps kOneFileOps = {"one file", OneFileIsBlockDevice, Device_FileOps.ioctl};

/* One primary and an extended partition with three logicals (boot records 0, 10, 19, 39). */
const char kChain[] = "start=2, size=6, type=83\n"
                      "start=10, size=100, type=5\n"
                      "start=12, size=4, type=83\n"
                      "start=20, size=6, type=82\n"
                      "start=40, size=10, type=c\n";

class DeviceTest : public ::testing::Test {
protected:
   // The script is in place before the scripted operations are installed, and TearDown puts the
   // old operations back before DiskLib_Exit. A failed ASSERT here makes gtest skip the test body
   // but still run TearDown.
   void SetUp() override
   {
      char tmpl[] = "/tmp/devicetest.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      device = dir + "/host1-disk";
      // Replaces the whole script, so no errno, capacity or call count carries over from an
      // earlier test.
      gScript = Script();
      gScript.devicePath = device;
      ASSERT_TRUE(DiskLib_Init());
      oldOps = Device_SetOps(&kScriptOps);
   }
   void TearDown() override
   {
      Device_SetOps(oldOps);
      DiskLib_Exit();
      (void)!system(("rm -rf '" + dir + "'").c_str());
   }

   void NeedSfdisk()
   {
      if (!sfdisk::Available()) {
         GTEST_SKIP() << "sfdisk is not installed (package fdisk)";
      }
   }

   /* A device file of `sectors` zero sectors. */
   void MakeBlank(uint64_t sectors)
   {
      FILE *f = fopen(device.c_str(), "w");
      ASSERT_NE(nullptr, f);
      // Extending an empty file with ftruncate makes it read as zeros, so the device carries no
      // partition table.
      ASSERT_EQ(0, ftruncate(fileno(f), (off_t)(sectors * 512)));
      fclose(f);
   }

   std::string dir;
   std::string device;
   const DeviceOps *oldOps = nullptr;
   LogCapture capture;
};

struct Facts {
   DiskLibError err;
   uint64_t capacity;
   DiskGeometry physical, bios;
   bool isIDE;
};

// capacity and isIDE start out uninitialised. The failing rows of FactsTable expect zero and
// false, so they also check that DeviceGetFacts sets its outputs when it fails.
Facts
GetFacts(const std::string &path)
{
   Facts f;
   f.err = DeviceGetFacts(path.c_str(), &f.capacity, &f.physical, &f.bios, &f.isIDE);
   return f;
}

void
ExpectGeometry(const DiskGeometry &want, const DiskGeometry &got, const char *what)
{
   EXPECT_EQ(want.cylinders, got.cylinders) << what;
   EXPECT_EQ(want.heads, got.heads) << what;
   EXPECT_EQ(want.sectors, got.sectors) << what;
}

// Runs DeviceGetFacts against one scripted device per row, from plain SCSI and IDE answers to
// devices that answer almost nothing.
TEST_F(DeviceTest, FactsTable)
{
   // 16383 x 16 x 63 x 4 = 66056256 sectors, four times what the 16383 reported cylinders cover.
   // The ull suffix makes the product 64 bits wide.
   const uint64_t lbaCapacity = 16383ull * 16 * 63 * 4;
   // The script member is a plain function pointer, so the lambdas must not capture anything. The
   // log member is a part of the expected output, in which "%s" stands for the device path.
   struct Case {
      const char *name;
      void (*script)(Script &);
      uint32_t errKind;
      uint64_t capacity;
      DiskGeometry physical, bios;
      bool isIDE;
      const char *log;
   } cases[] = {
      {"SCSI: the driver's geometry", [](Script &s) { s.geo = {64, 32, 20, 0}; },
       DISKLIBERR_SUCCESS, 40960, {20, 64, 32}, {20, 64, 32}, false,
       "DISKLIB-DEVCRL: Facts for %s: Cap=40960 Phys C/H/S=20/64/32 BIOS C/H/S=20/64/32 "
       "Adap=SCSI\n"},
      {"SCSI: geometry short of the capacity",
       [](Script &s) {
          // 21 x 64 x 32 is 43008 sectors and not 40970. The difference is logged, but the call
          // succeeds and returns both values as the driver gave them.
          s.capacity = 40970;
          s.geo = {64, 32, 21, 0};
       },
       DISKLIBERR_SUCCESS, 40970, {21, 64, 32}, {21, 64, 32}, false,
       "DISKLIB-DEVCRL: Capacity 40970 doesn't match geometry 21/64/32\n"},
      {"SCSI: no geometry", [](Script &s) { s.geo = {0, 32, 20, 0}; },
       DISKLIBERR_INVALIDDEVICE, 0, {}, {}, false,
       "DISKLIB-DEVCRL: Failed to get valid geometry 20/0/32\n"},
      {"SCSI: geometry query fails", [](Script &s) { s.geoErrno = EIO; },
       DISKLIBERR_SYSTEM, 0, {}, {}, false, "DISKLIB-DEVCRL: Unable to retrieve geometry.\n"},
      {"IDE: BIOS cylinders capped at 1024",
       [](Script &s) {
          // The failed bus query sends the code on to the identity request. 2000 x 16 x 63 gives
          // the 2016000 sectors in the log; the physical geometry keeps 2000 cylinders and the
          // BIOS one stops at 1024.
          s.idlunErrno = EINVAL;
          s.capacity = 2000 * 16 * 63;
          SetIdentity(s, 2000, 16, 63);
          s.geo = {16, 63, 2000, 0};
       },
       DISKLIBERR_SUCCESS, 2000 * 16 * 63, {2000, 16, 63}, {1024, 16, 63}, true,
       "DISKLIB-DEVCRL: IDE disk 2016000 2000/16/63\n"},
      {"IDE: LBA disk keeps 16383 cylinders",
       [](Script &s) {
          // The capacity would need 66056256 / (16 x 63) = 65532 cylinders, the number in brackets
          // in the log. The physical geometry keeps the identity's 16383, and the BIOS geometry is
          // the driver's 1023/255/63.
          s.idlunErrno = EINVAL;
          s.capacity = 16383ull * 16 * 63 * 4;
          SetIdentity(s, 16383, 16, 63);
          s.geo = {255, 63, 1023, 0};
       },
       DISKLIBERR_SUCCESS, lbaCapacity, {16383, 16, 63}, {1023, 255, 63}, true,
       "DISKLIB-DEVCRL: LBA IDE disk 66056256 16383(65532)/16/63\n"},
      {"IDE: Linux disagrees on cylinders",
       [](Script &s) {
          // The capacity works out at 1108800 / (16 x 63) = 1100 cylinders against 1000 in the
          // identity. That is logged, and the identity's number is kept.
          s.idlunErrno = EINVAL;
          s.capacity = 1100 * 16 * 63;
          SetIdentity(s, 1000, 16, 63);
          s.geo = {16, 63, 1000, 0};
       },
       DISKLIBERR_SUCCESS, 1100 * 16 * 63, {1000, 16, 63}, {1000, 16, 63}, true,
       "DISKLIB-DEVCRL: Linux disagrees with cylinder calculation (1100 vs 1000)\n"
       "DISKLIB-DEVCRL: IDE disk 1108800 1000/16/63\n"},
      {"IDE: identity without geometry",
       [](Script &s) {
          // A head count of zero makes the geometry unusable, so the device is refused as invalid
          // and the capacity comes back as 0.
          s.idlunErrno = EINVAL;
          SetIdentity(s, 1000, 0, 63);
       },
       DISKLIBERR_INVALIDDEVICE, 0, {}, {}, false,
       "DISKLIB-DEVCRL: Failed to get valid geometry from IDENTITY 1000/0/63\n"},
      {"IDE: identity query fails",
       [](Script &s) {
          // EIO counts as a real failure and ends in a system error. The rows below use ENOTTY and
          // EINVAL for the same request, and there the code carries on with another geometry.
          s.idlunErrno = EINVAL;
          s.identityErrno = EIO;
       },
       DISKLIBERR_SYSTEM, 0, {}, {}, false,
       "DISKLIB-DEVCRL: Unable to retrieve identity structure.\n"},
      /* virtio: no bus query, the driver's heads and sectors, cylinders from the capacity. */
      {"no bus query: the driver's geometry",
       [](Script &s) {
          // The driver's cylinder field has 16 bits and cannot hold the true count, so cylinders
          // come from the capacity: 2^32 / (64 x 32) = 2097152.
          s.idlunErrno = ENOTTY;
          s.identityErrno = ENOTTY;
          s.capacity = 1ull << 32;
          s.geo = {64, 32, 0xFFFF, 0};
       },
       DISKLIBERR_SUCCESS, 1ull << 32, {2097152, 64, 32}, {2097152, 64, 32}, false,
       "answers neither the SCSI nor the IDE query; using a computed geometry.\n"},
      /* loop: not even a geometry; one computed from the capacity. */
      {"no bus query, no geometry",
       [](Script &s) {
          // With no geometry from the driver, 255 heads and 63 sectors are assumed: 8388608 / (255
          // x 63) = 522, rounded down.
          s.idlunErrno = EINVAL;
          s.identityErrno = EINVAL;
          s.geoErrno = ENOTTY;
          s.capacity = 8388608;
       },
       DISKLIBERR_SUCCESS, 8388608, {522, 255, 63}, {522, 255, 63}, false,
       "Adap=SCSI\n"},
      {"capacity from the older query",
       [](Script &s) {
          // BLKGETSIZE64 fails and BLKGETSIZE supplies the 40960 sectors, so the result equals
          // that of the first row.
          s.size64Errno = ENOTTY;
          s.geo = {64, 32, 20, 0};
       },
       DISKLIBERR_SUCCESS, 40960, {20, 64, 32}, {20, 64, 32}, false, "Cap=40960"},
      {"no capacity",
       [](Script &s) {
          s.size64Errno = ENOTTY;
          s.sizeErrno = ENOTTY;
       },
       DISKLIBERR_SYSTEM, 0, {}, {}, false, "DISKLIB-DEVCRL: Unable to retrieve capacity.\n"},
   };
   // 40960 sectors is exactly 20 x 64 x 32, the geometry of the first row, which sets no capacity
   // of its own.
   MakeBlank(40960);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The path goes back in before the row's script runs; with an empty path the device would be
      // refused before any request.
      gScript = Script();
      gScript.devicePath = device;
      c.script(gScript);
      capture.Clear();
      Facts f = GetFacts(device);
      EXPECT_EQ(c.errKind, DISKLIB_ERROR_KIND(f.err)) << DiskLib_Err2String(f.err);
      EXPECT_EQ(c.capacity, f.capacity);
      ExpectGeometry(c.physical, f.physical, "physical");
      ExpectGeometry(c.bios, f.bios, "bios");
      EXPECT_EQ(c.isIDE, f.isIDE);
      std::string want = c.log;
      size_t at = want.find("%s");
      if (at != std::string::npos) {
         want.replace(at, 2, device);
      }
      EXPECT_NE(std::string::npos, capture.Log().find(want)) << capture.Log();
   }
}

// A file that exists but is not the scripted device is refused by the facts and by the partition
// list, each with its own message.
TEST_F(DeviceTest, FactsOfWhatIsNoDevice)
{
   std::string other = dir + "/host1.rkdk";
   FILE *f = fopen(other.c_str(), "w");
   ASSERT_NE(nullptr, f);
   fclose(f);
   EXPECT_FALSE(DeviceIsBlockDevice(other.c_str()));
   Facts facts = GetFacts(other);
   EXPECT_EQ((DiskLibError)DISKLIBERR_INVALIDDEVICE, facts.err);
   EXPECT_NE(std::string::npos,
             capture.Log().find("DISKLIB-DEVCRL: '" + other +
                                "' does not appear to be a valid device.\n"));
   DevicePartitionList *list = nullptr;
   EXPECT_EQ((DiskLibError)DISKLIBERR_INVALIDDEVICE,
             DeviceGetPartitionList(other.c_str(), &list));
   // The failed call leaves no list behind, so there is nothing to free.
   EXPECT_EQ(nullptr, list);
   EXPECT_NE(std::string::npos,
             capture.Log().find("DEVCREAT: '" + other + "' does not appear to be a device\n"));
}

// With a partition table on the device, both geometries are found without the driver's help. On
// the blank device in FactsTable, the same EIO ends in an error.
TEST_F(DeviceTest, GuessedGeometryNeedsNoDriverGeometry)
{
   NeedSfdisk();
   ASSERT_TRUE(sfdisk::Make(device, 64 << 20, "start=2048, size=100000, type=83\n"));
   gScript.geoErrno = EIO;   // asking would fail the facts
   Facts f = GetFacts(device);
   ASSERT_EQ((DiskLibError)DISKLIBERR_SUCCESS, f.err);
   EXPECT_EQ(0, gScript.geoCalls);
   // 64 MiB / 512 = 131072 sectors.
   EXPECT_EQ(131072u, f.capacity);
   // The cylinder count must be the capacity divided by heads and then by sectors, rounded down.
   // The next check rules out a geometry with a single head.
   EXPECT_EQ(f.bios.cylinders, (uint32_t)(131072 / f.bios.heads / f.bios.sectors));
   EXPECT_GT(f.bios.heads, 1u);
   ExpectGeometry(f.bios, f.physical, "physical");
}

// Starts and sizes are in sectors, counted from the beginning of the device and not from a boot
// record.
struct Part {
   uint64_t start, size;
   const char *typeName;
};

void
ExpectPartitions(const std::vector<Part> &want, const DevicePartitionList *list)
{
   // Guards the indexing below: a list of another length ends the helper here.
   ASSERT_EQ((int32_t)want.size(), list->numPartitions);
   for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE("partition " + std::to_string(i));
      EXPECT_EQ(want[i].start, list->partitions[i].start);
      EXPECT_EQ(want[i].size, list->partitions[i].size);
      EXPECT_STREQ(want[i].typeName, list->partitions[i].typeName);
      // A list read from the device marks no partition accessible. The flag gets set in lists made
      // by DeviceGetExtentPartitions.
      EXPECT_FALSE(list->partitions[i].accessible);
      ASSERT_NE(nullptr, list->partitions[i].entry);
      EXPECT_EQ(want[i].start, list->partitions[i].entry->start);
   }
}

TEST_F(DeviceTest, PartitionListOfARegularFilePresentedAsADevice)
{
   NeedSfdisk();
   // Replaces the scripted operations from SetUp, so the answers now come from the file itself.
   // TearDown still restores the operations saved before the test.
   Device_SetOps(&Device_FileOps);
   ASSERT_TRUE(sfdisk::Make(device, 8 << 20, kChain));
   DevicePartitionList *list = nullptr;
   ASSERT_EQ((DiskLibError)DISKLIBERR_SUCCESS, DeviceGetPartitionList(device.c_str(), &list));
   EXPECT_EQ(device, list->devicePath);
   // The extended partition at sector 10 is a container and gets no entry of its own; the three
   // logicals inside it follow the primary.
   ExpectPartitions({{2, 6, "Linux"}, {12, 4, "Linux"}, {20, 6, "Linux swap"},
                     {40, 10, "Win95 FAT32 (LBA)"}},
                    list);
   const DeviceFacts *f = list->facts;
   ASSERT_NE(nullptr, f);
   EXPECT_EQ(device, f->devicePath);
   EXPECT_EQ(16384u, f->capacity);
   EXPECT_FALSE(f->isIDE);
   /* One offset per table image: the extended partition and each link. */
   ASSERT_EQ(4, f->numTables);
   // Sector 0 holds the main table and 10 is the start of the extended partition. 19 and 39 are
   // the boot records directly before the logicals at 20 and 40.
   const uint64_t offsets[] = {0, 10, 19, 39};
   for (int i = 0; i < 4; i++) {
      EXPECT_EQ(offsets[i], f->tableOffsets[i]);
   }
   ASSERT_NE(nullptr, f->partitionTables);
   EXPECT_EQ(4u, f->partitionTables->tableCount);
   EXPECT_NE(std::string::npos,
             capture.Log().find("DEVCREAT: PartitionTables : 4\nDEVCREAT: At 0\nDEVCREAT: At 10\n"
                                "DEVCREAT: At 19\nDEVCREAT: At 39\n"));
   DevicePartitionList_Free(list);
   // Freeing a null list has to be harmless, as the next test frees one after each refused table.
   DevicePartitionList_Free(nullptr);
}

/* Entries that are left out, and entries that refuse the device. */
TEST_F(DeviceTest, PartitionListRules)
{
   NeedSfdisk();
   // Each row overwrites a few bytes of a fresh image. The first partition starts at sector 2 of
   // 16384, so a size of 16382 just fits and 16383 is one too many. In an entry, byte 0 is the
   // active flag, 4 the type, 8 the start and 12 the size. Zeroing offset 510 wipes the signature
   // of sector 0, which makes the table unreadable.
   struct Case {
      const char *name;
      uint64_t offset;
      std::vector<uint8_t> bytes;
      uint64_t capacity;   // 0: the file's
      uint32_t errKind;
      size_t numPartitions;
      const char *log;
   } cases[] = {
      {"untouched", 0, {}, 0, DISKLIBERR_SUCCESS, 4, "DEVCREAT: PartitionTables : 4\n"},
      {"active flag 0x01", sfdisk::EntryOffset(0, 0, 0), {0x01}, 0,
       DISKLIBERR_INVALIDPARTITIONTABLE, 0,
       "DEVCREAT: Bogus partition table detected. Invalid active flag.\n"},
      {"active flag 0x80", sfdisk::EntryOffset(19, 0, 0), {0x80}, 0, DISKLIBERR_SUCCESS, 4,
       "DEVCREAT: PartitionTables : 4\n"},
      {"start 0", sfdisk::EntryOffset(0, 0, 8), sfdisk::LE32(0), 0, DISKLIBERR_SUCCESS, 3,
       "DEVCREAT: Start sector 0 partition encountered. Skipping.\n"},
      {"size 0", sfdisk::EntryOffset(0, 0, 12), sfdisk::LE32(0), 0, DISKLIBERR_SUCCESS, 3,
       "DEVCREAT: Zero size partition encountered. Skipping.\n"},
      {"past the end", sfdisk::EntryOffset(0, 0, 12), sfdisk::LE32(16383), 0,
       DISKLIBERR_INVALIDPARTITIONTABLE, 0,
       "DEVCREAT: Bogus partition table detected. Invalid start/size.\n"},
      {"ends on the last sector", sfdisk::EntryOffset(0, 0, 12), sfdisk::LE32(16382), 0,
       DISKLIBERR_SUCCESS, 4, "DEVCREAT: PartitionTables : 4\n"},
      {"starts past the end", sfdisk::EntryOffset(39, 0, 8), sfdisk::LE32(20000), 0,
       DISKLIBERR_INVALIDPARTITIONTABLE, 0, "Invalid start/size"},
      /* 2^32 sectors or more: no bounds to check against. */
      {"past the end of a huge device", sfdisk::EntryOffset(0, 0, 12), sfdisk::LE32(0xFFFFFFF0),
       1ull << 32, DISKLIBERR_SUCCESS, 4, "DEVCREAT: PartitionTables : 4\n"},
      {"unreadable table", 510, {0, 0}, 0, DISKLIBERR_INVALIDDEVICE, 0,
       "DEVCREAT: Failed to get partition list of '%s': "},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The patch changes the file in place, so every row starts from a newly made image.
      ASSERT_TRUE(sfdisk::Make(device, 8 << 20, kChain));
      if (!c.bytes.empty()) {
         ASSERT_TRUE(sfdisk::Patch(device, c.offset, c.bytes));
      }
      gScript = Script();
      gScript.devicePath = device;
      // Zero falls back to the 16384 sectors of the file. The huge-device row sets 2^32 here
      // although the file stays at 8 MiB.
      gScript.capacity = c.capacity;
      gScript.geo = {255, 63, 1, 0};
      capture.Clear();
      DevicePartitionList *list = nullptr;
      DiskLibError err = DeviceGetPartitionList(device.c_str(), &list);
      EXPECT_EQ(c.errKind, DISKLIB_ERROR_KIND(err)) << DiskLib_Err2String(err);
      if (c.errKind == DISKLIBERR_SUCCESS) {
         ASSERT_NE(nullptr, list);
         EXPECT_EQ((int32_t)c.numPartitions, list->numPartitions);
      } else {
         EXPECT_EQ(nullptr, list);
      }
      std::string want = c.log;
      size_t at = want.find("%s");
      if (at != std::string::npos) {
         want.replace(at, 2, device);
      }
      EXPECT_NE(std::string::npos, capture.Log().find(want)) << capture.Log();
      // The list is null in the refused rows, which the call accepts, so no branch is needed.
      DevicePartitionList_Free(list);
   }
   // Relies on the unreadable table being the last row: no later capture.Clear() comes between its
   // warning and this check.
   EXPECT_NE(std::string::npos,
             capture.Warnings().find("DEVCREAT: Unable to read partitions from device\n"));
}

/* A reader over a copy of the device's bytes: the tables a virtual disk carries. */
struct Copy {
   std::vector<uint8_t> bytes;
   // The reader callback that DeviceCheckExtentPartitions is given. first and count are in
   // sectors, and data is the pointer passed along with the function, here a Copy.
   static bool Read(void *data, uint64_t first, uint32_t count, void *buffer)
   {
      Copy *c = (Copy *)data;
      // Refuses a request that runs past the copied bytes, which memcpy would otherwise read
      // beyond the buffer.
      if ((first + count) * 512 > c->bytes.size()) {
         return false;
      }
      memcpy(buffer, c->bytes.data() + first * 512, (size_t)count * 512);
      return true;
   }
};

// Follows a partitioned-device disk through both uses of its extents: finding which partitions it
// maps, then comparing its own tables with those on the device.
TEST_F(DeviceTest, ExtentPartitionsAndTheOpenCheck)
{
   NeedSfdisk();
   // Both the device and the copy of its tables are regular files. These operations accept just
   // the first, so the extents name a single device.
   Device_SetOps(&kOneFileOps);
   ASSERT_TRUE(sfdisk::Make(device, 8 << 20, kChain));
   std::string tables = dir + "/host1-pt.rkdk";
   ASSERT_EQ(0, system(("cp '" + device + "' '" + tables + "'").c_str()));
   const char *dev = device.c_str();
   const char *tab = tables.c_str();

   /* The layout a partitioned-device disk has: tables, the first and third partitions mapped. */
   const DeviceExtentView layout[] = {
      {tab, 2, DISK_EXTENT_FLAT},         {dev, 6, DISK_EXTENT_FLAT},
      {tab, 4, DISK_EXTENT_FLAT},         {nullptr, 4, DISK_EXTENT_ZERO},
      {tab, 4, DISK_EXTENT_FLAT},         {dev, 6, DISK_EXTENT_FLAT},
      {nullptr, 14, DISK_EXTENT_ZERO},    {nullptr, 10, DISK_EXTENT_ZERO},
      {nullptr, 16334, DISK_EXTENT_ZERO},
   };
   // The extent lengths add up to 16384, the whole device. Device extents begin at sectors 2 and
   // 20, where the first and third partitions start, and zero extents cover the partitions at 12
   // and 40. Hence accessible is expected for indexes 0 and 2.
   DevicePartitionList *list = nullptr;
   ASSERT_EQ((DiskLibError)DISKLIBERR_SUCCESS, DeviceGetExtentPartitions(layout, 9, &list));
   ASSERT_EQ(4, list->numPartitions);
   EXPECT_TRUE(list->partitions[0].accessible);
   EXPECT_FALSE(list->partitions[1].accessible);
   EXPECT_TRUE(list->partitions[2].accessible);
   EXPECT_FALSE(list->partitions[3].accessible);
   EXPECT_NE(std::string::npos, capture.Log().find("DEVCREAT: Found a device: " + device + "\n"));
   DevicePartitionList_Free(list);

   /* An extent that runs across the start of a partition. */
   const DeviceExtentView crossing[] = {{tab, 3, DISK_EXTENT_FLAT}, {dev, 16381, DISK_EXTENT_FLAT}};
   capture.Clear();
   // The first extent covers sectors 0 to 2, while a partition starts at sector 2, so the extent
   // boundaries do not line up with the partitions.
   EXPECT_EQ((DiskLibError)DISKLIBERR_PARTMISMATCH, DeviceGetExtentPartitions(crossing, 2, &list));
   // list still held the pointer freed above, so null here shows that a failing call clears its
   // output.
   EXPECT_EQ(nullptr, list);
   EXPECT_NE(std::string::npos, capture.Log().find("DEVCREAT: Partition mismatch!\n"));
   EXPECT_NE(std::string::npos, capture.Log().find("DEVCREAT: GetPartitionList failed: "));

   const DeviceExtentView noDevice[] = {{tab, 16384, DISK_EXTENT_FLAT}};
   // A count of 0 gives no extents at all; 1 gives an extent whose file is not a device. Both
   // leave no device to ask and get the same message.
   for (uint32_t n : {0u, 1u}) {
      capture.Clear();
      EXPECT_EQ((DiskLibError)DISKLIBERR_PARTMISMATCH, DeviceGetExtentPartitions(noDevice, n, &list));
      EXPECT_NE(std::string::npos,
                capture.Log().find("DEVCREAT: Your disk doesn't have a single partition selected."
                                   "  Please regenerate.\n"));
      // Passing null as the reader's data works because the check has to fail before it reads:
      // Copy::Read would dereference the pointer.
      EXPECT_EQ((DiskLibError)DISKLIBERR_PARTMISMATCH,
                DeviceCheckExtentPartitions(noDevice, n, 16384, Copy::Read, nullptr));
   }

   /* The open-time check: the disk's own tables against the device's. */
   struct Case {
      const char *name;
      bool onDevice;   // patch the device, else the disk's copy
      uint64_t offset;
      std::vector<uint8_t> bytes;
      // Hiding works in one direction: a partition hidden in the disk's tables matches the device,
      // one hidden on the device alone does not. To lose the last logical, the row clears the type
      // of the second entry at sector 19, the link to the boot record at 39, which leaves the
      // device with three partitions instead of four.
      DiskLibError err;
      const char *log;
   } cases[] = {
      {"unchanged", true, 0, {}, DISKLIBERR_SUCCESS, ""},
      /* The disk hides the second logical: any type on the device matches. */
      {"hidden on the disk", false, sfdisk::EntryOffset(19, 0, 4), {PARTITION_TYPE_HIDDEN},
       DISKLIBERR_SUCCESS, ""},
      {"device lost its last logical", true, sfdisk::EntryOffset(19, 1, 4), {0},
       DISKLIBERR_PARTMISMATCH, "DEVCREAT: num Partition mismatch!\n"},
      {"device partition resized", true, sfdisk::EntryOffset(0, 0, 12), sfdisk::LE32(5),
       DISKLIBERR_PARTMISMATCH, "DEVCREAT: Partition start or size mismatch\n"},
      {"device partition retyped", true, sfdisk::EntryOffset(0, 0, 4), {0x07},
       DISKLIBERR_PARTMISMATCH, "DEVCREAT: Partition type mismatch\n"},
      {"hidden on the device only", true, sfdisk::EntryOffset(19, 0, 4), {PARTITION_TYPE_HIDDEN},
       DISKLIBERR_PARTMISMATCH, "DEVCREAT: Partition type mismatch\n"},
      {"disk tables unreadable", false, 510, {0, 0}, DISKLIBERR_INVALIDDEVICE, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(sfdisk::Make(device, 8 << 20, kChain));
      Copy copy;
      // The copy is taken before the patch, so the two sides start out equal and the patch changes
      // one of them.
      copy.bytes = sfdisk::Read(device);
      if (!c.bytes.empty()) {
         if (c.onDevice) {
            ASSERT_TRUE(sfdisk::Patch(device, c.offset, c.bytes));
         } else {
            memcpy(copy.bytes.data() + c.offset, c.bytes.data(), c.bytes.size());
         }
      }
      capture.Clear();
      EXPECT_EQ(c.err, DeviceCheckExtentPartitions(layout, 9, 16384, Copy::Read, &copy));
      // An empty expected text is found in any log, so for those rows the error code is the real
      // check.
      EXPECT_NE(std::string::npos, capture.Log().find(c.log)) << capture.Log();
   }
}

/* Detaches the loop device it attached, whatever the test does. */
struct LoopDevice {
   // Stays empty until losetup has succeeded, which tells the destructor whether there is anything
   // to detach.
   std::string path;
   ~LoopDevice()
   {
      if (!path.empty()) {
         (void)!system(("losetup -d '" + path + "'").c_str());
      }
   }
};

// Repeats the facts and partition checks on a real block device. It needs sfdisk, losetup and
// root, and skips where attaching is not possible.
TEST_F(DeviceTest, LoopDeviceAnswersAsADiskWithAComputedGeometry)
{
   NeedSfdisk();
   if (geteuid() != 0) {
      GTEST_SKIP() << "attaching a loop device needs root";
   }
   if (system("command -v losetup >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "losetup is not installed (package mount)";
   }
   std::string image = dir + "/host1.img";
   ASSERT_TRUE(sfdisk::Make(image, 64 << 20, kChain));
   LoopDevice loop;
   // losetup picks the first free device and prints its name, which is the only way to learn which
   // one it took.
   FILE *p = popen(("losetup -f --show '" + image + "' 2>/dev/null").c_str(), "r");
   ASSERT_NE(nullptr, p);
   char name[256] = "";
   bool got = fgets(name, sizeof name, p) != nullptr;
   // pclose collects the exit status, so it runs before the decision below; a line of output alone
   // does not prove that the attach worked.
   int status = pclose(p);
   if (!got || status != 0) {
      GTEST_SKIP() << "losetup could not attach a loop device here";
   }
   // fgets keeps the newline, which would make the path name no existing device and spoil the
   // detach command as well.
   name[strcspn(name, "\n")] = '\0';
   loop.path = name;

   // Takes the scripted operations out. From here on the loop device counts as a block device,
   // while the regular file behind it does not.
   Device_SetOps(nullptr);
   ASSERT_TRUE(DeviceIsBlockDevice(loop.path.c_str()));
   EXPECT_FALSE(DeviceIsBlockDevice(image.c_str()));
   Facts f = GetFacts(loop.path);
   ASSERT_EQ((DiskLibError)DISKLIBERR_SUCCESS, f.err) << capture.Log();
   EXPECT_EQ(131072u, f.capacity);
   EXPECT_FALSE(f.isIDE);
   // The product is nonzero only if cylinders, heads and sectors are all nonzero. Exact values are
   // not fixed here, just that physical and BIOS geometry agree.
   EXPECT_NE(0u, f.bios.cylinders * f.bios.heads * f.bios.sectors);
   ExpectGeometry(f.bios, f.physical, "physical");
   EXPECT_NE(std::string::npos, capture.Log().find("' answers neither the SCSI nor the IDE query"))
      << capture.Log();

   DevicePartitionList *list = nullptr;
   // The image holds the same chain as the regular-file test, so the same four partitions and four
   // tables have to come back through the real device.
   ASSERT_EQ((DiskLibError)DISKLIBERR_SUCCESS, DeviceGetPartitionList(loop.path.c_str(), &list));
   ExpectPartitions({{2, 6, "Linux"}, {12, 4, "Linux"}, {20, 6, "Linux swap"},
                     {40, 10, "Win95 FAT32 (LBA)"}},
                    list);
   EXPECT_EQ(4, list->facts->numTables);
   DevicePartitionList_Free(list);
}

} // namespace
