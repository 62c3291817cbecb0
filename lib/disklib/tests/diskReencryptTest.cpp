/*
 * diskReencryptTest.cpp --
 *
 *    Re-encrypting disks: the copy's type and data for each layout, a
 *    child copied alone (zero grains that hide the parent included), the
 *    leftovers of earlier attempts, the space check, abort, the disk
 *    database copy, and commits interrupted at every step, by a failing
 *    rename or delete, a failing data write or the death of the process.
 */

#include <errno.h>
#include <stdio.h>

#include "aiomgrFault.h"
#include "childProcess.h"
#include "diskLibApiTest.h"
#include "diskLibEncrypt.h"
#include "diskLibMaintain.h"
#include "diskLibReencrypt.h"
#include "keySafe.h"

namespace {

KeySafeUserRing *
NewRing()
{
   const CryptoCipher *aes = NULL;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &aes));
   CryptoKey *key = NULL;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Generate(aes, &key));
   KeySafeUserRing *ring = NULL;
   EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
   EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddLocator(ring, key));
   CryptoKey_Free(key);
   return ring;
}

/* An encryption record for `ring` (copied), or NULL for plain. */
DiskLibEncryptionInfo *
EncryptionFor(KeySafeUserRing *ring)
{
   if (ring == NULL) {
      return NULL;
   }
   DiskLibEncryptionInfo *info = DiskLibEncryptionInfo_Create(true);
   KeySafeUserRing *copy = NULL;
   EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Clone(ring, &copy));
   DiskLibEncryptionInfo_SetUserRing(info, copy);
   return info;
}

/* The fault seam: fails (or ends the process at) the n-th rename or delete. */
int gFileOp = 0;
int gFailAt = 0;
bool gDie = false;

bool
Hit()
{
   if (++gFileOp != gFailAt) {
      return false;
   }
   if (gDie) {
      _exit(7);
   }
   errno = EIO;
   return true;
}

int
SeamRename(const char *from, const char *to)
{
   return Hit() ? -1 : rename(from, to);
}

int
SeamUnlink(const char *path)
{
   return Hit() ? -1 : DiskLib_UnlinkFileOrLink(path);
}

int
SeamReplace(const char *path, const void *data, size_t size)
{
   return Hit() || File_ReplaceContents(path, data, size, 0600) != FILE_REPLACE_OK ? -1 : 0;
}

const DiskLibReencryptFileOps kSeam = {SeamRename, SeamUnlink, SeamReplace};

class DiskReencrypt : public DiskLibApi {
protected:
   void SetUp() override
   {
      DiskLibApi::SetUp();
      ASSERT_TRUE(AIOFault_Register());
      DiskLib_Options()->bufferedAioMgr = AIOFAULT_NAME;
      DiskLib_Options()->unbufferedAioMgr = AIOFAULT_NAME;
      oldRing = NewRing();
      newRing = NewRing();
   }
   void TearDown() override
   {
      DiskLib_ReencryptSetFileOps(NULL);
      gFileOp = gFailAt = 0;
      gDie = false;
      KeySafeUserRing_Destroy(oldRing);
      KeySafeUserRing_Destroy(newRing);
      DiskLibApi::TearDown();
   }

   /* A disk of `type` under `ring` (NULL: plain) holding `data` at sector 0. */
   void MakeDisk(uint32_t type, const std::string &name, KeySafeUserRing *ring,
                 const Bytes &data, uint64_t capacity = 4096)
   {
      std::string file = Path(name);
      DiskLibCreateParam params = {};
      params.createType = type;
      params.adapterType = DISK_ADAPTER_LSILOGIC;
      params.fileName = file.c_str();
      params.capacity = capacity;
      params.encryption = EncryptionFor(ring);
      if (type == DISK_CREATETYPE_MONOLITHIC_SPARSE || type == DISK_CREATETYPE_SPLIT_SPARSE) {
         params.grainSize = 128;
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&params, NULL, NULL)) << name;
      DiskLibEncryptionInfo_Destroy(params.encryption);
      if (!data.empty()) {
         WriteAt(name, ring, 0, data);
      }
   }

   void WriteAt(const std::string &name, KeySafeUserRing *ring, uint64_t sector,
                const Bytes &data, uint32_t flags = 0)
   {
      DiskLibHandle h = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(Path(name).c_str(), flags, ring, &h));
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, sector, data));
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }

   /* A child disk of `type` on top of `parent` (both in the scratch directory). */
   void MakeChild(const std::string &child, const std::string &parent, uint32_t type,
                  KeySafeUserRing *ring)
   {
      DiskLibHandle p = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(Path(parent).c_str(),
                                                 DISKLIB_OPEN_READ_ONLY, ring, &p));
      std::string file = Path(child);
      DiskLibCreateParam params = {};
      params.createType = type;
      params.fileName = file.c_str();
      params.grainSize = 128;
      params.encryption = EncryptionFor(ring);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_CreateChild(p, &params));
      DiskLibEncryptionInfo_Destroy(params.encryption);
      DiskLib_Close(p);
   }

   /* The first `sectors` sectors of the disk opened with its chain, or "" when it will not open. */
   std::string Content(const std::string &name, KeySafeUserRing *ring, uint64_t sectors)
   {
      DiskLibHandle h = NULL;
      if (DISKLIB_FAILED(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_CHAIN, ring, &h))) {
         return "";
      }
      Bytes b(sectors * 512);
      DiskLibError err = DiskLib_Read(h, 0, sectors, b.data(), NULL, NULL);
      DiskLib_Close(h);
      return DISKLIB_SUCCEEDED(err) ? TextOf(b) : "";
   }

   DiskLibInfo *InfoOf(const std::string &name, KeySafeUserRing *ring)
   {
      DiskLibHandle h = NULL;
      DiskLibInfo *info = NULL;
      EXPECT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_INFO_ONLY, ring, &h));
      if (h != NULL) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
         DiskLib_Close(h);
      }
      return info;
   }

   DiskLibError Reencrypt(const std::string &name, KeySafeUserRing *from, KeySafeUserRing *to,
                          DiskLibReencryptState **state)
   {
      DiskLibEncryptionInfo *enc = EncryptionFor(to);
      DiskLibError err = DiskLib_Reencrypt(Path(name).c_str(), from, enc, NULL, NULL, state);
      DiskLibEncryptionInfo_Destroy(enc);
      return err;
   }

   /* Every name in the scratch directory, sorted. */
   std::vector<std::string> Files()
   {
      std::vector<std::string> names;
      std::string cmd = "ls -1 '" + dir + "'";
      FILE *p = popen(cmd.c_str(), "r");
      char line[512];
      while (p != NULL && fgets(line, sizeof line, p) != NULL) {
         line[strcspn(line, "\n")] = '\0';
         names.push_back(line);
      }
      if (p != NULL) {
         pclose(p);
      }
      return names;
   }

   KeySafeUserRing *oldRing = NULL;
   KeySafeUserRing *newRing = NULL;
};

TEST_F(DiskReencrypt, EachLayoutKeepsItsShapeAndData)
{
   struct Case {
      uint32_t type;
      bool fromEncrypted, toEncrypted;
      uint32_t copyType;
   } cases[] = {
      {DISK_CREATETYPE_MONOLITHIC_SPARSE, false, true, DISK_CREATETYPE_MONOLITHIC_SPARSE},
      {DISK_CREATETYPE_MONOLITHIC_FLAT, true, true, DISK_CREATETYPE_MONOLITHIC_FLAT},
      {DISK_CREATETYPE_SPLIT_SPARSE, true, false, DISK_CREATETYPE_SPLIT_SPARSE},
      {DISK_CREATETYPE_SPLIT_FLAT, false, true, DISK_CREATETYPE_SPLIT_FLAT},
   };
   Bytes data = Pattern(300, 3);
   for (const Case &c : cases) {
      std::string name = "vm" + std::to_string(c.type) + ".rkdk";
      SCOPED_TRACE(name);
      KeySafeUserRing *from = c.fromEncrypted ? oldRing : NULL;
      KeySafeUserRing *to = c.toEncrypted ? newRing : NULL;
      MakeDisk(c.type, name, from, data);
      DiskLibInfo *before = InfoOf(name, from);
      DiskLibReencryptState *state = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, Reencrypt(name, from, to, &state));
      ASSERT_NE(nullptr, state);
      EXPECT_EQ(Path(name) + "-reencrypttmp", state->tmpFileName);
      /* Until the commit the disk is what it was. */
      EXPECT_TRUE(TextOf(data) == Content(name, from, 300));
      DiskLibInfo *copy = InfoOf(name + "-reencrypttmp", to);
      ASSERT_NE(nullptr, copy);
      EXPECT_EQ(c.copyType, copy->createType);
      EXPECT_EQ(before->CID, copy->CID);
      EXPECT_EQ(c.toEncrypted, copy->cipher != NULL);
      DiskLib_FreeInfo(copy);

      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_ReencryptCommit(state));
      EXPECT_TRUE(TextOf(data) == Content(name, to, 300));
      DiskLibInfo *after = InfoOf(name, to);
      EXPECT_EQ(before->CID, after->CID);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_INFO_ONLY, to, &h));
      EXPECT_EQ("lsilogic", DBGet(h, "adapterType"));
      DiskLib_Close(h);
      DiskLib_FreeInfo(after);
      DiskLib_FreeInfo(before);
      if (c.fromEncrypted && c.toEncrypted) {
         EXPECT_EQ("", Content(name, from, 1)) << "the old key no longer opens it";
      }
   }
   /* Only the disks' own files remain: no copies, parents or journals. */
   for (const std::string &f : Files()) {
      EXPECT_EQ(std::string::npos, f.find("tmp")) << f;
      EXPECT_EQ(std::string::npos, f.find("commit")) << f;
   }
}

TEST_F(DiskReencrypt, ChildIsCopiedAloneAndStillHidesItsParent)
{
   Bytes base = Pattern(256, 1);
   MakeDisk(DISK_CREATETYPE_MONOLITHIC_FLAT, "base.rkdk", oldRing, base);
   MakeChild("child.rkdk", "base.rkdk", DISK_CREATETYPE_MONOLITHIC_SPARSE, oldRing);
   /* The child holds new data in grain 0 and zeros over the parent's data in grain 1. */
   WriteAt("child.rkdk", oldRing, 0, Pattern(64, 100), DISKLIB_OPEN_CHAIN);
   WriteAt("child.rkdk", oldRing, 128, Bytes(128 * 512, 0), DISKLIB_OPEN_CHAIN);
   std::string expected = Content("child.rkdk", oldRing, 256);
   ASSERT_EQ(256u * 512, expected.size());
   ASSERT_EQ(std::string(128 * 512, '\0'), expected.substr(128 * 512));

   DiskLibInfo *before = InfoOf("child.rkdk", oldRing);
   DiskLibReencryptState *state = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Reencrypt("child.rkdk", oldRing, newRing, &state));
   EXPECT_FALSE(Exists("child.rkdk-parenttmp"));
   DiskLibInfo *copy = InfoOf("child.rkdk-reencrypttmp", newRing);
   ASSERT_NE(nullptr, copy);
   EXPECT_EQ(DISK_CREATETYPE_MONOLITHIC_SPARSE, copy->createType);
   EXPECT_EQ(before->CID, copy->CID);
   EXPECT_EQ(before->parentCID, copy->parentCID);
   EXPECT_STREQ("base.rkdk", copy->parentFileName);
   /* Only the child's own grains: far smaller than the parent's whole data. */
   EXPECT_LT(copy->fileBytes, before->fileBytes + 256 * 512);
   DiskLib_FreeInfo(copy);
   DiskLib_FreeInfo(before);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_ReencryptCommit(state));

   /* The child now opens with the new ring and its parent with the old one. */
   KeySafeUserRing *both = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Clone(newRing, &both));
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Append(both, oldRing));
   EXPECT_TRUE(expected == Content("child.rkdk", both, 256));
   EXPECT_EQ("", Content("child.rkdk", oldRing, 1));
   KeySafeUserRing_Destroy(both);
}

TEST_F(DiskReencrypt, LeftoversGoOnlyWhileTheDiskItselfOpens)
{
   Bytes data = Pattern(64, 9);
   MakeDisk(DISK_CREATETYPE_MONOLITHIC_SPARSE, "vm.rkdk", NULL, data);
   /* A copy left by an earlier attempt, sealed for a ring no one holds, is replaced. */
   KeySafeUserRing *lost = NewRing();
   MakeDisk(DISK_CREATETYPE_SPLIT_SPARSE, "vm.rkdk-reencrypttmp", lost, Pattern(64, 50));
   KeySafeUserRing_Destroy(lost);
   DiskLibReencryptState *state = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Reencrypt("vm.rkdk", NULL, newRing, &state));
   EXPECT_TRUE(TextOf(data) == Content("vm.rkdk-reencrypttmp", newRing, 64));

   /* With the disk gone the copy is the only one: a new attempt fails and keeps it. */
   ASSERT_EQ(0, unlink(Path("vm.rkdk").c_str()));
   DiskLibReencryptState *again = NULL;
   EXPECT_NE(DISKLIBERR_SUCCESS, Reencrypt("vm.rkdk", NULL, newRing, &again));
   EXPECT_EQ(nullptr, again);
   EXPECT_TRUE(TextOf(data) == Content("vm.rkdk-reencrypttmp", newRing, 64));
   free(state->fileName);
   free(state->tmpFileName);
   KeySafeUserRing_Destroy(state->newRing);
   free(state);
   for (const std::string &f : Files()) {
      EXPECT_EQ(0u, f.find("vm.rkdk")) << "no piece of the lost copy is left: " << f;
   }
}

TEST_F(DiskReencrypt, NoSpaceCreatesNothingAndAbortRemovesOnlyTheCopy)
{
   Bytes data = Pattern(64, 4);
   MakeDisk(DISK_CREATETYPE_SPLIT_SPARSE, "vm.rkdk", NULL, data);
   std::vector<std::string> before = Files();
   DiskLib_Options()->createSpaceSafetyMargin = (uint64_t)1 << 50;
   DiskLibReencryptState *state = NULL;
   {
      LogCapture log;
      EXPECT_EQ(DISKLIBERR_NOSPACE,
                DISKLIB_ERROR_KIND(Reencrypt("vm.rkdk", NULL, newRing, &state)));
      EXPECT_NE(std::string::npos,
                LogCapture::Log().find("Not enough disk space for reencryption"));
   }
   EXPECT_EQ(nullptr, state);
   EXPECT_EQ(before, Files());

   DiskLib_Options()->createSpaceSafetyMargin = saved.createSpaceSafetyMargin;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Reencrypt("vm.rkdk", NULL, newRing, &state));
   EXPECT_NE(before, Files());
   DiskLib_ReencryptAbort(state);
   EXPECT_EQ(before, Files());
   EXPECT_TRUE(TextOf(data) == Content("vm.rkdk", NULL, 64));
}

TEST_F(DiskReencrypt, CopyDDBCopiesEveryEntry)
{
   MakeDisk(DISK_CREATETYPE_MONOLITHIC_SPARSE, "a.rkdk", NULL, Bytes());
   MakeDisk(DISK_CREATETYPE_MONOLITHIC_SPARSE, "b.rkdk", NULL, Bytes());
   DiskLibHandle a = Open("a.rkdk"), b = Open("b.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(a, "tools.note", "from host1"));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(a, "geometry.cylinders", "77"));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLibCopyDDB(a, b));
   char **keys = DiskLib_GetDBKeys(a);
   ASSERT_NE(nullptr, keys);
   for (char **k = keys; *k != NULL; k++) {
      EXPECT_EQ(DBGet(a, *k), DBGet(b, *k)) << *k;
      free(*k);
   }
   free(keys);
   EXPECT_EQ("from host1", DBGet(b, "tools.note"));
   EXPECT_EQ("lsilogic", DBGet(b, "adapterType"));
   DiskLib_Close(a);
   DiskLib_Close(b);
}

/*
 * A commit of a split flat disk (the most files) broken at its n-th rename,
 * delete or journal write, for every n until one commit runs through, by
 * a failure or by the death of the process: after recovery (all a dead
 * process leaves to go on with is the files) the disk reads its data with
 * the old ring or the new.
 */
TEST_F(DiskReencrypt, CommitBrokenAtEveryFileStepLeavesOldOrNew)
{
   Bytes data = Pattern(200, 21);
   for (bool die : {false, true}) {
      bool ranThrough = false;
      int broken = 0;
      for (int n = 1; n < 40 && !ranThrough; n++) {
         std::string name = std::string(die ? "d" : "f") + std::to_string(n) + ".rkdk";
         SCOPED_TRACE(name);
         MakeDisk(DISK_CREATETYPE_SPLIT_FLAT, name, oldRing, data, 2048);
         DiskLibReencryptState *state = NULL;
         ASSERT_EQ(DISKLIBERR_SUCCESS, Reencrypt(name, oldRing, newRing, &state));
         DiskLib_ReencryptSetFileOps(&kSeam);
         gFileOp = 0;
         gFailAt = n;
         gDie = die;
         DiskLibError err = DISKLIBERR_SUCCESS;
         if (die) {
            ChildResult child =
               RunInChild([&] { _exit(DiskLib_ReencryptCommit(state) == 0 ? 0 : 1); });
            ASSERT_TRUE(child.exited) << child.err;
            ranThrough = child.status == 0;
            err = ranThrough ? (DiskLibError)DISKLIBERR_SUCCESS
                             : DiskLib_MakeError(DISKLIBERR_SYSTEM, EIO);
            DiskLibReencryptState *mine = state;   /* the child had its own copy */
            free(mine->fileName);
            free(mine->tmpFileName);
            KeySafeUserRing_Destroy(mine->oldRing);
            KeySafeUserRing_Destroy(mine->newRing);
            free(mine);
         } else {
            err = DiskLib_ReencryptCommit(state);
            ranThrough = DISKLIB_SUCCEEDED(err);
         }
         DiskLib_ReencryptSetFileOps(NULL);
         broken += ranThrough ? 0 : 1;
         /* A process that died left no state: recovery starts from the files alone. */
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_ReencryptRecover(Path(name).c_str()));
         std::string oldView = Content(name, oldRing, 200);
         std::string newView = Content(name, newRing, 200);
         EXPECT_TRUE(oldView == TextOf(data) || newView == TextOf(data)) << "after recovery";
         EXPECT_FALSE(Exists(name + "-reencryptcommit"));
         /* A copy stays only when the commit died before its journal: not yet begun. */
         if (Exists(name + "-reencrypttmp")) {
            EXPECT_TRUE(oldView == TextOf(data));
         }
      }
      EXPECT_TRUE(ranThrough) << "some commit must run through";
      /*
       * Three journal writes, two deletes of old files, two renames of new
       * ones, the journal's removal.
       */
      EXPECT_GE(broken, 8) << (die ? "died" : "failed");
   }
}

/*
 * Every write of a re-encryption failing in turn (the copy's data, its
 * metadata, its descriptor): the disk stays as it was and nothing is left.
 */
TEST_F(DiskReencrypt, FailingWriteLeavesTheDiskAndNoCopy)
{
   Bytes data = Pattern(300, 77);
   bool ranThrough = false;
   int broken = 0;
   for (uint64_t n = 1; n < 200 && !ranThrough; n++) {
      std::string name = "w" + std::to_string(n) + ".rkdk";
      SCOPED_TRACE(name);
      MakeDisk(DISK_CREATETYPE_SPLIT_SPARSE, name, oldRing, data);
      std::vector<std::string> before = Files();
      AIOFault_Reset();
      AIOFault_FailNth(AIOFAULT_WRITE | AIOFAULT_SYNC | AIOFAULT_SETSIZE, n,
                       (AIOMgrError)(AIOMGR_KIND_ERRNO | (EIO << 8)));
      DiskLibReencryptState *state = NULL;
      DiskLibError err = Reencrypt(name, oldRing, newRing, &state);
      AIOFault_Reset();
      ranThrough = DISKLIB_SUCCEEDED(err);
      if (ranThrough) {
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_ReencryptCommit(state));
         EXPECT_TRUE(TextOf(data) == Content(name, newRing, 300));
      } else {
         broken++;
         EXPECT_EQ(nullptr, state);
         EXPECT_TRUE(TextOf(data) == Content(name, oldRing, 300));
         EXPECT_EQ(before, Files());
      }
   }
   EXPECT_TRUE(ranThrough);
   EXPECT_GE(broken, 3);
}

TEST_F(DiskReencrypt, CancelledProgressLeavesNothing)
{
   MakeDisk(DISK_CREATETYPE_MONOLITHIC_SPARSE, "vm.rkdk", NULL, Pattern(64, 2), 8192);
   std::vector<std::string> before = Files();
   int calls = 0;
   auto stop = [](void *data, uint64_t, uint64_t) -> bool {
      return ++*static_cast<int *>(data) < 2;
   };
   DiskLibReencryptState *state = NULL;
   DiskLibEncryptionInfo *enc = EncryptionFor(newRing);
   EXPECT_EQ(DISKLIBERR_CANCELLED,
             DISKLIB_ERROR_KIND(DiskLib_Reencrypt(Path("vm.rkdk").c_str(), NULL, enc, stop,
                                                  &calls, &state)));
   DiskLibEncryptionInfo_Destroy(enc);
   EXPECT_EQ(2, calls);
   EXPECT_EQ(nullptr, state);
   EXPECT_EQ(before, Files());
}

/* A journal read back from disk steers no delete or rename outside the disk's directory. */
TEST_F(DiskReencrypt, AlteredJournalIsLeftAlone)
{
   MakeDisk(DISK_CREATETYPE_MONOLITHIC_SPARSE, "vm.rkdk", NULL, Pattern(8, 1));
   std::string outside = dir + "-outside.txt";
   ASSERT_TRUE(WriteFileBytes(outside, Bytes(10, 'x')));
   const struct {
      const char *what;
      std::string text;
   } cases[] = {
      {"delete outside", "phase 2\ndelete\t" + outside + "\n"},
      {"rename outside", "phase 3\nrename\t" + outside + "\t" + Path("vm.rkdk") + "\n"},
      {"climbs out",
       "phase 2\ndelete\t" + dir + "/../" + outside.substr(outside.rfind('/') + 1) + "\n"},
      {"unknown phase", "phase 7\ndelete\t" + Path("vm.rkdk") + "\n"},
      {"unknown line", "phase 2\nchmod\t" + Path("vm.rkdk") + "\n"},
      {"unterminated", "phase 2\ndelete\t" + Path("vm.rkdk")},
   };
   for (const auto &c : cases) {
      ASSERT_TRUE(WriteFileBytes(Path("vm.rkdk-reencryptcommit"),
                                 Bytes(c.text.begin(), c.text.end())));
      EXPECT_EQ(DISKLIBERR_INVALIDDISK,
                DISKLIB_ERROR_KIND(DiskLib_ReencryptRecover(Path("vm.rkdk").c_str())))
         << c.what;
      EXPECT_EQ(Bytes(10, 'x'), ReadFileBytes(outside)) << c.what;
      EXPECT_EQ(TextOf(Pattern(8, 1)), Content("vm.rkdk", NULL, 8)) << c.what;
      /* A re-encryption will not start over an unfinished commit it cannot read. */
      DiskLibReencryptState *state = NULL;
      EXPECT_NE(DISKLIBERR_SUCCESS, Reencrypt("vm.rkdk", NULL, newRing, &state)) << c.what;
   }
   unlink(outside.c_str());
}

TEST_F(DiskReencrypt, RekeyAndResealOpenDisks)
{
   Bytes data = Pattern(64, 5);
   MakeDisk(DISK_CREATETYPE_MONOLITHIC_SPARSE, "vm.rkdk", oldRing, data);
   DiskLibHandle h = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(Path("vm.rkdk").c_str(), 0, oldRing, &h));
   KeySafeUserRing *empty = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&empty));
   EXPECT_EQ(DISKLIBERR_NOKEY, DISKLIB_ERROR_KIND(DiskLib_Rekey(h, empty)));
   EXPECT_EQ(DISKLIBERR_NOKEY, DISKLIB_ERROR_KIND(DiskLib_Rekey(h, NULL)));
   KeySafeUserRing_Destroy(empty);
   int notAHandle = 0;
   DiskLibHandle bogus = reinterpret_cast<DiskLibHandle>(&notAHandle);
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_KIND(DiskLib_Rekey(bogus, oldRing)));
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_KIND(DiskLib_ReencryptDescriptor(bogus, newRing)));
   /* The data keys and the descriptor sealed for the new ring: only it opens the disk now. */
   uint32_t keyID = DiskLib_GetKeyID(h);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Rekey(h, newRing));
   EXPECT_EQ(keyID, DiskLib_GetKeyID(h));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_ReencryptDescriptor(h, newRing));
   DiskLib_Close(h);
   EXPECT_TRUE(TextOf(data) == Content("vm.rkdk", newRing, 64));
   EXPECT_TRUE(Content("vm.rkdk", oldRing, 64).empty());
}

}  // namespace
