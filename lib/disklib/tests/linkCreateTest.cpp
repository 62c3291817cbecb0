/*
 * linkCreateTest.cpp --
 *
 *    Creating a link (the request check, the files, the first descriptor)
 *    and growing one, with a failure injected at every step of a grow.
 */

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "diskChainFixture.h"

namespace {

// The path is copied to the heap and the record only points at it. Copies of the record share that
// pointer, so it must be freed once and not per record.
DiskLibExtentCreateParam
FlatRecord(const std::string &file, uint64_t sectors, bool create = true)
{
   DiskLibExtentCreateParam p = {};
   p.backingFile = strdup(file.c_str());   // freed by the test's cleanup
   p.perm = DISK_EXTENT_ACCESS_READ_WRITE;
   p.length = sectors;
   p.type = DISK_EXTENT_FLAT;
   // With 0 the request takes a file that is already there instead of making one.
   p.flat.create = create ? 1 : 0;
   return p;
}

// Unlike FlatRecord, this borrows the caller's file name, so the result must not be added to the
// list of names to free.
DiskLibExtentCreateParam
SparseRecord(const char *file, uint64_t embedded, uint32_t legacyType)
{
   // Static because the record keeps a pointer to it after this function returns. All legacy
   // records share this one zeroed header.
   static DiskLibLegacyMagic magic = {};
   DiskLibExtentCreateParam p = {};
   p.backingFile = file;
   p.perm = DISK_EXTENT_ACCESS_READ_WRITE;
   p.length = 64;
   p.type = DISK_EXTENT_SPARSE;
   p.sparse.grainSize = 8;
   p.sparse.embeddedDescSize = embedded;
   p.sparse.sparseLegacyType = legacyType;
   p.sparse.legacyMagic = legacyType == DISK_SPARSE_LEGACY ? &magic : NULL;
   return p;
}

// Owns the heap paths of the flat records, which have to outlive the calls that use them, and
// sends requests straight to the chain's operation table.
class LinkCreate : public DiskChainFixture {
protected:
   void TearDown() override
   {
      for (char *name : names) {
         free(name);
      }
      DiskChainFixture::TearDown();
   }

   DiskLibExtentCreateParam Flat(const std::string &name, uint64_t sectors, bool create = true)
   {
      DiskLibExtentCreateParam p = FlatRecord(Path(name), sectors, create);
      // The cast is sound because FlatRecord got this string from strdup. Adding it here hands it
      // over to TearDown.
      names.push_back(const_cast<char *>(p.backingFile));
      return p;
   }

   // An empty descriptor name asks for a disk without a descriptor file of its own.
   DiskLibError Create(const std::string &descriptor, std::vector<DiskLibExtentCreateParam> &ext)
   {
      std::string file = Path(descriptor);
      DiskLibCreateParam params = {};
      params.createType = DISK_CREATETYPE_CUSTOM;
      params.fileName = descriptor.empty() ? NULL : file.c_str();
      params.custom.numExtents = (uint32_t)ext.size();
      // Points into the caller's vector without copying, so the vector must not change during the
      // call.
      params.custom.extents = ext.data();
      return DiskChain_Ops_Chain.create(&params, NULL, NULL);
   }

   // An entry may appear only once, because TearDown frees them one by one.
   std::vector<char *> names;
};

TEST_F(LinkCreate, RequestsThatCannotMakeADiskAreRefusedWithTheirReason)
{
   DiskLibExtentCreateParam flat = FlatRecord("/x/a.rkdk", 8);
   // Registered by hand, since this record does not come from Flat(). The four variants below
   // share its path and add nothing to the list.
   names.push_back(const_cast<char *>(flat.backingFile));
   DiskLibExtentCreateParam noFile = flat;
   noFile.backingFile = NULL;
   DiskLibExtentCreateParam badPerm = flat;
   // The log entry expected for this case repeats the value, as "(4)".
   badPerm.perm = 4;
   DiskLibExtentCreateParam empty = flat;
   empty.length = 0;
   DiskLibExtentCreateParam kind7 = flat;
   kind7.type = DISK_EXTENT_LEGACY_SANFS;
   // Besides bad single fields, the cases cover where the descriptor text can live: in its own
   // file, or in an area of at least two sectors in a lone sparse extent. One sector is refused,
   // two are accepted, and a legacy extent passes with neither. Legacy and other extents cannot be
   // mixed, in either order.
   struct Case {
      const char *name;
      std::vector<DiskLibExtentCreateParam> extents;
      bool descriptorFile;
      uint32_t kind;
      const char *log;
   } cases[] = {
      {"no extents", {}, true, DISKLIBERR_INVAL, "Invalid # of custom extents\n"},
      {"no backing file", {flat, noFile}, true, DISKLIBERR_INVAL,
       "Invalid backing file for extent 1\n"},
      {"permission", {badPerm}, true, DISKLIBERR_INVAL, "Invalid permission for extent 0 (4)\n"},
      {"length", {empty}, true, DISKLIBERR_INVAL, "Invalid length for extent 0\n"},
      {"no table", {kind7}, true, DISKLIBERR_INVAL, "No extent kind of type 7"},
      {"flat cannot hold the text", {flat}, false, DISKLIBERR_INVAL,
       "Invalid/ambiguous descriptor specified (1, 0)\n"},
      {"area too small", {SparseRecord("/x/s.rkdk", 1, DISK_SPARSE_NEW)}, false,
       DISKLIBERR_INVAL, "Invalid/ambiguous descriptor specified (0, 1)\n"},
      {"area of two sectors", {SparseRecord("/x/s.rkdk", 2, DISK_SPARSE_NEW)}, false,
       DISKLIBERR_SUCCESS, ""},
      {"legacy without text", {SparseRecord("/x/s.rkdk", 0, DISK_SPARSE_LEGACY)}, false,
       DISKLIBERR_SUCCESS, ""},
      {"second extent with an area", {flat, SparseRecord("/x/s.rkdk", 2, DISK_SPARSE_NEW)},
       true, DISKLIBERR_INVAL, "Invalid/ambiguous descriptor specified (0)\n"},
      {"legacy then flat", {SparseRecord("/x/s.rkdk", 0, DISK_SPARSE_LEGACY), flat}, true,
       DISKLIBERR_INVAL, "Inconsistent legacy usage (1, 0)\n"},
      {"flat then legacy", {flat, SparseRecord("/x/s.rkdk", 0, DISK_SPARSE_LEGACY)}, true,
       DISKLIBERR_INVAL, "Inconsistent legacy usage\n"},
   };
   for (Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Otherwise a message left by an earlier case could satisfy the search below.
      capture.Clear();
      DiskLibCreateParam params = {};
      // Nothing is made under /x. Only the request check runs, so the paths need not exist.
      params.fileName = c.descriptorFile ? "/x/disk.rkdk" : NULL;
      params.custom.numExtents = (uint32_t)c.extents.size();
      params.custom.extents = c.extents.empty() ? NULL : c.extents.data();
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(DiskChain_Ops_Chain.checkCreateParams(&params)));
      // For the accepted cases the expected text is empty, which find() matches at position 0, so
      // there only the result above counts.
      EXPECT_NE(std::string::npos, LogCapture::Log().find(c.log)) << LogCapture::Log();
   }
}

TEST_F(LinkCreate, ANewDiskGetsItsFilesAndTheShortDescriptor)
{
   std::vector<DiskLibExtentCreateParam> ext = {Flat("disk-f001.rkdk", 3), Flat("disk-f002.rkdk", 2)};
   // A zero extent has no file behind it. Its name is a literal, so it stays out of the list that
   // TearDown frees.
   ext.push_back({});
   ext[2].perm = DISK_EXTENT_ACCESS_READ_ONLY;
   ext[2].length = 4;
   ext[2].type = DISK_EXTENT_ZERO;
   ext[2].backingFile = "";
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create("disk.rkdk", ext));
   // The short form has no content ID or geometry yet, and the zero extent's line names no file.
   EXPECT_EQ("# Disk Descriptor file\nversion=1\n# Extent description\n"
             "RW 3 FLAT \"disk-f001.rkdk\" 0\nRW 2 FLAT \"disk-f002.rkdk\" 0\nRDONLY 4 ZERO\n"
             "\n# The Disk Data Base \n#DDB\n\n",
             TextOf(ReadFileBytes(Path("disk.rkdk"))));
   EXPECT_EQ(3 * 512, File_GetSize(Path("disk-f001.rkdk").c_str()));
   EXPECT_NE(std::string::npos,
             LogCapture::Log().find("\"" + Path("disk.rkdk") + "\" : creation successful.\n"));

   DiskChain *chain = OpenOK("disk.rkdk");
   ASSERT_NE(nullptr, chain);
   // 3 + 2 + 4 sectors, the zero extent included.
   EXPECT_EQ(9u, chain->capacity);
   Bytes got;
   EXPECT_EQ(DISKLIBERR_SUCCESS, Read(chain, 0, 9, &got).result);
   EXPECT_EQ(Bytes(9 * 512, 0), got);
   Close(chain);

   /* The same request again: every existing name is refused before anything is written. */
   Bytes before = ReadFileBytes(Path("disk.rkdk"));
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST), Create("disk.rkdk", ext));
   EXPECT_NE(std::string::npos, LogCapture::Log().find("File '" + Path("disk-f001.rkdk") +
                                                       "' already exists.\n"));
   // This time only the descriptor's name is taken. The extent's name is free, yet its file must
   // not be left behind when the request is refused.
   std::vector<DiskLibExtentCreateParam> fresh = {Flat("new-f001.rkdk", 3)};
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST), Create("disk.rkdk", fresh));
   EXPECT_FALSE(File_Exists(Path("new-f001.rkdk").c_str()));
   EXPECT_EQ(before, ReadFileBytes(Path("disk.rkdk")));

   /* An existing file named as such is taken as it is. */
   std::vector<DiskLibExtentCreateParam> existing = {Flat("disk-f001.rkdk", 3, false)};
   EXPECT_EQ(DISKLIBERR_SUCCESS, Create("raw.rkdk", existing));
   // The file is now named by two descriptors, disk.rkdk and raw.rkdk.
   EXPECT_TRUE(File_Exists(Path("disk-f001.rkdk").c_str()));
}

TEST_F(LinkCreate, AFailedCreateRemovesTheFilesItMade)
{
   std::vector<DiskLibExtentCreateParam> ext = {Flat("a.rkdk", 2), Flat("b.rkdk", 2),
                                                Flat("c.rkdk", 2)};
   AIOFault_Reset();
   // The third open after the reset fails, at a point where earlier ones have succeeded and there
   // is something to undo.
   AIOFault_FailNth(AIOFAULT_OPEN, 3, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO));
   EXPECT_NE(DISKLIBERR_SUCCESS, Create("disk.rkdk", ext));
   // The descriptor's name is in the list too: a disk that could not be completed must not leave
   // text that names its extents.
   for (const char *name : {"a.rkdk", "b.rkdk", "c.rkdk", "disk.rkdk"}) {
      EXPECT_FALSE(File_Exists(Path(name).c_str())) << name;
   }

   /* A legacy disk keeps its values in its own header: no text, still a success. */
   const char *cowd = "/x/disk.rkdk";
   DiskLibExtentCreateParam legacy = SparseRecord(cowd, 0, DISK_SPARSE_LEGACY);
   DiskLibCreateParam params = {};
   // fileName stays NULL, so the path in the success message has to come from the extent's record.
   params.custom.numExtents = 1;
   params.custom.extents = &legacy;
   capture.Clear();
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLink_WriteNewDescriptor(&params, NULL));
   // Compares the whole log and not a part of it, so one extra message would fail the test.
   EXPECT_EQ("DISKLIB-LINK  : \"/x/disk.rkdk\" : creation successful.\n", LogCapture::Log());
}

/* A made disk of one flat extent of 4 sectors holding known bytes. */
class LinkGrow : public LinkCreate {
protected:
   void SetUp() override
   {
      LinkCreate::SetUp();
      std::vector<DiskLibExtentCreateParam> ext = {Flat("disk-f001.rkdk", 4)};
      ASSERT_EQ(DISKLIBERR_SUCCESS, Create("disk.rkdk", ext));
      // Overwrites the new file from outside the library with data of the same length, so the
      // extent still fits its descriptor line.
      ASSERT_TRUE(WriteFileBytes(Path("disk-f001.rkdk"), Pattern(4, 0x30)));
      /* The first open fills in what the short text leaves out and writes it back. */
      DiskChain *chain = OpenOK("disk.rkdk", 0);
      ASSERT_NE(nullptr, chain);
      Close(chain);
      // Taken after the close, so it holds the completed text. Taken before that open, it would be
      // the short form and would not match later.
      descriptor = ReadFileBytes(Path("disk.rkdk"));
   }

   // Opens, grows and closes the disk in one go, so the caller judges the outcome from the files
   // or a new open. With replaceFlat the record gives an existing extent's new length instead of
   // an added extent.
   DiskLibError Grow(std::vector<DiskLibExtentCreateParam> &ext, bool replaceFlat = false)
   {
      DiskChain *chain = OpenOK("disk.rkdk", 0);
      // ASSERT macros work only in functions that return void, so a failed open is passed on as an
      // error.
      if (chain == NULL) {
         return DISKLIBERR_INVAL;
      }
      // This also drops a fault set by the caller, which is why the step-by-step test below calls
      // grow itself.
      AIOFault_Reset();
      DiskLibError err = DiskChain_Ops_Chain.grow(chain, ext.data(), (uint32_t)ext.size(), 0,
                                                  replaceFlat, NULL, NULL);
      AIOFault_Reset();
      Close(chain);
      return err;
   }

   /* The disk as it was: its descriptor, no new files, its data readable. */
   void ExpectUnchanged()
   {
      // Checks the bytes on disk first, because the open further down could itself write to the
      // descriptor if it is writable.
      EXPECT_EQ(TextOf(descriptor), TextOf(ReadFileBytes(Path("disk.rkdk"))));
      EXPECT_FALSE(File_Exists(Path("disk-f002.rkdk").c_str()));
      EXPECT_FALSE(File_Exists(Path("disk-f003.rkdk").c_str()));
      DiskChain *chain = OpenOK("disk.rkdk");
      ASSERT_NE(nullptr, chain);
      EXPECT_EQ(4u, chain->capacity);
      Bytes got;
      EXPECT_EQ(DISKLIBERR_SUCCESS, Read(chain, 0, 4, &got).result);
      EXPECT_EQ(Pattern(4, 0x30), got);
      Close(chain);
   }

   // The descriptor as SetUp left it, used both to compare with and to put the disk back.
   Bytes descriptor;
};

TEST_F(LinkGrow, NewExtentsFollowTheOldOnes)
{
   // Only the additions are listed; the extent already in the disk keeps its line and its place at
   // the front.
   std::vector<DiskLibExtentCreateParam> ext = {Flat("disk-f002.rkdk", 2), Flat("disk-f003.rkdk", 3)};
   ASSERT_EQ(DISKLIBERR_SUCCESS, Grow(ext));
   /* Written in the short form; the caller stamps the rest on the reopened disk. */
   EXPECT_EQ("# Disk Descriptor file\nversion=1\n# Extent description\n"
             "RW 4 FLAT \"disk-f001.rkdk\" 0\nRW 2 FLAT \"disk-f002.rkdk\" 0\n"
             "RW 3 FLAT \"disk-f003.rkdk\" 0\n\n# The Disk Data Base \n#DDB\n\n",
             TextOf(ReadFileBytes(Path("disk.rkdk"))));
   DiskChain *chain = OpenOK("disk.rkdk");
   ASSERT_NE(nullptr, chain);
   EXPECT_EQ(9u, chain->capacity);
   Bytes got;
   EXPECT_EQ(DISKLIBERR_SUCCESS, Read(chain, 0, 9, &got).result);
   Bytes expect = Pattern(4, 0x30);
   // The resize fills with zeros, so the five added sectors, 4 to 8, must read as zeros behind the
   // four old ones.
   expect.resize(9 * 512, 0);
   EXPECT_EQ(expect, got);
}

TEST_F(LinkGrow, AFlatExtentGrowsInPlace)
{
   // Names the extent's own file and must not create it. The 8 is the new total length and not an
   // addition, so the capacity ends at 8 and not 12.
   std::vector<DiskLibExtentCreateParam> ext = {Flat("disk-f001.rkdk", 8, false)};
   ASSERT_EQ(DISKLIBERR_SUCCESS, Grow(ext, true));
   DiskChain *chain = OpenOK("disk.rkdk");
   ASSERT_NE(nullptr, chain);
   EXPECT_EQ(8u, chain->capacity);
   Bytes got;
   EXPECT_EQ(DISKLIBERR_SUCCESS, Read(chain, 0, 4, &got).result);
   EXPECT_EQ(Pattern(4, 0x30), got);
}

// Replaces the rename step with one that fails as the system call would: it returns -1, sets errno
// and touches neither file.
int
FailRename(const char *, const char *)
{
   errno = EIO;
   return -1;
}

TEST_F(LinkGrow, AFailureAtAnyStepLeavesTheDiskAsItWas)
{
   /* Every I/O operation of the grow in turn, until the grow has none left to fail. */
   bool grew = false;
   uint64_t n = 1;
   // Ends at the first n beyond the grow's last operation, where the fault never fires. If k
   // operations each make it fail, it succeeds at n = k + 1 and the final n++ leaves k + 2, so the
   // check for at least 5 asks for at least 3 such operations. The bound of 64 stops a grow that
   // never succeeds.
   for (; n < 64 && !grew; n++) {
      SCOPED_TRACE(n);
      std::vector<DiskLibExtentCreateParam> ext = {Flat("disk-f002.rkdk", 2),
                                                   Flat("disk-f003.rkdk", 3)};
      // Opened before the fault is set, so n counts the operations of the grow and not those of
      // the open.
      DiskChain *chain = OpenOK("disk.rkdk", 0);
      ASSERT_NE(nullptr, chain);
      AIOFault_Reset();
      AIOFault_FailNth(AIOFAULT_ANY, n, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO));
      DiskLibError err = DiskChain_Ops_Chain.grow(chain, ext.data(), 2, 0, false, NULL, NULL);
      // Has to come before the close, or a fault that was not reached could strike there instead.
      AIOFault_Reset();
      Close(chain);
      grew = DISKLIB_SUCCEEDED(err);
      if (!grew) {
         // Also what the next round relies on: had a new file been left behind, that grow would be
         // refused for an existing name before reaching its nth operation.
         ExpectUnchanged();
      }
   }
   EXPECT_TRUE(grew);
   /* Each new file is opened and written before the descriptor is replaced. */
   EXPECT_GE(n, 5u);

   /* The descriptor cannot be replaced. */
   ASSERT_TRUE(WriteFileBytes(Path("disk.rkdk"), descriptor));
   // The last round succeeded and left both files. They must go, or the grow below would stop at
   // the existing names and never get to the rename.
   File_Unlink(Path("disk-f002.rkdk").c_str());
   File_Unlink(Path("disk-f003.rkdk").c_str());
   std::vector<DiskLibExtentCreateParam> ext = {Flat("disk-f002.rkdk", 2), Flat("disk-f003.rkdk", 3)};
   File_SetReplaceRenameForTest(FailRename);
   EXPECT_NE(DISKLIBERR_SUCCESS, Grow(ext));
   // The hook outlives the call, so it is removed before the disk is opened again and before other
   // tests run.
   File_SetReplaceRenameForTest(NULL);
   ExpectUnchanged();

   /* A new name that exists already: refused, and the file that was there stays. */
   ASSERT_TRUE(WriteFileBytes(Path("disk-f003.rkdk"), Bytes(512, 7)));
   // The first new name is free and only the second is taken, so a grow that created files as it
   // checked them would leave disk-f002 behind.
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST), Grow(ext));
   EXPECT_FALSE(File_Exists(Path("disk-f002.rkdk").c_str()));
   // The clean-up after a refusal may remove only files the grow made itself, and this one was
   // there before.
   EXPECT_EQ(Bytes(512, 7), ReadFileBytes(Path("disk-f003.rkdk")));
}

}  // namespace
