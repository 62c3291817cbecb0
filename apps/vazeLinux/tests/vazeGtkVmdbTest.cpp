/*
 * The host commands of the pages on the console's own host services with
 * real files: each element as the recorder saw it, then its outcome.
 */

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmdRecorder.h"
#include "diskLib.h"
#include "file.h"
#include "hostFixture.h"
#include "vazeGtkVmdb.h"
#include "vazeMsgLegacy.h"
#include "vslot.h"

namespace {

using cuitest::Recorded;

// Exercises the VAZEGtkVmdb calls that look up files, choose disk names, vet directories, measure
// free space and create disk and floppy images. Each test builds real files under the fixture's
// home, attaches a CmdRecorder before making its calls, then checks results and, in most tests,
// the exact list of recorded commands. Directory and free-space queries give their result on
// return. Disk and floppy creation finishes later through slots that fill an Outcome, so those
// tests run the loop with RunUntil before checking anything.
const std::string kFileArea = std::string(pagetest::kLocalHost) + "util/file/";

Recorded
Ls(const std::string &dir, const std::string &filter = "")
{
   Recorded r{"cmd", kFileArea, "ls", {{"dir", dir}}};
   // The filter input is added only when one is given, so Ls(dir) matches a command that carried
   // no filter at all, not one with an empty filter.
   if (!filter.empty()) {
      r.inputs.emplace_back("filter", filter);
   }
   return r;
}

/* The console's own host services create disks through the disk library
 * of the console's process. */
class GtkVmdbTest : public pagetest::HostTest {
protected:
   void SetUp() override
   {
      // The disk library comes up before the fixture; if it fails, the assertion returns and the
      // fixture's own SetUp is not run.
      ASSERT_TRUE(DiskLib_Init());
      HostTest::SetUp();
   }
   void TearDown() override
   {
      // Teardown mirrors SetUp: the message signal goes first, then the fixture, and the disk
      // library last.
      VAZEGtkVmdb_FreeMsgSignal();
      HostTest::TearDown();
      DiskLib_Exit();
   }

   std::string Dir(const std::string &name)
   {
      const std::string dir = home / name;
      mkdir(dir.c_str(), 0755);
      return dir;
   }
   // The temporary stream closes at the end of the statement, so the one-byte file is complete
   // before the next call looks for it.
   void Touch(const std::string &path) { std::ofstream(path) << "x"; }

   /* No element of the file area is left behind. */
   bool NoElementLeft()
   {
      char child[VMDB_PATH_SIZE];
      // Asks for a first child under cmd/; any result but VMDB_S_OK counts as none left. Only the
      // file area is looked at, not the disk or floppy areas.
      return VAZEVmdb_GetNextSiblingF(ctx, child, "%scmd/#", kFileArea.c_str()) != VMDB_S_OK;
   }
};

TEST_F(GtkVmdbTest, FileExistsListsTheDirectoryWithTheNameAsFilter)
{
   const std::string dir = Dir("vms");
   Touch(dir + "/a.ruk");
   cuitest::CmdRecorder rec(appCtx());
   EXPECT_TRUE(VAZEGtkVmdb_FileExists(ctx, dir.c_str(), "a.ruk"));
   EXPECT_FALSE(VAZEGtkVmdb_FileExists(ctx, dir.c_str(), "b.ruk"));
   // A directory that does not exist reads as "no such file", yet its listing is still sent, as
   // the third recorded command shows.
   EXPECT_FALSE(VAZEGtkVmdb_FileExists(ctx, (dir + "/missing").c_str(), "a.ruk"));
   EXPECT_EQ((std::vector<Recorded>{Ls(dir, "a.ruk"), Ls(dir, "b.ruk"),
                                    Ls(dir + "/missing", "a.ruk")}),
             rec.recorded);
   EXPECT_TRUE(NoElementLeft());
}

TEST_F(GtkVmdbTest, CreateDiskNameTakesTheFirstFreeName)
{
   const std::string dir = Dir("a");
   const std::string ref = dir + "/a.ruk";
   // The search tries the plain name, then -0, -1 and so on, and takes the first gap: with a, a-0,
   // a-1 and a-3 present the answer is a-2, not a-4. With only a-0 present the plain a.rkdk is
   // still free and wins.
   const struct Case {
      std::vector<std::string> present;
      std::string expected;
   } cases[] = {
      {{}, "a.rkdk"},
      {{"a.rkdk", "a-0.rkdk"}, "a-1.rkdk"},
      {{"a.rkdk", "a-0.rkdk", "a-1.rkdk", "a-3.rkdk"}, "a-2.rkdk"},
      {{"a-0.rkdk"}, "a.rkdk"},
   };
   for (const Case &c : cases) {
      // The cases share one directory, so every name that some case creates is removed first;
      // otherwise files from one case would shift the answer of the next.
      for (const char *old : {"a.rkdk", "a-0.rkdk", "a-1.rkdk", "a-3.rkdk"}) {
         unlink((dir + "/" + old).c_str());
      }
      for (const std::string &p : c.present) {
         Touch(dir + "/" + p);
      }
      cuitest::CmdRecorder rec(appCtx());
      char *name = nullptr;
      EXPECT_EQ(VMDB_S_OK, VAZEGtkVmdb_CreateDiskName(ctx, ref.c_str(), &name)) << c.expected;
      EXPECT_EQ(dir + "/" + c.expected, name != nullptr ? name : "(null)");
      // The returned name belongs to the caller; free also accepts the null left by a failed call.
      free(name);
      // One wildcard listing serves the whole search, however many names are taken. The directory
      // keeps the trailing slash it has in the reference path.
      EXPECT_EQ((std::vector<Recorded>{Ls(dir + "/", "a*.rkdk")}), rec.recorded);
   }
   /* A directory the host cannot list: the first name, unchecked. */
   char *name = nullptr;
   // Only the last suffix is replaced, so b.c.ruk becomes b.c.rkdk.
   EXPECT_EQ(VMDB_S_OK, VAZEGtkVmdb_CreateDiskName(ctx, (home / "none/b.c.ruk").c_str(), &name));
   EXPECT_EQ(home / "none/b.c.rkdk", name != nullptr ? name : "(null)");
   free(name);
   EXPECT_TRUE(NoElementLeft());
}

TEST_F(GtkVmdbTest, CheckVMDirRefusesWhatCannotHoldANewMachine)
{
   const std::string empty = Dir("empty");
   const std::string withCfg = Dir("cfg");
   Touch(withCfg + "/foo.ruk.bak");
   const std::string withDisk = Dir("disk");
   Touch(withDisk + "/d.rkdk");
   // A result of -1 means the path itself was refused before any command, 1 that the listing found
   // machine files, and 0 that the directory may be used, which includes one that does not exist
   // yet. In "a;b#c" only the ';' is reported, and foo.ruk.bak is enough to count as an existing
   // .ruk file.
   const struct Case {
      std::string dir;
      int result;
      std::string error;
      bool sent;
   } cases[] = {
      {"", -1, "no directory", false},
      {home / "what?", -1, "invalid character '?' in directory", false},
      {home / "a;b#c", -1, "invalid character ';' in directory", false},
      {withCfg, 1, "existing .ruk files", true},
      {withDisk, 1, "existing .rkdk files", true},
      {empty, 0, "", true},
      {home / "missing", 0, "", true},
   };
   for (const Case &c : cases) {
      cuitest::CmdRecorder rec(appCtx());
      char *error = nullptr;
      EXPECT_EQ(c.result, VAZEGtkVmdb_CheckVMDir(ctx, c.dir.c_str(), &error)) << c.dir;
      EXPECT_EQ(c.error, error != nullptr ? error : "") << c.dir;
      free(error);
      EXPECT_EQ(c.sent ? std::vector<Recorded>{Ls(c.dir)} : std::vector<Recorded>{},
                rec.recorded)
         << c.dir;
   }
   // A null directory is answered like the empty string.
   char *error = nullptr;
   EXPECT_EQ(-1, VAZEGtkVmdb_CheckVMDir(ctx, nullptr, &error));
   EXPECT_STREQ("no directory", error);
   free(error);
   EXPECT_TRUE(NoElementLeft());
}

TEST_F(GtkVmdbTest, FindExistingParentAndFreeSpace)
{
   const std::string a = Dir("a");
   cuitest::CmdRecorder rec(appCtx());
   char *parent = nullptr;
   EXPECT_EQ(0, VAZEGtkVmdb_FindExistingParent(ctx, (a + "/b/c").c_str(), &parent));
   EXPECT_EQ(a + "/", parent != nullptr ? parent : "(null)");
   free(parent);
   // The walk lists the full path, then strips one component at a time until a listing succeeds:
   // a/b/c, a/b/, a/. Stripped paths keep their slash, and so does the parent returned.
   EXPECT_EQ((std::vector<Recorded>{Ls(a + "/b/c"), Ls(a + "/b/"), Ls(a + "/")}), rec.recorded);

   /* Both forms give the host's figure for the directory that exists. */
   struct statvfs fs;
   ASSERT_EQ(0, statvfs(a.c_str(), &fs));
   // f_bavail counts blocks in units of f_frsize; the cast comes before the multiplication so that
   // the product is computed in 64 bits.
   const int64_t expected = (int64_t)fs.f_bavail * fs.f_frsize;
   int64_t app = 0, host = 0;
   // Neither the file nor its directory b exists, so the figure has to come from the nearest
   // existing parent, a.
   EXPECT_EQ(VMDB_S_OK, VAZEGtkVmdb_AppGetFreeSpace(ctx, (a + "/b/c.rkdk").c_str(), &app));
   EXPECT_EQ(VMDB_S_OK,
             VAZEGtkVmdb_HostGetFreeSpace(ctx, pagetest::kLocalHost, a.c_str(), &host));
   EXPECT_GT(app, 0);
   EXPECT_NEAR((double)expected, (double)app, 64.0 * 1024 * 1024);   // others write meanwhile
   EXPECT_NEAR((double)app, (double)host, 64.0 * 1024 * 1024);
   EXPECT_TRUE(NoElementLeft());
}

/* What the slots of one asynchronous command received. */
struct Outcome {
   std::vector<int> progress;
   int done = 0;
   std::vector<std::string> errors;
};

VSlotWord
OnDone(VSlotWord outcome)
{
   reinterpret_cast<Outcome *>(outcome)->done++;
   return 0;
}

VSlotWord
OnProgress(VSlotWord percent, VSlotWord outcome)
{
   reinterpret_cast<Outcome *>(outcome)->progress.push_back((int)percent);
   return 0;
}

VSlotWord
OnError(VSlotWord text, VSlotWord outcome)
{
   // The text is copied into a string, so the test can read it after the slot has returned.
   reinterpret_cast<Outcome *>(outcome)->errors.push_back(reinterpret_cast<const char *>(text));
   return 0;
}

// Binds the Outcome as the slot's last argument, after whatever the signal passes: OnProgress gets
// (percent, outcome), OnDone only (outcome). The slot holds a bare address, so the Outcome must
// outlive the command.
VSlot *
Slot(VSlotFunc fn, Outcome *outcome)
{
   VSlot *slot = VSlot_NewFunc(fn);
   VSlot_Bind(slot, 1, reinterpret_cast<VSlotWord>(outcome));
   return slot;
}

const std::string kDiskArea = std::string(pagetest::kLocalHost) + "util/disk/";

TEST_F(GtkVmdbTest, ASparseDiskReportsProgressThenDone)
{
   const std::string dir = Dir("vms");
   const std::string file = dir + "/a.rkdk";
   cuitest::CmdRecorder rec(appCtx());
   Outcome out;
   char *error = nullptr;
   // A return of 0 only means the command was started; success or failure arrives through the
   // slots.
   ASSERT_EQ(0, VAZEGtkVmdb_CreateDisk(ctx, file.c_str(), "ide", "buslogic", 64 << 20, false,
                                       false, 7, Slot(VSLOT_FUNC(OnDone), &out),
                                       Slot(VSLOT_FUNC(OnProgress), &out),
                                       Slot(VSLOT_FUNC(OnError), &out), &error));
   EXPECT_EQ(nullptr, error);
   // Waiting for either outcome lets a failed command end the wait at once instead of running into
   // the bound.
   ASSERT_TRUE(RunUntil([&] { return out.done > 0 || !out.errors.empty(); }));
   EXPECT_EQ(1, out.done);
   EXPECT_TRUE(out.errors.empty()) << out.errors.front();
   /* The host reports no steps for a sparse disk: it is written at once. */
   for (size_t i = 1; i < out.progress.size(); i++) {
      EXPECT_LE(out.progress[i - 1], out.progress[i]);
   }
   EXPECT_EQ((std::vector<Recorded>{{"cmd", kDiskArea, "createDisk",
                                     {{"ctlrType", "ide"}, {"file", file}, {"hostif", "file"},
                                      {"hostif/file/flat", "0"}, {"hostif/file/mono", "0"},
                                      {"hostif/file/size", std::to_string(64 << 20)},
                                      {"progress", "1"}, {"scsiAdapterType", "buslogic"}}}}),
             rec.recorded);
   struct stat st;
   ASSERT_EQ(0, stat(file.c_str(), &st));
   // st_blocks counts 512-byte units actually allocated, so a sparse file stays below its nominal
   // 67108864 bytes.
   EXPECT_LT(st.st_blocks * 512, 64 << 20);   // sparse
   // A finished command must leave no watch on the message signal.
   EXPECT_EQ(0u, VAZEMsgSignal_GetWatchCount(VAZEGtkVmdb_NewMsgSignal(ctx)));
}

/* A preallocated disk the file system cannot hold is refused before any
 * command, with the figures. */
TEST_F(GtkVmdbTest, APreallocatedDiskLargerThanTheFreeSpaceIsRefused)
{
   const std::string dir = Dir("vms");
   int64_t free = 0;
   ASSERT_EQ(VMDB_S_OK, VAZEGtkVmdb_AppGetFreeSpace(ctx, dir.c_str(), &free));
   // With 1000 bytes free this asks for 1501; the final 1 keeps the size above the free space even
   // when the halving rounds down to zero.
   ASSERT_GT(free, 0);
   /* Half as much again: no other writer frees that much meanwhile. */
   const int64_t size = free + free / 2 + 1;
   cuitest::CmdRecorder rec(appCtx());
   Outcome out;
   char *error = nullptr;
   EXPECT_EQ(-1, VAZEGtkVmdb_CreateDisk(ctx, (dir + "/big.rkdk").c_str(), "ide", "buslogic",
                                        size, true, false, 0, nullptr, nullptr, nullptr,
                                        &error));
   ASSERT_NE(nullptr, error);
   long long available = 0, needed = 0;
   ASSERT_EQ(2, sscanf(error,
                       "unable to create pre-allocated virtual disk: %lld bytes available, "
                       "%lld needed",
                       &available, &needed))
      << error;
   ::free(error);
   EXPECT_EQ(size, needed);
   EXPECT_LT(available, size);
   // Looking up the free space may itself send commands, so the record need not be empty; it just
   // must not hold a createDisk.
   for (const Recorded &r : rec.recorded) {
      EXPECT_NE("createDisk", r.op) << r;
   }
   EXPECT_FALSE(File_Exists((dir + "/big.rkdk").c_str()));

   /* A small one fits and is written whole, step by step. */
   const std::string small = dir + "/small.rkdk";
   ASSERT_EQ(0, VAZEGtkVmdb_CreateDisk(ctx, small.c_str(), "ide", "buslogic", 32 << 20, true,
                                       false, 0, Slot(VSLOT_FUNC(OnDone), &out),
                                       Slot(VSLOT_FUNC(OnProgress), &out),
                                       Slot(VSLOT_FUNC(OnError), &out), &error));
   ASSERT_TRUE(RunUntil([&] { return out.done > 0 || !out.errors.empty(); }));
   EXPECT_EQ(1, out.done);
   EXPECT_TRUE(out.errors.empty()) << out.errors.front();
   // Unlike the sparse disk, a preallocated one must report at least one step.
   EXPECT_FALSE(out.progress.empty());
   for (size_t i = 1; i < out.progress.size(); i++) {
      EXPECT_LE(out.progress[i - 1], out.progress[i]);
   }
   /* Its files (descriptor and extent) hold the whole size. */
   int64_t held = 0;
   for (const auto &e : std::filesystem::directory_iterator(dir)) {
      struct stat st;
      // rfind with position 0 is a prefix test, so every file whose name starts with "small" is
      // counted.
      if (e.path().filename().string().rfind("small", 0) == 0 &&
          stat(e.path().c_str(), &st) == 0) {
         held += (int64_t)st.st_blocks * 512;
      }
   }
   EXPECT_GE(held, 32 << 20);
}

TEST_F(GtkVmdbTest, ABlankFloppyImage)
{
   const std::string file = Dir("vms") + "/a.flp";
   cuitest::CmdRecorder rec(appCtx());
   // Both commands are in flight together, and separate Outcomes keep their answers apart.
   Outcome out, bad;
   ASSERT_EQ(VMDB_S_OK, VAZEGtkVmdb_CreateBlankFloppyImage(
                           ctx, file.c_str(), Slot(VSLOT_FUNC(OnDone), &out), nullptr,
                           Slot(VSLOT_FUNC(OnError), &out)));
   // Even for a missing directory the call itself succeeds; the failure comes later through
   // OnError, and OnDone stays silent.
   ASSERT_EQ(VMDB_S_OK, VAZEGtkVmdb_CreateBlankFloppyImage(
                           ctx, (home / "missing/b.flp").c_str(), Slot(VSLOT_FUNC(OnDone), &bad),
                           nullptr, Slot(VSLOT_FUNC(OnError), &bad)));
   ASSERT_TRUE(RunUntil([&] { return out.done + out.errors.size() > 0 &&
                                     bad.done + bad.errors.size() > 0; }));
   EXPECT_EQ(1, out.done);
   EXPECT_TRUE(out.errors.empty()) << out.errors.front();
   struct stat st;
   ASSERT_EQ(0, stat(file.c_str(), &st));
   // 1440 KiB, the size of a 1.44 MB floppy: 2880 sectors of 512 bytes.
   EXPECT_EQ(1474560, st.st_size);
   EXPECT_EQ(0, bad.done);
   ASSERT_EQ(1u, bad.errors.size());
   EXPECT_FALSE(bad.errors[0].empty());
   const std::string area = std::string(pagetest::kLocalHost) + "util/floppy/";
   EXPECT_EQ((std::vector<Recorded>{{"cmd", area, "createFloppy", {{"file", file}}},
                                     {"cmd", area, "createFloppy",
                                      {{"file", home / "missing/b.flp"}}}}),
             rec.recorded);
}

} // namespace
