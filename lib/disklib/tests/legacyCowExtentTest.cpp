/*
 * legacyCowExtentTest.cpp --
 *
 *    Legacy copy-on-write files through the sparse extent and the disk
 *    chain: made by the extent's create, named by a text descriptor, read
 *    and written (grain tables made on demand, children reading the rest
 *    of their grains from the parent), checked at every open, repaired,
 *    and their header's disk values read and written.
 */

#include <gtest/gtest.h>
#include <string.h>

#include "diskLibLegacy.h"
#include "sparseExtentFixture.h"

namespace {

/* Grains of 8 sectors and tables of 512 entries: one table covers 4096 sectors. */
const uint64_t kCapacity = 10000;

// Byte offsets of header fields as they lie in the file. The tests read and patch the raw bytes at
// these places, so a wrong value on disk cannot hide behind the code that wrote it.
enum : size_t {
   kFlags = 0x08, kGrainSize = 0x10, kRootOffset = 0x14, kNumRootEntries = 0x18,
   kFreeSector = 0x1C, kGeneration = 0x424, kSavedGeneration = 0x664, kDriveType = 0x668,
   kTotalCylinders = 0x678,
};

// Works at two levels: through the disk chain, which needs a descriptor beside the extent file,
// and directly through SparseExtent_Ops, which needs the extent file alone.
class LegacyCowExtent : public SparseFixture {
protected:
   /* A legacy file of `sectors` sectors, tables made on demand; a parent name makes a child. */
   void MakeLegacy(const std::string &file, uint64_t sectors, const std::string &parent = "")
   {
      // Must stay alive until create returns, because the request below holds only a pointer into
      // it. The same goes for magic.
      std::string path = Path(file);
      DiskLibLegacyMagic magic = {};
      magic.isRoot = parent.empty();
      magic.driveType = "ide";
      magic.generation = 7;
      magic.numDisks = 1;
      magic.totalCapacity = (uint32_t)sectors;
      // Only the half that isRoot selects is filled in: geometry for a root, the parent's name and
      // generation for a child.
      if (parent.empty()) {
         // With 16 heads and 1 sector per track, 10000 sectors give 625 cylinders. The division
         // rounds down, so a size that is not a multiple of 16 would get a geometry smaller than
         // the extent.
         magic.root.totalCylinders = (uint32_t)sectors / 16;
         magic.root.totalHeads = 16;
         magic.root.totalSectors = 1;
      } else {
         magic.child.parentGeneration = 3;
         // Bounded by the size of the field, so a longer parent name would be cut short.
         snprintf(magic.child.parentFileName, sizeof magic.child.parentFileName, "%s",
                  parent.c_str());
      }
      DiskLibExtentCreateParam p = {};
      p.backingFile = path.c_str();
      p.type = DISK_EXTENT_SPARSE;
      p.length = sectors;
      p.sparse.grainSize = kGrain;
      p.sparse.sparseLegacyType = DISK_SPARSE_LEGACY;
      p.sparse.legacyMagic = &magic;
      p.sparse.dynamicAllocGT = 1;
      // A failed ASSERT returns from this helper only. The calling test goes on, and fails again
      // at its next use of the file.
      ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.create(&p, NULL, 0, NULL));
   }

   // Makes two files, `name`-cow.rkdk for the data and `name`.rkdk for the descriptor. The parent
   // is named in both the legacy header and the descriptor, and parentCID is ignored when there is
   // no parent.
   void LegacyDisk(const std::string &name, uint64_t sectors, uint32_t cid,
                   const std::string &parent = "", uint32_t parentCID = 0xFFFFFFFFu)
   {
      MakeLegacy(name + "-cow.rkdk", sectors, parent.empty() ? "" : parent + ".rkdk");
      Descriptor(name + ".rkdk",
                 "RW " + std::to_string(sectors) + " SPARSE \"" + name + "-cow.rkdk\"", cid,
                 parent.empty() ? 0xFFFFFFFFu : parentCID,
                 parent.empty() ? "" : parent + ".rkdk");
   }

   /* The extent alone, as the descriptor reader of a legacy disk opens it. */
   DiskLibError OpenExtent(const std::string &file, uint32_t flags, DiskExtent **extent)
   {
      // The extent takes its location as descriptor text would give it, with the file name in
      // quotes.
      std::string location = "\"" + Path(file) + "\"";
      // On success the caller owns the extent and must hand it to SparseExtent_Ops.close.
      return SparseExtent_Ops.open(flags, 2, location.c_str(), NULL, 16, 0, 0, NULL, extent);
   }

   Bytes FileOf(const std::string &file) { return ReadFileBytes(Path(file)); }
};

TEST_F(LegacyCowExtent, TablesAreMadeWhenFirstWrittenAndTheDataReadsBack)
{
   LegacyDisk("a", kCapacity, 0x11);
   // The header takes sectors 0 to 3 and the root sector 4. The root needs three entries here,
   // since 10000 sectors at 4096 per table round up to 3.
   EXPECT_EQ(FileOf("a-cow.rkdk").size(), 5u * 512) << "header and root only";
   DiskChain *chain = OpenOK("a.rkdk");
   ASSERT_NE(chain, nullptr);

   // Sectors that were never written read as zeros on a disk without a parent, so the model starts
   // that way.
   Bytes model(kCapacity * 512, 0);
   // The order matters: sector 5000 falls in table 1, so that table is made first. The second
   // write puts sectors 4090 to 4095 in table 0 and 4096 to 4101 in table 1, and the last one,
   // ending exactly at sector 10000, brings in table 2.
   struct {
      uint64_t sector, sectors;
      uint8_t seed;
   } const writes[] = {
      {5000, 3, 0x10},     /* inside table 1, part of one grain */
      {4090, 12, 0x20},    /* across the end of table 0 */
      {5000, 1, 0x30},     /* over data already written */
      {9992, 8, 0x40},     /* the last grain */
   };
   // Empties the log, so the scan below sees the operations of these writes and not those of the
   // open.
   AIOFault_Reset();
   for (const auto &w : writes) {
      Bytes data = Pattern(w.sectors, w.seed);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(chain, w.sector, data).result);
      // Applied in the same order as the disk writes, so the second write to sector 5000 wins in
      // both.
      memcpy(&model[w.sector * 512], data.data(), data.size());
   }
   /* Each new table is on disk and synced before the root names it. */
   bool tableSynced = false, rootWritten = false;
   // Replays the log in order. A write of the first table clears the flag, a sync sets it, and the
   // first root write must find it set. Later root writes are not examined.
   for (size_t i = 0; i < AIOFault_LogLength(); i++) {
      const AIOFaultRecord *r = AIOFault_LogEntry(i);
      // Sector 5 is the old end of the file, where the first table goes. Its 512 entries of 4
      // bytes make the 2048 bytes expected.
      if (r->op == AIOFAULT_WRITE && r->offset == 5 * 512) {
         EXPECT_EQ(r->length, 2048u);
         tableSynced = false;
      } else if (r->op == AIOFAULT_SYNC) {
         tableSynced = true;
      } else if (r->op == AIOFAULT_WRITE && r->offset == 4 * 512 && !rootWritten) {
         // With the other order, a crash between the two writes could leave a root entry pointing
         // at a table that never reached the disk.
         EXPECT_TRUE(tableSynced) << "the root named a table before it was durable";
         rootWritten = true;
      }
   }
   // Without this the loop would pass even if it had met no root write at all.
   EXPECT_TRUE(rootWritten);
   Bytes back;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Read(chain, 0, kCapacity, &back).result);
   EXPECT_TRUE(back == model);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));

   Bytes file = FileOf("a-cow.rkdk");
   // Root entry i is the 4-byte value at 4 * 512 + 4 * i and holds the sector where table i
   // starts.
   EXPECT_EQ(LoadLE32(file, 4 * 512 + 4), 5u) << "table 1 was made first, at the old end";
   EXPECT_NE(LoadLE32(file, 4 * 512 + 0), 0u);
   EXPECT_NE(LoadLE32(file, 4 * 512 + 8), 0u);
   // The next free sector is the end of the file: nothing lies beyond what the header accounts
   // for.
   EXPECT_EQ(LoadLE32(file, kFreeSector), file.size() / 512);
   // Equal generations go with a consistent file; the damage test below shows them one apart.
   EXPECT_EQ(LoadLE32(file, kSavedGeneration), LoadLE32(file, kGeneration));

   /* The next open checks it (every legacy open does) and finds it sound. */
   chain = OpenOK("a.rkdk", DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(chain, nullptr);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Read(chain, 0, kCapacity, &back).result);
   EXPECT_TRUE(back == model);
}

TEST_F(LegacyCowExtent, ChildReadsTheRestOfItsGrainsFromTheParent)
{
   // The parent's content ID, 0x21, is the one the child's descriptor has to record, and 0x50 is
   // the seed of its data.
   FlatDisk("base", kCapacity, 0x21, 0x50);
   LegacyDisk("child", kCapacity, 0x22, "base", 0x21);
   DiskChain *chain = OpenOK("child.rkdk");
   ASSERT_NE(chain, nullptr);
   Bytes one = Pattern(1, 0x90);
   // Sector 6003 is the fourth of the grain that spans 6000 to 6007, so the read below mixes one
   // new sector with seven of the parent's.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(chain, 6003, one).result);
   Bytes back;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Read(chain, 6000, 8, &back).result);
   Bytes expected = Pattern(kCapacity, 0x50);
   // The pattern is built from sector 0 and then cut, so the window holds what the parent has at
   // 6000 and not at its start.
   expected = Bytes(expected.begin() + 6000 * 512, expected.begin() + 6008 * 512);
   memcpy(&expected[3 * 512], one.data(), 512);
   EXPECT_TRUE(back == expected);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));
   /* One table and one grain were appended to the header and root. */
   EXPECT_EQ(FileOf("child-cow.rkdk").size(), (5u + 4 + 8) * 512);
}

TEST_F(LegacyCowExtent, DamagedFileNeedsRepairAndIsMarkedInconsistentUntilRepaired)
{
   LegacyDisk("a", kCapacity, 0x11);
   {
      DiskChain *chain = OpenOK("a.rkdk");
      ASSERT_NE(chain, nullptr);
      // Sectors 100 to 107 straddle two grains, 96 to 103 and 104 to 111.
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(chain, 100, Pattern(8, 1)).result);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));
   }
   Bytes sound = FileOf("a-cow.rkdk");
   Bytes damaged = sound;
   // Only the file grows. The header and tables stay as they were, so the extra sectors are
   // accounted for by neither.
   damaged.resize(sound.size() + 8 * 512, 0xAB);   /* a grain nothing names */
   ASSERT_TRUE(WriteFileBytes(Path("a-cow.rkdk"), damaged));

   DiskChain *chain = NULL;
   EXPECT_EQ(DISKLIB_ERROR_KIND(Open("a.rkdk", DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY,
                                     &chain)),
             (uint32_t)DISKLIBERR_NEEDSREPAIR);
   EXPECT_TRUE(FileOf("a-cow.rkdk") == damaged) << "a read-only open wrote";
   // This open is refused as well, but being writable it records the damage in the header before
   // it fails.
   EXPECT_EQ(DISKLIB_ERROR_KIND(Open("a.rkdk", DISKLIB_OPEN_CHAIN, &chain)),
             (uint32_t)DISKLIBERR_NEEDSREPAIR);
   Bytes marked = FileOf("a-cow.rkdk");
   EXPECT_TRUE(LoadLE32(marked, kFlags) & COWDISK_INCONSISTENT);
   // The mark is kept twice, as a flag and as a saved generation that no longer matches the
   // current one.
   EXPECT_EQ(LoadLE32(marked, kSavedGeneration), LoadLE32(marked, kGeneration) + 1);

   /* Check and repair through the extent, opened for its header only. */
   DiskExtent *extent = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, OpenExtent("a-cow.rkdk", DISKLIB_OPEN_INFO_ONLY, &extent));
   DiskLibCheckResult result = {};
   DiskLibCheckData *data = NULL;
   // The check hands out data that the repair needs, so it is released only after the repair, and
   // before the extent is closed.
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.check(extent, &result, &data));
   ASSERT_NE(data, nullptr);
   EXPECT_TRUE(result.needsRepair);
   EXPECT_FALSE(result.unrepairable);
   EXPECT_EQ(result.lostSectors, 8u);
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.repair(extent, data));
   SparseExtent_Ops.freeCheckResult(data);
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.close(extent));
   Bytes repaired = FileOf("a-cow.rkdk");
   // The repair cuts the unnamed grain off the end, bringing the file back to its size before the
   // damage.
   ASSERT_EQ(repaired.size(), sound.size());
   EXPECT_EQ(LoadLE32(repaired, kFreeSector), sound.size() / 512);

   /* A writable open that finds it sound marks it consistent again. */
   chain = OpenOK("a.rkdk");
   ASSERT_NE(chain, nullptr);
   Bytes back;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Read(chain, 100, 8, &back).result);
   EXPECT_TRUE(back == Pattern(8, 1));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));
   Bytes clean = FileOf("a-cow.rkdk");
   EXPECT_FALSE(LoadLE32(clean, kFlags) & COWDISK_INCONSISTENT);
   EXPECT_EQ(LoadLE32(clean, kSavedGeneration), LoadLE32(clean, kGeneration));
}

TEST_F(LegacyCowExtent, BadHeaderSizesAreRefusedAtOpen)
{
   // Each case breaks one field. For instance, two root entries reach only 2 * 4096 = 8192 of the
   // 10000 sectors, and a root at sector 1 would overlap the four header sectors.
   struct Case {
      const char *name;
      size_t at;
      uint32_t value;
      const char *dumped;   /* the refused field as the header dump shows it */
   } const cases[] = {
      {"grain size 0", kGrainSize, 0, "\tgrainSize: 0\n"},
      {"grain size not a power of two", kGrainSize, 24, "\tgrainSize: 24\n"},
      {"too many root entries", kNumRootEntries, 70000, "\tnumRootEntries: 70000\n"},
      {"fewer root entries than the capacity needs", kNumRootEntries, 2,
       "\tnumRootEntries: 2\n"},
      {"root beyond the file", kRootOffset, 0xFFFFFFF0u, "\trootOffset: 4294967280\n"},
      {"root inside the header", kRootOffset, 1, "\trootOffset: 1\n"},
   };
   MakeLegacy("a-cow.rkdk", kCapacity);
   Bytes sound = FileOf("a-cow.rkdk");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Starts from the sound bytes again, so the damage of one case does not carry into the next.
      Bytes bad = sound;
      StoreLE32(bad, c.at, c.value);
      ASSERT_TRUE(WriteFileBytes(Path("a-cow.rkdk"), bad));
      for (uint32_t flags : {0u, (uint32_t)DISKLIB_OPEN_READ_ONLY}) {
         DiskExtent *extent = NULL;
         // A new capture for each open, so the dump found below belongs to this open.
         LogCapture log;
         EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0),
                   OpenExtent("a-cow.rkdk", flags, &extent));
         EXPECT_EQ(extent, nullptr);
         /* The header as the file holds it is in the log, once. */
         std::string dump = log.Log();
         size_t start = dump.find("****** Dumping legacy header of \"" + Path("a-cow.rkdk") +
                                  "\" ******\n");
         size_t end = dump.find("****** end of legacy header dump ******\n");
         ASSERT_NE(start, std::string::npos);
         ASSERT_NE(end, std::string::npos);
         // The tab and the line end in the expected text keep a value such as 1 from matching the
         // start of a longer number.
         EXPECT_NE(dump.substr(start, end - start).find(c.dumped), std::string::npos) << dump;
         EXPECT_EQ(dump.find("Dumping", end), std::string::npos);
      }
      // Neither open wrote, the writable one included: unlike a lost grain, a bad header size does
      // not get the file marked inconsistent.
      EXPECT_TRUE(FileOf("a-cow.rkdk") == bad);
   }
}

TEST_F(LegacyCowExtent, DiskValuesComeFromTheHeaderAndGoBackIntoIt)
{
   MakeLegacy("root-cow.rkdk", kCapacity);
   // No disk named root.rkdk exists. That does no harm, because the child's extent is opened alone
   // and the parent's name is only read back.
   MakeLegacy("child-cow.rkdk", kCapacity, "root.rkdk");
   DiskExtent *extent = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, OpenExtent("root-cow.rkdk", 0, &extent));
   LegacyDiskValues *v = NULL;
   // The values are allocated for the caller, who frees them with DiskLib_FreeLegacyDiskValues.
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.getDDB(extent, &v));
   EXPECT_EQ(v->numDisks, 1u);
   EXPECT_EQ(v->capacity, kCapacity);
   EXPECT_EQ(v->singleFileSize, 0x3FF800u);
   EXPECT_EQ(v->generation, 7u);
   EXPECT_EQ(v->virtualHWVersion, 2u);
   EXPECT_EQ(v->adapterType, (uint32_t)DISK_ADAPTER_IDE);
   EXPECT_FALSE(v->isChild);
   EXPECT_EQ(v->cylinders, kCapacity / 16);
   EXPECT_EQ(v->heads, 16u);
   EXPECT_EQ(v->sectors, 1u);

   v->adapterType = DISK_ADAPTER_LSILOGIC;
   v->generation = 9;
   v->cylinders = 600;
   v->toolsVersion = 5;
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.setDDB(extent, v));
   v->numDisks = 2;
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_INVAL, 0), SparseExtent_Ops.setDDB(extent, v));
   // Put back to 1, so that the adapter type is the only thing wrong with the next request.
   v->numDisks = 1;
   v->adapterType = 7;
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_INVAL, 0), SparseExtent_Ops.setDDB(extent, v));
   DiskLib_FreeLegacyDiskValues(v);
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.close(extent));
   Bytes root = FileOf("root-cow.rkdk");
   // The adapter is stored as text, and LSI Logic becomes "scsi". It still reads so after the two
   // refused calls, which therefore left the field alone.
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(&root[kDriveType])), "scsi");
   EXPECT_EQ(LoadLE32(root, kGeneration), 9u);
   EXPECT_EQ(LoadLE32(root, kSavedGeneration), 9u) << "a consistent header stays consistent";
   EXPECT_EQ(LoadLE32(root, kTotalCylinders), 600u);

   ASSERT_EQ(DISKLIBERR_SUCCESS,
             OpenExtent("child-cow.rkdk", DISKLIB_OPEN_READ_ONLY, &extent));
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.getDDB(extent, &v));
   EXPECT_TRUE(v->isChild);
   EXPECT_EQ(v->parentGeneration, 3u);
   EXPECT_STREQ(v->parentFileName, "root.rkdk");
   // The values go back unchanged, so the read-only open is the only reason to refuse them.
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_RDONLY, 0), SparseExtent_Ops.setDDB(extent, v));
   DiskLib_FreeLegacyDiskValues(v);
   DiskExtentInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.getInfo(extent, &info));
   EXPECT_EQ(info->numSectors, kCapacity);
   EXPECT_EQ(info->kindValue, kGrain);
   DiskExtentInfo_Free(info);
   // Starts at a value that cannot be right, so the 0 below must have come from the call.
   uint64_t sectors = 99;
   EXPECT_TRUE(SparseExtent_Ops.getSize(0, extent, &sectors));
   EXPECT_EQ(sectors, 0u) << "a new file holds no grains";
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.close(extent));
}

}  // namespace
