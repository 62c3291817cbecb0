/*
 * diskLibChildTest.cpp --
 *
 *    Child disks made on top of open disks, and opened children stacked
 *    onto their opened parents; the shared-storage hooks that open, close,
 *    attach and combine run.
 */

#include <sys/stat.h>

#include <algorithm>

#include "diskLibApiTest.h"
#include "diskLibMaintain.h"
#include "diskLibNetwork.h"

namespace {

// In sectors of 512 bytes, so every base disk here shows 2 MiB.
const uint64_t kCapacity = 4096;

// Each test starts with a closed "base.rkdk" whose sectors 0-255 hold Pattern(…, 0x10) and whose
// other sectors were never written. Reads through a child are compared with that pattern, so
// changing the range or the seed here means changing the expectations in the tests below.
class ChildCreate : public DiskLibApi {
protected:
   void SetUp() override
   {
      DiskLibApi::SetUp();
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "base.rkdk", kCapacity));
      DiskLibHandle h = Open("base.rkdk");
      ASSERT_NE(nullptr, h);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 0, Pattern(256, 0x10)));
      // Closed again so that each test can open the base with the flags it needs: read only,
      // writable, or as part of a chain.
      DiskLib_Close(h);
   }

   // The path is a full one, while Open and Exists take a name inside the test's directory. Only
   // type and name are filled in; everything else stays zero, and the new disk still ends up with
   // its parent's capacity, as ChildOfEachType checks.
   DiskLibError MakeChild(DiskLibHandle parent, const std::string &path, uint32_t type)
   {
      DiskLibCreateParam params = {};
      params.createType = type;
      // Borrowed from the caller's string, which outlives the call.
      params.fileName = path.c_str();
      return DiskLib_CreateChild(parent, &params);
   }

   /* The descriptor text of a disk whose descriptor is a file of its own or embedded. */
   std::string DescriptorText(const std::string &path)
   {
      // The whole file becomes the string. An embedded descriptor is surrounded by binary data,
      // and std::string keeps its zero bytes, so find still reaches the text behind them.
      Bytes b = ReadFileBytes(path);
      return std::string(b.begin(), b.end());
   }
};

TEST_F(ChildCreate, RefusedRequests)
{
   // Making a child only reads the parent, so a read-only handle is enough.
   DiskLibHandle parent = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(nullptr, parent);
   struct Case {
      const char *what;
      uint32_t type;
      const char *logged;
   } cases[] = {
      {"flat children make no sense", DISK_CREATETYPE_MONOLITHIC_FLAT,
       "Child type makes no sense (3)"},
      {"out of the table", 14, "Child type makes no sense (14)"},
      {"a legacy child wants a legacy parent", DISK_CREATETYPE_LEGACY_SPARSE,
       "Invalid child type (2)"},
   };
   for (const Case &c : cases) {
      // A fresh capture for each case keeps a message logged by the case before from satisfying
      // this one's search.
      LogCapture log;
      EXPECT_EQ(DISKLIBERR_INVAL, MakeChild(parent, Path("c.rkdk"), c.type)) << c.what;
      EXPECT_NE(std::string::npos, log.Log().find(c.logged)) << c.what << "\n" << log.Log();
      // The refusal has to come before any file is made, or a failed request would leave a stray
      // child behind.
      EXPECT_FALSE(Exists("c.rkdk")) << c.what;
   }
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_CreateChild(parent, NULL));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_CreateChild(parent, &params)) << "no file name";
   DiskLib_Close(parent);
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_CreateChild(parent, &params)) << "closed handle";
}

TEST_F(ChildCreate, ChildOfEachTypeShowsItsParentAndKeepsItsOwnWrites)
{
   for (uint32_t type : {DISK_CREATETYPE_MONOLITHIC_SPARSE, DISK_CREATETYPE_SPLIT_SPARSE}) {
      SCOPED_TRACE(type);
      // The type's number is part of the name, so the second round does not run into the first
      // round's files.
      std::string name = "child" + std::to_string(type) + ".rkdk";
      DiskLibHandle parent = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
      ASSERT_NE(nullptr, parent);
      // Taken while the parent is open, to be compared twice: a new child starts with this
      // identifier, and the base must still have it after the child was written.
      uint32_t parentCID = DiskLib_GetCID(parent);
      ASSERT_EQ(DISKLIBERR_SUCCESS, MakeChild(parent, Path(name), type));
      DiskLib_Close(parent);

      /* Named by its base name beside its parent; born unchanged. */
      EXPECT_NE(std::string::npos,
                DescriptorText(Path(name)).find("parentFileNameHint=\"base.rkdk\""));
      DiskLibHandle child = Open(name, DISKLIB_OPEN_CHAIN);
      ASSERT_NE(nullptr, child);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(child, &info));
      // The child and the base: DISKLIB_OPEN_CHAIN follows the hint in the child's descriptor and
      // opens the parent as well.
      EXPECT_EQ(2u, info->numLinks);
      EXPECT_EQ(kCapacity, info->capacity);
      EXPECT_EQ(parentCID, info->CID);
      EXPECT_TRUE(info->unchanged);
      EXPECT_EQ(0xFFFFFFFFu, info->parentCID) << "the chain is complete";
      DiskLib_FreeInfo(info);
      /* Geometry and adapter come from the parent's database. */
      EXPECT_EQ("buslogic", DBGet(child, "adapterType"));

      // Nothing has been written to the child yet, so all 256 sectors have to come from the base.
      EXPECT_EQ(Pattern(256, 0x10), Read(child, 0, 256));
      // Sectors 64-71 lie inside the range the base holds. Were the write to land in the wrong
      // link, the comparison of the base below would show it.
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(child, 64, Pattern(8, 0x77)));
      DiskLib_Close(child);

      DiskLibHandle base = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
      EXPECT_EQ(Pattern(256, 0x10), Read(base, 0, 256)) << "the parent never changes";
      // A write gives a disk a new identifier, so an equal one is a second sign that no write
      // reached the base.
      EXPECT_EQ(parentCID, DiskLib_GetCID(base));
      DiskLib_Close(base);
   }
}

TEST_F(ChildCreate, ChildInAnotherDirectoryNamesItsParentByFullPath)
{
   // A bare "base.rkdk" in the hint would mean a file inside "sub", where there is none; that is
   // why this child needs the full path.
   ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0700));
   DiskLibHandle parent = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             MakeChild(parent, Path("sub/c.rkdk"), DISK_CREATETYPE_MONOLITHIC_SPARSE));
   DiskLib_Close(parent);
   EXPECT_NE(std::string::npos, DescriptorText(Path("sub/c.rkdk"))
                                   .find("parentFileNameHint=\"" + Path("base.rkdk") + "\""));
   // Checking the text alone would not show that the hint works; opening the chain makes the
   // library follow it.
   DiskLibHandle child = Open("sub/c.rkdk", DISKLIB_OPEN_CHAIN);
   ASSERT_NE(nullptr, child);
   EXPECT_EQ(Pattern(256, 0x10), Read(child, 0, 256));
   DiskLib_Close(child);
}

TEST_F(ChildCreate, AttachStacksTheChildOntoItsWritableParent)
{
   DiskLibHandle parent = Open("base.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, MakeChild(parent, Path("c.rkdk"), DISK_CREATETYPE_MONOLITHIC_SPARSE));
   // Opened without DISKLIB_OPEN_CHAIN, so the handle holds the child alone until the attach
   // supplies its parent.
   DiskLibHandle child = Open("c.rkdk");
   ASSERT_NE(nullptr, child);
   // The parent goes first, the child second. On success the child's handle stands for both links,
   // and the parent's must not be used or closed any more.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Attach(parent, child));
   EXPECT_FALSE(DiskLib_IsValidHandle(parent)) << "the parent's handle ends";
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(child, &info));
   EXPECT_EQ(2u, info->numLinks);
   EXPECT_EQ(0xFFFFFFFFu, info->parentCID);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(Pattern(256, 0x10), Read(child, 0, 256));
   // Sectors 0-7 now exist in both links. The read that follows must find the child's, and the
   // base opened at the end must still show its own 0x10.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(child, 0, Pattern(8, 0x55)));
   EXPECT_EQ(Pattern(8, 0x55), Read(child, 0, 8));
   // One close lets go of both links, which is what allows the base to be opened by itself right
   // after.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(child));

   DiskLibHandle base = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
   EXPECT_EQ(Pattern(8, 0x10), Read(base, 0, 8));
   DiskLib_Close(base);
}

TEST_F(ChildCreate, FailedAttachLeavesBothHandlesUsable)
{
   // Set before either disk is opened, so that both handles start out with a data cache and the
   // checks at the end can tell whether a failed attach gave it back.
   DiskLib_Options()->dataCacheMaxSize = 1024;
   DiskLibHandle parent = Open("base.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, MakeChild(parent, Path("c.rkdk"), DISK_CREATETYPE_MONOLITHIC_SPARSE));
   /* A write gives the parent a new identifier: the child no longer fits it. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(parent, 300, Pattern(1, 0x31)));
   DiskLibHandle child = Open("c.rkdk");
   ASSERT_NE(nullptr, child);
   struct Case {
      const char *what;
      DiskLibHandle p, c;
      uint32_t kind;
   } cases[] = {
      {"identifiers differ", parent, child, DISKLIBERR_CID_MISMATCH},
      {"one handle twice", child, child, DISKLIBERR_INVAL},
      {"an unknown handle", parent, reinterpret_cast<DiskLibHandle>(&cases), DISKLIBERR_INVAL},
   };
   for (const Case &c : cases) {
      LogCapture log;
      // An error carries more than its kind, so only the kinds are compared.
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(DiskLib_Attach(c.p, c.c))) << c.what;
      EXPECT_NE(std::string::npos, log.Log().find("Failed to attach")) << c.what;
   }
   // A valid handle is not enough: each disk must still take a write at sectors 8-11 and read it
   // back on its own.
   for (DiskLibHandle h : {parent, child}) {
      ASSERT_TRUE(DiskLib_IsValidHandle(h));
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 8, Pattern(4, 0x42)));
      EXPECT_EQ(Pattern(4, 0x42), Read(h, 8, 4));
   }
   EXPECT_NE(nullptr, parent->dataCache) << "the cache comes back";
   EXPECT_NE(nullptr, child->dataCache);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(child));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(parent));
}

TEST_F(ChildCreate, EncryptedChildOpensTheWholeChainWithItsRing)
{
   DiskLibEncryptionInfo *enc = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             CreateEncrypted(DISK_CREATETYPE_MONOLITHIC_SPARSE, "secret.rkdk", kCapacity, &enc));
   std::string secret = Path("secret.rkdk");
   DiskLibHandle parent = NULL;
   // Opened through the library call itself, because the key ring has to be handed over.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(secret.c_str(), 0, enc->userRing, &parent));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(parent, 0, Pattern(8, 0x91)));
   // Kept only to be compared with the cipher of the chain opened later; the test never looks
   // inside it.
   const CryptoCipher *cipher = DiskLib_GetDataCipher(parent);
   ASSERT_NE(nullptr, cipher);

   /* Without a usable ring nothing is made. */
   DiskLibEncryptionInfo *noRing = DiskLibEncryptionInfo_Create(true);
   std::string child = Path("c.rkdk");
   DiskLibCreateParam childParams = {};
   childParams.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   childParams.fileName = child.c_str();
   childParams.encryption = noRing;
   EXPECT_EQ(DISKLIBERR_NOKEY, DiskLib_CreateChild(parent, &childParams));
   // As with the refused types, the missing key must be noticed before the child's file is made.
   EXPECT_FALSE(Exists("c.rkdk"));
   DiskLibEncryptionInfo_Destroy(noRing);

   childParams.encryption = enc;
   enc->cipher = NULL;   /* the parent's is taken */
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_CreateChild(parent, &childParams));
   DiskLib_Close(parent);

   DiskLibHandle h = NULL;
   // One ring has to unlock both links, since the caller hands over no second one for the parent.
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             DiskLib_Open(child.c_str(), DISKLIB_OPEN_CHAIN, enc->userRing, &h));
   EXPECT_EQ(cipher, DiskLib_GetDataCipher(h));
   // Sectors 0-7 exist only in the encrypted parent, so this read passes through the child and is
   // decrypted below it. The write at 8 then tests the child's own encryption.
   EXPECT_EQ(Pattern(8, 0x91), Read(h, 0, 8));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 8, Pattern(8, 0x92)));
   EXPECT_EQ(Pattern(8, 0x92), Read(h, 8, 8));
   DiskLib_Close(h);
   // Read after the close, when the child's data is in its file. The first 64 bytes of the plain
   // pattern are searched for in the whole file, and std::search answers file.end() when they are
   // nowhere.
   Bytes file = ReadFileBytes(child);
   Bytes written = Pattern(8, 0x92);
   EXPECT_TRUE(std::search(file.begin(), file.end(), written.begin(), written.begin() + 64) ==
               file.end())
      << "the child's data is encrypted";
   DiskLibEncryptionInfo_Destroy(enc);
}

/* Shared-storage hooks that record what they were asked and answer as told. */
struct SanRecord {
   // The order of the entries matters to the tests, which compare the whole list. The members are
   // static because the hooks are plain functions with no data argument of their own.
   static std::vector<std::pair<std::string, DiskLibHandle>> events;
   static DiskLibError openAnswer, closeAnswer;
   static uint32_t combineFirst, combineCount;

   static DiskLibError Open(DiskLibHandle h)
   {
      // Recorded before answering, so a hook told to fail still leaves its entry.
      events.emplace_back("open", h);
      return openAnswer;
   }
   static DiskLibError Close(DiskLibHandle h)
   {
      events.emplace_back("close", h);
      return closeAnswer;
   }
   static DiskLibError Combine(DiskChain *, uint32_t first, uint32_t count)
   {
      // This hook is given a chain and no handle, hence the null in its entry.
      events.emplace_back("combine", nullptr);
      combineFirst = first;
      combineCount = count;
      // A fixed answer whose kind and detail the combine test expects to get back unchanged from
      // DiskLib_Combine.
      return DiskLib_MakeError(DISKLIBERR_NOSPACE, 7);
   }
};

std::vector<std::pair<std::string, DiskLibHandle>> SanRecord::events;
DiskLibError SanRecord::openAnswer, SanRecord::closeAnswer;
uint32_t SanRecord::combineFirst, SanRecord::combineCount;

const DiskLibSanHooks kSanRecord = {SanRecord::Open, SanRecord::Close, SanRecord::Combine};

class SanHooks : public ChildCreate {
protected:
   void SetUp() override
   {
      ChildCreate::SetUp();
      // The records are static and outlive a test, so each one clears them and resets both
      // answers.
      SanRecord::events.clear();
      SanRecord::openAnswer = SanRecord::closeAnswer = DISKLIBERR_SUCCESS;
      // Installed after the base disk has been made, so the opens and closes of that setup leave
      // no events.
      DiskLib_SanSetHooks(&kSanRecord);
   }
   void TearDown() override
   {
      // Taken out first, so that the rest of the teardown, and any test that follows, runs without
      // the recorder.
      DiskLib_SanSetHooks(nullptr);
      ChildCreate::TearDown();
   }
   using Events = std::vector<std::pair<std::string, DiskLibHandle>>;
};

TEST_F(SanHooks, OpenAndCloseRunTheirHooks)
{
   DiskLibHandle h = Open("base.rkdk");
   ASSERT_NE(nullptr, h);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   EXPECT_EQ((Events{{"open", h}, {"close", h}}), SanRecord::events);

   /* A look at the headers alone opens no hierarchy. */
   SanRecord::events.clear();
   h = Open("base.rkdk", DISKLIB_OPEN_INFO_ONLY);
   ASSERT_NE(nullptr, h);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   // The close hook runs even though no open hook did, so a hook must cope with a close that had
   // no open before it.
   EXPECT_EQ((Events{{"close", h}}), SanRecord::events);

   /* A hierarchy that does not open fails the open and gives the handle back. */
   SanRecord::events.clear();
   SanRecord::openAnswer = DiskLib_MakeError(DISKLIBERR_BLKLST, 22);
   LogCapture log;
   h = NULL;
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_BLKLST, 22),
             DiskLib_Open(Path("base.rkdk").c_str(), 0, NULL, &h));
   EXPECT_EQ(nullptr, h);
   // The failed open comes first, then a close for the same attempt: the library undoes the open
   // through the ordinary close path. The recorded handle must be invalid afterwards.
   ASSERT_EQ(2u, SanRecord::events.size());
   EXPECT_EQ("close", SanRecord::events[1].first);
   EXPECT_FALSE(DiskLib_IsValidHandle(SanRecord::events[1].second));
   EXPECT_NE(std::string::npos, log.Log().find("DISKLIB-LIB   : Opening COW hierarchy failed!\n"));

   /* What a closing hierarchy answers never keeps a disk open. */
   SanRecord::openAnswer = DISKLIBERR_SUCCESS;
   SanRecord::closeAnswer = DiskLib_MakeError(DISKLIBERR_BLKLST, 19);
   h = Open("base.rkdk");
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   EXPECT_FALSE(DiskLib_IsValidHandle(h));
}

TEST_F(SanHooks, AttachClosesBothHierarchiesAndReopensTheChild)
{
   DiskLibHandle parent = Open("base.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, MakeChild(parent, Path("c.rkdk"), DISK_CREATETYPE_MONOLITHIC_SPARSE));
   DiskLibHandle child = Open("c.rkdk");
   ASSERT_NE(nullptr, child);

   /* A hierarchy that will not close stops the attach before anything changes hands. */
   SanRecord::closeAnswer = DiskLib_MakeError(DISKLIBERR_BLKLST, 19);
   // Drops the entries left by opening the two disks, so the list below holds only what the attach
   // did.
   SanRecord::events.clear();
   LogCapture log;
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_BLKLST, 19), DiskLib_Attach(parent, child));
   EXPECT_NE(std::string::npos, log.Log().find("failed to close child disk hierarchy"));
   // The child's hierarchy is closed first. As that fails, the parent's is never asked, and the
   // parent still reads as before.
   EXPECT_EQ((Events{{"close", child}}), SanRecord::events);
   EXPECT_TRUE(DiskLib_IsValidHandle(parent));
   EXPECT_EQ(Pattern(8, 0x10), Read(parent, 0, 8));

   SanRecord::closeAnswer = DISKLIBERR_SUCCESS;
   SanRecord::events.clear();
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Attach(parent, child));
   // Both hierarchies are closed before the links are joined, then one is opened for the joined
   // chain under the child's handle. That the same two handles attach now also shows the earlier
   // failure left them whole.
   EXPECT_EQ((Events{{"close", child}, {"close", parent}, {"open", child}}), SanRecord::events);
   EXPECT_EQ(Pattern(8, 0x10), Read(child, 0, 8));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(child));

   /* A hierarchy that does not reopen is reported; the joined chain is the child's all the same. */
   parent = Open("base.rkdk");
   child = Open("c.rkdk");
   ASSERT_NE(nullptr, child);
   // Set after both disks are open, so that only the reopening inside the attach meets it.
   SanRecord::openAnswer = DiskLib_MakeError(DISKLIBERR_BLKLST, 22);
   log.Clear();
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_BLKLST, 22), DiskLib_Attach(parent, child));
   EXPECT_NE(std::string::npos, log.Log().find("Failed to reopen child disk hierarchy"));
   // Unlike a mismatch or a failed close, this error comes after the join. The caller has lost the
   // parent's handle despite the failure and closes only the child's.
   EXPECT_FALSE(DiskLib_IsValidHandle(parent));
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(child, &info));
   EXPECT_EQ(2u, info->numLinks);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(child));
}

TEST_F(SanHooks, CombiningSharedStorageLinksIsTheServersWork)
{
   DiskLibHandle parent = Open("base.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, MakeChild(parent, Path("c.rkdk"), DISK_CREATETYPE_SPLIT_SPARSE));
   // The chain opened below opens the base by itself, so this handle is given up first.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(parent));
   /* The child as a shared-storage file system keeps it. */
   std::string text = DescriptorText(Path("c.rkdk"));
   size_t at = text.find("createType=\"twoGbMaxExtentSparse\"");
   ASSERT_NE(std::string::npos, at);
   // The split type keeps its descriptor in a text file of its own, so the new name may be 9
   // characters shorter without moving any disk data.
   text.replace(at, strlen("createType=\"twoGbMaxExtentSparse\""), "createType=\"sanfsSparse\"");
   ASSERT_TRUE(WriteFileBytes(Path("c.rkdk"), Bytes(text.begin(), text.end())));
   DiskLibHandle child = Open("c.rkdk", DISKLIB_OPEN_CHAIN);
   ASSERT_NE(nullptr, child);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(child, 0, Pattern(8, 0x66)));
   // Taken after the child's write and before the combine, so any difference later could only come
   // from the combine.
   const Bytes base = ReadFileBytes(Path("base.rkdk"));

   SanRecord::events.clear();
   bool called = false;
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_NOSPACE, 7),
             DiskLib_Combine(child, 0, 2, NULL, NULL,
                             [](void *data, DiskLibError) { *static_cast<bool *>(data) = true; },
                             &called));
   // The error is returned directly, so the completion callback must not report it a second time.
   EXPECT_FALSE(called);
   EXPECT_EQ((Events{{"combine", nullptr}}), SanRecord::events);
   // The range arrives as the caller gave it: first link 0, two links.
   EXPECT_EQ(0u, SanRecord::combineFirst);
   EXPECT_EQ(2u, SanRecord::combineCount);
   EXPECT_TRUE(ReadFileBytes(Path("base.rkdk")) == base) << "nothing was copied here";
   EXPECT_EQ(Pattern(8, 0x66), Read(child, 0, 8));

   /* This host has no server to do it. */
   DiskLib_SanSetHooks(nullptr);
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED,
             DISKLIB_ERROR_KIND(DiskLib_Combine(child, 0, 2, NULL, NULL, NULL, NULL)));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(child));
}

}  // namespace
