/*
 * diskChainTest.cpp --
 *
 *    Links and chains over flat and zero extents: where a request's pieces
 *    land, the range and permission checks, the content identifier of the
 *    first write, opening along parent names and its refusals, falling
 *    through to a parent, joining chains, and the information and
 *    database a chain answers.
 */

#include <stdint.h>
#include <string.h>

#include "diskChainFixture.h"

namespace {

// Drives chains of one or two links and compares the outcome with the raw bytes of the extent
// files, the descriptor text and the log. Tests on ThreeExtents start from a single link cut into
// file, zero and file extents, those on TwoLinks from a child over a base, and those on Chain from
// an empty directory they fill themselves. For predictable identifiers a test sets gCounter and
// installs FixedCounter, which stays the time stamp source until TearDown removes it, so the value
// can be changed between two writes.
uint64_t gCounter = 0;

// Does not advance: two draws in a row see the same value unless the test changes gCounter between
// them.
uint64_t
FixedCounter()
{
   return gCounter;
}

class Chain : public DiskChainFixture {};

/* Extent a (3 sectors at file offset 0), a zero run of 2, extent b (5 sectors at offset 1). */
class ThreeExtents : public DiskChainFixture {
protected:
   void SetUp() override
   {
      // The base class makes the scratch directory, so it has to run before any Path is written.
      DiskChainFixture::SetUp();
      ASSERT_TRUE(WriteFileBytes(Path("a.rkdk"), Pattern(3, 0x10)));
      // One sector more than the extent needs: file sector 0 lies before its offset, so disk
      // sectors 5 to 9 hold 0x41 to 0x45.
      ASSERT_TRUE(WriteFileBytes(Path("b.rkdk"), Pattern(6, 0x40)));
      Descriptor("disk.rkdk",
                 "RW 3 FLAT \"a.rkdk\" 0\nRW 2 ZERO\nRW 5 FLAT \"b.rkdk\" 1\n", 0x1234);
      chain = OpenOK("disk.rkdk");
      ASSERT_NE(nullptr, chain);
   }

   /* What the disk holds, sector by sector, as the files say. */
   Bytes Model()
   {
      // Reads the files anew on each call, so the model reflects what they hold at that moment and
      // not the patterns first written.
      Bytes a = ReadFileBytes(Path("a.rkdk"));
      Bytes b = ReadFileBytes(Path("b.rkdk"));
      Bytes m(a);
      m.insert(m.end(), 2 * 512, 0);
      m.insert(m.end(), b.begin() + 512, b.end());
      return m;
   }

   // TearDown closes this chain through the `open` list, so a test that replaces it must go
   // through Close and OpenOK.
   DiskChain *chain = NULL;
};

TEST_F(ThreeExtents, ReadsAndWritesSplitAtExtentBoundaries)
{
   EXPECT_EQ(10u, chain->capacity);
   Bytes model = Model();
   // The extents cover sectors 0-2, 3-4 and 5-9. So {2, 2} crosses from file to zeros, {3, 2} is
   // exactly the zero run, {4, 3} crosses from zeros to file, and {2, 7} begins and ends inside
   // the two file extents with the whole zero run between.
   struct Case {
      uint64_t start, sectors;
   } cases[] = {{0, 10}, {2, 2}, {3, 2}, {4, 3}, {0, 1}, {9, 1}, {2, 7}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.start);
      Bytes got;
      ASSERT_EQ(DISKLIBERR_SUCCESS, Read(chain, c.start, c.sectors, &got).result);
      EXPECT_EQ(Bytes(model.begin() + c.start * 512,
                      model.begin() + (c.start + c.sectors) * 512), got);
   }

   /* A write over all three: the zero run drops its part, the files take theirs. */
   Bytes data = Pattern(8, 0x80);
   // Disk sectors 1 to 8: data sectors 0 and 1 go to a.rkdk, 2 and 3 fall on the zero run, and 4
   // to 7 go to b.rkdk.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(chain, 1, data).result);
   Bytes a = ReadFileBytes(Path("a.rkdk"));
   Bytes b = ReadFileBytes(Path("b.rkdk"));
   EXPECT_EQ(Bytes(data.begin(), data.begin() + 2 * 512), Bytes(a.begin() + 512, a.end()));
   EXPECT_EQ(Pattern(1, 0x40), Bytes(b.begin(), b.begin() + 512));   // before b's offset
   // Disk sectors 5 to 8 are file sectors 1 to 4, because the extent starts one sector into its
   // file.
   EXPECT_EQ(Bytes(data.begin() + 4 * 512, data.end()),
             Bytes(b.begin() + 512, b.begin() + 5 * 512));
   // Disk sector 9 is just past the write, so the last sector of the file keeps its 0x45.
   EXPECT_EQ(Pattern(6, 0x40).back(), b.back());
}

TEST_F(Chain, AVectorOfMoreEntriesThanTheInlineTableSplitsAcrossExtents)
{
   ASSERT_TRUE(WriteFileBytes(Path("a.rkdk"), Bytes(100 * 512)));
   ASSERT_TRUE(WriteFileBytes(Path("b.rkdk"), Bytes(150 * 512)));
   Descriptor("disk.rkdk", "RW 100 FLAT \"a.rkdk\" 0\nRW 150 FLAT \"b.rkdk\" 0\n", 1);
   DiskChain *chain = OpenOK("disk.rkdk");
   ASSERT_NE(nullptr, chain);

   /* 200 entries of one sector each from sector 10; entries of 256 + 768 bytes cross the cut. */
   std::vector<Bytes> pieces;
   for (int i = 0; i < 200; i++) {
      // The values run from 1 to 200, so none is the 0 the files were filled with and a sector
      // that was skipped stands out.
      pieces.push_back(Bytes(512, (uint8_t)(i + 1)));
   }
   // The first extent ends at disk sector 100, which is 90 sectors into the request. Entry 90
   // starts 256 bytes before that point, so its first 256 bytes finish a.rkdk and its other 512
   // open b.rkdk. The two entries still add up to two sectors, so the later entries keep their
   // places.
   pieces[89] = Bytes(256, 0xA1);
   pieces[90] = Bytes(768, 0xA2);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Transfer(chain, false, 10, pieces).result);
   Bytes flat;
   for (const Bytes &p : pieces) {
      flat.insert(flat.end(), p.begin(), p.end());
   }
   Bytes a = ReadFileBytes(Path("a.rkdk"));
   Bytes b = ReadFileBytes(Path("b.rkdk"));
   // From sector 10 the first extent has room for 90 sectors; the remaining 110 start at the
   // beginning of b.rkdk.
   EXPECT_EQ(Bytes(flat.begin(), flat.begin() + 90 * 512), Bytes(a.begin() + 10 * 512, a.end()));
   EXPECT_EQ(Bytes(flat.begin() + 90 * 512, flat.end()),
             Bytes(b.begin(), b.begin() + 110 * 512));

   // Equal entries this time, so the cut falls exactly between entries 89 and 90. The layout
   // differs from the write's, which is why both sides are flattened before they are compared.
   std::vector<Bytes> back(200, Bytes(512));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Transfer(chain, true, 10, back).result);
   Bytes read;
   for (const Bytes &p : back) {
      read.insert(read.end(), p.begin(), p.end());
   }
   EXPECT_EQ(flat, read);
}

TEST_F(ThreeExtents, RequestsOutsideTheCapacityOrNotAllowedFailThroughTheCompletion)
{
   // With 10 sectors, 9 is the last start allowed, and a request at 10 is refused even when it is
   // empty. The last two cases check that a sum which overflows is not taken for a small one:
   // UINT64_MAX + 2 also comes to 1.
   struct Case {
      bool read;
      uint64_t start, sectors;
      uint32_t kind;
   } cases[] = {
      {true, 9, 1, DISKLIBERR_SUCCESS},
      {true, 10, 0, DISKLIBERR_OUTOFRANGE},
      {true, 10, 1, DISKLIBERR_OUTOFRANGE},
      {true, 9, 2, DISKLIBERR_OUTOFRANGE},
      {true, 0, 11, DISKLIBERR_OUTOFRANGE},
      /* start + sectors wraps to 1 */
      {true, 2, UINT64_MAX - 0, DISKLIBERR_OUTOFRANGE},
      {false, UINT64_MAX, 2, DISKLIBERR_OUTOFRANGE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.start << "+" << c.sectors);
      IOResult r = LinkIO(chain, c.read, c.start, c.sectors);
      // LinkIO does not check the count itself, so a refusal that never completes, or completes
      // twice, is caught here.
      EXPECT_EQ(1, r.calls);
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(r.result));
   }
   EXPECT_NE(std::string::npos, LogCapture::Log().find("DISKLIB-LINK  : RWv failed : "));

   Close(chain);
   // This chain and the next are both read-only and stay open side by side until TearDown.
   DiskChain *readOnly = OpenOK("disk.rkdk", DISKLIB_OPEN_READ_ONLY);
   EXPECT_EQ(DISKLIBERR_RDONLY, DISKLIB_ERROR_KIND(LinkIO(readOnly, false, 0, 1).result));
   EXPECT_EQ(DISKLIBERR_SUCCESS, LinkIO(readOnly, true, 0, 1).result);
   DiskChain *infoOnly = OpenOK("disk.rkdk", DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY);
   // Read-only access allowed this same read a moment ago; opening for information refuses reads
   // as well.
   EXPECT_EQ(DISKLIBERR_NOIO, DISKLIB_ERROR_KIND(LinkIO(infoOnly, true, 0, 1).result));
}

TEST_F(Chain, EachExtentsAccessDecidesAndTheOptionOverrides)
{
   ASSERT_TRUE(WriteFileBytes(Path("ro.rkdk"), Pattern(2, 1)));
   ASSERT_TRUE(WriteFileBytes(Path("no.rkdk"), Pattern(2, 5)));
   ASSERT_TRUE(WriteFileBytes(Path("rw.rkdk"), Pattern(2, 9)));
   Descriptor("disk.rkdk",
              "RDONLY 2 FLAT \"ro.rkdk\" 0\nNOACCESS 2 FLAT \"no.rkdk\" 0\n"
              "RW 2 FLAT \"rw.rkdk\" 0\n",
              1);
   DiskChain *chain = OpenOK("disk.rkdk");
   ASSERT_NE(nullptr, chain);
   // Sectors 0, 2 and 4 are the starts of the RDONLY, NOACCESS and RW extents. The last two cases
   // repeat a write and a read that were refused before, now with the option set.
   struct Case {
      uint64_t start;
      bool read;
      bool ignore;
      uint32_t kind;
   } cases[] = {
      {0, true, false, DISKLIBERR_SUCCESS},       {0, false, false, DISKLIBERR_PERMISSIONS},
      {2, true, false, DISKLIBERR_PERMISSIONS},   {2, false, false, DISKLIBERR_PERMISSIONS},
      {4, false, false, DISKLIBERR_SUCCESS},      {0, false, true, DISKLIBERR_SUCCESS},
      {2, true, true, DISKLIBERR_SUCCESS},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.start << (c.read ? " read" : " write")
                                      << (c.ignore ? " ignoring" : ""));
      // Changed while the chain is open: the option has to be looked up for each request, not
      // remembered from the open.
      DiskLib_Options()->ignorePermissions = c.ignore;
      Bytes data(2 * 512, 0x77);
      IOResult r = c.read ? Read(chain, c.start, 2, &data) : Write(chain, c.start, data);
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(r.result));
   }
   // Put back so that the refusal tested below can happen.
   DiskLib_Options()->ignorePermissions = false;

   /* A request that reaches a refusing extent: what came before it is done, once. */
   ASSERT_TRUE(WriteFileBytes(Path("rw.rkdk"), Pattern(2, 9)));
   Descriptor("two.rkdk", "RW 2 FLAT \"rw.rkdk\" 0\nNOACCESS 2 FLAT \"no.rkdk\" 0\n", 1);
   DiskChain *two = OpenOK("two.rkdk");
   // Sector 1 is the last of rw.rkdk and sector 2 the first of no.rkdk, so half of the request is
   // allowed.
   IOResult r = Write(two, 1, Bytes(2 * 512, 0x55));
   // An error therefore does not mean that nothing was written: the leading sector is already in
   // its file.
   EXPECT_EQ(DISKLIBERR_PERMISSIONS, DISKLIB_ERROR_KIND(r.result));
   Bytes rw = ReadFileBytes(Path("rw.rkdk"));
   EXPECT_EQ(Bytes(512, 0x55), Bytes(rw.begin() + 512, rw.end()));
   EXPECT_EQ(Pattern(2, 5), ReadFileBytes(Path("no.rkdk")));
}

TEST_F(ThreeExtents, TheContentIdentifierChangesOnceOnTheFirstWrite)
{
   // The identifier is the high half of the counter combined with the low half: 0x0000abcd ^
   // 0x00001234 = 0x0000b9f9.
   gCounter = 0x0000abcd00001234ull;
   DiskLib_SetTimeStampSourceForTest(FixedCounter);
   // Points into the open link, so changes show without fetching it again, but it must be looked
   // up anew once the chain is closed and reopened.
   DiskDescriptor *desc = chain->firstLink->link->descriptor;

   Bytes got;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Read(chain, 0, 1, &got).result);
   // A read is not a change of content and leaves the identifier alone.
   EXPECT_EQ(0x1234u, desc->CID);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(chain, 0, Bytes(512, 1)).result);
   EXPECT_EQ(0xabcdu ^ 0x1234u, desc->CID);
   EXPECT_NE(std::string::npos, TextOf(ReadFileBytes(Path("disk.rkdk"))).find("CID=0000b9f9"));
   // A second draw would now give 0x77, so an unwanted change on the next write could not go
   // unnoticed.
   gCounter = 0x77;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(chain, 1, Bytes(512, 2)).result);
   EXPECT_EQ(0xabcdu ^ 0x1234u, desc->CID);

   /* A write that does not ask for it never changes it. */
   Close(chain);
   // A newly opened link has not had its first write yet, so what keeps the identifier here is the
   // false passed for updateCID.
   chain = OpenOK("disk.rkdk");
   desc = chain->firstLink->link->descriptor;
   EXPECT_EQ(DISKLIBERR_SUCCESS, LinkIO(chain, false, 0, 1, false).result);
   EXPECT_EQ(0xb9f9u, desc->CID);

   /* All ones would read as "no parent": never drawn. */
   gCounter = 0xFFFFFFFF00000000ull;
   // The halves of this value and of the next combine to 0xFFFFFFFF. As FixedCounter never
   // advances, drawing again until the result differs would not end; the value itself has to be
   // altered.
   EXPECT_NE(0xFFFFFFFFu, DiskLib_NewContentID());
   gCounter = 0x00000000FFFFFFFFull;
   EXPECT_NE(0xFFFFFFFFu, DiskLib_NewContentID());
}

// Fails the way rename does, with errno set and -1 returned, and leaves both files as they were.
int
FailRename(const char *, const char *)
{
   errno = EIO;
   return -1;
}

TEST_F(ThreeExtents, AFirstWriteWhoseIdentifierCannotBeStoredWritesNothing)
{
   Bytes before = ReadFileBytes(Path("a.rkdk"));
   std::string text = TextOf(ReadFileBytes(Path("disk.rkdk")));
   File_SetReplaceRenameForTest(FailRename);
   IOResult r = Write(chain, 0, Bytes(512, 0x99));
   EXPECT_NE(DISKLIBERR_SUCCESS, r.result);
   // Unchanged data shows the order that matters: the new identifier is stored before any sector
   // is written, so content cannot change under the old identifier.
   EXPECT_EQ(before, ReadFileBytes(Path("a.rkdk")));
   EXPECT_EQ(text, TextOf(ReadFileBytes(Path("disk.rkdk"))));
   // The copy in memory must match the file again after the failure, which leaves the change still
   // due for the next write.
   EXPECT_EQ(0x1234u, chain->firstLink->link->descriptor->CID);

   /* Once the descriptor can be written the next write succeeds and stamps it. */
   File_SetReplaceRenameForTest(NULL);
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, 0, Bytes(512, 0x99)).result);
   // The time stamp source is not fixed in this test, so all that can be said of the new
   // identifier is that it differs.
   EXPECT_NE(0x1234u, chain->firstLink->link->descriptor->CID);
}

TEST_F(Chain, OpenFollowsParentsAndRefusesBrokenChains)
{
   ASSERT_TRUE(WriteFileBytes(Path("base-f.rkdk"), Pattern(4, 0x10)));
   ASSERT_TRUE(WriteFileBytes(Path("child-f.rkdk"), Pattern(4, 0x20)));
   ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0755));
   Descriptor("base.rkdk", "RW 4 FLAT \"base-f.rkdk\" 0\n", 0xb0);
   Descriptor("child.rkdk", "RW 4 FLAT \"child-f.rkdk\" 0\n", 0xc0, 0xb0, "base.rkdk");
   Descriptor("abs.rkdk", "RW 4 FLAT \"child-f.rkdk\" 0\n", 0xc1, 0xb0, Path("base.rkdk"));
   // The hint and the extent name both start with "..", so they resolve from the directory of the
   // descriptor that contains them.
   Descriptor("sub/rel.rkdk", "RW 4 FLAT \"../child-f.rkdk\" 0\n", 0xc2, 0xb0, "../base.rkdk");
   Descriptor("orphan.rkdk", "RW 4 FLAT \"child-f.rkdk\" 0\n", 0xc3, 0xb0, "gone.rkdk");
   // Its parentCID equals its own CID, so an identifier comparison would accept it; the refusal
   // has to come from noticing the same file.
   Descriptor("self.rkdk", "RW 4 FLAT \"child-f.rkdk\" 0\n", 0xc4, 0xc4, "self.rkdk");
   // Each of the pair names the other's correct CID, so following the parents would go round
   // without end if the number of links were not limited.
   Descriptor("loopA.rkdk", "RW 4 FLAT \"child-f.rkdk\" 0\n", 0xa1, 0xa2, "loopB.rkdk");
   Descriptor("loopB.rkdk", "RW 4 FLAT \"base-f.rkdk\" 0\n", 0xa2, 0xa1, "loopA.rkdk");
   Descriptor("stale.rkdk", "RW 4 FLAT \"child-f.rkdk\" 0\n", 0xc5, 0xbad, "base.rkdk");
   Descriptor("wide.rkdk", "RW 5 ZERO\n", 0xc6, 0xb0, "base.rkdk");

   for (const char *name : {"child.rkdk", "abs.rkdk", "sub/rel.rkdk"}) {
      SCOPED_TRACE(name);
      DiskChain *chain = OpenOK(name);
      ASSERT_NE(nullptr, chain);
      EXPECT_EQ(2u, DiskChain_NumLinks(chain));
      EXPECT_TRUE(chain->isComplete);
      // The child was opened for writing, but its parent gets the read-only flag added, since
      // writes belong in the top link.
      EXPECT_EQ((uint32_t)DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY,
                chain->firstLink->next->link->openFlags);
      Close(chain);
   }

   // A missing parent and a missing top disk give different kinds. The stale identifier and the
   // capacity difference share DISKLIBERR_CID_MISMATCH, so the log text is what tells them apart.
   struct Case {
      const char *name;
      uint32_t kind;
      const char *log;
   } cases[] = {
      {"orphan.rkdk", DISKLIBERR_OPENPARENT, "orphan.rkdk\": Failed to open parent \""},
      {"missing.rkdk", DISKLIBERR_FILENOTFOUND, "missing.rkdk\" : failed to open ("},
      {"self.rkdk", DISKLIBERR_INVALIDDISK, "self.rkdk points to itself as parent"},
      {"loopA.rkdk", DISKLIBERR_TOOMANYREDO, "loops or is too long"},
      {"stale.rkdk", DISKLIBERR_CID_MISMATCH, "Content ID mismatch (00000bad != 000000b0)"},
      {"wide.rkdk", DISKLIBERR_CID_MISMATCH, "capacity of each link is different (4 != 5)"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Emptied for each case so that a message from an earlier refusal cannot satisfy the search.
      capture.Clear();
      DiskChain *chain = NULL;
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(Open(c.name, DISKLIB_OPEN_CHAIN, &chain)));
      EXPECT_EQ(nullptr, chain);
      EXPECT_NE(std::string::npos, LogCapture::Log().find(c.log)) << LogCapture::Log();
   }
   EXPECT_EQ(std::string::npos, LogCapture::Log().find("Failed to open parent \"" +
                                                       Path("missing.rkdk")));

   /* The refused opens let go of their links: the base opens for writing again. */
   DiskChain *base = OpenOK("base.rkdk");
   ASSERT_NE(nullptr, base);
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(base, 0, Bytes(512, 3)).result);
}

TEST_F(Chain, AParentNeedingAKeyIsReportedAsSuch)
{
   KeySafeUserRing *ring = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddPassword(ring, "alice-pw"));
   DiskLibEncryptionInfo *enc = DiskLibEncryptionInfo_Create(true);
   ASSERT_NE(nullptr, enc);
   // The test later destroys enc but not this ring, unlike openRing, which it destroys itself.
   DiskLibEncryptionInfo_SetUserRing(enc, ring);
   enc->keyList = DiskLibDataKeyList_Create();
   // Named strings, because the parameters hold bare c_str() pointers that must stay valid through
   // the create call and, for the extent, beyond it.
   std::string extentFile = Path("base-f.rkdk");
   std::string descFile = Path("base.rkdk");
   DiskLibExtentCreateParam extent = {};
   extent.backingFile = extentFile.c_str();
   extent.perm = DISK_EXTENT_ACCESS_READ_WRITE;
   extent.length = 4;
   extent.type = DISK_EXTENT_FLAT;
   // base-f.rkdk is not written by hand here, so the create call has to make it.
   extent.flat.create = 1;
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_CUSTOM;
   params.encryption = enc;
   params.fileName = descFile.c_str();
   params.custom.numExtents = 1;
   params.custom.extents = &extent;
   // The halves combine to 0x5a5a5a5a, the keyID expected in the descriptor below.
   gCounter = 0x5a5a5a5a00000000ull;
   DiskLib_SetTimeStampSourceForTest(FixedCounter);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.create(&params, NULL, NULL));
   DiskLibEncryptionInfo_Destroy(enc);

   /* The first descriptor of an encrypted disk: version 2, one key line of each kind. */
   std::string text = TextOf(ReadFileBytes(descFile));
   // Position 0 requires the file to begin with exactly this text, not merely to contain it.
   EXPECT_EQ(0u, text.find("# Disk Descriptor file\nversion=2\nkeyID=5a5a5a5a\n"
                           "encryptionKeys=\""));
   // The first and last occurrence coincide only when the line appears once.
   EXPECT_EQ(text.find("keyID="), text.rfind("keyID="));
   EXPECT_EQ(text.find("encryptionKeys="), text.rfind("encryptionKeys="));

   /* A child over it opens only its own link without the key. */
   ASSERT_TRUE(WriteFileBytes(Path("child-f.rkdk"), Bytes(4 * 512)));
   Descriptor("child.rkdk", "RW 4 FLAT \"child-f.rkdk\" 0\n", 0xc0, 0, "base.rkdk");
   DiskChain *chain = NULL;
   // An unopenable parent normally gives DISKLIBERR_OPENPARENT; the missing key must come through
   // instead, so a caller knows to ask for one.
   EXPECT_EQ(DISKLIBERR_NEEDKEY, DISKLIB_ERROR_KIND(Open("child.rkdk", DISKLIB_OPEN_CHAIN, &chain)));
   EXPECT_EQ(std::string::npos, LogCapture::Log().find("Failed to open parent"));

   /* With the key it opens; growing it would drop its keys, so it is refused. */
   KeySafeUserRing *openRing = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&openRing));
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddPassword(openRing, "alice-pw"));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open("base.rkdk", 0, &chain, openRing));
   std::string more = Path("base-f002.rkdk");
   // Copies the first extent's settings, including the request to create its file, so a new file
   // would appear if the refusal came too late.
   DiskLibExtentCreateParam grow = extent;
   grow.backingFile = more.c_str();
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED,
             DISKLIB_ERROR_KIND(DiskChain_Ops_Chain.grow(chain, &grow, 1, 0, false, NULL, NULL)));
   EXPECT_FALSE(File_Exists(more.c_str()));
   // Closed before the descriptor is read, so anything written on closing is covered too; the ring
   // is destroyed after the chain that was opened with it.
   Close(chain);
   EXPECT_EQ(std::string::npos, TextOf(ReadFileBytes(descFile)).find("base-f002"));
   KeySafeUserRing_Destroy(openRing);
}

/* A child over a base, both flat, for the fall-through paths a sparse child takes. */
class TwoLinks : public DiskChainFixture {
protected:
   void SetUp() override
   {
      DiskChainFixture::SetUp();
      ASSERT_TRUE(WriteFileBytes(Path("base-f.rkdk"), Pattern(4, 0x10)));
      // Child sectors hold 0x60 to 0x63 and base sectors 0x10 to 0x13, so one byte tells which
      // link answered.
      ASSERT_TRUE(WriteFileBytes(Path("child-f.rkdk"), Pattern(4, 0x60)));
      Descriptor("base.rkdk", "RW 4 FLAT \"base-f.rkdk\" 0\n", 0xb0);
      Descriptor("child.rkdk", "RW 4 FLAT \"child-f.rkdk\" 0\n", 0xc0, 0xb0, "base.rkdk");
      chain = OpenOK("child.rkdk");
      ASSERT_NE(nullptr, chain);
   }

   /* What an extent of `link` hands the chain for sectors [start, start + 1). */
   IOResult ParentIO(DiskLink *link, int mode, bool read, uint64_t start, Bytes *data)
   {
      IOVector *iov = IOV_Allocate(1);
      iov->read = read;
      iov->startSector = start;
      // The length is taken from the buffer, which must therefore be a whole number of sectors.
      iov->numSectors = data->size() / 512;
      iov->numBytes = data->size();
      iov->numEntries = 1;
      iov->entries[0].iov_base = data->data();
      iov->entries[0].iov_len = data->size();
      IOResult r;
      DiskLibCompletion completion;
      DiskLibCompletion_Init(&completion, data->size(), RecordIO, &r);
      // Each link in this fixture has a single extent, so the first one covers any sector a test
      // picks.
      DiskExtent *extent = link->firstExtent->extent;
      EXPECT_EQ(DISKLIBERR_ASYNC,
                DiskChain_Ops_Chain.parentIO(chain, link, extent, iov, &completion, mode, NULL));
      EXPECT_EQ(1, r.calls);
      return r;
   }

   DiskLink *Child() { return chain->firstLink->link; }
   // Valid only while the chain has its second link, as it does when opened with
   // DISKLIB_OPEN_CHAIN.
   DiskLink *Base() { return chain->firstLink->next->link; }

   DiskChain *chain = NULL;
};

TEST_F(TwoLinks, WhatALinkDoesNotHoldComesFromItsParentOrIsZero)
{
   Bytes got;
   // The child is flat and holds all four sectors, so an ordinary read never shows the base; the
   // modes below have to be passed by hand.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Read(chain, 0, 4, &got).result);
   EXPECT_EQ(Pattern(4, 0x60), got);

   // Sector 2 is read each time: held gives the child's 0x62, not held falls through to the base's
   // 0x12, and known zero gives zeros without asking the base. Not held in the base gives zeros
   // too, as there is no link below it.
   struct Case {
      bool child;
      int mode;
      Bytes expect;
   } reads[] = {
      {true, DISKPARENTIO_HELD, Pattern(1, 0x62)},
      {true, DISKPARENTIO_NOT_HELD, Pattern(1, 0x12)},
      {true, DISKPARENTIO_ZERO, Bytes(512, 0)},
      {false, DISKPARENTIO_NOT_HELD, Bytes(512, 0)},
   };
   for (const Case &c : reads) {
      SCOPED_TRACE(testing::Message() << (c.child ? "child " : "base ") << c.mode);
      // Where zeros are expected they have to be written over this filler; leaving the buffer
      // alone would fail.
      Bytes data(512, 0xEE);
      EXPECT_EQ(DISKLIBERR_SUCCESS, ParentIO(c.child ? Child() : Base(), c.mode, true, 2, &data).result);
      EXPECT_EQ(c.expect, data);
   }
}

TEST_F(TwoLinks, ZerosAreStoredOnlyWhereTheyHideAParentsData)
{
   // The same zeros are sent to sector 1 in three situations. All three report success, so the
   // files are what shows whether they were stored.
   Bytes zeros(512, 0);
   /* The base has nothing beneath it: dropping the zeros loses nothing. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, ParentIO(Base(), DISKPARENTIO_NOT_HELD, false, 1, &zeros).result);
   EXPECT_EQ(Pattern(4, 0x10), ReadFileBytes(Path("base-f.rkdk")));
   /* Known zero: nothing to write. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, ParentIO(Child(), DISKPARENTIO_ZERO, false, 1, &zeros).result);
   EXPECT_EQ(Pattern(4, 0x60), ReadFileBytes(Path("child-f.rkdk")));
   /* Over a parent's data the zeros must land in the child. */
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             ParentIO(Child(), DISKPARENTIO_NOT_HELD, false, 1, &zeros).result);
   Bytes child = ReadFileBytes(Path("child-f.rkdk"));
   // Had these zeros been dropped, a later read would fall through and return the base's 0x11.
   EXPECT_EQ(Bytes(512, 0), Bytes(child.begin() + 512, child.begin() + 1024));
   // The neighbouring sector keeps its pattern, so exactly one sector was written.
   EXPECT_EQ(Pattern(1, 0x62), Bytes(child.begin() + 1024, child.begin() + 1536));
   /* Data that is not zero is written whatever the mode. */
   Bytes data(512, 0x3C);
   ASSERT_EQ(DISKLIBERR_SUCCESS, ParentIO(Child(), DISKPARENTIO_ZERO, false, 3, &data).result);
   child = ReadFileBytes(Path("child-f.rkdk"));
   EXPECT_EQ(data, Bytes(child.begin() + 3 * 512, child.end()));

   /* Through the chain, writes never reach the parent. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(chain, 0, Bytes(4 * 512, 0x71)).result);
   EXPECT_EQ(Pattern(4, 0x10), ReadFileBytes(Path("base-f.rkdk")));
}

TEST_F(TwoLinks, APartialChainJoinsItsParentChain)
{
   // The fixture opened the full chain; it is closed first so that the child can be opened again
   // as a single link.
   Close(chain);
   // Without DISKLIB_OPEN_CHAIN the parent is not followed, though the descriptor names one.
   DiskChain *child = OpenOK("child.rkdk", 0);
   ASSERT_NE(nullptr, child);
   EXPECT_FALSE(child->isComplete);
   EXPECT_EQ(DISKLIBERR_PARTIALCHAIN, DISKLIB_ERROR_KIND(DiskChain_Ops_Chain.dbSet(child, "a", "b")));
   char *value = NULL;
   // The last argument decides: true insists on a complete chain, while false accepts an answer
   // from the links that are present.
   EXPECT_EQ(DISKLIBERR_PARTIALCHAIN,
             DISKLIB_ERROR_KIND(DiskChain_Ops_Chain.dbGet(child, "adapterType", &value, true)));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.dbGet(child, "adapterType", &value, false));
   EXPECT_STREQ("ide", value);
   free(value);

   /* A parent whose identifier does not fit is refused and both chains stay. */
   Descriptor("other.rkdk", "RW 4 FLAT \"base-f.rkdk\" 0\n", 0xd0);
   DiskChain *other = OpenOK("other.rkdk", DISKLIB_OPEN_READ_ONLY);
   // The child expects 0xb0 and this disk has 0xd0.
   EXPECT_EQ(DISKLIBERR_CID_MISMATCH, DISKLIB_ERROR_KIND(DiskChain_Ops_Chain.attach(other, child)));
   EXPECT_EQ(1u, DiskChain_NumLinks(child));
   // A refused attach leaves this chain with the caller, who still has to close it.
   Close(other);

   DiskChain *base = OpenOK("base.rkdk", DISKLIB_OPEN_READ_ONLY);
   // Taken off the list by hand, or TearDown would close a chain that no longer exists on its own.
   open.erase(std::find(open.begin(), open.end(), base));   // attach ends it
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.attach(base, child));
   EXPECT_EQ(2u, DiskChain_NumLinks(child));
   EXPECT_TRUE(child->isComplete);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.dbSet(child, "comment", "alice"));

   DiskLibChainInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.getInfo(child, &info));
   ASSERT_EQ(2u, info->numLinks);
   // Links are listed from the top down, so index 0 is the child and index 1 the base.
   EXPECT_EQ(Path("child.rkdk"), info->links[0]->fileName);
   EXPECT_STREQ("base.rkdk", info->links[0]->parentFileNameHint);
   EXPECT_EQ(0xb0u, info->links[0]->parentCID);
   EXPECT_EQ(nullptr, info->links[1]->parentFileNameHint);
   // Four sectors of 512 bytes.
   EXPECT_EQ(2048u, info->links[1]->allocatedBytes);
   DiskChain_Ops_Chain.freeInfo(info);

   char **keys = DiskChain_Ops_Chain.dbGetKeys(child);
   int n = 0;
   // The array ends with NULL, and each string is freed separately from the array.
   for (char **k = keys; *k != NULL; k++, n++) {
      free(*k);
   }
   free(keys);
   EXPECT_EQ(3, n);   // the child's two keys and the base's one, duplicates kept

   // Starts at a wrong value so that the 0 below must have been stored by the call.
   uint32_t percent = 99;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.getFragmentation(child, &percent));
   EXPECT_EQ(0u, percent);
}

TEST_F(Chain, OpenLogsTheSizeAndInfoFollowsTheCreateType)
{
   // 2048 sectors are exactly 1024 Kb and stay in Kb, while one sector more switches to Mb and is
   // shown as 2. The last case shows that a legacyPlain disk reports a CID of 0 although its
   // descriptor says 0x42.
   struct Case {
      uint64_t sectors;
      const char *createType;
      const char *log;
      uint32_t cid;
   } cases[] = {
      {2048, "custom", "2048 sectors / 1024 Kb.", 0x42},
      {2049, "custom", "2049 sectors / 2 Mb.", 0x42},
      {8, "legacyPlain", "8 sectors / 4 Kb.", 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.sectors);
      capture.Clear();
      Descriptor("disk.rkdk", "RW " + std::to_string(c.sectors) + " ZERO\n", 0x42, 0xFFFFFFFFu,
                 "", c.createType);
      DiskChain *chain = OpenOK("disk.rkdk");
      ASSERT_NE(nullptr, chain);
      EXPECT_NE(std::string::npos, LogCapture::Log().find(c.log)) << LogCapture::Log();
      DiskLibChainInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.getInfo(chain, &info));
      EXPECT_EQ(c.cid, info->links[0]->CID);
      EXPECT_EQ(c.sectors, info->links[0]->capacity);
      DiskChain_Ops_Chain.freeInfo(info);
      // Closed before the next case writes a new descriptor under the same name.
      Close(chain);
   }
}

TEST_F(TwoLinks, HousekeepingWalksEveryLink)
{
   uint64_t sectors = 0;
   EXPECT_TRUE(DiskChain_GetSize(2, chain, &sectors));
   EXPECT_EQ(4u, sectors);
   /* Only the top is writable. */
   EXPECT_TRUE(DiskChain_GetSize(0, chain, &sectors));

   IOResult done;
   EXPECT_EQ(DISKLIBERR_ASYNC,
             DiskChain_Ops_Chain.defragment(chain, NULL, NULL, RecordIO, &done));
   // The chain has two links but reports once, when the work on the whole chain is finished.
   EXPECT_EQ(1, done.calls);
   EXPECT_EQ(DISKLIBERR_SUCCESS, done.result);
   // RecordIO adds to the count, so without a fresh result the next check would see 2.
   done = IOResult();
   EXPECT_EQ(DISKLIBERR_ASYNC,
             DiskChain_Ops_Chain.shrink(chain, NULL, NULL, RecordIO, &done, 0));
   EXPECT_EQ(1, done.calls);

   DiskLibCheckList *list = NULL;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.check(chain, 0, NULL, &list));
   // With nothing to report, no list is handed back.
   EXPECT_EQ(nullptr, list);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.setMode(chain, 2));
   DiskChain_Ops_Chain.drain(chain);

   /* Information written back reaches the descriptor; the hint stays safe text. */
   DiskLibChainInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.getInfo(chain, &info));
   // Only the child's identifier really changes; the value given for the base is the one it
   // already has.
   info->links[0]->CID = 0xc7;
   info->links[1]->CID = 0xb0;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.setInfo(chain, info));
   EXPECT_NE(std::string::npos, TextOf(ReadFileBytes(Path("child.rkdk"))).find("CID=000000c7"));
   // The string belongs to info, so the old one is freed and a heap copy put in its place for
   // freeInfo to release.
   free(info->links[0]->parentFileNameHint);
   // Written into the descriptor as it is, the quote would end the hint and the newline would
   // start a second parentCID line, so setInfo must refuse it.
   info->links[0]->parentFileNameHint = strdup("x\"\nparentCID=0");
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_KIND(DiskChain_Ops_Chain.setInfo(chain, info)));
   DiskChain_Ops_Chain.freeInfo(info);

   // The whole log is compared below, so it has to hold nothing but the dump.
   capture.Clear();
   DiskChain_Dump(chain);
   // The dump runs from the bottom up, with the base first and the child last, the reverse of the
   // order starting at firstLink.
   EXPECT_EQ("DISKLIB-CHAIN :  /----------------------------------------\n"
             "DISKLIB-CHAIN :  |  " + Path("base.rkdk") +
             "\nDISKLIB-CHAIN : ,\\----------------------------------------\n"
             "DISKLIB-CHAIN : |\n"
             "DISKLIB-CHAIN : `/----------------------------------------\n"
             "DISKLIB-CHAIN :  |  " + Path("child.rkdk") +
             "\nDISKLIB-CHAIN :  \\----------------------------------------\n",
             LogCapture::Log());
}

}  // namespace
