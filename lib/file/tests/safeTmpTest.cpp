/*
 * The private temporary directory and the utilities that stand on the file
 * module.  A process settles on its directory once, so every case runs in a
 * fresh child.
 */

#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "childProcess.h"
#include "file.h"
#include "fileTestUtil.h"
#include "util.h"

using filetest::ScratchDir;
using filetest::WriteFile;

namespace {

// Checks where a process puts its private temporary directory and what the utilities around it
// accept. SetUp works out the preferred name, "tamric-" plus the user name, in the scratch
// directory, and SafeTmpDirInChild asks a fresh child which directory it really takes. The refusal
// cases place an obstacle at the preferred name and expect a private directory with a longer name.
// Children report through their output and exit status.
class SafeTmpTest : public ScratchDir {
protected:
   void SetUp() override
   {
      ScratchDir::SetUp();
      char *user = UtilGetUserName(geteuid());
      ASSERT_NE(nullptr, user);
      first = Path(std::string("tamric-") + user);
      free(user);
   }

   /* The directory a fresh process settles on, with TMPDIR at the scratch
    * directory; "" when it found none. */
   std::string SafeTmpDirInChild()
   {
      std::string tmp = dir;
      ChildResult r = RunInChild([&] {
         setenv("TMPDIR", tmp.c_str(), 1);
         char *d = Util_GetSafeTmpDir(false);
         char *again = Util_GetSafeTmpDir(false);
         // The second call must repeat the first answer; status 4 tells the parent that it did
         // not.
         if (d != NULL && (again == NULL || strcmp(d, again) != 0)) {
            _exit(4);
         }
         printf("%s", d != NULL ? d : "");
         // _exit does not flush stdio, so without this the parent would read nothing.
         fflush(stdout);
         _exit(0);
      });
      EXPECT_EQ(0, r.status) << r.err;
      return r.out;
   }

   static void ExpectPrivateDir(const std::string &path)
   {
      struct stat st;
      // lstat looks at the name itself, so a link to a private directory does not pass.
      ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
      EXPECT_EQ(geteuid(), st.st_uid) << path;
      // The mask takes in the set-id and sticky bits: 01700 fails here although its permission
      // bits are 0700.
      EXPECT_EQ(0700u, st.st_mode & 07777) << path;
   }

   std::string first;
};

} // namespace

TEST_F(SafeTmpTest, CreatesThePrivateDirectory)
{
   EXPECT_EQ(first, SafeTmpDirInChild());
   ExpectPrivateDir(first);
   EXPECT_EQ(first, SafeTmpDirInChild()) << "an earlier private directory is taken again";
}

TEST_F(SafeTmpTest, RefusesANameSomeoneElseCouldControl)
{
   ASSERT_EQ(0, mkdir(Path("elsewhere").c_str(), 0700));
   // `prepare` puts one obstacle at `first`. The chmod after mkdir sets the exact bits, which the
   // umask could otherwise cut.
   struct Case {
      const char *what;
      std::function<void()> prepare;
      bool needsRoot;
   } cases[] = {
      {"a link to a private directory",
       [&] { ASSERT_EQ(0, symlink(Path("elsewhere").c_str(), first.c_str())); }, false},
      {"mode 0755", [&] { ASSERT_EQ(0, mkdir(first.c_str(), 0755)); chmod(first.c_str(), 0755); },
       false},
      {"mode 0701", [&] { ASSERT_EQ(0, mkdir(first.c_str(), 0700)); chmod(first.c_str(), 0701); },
       false},
      {"the sticky bit", [&] { ASSERT_EQ(0, mkdir(first.c_str(), 0700)); chmod(first.c_str(), 01700); },
       false},
      {"a plain file", [&] { WriteFile(first, "", 0700); }, false},
      {"another user's directory",
       [&] {
          ASSERT_EQ(0, mkdir(first.c_str(), 0700));
          ASSERT_EQ(0, chown(first.c_str(), 65534, 65534));
       },
       true},
   };
   for (const Case &c : cases) {
      // Giving a directory to another user needs root, so that case is skipped for ordinary users.
      if (c.needsRoot && geteuid() != 0) {
         continue;
      }
      c.prepare();
      std::string got = SafeTmpDirInChild();
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(0u, got.rfind(first + "-", 0)) << c.what << ": " << got;
      EXPECT_GT(got.size(), first.size() + 1) << c.what;
      ExpectPrivateDir(got);
      // Clears the name for the next case. rm removes a link itself, not its target, so
      // "elsewhere" survives for the check after the loop.
      system(("rm -rf '" + first + "' '" + got + "'").c_str());
   }
   char **names = NULL;
   int n = File_ListDirectory(Path("elsewhere").c_str(), &names);
   EXPECT_EQ(0, n) << "nothing was put through the link";
   free(names);
}

TEST_F(SafeTmpTest, MakeSafeTempFiles)
{
   std::string tmp = dir, beside = Path("cfg");
   ChildResult r = RunInChild([&] {
      setenv("TMPDIR", tmp.c_str(), 1);
      char *name = NULL;
      int fd = Util_MakeSafeTemp(NULL, &name);
      struct stat st;
      if (fd < 0 || fstat(fd, &st) != 0 || (st.st_mode & 0777) != 0600) {
         _exit(4);
      }
      printf("%s\n", name);
      free(name);
      fd = Util_MakeSafeTemp(beside.c_str(), &name);
      if (fd < 0) {
         _exit(5);
      }
      printf("%s\n", name);
      free(name);
      fflush(stdout);
      _exit(0);
   });
   EXPECT_EQ(0, r.status) << r.err;
   // Without a prefix the file is "tamric" plus a number in the private directory; a given prefix
   // is used as a path, so "cfg" becomes "cfg0".
   EXPECT_EQ(first + "/tamric0\n" + beside + "0\n", r.out);
}

TEST_F(SafeTmpTest, MakeSureDirExists)
{
   setenv("TAMRIC_TEST_DIR", dir.c_str(), 1);
   EXPECT_TRUE(Util_MakeSureDirExists("$TAMRIC_TEST_DIR/made", 0755));
   struct stat st;
   ASSERT_EQ(0, stat(Path("made").c_str(), &st));
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   EXPECT_TRUE(Util_MakeSureDirExists(Path("made").c_str(), 0755)) << "already there";

   WriteFile(Path("file"), "");
   EXPECT_FALSE(Util_MakeSureDirExists(Path("file").c_str(), 0755));
   EXPECT_NE(std::string::npos, filetest::gMessages.find("exists, but it is not a directory"));

   // Only the last component is made; a missing parent is a failure.
   EXPECT_FALSE(Util_MakeSureDirExists(Path("no/parent").c_str(), 0755));
   EXPECT_NE(std::string::npos, filetest::gMessages.find("Cannot create directory"));

   ASSERT_EQ(0, mkdir(Path("closed").c_str(), 0500));
   chmod(Path("closed").c_str(), 0500);
   std::string closed = Path("closed");
   ChildResult r = RunInChild([&] {
      // Root ignores the missing write permission, so the child gives up its rights first.
      filetest::DropToNobody();
      _exit(Util_MakeSureDirExists(closed.c_str(), 0755) ? 1 : 0);
   });
   EXPECT_EQ(0, r.status);
   unsetenv("TAMRIC_TEST_DIR");
}

TEST_F(SafeTmpTest, CanonicalPathResolvesLinksAndDots)
{
   ASSERT_EQ(0, mkdir(Path("real").c_str(), 0755));
   ASSERT_EQ(0, symlink(Path("real").c_str(), Path("link").c_str()));
   // Goes through the link, up to the scratch directory and through the link again. The expected
   // result holds only if the scratch path has no links of its own.
   char *canon = Util_GetCanonicalPath(Path("link/../link/.").c_str());
   EXPECT_EQ(Path("real"), canon != NULL ? canon : "");
   free(canon);
   EXPECT_EQ(nullptr, Util_GetCanonicalPath(Path("missing").c_str()));
   EXPECT_NE(std::string::npos, filetest::gLog.find("Could not get canonical path for"));
}
