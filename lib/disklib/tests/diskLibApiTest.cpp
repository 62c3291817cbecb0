/*
 * diskLibApiTest.cpp --
 *
 *    Opening, I/O, information, the disk database, renaming, listing and
 *    deleting files, check and repair, all through the public calls.
 */

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diskLibApiTest.h"
#include "diskLibCheck.h"
#include "diskLibEncrypt.h"
#include "diskLibMaintain.h"
#include "keySafe.h"
#include "sfdiskImage.h"

namespace {

// 2 MiB, or 32 grains of 128 sectors. The tests below also rely on its half, 2048, being the cut
// between the two files of a split disk.
const uint64_t kCapacity = 4096;

/* A base disk "base.rkdk" and a child "child.rkdk" over it, written by hand. */
class ChildDisk : public DiskLibApi {
protected:
   // The order matters: the base fixture must be set up before any disk is made, and the base disk
   // must be finished before the child is written, because the child's descriptor records the
   // base's CID.
   void SetUp() override
   {
      DiskLibApi::SetUp();
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                Create(DISK_CREATETYPE_MONOLITHIC_FLAT, "base.rkdk", kCapacity));
      DiskLibHandle h = Open("base.rkdk");
      ASSERT_NE(nullptr, h);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 0, Pattern(8, 0x20)));
      // Both disks hold shared.key with different values while parent.only exists here alone, so a
      // lookup shows which link answered it.
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(h, "shared.key", "from parent"));
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(h, "parent.only", "parent"));
      // Taken after the last change to the base disk, so that the parentCID written into the child
      // matches what the base holds when the chain is opened.
      baseCID = DiskLib_GetCID(h);
      DiskLib_Close(h);
      // The file has the full disk size, though the descriptor maps only its first 4 sectors.
      ASSERT_TRUE(WriteFileBytes(Path("child-data.rkdk"), Bytes(kCapacity * 512)));
      char text[512];
      // The two extents add up to the base's capacity, 4 + 4092 = 4096 sectors. snprintf cuts
      // whatever does not fit into the buffer, so a longer descriptor needs a larger one.
      snprintf(text, sizeof text,
               "# Disk DescriptorFile\nversion=1\nCID=%08x\nparentCID=%08x\n"
               "createType=\"custom\"\nparentFileNameHint=\"base.rkdk\"\n"
               "# Extent description\nRW 4 FLAT \"child-data.rkdk\" 0\nRW %d ZERO\n\n"
               "# The Disk Data Base \n#DDB\n\nddb.shared.key = \"from child\"\n",
               0xc4u, baseCID, (int)(kCapacity - 4));
      // The range ends at strlen, so the terminating NUL does not get into the descriptor file.
      ASSERT_TRUE(WriteFileBytes(Path("child.rkdk"), Bytes(text, text + strlen(text))));
   }

   // Filled by SetUp; the information test compares it with the parentCID the child reports.
   uint32_t baseCID = 0;
};

// Looks keys up through the chain, then through the base alone, then through the child alone, to
// separate what each link holds from what the chain answers.
TEST_F(ChildDisk, DatabaseGetShadowsTheParent)
{
   DiskLibHandle h = Open("child.rkdk", DISKLIB_OPEN_CHAIN);
   ASSERT_NE(nullptr, h);
   EXPECT_EQ("from child", DBGet(h, "shared.key"));
   EXPECT_EQ("parent", DBGet(h, "parent.only"));
   EXPECT_EQ("(none)", DBGet(h, "nobody.has"));
   /* A set goes to the child and hides the parent's value from then on. */
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(h, "parent.only", "child"));
   EXPECT_EQ("child", DBGet(h, "parent.only"));
   // The result is an array ended by NULL. The caller owns the array and every string in it, so
   // each string is freed in the loop and the array after it.
   char **keys = DiskLib_GetDBKeys(h);
   ASSERT_NE(nullptr, keys);
   int shared = 0;
   for (int i = 0; keys[i] != NULL; i++) {
      shared += strcmp(keys[i], "shared.key") == 0;
      free(keys[i]);
   }
   free(keys);
   EXPECT_EQ(2, shared);   /* once per link that holds it */
   DiskLib_Close(h);

   // Opened on its own, the base still has its old value, so the set above went into the child's
   // database and left the parent alone.
   h = Open("base.rkdk");
   EXPECT_EQ("parent", DBGet(h, "parent.only"));
   DiskLib_Close(h);

   /* Without its parents the database cannot answer for the whole disk. */
   h = Open("child.rkdk");
   // Must still be NULL after the failed lookup, so a caller has nothing to free on that path.
   char *value = NULL;
   EXPECT_EQ(DISKLIBERR_PARTIALCHAIN,
             DISKLIB_ERROR_KIND(DiskLib_DBGet(h, "shared.key", &value)));
   EXPECT_EQ(nullptr, value);
   DiskLib_Close(h);
}

TEST_F(ChildDisk, ReadOnlyDatabaseSetChangesNothing)
{
   // The descriptor of a monolithic flat disk is a file of its own, with the data in
   // base-flat.rkdk, so comparing this file covers the whole database.
   Bytes before = ReadFileBytes(Path("base.rkdk"));
   DiskLibHandle h = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(nullptr, h);
   EXPECT_EQ(DISKLIBERR_RDONLY, DISKLIB_ERROR_KIND(DiskLib_DBSet(h, "k", "v")));
   // The handle is read-only here as well, yet the answer is DISKLIBERR_INVAL: missing arguments
   // are found before the question of write access comes up.
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_DBSet(h, NULL, "v"));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_DBSet(h, "k", NULL));
   DiskLib_Close(h);
   // Compared after the close, so a change written out only when the handle goes away would be
   // caught too.
   EXPECT_EQ(before, ReadFileBytes(Path("base.rkdk")));
}

// The same child is described twice. Opened alone, it reports its own CID and the parent it names;
// opened with its chain, the parent fields and the create type are those of the base at the
// bottom.
TEST_F(ChildDisk, InformationOfAChildWithAndWithoutItsParents)
{
   DiskLibHandle h = Open("child.rkdk");
   ASSERT_NE(nullptr, h);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(1u, info->numLinks);
   EXPECT_EQ(baseCID, info->parentCID);
   EXPECT_STREQ("base.rkdk", info->parentFileName);
   // 0xc4 is the CID that SetUp wrote into the child's descriptor by hand.
   EXPECT_EQ(0xc4u, info->CID);
   EXPECT_EQ(kCapacity, info->capacity);
   EXPECT_EQ(0u, info->openFlags);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);

   h = Open("child.rkdk", DISKLIB_OPEN_CHAIN);
   ASSERT_NE(nullptr, h);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(2u, info->numLinks);
   // The whole chain is open, so nothing remains above the base: all ones and no file name mean
   // that there is no further parent.
   EXPECT_EQ(0xFFFFFFFFu, info->parentCID);
   EXPECT_EQ(nullptr, info->parentFileName);
   EXPECT_EQ((uint32_t)DISK_CREATETYPE_MONOLITHIC_FLAT, info->createType);
   ASSERT_NE(nullptr, info->linkValues);
   // Joining the values of both links with OR lets one comparison check that each of them is 0.
   EXPECT_EQ(0u, info->linkValues[0] | info->linkValues[1]);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
}

// Unlinks the child first and the base second, since the two differ in ownership: the custom child
// leaves its data file, while the monolithic flat base takes its extent file with it.
TEST_F(ChildDisk, UnlinkOfAChildLeavesItsParent)
{
   std::string child = Path("child.rkdk");
   /* A custom disk does not own its extents: only its descriptor goes. */
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(child.c_str(), NULL));
   EXPECT_FALSE(Exists("child.rkdk"));
   EXPECT_TRUE(Exists("child-data.rkdk"));
   EXPECT_TRUE(Exists("base.rkdk"));
   EXPECT_TRUE(Exists("base-flat.rkdk"));

   std::string base = Path("base.rkdk");
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(base.c_str(), NULL));
   EXPECT_FALSE(Exists("base.rkdk"));
   EXPECT_FALSE(Exists("base-flat.rkdk"));
}

// Moves just the base's descriptor. Its data file stays under the old name, which the moved
// descriptor still refers to, so the chain works again once the child's hint is corrected.
TEST_F(ChildDisk, ReparentPointsTheChildElsewhere)
{
   ASSERT_EQ(0, rename(Path("base.rkdk").c_str(), Path("moved.rkdk").c_str()));
   DiskLibHandle h = NULL;
   EXPECT_EQ(DISKLIBERR_OPENPARENT, DISKLIB_ERROR_KIND(DiskLib_Open(
                                       Path("child.rkdk").c_str(), DISKLIB_OPEN_CHAIN, NULL, &h)));
   // The new parent is given as a bare name and stored that way; it is found next to the child.
   // The base's contents did not change, so the CID recorded in the child still fits.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Reparent(Path("child.rkdk").c_str(), "moved.rkdk", NULL));
   h = Open("child.rkdk", DISKLIB_OPEN_CHAIN);
   ASSERT_NE(nullptr, h);
   EXPECT_EQ("parent", DBGet(h, "parent.only"));
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(2u, info->numLinks);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   // Reads the descriptor itself, to make sure that the new name was written to the file and not
   // just used by the open handle.
   EXPECT_NE(std::string::npos,
             TextOf(ReadFileBytes(Path("child.rkdk"))).find("parentFileNameHint=\"moved.rkdk\""));
}

TEST_F(DiskLibApi, OpenFlagsAndFailures)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_FLAT, "a.rkdk", kCapacity));
   LogCapture capture;
   DiskLibHandle h = Open("a.rkdk", DISKLIB_OPEN_INFO_ONLY);
   ASSERT_NE(nullptr, h);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(17u, info->openFlags);
   DiskLib_FreeInfo(info);
   // An open for information only leaves no "Opened" line, while the ordinary open below does. The
   // capture spans both, so this check has to come before the second open.
   EXPECT_EQ(std::string::npos, capture.Log().find("Opened"));
   DiskLib_Close(h);

   h = Open("a.rkdk");
   EXPECT_NE(std::string::npos, capture.Log().find("DISKLIB-LIB   : Opened \"" + Path("a.rkdk")));
   // After this the variable still holds the old value. The library must recognise it as unknown
   // and answer with an error, which the following calls check for close, read and key listing.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   /* A closed handle is unknown from then on. */
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Close(h));
   Bytes buf(512);
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Read(h, 0, 1, buf.data(), NULL, NULL));
   EXPECT_EQ(nullptr, DiskLib_GetDBKeys(h));

   // Drops the lines of the successful opens, so that the search below can match only what the
   // failing one logged.
   capture.Clear();
   DiskLibHandle missing = NULL;
   EXPECT_EQ(DISKLIBERR_FILENOTFOUND,
             DISKLIB_ERROR_KIND(DiskLib_Open(Path("none.rkdk").c_str(), 0, NULL, &missing)));
   // A failed open must leave the caller's handle at NULL.
   EXPECT_EQ(nullptr, missing);
   EXPECT_NE(std::string::npos,
             capture.Log().find("DISKLIB-LIB   : Failed to open '" + Path("none.rkdk") +
                                "' with flags 0"));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Open(NULL, 0, NULL, &missing));
}

// Goes through the ways a request can be answered. In these calls one with a callback returns
// DISKLIBERR_ASYNC, even when it is already finished or refused, and its result arrives through
// the callback; one without a callback returns the result itself.
TEST_F(DiskLibApi, RequestsAndTheirAnswers)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_SPLIT_FLAT, "a.rkdk", kCapacity));
   DiskLibHandle h = Open("a.rkdk");
   ASSERT_NE(nullptr, h);
   LogCapture capture;

   /* Nothing to do: answered at once, through the callback when there is one. */
   IOResult r;
   Bytes buf(8 * 512, 0xEE);
   // The callback has run by the time the call returns, as the count is already 1 with no drain in
   // between.
   EXPECT_EQ(DISKLIBERR_ASYNC, DiskLib_Read(h, 0, 0, buf.data(), RecordIO, &r));
   EXPECT_EQ(1, r.calls);
   EXPECT_EQ(DISKLIBERR_SUCCESS, r.result);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, 0, buf.data(), NULL, NULL));
   // RecordIO counts calls in this structure, so it is cleared before each new use.
   r = IOResult();
   EXPECT_EQ(DISKLIBERR_ASYNC, DiskLib_Read(h, 0, 1, NULL, RecordIO, &r));
   EXPECT_EQ(DISKLIBERR_INVAL, r.result);

   /* Synchronous: the data is there when the call returns, and it is counted. */
   Bytes data = Pattern(8, 0x33);
   EXPECT_EQ(DISKLIBERR_SUCCESS, Write(h, 100, data));
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   // The count is copied before the structure is freed. One read must raise it by exactly 1, so
   // asking for the information must not count as I/O itself.
   uint32_t before = info->numIOs;
   DiskLib_FreeInfo(info);
   EXPECT_EQ(data, Read(h, 100, 8));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(before + 1, info->numIOs);
   DiskLib_FreeInfo(info);

   /* With a callback the result reaches it. */
   r = IOResult();
   Bytes got(8 * 512);
   // The buffer and the result structure belong to the request until DiskLib_Drain returns, so
   // neither is looked at before that.
   DiskLibError err = DiskLib_Read(h, 100, 8, got.data(), RecordIO, &r);
   EXPECT_EQ(DISKLIBERR_ASYNC, err);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Drain(h));
   EXPECT_EQ(1, r.calls);
   EXPECT_EQ(DISKLIBERR_SUCCESS, r.result);
   EXPECT_EQ(data, got);

   /* Scattered over several buffers, across the two extent files. */
   Bytes a = Pattern(3, 0x70), b = Pattern(5, 0x90);
   // The entries hold 3 and 5 sectors, 1536 and 2560 bytes, which add up to the 8 * 512 = 4096
   // bytes that the vector states.
   struct iovec entries[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
   IOVector iov = {false, kCapacity / 2 - 4, 8, 8 * 512, 2, entries, NULL};
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_RWv(h, &iov, NULL, NULL));
   // Reading the range back into one buffer shows that the entries were laid down one after the
   // other, in order. Sectors 2044 to 2051 lie on both sides of the middle of the disk.
   Bytes joined = a;
   joined.insert(joined.end(), b.begin(), b.end());
   EXPECT_EQ(joined, Read(h, kCapacity / 2 - 4, 8));

   /* A vector whose entries hold fewer bytes than it says is refused and dumped. */
   capture.Clear();
   // Now the entries hold 1536 + 512 = 2048 bytes while the vector still says 4096.
   entries[1].iov_len = 512;
   iov.read = true;
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_RWv(h, &iov, NULL, NULL));
   EXPECT_NE(std::string::npos, capture.Log().find("DISKLIB-LIB   : iov not valid:\n"));

   /* Past the end: refused, never handed to the extents. */
   EXPECT_EQ(DISKLIBERR_OUTOFRANGE,
             DISKLIB_ERROR_KIND(DiskLib_Read(h, kCapacity - 4, 8, got.data(), NULL, NULL)));
   // The start plus 4 sectors wraps around to 1, which is less than the capacity. A range check
   // that just adds the two numbers would let this request through.
   EXPECT_EQ(DISKLIBERR_OUTOFRANGE,
             DISKLIB_ERROR_KIND(DiskLib_Read(h, UINT64_MAX - 2, 4, got.data(), NULL, NULL)));
   r = IOResult();
   // The last sector is 4095, so a start equal to the capacity is already past the end.
   EXPECT_EQ(DISKLIBERR_ASYNC, DiskLib_Write(h, kCapacity, 1, got.data(), RecordIO, &r));
   EXPECT_EQ(DISKLIBERR_OUTOFRANGE, DISKLIB_ERROR_KIND(r.result));

   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_SetMode(h, 3));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_SetMode(h, 4));
   uint32_t percent = 100;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetFragmentation(h, &percent));
   DiskLib_IdleFlushAll();
   DiskLib_Close(h);
}

// A plain TEST, so the fixture's SetUp does not run and the library stays uninitialised. The state
// has to be checked before the arguments: the NULL request gets DISKLIBERR_NOINIT here, but
// DISKLIBERR_INVAL once the library is up.
TEST(DiskLibApiUninitialized, EverythingAnswersNoInit)
{
   Bytes buf(512);
   IOResult r;
   DiskLibHandle h = NULL;
   EXPECT_EQ(DISKLIBERR_NOINIT, DiskLib_Open("x.rkdk", 0, NULL, &h));
   EXPECT_EQ(DISKLIBERR_ASYNC, DiskLib_Read(NULL, 0, 1, buf.data(), RecordIO, &r));
   EXPECT_EQ(DISKLIBERR_NOINIT, r.result);
   EXPECT_EQ(DISKLIBERR_NOINIT, DiskLib_Close(NULL));
   EXPECT_EQ(DISKLIBERR_NOINIT, DiskLib_Create(NULL, NULL, NULL));
   EXPECT_EQ(DISKLIBERR_NOINIT, DiskLib_Rename("a", "b", NULL));
   EXPECT_EQ(DISKLIBERR_NOINIT, DiskLib_Unlink("a", NULL));
   EXPECT_EQ(DISKLIBERR_NOINIT, DiskLib_Grow("a", NULL, 10, NULL, NULL));
}

// Puts a recording I/O manager under the disk and counts the writes and syncs that reach the file,
// to show at which call the grain tables go out.
TEST_F(DiskLibApi, SynchronousWritesLeaveDelayedTablesToTheFlush)
{
   // The manager must be registered and named in both options before the disk is made and opened,
   // or its log would not show this disk's requests.
   ASSERT_TRUE(AIOFault_Register());
   DiskLib_Options()->bufferedAioMgr = AIOFAULT_NAME;
   DiskLib_Options()->unbufferedAioMgr = AIOFAULT_NAME;
   DiskLib_Options()->gtWritePolicy = 1;
   DiskLib_Options()->rgtWritePolicy = 1;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "s.rkdk", kCapacity));
   DiskLibHandle h = Open("s.rkdk");
   ASSERT_NE(nullptr, h);
   const std::string file = Path("s.rkdk");
   // Counts the log entries of one kind for this file alone, so requests to other files do not
   // disturb the totals.
   auto count = [&file](uint32_t op) {
      size_t n = 0;
      for (size_t i = 0; i < AIOFault_LogLength(); i++) {
         n += AIOFault_LogEntry(i)->op == op && file == AIOFault_LogEntry(i)->fileName;
      }
      return n;
   };
   // Forgets the requests made by the create and the open, so the counts below start at zero.
   AIOFault_Reset();
   for (uint64_t grain = 0; grain < 4; grain++) {
      // Each write covers exactly one grain of 128 sectors, which gives one data write per call,
      // four in all.
      EXPECT_EQ(DISKLIBERR_SUCCESS, Write(h, grain * 128, Pattern(128, (uint8_t)grain)));
   }
   /* Answered inside the call: nothing waited, so no table went out and nothing was synced. */
   EXPECT_EQ(4u, count(AIOFAULT_WRITE));
   EXPECT_EQ(0u, count(AIOFAULT_SYNC));

   /* The caller's own drain is the flush the policy waits for: a sync, then both tables. */
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Drain(h));
   // The count goes on from the 4 data writes: the table and its redundant copy make it 6.
   EXPECT_EQ(6u, count(AIOFAULT_WRITE));
   EXPECT_EQ(1u, count(AIOFAULT_SYNC));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   h = Open("s.rkdk");
   ASSERT_NE(nullptr, h);
   // The data can be found after reopening only if the tables written by the drain name the four
   // grains. Each grain has its own seed, so a swapped one would show.
   for (uint64_t grain = 0; grain < 4; grain++) {
      EXPECT_EQ(Pattern(128, (uint8_t)grain), Read(h, grain * 128, 128)) << grain;
   }
   DiskLib_Close(h);
}

/* Each file renamed as its type names it; the disk reads the same afterwards. */
TEST_F(DiskLibApi, RenameTable)
{
   // Cuts the 4096 sectors into two files, which is what the file lists of the split cases expect.
   DiskLib_Options()->twoGBFlatExtentSize = 2048;
   struct Case {
      uint32_t type;
      const char *from;
      const char *to;
      std::vector<std::string> before, after;
   } cases[] = {
      {DISK_CREATETYPE_MONOLITHIC_FLAT, "m.rkdk", "n.rkdk", {"m.rkdk", "m-flat.rkdk"},
       {"n.rkdk", "n-flat.rkdk"}},
      {DISK_CREATETYPE_SPLIT_FLAT, "a.rkdk", "b.rkdk", {"a.rkdk", "a-f001.rkdk", "a-f002.rkdk"},
       {"b.rkdk", "b-f001.rkdk", "b-f002.rkdk"}},
      {DISK_CREATETYPE_SPLIT_FLAT, "c.rkdk", "sub/d.rkdk",
       {"c.rkdk", "c-f001.rkdk", "c-f002.rkdk"},
       {"sub/d.rkdk", "sub/d-f001.rkdk", "sub/d-f002.rkdk"}},
   };
   // The third case renames into this directory, so it has to exist beforehand.
   ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0700));
   for (const Case &c : cases) {
      SCOPED_TRACE(c.to);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Create(c.type, c.from, kCapacity));
      DiskLibHandle h = Open(c.from);
      // The last 8 sectors, 4088 to 4095, lie in the last extent file, so reading them later shows
      // that this file was found under its new name.
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, kCapacity - 8, Pattern(8, 0x44)));
      DiskLib_Close(h);
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Rename(Path(c.from).c_str(), Path(c.to).c_str(), NULL));
      for (const std::string &f : c.before) {
         EXPECT_FALSE(Exists(f)) << f;
      }
      for (const std::string &f : c.after) {
         EXPECT_TRUE(Exists(f)) << f;
      }
      std::string text = TextOf(ReadFileBytes(Path(c.to)));
      // Element 1 of each list is the first extent file. Its old name must be gone from the
      // descriptor.
      EXPECT_EQ(std::string::npos, text.find(c.before[1])) << text;
      // The descriptor names extents without a directory, so "sub/d-f001.rkdk" is cut to
      // "d-f001.rkdk". In a name with no slash rfind gives npos, and adding 1 wraps to 0, which
      // keeps the whole name.
      EXPECT_NE(std::string::npos, text.find("\"" + c.after[1].substr(c.after[1].rfind('/') + 1)))
         << text;
      h = Open(c.to);
      ASSERT_NE(nullptr, h);
      EXPECT_EQ(Pattern(8, 0x44), Read(h, kCapacity - 8, 8));
      DiskLib_Close(h);
   }
}

// Every refused rename here starts from the same disk, and the descriptor saved at the start is
// compared at the end, so a change left by any of them would show.
TEST_F(DiskLibApi, RenameRefusesAndChangesNothing)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_FLAT, "a.rkdk", kCapacity));
   Bytes descriptor = ReadFileBytes(Path("a.rkdk"));
   std::string from = Path("a.rkdk");

   /* A name already taken would be overwritten. */
   ASSERT_TRUE(WriteFileBytes(Path("b-flat.rkdk"), Bytes(512, 9)));
   // b.rkdk itself is free; only the name its extent would get is taken. The names of the data
   // files therefore have to be checked as well as that of the descriptor.
   EXPECT_EQ(DISKLIBERR_FILEEXISTS,
             DISKLIB_ERROR_KIND(DiskLib_Rename(from.c_str(), Path("b.rkdk").c_str(), NULL)));
   EXPECT_EQ(Bytes(512, 9), ReadFileBytes(Path("b-flat.rkdk")));
   /* No base name, or a custom disk. */
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Rename(from.c_str(), (dir + "/").c_str(), NULL));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Rename(from.c_str(), NULL, NULL));

   /* An extent that is a symbolic link is not moved through it. */
   ASSERT_EQ(0, rename(Path("a-flat.rkdk").c_str(), Path("elsewhere.bin").c_str()));
   // The real extent now lives under another name and a link stands in its place, so the disk is
   // complete but its extent is not a regular file.
   ASSERT_EQ(0, symlink(Path("elsewhere.bin").c_str(), Path("a-flat.rkdk").c_str()));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Rename(from.c_str(), Path("c.rkdk").c_str(), NULL));
   EXPECT_TRUE(Exists("a.rkdk"));
   EXPECT_FALSE(Exists("c.rkdk"));
   EXPECT_EQ(descriptor, ReadFileBytes(Path("a.rkdk")));
}

/* Renames pass until `gRenamesLeft` of them have been made; the next one fails. */
int gRenamesLeft = 0;

// Stands in for the library's rename function. It sets errno as a real failure would, and the
// caller sees EACCES as DISKLIBERR_FILENOPERMISSION.
bool
RenameFailingInTurn(const char *from, const char *to)
{
   // With 2 left, two calls pass and the third fails. The decrement happens on the failing call
   // too, so the counter is then -1 and the later renames, which move the files back, go through.
   if (gRenamesLeft-- == 0) {
      errno = EACCES;
      return false;
   }
   return File_Rename(from, to);
}

/* Whichever file's rename fails, every file and the descriptor are as they were. */
TEST_F(DiskLibApi, AFailedRenameMovesEverythingBack)
{
   // Both split types get two extents, so their cases have three files each.
   DiskLib_Options()->twoGBFlatExtentSize = 2048;
   DiskLib_Options()->twoGBSparseExtentSize = 2048;
   struct Case {
      uint32_t type;
      std::vector<std::string> files;   /* the descriptor first */
      std::vector<std::string> renamed;
   } cases[] = {
      {DISK_CREATETYPE_MONOLITHIC_FLAT, {"a.rkdk", "a-flat.rkdk"}, {"b.rkdk", "b-flat.rkdk"}},
      {DISK_CREATETYPE_SPLIT_FLAT,
       {"a.rkdk", "a-f001.rkdk", "a-f002.rkdk"},
       {"b.rkdk", "b-f001.rkdk", "b-f002.rkdk"}},
      {DISK_CREATETYPE_SPLIT_SPARSE,
       {"a.rkdk", "a-s001.rkdk", "a-s002.rkdk"},
       {"b.rkdk", "b-s001.rkdk", "b-s002.rkdk"}},
   };
   for (const Case &c : cases) {
      // There is one rename to fail for each file: positions 0 and 1 for the monolithic disk, 0 to
      // 2 for the split ones. The disk is made anew every time because each round ends by deleting
      // it.
      for (int failAt = 0; failAt < (int)c.files.size(); failAt++) {
         SCOPED_TRACE(c.files.back() + " failing rename " + std::to_string(failAt));
         ASSERT_EQ(DISKLIBERR_SUCCESS, Create(c.type, "a.rkdk", kCapacity));
         DiskLibHandle h = Open("a.rkdk");
         ASSERT_NE(nullptr, h);
         ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, kCapacity - 8, Pattern(8, 0x5a)));
         DiskLib_Close(h);
         // Holds the full contents of each file, descriptor included, for a byte comparison after
         // the failure.
         std::vector<Bytes> contents;
         for (const std::string &f : c.files) {
            contents.push_back(ReadFileBytes(Path(f)));
         }

         gRenamesLeft = failAt;
         DiskLib_SetRenameForTest(RenameFailingInTurn);
         DiskLibError err = DiskLib_Rename(Path("a.rkdk").c_str(), Path("b.rkdk").c_str(), NULL);
         // The hook applies to the whole library, so it is taken out right after the call, before
         // a failing assertion could leave the test with it still in place.
         DiskLib_SetRenameForTest(NULL);
         EXPECT_EQ(DISKLIBERR_FILENOPERMISSION, DISKLIB_ERROR_KIND(err));

         for (size_t i = 0; i < c.files.size(); i++) {
            EXPECT_EQ(contents[i], ReadFileBytes(Path(c.files[i]))) << c.files[i];
            EXPECT_FALSE(Exists(c.renamed[i])) << c.renamed[i];
         }
         h = Open("a.rkdk");
         ASSERT_NE(nullptr, h);
         EXPECT_EQ(Pattern(8, 0x5a), Read(h, kCapacity - 8, 8));
         DiskLib_Close(h);

         /* Once nothing is in the way the same rename goes through. */
         ASSERT_EQ(DISKLIBERR_SUCCESS,
                   DiskLib_Rename(Path("a.rkdk").c_str(), Path("b.rkdk").c_str(), NULL));
         // Frees the b names, which would otherwise make the next round's final rename fail
         // because its targets exist.
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(Path("b.rkdk").c_str(), NULL));
      }
   }
}

// Replaces the first extent with a link to the real file. Unlinking the disk must remove the link
// and leave the file it points to.
TEST_F(DiskLibApi, UnlinkRemovesALinkedExtentAsALink)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_SPLIT_FLAT, "a.rkdk", kCapacity));
   ASSERT_EQ(0, rename(Path("a-f001.rkdk").c_str(), Path("target.bin").c_str()));
   ASSERT_EQ(0, symlink(Path("target.bin").c_str(), Path("a-f001.rkdk").c_str()));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(Path("a.rkdk").c_str(), NULL));
   struct stat st;
   // lstat looks at the link itself. A check that followed it would ask about target.bin, which is
   // still there.
   EXPECT_NE(0, lstat(Path("a-f001.rkdk").c_str(), &st));
   EXPECT_FALSE(Exists("a.rkdk"));
   EXPECT_TRUE(Exists("target.bin"));

   /* Only files and links go; a directory in an extent's place stays. */
   ASSERT_EQ(0, mkdir(Path("d").c_str(), 0700));
   EXPECT_EQ(-1, DiskLib_UnlinkFileOrLink(Path("d").c_str()));
   EXPECT_EQ(EISDIR, errno);
   EXPECT_TRUE(File_IsDirectory(Path("d").c_str()));
}

// Called once per file. `data` is the vector the caller handed in, and each entry is stored as
// "name index/count", with the index starting at 0.
void
CollectFile(void *data, const char *name, uint32_t count, uint32_t index)
{
   auto *seen = static_cast<std::vector<std::string> *>(data);
   seen->push_back(std::string(name) + " " + std::to_string(index) + "/" + std::to_string(count));
}

TEST_F(DiskLibApi, EnumFilesListsTheExtentsInOrder)
{
   DiskLib_Options()->twoGBFlatExtentSize = 2048;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_SPLIT_FLAT, "a.rkdk", kCapacity));
   std::vector<std::string> seen;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_EnumFiles(Path("a.rkdk").c_str(), NULL, CollectFile, &seen));
   // The names arrive as full paths and in extent order, and the descriptor is not among them: the
   // count is 2 for a disk of three files.
   EXPECT_EQ((std::vector<std::string>{Path("a-f001.rkdk") + " 0/2", Path("a-f002.rkdk") + " 1/2"}),
             seen);
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_EnumFiles(Path("a.rkdk").c_str(), NULL, NULL, NULL));
}

TEST_F(DiskLibApi, CheckAndRepairEndToEnd)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_FLAT, "a.rkdk", kCapacity));
   DiskLibCheckResult *result = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Check(Path("a.rkdk").c_str(), NULL, &result));
   ASSERT_NE(nullptr, result);
   EXPECT_EQ(0, result->needsRepair);
   EXPECT_EQ(0, result->unrepairable);
   // A disk with nothing wrong has no list, but the result itself is still allocated and has to be
   // freed below.
   EXPECT_EQ(nullptr, result->checkList);
   /* Nothing found: nothing to repair, and the disk is not even opened. */
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Repair(Path("gone.rkdk").c_str(), NULL, result));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_FreeCheckResult(result));

   DiskLibCheckResult unrepairable = {};
   unrepairable.needsRepair = 1;
   unrepairable.unrepairable = 1;
   // Any pointer other than NULL will do, as the list must not be read: the repair has to stop at
   // the unrepairable mark first.
   unrepairable.checkList = reinterpret_cast<DiskLibCheckList *>(&unrepairable);
   LogCapture capture;
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Repair(Path("a.rkdk").c_str(), NULL, &unrepairable));
   EXPECT_NE(std::string::npos, capture.Log().find("Can't repair unrepairable disk"));

   EXPECT_EQ(DISKLIBERR_FILENOTFOUND,
             DISKLIB_ERROR_KIND(DiskLib_Check(Path("gone.rkdk").c_str(), NULL, &result)));
   // `result` still held the address freed above, so the failing check must have set it to NULL
   // itself.
   EXPECT_EQ(nullptr, result);
}

/* A sparse disk whose grain table points outside the file is found and mended. */
TEST_F(DiskLibApi, CheckFindsAndRepairFixesASparseDisk)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "s.rkdk", kCapacity));
   DiskLibHandle h = Open("s.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 0, Pattern(128, 1)));
   DiskLib_Close(h);
   /* Junk behind the last grain: a repair cuts it off. */
   Bytes file = ReadFileBytes(Path("s.rkdk"));
   // 100 bytes are less than a sector, so the file no longer ends on a sector boundary.
   file.resize(file.size() + 100, 0x5A);
   ASSERT_TRUE(WriteFileBytes(Path("s.rkdk"), file));

   DiskLibCheckResult *result = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Check(Path("s.rkdk").c_str(), NULL, &result));
   EXPECT_EQ(1, result->needsRepair);
   EXPECT_EQ(0, result->unrepairable);
   // The repair works from the result of the check, so that may be freed only afterwards.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Repair(Path("s.rkdk").c_str(), NULL, result));
   DiskLib_FreeCheckResult(result);
   // A fresh check reads the file again and so proves the repair, which the earlier result could
   // not; the grain read below shows that the cut did not reach real data.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Check(Path("s.rkdk").c_str(), NULL, &result));
   EXPECT_EQ(0, result->needsRepair);
   DiskLib_FreeCheckResult(result);
   h = Open("s.rkdk");
   EXPECT_EQ(Pattern(128, 1), Read(h, 0, 128));
   DiskLib_Close(h);
}

/*
 * A sparse disk whose grain table entry 5 names the grain of entry 9
 * (0x99); the redundant copy of entry 5 is 0 (a damaged entry), or with
 * `soundPairs` entry 9's grain too (two sound entries sharing one grain).
 * Entry 5 held 0x55 in a grain of its own, now named by nothing.
 */
void
CrossLinkedDisk(const std::string &file, bool soundPairs)
{
   const uint64_t grain = 128;
   const Bytes fives(grain * 512, 0x55), nines(grain * 512, 0x99);
   DiskLibHandle h = NULL;
   // The assertions in this helper end only the helper, so its callers wrap the call in
   // ASSERT_NO_FATAL_FAILURE to stop as well.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(file.c_str(), 0, NULL, &h));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, 5 * grain, grain, fives.data(), NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, 9 * grain, grain, nines.data(), NULL, NULL));
   // Closed before the file is read, so that the tables with both new entries are in it and no
   // open handle can write over the edit.
   DiskLib_Close(h);
   Bytes bytes = ReadFileBytes(file);
   SparseExtentHeader header;
   memcpy(&header, bytes.data(), sizeof header);
   // The edit needs the second copy of the tables; without this flag rgdOffset could not be relied
   // on.
   ASSERT_NE(0u, header.flags & SPARSEFLAG_USE_REDUNDANT);
   uint32_t gt = 0, rgt = 0, nine = 0;
   // The offsets in the header count sectors, hence the factor 512. The first 4 bytes of each
   // directory give the sector of its first grain table.
   memcpy(&gt, &bytes[header.gdOffset * 512], 4);
   memcpy(&rgt, &bytes[header.rgdOffset * 512], 4);
   // Table entries are 4 bytes wide, so entry 9 is at byte 36 of the table and entry 5 at byte 20.
   memcpy(&nine, &bytes[gt * 512 + 9 * 4], 4);
   uint32_t copy5 = soundPairs ? nine : 0;
   memcpy(&bytes[gt * 512 + 5 * 4], &nine, 4);
   memcpy(&bytes[rgt * 512 + 5 * 4], &copy5, 4);
   ASSERT_TRUE(WriteFileBytes(file, bytes));
}

/*
 * A damaged entry whose redundant copy is 0 names the grain of a later,
 * sound entry.  The repair takes the grain from the damaged entry: the
 * sound entry keeps its data, writing through the other no longer
 * changes it, and the disk then checks sound.
 */
TEST_F(DiskLibApi, RepairGivesASharedGrainToTheSoundEntryAlone)
{
   const uint64_t grain = 128;
   const Bytes fives(grain * 512, 0x55), nines(grain * 512, 0x99);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "x.rkdk", kCapacity));
   ASSERT_NO_FATAL_FAILURE(CrossLinkedDisk(Path("x.rkdk"), false));

   // The result of the first check drives the repair, and a second check must then find nothing,
   // before any data is looked at.
   DiskLibCheckResult *result = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Check(Path("x.rkdk").c_str(), NULL, &result));
   EXPECT_EQ(1, result->needsRepair);
   EXPECT_EQ(0, result->unrepairable);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Repair(Path("x.rkdk").c_str(), NULL, result));
   DiskLib_FreeCheckResult(result);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Check(Path("x.rkdk").c_str(), NULL, &result));
   EXPECT_EQ(0, result->needsRepair);
   EXPECT_EQ(nullptr, result->checkList);
   DiskLib_FreeCheckResult(result);

   DiskLibHandle h = Open("x.rkdk");
   ASSERT_NE(nullptr, h);
   EXPECT_EQ(nines, Read(h, 9 * grain, grain));
   /* The damaged entry's own grain is not known: it reads as never written. */
   EXPECT_EQ(Bytes(grain * 512, 0), Read(h, 5 * grain, grain));
   // The write gives entry 5 a grain of its own. Had the two still shared one, the next read of
   // entry 9 would return 0x55 instead of 0x99.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 5 * grain, fives));
   EXPECT_EQ(nines, Read(h, 9 * grain, grain)) << "the two entries share no grain";
   EXPECT_EQ(fives, Read(h, 5 * grain, grain));
   DiskLib_Close(h);
   // Checked once more because the write allocated a grain; the tables must still be in order
   // afterwards.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Check(Path("x.rkdk").c_str(), NULL, &result));
   EXPECT_EQ(0, result->needsRepair);
   DiskLib_FreeCheckResult(result);
}

/*
 * Two sound entries sharing a grain: no rule tells which owns it, so the
 * disk is unrepairable and opens only for reading; a copy of it gives each
 * entry a grain of its own.
 */
TEST_F(DiskLibApi, TwoSoundEntriesSharingAGrainLeaveTheDiskToCopy)
{
   const uint64_t grain = 128;
   const Bytes fives(grain * 512, 0x55), nines(grain * 512, 0x99);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "x.rkdk", kCapacity));
   ASSERT_NO_FATAL_FAILURE(CrossLinkedDisk(Path("x.rkdk"), true));
   // Taken after the damage was made, to show later that neither the refused repair nor the
   // refused open changed the file.
   const Bytes shared = ReadFileBytes(Path("x.rkdk"));

   DiskLibCheckResult *result = NULL;
   {
      LogCapture capture;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Check(Path("x.rkdk").c_str(), NULL, &result));
      EXPECT_NE(std::string::npos, capture.Log().find("is shared by 2 sound entries"));
   }
   EXPECT_EQ(1, result->needsRepair);
   EXPECT_EQ(1, result->unrepairable);
   // An unrepairable result is turned down even though needsRepair is set as well.
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Repair(Path("x.rkdk").c_str(), NULL, result));
   DiskLib_FreeCheckResult(result);
   DiskLibHandle h = NULL;
   EXPECT_EQ(DISKLIBERR_NEEDSREPAIR,
             DISKLIB_ERROR_KIND(DiskLib_Open(Path("x.rkdk").c_str(), 0, NULL, &h)));
   EXPECT_EQ(shared, ReadFileBytes(Path("x.rkdk"))) << "nothing was written";

   DiskLibHandle source = Open("x.rkdk", DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(nullptr, source);
   const std::string copyFile = Path("y.rkdk");
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.fileName = copyFile.c_str();
   params.grainSize = grain;
   params.capacity = kCapacity;
   // The copy is made through the read-only handle, grain by logical grain. Entry 5 therefore
   // brings along the shared 0x99 data, which the read below expects; its former 0x55 data is not
   // recovered.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Clone(source, &params, NULL, NULL));
   DiskLib_Close(source);
   h = Open("y.rkdk");
   ASSERT_NE(nullptr, h);
   EXPECT_EQ(nines, Read(h, 5 * grain, grain));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 5 * grain, fives));
   EXPECT_EQ(nines, Read(h, 9 * grain, grain)) << "the copy gives each entry its own grain";
   DiskLib_Close(h);
}

/* The trace shows the data of a plain disk and never that of an encrypted one. */
TEST_F(DiskLibApi, TracingLeavesEncryptedDataOut)
{
   // CreateEncrypted hands this over with the key ring in it. The ring is needed to open the
   // encrypted disk, so it is destroyed only after the loop.
   DiskLibEncryptionInfo *enc = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             CreateEncrypted(DISK_CREATETYPE_MONOLITHIC_FLAT, "secret.rkdk", kCapacity, &enc));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_FLAT, "plain.rkdk", kCapacity));

   Bytes data(512, 0);
   const char text[] = "alice's plaintext";
   // Copied without its terminating NUL; the rest of the sector stays zero.
   std::copy(text, text + sizeof text - 1, data.begin());
   DiskLib_Options()->traceLevel = 5;
   for (const char *name : {"plain.rkdk", "secret.rkdk"}) {
      SCOPED_TRACE(name);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(Path(name).c_str(), 0, enc->userRing, &h));
      LogCapture capture;
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 0, data));
      EXPECT_EQ(data, Read(h, 0, 1));
      bool plain = strcmp(name, "plain.rkdk") == 0;
      // The request line appears for both disks, so the missing text of the encrypted one cannot
      // be explained by tracing being off.
      EXPECT_NE(std::string::npos, capture.Log().find("TRACE: write s: 0"));
      EXPECT_EQ(plain, capture.Log().find("alice's") != std::string::npos);
      // A checksum of the data is treated like the data itself and is left out for the encrypted
      // disk.
      EXPECT_EQ(plain, capture.Log().find("CHECKSUM") != std::string::npos);
      DiskLib_Close(h);
   }
   DiskLibEncryptionInfo_Destroy(enc);
}

/* A partitioned-device disk opens only while its device still has the partitions it maps. */
TEST_F(DiskLibApi, PartitionedDeviceFollowsItsDevice)
{
   if (!sfdisk::Available()) {
      GTEST_SKIP() << "sfdisk is not installed (scripts/install-deps installs it)";
   }
   std::string device = Path("device.img");
   // The 4 MiB image holds two partitions of 2048 sectors, at 2048 to 4095 and 4096 to 6143. The
   // second is made accessible below and the first stays hidden.
   ASSERT_TRUE(sfdisk::Make(device, 4 << 20, "start=2048, size=2048, type=83\n"
                                             "start=4096, size=2048, type=7\n"));
   Device_SetOps(&kDeviceFiles);
   DevicePartitionList *list = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DeviceGetPartitionList(device.c_str(), &list));
   list->partitions[1].accessible = true;
   std::string file = Path("p.rkdk");
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_PARTITIONED_DEVICE;
   params.adapterType = DISK_ADAPTER_LSILOGIC;
   params.fileName = file.c_str();
   params.partitions = list;
   LogCapture createLog;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&params, NULL, NULL)) << createLog.Log();
   DevicePartitionList_Free(list);

   DiskLibHandle h = Open("p.rkdk");
   ASSERT_NE(nullptr, h);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   // The list given to the create has been freed by now, so this one comes from the opened disk.
   ASSERT_NE(nullptr, info->partitions);
   ASSERT_EQ(2, info->partitions->numPartitions);
   EXPECT_FALSE(info->partitions->partitions[0].accessible);
   EXPECT_TRUE(info->partitions->partitions[1].accessible);
   EXPECT_STREQ(device.c_str(), info->deviceName);
   DiskLib_FreeInfo(info);
   /* The disk's own table hides the partition it does not map. */
   Bytes mbr = Read(h, 0, 1);
   // The partition table starts at byte 446 of sector 0, with 16 bytes per entry and the type at
   // byte 4 of each. The hidden first entry shows 0x2D in place of its 0x83, and the mapped second
   // one keeps 0x07.
   EXPECT_EQ(0x2D, mbr[446 + 4]);
   EXPECT_EQ(0x07, mbr[446 + 16 + 4]);
   DevicePartitionList *onDisk = NULL;
   // Reads the table through the disk handle, so it shows what a user of the disk sees and not
   // what the device holds.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DeviceGetDiskPartitionList(h, &onDisk));
   EXPECT_EQ(2, onDisk->numPartitions);
   EXPECT_STREQ("Tamric Hidden", onDisk->partitions[0].typeName);
   DevicePartitionList_Free(onDisk);
   DiskLib_Close(h);

   /* The device's partitions change: the disk no longer opens for I/O. */
   ASSERT_TRUE(sfdisk::Patch(device, sfdisk::EntryOffset(0, 1, 12), sfdisk::LE32(1024)));
   // Byte 12 of an entry begins its sector count, so the second partition has just shrunk from
   // 2048 to 1024 sectors on the device, while the disk still describes the old size.
   LogCapture capture;
   DiskLibHandle bad = NULL;
   EXPECT_EQ(DISKLIBERR_PARTMISMATCH,
             DISKLIB_ERROR_KIND(DiskLib_Open(file.c_str(), 0, NULL, &bad)));
   EXPECT_EQ(nullptr, bad);
   EXPECT_NE(std::string::npos, capture.Log().find("DISKLIB-LIB   : Sanity check failed!\n"));
   /* Its description can still be read. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(file.c_str(), DISKLIB_OPEN_INFO_ONLY, NULL, &bad));
   // The open for information only succeeded despite the mismatch, so the comparison with the
   // device must not stand in its way.
   DiskLib_Close(bad);
}

}  // namespace
