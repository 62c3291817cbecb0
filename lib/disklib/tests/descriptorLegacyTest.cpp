/*
 * descriptorLegacyTest.cpp --
 *
 *    The older line-format descriptor in both flavours: what is recognised
 *    as one, its extent lines, the descriptor object a plain and a device
 *    file give, its errors with their reasons, and the writer's exact text
 *    (written by hand from the format) replacing the file whole.  Then the
 *    descriptors built from a file's own header values: the files of a
 *    legacy copy-on-write disk and their sizes, and the writer of those
 *    kinds.
 */

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diskDescriptor.h"
#include "diskLibApiTest.h"
#include "diskLibDevice.h"
#include "diskLibExtent.h"
#include "fileBytes.h"
#include "logCapture.h"

namespace {

// Holds one opened descriptor and its extents at a time. Tests write a descriptor and its data
// files into the test directory, call Open, and look at `desc`.
class LegacyDescriptor : public DiskLibApi {
protected:
   // The device operations installed here are what let a test name an ordinary file, such as
   // host1.img, in a DEVICE line. They are set after the base class has prepared its own state.
   void SetUp() override
   {
      DiskLibApi::SetUp();
      Device_SetOps(&kDeviceFiles);
   }
   void TearDown() override
   {
      CloseDisk();
      DiskLibApi::TearDown();
   }

   // The text is written byte for byte, with no line end added, so a test can also produce a file
   // whose last line is not terminated.
   void Write(const std::string &name, const std::string &text)
   {
      ASSERT_TRUE(WriteFileBytes(Path(name), Bytes(text.begin(), text.end())));
   }
   void Blank(const std::string &name, uint64_t sectors)
   {
      ASSERT_TRUE(WriteFileBytes(Path(name), Bytes(sectors * 512, 0)));
   }
   std::string Text(const std::string &name)
   {
      Bytes b = ReadFileBytes(Path(name));
      return std::string(b.begin(), b.end());
   }

   // Closes the previous disk first, so a test can open several files in turn. After a failed open
   // `desc` is still NULL, and tests check this.
   DiskLibError Open(const std::string &name, uint32_t flags = 0)
   {
      CloseDisk();
      return Descriptor_Open(Path(name).c_str(), &desc, flags, NULL, NULL, &first, NULL);
   }

   // Extents are closed one by one through their own operations, then the descriptor. Both
   // pointers are reset, so TearDown may follow an Open that failed or a disk that is already
   // closed. With nothing open, Descriptor_Close is given NULL.
   void CloseDisk()
   {
      DiskExtent *extent = first;
      while (extent != NULL) {
         // The list node lives in the extent's own client area, so the next extent has to be
         // fetched before this one is closed.
         DiskExtentNode *node = static_cast<DiskExtentNode *>(DiskExtent_ClientArea(extent));
         DiskExtent *next = node->next != NULL ? node->next->extent : NULL;
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->close(extent));
         extent = next;
      }
      first = NULL;
      Descriptor_Close(desc);
      desc = NULL;
   }

   // DDB_Get hands over a string that the caller frees, so it is copied first. A missing key
   // becomes "(none)", which lets a test check for absence with a plain comparison.
   std::string DB(const char *key)
   {
      char *v = DDB_Get(desc->ddb, key);
      std::string out = v != NULL ? v : "(none)";
      free(v);
      return out;
   }

   struct Extent {
      uint32_t access;
      uint64_t sectors;
      std::string location;
   };
   // The count is asserted before the loop, so a descriptor with fewer extents than expected is
   // not read past its end. The location is compared as raw text, with its quotes, offset and
   // trailing blank.
   void ExpectExtents(uint32_t type, const std::vector<Extent> &want)
   {
      ASSERT_NE(nullptr, desc);
      ASSERT_EQ((int32_t)want.size(), desc->numExtents);
      for (size_t i = 0; i < want.size(); i++) {
         const DescriptorExtent &e = desc->extents[i];
         EXPECT_EQ(type, e.type) << i;
         EXPECT_EQ(want[i].access, e.access) << i;
         EXPECT_EQ(want[i].sectors, e.numSectors) << i;
         EXPECT_EQ(want[i].location, e.location != NULL ? e.location : "") << i;
      }
   }

   DiskDescriptor *desc = NULL;
   // Head of the extent list that Descriptor_Open returns. The extents are closed by the fixture,
   // separately from the descriptor.
   DiskExtent *first = NULL;
};

// A keyword counts at the start of a line within the first 22 lines, and exactly one of the two
// may be present: DRIVETYPE gives the plain flavour, DEVICE the device one.
TEST(LegacyTest, WhatIsALegacyDescriptor)
{
   std::string many;
   for (int i = 0; i < 22; i++) {
      many += "# line\n";
   }
   struct Case {
      const char *name;
      std::string text;
      bool legacy;
      bool plain;
   } cases[] = {
      {"drive type", "DRIVETYPE ide\nACCESS a.dsk 0 10\n", true, true},
      {"device", "# raw\nDEVICE /dev/sdb\nACCESS 0 10\n", true, false},
      {"both", "DEVICE /dev/sdb\nDRIVETYPE scsi\n", false, true},
      {"neither", "version=1\nRW 4 ZERO\n", false, false},
      {"indented keyword", " DRIVETYPE ide\n", false, false},
      {"keyword past the 22nd line", many + "DRIVETYPE ide\n", false, false},
      {"keyword on the 22nd line", many.substr(7) + "DRIVETYPE ide\n", true, true},
      {"after a longer line", std::string(1100, 'x') + "\nDRIVETYPE ide\n", false, false},
      {"no line end", "DEVICE /dev/sdb", true, false},
      {"empty", "", false, false},
   };
   for (const Case &c : cases) {
      FILE *f = fmemopen(const_cast<char *>(c.text.data()), c.text.size() + 1, "r");
      // The memory stream is one byte longer than the text, for the terminating NUL, so it is not
      // empty even for an empty text. /dev/null gives a stream that is at its end from the start.
      if (c.text.empty()) {
         f = fopen("/dev/null", "r");
      }
      ASSERT_NE(nullptr, f);
      // Starts as the opposite of the expected flavour, so a call that recognises the file but
      // forgets to set the flag fails the check. For other files the flag has no meaning and is
      // not compared.
      bool plain = !c.plain;
      EXPECT_EQ(c.legacy, LegacyDescriptorTest(f, &plain)) << c.name;
      if (c.legacy) {
         EXPECT_EQ(c.plain, plain) << c.name;
      }
      fclose(f);
   }
}

// A plain line is access word, file name and two numbers; a device line has no file name. The rows
// cover quoting, tabs, missing fields, a negative number and one of 23 digits, which does not fit
// in 64 bits.
TEST(LegacyTest, ExtentLines)
{
   LogCapture log;
   struct Case {
      const char *line;
      bool withFileName;
      bool ok;
      const char *perm;
      const char *fileName;
      uint64_t first, second;
      const char *reason;
   } cases[] = {
      {"ACCESS \"a b.dsk\" 0 100", true, true, "ACCESS", "a b.dsk", 0, 100, NULL},
      {"\t RDONLY\tb.dsk\t100 2", true, true, "RDONLY", "b.dsk", 100, 2, NULL},
      {"NO_ACCESS_X 63 1000", false, true, "NO_ACCESS_X", NULL, 63, 1000, NULL},
      {"ACCESS", true, false, NULL, NULL, 0, 0, "Perm Line Error"},
      {"ACCESS b.dsk", true, false, NULL, NULL, 0, 0, "FileName error"},
      {"ACCESS \"b.dsk 0 10", true, false, NULL, NULL, 0, 0, "FileName error"},
      {"ACCESS a\"b 0 10", true, false, NULL, NULL, 0, 0, "FileName error"},
      {"ACCESS b.dsk x 10", true, false, NULL, NULL, 0, 0, "FirstSecond error"},
      {"ACCESS b.dsk 10", true, false, NULL, NULL, 0, 0, "FirstSecond error"},
      {"ACCESS b.dsk -1 10", true, false, NULL, NULL, 0, 0, "FirstSecond error"},
      {"ACCESS 0 99999999999999999999999", false, false, NULL, NULL, 0, 0, "FirstSecond error"},
   };
   for (const Case &c : cases) {
      log.Clear();
      char *perm = NULL, *name = NULL;
      // The value 7 occurs in no expected result, so a number the parser did not store shows up.
      // `name` stays NULL for the form without a file name, which the string comparison accepts as
      // equal to NULL.
      uint64_t a = 7, b = 7;
      bool ok = LegacyDescriptorParseLine(c.line, c.withFileName, &perm,
                                          c.withFileName ? &name : NULL, &a, &b);
      EXPECT_EQ(c.ok, ok) << c.line;
      if (ok) {
         EXPECT_STREQ(c.perm, perm) << c.line;
         EXPECT_STREQ(c.fileName, name) << c.line;
         EXPECT_EQ(c.first, a) << c.line;
         EXPECT_EQ(c.second, b) << c.line;
      } else {
         // A failed parse must hand back no strings, even when the error is in the last field and
         // the first ones had been read. After a success the caller owns both and frees them.
         EXPECT_EQ(nullptr, perm);
         EXPECT_EQ(nullptr, name);
         EXPECT_NE(std::string::npos, log.Log().find(c.reason)) << c.line << ": " << log.Log();
      }
      free(perm);
      free(name);
   }
   // The longest accepted file name is 4096 characters. The same string is tried with 4097 and
   // then, with its first character removed, with 4096.
   std::string longName(4097, 'n');
   char *perm = NULL, *name = NULL;
   uint64_t a, b;
   EXPECT_FALSE(LegacyDescriptorParseLine(("ACCESS " + longName + " 0 1").c_str(), true, &perm,
                                          &name, &a, &b));
   EXPECT_EQ(nullptr, name);
   EXPECT_TRUE(LegacyDescriptorParseLine(("ACCESS " + longName.substr(1) + " 0 1").c_str(), true,
                                         &perm, &name, &a, &b));
   EXPECT_EQ(4096u, strlen(name));
   free(perm);
   free(name);
}

// The extents are contiguous: 10 sectors from 0, then 20 from 10, which gives the stated capacity
// of 30. Some values are on "#vm|" lines, which look like comments but are read, while the first
// line is a true comment that the writer has to keep.
const char kPlain[] = "# Older disk\n"
                      "#vm|VERSION 3\n"
                      "DRIVETYPE SCSI\n"
                      "CYLINDERS 100\n"
                      "HEADS 16\n"
                      "SECTORS 63\n"
                      "\n"
                      "#vm|CAPACITY 30\n"
                      "ACCESS \"one.dsk\" 0 10\n"
                      "RDONLY two.dsk 10 20\n"
                      "#vm|TOOLSVERSION 5\n";

// Shows how the text maps to the descriptor object: the lines become extents, and versions, drive
// type and geometry become database entries. The format carries no content identifiers, so CID is
// 0 and there is no parent.
TEST_F(LegacyDescriptor, PlainFlavourGivesFlatFiles)
{
   Write("plain.rkdk", kPlain);
   Blank("one.dsk", 10);
   Blank("two.dsk", 20);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("plain.rkdk"));
   EXPECT_EQ(DESCRIPTOR_LEGACY, desc->kind);
   EXPECT_EQ((uint32_t)DISK_CREATETYPE_LEGACY_PLAIN, desc->createType);
   EXPECT_EQ(0u, desc->CID);
   EXPECT_EQ(DESCRIPTOR_NO_PARENT_CID, desc->parentCID);
   // The second extent starts at sector 10 of the disk but at sector 0 of its own file, so both
   // locations end in offset 0. The file name gains quotes even where the descriptor had none.
   ExpectExtents(DISK_EXTENT_FLAT, {{DISK_EXTENT_ACCESS_READ_WRITE, 10, "\"one.dsk\" 0 "},
                                    {DISK_EXTENT_ACCESS_READ_ONLY, 20, "\"two.dsk\" 0 "}});
   EXPECT_EQ("3", DB("virtualHWVersion"));
   EXPECT_EQ("5", DB("toolsVersion"));
   EXPECT_EQ("buslogic", DB("adapterType"));
   EXPECT_EQ("100", DB("geometry.cylinders"));
   EXPECT_EQ("16", DB("geometry.heads"));
   EXPECT_EQ("63", DB("geometry.sectors"));
   ASSERT_NE(nullptr, first);

   // The other drive word, "hd", maps to "ide". This text has no version line, and the entry must
   // then be missing instead of getting a default.
   Write("ide.rkdk", "DRIVETYPE hd\nACCESS one.dsk 0 10\n");
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("ide.rkdk"));
   EXPECT_EQ("ide", DB("adapterType"));
   EXPECT_EQ("(none)", DB("virtualHWVersion"));
}

TEST_F(LegacyDescriptor, PlainDiskReadsAndWritesThroughThePublicCalls)
{
   Write("plain.rkdk", kPlain);
   Blank("one.dsk", 10);
   Blank("two.dsk", 20);
   DiskLibHandle handle = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(Path("plain.rkdk").c_str(), 0, NULL, &handle));
   Bytes data(4 * 512);
   // The values run from 1 to 251, so none is 0 and the data differ from the blank files. As 512
   // is not a multiple of 251, the sectors also differ from each other.
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8_t)(i % 251 + 1);
   }
   /* Sectors 8-11 span both files; the second is read only. */
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(handle, 2, 4, data.data(), NULL, NULL));
   // Sectors 8 and 9 belong to the writable file, 10 and 11 to the read-only one, so the request
   // as a whole must fail. What it leaves in sectors 8 and 9 is not checked; the second file must
   // stay all zeros.
   EXPECT_NE(DISKLIBERR_SUCCESS, DiskLib_Write(handle, 8, 4, data.data(), NULL, NULL));
   Bytes back(4 * 512);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(handle, 2, 4, back.data(), NULL, NULL));
   EXPECT_TRUE(back == data);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(handle));
   Bytes one = ReadFileBytes(Path("one.dsk"));
   EXPECT_TRUE(Bytes(one.begin() + 2 * 512, one.begin() + 6 * 512) == data);
   EXPECT_TRUE(ReadFileBytes(Path("two.dsk")) == Bytes(20 * 512, 0));
   /* The text keeps every line; only the version lines may have moved. */
   std::string text = Text("plain.rkdk");
   EXPECT_NE(std::string::npos, text.find("RDONLY two.dsk 10 20\n"));
   EXPECT_NE(std::string::npos, text.find("#vm|VERSION 3\n"));
}

TEST_F(LegacyDescriptor, ErrorsAndTheirReasons)
{
   // One extent more than the 10000 that are accepted. Each is one sector and starts where the
   // last one ended, so the number of lines is the one thing wrong with this text.
   std::string many = "DRIVETYPE ide\n";
   for (int i = 0; i < 10001; i++) {
      many += "ACCESS one.dsk " + std::to_string(i) + " 1\n";
   }
   // Two rows need arithmetic. The misplaced line starts at sector 5 though the first extent
   // covers 0 to 3, so 4 was due. The huge size is 2 to the power 55 sectors, which at 512 bytes
   // each is 2 to the power 64 bytes, one more than 64 bits can hold.
   struct Case {
      const char *name;
      std::string text;
      const char *reason;
   } cases[] = {
      {"drive type without its word", "CAPACITY 10\nDRIVETYPE\n",
       "Wrong format in descriptor line."},
      {"capacity 0", "DRIVETYPE ide\nCAPACITY 0\nACCESS one.dsk 0 10\n", "Capacity of 0 sectors."},
      {"second line misplaced", "DRIVETYPE ide\nACCESS one.dsk 0 4\nACCESS one.dsk 5 4\n",
       "Bad format in descriptor line."},
      {"size 0", "DRIVETYPE ide\nACCESS one.dsk 0 0\n", "Bad format in descriptor line."},
      {"huge size", "DRIVETYPE ide\nACCESS one.dsk 0 36028797018963968\n",
       "Bad format in descriptor line."},
      {"unknown access", "DRIVETYPE ide\nRW one.dsk 0 10\n", "Unknown permStr."},
      {"no access in the plain flavour", "DRIVETYPE ide\nNO_ACCESS one.dsk 0 10\n",
       "Unknown permStr."},
      {"unparsable line", "DRIVETYPE ide\nwhat is this\n", "Wrong format in descriptor line."},
      {"no extent", "DRIVETYPE ide\n# nothing\n", "No extent."},
      {"too many extents", many, "Too many extents."},
      {"device without its name", "DEVICE\nACCESS 0 10\n", "Wrong format in descriptor line."},
      {"device name too long", "DEVICE /" + std::string(64, 'd') + "\nACCESS 0 10\n",
       "Extent name too long."},
      {"device not there", "DEVICE /nonexistent/host1.img\n", "Couldn't get Device Facts"},
   };
   // The data file exists, so each failure comes from the descriptor's text and not from a missing
   // extent file.
   Blank("one.dsk", 10);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Write("bad.rkdk", c.text);
      // Created anew for each case, so a reason logged for an earlier row cannot satisfy this one.
      LogCapture log;
      DiskLibError err = Open("bad.rkdk");
      EXPECT_NE(DISKLIBERR_SUCCESS, err);
      EXPECT_EQ(nullptr, desc);
      std::string line = std::string("DISKLIB-DSCPTR: Failed to parse in legacy mode : ") + c.reason;
      EXPECT_NE(std::string::npos, log.Log().find(line)) << log.Log();
   }
}

// In this flavour the two numbers are the first and the last sector, not a start and a length, and
// the extents have to cover the device without a hole. Sectors that no line mentions become
// extents without access.
TEST_F(LegacyDescriptor, DeviceFlavourCoversTheWholeDevice)
{
   Blank("host1.img", 5000);
   std::string device = Path("host1.img");
   Write("raw.rkdk", "#vm|VERSION 4\nDEVICE " + device +
                        "\nACCESS 63 1000\nno_access_part 2000 3000\n");
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("raw.rkdk"));
   EXPECT_EQ((uint32_t)DISK_CREATETYPE_LEGACY_SAFE_RAW, desc->createType);
   std::string q = "\"" + device + "\" ";
   // For 5000 sectors: 0 to 62 is a gap of 63, 63 to 1000 is 938, 1001 to 1999 is a gap of 999,
   // 2000 to 3000 is 1001 and 3001 to 4999 is the remaining 1999. Each location carries the offset
   // within the device, since the extents share one file.
   ExpectExtents(DISK_EXTENT_FLAT, {{DISK_EXTENT_ACCESS_NONE, 63, q + "0 "},
                                    {DISK_EXTENT_ACCESS_READ_WRITE, 938, q + "63 "},
                                    {DISK_EXTENT_ACCESS_NONE, 999, q + "1001 "},
                                    {DISK_EXTENT_ACCESS_NONE, 1001, q + "2000 "},
                                    {DISK_EXTENT_ACCESS_NONE, 1999, q + "3001 "}});
   // Geometry and adapter come from the device and not from the text, so the expected values are
   // asked for with the same call instead of being written down here.
   uint64_t capacity;
   DiskGeometry physical, bios;
   bool isIDE;
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             DeviceGetFacts(device.c_str(), &capacity, &physical, &bios, &isIDE));
   EXPECT_EQ(std::to_string(physical.cylinders), DB("geometry.cylinders"));
   EXPECT_EQ(std::to_string(physical.heads), DB("geometry.heads"));
   EXPECT_EQ(std::to_string(bios.sectors), DB("geometry.biosSectors"));
   EXPECT_EQ(isIDE ? "ide" : "buslogic", DB("adapterType"));
   EXPECT_EQ("4", DB("virtualHWVersion"));

   // A DEVICE line has to come before its partitions, and each partition must start after the one
   // before it has ended and must not end before it starts.
   struct Case {
      const char *name;
      std::string lines;
      const char *reason;
   } cases[] = {
      {"partition before the device", "ACCESS 0 10\nDEVICE " + device + "\n",
       "Device not found."},
      {"partitions overlap", "DEVICE " + device + "\nACCESS 0 10\nACCESS 5 20\n",
       "Bad offset in descriptor line."},
      {"last before first", "DEVICE " + device + "\nACCESS 10 5\n",
       "Bad offset in descriptor line."},
      {"plain access words only", "DEVICE " + device + "\nREAD 0 5\n", "Unknown permStr."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Write("bad.rkdk", c.lines);
      LogCapture log;
      EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_KIND(Open("bad.rkdk")));
      EXPECT_NE(std::string::npos, log.Log().find(c.reason)) << log.Log();
   }
}

// Checks the rewritten text byte for byte, then the entries that are missing, then a file that
// changed on disk while its descriptor was open.
TEST_F(LegacyDescriptor, WriterMovesTheVersionsToTheEndAndReplacesTheFile)
{
   Write("plain.rkdk", kPlain);
   Blank("one.dsk", 10);
   Blank("two.dsk", 20);
   /* A second name for the old file: a rewrite in place would show through it. */
   ASSERT_EQ(0, link(Path("plain.rkdk").c_str(), Path("old.rkdk").c_str()));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("plain.rkdk"));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_SetDDB(desc, "virtualHWVersion", "4"));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_Write(desc, first));
   // A successful write clears the mark, so an unchanged descriptor does not count as having
   // something left to save.
   EXPECT_FALSE(desc->dirty);
   EXPECT_EQ("# Older disk\n"
             "DRIVETYPE SCSI\n"
             "CYLINDERS 100\n"
             "HEADS 16\n"
             "SECTORS 63\n"
             "\n"
             "#vm|CAPACITY 30\n"
             "ACCESS \"one.dsk\" 0 10\n"
             "RDONLY two.dsk 10 20\n"
             "#vm|VERSION 4\n"
             "#vm|TOOLSVERSION 5\n",
             Text("plain.rkdk"));
   // The second name still leads to the old contents, so the new text was put in place as a new
   // file under the old name. A reader sees either the old text or the new one, not a mixture.
   EXPECT_EQ(kPlain, Text("old.rkdk"));

   /* Without the entries no version line is written; a last line gets its line end. */
   Write("bare.rkdk", "DRIVETYPE ide\n#vm|VERSION 2\nACCESS one.dsk 0 10");
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("bare.rkdk"));
   // The database is swapped for an empty one behind the descriptor's back, so the dirty mark has
   // to be set by hand. The old VERSION line must then disappear, as there is no value left to
   // write at the end.
   DDB_Free(desc->ddb);
   desc->ddb = DDB_Create();
   desc->dirty = true;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_Write(desc, first));
   EXPECT_EQ("DRIVETYPE ide\nACCESS one.dsk 0 10\n", Text("bare.rkdk"));

   /* A file that is no longer a legacy descriptor is not written over. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("plain.rkdk"));
   // Replaces the file under an open descriptor. The writer works from the lines in the file, so
   // it must look at them again, report an error and leave the new contents alone.
   Write("plain.rkdk", "version=1\n");
   desc->dirty = true;
   EXPECT_NE(DISKLIBERR_SUCCESS, Descriptor_Write(desc, first));
   EXPECT_EQ("version=1\n", Text("plain.rkdk"));
}

/* A copy-on-write disk's first-file values, as its extent reports them. */
LegacyDiskValues
CowValues(uint32_t numDisks, uint64_t capacity, uint64_t single)
{
   // Zeroing the rest makes this the first file of a disk without a parent: diskNum and isChild
   // are 0 and parentFileName is NULL. Tests change single fields from there.
   LegacyDiskValues v = {};
   v.numDisks = numDisks;
   v.capacity = capacity;
   v.singleFileSize = single;
   v.generation = 0x1234;
   v.toolsVersion = 2;
   v.virtualHWVersion = 3;
   v.adapterType = DISK_ADAPTER_IDE;
   v.cylinders = 10;
   v.heads = 16;
   v.sectors = 63;
   return v;
}

// Works on a descriptor built in memory; no file of that name is opened. Tests set `kind`
// themselves before calling the code under test.
class HeaderDescriptor : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The structure, name and database are allocated one by one because Descriptor_Close
      // releases them as it would those of an opened descriptor. The lock is marked invalid since
      // no lock file is held.
      desc = static_cast<DiskDescriptor *>(calloc(1, sizeof *desc));
      desc->fileName = strdup("/vm/old.rkdk");
      desc->ddb = DDB_Create();
      FileIO_Invalidate(&desc->lock);
   }
   void TearDown() override { Descriptor_Close(desc); }
   std::string DB(const char *key)
   {
      char *v = DDB_Get(desc->ddb, key);
      std::string out = v != NULL ? v : "(none)";
      free(v);
      return out;
   }
   DiskDescriptor *desc = NULL;
};

// The first extent keeps the descriptor's own file name and later ones get a two-digit number
// before the extension, starting at 02. The directory is left out of each name.
TEST_F(HeaderDescriptor, LegacyCopyOnWriteFilesAndTheirSizes)
{
   desc->kind = DESCRIPTOR_COWD;
   LegacyDiskValues v = CowValues(3, 10000, 4000);
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             DescriptorFillFromDiskValues(desc, &v, DISK_CREATETYPE_LEGACY_SPARSE));
   ASSERT_EQ(3, desc->numExtents);
   const char *names[] = {" \"old.rkdk\" ", " \"old-02.rkdk\" ", " \"old-03.rkdk\" "};
   // Each file holds 4000 sectors except the last, which takes what is left of the capacity: 10000
   // - 2 * 4000 = 2000.
   uint64_t sizes[] = {4000, 4000, 2000};
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ((uint32_t)DISK_EXTENT_SPARSE, desc->extents[i].type);
      EXPECT_EQ((uint32_t)DISK_EXTENT_ACCESS_READ_WRITE, desc->extents[i].access);
      EXPECT_EQ(sizes[i], desc->extents[i].numSectors);
      EXPECT_STREQ(names[i], desc->extents[i].location);
   }
   EXPECT_EQ((uint32_t)DISK_CREATETYPE_LEGACY_SPARSE, desc->createType);
   EXPECT_EQ(0x1234u, desc->CID);
   EXPECT_EQ(DESCRIPTOR_NO_PARENT_CID, desc->parentCID);
   EXPECT_EQ("3", DB("virtualHWVersion"));
   EXPECT_EQ("2", DB("toolsVersion"));
   EXPECT_EQ("ide", DB("adapterType"));
   EXPECT_EQ("10", DB("geometry.cylinders"));
   EXPECT_EQ("63", DB("geometry.sectors"));
}

TEST_F(HeaderDescriptor, ChildAndRefusedValues)
{
   // The number of files must fit the capacity exactly. Two files of 4000 cannot hold 10000
   // sectors, while with four the first three already hold 12000 and the last would be empty. The
   // 20000 files of one sector do add up and are refused for their number.
   struct Case {
      const char *name;
      DescriptorKind kind;
      LegacyDiskValues values;
      const char *reason;   /* NULL: accepted */
   } cases[] = {
      {"second file", DESCRIPTOR_COWD, [] { auto v = CowValues(2, 10, 5); v.diskNum = 1; return v; }(),
       "This is not the first COWMember."},
      {"sizes short of the capacity", DESCRIPTOR_COWD, CowValues(2, 10000, 4000),
       "Bad disk size in header."},
      {"files beyond the capacity", DESCRIPTOR_COWD, CowValues(4, 10000, 4000),
       "Bad disk size in header."},
      {"no files", DESCRIPTOR_COWD, CowValues(0, 10, 10), "Bad disk size in header."},
      {"too many files", DESCRIPTOR_COWD, CowValues(20000, 20000, 1),
       "Bad disk size in header."},
      {"single-file size 0", DESCRIPTOR_COWD, CowValues(1, 10, 0), "Bad disk size in header."},
      {"unknown adapter", DESCRIPTOR_COWD,
       [] { auto v = CowValues(1, 10, 10); v.adapterType = 9; return v; }(),
       "Unknown adapter type."},
      {"foreign second member", DESCRIPTOR_VPCFLAT,
       [] { auto v = CowValues(1, 10, 10); v.diskNum = 1; return v; }(),
       "This is not the first VPC flat member."},
      {"foreign image larger than one file", DESCRIPTOR_VPCSPARSE, CowValues(1, 10, 5),
       "Bad disk size in header."},
   };
   for (Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Gives each case a new descriptor, so nothing filled in before a refusal carries over.
      // TearDown has to come first, because SetUp overwrites the pointer.
      TearDown();
      SetUp();
      desc->kind = c.kind;
      LogCapture log;
      EXPECT_EQ(DISKLIBERR_INVALIDDISK,
                DISKLIB_ERROR_KIND(DescriptorFillFromDiskValues(desc, &c.values, 4)));
      EXPECT_NE(std::string::npos, log.Log().find(std::string("\"/vm/old.rkdk\" : ") + c.reason))
         << log.Log();
   }

   TearDown();
   SetUp();
   desc->kind = DESCRIPTOR_COWD;
   // For a child the parent's generation becomes parentCID and the parent's name becomes the hint.
   // The values still hold a geometry, but it is not recorded for a child.
   LegacyDiskValues child = CowValues(1, 100, 100);
   child.isChild = 1;
   child.parentGeneration = 0xABCD;
   child.parentFileName = const_cast<char *>("base.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorFillFromDiskValues(desc, &child, 4));
   EXPECT_EQ(0xABCDu, desc->parentCID);
   EXPECT_STREQ("base.rkdk", desc->parentFileNameHint);
   EXPECT_EQ("(none)", DB("geometry.cylinders"));

   /* A foreign image: CID 0, custom, read only, one file. */
   TearDown();
   SetUp();
   desc->kind = DESCRIPTOR_VPCSPARSE;
   // The values carry generation 0x1234, yet the CID must be 0: for a foreign image that field is
   // not taken over. Its single extent is read only.
   LegacyDiskValues foreign = CowValues(1, 100, 100);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorFillFromDiskValues(desc, &foreign, 1));
   EXPECT_EQ(0u, desc->CID);
   ASSERT_EQ(1, desc->numExtents);
   EXPECT_EQ((uint32_t)DISK_EXTENT_VPC_SPARSE, desc->extents[0].type);
   EXPECT_EQ((uint32_t)DISK_EXTENT_ACCESS_READ_ONLY, desc->extents[0].access);
}

TEST_F(HeaderDescriptor, WritingBackHeaderKinds)
{
   LogCapture log;
   /* Foreign, network and block-list kinds keep nothing and succeed. */
   for (DescriptorKind kind :
        {DESCRIPTOR_VPCSPARSE, DESCRIPTOR_VPCFLAT, DESCRIPTOR_NBD, DESCRIPTOR_BLKLST}) {
      desc->kind = kind;
      // These kinds return before they need an extent, so NULL can be passed in its place. An
      // unknown kind, tried next, is an error instead.
      EXPECT_EQ(DISKLIBERR_SUCCESS, LegacyDiskValuesWrite(desc, NULL)) << kind;
   }
   desc->kind = DESCRIPTOR_INVALID;
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_KIND(LegacyDiskValuesWrite(desc, NULL)));
   /* A copy-on-write descriptor without its versions or geometry is not written. */
   desc->kind = DESCRIPTOR_COWD;
   // Two of the required entries are present and the others, such as toolsVersion and
   // geometry.heads, are missing, so the test also shows that a partly filled database counts as
   // incomplete.
   DDB_Set(desc->ddb, "virtualHWVersion", "3");
   DDB_Set(desc->ddb, "geometry.cylinders", "10");
   // The call reports success although nothing is written; the warning in the log is the one sign
   // of it, so that is what has to be checked.
   EXPECT_EQ(DISKLIBERR_SUCCESS, LegacyDiskValuesWrite(desc, NULL));
   EXPECT_NE(std::string::npos,
             log.Warnings().find("DISKLIB-DSCPTR:Attempt to write incomplete descriptor aborted."))
      << log.Warnings();
}

TEST_F(LegacyDescriptor, KindsOfFilesWithoutText)
{
   /* A legacy copy-on-write first file reaches its extent, which refuses a header of zeros. */
   std::string cowd(2048, '\0');
   // The first four bytes are enough for the file to be taken as this kind. The error then comes
   // from the extent, which finds zeros in the rest of the header.
   memcpy(&cowd[0], "COWD", 4);
   Write("cow.rkdk", cowd);
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_KIND(Open("cow.rkdk")));
   /* Both keywords: neither flavour, and no "version=" either. */
   Write("both.rkdk", "DEVICE x\nDRIVETYPE ide\n");
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_KIND(Open("both.rkdk")));
}

}  // namespace
