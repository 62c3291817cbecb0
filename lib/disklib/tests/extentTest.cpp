/*
 * extentTest.cpp --
 *
 *    Flat and zero extents and the shared defaults: opening a flat extent
 *    and every way it fails, the writes its create makes, the space it
 *    asks for, its descriptor line, I/O of both kinds through a link's
 *    direct path, and the byte counting of completions and I/O tokens.
 */

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "aiomgrFault.h"
#include "diskLibEncrypt.h"
#include "diskLibExtent.h"
#include "file.h"
#include "fileBytes.h"
#include "heldExtentLink.h"
#include "logCapture.h"
#include "piecesVector.h"

namespace {

// Fixture for one open extent at a time, over files in a temporary directory of its own. The
// global library options are copied in SetUp and put back in TearDown, so a test may change them
// through DiskLib_Options() without affecting the next one. Whatever extent a test leaves open is
// closed by TearDown.
class Extent : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp overwrites the X characters in place, so the template has to be a writable array,
      // not a pointer to a literal.
      char tmpl[] = "/tmp/extent.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_TRUE(AIOFault_Register());
      DiskLevel_RegisterOps(DISKLEVEL_LINK, &kLinkOps);
      DiskLevel_RegisterOps(DISKLEVEL_CHAIN, &kChainOps);
      // The link and chain are bare headers, zero apart from kind and ops. Transfer casts them to
      // the full types, so code reached from asyncIO can use no more of them than the header.
      link.kind = DISKLEVEL_LINK;
      link.ops = &kLinkOps;
      chain.kind = DISKLEVEL_CHAIN;
      chain.ops = &kChainOps;
      saved = *DiskLib_Options();
   }
   // The order matters: the extent is closed while the library is still initialized and the test's
   // options are still in force, and the directory goes last, once no extent has a file in it
   // open.
   void TearDown() override
   {
      if (extent != NULL) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->close(extent));
      }
      *DiskLib_Options() = saved;
      DiskLib_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   std::string Path(const char *name) const { return dir + "/" + name; }

   // A failed ASSERT in here returns from this helper only; the calling test runs on.
   void MakeFile(const char *name, size_t bytes, uint8_t fill = 0)
   {
      ASSERT_TRUE(WriteFileBytes(Path(name), Bytes(bytes, fill)));
   }

   // Opens a flat extent into the fixture's extent, closing the previous one first so that a test
   // can call it repeatedly. The pointer is cleared before the open, so after a failure a non-NULL
   // value can only have come from the failed open itself. A NULL descDir stands for the test
   // directory, while an empty string is passed on as it is.
   DiskLibError OpenFlat(const std::string &location, uint64_t sectors, uint32_t flags = 0,
                         const char *descDir = NULL, DiskLibDataKey *key = NULL)
   {
      if (extent != NULL) {
         DiskExtent_Ops(extent)->close(extent);
         extent = NULL;
      }
      return FlatExtent_Ops.open(flags, DISK_EXTENT_ACCESS_READ_WRITE, location.c_str(),
                                 descDir != NULL ? descDir : dir.c_str(), 64, 100, sectors,
                                 key, &extent);
   }

   /* One request through the extent's asyncIO, as a link sends it. */
   Seen Transfer(bool read, uint64_t sector, std::vector<Bytes> &pieces)
   {
      std::vector<struct iovec> entries;
      IOVector iov = PiecesVector(read, sector, pieces, entries);
      // The completion must be told the whole size of the request, since it fires once that many
      // bytes are reported. Pieces of 512, 1024 and 512 bytes make 2048.
      uint64_t bytes = iov.numBytes;
      // The result record and the completion live on this stack frame, so the request has to
      // finish before Transfer returns. The check of seen.calls tests exactly that.
      Seen seen;
      DiskLibCompletion completion;
      DiskLibCompletion_Init(&completion, bytes, Record, &seen);
      // Cleared so that a mode left over from an earlier transfer cannot satisfy the check after
      // the call.
      gParentIOMode = -1;
      // asyncIO answers DISKLIBERR_ASYNC even when the request has already finished or failed; the
      // real outcome comes through the completion and is what Transfer returns in seen.result.
      EXPECT_EQ(DISKLIBERR_ASYNC,
                DiskExtent_Ops(extent)->asyncIO(extent, reinterpret_cast<DiskLink *>(&link),
                                                reinterpret_cast<DiskChain *>(&chain), &iov,
                                                &completion, NULL));
      EXPECT_EQ(DISKPARENTIO_HELD, gParentIOMode);
      EXPECT_EQ(1, seen.calls);   // completed before asyncIO returned
      return seen;
   }

   std::string dir;
   // NULL while nothing is open; OpenFlat and TearDown rely on this to decide whether to close.
   DiskExtent *extent = NULL;
   DiskLevelHeader link = {};
   DiskLevelHeader chain = {};
   DiskLibOptions saved;
   LogCapture capture;
};

TEST_F(Extent, FlatOpenFailures)
{
   // One byte short of ten sectors, 5119 bytes, so ten sectors at offset 0 just fail to fit. The
   // size also catches overflow: offset 36028797018963967 times 512 is 2^64 - 512, and adding 5120
   // bytes would wrap round to 4608, which would seem to fit in this file.
   MakeFile("short.rkdk", 10 * 512 - 1);
   std::string longName = "\"" + std::string(4096, 'n') + "\" 0";
   // The log text is searched for as a substring, so a case needs to give only the part that tells
   // its failure from the others.
   struct Case {
      std::string location;
      uint32_t kind;
      const char *log;
   } cases[] = {
      {"disk.rkdk 0", DISKLIBERR_INVAL,
       "\"disk.rkdk 0\" : failed to parse (1): Failed to parse backing file name."},
      {"\"disk.rkdk 0", DISKLIBERR_INVAL, "failed to parse (1): Failed to parse backing file name."},
      {longName, DISKLIBERR_INVAL, "DISKLIB-FLAT  : \"\"nnnnnnnn"},
      {"\"short.rkdk\"", DISKLIBERR_INVALIDDISK,
       "\"\"short.rkdk\"\" : failed to parse (15): Failed to parse backing file offset."},
      {"\"short.rkdk\" -1", DISKLIBERR_INVALIDDISK, "failed to parse (15)"},
      {"\"short.rkdk\" 36028797018963967", DISKLIBERR_INVALIDDISK,
       "short.rkdk\" : failed to open (15): Size of extent in descriptor file larger than "
       "real size."},
      {"\"short.rkdk\" 0", DISKLIBERR_INVALIDDISK, "failed to open (15)"},
      {"\"missing.rkdk\" 0", DISKLIBERR_FILENOTFOUND, "AIOMgr_Open failed."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.location.substr(0, 40));
      // Without this, a message from an earlier case could satisfy the search; two cases look for
      // the same parse error.
      LogCapture::Log().clear();
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(OpenFlat(c.location, 10)));
      // A failed open must leave the pointer NULL, or the next OpenFlat or TearDown would close an
      // extent that was never opened.
      EXPECT_EQ(nullptr, extent);
      EXPECT_NE(std::string::npos, LogCapture::Log().find(c.log)) << LogCapture::Log();
   }
}

// The file must hold offset plus size: ten sectors fit at offset 0 but not at 1. With 73 sectors,
// offset 63 leaves room for 10, and 11 would end at sector 74.
TEST_F(Extent, FlatOpenNeedsExactlyOffsetPlusSize)
{
   MakeFile("f.rkdk", 10 * 512);
   EXPECT_EQ(DISKLIBERR_SUCCESS, OpenFlat("\"f.rkdk\" 0", 10));
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, OpenFlat("\"f.rkdk\" 1", 10));
   MakeFile("g.rkdk", 73 * 512);
   EXPECT_EQ(DISKLIBERR_SUCCESS, OpenFlat("\"g.rkdk\" 63", 10));
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, OpenFlat("\"g.rkdk\" 63", 11));

   /* Where the name is looked for, and what the extent reports. */
   std::string abs = "\"" + Path("g.rkdk") + "\" 0";
   // An absolute name is used as it stands, so neither a missing nor an empty descriptor directory
   // stops the open.
   for (const char *descDir : {"/nonexistent", ""}) {
      SCOPED_TRACE(descDir);
      ASSERT_EQ(DISKLIBERR_SUCCESS, OpenFlat(abs, 73, 0, descDir));
      DiskExtentInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->getInfo(extent, &info));
      EXPECT_EQ(Path("g.rkdk"), info->fileName);
      EXPECT_EQ(73u, info->numSectors);
      EXPECT_EQ(73u * 512, info->size);
      EXPECT_EQ((uint32_t)DISK_EXTENT_FLAT, info->type);
      DiskExtentInfo_Free(info);
   }
   // A relative name is looked for in the descriptor's directory.
   EXPECT_EQ(DISKLIBERR_SUCCESS, OpenFlat("\"g.rkdk\" 0", 73, 0, dir.c_str()));
   // The client area begins with a pointer back to the extent, equal to the address that open
   // returned.
   EXPECT_EQ(extent, *static_cast<DiskExtent **>(DiskExtent_ClientArea(extent)));
}

TEST_F(Extent, FlatOpenFallsBackToTheBufferedBackEndOnce)
{
   MakeFile("f.rkdk", 4 * 512);
   // Only the unbuffered back end is replaced by the failing one, so the second attempt goes to
   // the normal buffered back end and succeeds.
   DiskLib_Options()->unbufferedAioMgr = AIOFAULT_NAME;
   AIOFault_FailNth(AIOFAULT_OPEN, 1, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EINVAL));
   EXPECT_EQ(DISKLIBERR_SUCCESS, OpenFlat("\"f.rkdk\" 0", 4));
   EXPECT_EQ("DISKLIB-FLAT  : Opening unbuffered failed; trying Simple\n",
             LogCapture::Warnings());

   /* Asked for the buffered back end, a failure is final. */
   LogCapture::Warnings().clear();
   // Now the buffered back end is the one that fails. The empty warning text below shows that no
   // other was tried.
   DiskLib_Options()->bufferedAioMgr = AIOFAULT_NAME;
   AIOFault_Reset();
   AIOFault_FailNth(AIOFAULT_OPEN, 1, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EINVAL));
   EXPECT_EQ(DISKLIBERR_SYSTEM, DISKLIB_ERROR_KIND(OpenFlat("\"f.rkdk\" 0", 4,
                                                            DISKLIB_OPEN_BUFFERED)));
   EXPECT_EQ("", LogCapture::Warnings());
}

// Starts each test with parameters for a new, filled file of 1000 sectors. Creation does its I/O
// through the buffered back end, so putting the fault back end there both records the writes and
// lets a test make one fail.
class FlatCreate : public Extent {
protected:
   void SetUp() override
   {
      // The base runs first: it creates the directory that Path uses, and it saves the options
      // before the next line changes them.
      Extent::SetUp();
      DiskLib_Options()->bufferedAioMgr = AIOFAULT_NAME;
      name = Path("disk-f001.rkdk");
      // This borrows the string's buffer, so name must not be modified while params is in use.
      params.backingFile = name.c_str();
      params.type = DISK_EXTENT_FLAT;
      params.length = 1000;
      params.flat.allocate = 1;
      params.flat.create = 1;
   }

   /* The writes that reached the file, as (offset, length). */
   std::vector<std::pair<uint64_t, uint64_t>> Writes()
   {
      std::vector<std::pair<uint64_t, uint64_t>> w;
      for (size_t i = 0; i < AIOFault_LogLength(); i++) {
         const AIOFaultRecord *r = AIOFault_LogEntry(i);
         // The record holds other operations too, and the tests compare the writes alone, in the
         // order they were made.
         if (r->op == AIOFAULT_WRITE) {
            w.push_back({r->offset, r->length});
         }
      }
      return w;
   }

   std::string name;
   DiskLibExtentCreateParam params = {};
};

TEST_F(FlatCreate, WritePatterns)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtent_Ops.create(&params, NULL, 0, NULL));
   // 1000 sectors are 512000 bytes, written in 64 KiB steps. Seven full steps cover 458752 bytes
   // and the eighth writes the remaining 53248.
   std::vector<std::pair<uint64_t, uint64_t>> filled;
   for (uint64_t i = 0; i < 7; i++) {
      filled.push_back({i * 65536, 65536});
   }
   filled.push_back({7 * 65536, 53248});
   EXPECT_EQ(filled, Writes());
   EXPECT_EQ(1000u * 512, ReadFileBytes(name).size());

   /* Without fill one sector sizes the file. */
   unlink(name.c_str());
   // The reset also empties the record of operations, so Writes() then shows the next create
   // alone.
   AIOFault_Reset();
   params.flat.allocate = 0;
   ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtent_Ops.create(&params, NULL, 0, NULL));
   // Writing the last sector, 999 * 512 = 511488, is enough to give the file its full length.
   EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{511488, 512}}), Writes());

   /* An existing file that is large enough is left alone; a shorter one is extended. */
   AIOFault_Reset();
   params.flat.create = 0;
   ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtent_Ops.create(&params, NULL, 0, NULL));
   EXPECT_TRUE(Writes().empty());
   // The extent now ends at sector 1063 while the file has 1000, so its new last sector, 1062, is
   // written. No reset is needed before this, since the previous create wrote nothing.
   params.flat.backingFileOffset = 63;
   ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtent_Ops.create(&params, NULL, 0, NULL));
   EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{(63 + 999) * 512, 512}}), Writes());
   params.flat.create = 0;
   EXPECT_EQ(DISKLIBERR_SUCCESS, OpenFlat("\"disk-f001.rkdk\" 63", 1000));
}

// Progress callback whose false return asks the running operation to stop.
bool
CancelAtOnce(void *, uint64_t, uint64_t)
{
   return false;
}

TEST_F(FlatCreate, FailuresRemoveOnlyTheFileTheCreateMade)
{
   DiskLibProgress progress = {1000, 0, 1, CancelAtOnce, NULL, 0};
   EXPECT_EQ(DISKLIBERR_CANCELLED, FlatExtent_Ops.create(&params, NULL, 0, &progress));
   EXPECT_FALSE(File_Exists(name.c_str()));

   // The second write fails after the first has put 64 KiB in the file, so there is a partial file
   // to remove.
   AIOFault_FailNth(AIOFAULT_WRITE, 2, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOSPC));
   EXPECT_NE(DISKLIBERR_SUCCESS, FlatExtent_Ops.create(&params, NULL, 0, NULL));
   EXPECT_FALSE(File_Exists(name.c_str()));

   // With create set, an existing file is an error, and the file must survive it. The size check
   // at the end of this part covers this failure as well as the next one.
   MakeFile("disk-f001.rkdk", 512);
   EXPECT_NE(DISKLIBERR_SUCCESS, FlatExtent_Ops.create(&params, NULL, 0, NULL));   // exists
   // Now the existing file is to be extended, and the single write that would do so fails. The
   // file was there before the call, so it stays, still 512 bytes long.
   params.flat.create = 0;
   params.flat.allocate = 0;
   AIOFault_Reset();
   AIOFault_FailNth(AIOFAULT_WRITE, 1, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOSPC));
   EXPECT_NE(DISKLIBERR_SUCCESS, FlatExtent_Ops.create(&params, NULL, 0, NULL));
   EXPECT_EQ(512u, ReadFileBytes(name).size());

   /* Fill without a new file, a zero size and an offset past 64-bit bytes are refused. */
   params.flat.allocate = 1;
   EXPECT_EQ(DISKLIBERR_INVAL, FlatExtent_Ops.checkCreateParams(&params));
   params.flat.allocate = 0;
   EXPECT_EQ(DISKLIBERR_SUCCESS, FlatExtent_Ops.checkCreateParams(&params));
   // The offset alone still fits in 64 bits as bytes, but with the 1000 sectors of the extent
   // added it no longer does.
   params.flat.backingFileOffset = UINT64_MAX / 512;
   EXPECT_EQ(DISKLIBERR_INVAL, FlatExtent_Ops.checkCreateParams(&params));
   // create makes the same check itself and does not depend on the caller having run
   // checkCreateParams.
   EXPECT_EQ(DISKLIBERR_INVAL, FlatExtent_Ops.create(&params, NULL, 0, NULL));
   params.flat.backingFileOffset = 0;
   params.length = 0;
   EXPECT_EQ(DISKLIBERR_INVAL, FlatExtent_Ops.checkCreateParams(&params));
   EXPECT_EQ(DISKLIBERR_INVAL, FlatExtent_Ops.create(&params, NULL, 0, NULL));
}

TEST_F(FlatCreate, SpaceNeeded)
{
   // Ten whole sectors and a part of one. The odd 100 bytes do not lower the need: 1000 sectors
   // less 10 gives 990.
   MakeFile("old.rkdk", 10 * 512 + 100);
   std::string old = Path("old.rkdk");
   struct Case {
      const char *what;
      const char *file;
      uint8_t allocate, create;
      uint64_t sectors;
   } cases[] = {
      {"unfilled", name.c_str(), 0, 1, 1},
      {"filled new file", name.c_str(), 1, 1, 1000},
      {"filled existing file", old.c_str(), 1, 0, 990},
   };
   // The last case, filling an existing file, is a combination that checkCreateParams refuses;
   // createSpaceNeeded still gives a figure for it. The unfilled case needs one sector, the one
   // that sizes the file.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      params.backingFile = c.file;
      params.flat.allocate = c.allocate;
      params.flat.create = c.create;
      DiskLibSpaceNeeded *list = NULL;
      bool supported = false;
      FlatExtent_Ops.createSpaceNeeded(&params, &list, &supported);
      ASSERT_NE(nullptr, list);
      EXPECT_EQ(c.sectors, list->sectors);
      EXPECT_TRUE(supported);
      DiskLib_FreeSpaceList(list);
   }
}

TEST_F(Extent, DescriptorLineNamesTheFileBesideTheDescriptorByItsBase)
{
   DiskLibExtentCreateParam p = {};
   std::string here = Path("disk-f001.rkdk");
   p.type = DISK_EXTENT_FLAT;
   p.length = 4;
   p.flat.backingFileOffset = 63;
   struct Case {
      const char *file;
      const char *line;
   } cases[] = {
      {here.c_str(), "FLAT \"disk-f001.rkdk\" 63\n"},
      {"/srv/disks/disk-f001.rkdk", "FLAT \"/srv/disks/disk-f001.rkdk\" 63\n"},
   };
   for (const Case &c : cases) {
      p.backingFile = c.file;
      char *text = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtent_Ops.makeCreateLine(&p, dir.c_str(), &text));
      EXPECT_STREQ(c.line, text);
      free(text);
   }
   // A quote would end the name early and a line break would end the descriptor line, so such
   // names are refused and no text is returned.
   for (const char *bad : {"a\"b.rkdk", "a\nb.rkdk", "a\rb.rkdk"}) {
      p.backingFile = bad;
      char *text = NULL;
      EXPECT_EQ(DISKLIBERR_INVAL, FlatExtent_Ops.makeCreateLine(&p, dir.c_str(), &text));
      EXPECT_EQ(nullptr, text);
   }

   MakeFile("disk-f001.rkdk", 67 * 512);
   ASSERT_EQ(DISKLIBERR_SUCCESS, OpenFlat("\"disk-f001.rkdk\" 63", 4));
   // Gives the part of the line after the type word, without the newline. The caller frees it.
   char *args = FlatExtent_Ops.getLineArgs(extent);
   EXPECT_STREQ("\"disk-f001.rkdk\" 63", args);
   free(args);
   DiskExtentInfo moved = {};
   moved.fileName = const_cast<char *>("/srv/disks/disk-f001.rkdk");
   // Only the name changes; the offset of 63 stays in the line. The new file is in another
   // directory, so its full path is written instead of the base name.
   ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtent_Ops.setInfo(extent, &moved));
   args = FlatExtent_Ops.getLineArgs(extent);
   EXPECT_STREQ("\"/srv/disks/disk-f001.rkdk\" 63", args);
   free(args);
   // Written into a descriptor, this name would close its quote and add an extent line of its own.
   // setInfo applies the same rule to names as makeCreateLine.
   moved.fileName = const_cast<char *>("x\"\nRW 1 FLAT \"y");
   EXPECT_EQ(DISKLIBERR_INVAL, FlatExtent_Ops.setInfo(extent, &moved));
}

TEST_F(Extent, FlatIOThroughTheDirectPath)
{
   // The 0xEE fill makes a write outside the requested range visible.
   MakeFile("f.rkdk", (63 + 8) * 512, 0xEE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, OpenFlat("\"f.rkdk\" 63", 8));
   std::vector<Bytes> pieces = {Bytes(512, 1), Bytes(1024, 2), Bytes(512, 3)};
   // Sector 2 of the extent is sector 65 of the file, and the 2048 bytes cover sectors 65 to 68.
   // The bytes just before and just after are checked below.
   EXPECT_EQ(DISKLIBERR_SUCCESS, Transfer(false, 2, pieces).result);
   Bytes file = ReadFileBytes(Path("f.rkdk"));
   Bytes want(2048);
   memset(&want[0], 1, 512);
   memset(&want[512], 2, 1024);
   memset(&want[1536], 3, 512);
   EXPECT_TRUE(std::equal(want.begin(), want.end(), file.begin() + (63 + 2) * 512));
   EXPECT_EQ(0xEE, file[(63 + 2) * 512 - 1]);
   EXPECT_EQ(0xEE, file[(63 + 6) * 512]);

   // The read is split differently from the write, so the data has to be spread by byte count and
   // not piece by piece.
   std::vector<Bytes> back = {Bytes(1536, 0), Bytes(512, 0)};
   EXPECT_EQ(DISKLIBERR_SUCCESS, Transfer(true, 2, back).result);
   Bytes joined = back[0];
   joined.insert(joined.end(), back[1].begin(), back[1].end());
   EXPECT_EQ(want, joined);

   /* A failed transfer reaches the completion. */
   DiskLib_Options()->unbufferedAioMgr = AIOFAULT_NAME;
   ASSERT_EQ(DISKLIBERR_SUCCESS, OpenFlat("\"f.rkdk\" 63", 8));
   AIOFault_FailNth(AIOFAULT_READ, 1, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO));
   EXPECT_EQ(DiskLib_ErrnoToError(EIO), Transfer(true, 0, back).result);
}

TEST_F(Extent, EncryptedFlatIOStoresCipherText)
{
   const CryptoCipher *cipher = NULL;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &cipher));
   DiskLibDataKey *key = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLibDataKey_Generate(cipher, &key));
   MakeFile("f.rkdk", 4 * 512);
   ASSERT_EQ(DISKLIBERR_SUCCESS, OpenFlat("\"f.rkdk\" 0", 4, 0, NULL, key));
   DiskLibDataKey_Release(key);   // the extent holds its own reference
   std::vector<Bytes> pieces = {Bytes(512, 7)};
   EXPECT_EQ(DISKLIBERR_SUCCESS, Transfer(false, 1, pieces).result);
   Bytes file = ReadFileBytes(Path("f.rkdk"));
   // The sector on disk must differ from the data written, while the read below has to give the
   // data back.
   EXPECT_FALSE(std::equal(pieces[0].begin(), pieces[0].end(), file.begin() + 512));
   std::vector<Bytes> back = {Bytes(512, 0)};
   EXPECT_EQ(DISKLIBERR_SUCCESS, Transfer(true, 1, back).result);
   EXPECT_EQ(pieces[0], back[0]);
}

TEST_F(Extent, ZeroReadsZerosAndDropsWrites)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             ZeroExtent_Ops.open(0, DISK_EXTENT_ACCESS_READ_WRITE, NULL, "", 64, 0, 8, NULL,
                                 &extent));
   // Non-zero fills, so that a piece the read missed would show.
   std::vector<Bytes> pieces = {Bytes(512, 0xAA), Bytes(1024, 0xBB), Bytes(512, 0xCC)};
   EXPECT_EQ(DISKLIBERR_SUCCESS, Transfer(true, 1, pieces).result);
   for (const Bytes &p : pieces) {
      EXPECT_EQ(Bytes(p.size(), 0), p);
   }
   pieces = {Bytes(512, 0xAA)};
   EXPECT_EQ(DISKLIBERR_SUCCESS, Transfer(false, 0, pieces).result);
   // A dropped write must also leave the caller's buffer as it was.
   EXPECT_EQ(Bytes(512, 0xAA), pieces[0]);
   EXPECT_NE(std::string::npos, LogCapture::Log().find("Writing to Zero extent!\n"));

   /* Housekeeping of a kind without storage completes at once with nothing. */
   for (bool shrink : {false, true}) {
      Seen seen;
      DiskLibCompletion completion;
      // Even with no bytes to wait for, the callback has to run exactly once.
      DiskLibCompletion_Init(&completion, 0, Record, &seen);
      DiskLibError err = shrink ? ZeroExtent_Ops.shrink(extent, &completion, NULL, false, 0)
                                : ZeroExtent_Ops.defragment(extent, &completion, NULL);
      EXPECT_EQ(DISKLIBERR_ASYNC, err);
      EXPECT_EQ(1, seen.calls);
      EXPECT_EQ(DISKLIBERR_SUCCESS, seen.result);
   }
   char *args = ZeroExtent_Ops.getLineArgs(extent);
   EXPECT_STREQ("", args);
   free(args);
}

// The callback runs once, when the reported bytes reach the total. The failure comes second of
// three, so the success after it must not clear it.
TEST(DiskLibCompletion, CountsBytesAndKeepsTheLastFailure)
{
   Seen seen;
   DiskLibCompletion c;
   DiskLibCompletion_Init(&c, 3 * 512, Record, &seen);
   DiskLibCompletion_Done(&c, 512, DISKLIBERR_SUCCESS);
   DiskLibCompletion_Done(&c, 512, DiskLib_MakeError(DISKLIBERR_IOMGR, 0x20));
   EXPECT_EQ(0, seen.calls);
   DiskLibCompletion_Done(&c, 512, DISKLIBERR_SUCCESS);
   EXPECT_EQ(1, seen.calls);
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_IOMGR, 0x20), seen.result);

   /* A heap record marked so frees itself after its callback; tokens convert I/O results. */
   Seen heapSeen;
   DiskLibCompletion *heap = static_cast<DiskLibCompletion *>(malloc(sizeof *heap));
   DiskLibCompletion_Init(heap, 1024, Record, &heapSeen);
   // After the last token the record is gone, so only heapSeen, which is on the stack, is read
   // from then on.
   heap->freeWhenDone = true;
   DiskLibIOToken_Done(DiskLibIOToken_Create(heap, 512), 0, 512, AIOMGR_SUCCESS);
   // This transfer moved 0 bytes, yet the token counts the 512 it was created for. Otherwise the
   // total of 1024 would never be reached and a failed request would never complete.
   DiskLibIOToken_Done(DiskLibIOToken_Create(heap, 512), 0, 0,
                       AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO));
   EXPECT_EQ(1, heapSeen.calls);
   EXPECT_EQ(DiskLib_ErrnoToError(EIO), heapSeen.result);
}

}  // namespace
