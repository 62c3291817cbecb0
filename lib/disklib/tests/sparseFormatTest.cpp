/*
 * sparseFormatTest.cpp --
 *
 *    The two sparse layouts as a create writes them, checked against bytes
 *    built here from the format by hand; the table arithmetic; the create
 *    request rules; and the refusal of damaged headers at load.
 */

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "aiomgrFault.h"
#include "diskLibSparse.h"
#include "fileBytes.h"
#include "fileIO.h"
#include "logCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores v low byte first by shifting, so the expected bytes do not depend on the host's byte
// order. The vector is not grown: at + 4 must lie within b, since operator[] checks no bounds.
void
Put32(Bytes &b, size_t at, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      b[at + i] = (uint8_t)(v >> (8 * i));
   }
}

void
Put64(Bytes &b, size_t at, uint64_t v)
{
   for (int i = 0; i < 8; i++) {
      b[at + i] = (uint8_t)(v >> (8 * i));
   }
}

// One piece of damage and the error kind it must lead to. ApplyPatch writes the low width bytes of
// value at offset; a width other than 8 or 4 writes a single byte.
struct Patch {
   const char *what;
   size_t offset;
   uint64_t value;
   int width;   /* 4 or 8 bytes, or 1 */
   uint32_t kind;
};

// Gives each test a directory of its own, the I/O manager and one current handle. A test lays a
// file out with Create, compares or damages its bytes by path, and reads it back with Load, which
// reopens the file.
class SparseFormat : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/sparsefmt.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      ASSERT_TRUE(AIOMgr_Init());
   }
   void TearDown() override
   {
      // The handle goes before AIOMgr_Exit, and the directory after both. A test that closes the
      // handle itself must set it to NULL, or it would be closed a second time here.
      if (handle != NULL) {
         AIOMgr_Close(handle);
      }
      AIOMgr_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   std::string Path() const { return dir + "/disk-s001.rkdk"; }

   void Open(int action)
   {
      // Create and Load may follow each other freely within a test, because the earlier handle is
      // closed here before its place is taken.
      if (handle != NULL) {
         AIOMgr_Close(handle);
         handle = NULL;
      }
      ASSERT_EQ(AIOMGR_SUCCESS, AIOMgr_Open(&handle, Path().c_str(),
                                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                            action, NULL));
   }

   // Starts from an empty file, so a second Create in the same test shows nothing of the first.
   // The handle stays open afterwards for the direct header and table reads.
   DiskLibError Create(DiskLibExtentCreateParam &p, uint32_t gtes = 512, bool red = true)
   {
      Open(FILEIO_OPEN_CREATE_EMPTY);
      return SparseCreate_WriteLayout(handle, &p, gtes, red);
   }

   // Reads by path rather than through the handle, so the comparison sees what reached the file.
   Bytes FileBytes() const { return ReadFileBytes(Path()); }

   void WriteFile(const Bytes &b) { ASSERT_TRUE(WriteFileBytes(Path(), b)); }

   /* Loads the file as an open does. */
   DiskLibError Load(SparseMeta **meta, uint64_t startSector = 0)
   {
      // Opens the existing file without emptying it, and through a new handle, so bytes put there
      // by WriteFile are what gets loaded.
      Open(FILEIO_OPEN);
      return SparseMeta_Load(handle, startSector, meta);
   }

   /* The damaged file is refused with the case's kind and no result. */
   void ExpectRefused(const Bytes &b, const Patch &pt);

   static DiskLibExtentCreateParam Hosted(uint64_t length, uint64_t grain, uint64_t desc)
   {
      // The zeroed struct matters: legacyMagic stays NULL and dynamicAllocGT 0, which the rules
      // for a hosted request demand.
      DiskLibExtentCreateParam p = {};
      p.backingFile = "disk-s001.rkdk";
      p.type = DISK_EXTENT_SPARSE;
      p.length = length;
      p.sparse.grainSize = grain;
      p.sparse.embeddedDescSize = desc;
      p.sparse.sparseLegacyType = DISK_SPARSE_NEW;
      return p;
   }

   static DiskLibExtentCreateParam Legacy(uint64_t length, uint64_t grain,
                                          DiskLibLegacyMagic *magic, bool onDemand = false)
   {
      DiskLibExtentCreateParam p = Hosted(length, grain, 0);
      p.sparse.sparseLegacyType = DISK_SPARSE_LEGACY;
      // Stores the pointer, not a copy, so the caller's values must outlive the request.
      p.sparse.legacyMagic = magic;
      p.sparse.dynamicAllocGT = onDemand;
      return p;
   }

   std::string dir;
   AIOMgrHandle *handle = NULL;
   LogCapture capture;
};

/* A hosted header as the format table lays it out. */
Bytes
HostedHeader(uint32_t flags, uint64_t capacity, uint64_t grain, uint64_t descOff,
             uint64_t descSize, uint32_t gtes, uint64_t rgd, uint64_t gd, uint64_t overHead)
{
   Bytes h(512, 0);
   memcpy(&h[0], "KDKR", 4);
   Put32(h, 4, 1);
   Put32(h, 8, flags);
   // The 64-bit fields from here to offset 36 are not on 8-byte boundaries: they follow three
   // 32-bit fields with no padding, so the capacity sits at 12 and not at 16.
   Put64(h, 12, capacity);
   Put64(h, 20, grain);
   Put64(h, 28, descOff);
   Put64(h, 36, descSize);
   Put32(h, 44, gtes);
   Put64(h, 48, rgd);
   Put64(h, 56, gd);
   Put64(h, 64, overHead);
   h[72] = 0;
   // Line feed, space, carriage return, line feed: a copy that converts line ends would change
   // these four bytes.
   h[73] = 0x0A;
   h[74] = 0x20;
   h[75] = 0x0D;
   h[76] = 0x0A;
   return h;
}

TEST_F(SparseFormat, HostedLayoutMatchesHandBuiltBytes)
{
   struct Case {
      const char *what;
      uint64_t capacity, grain, desc;
      bool redundant;
      /* Expected, worked out from the format by hand. */
      uint32_t flags;
      // Expected places in sectors. With the 20-sector descriptor the header takes sector 0 and
      // the descriptor 1 to 20, so rgd is 21; five metadata sectors later gd is 26, and the end at
      // 31 rounds up to one grain, 128. Without redundancy the first copy is still laid out (rgd
      // 1, gd 14); just the flag differs.
      uint64_t rgd, gd, overHead;
      uint32_t numGTs;
   } cases[] = {
      /* 1 table of 4 sectors; directory 1 sector; metadata 5. */
      {"no descriptor", 1000, 128, 0, true, 3, 1, 6, 128, 1},
      {"20-sector descriptor", 1000, 128, 20, true, 3, 21, 26, 128, 1},
      /* 128 * 512 * 2 + 1 sectors: a third, partial table; metadata 1 + 12. */
      {"partial last table, no redundancy", 131073, 128, 0, false, 1, 1, 14, 128, 3},
      /* 64 tables of 4 sectors at grain 8: metadata 1 + 256, overHead ceil(515/8)*8. */
      {"small grain", 64 * 8 * 512, 8, 0, true, 3, 1, 258, 520, 64},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      DiskLibExtentCreateParam p = Hosted(c.capacity, c.grain, c.desc);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Create(p, 512, c.redundant));

      Bytes want(c.overHead * 512, 0);
      Bytes h = HostedHeader(c.flags, c.capacity, c.grain, c.desc ? 1 : 0, c.desc, 512, c.rgd,
                             c.gd, c.overHead);
      std::copy(h.begin(), h.end(), want.begin());
      // Directory entries take 4 bytes and are rounded up to whole sectors: 64 tables give 256
      // bytes, hence 1 sector.
      uint64_t gdSectors = (c.numGTs * 4 + 511) / 512;
      // Both directories point to tables of their own, 4 sectors apart. In the third case the
      // entries from rgd 1 are 2, 6 and 10, and those from gd 14 are 15, 19 and 23. The tables
      // stay zero in want because no grain is allocated yet.
      for (uint32_t i = 0; i < c.numGTs; i++) {
         Put32(want, c.rgd * 512 + 4 * i, (uint32_t)(c.rgd + gdSectors + 4 * i));
         Put32(want, c.gd * 512 + 4 * i, (uint32_t)(c.gd + gdSectors + 4 * i));
      }
      Bytes got = FileBytes();
      ASSERT_EQ(want.size(), got.size());
      // Comparing byte by byte names the first wrong byte and its sector instead of printing two
      // whole files. The size check above keeps got[i] in range.
      for (size_t i = 0; i < want.size(); i++) {
         ASSERT_EQ(want[i], got[i]) << "byte " << i << " (sector " << i / 512 << ")";
      }

      SparseMeta *m = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, Load(&m));
      EXPECT_EQ((uint32_t)DISK_SPARSE_NEW, m->kind);
      EXPECT_EQ(c.numGTs, m->geo.numGTs);
      EXPECT_EQ(c.gd, m->gdOffset);
      uint32_t *rgd = NULL;
      // Passing true asks for the redundant directory. It is readable in the case without the
      // redundancy flag too, since the layout holds it there as well. The caller frees the array.
      ASSERT_EQ(DISKLIBERR_SUCCESS, SparseGD_Read(handle, m, true, &rgd));
      EXPECT_EQ(c.rgd + 1, rgd[0]);   /* the redundant table behind its directory */
      // A table lies equally far behind its directory in both copies, so moving the entry by the
      // distance between the directories gives the redundant one.
      EXPECT_EQ(m->gd[0] - c.gd + c.rgd, rgd[0]);
      free(rgd);
      uint64_t off = 0, size = 0, cap = 0;
      EXPECT_TRUE(SparseHeader_GetDescriptorInfo(handle, 0, &off, &size, &cap));
      // Offset and size come back in bytes: a descriptor at sector 1 is at 512, and a file with
      // none reports 0 for both.
      EXPECT_EQ(c.desc ? 512u : 0u, off);
      EXPECT_EQ(c.desc * 512, size);
      EXPECT_EQ(c.capacity, cap);
      SparseMeta_Free(m);
   }
}

TEST_F(SparseFormat, Geometry)
{
   struct Case {
      uint64_t capacity, grain;
      uint32_t gtes;
      bool onDemand;
      uint32_t numGTs, gdSectors, gtSectors;
      // The overhead is the header sector plus two copies of the metadata, rounded up to a grain.
      // With 129 tables of one sector, the directory needs 516 bytes and so 2 sectors, metadata is
      // 131, and 1 + 2 * 131 = 263 becomes 264 at grain 8. With tables on demand the metadata is
      // the directory alone.
      uint64_t metadata, overHeadNoDesc;
   } cases[] = {
      {1000, 128, 512, false, 1, 1, 4, 5, 128},
      {128 * 512, 128, 512, false, 1, 1, 4, 5, 128},   /* exact: no partial table */
      {128 * 512 + 1, 128, 512, false, 2, 1, 4, 9, 128},
      {0, 8, 512, false, 0, 0, 4, 0, 8},
      {1000, 8, 128, false, 1, 1, 1, 2, 8},
      {129 * 8 * 128, 8, 128, false, 129, 2, 1, 131, 264},
      {1000, 128, 512, true, 1, 1, 4, 1, 128},
      {0xFFFFFFFFull, 8, 512, false, 1 << 20, 8192, 4, 8192 + (4ull << 20), 8405000},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.grain << "/" << c.gtes);
      SparseGeometry g;
      ASSERT_TRUE(SparseGeometry_Init(&g, c.capacity, c.grain, c.gtes, c.onDemand));
      EXPECT_EQ(c.numGTs, g.numGTs);
      EXPECT_EQ(c.gdSectors, g.gdSectors);
      EXPECT_EQ(c.gtSectors, g.gtSectors);
      EXPECT_EQ(c.metadata, g.metadataSectors);
      if (!c.onDemand) {
         EXPECT_EQ(c.overHeadNoDesc, SparseGeometry_Overhead(&g, 0));
      }
   }

   SparseGeometry g;
   ASSERT_TRUE(SparseGeometry_Init(&g, 1 << 20, 128, 512, false));
   /* Sector 70000: grain 546 (sector 112 in it), table 1, entry 34. */
   EXPECT_EQ(1u, SparseGeometry_GDIndex(&g, 70000));
   EXPECT_EQ(34u, SparseGeometry_GTIndex(&g, 70000));
   // The grain's start in the file, 4096, plus the sector's place within the grain: 70000 - 546 *
   // 128 = 112.
   EXPECT_EQ(4096u + 112, SparseGeometry_FileSector(&g, 4096, 70000));

   // Each row spoils one value and leaves the others usable. 64 entries fill just half a sector;
   // 384 fill three whole sectors but are not a power of two, so a check for whole sectors would
   // not be enough to refuse them.
   struct Bad {
      uint64_t capacity, grain;
      uint32_t gtes;
   } bad[] = {
      {1ull << 32, 128, 512}, {1000, 0, 512}, {1000, 24, 512}, {1000, 1ull << 23, 512},
      {1000, 128, 0}, {1000, 128, 64}, {1000, 128, 384}, {1000, 128, 1u << 21},
   };
   for (const Bad &b : bad) {
      EXPECT_FALSE(SparseGeometry_Init(&g, b.capacity, b.grain, b.gtes, false))
         << b.capacity << "/" << b.grain << "/" << b.gtes;
   }
}

/* A legacy header as the format table lays it out (offsets in hex, as there). */
Bytes
LegacyHeader(uint32_t flags, uint32_t numSectors, uint32_t grain, uint32_t numRoot,
             uint32_t freeSector)
{
   // The header takes 2048 bytes, 4 sectors, which is why the root offset stored at 0x014 is 4.
   // The tests fill in the fields from 0x020 on, as these differ between a root and a child.
   Bytes h(2048, 0);
   memcpy(&h[0], "COWD", 4);
   Put32(h, 0x004, 3);
   Put32(h, 0x008, flags);
   Put32(h, 0x00C, numSectors);
   Put32(h, 0x010, grain);
   Put32(h, 0x014, 4);
   Put32(h, 0x018, numRoot);
   Put32(h, 0x01C, freeSector);
   return h;
}

DiskLibLegacyMagic
Magic(bool root)
{
   // Fields not set below stay zero. The header test relies on this for singleCOWDiskSize and
   // virtualHWVersion.
   DiskLibLegacyMagic m = {};
   m.isRoot = root;
   m.driveType = "ide";
   m.toolsVersion = 7;
   m.generation = 5;
   if (root) {
      m.root.totalCylinders = 10;
      m.root.totalHeads = 16;
      m.root.totalSectors = 63;
   } else {
      m.child.parentGeneration = 9;
      strcpy(m.child.parentFileName, "base.rkdk");
   }
   m.diskNum = 0;
   m.numDisks = 1;
   m.totalCapacity = 1000;
   return m;
}

TEST_F(SparseFormat, LegacyRootAndChildMatchHandBuiltBytes)
{
   /* Root: 1000 sectors, grain 16: one table of 512 entries (4 sectors). */
   DiskLibLegacyMagic root = Magic(true);
   DiskLibExtentCreateParam p = Legacy(1000, 16, &root);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(p));
   // Nine sectors: 4 of header, 1 of root directory and 4 of table. The free sector, 9, is thus
   // the end of the file.
   Bytes want(9 * 512, 0);
   // Bit 0 of the flags is set for a root and clear for a child, which has 0x1A below.
   Bytes h = LegacyHeader(0x1B, 1000, 16, 1, 9);
   Put32(h, 0x020, 1000);   /* cylinders = capacity */
   Put32(h, 0x024, 1);
   Put32(h, 0x028, 1);
   // The generation is stored twice, here and at 0x664.
   Put32(h, 0x424, 5);
   Put32(h, 0x664, 5);
   memcpy(&h[0x668], "ide", 3);
   Put32(h, 0x670, 0);
   Put32(h, 0x674, 1);
   // The request's own geometry goes here unchanged, apart from the 1000 by 1 by 1 at 0x020. Its
   // product, 10080, need not match the capacity.
   Put32(h, 0x678, 10);
   Put32(h, 0x67C, 16);
   Put32(h, 0x680, 63);
   Put32(h, 0x684, 1000);
   // The request left this size and the version at 0x690 zero, yet the header holds 0x3FF800 and
   // 2. The child below asks for 600 and 3 and gets those.
   Put32(h, 0x68C, 0x3FF800);
   Put32(h, 0x690, 2);
   Put32(h, 0x694, 7);
   std::copy(h.begin(), h.end(), want.begin());
   Put32(want, 4 * 512, 5);   /* the root's one entry: the table right behind it */
   EXPECT_EQ(want, FileBytes());

   SparseMeta *m = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Load(&m));
   EXPECT_EQ((uint32_t)DISK_SPARSE_LEGACY, m->kind);
   EXPECT_EQ(1000u, m->geo.capacity);
   EXPECT_EQ(4u, m->gdOffset);
   EXPECT_EQ(5u, m->gd[0]);
   uint32_t *gd = NULL;
   // The legacy layout has a single directory, so asking for the redundant one is an error and
   // yields no array.
   EXPECT_EQ(DISKLIBERR_INVAL, SparseGD_Read(handle, m, true, &gd));
   EXPECT_EQ(nullptr, gd);
   // Both start at 9 so that the expected 0 and 1 must come from the call.
   uint32_t diskNum = 9, numDisks = 9;
   EXPECT_TRUE(COWDHeader_GetDiskNumbers(handle, &diskNum, &numDisks));
   EXPECT_EQ(0u, diskNum);
   EXPECT_EQ(1u, numDisks);
   SparseMeta_Free(m);
   /* BIG: the total less the extent's start. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, Load(&m, 200));
   EXPECT_EQ(800u, m->geo.capacity);
   SparseMeta_Free(m);

   /* Child, tables on demand: the root is all zero and the file ends behind it. */
   DiskLibLegacyMagic child = Magic(false);
   child.singleCOWDiskSize = 600;
   child.virtualHWVersion = 3;
   // The rest of the request is reused from the root: same length and grain, so again one root
   // entry, but with no table behind it the file ends at 4 + 1 = 5 sectors.
   p.sparse.legacyMagic = &child;
   p.sparse.dynamicAllocGT = 1;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(p));
   want.assign(5 * 512, 0);
   h = LegacyHeader(0x1A, 1000, 16, 1, 5);
   // The parent's name takes the bytes that hold the geometry in a root, 1024 of them up to 0x41F.
   // The zero fill ends the string.
   memcpy(&h[0x020], "base.rkdk", 9);
   Put32(h, 0x420, 9);
   Put32(h, 0x424, 5);
   Put32(h, 0x664, 5);
   memcpy(&h[0x668], "ide", 3);
   Put32(h, 0x674, 1);
   Put32(h, 0x68C, 600);
   Put32(h, 0x690, 3);
   Put32(h, 0x694, 7);
   std::copy(h.begin(), h.end(), want.begin());
   EXPECT_EQ(want, FileBytes());
   ASSERT_EQ(DISKLIBERR_SUCCESS, Load(&m));
   EXPECT_EQ(600u, m->geo.capacity);   /* capped at singleCOWDiskSize */
   EXPECT_EQ(0u, m->gd[0]);
   SparseMeta_Free(m);
}

TEST_F(SparseFormat, LegacyHeaderWritesFreeSector)
{
   DiskLibLegacyMagic root = Magic(true);
   // With tables on demand the new file ends at sector 5, which is where the first table goes.
   DiskLibExtentCreateParam p = Legacy(1000, 16, &root, true);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(p));
   SparseMeta *m = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Load(&m));
   /* A table appended at sector 5 moves the end to 9. */
   uint32_t gt[512] = {};
   gt[3] = 77;
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseGT_Write(handle, m, 5, gt));
   // The table is written before the header that counts it. The test does not touch the end kept
   // in m, so the 9 found below must come from these two calls.
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseHeader_Write(handle, m));
   Bytes b = FileBytes();
   ASSERT_EQ(9u * 512, b.size());
   EXPECT_EQ(9u, b[0x1C] | b[0x1D] << 8);
   uint32_t back[512] = {};
   ASSERT_EQ(DISKLIBERR_SUCCESS, SparseGT_Read(handle, m, 5, back));
   EXPECT_EQ(0, memcmp(gt, back, sizeof gt));
   SparseMeta_Free(m);
}

TEST_F(SparseFormat, CreateRequestRules)
{
   DiskLibLegacyMagic legacy = Magic(true);
   struct Case {
      const char *what;
      // A plain function pointer takes lambdas without captures, so the legacy values are handed
      // in as an argument.
      void (*change)(DiskLibExtentCreateParam &, DiskLibLegacyMagic *);
      bool ok;
   } cases[] = {
      {"capacity 2^32 - 1", [](auto &p, auto *) { p.length = 0xFFFFFFFFull; }, true},
      {"capacity 2^32", [](auto &p, auto *) { p.length = 1ull << 32; }, false},
      {"grain 8", [](auto &p, auto *) { p.sparse.grainSize = 8; }, true},
      {"grain 4", [](auto &p, auto *) { p.sparse.grainSize = 4; }, false},
      {"grain 24", [](auto &p, auto *) { p.sparse.grainSize = 24; }, false},
      {"grain 2^40", [](auto &p, auto *) { p.sparse.grainSize = 1ull << 40; }, false},
      {"kind 3", [](auto &p, auto *) { p.sparse.sparseLegacyType = 3; }, false},
      {"hosted with legacy values",
       [](auto &p, auto *m) { p.sparse.legacyMagic = m; }, false},
      {"legacy without values",
       [](auto &p, auto *) { p.sparse.sparseLegacyType = DISK_SPARSE_LEGACY; }, false},
      {"hosted tables on demand", [](auto &p, auto *) { p.sparse.dynamicAllocGT = 1; }, false},
      {"legacy with descriptor",
       [](auto &p, auto *m) {
          p.sparse.sparseLegacyType = DISK_SPARSE_LEGACY;
          p.sparse.legacyMagic = m;
          // The descriptor size is the one thing wrong here: the next legacy case has the same
          // values without it and passes.
          p.sparse.embeddedDescSize = 20;
       },
       false},
      {"legacy tables on demand",
       [](auto &p, auto *m) {
          p.sparse.sparseLegacyType = DISK_SPARSE_LEGACY;
          p.sparse.legacyMagic = m;
          // The same setting is refused for a hosted request above.
          p.sparse.dynamicAllocGT = 1;
       },
       true},
      {"not sparse", [](auto &p, auto *) { p.type = DISK_EXTENT_FLAT; }, false},
   };
   for (const Case &c : cases) {
      // Built anew for each case, so one case's change cannot decide the next one's result.
      DiskLibExtentCreateParam p = Hosted(1000, 128, 0);
      c.change(p, &legacy);
      DiskLibError err = SparseCreate_CheckParams(&p);
      EXPECT_EQ(c.ok ? DISKLIBERR_SUCCESS : DISKLIBERR_INVAL, err) << c.what;
   }

   /* A refused request writes nothing. */
   DiskLibExtentCreateParam p = Hosted(1ull << 32, 128, 0);
   // Create has already made the empty file by the time the layout is asked for, so the check has
   // to come before the first write.
   EXPECT_EQ(DISKLIBERR_INVAL, Create(p));
   EXPECT_TRUE(FileBytes().empty());
   /* A drive type that leaves no room for its terminator is refused too. */
   legacy.driveType = "scsi-bus";
   p = Legacy(1000, 128, &legacy);
   EXPECT_EQ(DISKLIBERR_INVAL, Create(p));
}

void
ApplyPatch(Bytes &b, const Patch &p)
{
   if (p.width == 8) {
      Put64(b, p.offset, p.value);
   } else if (p.width == 4) {
      Put32(b, p.offset, (uint32_t)p.value);
   } else {
      b[p.offset] = (uint8_t)p.value;
   }
}

void
SparseFormat::ExpectRefused(const Bytes &b, const Patch &pt)
{
   WriteFile(b);
   // A pointer that is not NULL shows that a failed load clears the result, rather than leaving it
   // as it was.
   SparseMeta *m = (SparseMeta *)0x1;
   DiskLibError err = Load(&m);
   // Compares the kind alone, so other details carried in the error do not matter.
   EXPECT_EQ(pt.kind, DISKLIB_ERROR_KIND(err)) << pt.what;
   EXPECT_EQ(nullptr, m) << pt.what;
}

TEST_F(SparseFormat, DamagedHostedHeadersAreRefused)
{
   DiskLibExtentCreateParam p = Hosted(1000, 128, 20);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(p));
   const Bytes good = FileBytes();   /* 128 sectors: rgd 21, gd 26, tables 27 and 22 */
   const uint32_t INV = DISKLIBERR_INVALIDDISK;
   // Limits are tried at their edge: sector 128 is the first one past the end, and a 4-sector
   // table at 126 would run to 130. A capacity of 2^31 needs 32768 tables and so a directory of
   // 256 sectors, more than the file has. 2^30 entries of 4 bytes make 2^32 bytes, which is 0 in
   // 32 bits.
   const Patch patches[] = {
      {"magic", 0, 0x44444444, 4, INV},
      {"version 3", 4, 3, 4, DISKLIBERR_UNSUPPORTEDDISKVERSION},
      {"capacity 2^32", 12, 1ull << 32, 8, INV},
      {"capacity beyond the tables in the file", 12, 1ull << 31, 8, INV},
      {"grain 0", 20, 0, 8, INV},
      {"grain 4", 20, 4, 8, INV},
      {"grain 24", 20, 24, 8, INV},
      {"grain 2^40", 20, 1ull << 40, 8, INV},
      {"grain 2^63", 20, 1ull << 63, 8, INV},
      {"descriptor past the end", 36, 200, 8, INV},
      {"descriptor size wraps", 36, ~0ull, 8, INV},
      {"entries per table 0", 44, 0, 4, INV},
      {"entries per table 100", 44, 100, 4, INV},
      {"entries per table 64 (256 bytes)", 44, 64, 4, INV},
      {"entries per table 2^30 (bytes wrap)", 44, 1u << 30, 4, INV},
      {"rgd past the end", 48, 128, 8, INV},
      {"rgd 0", 48, 0, 8, INV},
      {"gd 0", 56, 0, 8, INV},
      {"gd past the end", 56, 128, 8, INV},
      {"gd wraps", 56, ~0ull, 8, INV},
      {"directory entry 0", 26 * 512, 0, 4, INV},
      {"directory entry past the end", 26 * 512, 126, 4, INV},
      {"directory entry far past the end", 26 * 512, 0xFFFFFFFF, 4, INV},
   };
   for (const Patch &pt : patches) {
      // Each case damages a fresh copy, so a refusal can be put down to that one patch.
      Bytes b = good;
      ApplyPatch(b, pt);
      ExpectRefused(b, pt);
   }
   /* Without the redundancy flag a bad rgdOffset is never used. */
   Bytes b = good;
   // Takes the flags from 3 to 1. The offset 500 set next lies far beyond the 128 sectors and
   // would be refused with the flag still set.
   Put32(b, 8, 1);
   Put64(b, 48, 500);
   WriteFile(b);
   SparseMeta *m = NULL;
   EXPECT_EQ(DISKLIBERR_SUCCESS, Load(&m));
   SparseMeta_Free(m);
}

TEST_F(SparseFormat, DamagedLegacyHeadersAreRefused)
{
   DiskLibLegacyMagic child = Magic(false);
   DiskLibExtentCreateParam p = Legacy(1000, 16, &child);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(p));
   const Bytes good = FileBytes();   /* 9 sectors */
   const uint32_t INV = DISKLIBERR_INVALIDDISK;
   // One table covers 16 * 512 = 8192 sectors, so 1000 sectors need one root entry and a count of
   // 0 is too small. The root at sector 9 would start right at the end of the file.
   const Patch patches[] = {
      {"grain 0", 0x10, 0, 4, INV},
      {"grain 3", 0x10, 3, 4, INV},
      {"no root entries for the capacity", 0x18, 0, 4, INV},
      {"root entries past the end", 0x18, 0xFFFFFFFF, 4, INV},
      {"root inside the header", 0x14, 0, 4, INV},
      {"root past the end", 0x14, 9, 4, INV},
      {"root far past the end", 0x14, 0xFFFFFFFF, 4, INV},
      {"parent name without terminator", 0x41F, 'x', 1, INV},
      {"drive type without terminator", 0x668, 0x7878787878787878ull, 8, INV},
      /* BIG clear on a root: the geometry gives the capacity and must fit. */
      {"geometry overflows", 0x8, 0x1, 4, INV},
   };
   for (const Patch &pt : patches) {
      Bytes b = good;
      ApplyPatch(b, pt);
      // The patched last byte alone would leave the zeros after the short name in place, and the
      // string would still end. All 1024 bytes must be filled.
      if (strcmp(pt.what, "parent name without terminator") == 0) {
         memset(&b[0x20], 'x', 1024);
      }
      // The flags now say root, so the bytes of the parent's name are read as geometry. Three
      // factors of 2^32 - 1 give a product of nearly 2^96, too large for 64 bits.
      if (strcmp(pt.what, "geometry overflows") == 0) {
         Put32(b, 0x20, 0xFFFFFFFF);
         Put32(b, 0x24, 0xFFFFFFFF);
         Put32(b, 0x28, 0xFFFFFFFF);
      }
      ExpectRefused(b, pt);
   }
   SparseMeta *m = NULL;
   // The loop left a damaged file behind. With the good one back, the start sector is all that can
   // be wrong: 1000 - 1001 would wrap to a huge unsigned capacity.
   WriteFile(good);
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, Load(&m, 1001)) << "a start beyond the total";
}

TEST_F(SparseFormat, ShortOrForeignFilesAreNotDisks)
{
   struct Case {
      const char *what;
      Bytes bytes;
   } cases[] = {
      {"empty", Bytes()},
      {"one sector of text", Bytes(512, 'a')},
      {"short legacy magic", [] {
          // The right magic but 1024 bytes, half of the 2048 a legacy header takes.
          Bytes b(1024, 0);
          memcpy(&b[0], "COWD", 4);
          return b;
       }()},
      {"hosted magic cut short", [] {
          // The right magic in 300 bytes, less than the 512 of a hosted header.
          Bytes b(300, 0);
          memcpy(&b[0], "KDKR", 4);
          return b;
       }()},
   };
   for (const Case &c : cases) {
      WriteFile(c.bytes);
      SparseMeta *m = NULL;
      EXPECT_EQ(DISKLIBERR_INVALIDDISK, Load(&m)) << c.what;
      COWDiskHeader *h = (COWDiskHeader *)0x1;
      // Not being a legacy disk is an answer here and not a failure: the call succeeds and sets
      // the header to NULL. It uses the handle that Load left open.
      EXPECT_EQ(DISKLIBERR_SUCCESS, COWDHeader_Read(handle, &h)) << c.what;
      EXPECT_EQ(nullptr, h) << c.what;
      SparseExtentHeader *sh = (SparseExtentHeader *)0x1;
      // The result of the hosted header read is checked just for files that hold a whole sector.
      if (c.bytes.size() >= 512) {
         EXPECT_EQ(DISKLIBERR_INVAL, SparseHeader_Read(handle, 0, &sh)) << c.what;
         EXPECT_EQ(nullptr, sh) << c.what;
      }
   }
}

TEST_F(SparseFormat, ReadFailuresAreNotInvalidDisks)
{
   DiskLibExtentCreateParam p = Hosted(1000, 128, 0);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(p));
   AIOMgr_Close(handle);
   handle = NULL;
   // The fault layer has to be registered before an open can name it.
   ASSERT_TRUE(AIOFault_Register());
   const AIOMgrError eio = AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO);
   /* The header, then the directory. */
   for (uint64_t nth : {1, 2}) {
      AIOFault_Reset();
      AIOFault_FailNth(AIOFAULT_READ, nth, eio);
      ASSERT_EQ(AIOMGR_SUCCESS, AIOMgr_Open(&handle, Path().c_str(), FILEIO_OPEN_ACCESS_READ,
                                            FILEIO_OPEN, AIOFAULT_NAME));
      SparseMeta *m = NULL;
      // Called directly because the fixture's Load would reopen the file without the fault layer,
      // and no read would fail.
      DiskLibError err = SparseMeta_Load(handle, 0, &m);
      EXPECT_TRUE(DISKLIB_FAILED(err)) << nth;
      // An I/O error says nothing about the contents, so it must not be reported as a file that is
      // no disk.
      EXPECT_NE(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_KIND(err)) << nth;
      EXPECT_EQ(nullptr, m);
      AIOMgr_Close(handle);
      // Lets the next round open into an empty handle and keeps TearDown from closing this one
      // again.
      handle = NULL;
   }
}

}  // namespace
