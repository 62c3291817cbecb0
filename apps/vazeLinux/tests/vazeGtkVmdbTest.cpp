/*
 * The host commands of the pages on the console's own host services with
 * real files: each element as the recorder saw it, then its outcome.
 */

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <string>
#include <vector>

#include "cmdRecorder.h"
#include "hostFixture.h"
#include "vazeGtkVmdb.h"

namespace {

using cuitest::Recorded;

const std::string kFileArea = std::string(pagetest::kLocalHost) + "util/file/";

Recorded
Ls(const std::string &dir, const std::string &filter = "")
{
   Recorded r{"cmd", kFileArea, "ls", {{"dir", dir}}};
   if (!filter.empty()) {
      r.inputs.emplace_back("filter", filter);
   }
   return r;
}

class GtkVmdbTest : public pagetest::HostTest {
protected:
   std::string Dir(const std::string &name)
   {
      const std::string dir = home / name;
      mkdir(dir.c_str(), 0755);
      return dir;
   }
   void Touch(const std::string &path) { std::ofstream(path) << "x"; }

   /* No element of the file area is left behind. */
   bool NoElementLeft()
   {
      char child[VMDB_PATH_SIZE];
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
      free(name);
      EXPECT_EQ((std::vector<Recorded>{Ls(dir + "/", "a*.rkdk")}), rec.recorded);
   }
   /* A directory the host cannot list: the first name, unchecked. */
   char *name = nullptr;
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
   EXPECT_EQ((std::vector<Recorded>{Ls(a + "/b/c"), Ls(a + "/b/"), Ls(a + "/")}), rec.recorded);

   /* Both forms give the host's figure for the directory that exists. */
   struct statvfs fs;
   ASSERT_EQ(0, statvfs(a.c_str(), &fs));
   const int64_t expected = (int64_t)fs.f_bavail * fs.f_frsize;
   int64_t app = 0, host = 0;
   EXPECT_EQ(VMDB_S_OK, VAZEGtkVmdb_AppGetFreeSpace(ctx, (a + "/b/c.rkdk").c_str(), &app));
   EXPECT_EQ(VMDB_S_OK,
             VAZEGtkVmdb_HostGetFreeSpace(ctx, pagetest::kLocalHost, a.c_str(), &host));
   EXPECT_GT(app, 0);
   EXPECT_NEAR((double)expected, (double)app, 64.0 * 1024 * 1024);   // others write meanwhile
   EXPECT_NEAR((double)app, (double)host, 64.0 * 1024 * 1024);
   EXPECT_TRUE(NoElementLeft());
}

} // namespace
