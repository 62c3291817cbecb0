/*
 * diskLibApiCreateTest.cpp --
 *
 *    Creating disks of every create type, the refused requests, the values
 *    a new disk is stamped with, and growing disks with their data kept.
 */

#include <fcntl.h>
#include <unistd.h>

#include "diskLibApiTest.h"
#include "diskLibEncrypt.h"
#include "keySafe.h"
#include "sfdiskImage.h"

namespace {

// 4096 sectors are 2 MiB. An extent size of 2048 cuts such a disk into two equal files, and one of
// 3000 into files of 3000 and 1096 sectors; the write positions in the case table below are chosen
// against those cuts.
const uint64_t kCapacity = 4096;   /* two cylinders of the SCSI geometry */

// Starts and sizes are in sectors. The first partition covers sectors 2 to 7. The type 5 entry is
// an extended partition over 10 to 109, and the last three lie inside it as logical partitions.
// Sector 21, used by a case below, falls in the one at 20 to 25.
const char kTables[] = "start=2, size=6, type=83\n"
                       "start=10, size=100, type=5\n"
                       "start=12, size=4, type=83\n"
                       "start=20, size=6, type=82\n"
                       "start=40, size=10, type=c\n";

// Sets the length with ftruncate and writes no data, so the whole file reads as zeros. O_TRUNC
// drops earlier content, so the same path can be made again. False means the open or the sizing
// failed; a descriptor that was opened is closed in both outcomes.
bool
MakeSparseFile(const std::string &path, uint64_t bytes)
{
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   bool ok = fd >= 0 && ftruncate(fd, (off_t)bytes) == 0;
   if (fd >= 0) {
      close(fd);
   }
   return ok;
}

// The cases are filled by position in the list further down, so the order of the members matters.
// A zeroAt of 0 means the case has no such sector, which is why sector 0 itself cannot be named
// there.
struct CreateCase {
   const char *label;
   uint32_t type;
   std::vector<std::string> files;   /* besides the disk's own name */
   uint64_t writeAt;                 /* a run of 4 sectors written and read back */
   uint64_t zeroAt;                  /* a sector that reads as zeros whatever was written */
};

// Builds the create request by type, because the requests differ in where the size comes from: a
// custom disk gives it through its extent, a device disk through its device, and the rest through
// params.capacity.
class CreateTypes : public DiskLibApi, public ::testing::WithParamInterface<CreateCase> {
protected:
   /* The request of the case's type for a.rkdk. */
   DiskLibError CreateCase_(const CreateCase &c)
   {
      // The request holds bare pointers into these strings, so they are named variables that live
      // until DiskLib_Create has returned.
      std::string file = Path("a.rkdk");
      DiskLibCreateParam params = {};
      params.createType = c.type;
      params.adapterType = DISK_ADAPTER_BUSLOGIC;
      params.fileName = file.c_str();
      std::string extentFile = Path("custom-data.rkdk");
      DiskLibExtentCreateParam extent = {};
      // Stays NULL unless the partitioned case fills it; the common exit below passes it to the
      // free function either way.
      DevicePartitionList *list = NULL;
      switch (c.type) {
      case DISK_CREATETYPE_CUSTOM:
         // No disk capacity is passed here: one read-write flat extent of kCapacity sectors stands
         // in for it, and flat.create asks for its file to be made.
         extent.backingFile = extentFile.c_str();
         extent.perm = DISK_EXTENT_ACCESS_READ_WRITE;
         extent.length = kCapacity;
         extent.type = DISK_EXTENT_FLAT;
         extent.flat.create = 1;
         params.custom.numExtents = 1;
         params.custom.extents = &extent;
         break;
      case DISK_CREATETYPE_FULL_DEVICE:
         // The image is an ordinary file, which is refused as a device until kDeviceFiles is
         // installed, so Device_SetOps has to come before the create.
         device = Path("device.img");
         EXPECT_TRUE(MakeSparseFile(device, kCapacity * 512));
         Device_SetOps(&kDeviceFiles);
         params.fullDevicePath = device.c_str();
         break;
      case DISK_CREATETYPE_PARTITIONED_DEVICE: {
         device = Path("device.img");
         // The 8 MiB image holds 16384 sectors, four times kCapacity. The error returned when it
         // cannot be made is one the test excuses for the legacy type alone, so here it fails the
         // test.
         if (!sfdisk::Make(device, 8 << 20, kTables)) {
            return DISKLIBERR_NOTSUPPORTED;
         }
         Device_SetOps(&kDeviceFiles);
         DiskLibError err = DeviceGetPartitionList(device.c_str(), &list);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
         list->partitions[0].accessible = true;   /* sectors 2-7; the others are hidden */
         params.partitions = list;
         break;
      }
      default:
         // The flat types are given the grain size too. 128 sectors are 64 KiB, so 4096 sectors
         // make 32 whole grains.
         params.capacity = kCapacity;
         params.grainSize = 128;
         break;
      }
      DiskLibError err = DiskLib_Create(&params, NULL, NULL);
      // The request points at the list, so the list may go only after the create has returned,
      // whether or not that succeeded.
      DevicePartitionList_Free(list);
      return err;
   }

   std::string device;
};

// Writes through one handle, closes it and reads through a second one, so the expected data must
// have reached the files and cannot come from state kept in the first handle.
TEST_P(CreateTypes, MadeReopenedWrittenAndReadBack)
{
   const CreateCase &c = GetParam();
   // Set before the disk is made, so that both split types get two files. The sparse cut at 2048
   // lies inside the case's write of sectors 2046 to 2049, and the flat cut at 3000 inside its
   // write of 2998 to 3001.
   DiskLib_Options()->twoGBSparseExtentSize = 2048;
   DiskLib_Options()->twoGBFlatExtentSize = 3000;
   // This has to come before the create: without sfdisk the request would end in
   // DISKLIBERR_NOTSUPPORTED and fail the assertion below instead of skipping.
   if (c.type == DISK_CREATETYPE_PARTITIONED_DEVICE && !sfdisk::Available()) {
      GTEST_SKIP() << "sfdisk is not installed (scripts/install-deps installs it)";
   }
   DiskLibError err = CreateCase_(c);
   if (c.type == DISK_CREATETYPE_LEGACY_SPARSE &&
       DISKLIB_ERROR_KIND(err) == DISKLIBERR_NOTSUPPORTED) {
      /* The files are made; a build without the legacy descriptor reader cannot open them. */
      GTEST_SKIP() << "legacy disks are not opened by this build";
   }
   ASSERT_EQ(DISKLIBERR_SUCCESS, err) << DiskLib_Err2String(err);
   EXPECT_TRUE(Exists("a.rkdk"));
   for (const std::string &f : c.files) {
      EXPECT_TRUE(Exists(f)) << f;
   }

   DiskLibHandle h = Open("a.rkdk");
   ASSERT_NE(nullptr, h);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(c.type, info->createType);
   EXPECT_EQ(0xFFFFFFFFu, info->parentCID);
   // Copied out because the information is freed on the next line, while the capacity is still
   // needed to address the last sector.
   uint64_t capacity = info->capacity;
   DiskLib_FreeInfo(info);
   // From the full-device type upwards no fixed size is demanded, as the partitioned image is
   // larger than kCapacity; the value is then compared with itself.
   EXPECT_EQ(c.type >= DISK_CREATETYPE_FULL_DEVICE ? capacity : kCapacity, capacity);
   Bytes data = Pattern(4, 0x41);
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(h, c.writeAt, data));
   // The last sector must take a write on every type. On the partitioned disk it lies outside the
   // chosen partition, yet the write still reports success and its data is simply not kept.
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(h, capacity - 1, Pattern(1, 0x61)));
   if (c.zeroAt != 0) {
      EXPECT_EQ(DISKLIBERR_SUCCESS, Write(h, c.zeroAt, Pattern(1, 0x71)));
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   h = Open("a.rkdk");
   ASSERT_NE(nullptr, h);
   EXPECT_EQ(data, Read(h, c.writeAt, 4));
   // A nonzero zeroAt marks the disk with hidden areas, whose last sector is one of them: it reads
   // as zeros although 0x61 data was written there. Elsewhere that data must come back.
   EXPECT_EQ(c.zeroAt != 0 ? Bytes(512, 0) : Pattern(1, 0x61), Read(h, capacity - 1, 1));
   if (c.zeroAt != 0) {
      EXPECT_EQ(Bytes(512, 0), Read(h, c.zeroAt, 1));
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

// For the partitioned disk the run of 4 sectors at 2 covers 2 to 5, inside the partition at 2 to
// 7, and 21 lies in a hidden partition. The labels become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
   EveryType, CreateTypes,
   ::testing::Values(
      CreateCase{"custom", DISK_CREATETYPE_CUSTOM, {"custom-data.rkdk"}, 100, 0},
      CreateCase{"monolithicSparse", DISK_CREATETYPE_MONOLITHIC_SPARSE, {}, 100, 0},
      CreateCase{"monolithicFlat", DISK_CREATETYPE_MONOLITHIC_FLAT, {"a-flat.rkdk"}, 100, 0},
      CreateCase{"legacySparse", DISK_CREATETYPE_LEGACY_SPARSE, {}, 100, 0},
      CreateCase{"twoGbMaxExtentSparse", DISK_CREATETYPE_SPLIT_SPARSE,
                 {"a-s001.rkdk", "a-s002.rkdk"}, 2046, 0},
      CreateCase{"twoGbMaxExtentFlat", DISK_CREATETYPE_SPLIT_FLAT,
                 {"a-f001.rkdk", "a-f002.rkdk"}, 2998, 0},
      CreateCase{"fullDevice", DISK_CREATETYPE_FULL_DEVICE, {"device.img"}, 100, 0},
      /* Only the chosen partition (sectors 2-7) reaches the device. */
      CreateCase{"partitionedDevice", DISK_CREATETYPE_PARTITIONED_DEVICE, {"a-pt.rkdk"}, 2, 21}),
   [](const ::testing::TestParamInfo<CreateCase> &info) { return info.param.label; });

/* Requests refused before any file is made. */
TEST_F(DiskLibApi, RefusedCreateRequests)
{
   // Types and adapters are plain numbers so that values outside the known ones can be passed.
   // 1007 is one sector short of a cylinder of 16 heads and 63 sectors. The log text is searched
   // for as a part of what was logged, so other lines may surround it.
   struct Case {
      const char *label;
      uint32_t type;
      uint32_t adapter;
      uint64_t capacity;
      uint32_t kind;
      const char *log;
   } cases[] = {
      {"legacyPlain", 5, 2, kCapacity, DISKLIBERR_INVAL,
       "DISKLIB-LIB   : Unsupported create type (5)\n"},
      {"legacySafeRaw", 6, 2, kCapacity, DISKLIBERR_INVAL,
       "DISKLIB-LIB   : Unsupported create type (6)\n"},
      {"sanfsLegacy", 13, 2, kCapacity, DISKLIBERR_INVAL,
       "DISKLIB-LIB   : Unsupported create type (13)\n"},
      {"type 0", 0, 2, kCapacity, DISKLIBERR_INVAL, "DISKLIB-LIB   : Invalid create type (0)\n"},
      {"type 14", 14, 2, kCapacity, DISKLIBERR_INVAL,
       "DISKLIB-LIB   : Invalid create type (14)\n"},
      {"sanfs", 11, 2, kCapacity, DISKLIBERR_NOTSUPPORTED, "not supported"},
      {"sanfsSparse", 12, 2, kCapacity, DISKLIBERR_NOTSUPPORTED, "not supported"},
      {"adapter 5", 3, 5, kCapacity, DISKLIBERR_INVAL, "DISKLIB-LIB   : Invalid adapter type (5)\n"},
      {"capacity 0", 3, 2, 0, DISKLIBERR_INVAL,
       "DISKLIB-LIB   : Invalid disk size of 0 sectors specified\n"},
      {"less than a cylinder", 8, 1, 1007, DISKLIBERR_INVAL,
       "DISKLIB-LIB   : Invalid disk size of 1007 sectors specified\n"},
      {"legacy on lsilogic", 4, 3, kCapacity, DISKLIBERR_INVAL,
       "DISKLIB-LIB   : Invalid adapter type (3)\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      // Made anew for each case, so that a message logged by an earlier case cannot satisfy this
      // one's search.
      LogCapture capture;
      DiskLibError err = Create(c.type, "a.rkdk", c.capacity, c.adapter);
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(err));
      EXPECT_NE(std::string::npos, capture.Log().find(c.log)) << capture.Log();
      // One name is the descriptor and the other two are the first data files of the flat types,
      // so a create that fails halfway and leaves an extent behind is noticed too.
      EXPECT_FALSE(Exists("a.rkdk"));
      EXPECT_FALSE(Exists("a-flat.rkdk"));
      EXPECT_FALSE(Exists("a-f001.rkdk"));
   }
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Create(NULL, NULL, NULL));
}

/* A legacy disk holds whole cylinders of its legacy geometry, and only so many. */
TEST_F(DiskLibApi, LegacySparseCapacity)
{
   std::string file = Path("old.rkdk");
   // 100805 sectors lose the 5 that do not fill a cylinder of 1008, leaving 100800, and 1000 holds
   // no whole cylinder at all. 0x10000001 is refused although rounding down would bring it to
   // 268435440, which is below 0x10000000.
   struct Case {
      uint32_t adapter;
      uint64_t capacity;
      uint64_t rounded;   /* 0: refused */
   } cases[] = {
      {DISK_ADAPTER_IDE, 1008 * 100 + 5, 1008 * 100},
      {DISK_ADAPTER_IDE, 0x10000001, 0},
      {DISK_ADAPTER_BUSLOGIC, 0x20000001, 0},
      {DISK_ADAPTER_IDE, 1000, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.capacity);
      // Built afresh in each pass, because a create writes the rounded capacity back into the
      // request.
      DiskLibCreateParam params = {};
      params.createType = DISK_CREATETYPE_LEGACY_SPARSE;
      params.adapterType = c.adapter;
      params.fileName = file.c_str();
      params.capacity = c.capacity;
      DiskLibError err = DiskLib_Create(&params, NULL, NULL);
      if (c.rounded == 0) {
         EXPECT_EQ(DISKLIBERR_INVAL, err);
         continue;
      }
      /* Made, or refused only for want of the extent kind. */
      EXPECT_TRUE(err == DISKLIBERR_SUCCESS || DISKLIB_ERROR_KIND(err) == DISKLIBERR_NOTSUPPORTED);
      // The caller learns the real size from its own request. This is checked even when the extent
      // kind is not supported, so the rounding has to happen before the extent is made.
      EXPECT_EQ(c.rounded, params.capacity);
   }
}

// One request is tried three times with a different adapter or device setup, ending in a create
// that works. The refusals come first, so the check for a missing a.rkdk covers both of them.
TEST_F(DiskLibApi, DeviceCreatesCheckTheDevice)
{
   std::string device = Path("device.img");
   ASSERT_TRUE(MakeSparseFile(device, kCapacity * 512));
   std::string file = Path("a.rkdk");
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_FULL_DEVICE;
   params.fileName = file.c_str();
   params.fullDevicePath = device.c_str();

   /* Not a block device to the host. */
   params.adapterType = DISK_ADAPTER_LSILOGIC;
   EXPECT_EQ(DISKLIBERR_INVALIDDEVICE, DISKLIB_ERROR_KIND(DiskLib_Create(&params, NULL, NULL)));

   /* Presented as a SCSI disk, an IDE adapter does not match it. */
   Device_SetOps(&kDeviceFiles);
   LogCapture capture;
   params.adapterType = DISK_ADAPTER_IDE;
   EXPECT_EQ(DISKLIBERR_INVALIDDEVICE, DISKLIB_ERROR_KIND(DiskLib_Create(&params, NULL, NULL)));
   EXPECT_NE(std::string::npos, capture.Log().find("Mismatched adapter type (1 vs 0)"));
   EXPECT_FALSE(Exists("a.rkdk"));

   /* The device's data stays untouched by the create. */
   ASSERT_TRUE(WriteFileBytes(device, Pattern(kCapacity, 7)));
   params.adapterType = DISK_ADAPTER_BUSLOGIC;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&params, NULL, NULL));
   DiskLibHandle h = Open("a.rkdk");
   ASSERT_NE(nullptr, h);
   // The device was filled with the pattern before the create, so reading all 4096 sectors through
   // the new disk shows both that they map one to one and that none was overwritten.
   EXPECT_EQ(Pattern(kCapacity, 7), Read(h, 0, kCapacity));
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   // The string belongs to the information structure, so it is compared before DiskLib_FreeInfo.
   EXPECT_STREQ(device.c_str(), info->deviceName);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   /* Deleting the disk never deletes the device it maps. */
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(file.c_str(), NULL));
   EXPECT_FALSE(Exists("a.rkdk"));
   EXPECT_TRUE(File_Exists(device.c_str()));
}

// The encryption information carries a key ring, but no key was ever added to it. The create has
// to notice this before it makes the descriptor, otherwise a disk nobody can unlock would be left
// behind.
TEST_F(DiskLibApi, EncryptionWithoutAKeyIsRefused)
{
   std::string file = Path("a.rkdk");
   DiskLibEncryptionInfo *enc = DiskLibEncryptionInfo_Create(true);
   ASSERT_NE(nullptr, enc);
   KeySafeUserRing *ring = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
   DiskLibEncryptionInfo_SetUserRing(enc, ring);
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_FLAT;
   params.adapterType = DISK_ADAPTER_LSILOGIC;
   params.fileName = file.c_str();
   params.capacity = kCapacity;
   params.encryption = enc;
   EXPECT_EQ(DISKLIBERR_NOKEY, DISKLIB_ERROR_KIND(DiskLib_Create(&params, NULL, NULL)));
   EXPECT_FALSE(Exists("a.rkdk"));
   DiskLibEncryptionInfo_Destroy(enc);
}

/* What every new disk is stamped with, and the geometry of its adapter. */
TEST_F(DiskLibApi, PostCreateKeys)
{
   // The geometry is whole cylinders only: 100805 / (16 * 63) gives 100 with 5 sectors over, and
   // 4096 / (64 * 32) gives 2.
   struct Case {
      uint32_t adapter;
      const char *word;
      uint64_t capacity;
      const char *cylinders, *heads, *sectors;
   } cases[] = {
      {DISK_ADAPTER_IDE, "ide", 1008 * 100 + 5, "100", "16", "63"},
      {DISK_ADAPTER_LSILOGIC, "lsilogic", kCapacity, "2", "64", "32"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.word);
      std::string name = std::string(c.word) + ".rkdk";
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                Create(DISK_CREATETYPE_MONOLITHIC_FLAT, name, c.capacity, c.adapter));
      DiskLibHandle h = Open(name, DISKLIB_OPEN_INFO_ONLY);
      ASSERT_NE(nullptr, h);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
      EXPECT_EQ(0xFFFFFFFFu, info->parentCID);
      // All ones stands for "no parent", so a disk's own CID must differ from it; a child records
      // that CID as its parentCID and would otherwise look like a base disk.
      EXPECT_NE(0xFFFFFFFFu, info->CID);
      EXPECT_EQ(nullptr, info->parentFileName);
      // Unlike the legacy sparse type, this one keeps the 5 sectors beyond the last whole
      // cylinder: the capacity stays 100805 while the geometry counts 100 cylinders.
      EXPECT_EQ(c.capacity, info->capacity);
      EXPECT_EQ((uint32_t)DISK_CREATETYPE_MONOLITHIC_FLAT, info->createType);
      EXPECT_EQ(1u, info->numLinks);
      DiskLib_FreeInfo(info);
      EXPECT_EQ(c.word, DBGet(h, "adapterType"));
      EXPECT_EQ(c.cylinders, DBGet(h, "geometry.cylinders"));
      EXPECT_EQ(c.heads, DBGet(h, "geometry.heads"));
      EXPECT_EQ(c.sectors, DBGet(h, "geometry.sectors"));
      // The fixture's DBGet answers "(none)" for a key the database lacks, so this says that no
      // BIOS geometry is stored.
      EXPECT_EQ("(none)", DBGet(h, "geometry.biosCylinders"));
      DiskLib_Close(h);
   }
}

// `to` is the size asked for and `expect` the size the disk has afterwards; they differ where
// growth goes in whole grains. `newFiles` lists just the files that growth adds.
struct GrowCase {
   const char *label;
   uint32_t type;
   uint64_t from;
   uint64_t to;
   uint64_t expect;
   std::vector<std::string> newFiles;
};

class GrowTypes : public DiskLibApi, public ::testing::WithParamInterface<GrowCase> {};

// Everything that must survive is recorded or written first, then the disk is closed, grown by its
// path and opened again for the comparison.
TEST_P(GrowTypes, DataDatabaseAndIdentityStay)
{
   const GrowCase &c = GetParam();
   // Equal to the starting size of 2048, so the first extent of a split disk is already full and
   // growing to 6144 has to add two more files.
   DiskLib_Options()->twoGBSparseExtentSize = 2048;
   DiskLib_Options()->twoGBFlatExtentSize = 2048;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(c.type, "a.rkdk", c.from, DISK_ADAPTER_LSILOGIC));
   DiskLibHandle h = Open("a.rkdk");
   ASSERT_NE(nullptr, h);
   Bytes data = Pattern(c.from, 0x10);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 0, data));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(h, "tools.note", "kept"));
   // Read after the write and the key change, so that it is the identity the disk has when it is
   // closed for growing.
   uint32_t cid = DiskLib_GetCID(h);
   DiskLib_Close(h);

   std::string file = Path("a.rkdk");
   // The new size must be strictly larger, so asking for the present one is refused; the
   // successful growth that follows shows that the refusal did no harm.
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Grow(file.c_str(), NULL, c.from, NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Grow(file.c_str(), NULL, c.to, NULL, NULL));
   for (const std::string &f : c.newFiles) {
      EXPECT_TRUE(Exists(f)) << f;
   }

   h = Open("a.rkdk");
   ASSERT_NE(nullptr, h);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(c.expect, info->capacity);
   EXPECT_EQ(c.type, info->createType);
   EXPECT_EQ(cid, info->CID);
   EXPECT_EQ(0xFFFFFFFFu, info->parentCID);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(data, Read(h, 0, c.from));
   // The added range must read as zeros in full: from 2048 to 6144 that is 4096 sectors, or 2 MiB.
   EXPECT_EQ(Bytes((c.expect - c.from) * 512, 0), Read(h, c.from, c.expect - c.from));
   // Sectors 6136 to 6143 are the last of the added space, so this write shows that the new end
   // can be used and not just reported.
   Bytes tail = Pattern(8, 0x50);
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(h, c.expect - 8, tail));
   EXPECT_EQ(tail, Read(h, c.expect - 8, 8));
   EXPECT_EQ("kept", DBGet(h, "tools.note"));
   EXPECT_EQ("lsilogic", DBGet(h, "adapterType"));
   char cylinders[16];
   // A cylinder of this adapter is 64 * 32 = 2048 sectors, so 6144 sectors must give 3. The
   // geometry therefore has to be updated by the growth and not carried over.
   snprintf(cylinders, sizeof cylinders, "%d", (int)(c.expect / 2048));
   EXPECT_EQ(cylinders, DBGet(h, "geometry.cylinders"));
   DiskLib_Close(h);
}

// 6100 sectors are 47 grains of 128 and 84 sectors more, so the sparse disks end up with 48
// grains, or 6144 sectors. The flat rows ask for 6144 outright.
INSTANTIATE_TEST_SUITE_P(
   GrowableTypes, GrowTypes,
   ::testing::Values(
      GrowCase{"monolithicFlat", DISK_CREATETYPE_MONOLITHIC_FLAT, 2048, 6144, 6144, {}},
      /* A larger copy takes the disk's place. */
      GrowCase{"monolithicSparse", DISK_CREATETYPE_MONOLITHIC_SPARSE, 2048, 6100, 6144, {}},
      /* Rounded up to whole grains of 128 sectors. */
      GrowCase{"twoGbMaxExtentSparse", DISK_CREATETYPE_SPLIT_SPARSE, 2048, 6100, 6144,
               {"a-s002.rkdk", "a-s003.rkdk"}},
      GrowCase{"twoGbMaxExtentFlat", DISK_CREATETYPE_SPLIT_FLAT, 2048, 6144, 6144,
               {"a-f002.rkdk", "a-f003.rkdk"}}),
   [](const ::testing::TestParamInfo<GrowCase> &info) { return info.param.label; });

// Covers two separate grounds for refusal: a size that is too small, and a type that cannot grow
// even when the size is fine.
TEST_F(DiskLibApi, GrowRefusesWhatCannotGrow)
{
   LogCapture capture;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_FLAT, "a.rkdk", kCapacity));
   std::string file = Path("a.rkdk");
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Grow(file.c_str(), NULL, kCapacity - 1, NULL, NULL));
   EXPECT_NE(std::string::npos,
             capture.Log().find("DISKLIB-LIB   : capacity needs to be bigger than : 4096 (4095)\n."));

   std::string device = Path("device.img");
   ASSERT_TRUE(MakeSparseFile(device, kCapacity * 512));
   Device_SetOps(&kDeviceFiles);
   std::string full = Path("full.rkdk");
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_FULL_DEVICE;
   params.adapterType = DISK_ADAPTER_LSILOGIC;
   params.fileName = full.c_str();
   params.fullDevicePath = device.c_str();
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&params, NULL, NULL));
   // 8192 sectors would be a valid larger size, so the refusal can come only from the type, which
   // the log names.
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Grow(full.c_str(), NULL, 2 * kCapacity, NULL, NULL));
   EXPECT_NE(std::string::npos,
             capture.Log().find("Grow operation not implemented for createType = fullDevice"));
   // The mapped device must not be stretched by the refused request; its image still has 2 MiB.
   EXPECT_EQ(kCapacity * 512, (uint64_t)File_GetSize(device.c_str()));
}

}  // namespace
