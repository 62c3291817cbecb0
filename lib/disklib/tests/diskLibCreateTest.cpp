/*
 * diskLibCreateTest.cpp --
 *
 *    Create and adapter types, extent file names, the space list and the
 *    create-request dumps.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

#include "diskLibCreate.h"
#include "logCapture.h"

namespace {

// Takes ownership of a string the library allocated: copies it into a std::string and frees the
// original, so a test can compare the result inside an EXPECT without leaking it. NULL becomes the
// text "(null)", which shows up as an ordinary mismatch, since building a std::string from NULL is
// undefined.
std::string
Take(char *s)
{
   std::string out = s != NULL ? s : "(null)";
   free(s);
   return out;
}

// Walks the numeric values of both enumerations and sends each through number-to-word and
// word-to-number, then tries words and numbers outside the range.
TEST(DiskLibTypes, WordsBothWays)
{
   LogCapture capture;
   // Order matters here: the word at index t - 1 has to belong to create type t, so "custom" is
   // type 1 and "sanfsLegacy" is type 13.
   const char *const createWords[] = {
      "custom", "monolithicSparse", "monolithicFlat", "legacySparse", "legacyPlain",
      "legacySafeRaw", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat", "fullDevice",
      "partitionedDevice", "sanfs", "sanfsSparse", "sanfsLegacy",
   };
   for (uint32_t t = 1; t <= 13; t++) {
      EXPECT_EQ(createWords[t - 1], Take(DiskLib_CreateTypeToString(t)));
      EXPECT_EQ(t, (uint32_t)DiskLib_CreateTypeFromString(createWords[t - 1]));
   }
   // Word lookup ignores case, so an all-capitals spelling gives the same type as
   // "twoGbMaxExtentSparse".
   EXPECT_EQ(DISK_CREATETYPE_SPLIT_SPARSE, DiskLib_CreateTypeFromString("TWOGBMAXEXTENTSPARSE"));
   // The empty log shows that none of the lookups so far, the capitalised one included, wrote a
   // message. It has to stand before the next lookup, which does write one.
   EXPECT_EQ("", LogCapture::Log());
   // An unknown word is not fatal: the caller gets the INVALID value, and the word is quoted in
   // the log.
   EXPECT_EQ(DISK_CREATETYPE_INVALID, DiskLib_CreateTypeFromString("vmfsThin"));
   EXPECT_EQ("DISKLIB-LIB   : Unknown type of disk 'vmfsThin'\n", LogCapture::Log());

   const char *const adapterWords[] = {"ide", "buslogic", "lsilogic", "legacyDunmore"};
   for (uint32_t t = 1; t <= 4; t++) {
      EXPECT_EQ(adapterWords[t - 1], Take(DiskLib_AdapterTypeToString(t)));
      EXPECT_EQ(t, (uint32_t)DiskLib_AdapterTypeFromString(adapterWords[t - 1]));
   }
   EXPECT_EQ(DISK_ADAPTER_LSILOGIC, DiskLib_AdapterTypeFromString("LsiLogic"));
   EXPECT_EQ(DISK_ADAPTER_INVALID, DiskLib_AdapterTypeFromString("sata"));
   // The check looks for just the quoted word among the warnings, so the wording around it may
   // change without breaking the test.
   EXPECT_NE(std::string::npos, LogCapture::Warnings().find("'sata'"));

   // Number-to-word treats a bad value as a programming error and asserts. 14 is one past the last
   // create type and 0 is one below the first adapter type. EXPECT_DEATH runs each call in a child
   // process, so the test itself goes on.
   EXPECT_DEATH(DiskLib_CreateTypeToString(14), "ASSERT");
   EXPECT_DEATH(DiskLib_AdapterTypeToString(0), "ASSERT");
}

TEST(DiskLibTypes, Properties)
{
   // The property lookup answers NULL on both sides of 1 to 13, where DiskLib_CreateTypeToString
   // would assert, so callers can use it to probe a number.
   EXPECT_EQ(nullptr, DiskLib_CreateTypeInfo(0));
   EXPECT_EQ(nullptr, DiskLib_CreateTypeInfo(14));
   // The nine flags in a row follow the order of the bool members. Row 4, for example, reads
   // legacy, child, grained and owns set, with growable and the rest clear.
   struct Case {
      uint32_t type;
      bool legacy, child, grained, growable, owns, mono, prealloc, sanfs, nocid;
   } cases[] = {
      {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {2, 0, 1, 1, 1, 1, 1, 0, 0, 0},
      {3, 0, 0, 0, 1, 1, 1, 1, 0, 0},
      {4, 1, 1, 1, 0, 1, 0, 0, 0, 0},
      {5, 1, 0, 0, 0, 1, 0, 1, 0, 1},
      {6, 1, 0, 0, 0, 0, 0, 0, 0, 1},
      {7, 0, 1, 1, 1, 1, 0, 0, 0, 0},
      {8, 0, 0, 0, 1, 1, 0, 1, 0, 0},
      {9, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {10, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {11, 0, 0, 0, 0, 1, 0, 0, 1, 0},
      {12, 0, 1, 0, 0, 1, 0, 0, 1, 0},
      {13, 1, 0, 0, 0, 1, 0, 0, 1, 0},
   };
   for (const Case &c : cases) {
      const DiskCreateTypeInfo *i = DiskLib_CreateTypeInfo(c.type);
      // Must be an ASSERT, because the lines below dereference the pointer. The type streamed
      // after each of them tells which row failed.
      ASSERT_NE(nullptr, i);
      EXPECT_EQ(c.legacy, i->legacy) << c.type;
      EXPECT_EQ(c.child, i->childType) << c.type;
      EXPECT_EQ(c.grained, i->grainedSparse) << c.type;
      EXPECT_EQ(c.growable, i->growable) << c.type;
      EXPECT_EQ(c.owns, i->ownsExtentFiles) << c.type;
      EXPECT_EQ(c.mono, i->monolithic) << c.type;
      EXPECT_EQ(c.prealloc, i->preallocated) << c.type;
      EXPECT_EQ(c.sanfs, i->sanfs) << c.type;
      EXPECT_EQ(c.nocid, i->noContentId) << c.type;
   }
}

TEST(DiskLibNames, ExtentNames)
{
   // The index counts from zero and the number in the name from one, padded to three digits: 0
   // gives s001, 11 gives f012, and 999 grows to s1000. DISKLIB_EXTENT_NO_INDEX leaves the number
   // out. The suffix goes before the extension of the last path component, so the dot in
   // "/vms/a.b/vm" is not taken for one.
   struct Case {
      const char *name;
      const char *word;
      int32_t index;
      const char *want;
   } cases[] = {
      {"vm.rkdk", "s", 0, "vm-s001.rkdk"},
      {"vm.rkdk", "s", 1, "vm-s002.rkdk"},
      {"/vms/a.b/vm.rkdk", "f", 11, "/vms/a.b/vm-f012.rkdk"},
      {"vm.rkdk", "flat", DISKLIB_EXTENT_NO_INDEX, "vm-flat.rkdk"},
      {"vm.rkdk", "pt", DISKLIB_EXTENT_NO_INDEX, "vm-pt.rkdk"},
      {"/vms/a.b/vm", "rdm", DISKLIB_EXTENT_NO_INDEX, "/vms/a.b/vm-rdm"},
      {"disk", "s", 999, "disk-s1000"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.want, Take(DiskLib_ExtentName(c.name, c.word, c.index))) << c.name;
   }
}

TEST(DiskLibNames, LegacyExtentNames)
{
   // Legacy names keep the first file's name unchanged and number the rest in two digits from 02,
   // so index 1 gives "-02" and index 9 gives "-10". The number goes before ".rkdk" even when a
   // REDO suffix follows: "old.rkdk.REDO" with index 1 becomes "old-02.rkdk.REDO". A REDO suffix
   // alone is recognised in upper and lower case and also stays at the end.
   struct Case {
      const char *name;
      uint32_t index;
      const char *want;
   } cases[] = {
      {"old.rkdk", 0, "old.rkdk"},
      {"old.rkdk", 1, "old-02.rkdk"},
      {"old.rkdk", 9, "old-10.rkdk"},
      {"old.rkdk.REDO", 1, "old-02.rkdk.REDO"},
      {"old.REDO", 2, "old-03.REDO"},
      {"old.redo", 1, "old-02.redo"},
      {"/vms/a.b/old", 1, "/vms/a.b/old-02"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.want, Take(DiskLib_LegacyExtentName(c.name, c.index))) << c.name << c.index;
   }
}

// Two files in one directory share a file system, so their needs have to end up in a single list
// entry.
TEST(DiskLibSpace, SumsPerFileSystem)
{
   LogCapture capture;
   char tmpl[] = "/tmp/disklibspace.XXXXXX";
   // mkdtemp writes the generated name over the X characters, so the template is a writable array
   // and not a pointer to a literal.
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   std::string dir = tmpl;
   std::string existing = dir + "/base-s001.rkdk";
   // The file stays empty; it has to exist so that the first add can look up the path itself,
   // while the second one has to fall back on the directory.
   FILE *f = fopen(existing.c_str(), "w");
   ASSERT_NE(nullptr, f);
   fclose(f);

   DiskLibSpaceNeeded *list = NULL;
   DiskLib_AddSpaceNeeded(&list, existing.c_str(), 100);
   // A file not created yet counts on its directory's file system.
   DiskLib_AddSpaceNeeded(&list, (dir + "/base-s002.rkdk").c_str(), 28);
   ASSERT_NE(nullptr, list);
   // One entry with no successor means the two adds were merged: 100 + 28 = 128 sectors. The entry
   // keeps the name of the first file added.
   EXPECT_EQ(nullptr, list->next);
   EXPECT_EQ(128u, list->sectors);
   EXPECT_EQ(existing, list->fileName);
   EXPECT_NE(nullptr, list->fileSystemId);

   // Neither this file nor its directory exists, so no file system can be found. The add logs that
   // and leaves the list as it was: still 128 sectors, not 133.
   DiskLib_AddSpaceNeeded(&list, "/nonexistent-dir/x/base.rkdk", 5);
   EXPECT_EQ("DISKLIB-LIB   : Unable to get file system ID for filename "
             "\"/nonexistent-dir/x/base.rkdk\"\n",
             LogCapture::Log());
   EXPECT_EQ(128u, list->sectors);
   DiskLib_FreeSpaceList(list);
   // rmdir fails on a directory that is not empty, so the file goes first. The second file was
   // never created.
   unlink(existing.c_str());
   rmdir(dir.c_str());
}

class DiskLibDump : public ::testing::Test {
protected:
   /* The dump with the record's address in place of "%p". */
   std::string Expect(const void *p, const std::string &lines)
   {
      char addr[32];
      snprintf(addr, sizeof addr, "%p", p);
      std::string out = lines;
      // Each replacement removes one marker and a printed pointer contains no "@P", so searching
      // again from the start comes to an end.
      for (size_t at = out.find("@P"); at != std::string::npos; at = out.find("@P")) {
         out.replace(at, 2, addr);
      }
      return out;
   }
   // Being a member, it captures for the whole test body. The tests compare the entire log, so a
   // stray extra line makes them fail too.
   LogCapture capture;
};

TEST_F(DiskLibDump, EachCreateType)
{
   // The lines field holds what follows the CreateType line. The type decides whether the path is
   // labelled fileName or descriptorFile, and an empty string means the dump ends after the common
   // head.
   struct Case {
      uint32_t type;
      const char *lines;
   } cases[] = {
      {DISK_CREATETYPE_MONOLITHIC_SPARSE,
       "fileName: /vm/base.rkdk\ncapacity: 4194304\ngrainSize: 128\n"},
      {DISK_CREATETYPE_MONOLITHIC_FLAT,
       "descriptorFile: /vm/base.rkdk\ncapacity: 4194304\nallocate: TRUE\n"},
      {DISK_CREATETYPE_SPLIT_FLAT,
       "descriptorFile: /vm/base.rkdk\ncapacity: 4194304\nallocate: TRUE\n"},
      {DISK_CREATETYPE_LEGACY_SPARSE,
       "fileName: /vm/base.rkdk\ncapacity: 4194304\ndynamicAllocGT: TRUE\n"},
      {DISK_CREATETYPE_SPLIT_SPARSE,
       "descriptorFile: /vm/base.rkdk\ncapacity: 4194304\ngrainSize: 128\n"},
      {DISK_CREATETYPE_SANFS, "descriptorFile: /vm/base.rkdk\ncpacity: 4194304\n"},
      {DISK_CREATETYPE_SANFS_SPARSE, "descriptorFile: /vm/base.rkdk\ncpacity: 4194304\n"},
      {DISK_CREATETYPE_LEGACY_PLAIN, ""},
      {DISK_CREATETYPE_FULL_DEVICE, ""},
   };
   for (const Case &c : cases) {
      // A fresh zeroed record per row keeps a value set for one type from showing up in the dump
      // of the next.
      DiskLibCreateParam p = {};
      p.adapterType = DISK_ADAPTER_LSILOGIC;
      p.createType = c.type;
      p.fileName = "/vm/base.rkdk";
      if (c.type != DISK_CREATETYPE_FULL_DEVICE) {
         p.capacity = 4194304;
      } else {
         p.fullDevicePath = "/dev/sdz";
      }
      // The two types whose dump shows a grain size get one. The others set allocate, which the
      // flat types print as "allocate: TRUE" and the legacy sparse type as "dynamicAllocGT: TRUE".
      if (c.type == DISK_CREATETYPE_MONOLITHIC_SPARSE || c.type == DISK_CREATETYPE_SPLIT_SPARSE) {
         p.grainSize = 128;
      } else {
         p.allocate = 1;   // shares its place with dynamicAllocGT
      }
      // The capture lasts for the whole loop, so the previous row's dump has to go before the
      // exact comparison.
      capture.Clear();
      DiskLib_DumpCreateParams(&p);
      char *word = DiskLib_CreateTypeToString(c.type);
      std::string head = std::string("DiskLibCreateParam: @P\n----------------------------\n"
                                     "AdapterType: lsilogic\nCreateType: ") +
                         word + "\n";
      free(word);
      EXPECT_EQ(Expect(&p, head + c.lines), LogCapture::Log()) << c.type;
   }
}

TEST_F(DiskLibDump, BadAdapterAndCreateTypeAreNamedNotFatal)
{
   // The word functions assert on values out of range, so the dump has to catch these itself. It
   // prints *INVALID* with the raw number and, for an unknown create type, no further fields.
   DiskLibCreateParam p = {};
   p.adapterType = 9;
   p.createType = 99;
   DiskLib_DumpCreateParams(&p);
   EXPECT_EQ(Expect(&p, "DiskLibCreateParam: @P\n----------------------------\n"
                        "AdapterType: *INVALID* (9)\nCreateType: *INVALID* (99)\n"),
             LogCapture::Log());
}

// Dumps one custom request whose four extents each take a different path: new sparse without
// legacy data, legacy sparse with root data, sparse with invalid values and child data, and flat.
TEST_F(DiskLibDump, CustomWithItsExtents)
{
   DiskLibLegacyMagic root = {};
   root.isRoot = 1;
   root.driveType = "ide";
   root.virtualHWVersion = 3;
   root.toolsVersion = 7;
   root.generation = 1;
   // The figures agree with each other: 100 cylinders x 16 heads x 63 sectors = 100800, the
   // totalCapacity set below.
   root.root.totalCylinders = 100;
   root.root.totalHeads = 16;
   root.root.totalSectors = 63;
   root.diskNum = 0;
   root.numDisks = 1;
   root.totalCapacity = 100800;
   root.singleCOWDiskSize = 100800;

   // isRoot selects what the dump prints: the cylinder, head and sector totals for a root, the
   // parent's generation and file name for a child. The remaining fields carry over from the copy.
   DiskLibLegacyMagic child = root;
   child.isRoot = 0;
   child.child.parentGeneration = 4;
   strcpy(child.child.parentFileName, "base.rkdk");

   DiskLibExtentCreateParam ext[4] = {};
   ext[0].backingFile = "base-s001.rkdk";
   ext[0].perm = DISK_EXTENT_ACCESS_READ_WRITE;
   ext[0].length = 2048;
   ext[0].type = DISK_EXTENT_SPARSE;
   ext[0].sparse.grainSize = 128;
   ext[0].sparse.embeddedDescSize = 20;
   ext[0].sparse.sparseLegacyType = DISK_SPARSE_NEW;
   // Each sparse extent starts as a copy of the one before, so only the differences are set.
   // ext[2] thus inherits dynamicAllocGT from ext[1].
   ext[1] = ext[0];
   ext[1].perm = DISK_EXTENT_ACCESS_READ_ONLY;
   ext[1].sparse.sparseLegacyType = DISK_SPARSE_LEGACY;
   ext[1].sparse.legacyMagic = &root;
   ext[1].sparse.dynamicAllocGT = 1;
   ext[2] = ext[1];
   // Neither this permission nor the sparse type set next is a known value. The dump prints
   // *INVALID* for both and still goes on to the legacy data.
   ext[2].perm = 7;
   ext[2].sparse.sparseLegacyType = 5;
   ext[2].sparse.legacyMagic = &child;
   ext[3].backingFile = "/dev/sdz";
   ext[3].perm = DISK_EXTENT_ACCESS_NONE;
   ext[3].length = 4096;
   ext[3].type = DISK_EXTENT_FLAT;
   ext[3].flat.create = 1;
   ext[3].flat.backingFileOffset = 63;

   DiskLibCreateParam p = {};
   p.adapterType = DISK_ADAPTER_IDE;
   p.createType = DISK_CREATETYPE_CUSTOM;
   p.fileName = "/vm/custom.rkdk";
   // Has to match the array's size, since the dump goes by this count.
   p.custom.numExtents = 4;
   p.custom.extents = ext;
   DiskLib_DumpCreateParams(&p);

   const char *extentHead = "DiskLibExtentCreateParam: @E\n----------------------------------\n";
   // Builds the expected dump of one extent from the shared heading, the address of ext[i] and the
   // given body. Every extent is printed with its own address, so each needs its own Expect call.
   auto Extent = [&](int i, const std::string &body) {
      std::string head = extentHead;
      head.replace(head.find("@E"), 2, "@P");
      return Expect(&ext[i], head + body);
   };
   // The request comes first, then a single "extent:" line with the address of the array, then the
   // extents in index order.
   std::string want =
      Expect(&p, "DiskLibCreateParam: @P\n----------------------------\nAdapterType: ide\n"
                 "CreateType: custom\ndescriptorFile: /vm/custom.rkdk\nnumExtents: 4\n") +
      Expect(ext, "extent: @P\n") +
      Extent(0, "backingFile: base-s001.rkdk\nperm: Read/Write\nlength: 2048\ntype: SPARSE\n"
                "grainSize: 128\nembeddedDescSize: 20\nsparseLegacyType: NEW\n"
                "dynamicAllocGT: FALSE\nlegacyMagic: (NULL)\n") +
      Extent(1, "backingFile: base-s001.rkdk\nperm: Read Only\nlength: 2048\ntype: SPARSE\n"
                "grainSize: 128\nembeddedDescSize: 20\nsparseLegacyType: LEGACY\n"
                "dynamicAllocGT: TRUE\n"
                "legacyMagic.isRoot: TRUE\nlegacyMagic.generation: 1\n"
                "legacyMagic.driveType: ide\nlegacyMagic.virtualHWVersion: 3\n"
                "legacyMagic.toolsVersion: 7\nlegacyMagic.diskNum: 0\n"
                "legacyMagic.numDisks: 1\nlegacyMagic.totalCylinders: 100\n"
                "legacyMagic.totalHeads: 16\nlegacyMagic.totalSectors: 63\n"
                "legacyMagic.totalCapacity: 100800\nlegacyMagic.singleCOWDiskSize: 100800\n") +
      Extent(2, "backingFile: base-s001.rkdk\nperm: *INVALID*\nlength: 2048\ntype: SPARSE\n"
                "grainSize: 128\nembeddedDescSize: 20\nsparseLegacyType: *INVALID*\n"
                "dynamicAllocGT: TRUE\n"
                "legacyMagic.isRoot: FALSE\nlegacyMagic.generation: 1\n"
                "legacyMagic.driveType: ide\nlegacyMagic.virtualHWVersion: 3\n"
                "legacyMagic.toolsVersion: 7\nlegacyMagic.diskNum: 0\n"
                "legacyMagic.numDisks: 1\nlegacyMagic.parentGeneration: 4\n"
                "legacyMagic.parentFileName: base.rkdk\n"
                "legacyMagic.totalCapacity: 100800\nlegacyMagic.singleCOWDiskSize: 100800\n") +
      Extent(3, "backingFile: /dev/sdz\nperm: No Access\nlength: 4096\ntype: FLAT\n"
                "allocate: FALSE\ncreate: TRUE\nbackingFileOffset: 63\n");
   EXPECT_EQ(want, LogCapture::Log());
}

TEST_F(DiskLibDump, OtherExtentTypes)
{
   DiskLibExtentCreateParam e = {};
   e.backingFile = "base.rkdk";
   e.perm = DISK_EXTENT_ACCESS_READ_WRITE;
   e.length = 8;
   e.type = DISK_EXTENT_SANFS;
   DiskLib_DumpExtentCreateParams(&e);
   // The same record is dumped twice, so both headings show one address and a single Expect call
   // fills them in. The dump has no word for the zero type and prints *INVALID*.
   e.type = DISK_EXTENT_ZERO;
   DiskLib_DumpExtentCreateParams(&e);
   std::string body = "backingFile: base.rkdk\nperm: Read/Write\nlength: 8\n";
   std::string head = "DiskLibExtentCreateParam: @P\n----------------------------------\n";
   EXPECT_EQ(Expect(&e, head + body + "type: SANFS\nNo SANFS Fields Yet\n" + head + body +
                           "type: *INVALID*\n"),
             LogCapture::Log());
}

}  // namespace
