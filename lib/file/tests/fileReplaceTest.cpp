/*
 * Whole-file replacement: the mode kept or set, links written through, and
 * failures that leave the old file whole and nothing beside it.
 */

#include <errno.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file.h"
#include "fileTestUtil.h"

using filetest::ReadFile;
using filetest::ScratchDir;
using filetest::WriteFile;

namespace {

// Replaces small files through File_ReplaceContents and judges each run by its result code, the
// contents, the mode and the number of directory entries left. The rename step can be swapped for
// a failing one. That hook outlives a test, so TearDown clears it even when an assertion ends the
// test early, and only then removes the scratch directory.
class FileReplaceTest : public ScratchDir {
protected:
   void TearDown() override
   {
      File_SetReplaceRenameForTest(NULL);
      ScratchDir::TearDown();
   }
   mode_t ModeOf(const std::string &path)
   {
      struct stat st;
      EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
      return st.st_mode & 07777;
   }
   // A failed listing returns -1, which turns into a huge size_t and so cannot pass for the
   // expected 1.
   size_t Entries()
   {
      char **names = NULL;
      int n = File_ListDirectory(dir.c_str(), &names);
      for (int i = 0; i < n; i++) {
         free(names[i]);
      }
      free(names);
      return (size_t)n;
   }
};

// Sets errno as a real rename would, so the test can check that the caller still sees EIO after
// the cleanup.
int
FailingRename(const char *, const char *)
{
   errno = EIO;
   return -1;
}

TEST_F(FileReplaceTest, ModesKeptOrSet)
{
   struct Case {
      const char *what;
      mode_t before;    // 0: no file yet
      int mode;
      mode_t after;
   } cases[] = {
      {"kept", 0640, FILE_REPLACE_KEEP_MODE, 0640},
      {"set on an open file", 0644, 0600, 0600},
      {"set on a new file", 0, 0600, 0600},
      {"new, kept mode", 0, FILE_REPLACE_KEEP_MODE, 0666 & ~0022},
   };
   // A fixed mask makes the last row predictable: 0666 & ~0022 is 0644. The mask belongs to the
   // whole process, so it is put back after the loop.
   mode_t oldMask = umask(0022);
   for (const Case &c : cases) {
      std::string path = Path("alice.ruk");
      unlink(path.c_str());
      if (c.before != 0) {
         WriteFile(path, "old\n", c.before);
         chmod(path.c_str(), c.before);
      }
      ASSERT_EQ(File_ReplaceContents(path.c_str(), "new\n", 4, c.mode), FILE_REPLACE_OK) << c.what;
      EXPECT_EQ(ReadFile(path), "new\n") << c.what;
      EXPECT_EQ(ModeOf(path), c.after) << c.what;
      // One entry means that no temporary file was left beside the target.
      EXPECT_EQ(Entries(), 1u) << c.what;
   }
   umask(oldMask);
}

TEST_F(FileReplaceTest, LinksAreWrittenThrough)
{
   std::string target = Path("alice.ruk");
   std::string link = Path("current.ruk");
   WriteFile(target, "old\n", 0644);
   ASSERT_EQ(symlink("alice.ruk", link.c_str()), 0);
   ASSERT_EQ(File_ReplaceContents(link.c_str(), "new\n", 4, 0600), FILE_REPLACE_OK);
   struct stat st;
   // lstat looks at the link itself, where stat would report on the target and hide a link
   // replaced by a plain file.
   ASSERT_EQ(lstat(link.c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
   EXPECT_EQ(ReadFile(target), "new\n");
   EXPECT_EQ(ModeOf(target), 0600u);
}

TEST_F(FileReplaceTest, FailuresLeaveTheOldFileAndNoTemporary)
{
   std::string path = Path("alice.ruk");
   WriteFile(path, "old\n", 0644);
   File_SetReplaceRenameForTest(FailingRename);
   EXPECT_EQ(File_ReplaceContents(path.c_str(), "new\n", 4, 0600), FILE_REPLACE_WRITE_FAILED);
   EXPECT_EQ(errno, EIO);
   File_SetReplaceRenameForTest(NULL);
   EXPECT_EQ(ReadFile(path), "old\n");
   EXPECT_EQ(ModeOf(path), 0644u);
   EXPECT_EQ(Entries(), 1u);

   std::string missing = Path("no/such/dir/alice.ruk");
   // With no directory to create a file in, the failure counts as an open one, not a write one.
   EXPECT_EQ(File_ReplaceContents(missing.c_str(), "x", 1, FILE_REPLACE_KEEP_MODE),
             FILE_REPLACE_OPEN_FAILED);
   EXPECT_EQ(errno, ENOENT);
}

} // namespace
