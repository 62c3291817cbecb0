/*
 * descriptorTest.cpp --
 *
 *    Descriptor text: the reader's line rules and key table, the writer's
 *    exact text (full and first-create forms, against text written by hand
 *    from the format), what a path is recognised as, the embedded area's
 *    bounds, whole-file replacement on write, text that could inject a
 *    line, and descriptors kept in the encrypted container.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../descriptorInt.h"
#include "diskDescriptor.h"
#include "diskLibSparse.h"
#include "file.h"
#include "fileBytes.h"
#include "logCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The heading is 29 bytes. The expected texts below spell it out by hand, so a change to the
// writer's heading must be made there too.
const char kDDBHeading[] = "\n# The Disk Data Base \n#DDB\n\n";

// Builds the string from the whole byte range, so NUL bytes inside a file do not cut the text
// short.
std::string
Text(const Bytes &b)
{
   return std::string(b.begin(), b.end());
}

class Descriptor : public ::testing::Test {
protected:
   // A failed ASSERT in here makes gtest skip the test body, but TearDown still runs.
   void SetUp() override
   {
      // mkdtemp writes the final name over the X characters, so the template has to be a writable
      // array and not a pointer to a literal.
      char tmpl[] = "/tmp/descriptor.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      ASSERT_TRUE(DiskLib_Init());
   }
   // Extents and descriptor are closed while the library is still initialised, and the directory
   // goes last because open files live in it.
   void TearDown() override
   {
      CloseDisk();
      DiskLib_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   std::string Path(const char *name) const { return dir + "/" + name; }

   // The ASSERT macros need a void function. When one fails in a helper like this it leaves the
   // helper alone, and the calling test goes on.
   void Write(const char *name, const std::string &text)
   {
      ASSERT_TRUE(WriteFileBytes(Path(name), Bytes(text.begin(), text.end())));
   }

   // Closes the previous disk first, because Descriptor_Open overwrites desc and first and the old
   // pointers would be lost. It passes no data key list and asks for no link key; the test that
   // needs those calls Descriptor_Open itself.
   DiskLibError Open(const std::string &path, uint32_t flags = 0, KeySafeUserRing *ring = NULL)
   {
      CloseDisk();
      return Descriptor_Open(path.c_str(), &desc, flags, ring, NULL, &first, NULL);
   }

   // Closes the extent chain and then the descriptor. It may be called at any time, also twice in
   // a row: both pointers are NULL after the first call, so the loop does not run and
   // Descriptor_Close gets NULL.
   void CloseDisk()
   {
      DiskExtent *extent = first;
      while (extent != NULL) {
         DiskExtentNode *node = static_cast<DiskExtentNode *>(DiskExtent_ClientArea(extent));
         // The node lives in the extent's own client area, so the link to the next extent has to
         // be read before close ends this one.
         DiskExtent *next = node->next != NULL ? node->next->extent : NULL;
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->close(extent));
         extent = next;
      }
      first = NULL;
      Descriptor_Close(desc);
      desc = NULL;
   }

   /* A hosted sparse extent of 128 sectors with an embedded area of `areaSectors`. */
   void MakeHosted(const char *name, uint64_t areaSectors)
   {
      AIOMgrHandle *h = NULL;
      ASSERT_EQ(AIOMGR_SUCCESS,
                AIOMgr_Open(&h, Path(name).c_str(),
                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                            FILEIO_OPEN_CREATE_EMPTY, NULL));
      DiskLibExtentCreateParam p = {};
      p.backingFile = name;
      p.type = DISK_EXTENT_SPARSE;
      p.length = 128;
      p.sparse.grainSize = 8;
      // Zero gives a hosted extent with no room for a descriptor, which the recognition test uses.
      // With 2, the area covers bytes 512 to 1535.
      p.sparse.embeddedDescSize = areaSectors;
      p.sparse.sparseLegacyType = DISK_SPARSE_NEW;
      EXPECT_EQ(DISKLIBERR_SUCCESS, SparseCreate_WriteLayout(h, &p, 512, true));
      AIOMgr_Close(h);
   }

   /* Puts `bytes` at byte `offset` of the file. */
   void Patch(const char *name, size_t offset, const std::string &bytes)
   {
      Bytes b = ReadFileBytes(Path(name));
      // A patch may end exactly at the end of the file but may not grow it, so tests that compare
      // file sizes are not disturbed.
      ASSERT_LE(offset + bytes.size(), b.size());
      memcpy(&b[offset], bytes.data(), bytes.size());
      ASSERT_TRUE(WriteFileBytes(Path(name), b));
   }

   std::string dir;
   DiskDescriptor *desc = NULL;
   DiskExtent *first = NULL;
   // Being a fixture member, the capture lives as long as the test. Its text builds up across the
   // cases of a loop unless the test clears it.
   LogCapture capture;
};

/* A bare object as the reader fills it, for the text rules alone. */
struct Bare {
   DiskDescriptor d = {};
   // A non-zero offset and size make the reader treat the text as embedded, which changes its
   // defaults and its error message.
   Bare(const char *fileName = "/vm/disk.rkdk", uint64_t offset = 0, uint64_t size = 0)
   {
      // The name is a heap copy because the destructor passes it on to Descriptor_Close along with
      // the rest of the object.
      d.fileName = strdup(fileName);
      d.ddb = DDB_Create();
      d.descriptorOffset = offset;
      d.descriptorSize = size;
      // The object never takes a lock, so the zeroed handle is marked invalid before
      // Descriptor_Close gets to see it.
      FileIO_Invalidate(&d.lock);
   }
   // Descriptor_Close takes over the descriptor it is given, and d is a member, not a heap block
   // of its own. A malloc'd shallow copy is handed over instead, and d must not be used
   // afterwards.
   ~Bare()
   {
      DiskDescriptor *copy = static_cast<DiskDescriptor *>(malloc(sizeof d));
      *copy = d;
      Descriptor_Close(copy);
   }
   // inMemory selects the rules for text taken out of a container, where a lone CR ends a line and
   // a NUL ends the text.
   DiskLibError Parse(const std::string &text, bool inMemory = false)
   {
      return DescriptorParseLines(text.data(), text.size(), inMemory, &d);
   }
   std::string DB(const char *key) const
   {
      char *v = DDB_Get(d.ddb, key);
      std::string s = v != NULL ? v : "<none>";
      free(v);
      return s;
   }
};

TEST_F(Descriptor, KeyLinesAreReadWhateverTheirCaseQuotesAndBlanks)
{
   struct Case {
      const char *name;
      const char *text;
      int32_t version;
      uint32_t cid, parentCID, createType;
      // Expected true where the create type is missing and a default is filled in, or where it
      // came under its ddb. spelling. In both cases the file differs from what the writer would
      // produce.
      bool dirty;
   } cases[] = {
      {"only a version and an extent", "version=1\nRW 100 ZERO\n", 1, 0, 0,
       DISK_CREATETYPE_SPLIT_SPARSE, true},
      {"keys in any case, blanks around =",
       "VERSION = 1\nCid=0000abcd\nPARENTCID = ffffffff\ncreatetype = \"monolithicFlat\"\n"
       "rw 5 zero\n",
       1, 0xabcd, 0xffffffff, DISK_CREATETYPE_MONOLITHIC_FLAT, false},
      {"single quotes and trailing blanks inside them",
       "version=2\ncreateType='custom  '\nRW 1 ZERO\n", 2, 0, 0, DISK_CREATETYPE_CUSTOM, false},
      {"unquoted word with trailing tabs", "version=1\ncreateType=fullDevice\t\t\nRW 1 ZERO\n",
       1, 0, 0, DISK_CREATETYPE_FULL_DEVICE, false},
      {"a zero version followed by 2", "version=0\nversion=2\nRW 1 ZERO\n", 2, 0, 0,
       DISK_CREATETYPE_SPLIT_SPARSE, true},
      {"CR LF line ends", "version=1\r\nCID=1\r\ncreateType=\"custom\"\r\nRW 1 ZERO\r\n", 1, 1,
       0, DISK_CREATETYPE_CUSTOM, false},
      {"comments, blank and tab-only lines",
       "# Disk DescriptorFile\n\n \t \nversion=1\n#RW 1 FLAT\ncreateType=\"custom\"\nRW 1 ZERO\n",
       1, 0, 0, DISK_CREATETYPE_CUSTOM, false},
      {"the disk database spelling of the create type",
       "version=1\nddb.createType=\"custom\"\nRW 1 ZERO\n", 1, 0, 0, DISK_CREATETYPE_CUSTOM,
       true},
      {"unknown keys are only logged", "version=1\ncreateType=custom\nfoo = bar\nRW 1 ZERO\n",
       1, 0, 0, DISK_CREATETYPE_CUSTOM, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Each case needs a new object, since a second version, CID or createType on the same one is
      // a format error. A version of 0 still counts as unset, which is why 0 followed by 2 passes.
      Bare b;
      ASSERT_EQ(DISKLIBERR_SUCCESS, b.Parse(c.text));
      EXPECT_EQ(c.version, b.d.version);
      EXPECT_EQ(c.cid, b.d.CID);
      EXPECT_EQ(c.parentCID, b.d.parentCID);
      EXPECT_EQ(c.createType, b.d.createType);
      EXPECT_EQ(c.dirty, b.d.dirty);
   }
   // The log has not been cleared since the test began, so the message of the last case is still
   // there after the loop.
   EXPECT_NE(std::string::npos,
             LogCapture::Log().find("Unrecognized ddb entry. ID='foo' Val='bar'"));
}

// Covers how a value is cut out of its line: the outer quotes go, while inner quotes and a further
// equals sign stay. Unquoted trailing blanks are dropped, so "12  " reads as "12".
TEST_F(Descriptor, DiskDatabaseLinesKeepTheirValues)
{
   Bare b;
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             b.Parse("version=1\ncreateType=\"custom\"\nRW 1 ZERO\n"
                     "ddb.adapterType = \"ide\"\n"
                     "ddb.comment = \"say \"hi\" = twice\"\n"
                     "ddb.geometry.cylinders = 12  \n"
                     "DDB.Mixed = 'x'\n"
                     "ddb.adapterType = \"lsilogic\"\n"
                     "ddb.parentFileName = \"base.rkdk\"\n"
                     "keyID = nothex\n"));
   // A repeated database key is no error, unlike a repeated CID: the later line replaces the
   // earlier one.
   EXPECT_EQ("lsilogic", b.DB("adapterType"));
   EXPECT_EQ("say \"hi\" = twice", b.DB("comment"));
   EXPECT_EQ("12", b.DB("geometry.cylinders"));
   // The ddb. prefix matches in any case, but the rest of the key keeps its own, so DDB.Mixed is
   // stored as Mixed.
   EXPECT_EQ("x", b.DB("Mixed"));
   // This key is the other spelling of parentFileNameHint, so its value goes to that field and not
   // into the database.
   EXPECT_EQ("<none>", b.DB("parentFileName"));
   EXPECT_STREQ("base.rkdk", b.d.parentFileNameHint);
   // A keyID that is not hexadecimal reads as 0 and the parse goes on, whereas a bad CID stops it.
   EXPECT_EQ(0u, b.d.keyID);
   // The create type has its plain key here, so a defaulted create type is not the only thing that
   // marks a descriptor for rewriting.
   EXPECT_TRUE(b.d.dirty);
}

TEST_F(Descriptor, ExtentLinesOfEveryReadableKind)
{
   Bare b;
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             b.Parse("version=1\ncreateType=\"custom\"\n"
                     "RW 1 SPARSE \"a.rkdk\"\n"
                     "RDONLY +2 FLAT \"b c.rkdk\" 63\n"
                     "  noaccess\t3\tzero\n"
                     "RW 4 sanfs \"d\"\n"
                     "RW 5 SANFSSPARSE   \"e\"  \n"
                     "RW 6 R2K x=y\n"));
   struct Want {
      uint32_t type, access;
      uint64_t sectors;
      // The rest of the line after the type word, as it stands: quotes, offset and trailing blanks
      // are kept. It is NULL when nothing follows the type.
      const char *location;
   } want[] = {
      {DISK_EXTENT_SPARSE, DISK_EXTENT_ACCESS_READ_WRITE, 1, "\"a.rkdk\""},
      {DISK_EXTENT_FLAT, DISK_EXTENT_ACCESS_READ_ONLY, 2, "\"b c.rkdk\" 63"},
      {DISK_EXTENT_ZERO, DISK_EXTENT_ACCESS_NONE, 3, NULL},
      {DISK_EXTENT_SANFS, DISK_EXTENT_ACCESS_READ_WRITE, 4, "\"d\""},
      {DISK_EXTENT_SANFS_SPARSE, DISK_EXTENT_ACCESS_READ_WRITE, 5, "\"e\"  "},
      {DISK_EXTENT_R2K, DISK_EXTENT_ACCESS_READ_WRITE, 6, "x=y"},
   };
   // Has to be an ASSERT, because the loop below indexes six extents without a further check.
   ASSERT_EQ(6, b.d.numExtents);
   for (int i = 0; i < 6; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(want[i].type, b.d.extents[i].type);
      EXPECT_EQ(want[i].access, b.d.extents[i].access);
      EXPECT_EQ(want[i].sectors, b.d.extents[i].numSectors);
      if (want[i].location == NULL) {
         EXPECT_EQ(nullptr, b.d.extents[i].location);
      } else {
         EXPECT_STREQ(want[i].location, b.d.extents[i].location);
      }
   }

   /* Whatever the reader takes, the writer writes back in words it reads:
    * a rewritten descriptor never loses an extent. */
   DynBuf text;
   DynBuf_Init(&text);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorBuildText(&b.d, &text));
   // A second object is needed because the first already has its version and create type set, and
   // a repeat of either is refused.
   Bare again;
   EXPECT_EQ(DISKLIBERR_SUCCESS,
             again.Parse(std::string(static_cast<const char *>(DynBuf_Get(&text)),
                                     DynBuf_GetSize(&text))));
   DynBuf_Destroy(&text);
   ASSERT_EQ(6, again.d.numExtents);
   for (int i = 0; i < 6; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(want[i].type, again.d.extents[i].type);
      EXPECT_EQ(want[i].sectors, again.d.extents[i].numSectors);
   }
}

// The cases without a version line show that its absence does not stop the parse before the error
// being tested is reached.
TEST_F(Descriptor, FormatErrorsStopTheParseWithTheirMessage)
{
   struct Case {
      // The size limits: 99999999999999999999 does not fit in 64 bits. 18014398509481984 is 2^54
      // sectors, or 2^63 bytes at 512 bytes each, so two such extents add up to 2^64 bytes, one
      // more than a 64-bit byte count can hold.
      const char *text;
      // Only the kind is compared, taken from the full error code with DISKLIB_ERROR_KIND.
      uint32_t kind;
      const char *message;
   } cases[] = {
      {"version=3\nRW 1 ZERO\n", DISKLIBERR_UNSUPPORTEDDISKVERSION,
       "Descriptor version too new."},
      {"version=1\nversion=2\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK,
       "Multiple descriptor versions specified."},
      {"version=one\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK, "Invalid version string."},
      {"CID=1\nCID=1\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK, "Multiple CIDs specified."},
      {"CID=xyz\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK, "CID invalid"},
      {"CID=123456789\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK, "CID invalid"},
      {"parentCID=1\nparentCID=2\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK,
       "Multiple parentCIDs specified."},
      {"parentCID=\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK, "parent CID invalid"},
      {"createType=custom\nddb.createType=custom\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK,
       "Multiple create types specified."},
      {"createType=bogus\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK, "Unknown create type."},
      {"parentFileNameHint=a\nddb.parentFileName=b\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK,
       "Multiple parents specified."},
      {"keyID=1\nkeyID=2\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK, "Multiple key IDs specified."},
      {"encryptionKeys=\"not a key safe\"\nRW 1 ZERO\n", DISKLIBERR_KEYSAFE,
       "Error parsing encryption keys."},
      {"version=1\nRW 10 DISK \"x\"\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
      {"version=1\nddb.x = \"unterminated\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK,
       "Wrong line format."},
      {"version=1\n# RW 1 ZERO\n", DISKLIBERR_INVALIDDISK,
       "Descriptor file contains no extents."},
      {"version=1\nRW -5 ZERO\n", DISKLIBERR_INVALIDDISK, "Invalid extent size."},
      {"version=1\nRW 0 ZERO\n", DISKLIBERR_INVALIDDISK, "Invalid extent size."},
      {"version=1\nRW 99999999999999999999 ZERO\n", DISKLIBERR_INVALIDDISK,
       "Invalid extent size."},
      {"version=1\nRW 18014398509481984 ZERO\nRW 18014398509481984 ZERO\n",
       DISKLIBERR_INVALIDDISK, "Extent sizes too large."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      // Several cases share a message, so an old one left in the log could let a later case pass
      // wrongly.
      LogCapture::Log().clear();
      Bare b;
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(b.Parse(c.text)));
      EXPECT_NE(std::string::npos,
                LogCapture::Log().find(std::string("Failed to parse descriptor file in normal "
                                                   "mode: ") +
                                       c.message))
         << LogCapture::Log();
   }
}

TEST_F(Descriptor, DefaultsAfterTheLastLine)
{
   {
      /* Embedded: a monolithic sparse disk names the file it is in, even renamed. */
      Bare b("/vm/renamed.rkdk", 512, 1024);
      // With the same missing createType, a descriptor in a file of its own gets the split sparse
      // type. The embedded offset is what selects monolithic sparse and replaces the old name.
      ASSERT_EQ(DISKLIBERR_SUCCESS, b.Parse("version=1\nRW 100 SPARSE \"old.rkdk\"\n"));
      EXPECT_EQ(DISK_CREATETYPE_MONOLITHIC_SPARSE, b.d.createType);
      EXPECT_TRUE(b.d.dirty);
      EXPECT_STREQ("\"renamed.rkdk\"", b.d.extents[0].location);
   }
   {
      Bare b("/vm/disk.rkdk", 512, 1024);
      EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_KIND(b.Parse("version=1\nbad\n")));
      EXPECT_NE(std::string::npos,
                LogCapture::Log().find("Failed to parse embedded descriptor file"));
   }
   {
      /* In a container a lone CR ends a line too; the text ends at a NUL. */
      Bare b;
      // The length is given because the text holds a NUL, at which the plain constructor would
      // stop. The lines take 38 bytes, the NUL 1 and "garbage" 7, and the 47th byte is the
      // literal's own terminator. If the reader ran past the NUL, "garbage" would be a malformed
      // line.
      std::string text = std::string("version=1\rcreateType=custom\rRW 1 ZERO\r\0garbage", 47);
      EXPECT_EQ(DISKLIBERR_SUCCESS, b.Parse(text, true));
      EXPECT_EQ(DISK_CREATETYPE_CUSTOM, b.d.createType);
   }
}

// Compares every byte, blanks included. CIDs and key identifiers come out as eight lower-case hex
// digits, so 0x00c0ffee keeps its leading zeros.
TEST_F(Descriptor, WriterTextIsExact)
{
   Bare b;
   b.d.version = 1;
   b.d.CID = 0x1a2b3c4d;
   b.d.parentCID = 0xffffffff;
   b.d.createType = DISK_CREATETYPE_CUSTOM;
   b.d.numExtents = 3;
   // Array and locations come from the heap because the destructor hands them to Descriptor_Close.
   b.d.extents = static_cast<DescriptorExtent *>(calloc(3, sizeof(DescriptorExtent)));
   b.d.extents[0] = {DISK_EXTENT_FLAT, DISK_EXTENT_ACCESS_READ_WRITE, 8192,
                     strdup("\"disk-f001.rkdk\" 0")};
   // The writer puts a blank after the type word even when there is no location, hence the
   // trailing blank in the expected "ZERO " line.
   b.d.extents[1] = {DISK_EXTENT_ZERO, DISK_EXTENT_ACCESS_READ_ONLY, 2048, NULL};
   b.d.extents[2] = {DISK_EXTENT_SPARSE, DISK_EXTENT_ACCESS_NONE, 16, strdup("\"s.rkdk\"")};
   DDB_Set(b.d.ddb, "adapterType", "ide");
   // This key is set second but is expected first in the text.
   DDB_Set(b.d.ddb, "geometry.heads", "16");

   DynBuf buf;
   DynBuf_Init(&buf);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorBuildText(&b.d, &buf));
   EXPECT_EQ("# Disk DescriptorFile\n"
             "version=1\n"
             "CID=1a2b3c4d\n"
             "parentCID=ffffffff\n"
             "createType=\"custom\"\n"
             "\n"
             "# Extent description\n"
             "RW 8192 FLAT \"disk-f001.rkdk\" 0\n"
             "RDONLY 2048 ZERO \n"
             "NOACCESS 16 SPARSE \"s.rkdk\"\n"
             "\n"
             "# The Disk Data Base \n"
             "#DDB\n"
             "\n"
             "ddb.geometry.heads = \"16\"\n"
             "ddb.adapterType = \"ide\"\n",
             std::string(static_cast<char *>(DynBuf_Get(&buf)), DynBuf_GetSize(&buf)));

   /* A child with a key identifier and a hint. */
   b.d.keyID = 0x2a;
   b.d.parentCID = 0x00c0ffee;
   // When there is a hint, its line stands where the first text has an empty line before the
   // extent heading.
   b.d.parentFileNameHint = strdup("base.rkdk");
   b.d.createType = DISK_CREATETYPE_SPLIT_FLAT;
   // Hides the last two extents from the writer without freeing them.
   b.d.numExtents = 1;
   // The buffer is used again, so the first text has to be emptied out before the second is built.
   DynBuf_SetSize(&buf, 0);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorBuildText(&b.d, &buf));
   EXPECT_EQ("# Disk DescriptorFile\n"
             "version=1\n"
             "CID=1a2b3c4d\n"
             "parentCID=00c0ffee\n"
             "createType=\"twoGbMaxExtentFlat\"\n"
             "keyID=0000002a\n"
             "parentFileNameHint=\"base.rkdk\"\n"
             "# Extent description\n"
             "RW 8192 FLAT \"disk-f001.rkdk\" 0\n"
             "\n"
             "# The Disk Data Base \n"
             "#DDB\n"
             "\n"
             "ddb.geometry.heads = \"16\"\n"
             "ddb.adapterType = \"ide\"\n",
             std::string(static_cast<char *>(DynBuf_Get(&buf)), DynBuf_GetSize(&buf)));
   EXPECT_EQ(29u, strlen(kDDBHeading));
   DynBuf_Destroy(&buf);
   // Puts the true count back so that the destructor releases the locations of all three extents.
   b.d.numExtents = 3;
}

// The text of a new disk differs from the writer's: another first line, no CIDs, no create type
// and no blank after ZERO. The two expected texts must not be merged.
TEST_F(Descriptor, FirstCreateTextIsExactAndReadsBack)
{
   DiskLibExtentCreateParam flat = {};
   std::string flatName = Path("disk-f001.rkdk");
   flat.backingFile = flatName.c_str();
   flat.type = DISK_EXTENT_FLAT;
   flat.length = 100;
   char *flatLine = NULL;
   char *zeroLine = NULL;
   // The line names the file relative to the directory passed in, so the full path in flatName
   // comes out as "disk-f001.rkdk".
   ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtent_Ops.makeCreateLine(&flat, dir.c_str(), &flatLine));
   ASSERT_EQ(DISKLIBERR_SUCCESS, ZeroExtent_Ops.makeCreateLine(NULL, dir.c_str(), &zeroLine));
   // Each line text brings its own final newline, as the literal in the third entry shows. The
   // array only borrows flatLine and zeroLine, so they are freed after the last build.
   DescriptorCreateLine lines[] = {
      {DISK_EXTENT_ACCESS_READ_WRITE, 100, flatLine},
      {DISK_EXTENT_ACCESS_READ_WRITE, 50, zeroLine},
      {DISK_EXTENT_ACCESS_READ_ONLY, 8, "SPARSE \"s.rkdk\"\n"},
   };
   // The part both variants share. What differs is the head: version 1 without a key safe, version
   // 2 with the key identifier and the safe.
   const char *extentText = "# Extent description\n"
                            "RW 100 FLAT \"disk-f001.rkdk\" 0\n"
                            "RW 50 ZERO\n"
                            "RDONLY 8 SPARSE \"s.rkdk\"\n"
                            "\n# The Disk Data Base \n#DDB\n\n";
   DynBuf buf;
   DynBuf_Init(&buf);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_BuildCreateText(0, NULL, lines, 3, &buf));
   std::string plain(static_cast<char *>(DynBuf_Get(&buf)), DynBuf_GetSize(&buf));
   EXPECT_EQ(std::string("# Disk Descriptor file\nversion=1\n") + extentText, plain);

   DynBuf_SetSize(&buf, 0);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_BuildCreateText(0x2a, "SAFE", lines, 3, &buf));
   EXPECT_EQ(std::string("# Disk Descriptor file\nversion=2\nkeyID=0000002a\n"
                         "encryptionKeys=\"SAFE\"\n") +
                extentText,
             std::string(static_cast<char *>(DynBuf_Get(&buf)), DynBuf_GetSize(&buf)));

   /* A line that would add a second line, and a key safe with a quote, are refused. */
   DescriptorCreateLine twoLines[] = {{DISK_EXTENT_ACCESS_READ_WRITE, 1, "ZERO\nRW 1 ZERO\n"}};
   // A newline is accepted as the last character of a line text but not in the middle, where it
   // would start another extent.
   EXPECT_EQ(DISKLIBERR_INVAL, Descriptor_BuildCreateText(0, NULL, twoLines, 1, &buf));
   EXPECT_EQ(DISKLIBERR_INVAL, Descriptor_BuildCreateText(1, "a\"b", lines, 1, &buf));
   DynBuf_Destroy(&buf);

   Bare b;
   ASSERT_EQ(DISKLIBERR_SUCCESS, b.Parse(plain));
   EXPECT_EQ(1, b.d.version);
   EXPECT_EQ(3, b.d.numExtents);
   // The text has no createType line, so the reader's default for a descriptor in its own file
   // applies.
   EXPECT_EQ(DISK_CREATETYPE_SPLIT_SPARSE, b.d.createType);
   free(flatLine);
   free(zeroLine);
}

// Recognition is stricter than the line rules. The reader accepts VERSION in any case, and leading
// blanks on an extent line, yet a file that begins with "Version=1" or an indented version line is
// not taken for a descriptor.
TEST_F(Descriptor, RecognitionOfWhatAPathIs)
{
   Write("ok.rkdk", "# comment\n\nversion=1\ncreateType=\"custom\"\nRW 4 ZERO\n");
   Write("capital.rkdk", "Version=1\ncreateType=\"custom\"\nRW 4 ZERO\n");
   Write("indented.rkdk", "  version=1\ncreateType=\"custom\"\nRW 4 ZERO\n");
   Write("empty.rkdk", "");
   // The header has its four identifying bytes and zeros elsewhere.
   std::string cowd(2048, '\0');
   memcpy(&cowd[0], "COWD", 4);
   Write("legacy.rkdk", cowd);
   Write("r2k.rkdk", "version=1\ncreateType=\"custom\"\nRW 4 R2K\n");
   Write("sparse.rkdk", "version=1\ncreateType=\"custom\"\nRW 4 SPARSE \"s.rkdk\"\n");
   MakeHosted("nodesc.rkdk", 0);

   struct Case {
      std::string path;
      uint32_t kind;
   } cases[] = {
      {Path("ok.rkdk"), DISKLIBERR_SUCCESS},
      {Path("capital.rkdk"), DISKLIBERR_INVALIDDISK},
      {Path("indented.rkdk"), DISKLIBERR_INVALIDDISK},
      {Path("empty.rkdk"), DISKLIBERR_INVALIDDISK},
      {Path("missing.rkdk"), DISKLIBERR_FILENOTFOUND},
      {Path("nodesc.rkdk"), DISKLIBERR_INVALIDDISK},
      {Path("legacy.rkdk"), DISKLIBERR_INVALIDDISK},   /* a legacy header of zeros */
      /* Recognised and handed to their readers; neither service exists on this host. */
      {"alice@host2.example:disk1", DISKLIBERR_NBD},
      {"blklst://alice@host1/disk1", DISKLIBERR_BLKLST},
      {Path("r2k.rkdk"), DISKLIBERR_R2K},
      {Path("sparse.rkdk"), DISKLIBERR_FILENOTFOUND},   /* the extent opens; its file is missing */
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(Open(c.path)));
      // A failed open has to leave desc NULL, since CloseDisk would otherwise close something that
      // was never opened.
      EXPECT_EQ(c.kind == DISKLIBERR_SUCCESS, desc != NULL);
   }
}

TEST_F(Descriptor, OpenNamesEveryExtentInOrderAndAFailureClosesThem)
{
   // Eight sectors, so the extent of 4 sectors at offset 4 ends exactly at the end of the file and
   // just passes.
   Bytes data(8 * 512, 0);
   ASSERT_TRUE(WriteFileBytes(Path("disk-f001.rkdk"), data));
   Write("disk.rkdk", "version=1\ncreateType=\"custom\"\n"
                      "RW 4 FLAT \"disk-f001.rkdk\" 4\n"
                      "RDONLY 10 ZERO\n"
                      "NOACCESS 2 ZERO\n");
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open(Path("disk.rkdk")));
   ASSERT_NE(nullptr, first);
   struct Want {
      const char *kind;
      uint32_t access;
      // Starts are running sums of the sizes before: 0, then 0 + 4 = 4, then 4 + 10 = 14.
      uint64_t start, sectors;
   } want[] = {{"flat", 2, 0, 4}, {"Zero", 1, 4, 10}, {"Zero", 3, 14, 2}};
   DiskExtentNode *node = static_cast<DiskExtentNode *>(DiskExtent_ClientArea(first));
   for (const Want &w : want) {
      ASSERT_NE(nullptr, node);
      EXPECT_STREQ(w.kind, DiskExtent_Ops(node->extent)->name);
      EXPECT_EQ(w.access, node->access);
      EXPECT_EQ(w.start, node->startSector);
      EXPECT_EQ(w.sectors, node->numSectors);
      node = node->next;
   }
   EXPECT_EQ(nullptr, node);
   // The file states its create type, so nothing was defaulted and opening alone does not call for
   // a write.
   EXPECT_FALSE(desc->dirty);

   /* The flat file is one sector short of offset + size: the zero extent before it is closed. */
   Write("short.rkdk", "version=1\ncreateType=\"custom\"\nRW 10 ZERO\n"
                       "RW 5 FLAT \"disk-f001.rkdk\" 4\n");
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_KIND(Open(Path("short.rkdk"))));
   EXPECT_NE(std::string::npos,
             LogCapture::Log().find("Failed to open extents for descriptor file"));
}

// Both the global option and the open flag are needed; either one alone leaves no lock file. The
// read-only flag selects which of the two files appears.
TEST_F(Descriptor, LockFileOnlyWhenAskedAndLockingIsOn)
{
   Write("disk.rkdk", "version=1\ncreateType=\"custom\"\nRW 4 ZERO\n");
   std::string writeLock = Path("disk.rkdk") + ".WRITELOCK";
   std::string readLock = Path("disk.rkdk") + ".READLOCK";
   // The options are shared by the whole process, so the old value is put back for the tests that
   // run later.
   bool saved = DiskLib_Options()->diskLocking;
   struct Case {
      bool locking;
      uint32_t flags;
      // Compared by address, not by text: it points at one of the two names above, or is NULL when
      // neither file should appear.
      const std::string *lockFile;
   } cases[] = {
      {false, DISKLIB_OPEN_LOCK, NULL},
      {true, 0, NULL},
      {true, DISKLIB_OPEN_LOCK, &writeLock},
      {true, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_READ_ONLY, &readLock},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.flags + 100 * c.locking);
      DiskLib_Options()->diskLocking = c.locking;
      ASSERT_EQ(DISKLIBERR_SUCCESS, Open(Path("disk.rkdk"), c.flags));
      EXPECT_EQ(c.lockFile == &writeLock, File_Exists(writeLock.c_str()));
      EXPECT_EQ(c.lockFile == &readLock, File_Exists(readLock.c_str()));
      // The lock lasts as long as the open descriptor, so it has to be gone before the next case
      // looks for lock files.
      CloseDisk();
      EXPECT_FALSE(File_Exists(writeLock.c_str()));
   }
   DiskLib_Options()->diskLocking = saved;
}

TEST_F(Descriptor, WriteReplacesTheWholeFileWithTheWriterText)
{
   Write("disk.rkdk", "# made by hand\n\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
                      "createType=\"custom\"\n# extents\nRW 4 ZERO\nddb.adapterType = ide\n");
   /* A second name of the old file shows whether it was rewritten in place. */
   ASSERT_EQ(0, link(Path("disk.rkdk").c_str(), Path("old.rkdk").c_str()));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open(Path("disk.rkdk")));
   EXPECT_EQ(DISKLIBERR_SUCCESS, Descriptor_Write(desc, first));   // clean: nothing written
   // Both names still lead to the same file here. They part at the next write, which puts a new
   // file under disk.rkdk.
   EXPECT_EQ(ReadFileBytes(Path("disk.rkdk")), ReadFileBytes(Path("old.rkdk")));

   ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_SetDDB(desc, "virtualHWVersion", "4"));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_Write(desc, first));
   EXPECT_FALSE(desc->dirty);
   // Hand-written comments are lost, and the bare word ide comes back in quotes: the file is built
   // from the parsed fields, not edited.
   EXPECT_EQ("# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
             "createType=\"custom\"\n\n# Extent description\nRW 4 ZERO \n"
             "\n# The Disk Data Base \n#DDB\n\n"
             "ddb.virtualHWVersion = \"4\"\nddb.adapterType = \"ide\"\n",
             Text(ReadFileBytes(Path("disk.rkdk"))));
   // Had the write gone into the existing file, this second name would show the new text.
   EXPECT_NE(std::string::npos, Text(ReadFileBytes(Path("old.rkdk"))).find("# made by hand"));
}

TEST_F(Descriptor, TextThatCouldInjectALineIsRefused)
{
   Write("disk.rkdk", "version=1\ncreateType=\"custom\"\nRW 4 ZERO\n");
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open(Path("disk.rkdk")));
   struct Case {
      const char *key;
      // In the first value the quote would close the string and the newline would start an extent
      // line of its own. The setter also refuses plain inner quotes, although the reader accepts
      // them.
      const char *value;
   } refused[] = {
      {"a", "x\"\nRW 100 FLAT \"/etc/shadow\" 0"},
      {"a", "x\ry"},
      {"a", "say \"hi\""},
      {"a=b", "x"},
      {"a\nb", "x"},
      {"", "x"},
   };
   for (const Case &c : refused) {
      SCOPED_TRACE(c.value);
      EXPECT_EQ(DISKLIBERR_INVAL, Descriptor_SetDDB(desc, c.key, c.value));
   }
   EXPECT_EQ(DISKLIBERR_INVAL, Descriptor_SetParentFileNameHint(desc, "base.rkdk\"\nCID=1"));
   EXPECT_EQ(DISKLIBERR_INVAL, Descriptor_SetParentFileNameHint(desc, "a\rb"));
   // A refused setter leaves the descriptor as it was, so the calls above do not cause a write.
   EXPECT_FALSE(desc->dirty);

   /* A hint put in directly is still refused by the writer, and nothing is written. */
   Bytes before = ReadFileBytes(Path("disk.rkdk"));
   // Bypasses the setter's check to reach the writer's own. It is a heap copy because
   // Descriptor_Close releases the field.
   desc->parentFileNameHint = strdup("x\nCID=1");
   desc->dirty = true;
   EXPECT_EQ(DISKLIBERR_INVAL, Descriptor_Write(desc, first));
   // dirty is cleared by a successful write, so after a refused one the change still counts as
   // unsaved.
   EXPECT_TRUE(desc->dirty);
   EXPECT_EQ(before, ReadFileBytes(Path("disk.rkdk")));
}

TEST_F(Descriptor, EmbeddedTextStaysInsideItsArea)
{
   MakeHosted("disk.rkdk", 2);   // area: bytes 512 to 1535
   std::string text = "version=1\ncreateType=\"custom\"\nRW 16 ZERO\n";
   std::string crossing = "ddb.cross = \"yes\"\n";
   // The text is 41 bytes, so 1024 - 41 - 6 = 977 newlines bring it to 1018. The crossing line
   // then starts at byte 1530, with "ddb.cr" inside the area and the other 12 bytes beyond it.
   std::string inArea = text + std::string(1024 - text.size() - 6, '\n');
   Patch("disk.rkdk", 512, inArea + crossing);
   // The crossing line ends at byte 1548, which is 1536 + 12, so this one follows it directly. A
   // reader that ran past the area would find both keys.
   Patch("disk.rkdk", 1536 + 12, "ddb.after = \"no\"\n");

   // Succeeds although the area ends in the middle of a line, so the cut-off piece is not a format
   // error.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open(Path("disk.rkdk")));
   EXPECT_EQ(512u, desc->descriptorOffset);
   EXPECT_EQ(1024u, desc->descriptorSize);
   char *v = DDB_Get(desc->ddb, "cross");
   EXPECT_EQ(nullptr, v);
   free(v);
   v = DDB_Get(desc->ddb, "after");
   EXPECT_EQ(nullptr, v);
   free(v);

   /* Written back: the writer's text, zero padding to the area's end, nothing else touched. */
   Bytes before = ReadFileBytes(Path("disk.rkdk"));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_SetDDB(desc, "adapterType", "ide"));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_Write(desc, first));
   Bytes after = ReadFileBytes(Path("disk.rkdk"));
   std::string want = "# Disk DescriptorFile\nversion=1\nCID=00000000\nparentCID=00000000\n"
                      "createType=\"custom\"\n\n# Extent description\nRW 16 ZERO \n"
                      "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"ide\"\n";
   ASSERT_EQ(before.size(), after.size());
   EXPECT_EQ(want, std::string(after.begin() + 512, after.begin() + 512 + want.size()));
   // Padding matters because the old text was longer: without it, leftover bytes would follow the
   // new text inside the area.
   for (size_t i = 512 + want.size(); i < 1536; i++) {
      ASSERT_EQ(0, after[i]) << i;
   }
   EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, after.begin()));
   EXPECT_TRUE(std::equal(before.begin() + 1536, before.end(), after.begin() + 1536));

   /* A text that no longer fits is refused and the area keeps the last text. */
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             Descriptor_SetDDB(desc, "comment", std::string(1000, 'c').c_str()));
   EXPECT_EQ(DISKLIBERR_INVAL, Descriptor_Write(desc, first));
   EXPECT_TRUE(desc->dirty);
   EXPECT_EQ(after, ReadFileBytes(Path("disk.rkdk")));
}

// Adds two user rings with different passwords and a key safe sealed for the first of them.
// Containers made here open with ring and not with wrongRing.
class EncryptedDescriptor : public Descriptor {
protected:
   void SetUp() override
   {
      Descriptor::SetUp();
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddPassword(ring, "alice-pw"));
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&wrongRing));
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddPassword(wrongRing, "not-alice"));
      CryptoKey *key = NULL;
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Seal(ring, &key, &safe, NULL, NULL));
      // Sealing also returns the key itself. The tests reach it again through the safe and the
      // ring, so it is not kept.
      CryptoKey_Free(key);
   }
   // The disk is closed before the safe and the rings go. The base class then closes again, which
   // finds nothing open, and shuts the library down last.
   void TearDown() override
   {
      CloseDisk();
      KeySafe_Destroy(safe);
      KeySafeUserRing_Destroy(ring);
      KeySafeUserRing_Destroy(wrongRing);
      Descriptor::TearDown();
   }

   // Returns the container in a string, built with its length because encrypted bytes can include
   // NUL.
   std::string Container(const std::string &text)
   {
      DescriptorNoIOInfo info = {};
      uint8_t *bytes = NULL;
      size_t length = 0;
      EXPECT_EQ(DISKLIBERR_SUCCESS,
                EncryptDescriptorFile(text.data(), text.size(), &info, safe, &bytes, &length));
      std::string s(reinterpret_cast<char *>(bytes), length);
      free(bytes);
      return s;
   }

   /* Open, change, write, reopen: the change is there and the file holds no plain text. */
   void RoundTrip(const std::string &path)
   {
      EXPECT_EQ(DISKLIBERR_NEEDKEY, DISKLIB_ERROR_KIND(Open(path)));
      // A ring that cannot open the container gives the same error as no ring at all.
      EXPECT_EQ(DISKLIBERR_NEEDKEY, DISKLIB_ERROR_KIND(Open(path, 0, wrongRing)));
      ASSERT_EQ(DISKLIBERR_SUCCESS, Open(path, 0, ring));
      EXPECT_EQ(DESCRIPTOR_ENCRYPTED, desc->kind);
      EXPECT_NE(nullptr, desc->sealingKeySafe);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_SetDDB(desc, "comment", "alice-note"));
      ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_Write(desc, first));
      CloseDisk();
      // The comment's value is searched for in the raw bytes, so a write that fell back to plain
      // text would be found.
      EXPECT_EQ(std::string::npos, Text(ReadFileBytes(path)).find("alice-note"));

      ASSERT_EQ(DISKLIBERR_SUCCESS, Open(path, 0, ring));
      char *v = DDB_Get(desc->ddb, "comment");
      EXPECT_STREQ("alice-note", v);
      free(v);
      EXPECT_EQ(DISK_CREATETYPE_CUSTOM, desc->createType);
   }

   KeySafeUserRing *ring = NULL;
   KeySafeUserRing *wrongRing = NULL;
   KeySafe *safe = NULL;
};

TEST_F(EncryptedDescriptor, InAFileOfItsOwn)
{
   // CR LF line ends are used on purpose: in a container a lone CR also ends a line, so each pair
   // must not upset the parse.
   Write("disk.rkdk", Container("version=1\r\ncreateType=\"custom\"\r\nRW 8 ZERO\r\n"
                                "ddb.adapterType = \"ide\"\r\n"));
   RoundTrip(Path("disk.rkdk"));
}

TEST_F(EncryptedDescriptor, EmbeddedInAHostedExtent)
{
   // Eight sectors give 4096 bytes of area, enough to hold the encrypted container, which is
   // larger than its text.
   MakeHosted("disk.rkdk", 8);
   Patch("disk.rkdk", 512, Container("version=1\ncreateType=\"custom\"\nRW 8 ZERO\n"));
   Bytes before = ReadFileBytes(Path("disk.rkdk"));
   RoundTrip(Path("disk.rkdk"));
   Bytes after = ReadFileBytes(Path("disk.rkdk"));
   ASSERT_EQ(before.size(), after.size());
   // The area ends at byte 512 + 8 * 512 = 4608. From there on the write must leave the extent as
   // it was.
   EXPECT_TRUE(std::equal(before.begin() + 512 + 8 * 512, before.end(),
                          after.begin() + 512 + 8 * 512));
}

}  // namespace

namespace {

// The descriptor is plain text here and only the data keys are sealed. The ring opens the key safe
// in encryptionKeys, and keyID picks the link's key from the list inside.
TEST_F(EncryptedDescriptor, EncryptionKeysGiveTheLinkItsDataKey)
{
   const CryptoCipher *cipher = NULL;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &cipher));
   DiskLibDataKey *dataKey = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLibDataKey_Generate(cipher, &dataKey));
   DiskLibDataKeyList *sealedList = DiskLibDataKeyList_Create();
   DiskLibDataKeyList_Add(sealedList, 0x2a, dataKey);
   KeySafe *keys = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLibDataKeyList_Seal(ring, sealedList, &keys));
   // The list holds its own reference to the key, so dataKey stays valid for the comparison below
   // until its release at the end.
   DiskLibDataKeyList_Destroy(sealedList);
   char *keysText = NULL;
   size_t keysLength = 0;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Export(keys, &keysText, &keysLength));
   KeySafe_Destroy(keys);
   Write("disk.rkdk", std::string("version=2\ncreateType=\"custom\"\nkeyID=0000002a\n") +
                         "encryptionKeys=\"" + keysText + "\"\nRW 8 ZERO\n");
   free(keysText);

   struct Case {
      const char *what;
      KeySafeUserRing *ring;
      uint32_t flags;
      uint32_t kind;
      // Separate from kind, because an open for information only succeeds without any key.
      bool gotKey;
   } cases[] = {
      {"the user's ring", ring, 0, DISKLIBERR_SUCCESS, true},
      {"no ring", NULL, 0, DISKLIBERR_NEEDKEY, false},
      {"a ring that opens nothing", wrongRing, 0, DISKLIBERR_NEEDKEY, false},
      {"no ring, information only", NULL, DISKLIB_OPEN_INFO_ONLY, DISKLIBERR_SUCCESS, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      CloseDisk();
      DiskLibDataKeyList *list = DiskLibDataKeyList_Create();
      DiskLibDataKey *linkKey = NULL;
      // Called directly, not through Open, because the chain's list and the link key are passed
      // only here.
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(Descriptor_Open(Path("disk.rkdk").c_str(), &desc,
                                                           c.flags, c.ring, list, &first,
                                                           &linkKey)));
      EXPECT_EQ(c.gotKey, linkKey != NULL);
      if (linkKey != NULL) {
         EXPECT_EQ(0, memcmp(dataKey->iv, linkKey->iv, dataKey->ivLength));
         /* The chain's list keeps the key for the links opened after this one. */
         DiskLibDataKey *listed = DiskLibDataKeyList_Find(list, 0x2a);
         // The same object is expected, not an equal copy. Find adds a reference, which the next
         // line gives back.
         EXPECT_EQ(linkKey, listed);
         DiskLibDataKey_Release(listed);
      }
      DiskLibDataKey_Release(linkKey);
      DiskLibDataKeyList_Destroy(list);
   }
   /* Written back, the key safe keeps its text. */
   ASSERT_NE(nullptr, desc);
   // Nothing was changed, so the flag is set by hand to make the write happen. This descriptor was
   // opened without a ring, so the key safe has to be written back without being opened.
   desc->dirty = true;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_Write(desc, first));
   EXPECT_NE(std::string::npos,
             Text(ReadFileBytes(Path("disk.rkdk"))).find("keyID=0000002a\nencryptionKeys=\""));
   DiskLibDataKey_Release(dataKey);
}

}  // namespace
