/*
 * File utilities on real files in a scratch directory: names, temporary
 * files, links, directory trees, search paths, copies across file systems
 * and the choice of the temporary directory.
 */

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "file.h"
#include "fileTestUtil.h"

using filetest::ReadFile;
using filetest::ScratchDir;
using filetest::WriteFile;

namespace {

// Runs the file utilities on real files and compares what they return with what is then on disk.
// Tests that need files use this fixture, whose base class gives each one an empty directory and
// records messages; pure name functions are tested without it. Strings the module allocates go
// through Take, which frees them. Some tests change state of the whole process, such as the
// environment, the working directory or the hooks, and must put it back or do the work in a child.
class FileTest : public ScratchDir {};

// Takes over a malloc'd string: copies it and frees it. A null becomes "<null>", so it shows up as
// a failed comparison instead of a crash.
std::string
Take(char *s)
{
   std::string r = s != NULL ? s : "<null>";
   free(s);
   return r;
}

} // namespace

TEST(File, PathNamesTable)
{
   struct Case {
      const char *path, *splitDir, *dir, *base;
   } cases[] = {
      {"/a/b/c", "/a/b/", "/a/b", "c"},
      {"/c", "/", "", "c"},
      {"c", "", "", "c"},
      {"/a/b/", "/a/b/", "/a/b", ""},
      {"a/b", "a/", "a", "b"},
   };
   for (const Case &c : cases) {
      char *volume, *dir, *base;
      File_SplitName(c.path, &volume, &dir, &base);
      EXPECT_EQ("", Take(volume)) << c.path;
      EXPECT_EQ(c.splitDir, Take(dir)) << c.path;
      EXPECT_EQ(c.base, Take(base)) << c.path;
      // dir and base can be reused because Take has already freed the first pair. Unlike the split
      // above, this call drops the slash that ends the directory, so "/c" gives "" here and "/"
      // there.
      File_GetPathName(c.path, &dir, &base);
      EXPECT_EQ(c.dir, Take(dir)) << c.path;
      EXPECT_EQ(c.base, Take(base)) << c.path;
   }
}

TEST(File, ReplaceExtension)
{
   // The number counts the extensions that follow it, and one of them is replaced if the name ends
   // in it.
   EXPECT_EQ("/vm/a.rkdk", Take(File_ReplaceExtension("/vm/a.dsk", ".rkdk", 2, ".dsk", ".img")));
   // ".img" is not listed, so it stays and the new extension is added after it.
   EXPECT_EQ("/vm/a.img.rkdk", Take(File_ReplaceExtension("/vm/a.img", ".rkdk", 1, ".dsk")));
   EXPECT_EQ("/vm/a.rkdk", Take(File_ReplaceExtension("/vm/a", ".rkdk", 1, ".dsk")));
   // Only the last extension goes: ".rkdk" is taken off and put back, and ".dsk" before it is left
   // alone.
   EXPECT_EQ("a.dsk.rkdk", Take(File_ReplaceExtension("a.dsk.rkdk", ".rkdk", 1, ".rkdk")));
}

TEST(File, RemoteFileSystemsAreThoseNotKnownToBeLocal)
{
   struct Case {
      const char *name;
      // 64 bits keep values such as 0xFF534D42 positive, where a 32-bit int would make them
      // negative.
      int64_t type;
      bool remote;
   } cases[] = {
      {"ext4", 0xEF53, false},     {"tmpfs", 0x01021994, false}, {"xfs", 0x58465342, false},
      {"btrfs", 0x9123683E, false}, {"overlay", 0x794C7630, false},
      {"nfs", 0x6969, true},       {"smb", 0x517B, true},        {"cifs", 0xFF534D42, true},
      {"smb2", 0xFE534D42, true},  {"fuse", 0x65735546, true},   {"9p", 0x01021997, true},
      {"cluster", 0x2FABF15E, true}, {"unknown", 0x12345678, true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.remote, File_IsRemoteType(c.type)) << c.name;
   }
}

TEST_F(FileTest, CreateTempTakesTheFirstFreeNumber)
{
   // With no prefix given, the file goes to the temporary directory, so this points it at the
   // scratch directory where 0 and 1 are already taken.
   setenv("TMPDIR", dir.c_str(), 1);
   WriteFile(Path("tamric0"), "");
   WriteFile(Path("tamric1"), "");
   char *name = NULL;
   int fd = File_CreateTemp(NULL, &name);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(Path("tamric2"), name);
   struct stat st;
   ASSERT_EQ(0, fstat(fd, &st));
   EXPECT_EQ(0600u, st.st_mode & 0777);
   close(fd);
   free(name);

   // A given prefix is used as a path of its own, and its numbering starts at 0 again.
   fd = File_CreateTemp(Path("probe").c_str(), &name);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(Path("probe0"), name);
   close(fd);
   free(name);

   EXPECT_EQ(-1, File_CreateTempIn(Path("missing").c_str(), "x", &name));
   EXPECT_NE(std::string::npos, filetest::gMessages.find("Failed to create temporary file"));
   // The environment is shared by the whole process, and this directory is gone once the test
   // ends.
   unsetenv("TMPDIR");
}

TEST_F(FileTest, UnlinkTakesALinksTargetWithIt)
{
   WriteFile(Path("target"), "data");
   ASSERT_EQ(0, symlink("target", Path("link").c_str()));   // relative to the link's folder
   EXPECT_EQ(0, File_Unlink(Path("link").c_str()));
   EXPECT_FALSE(File_Exists(Path("target").c_str()));
   EXPECT_EQ(-1, access(Path("link").c_str(), F_OK));

   ASSERT_EQ(0, symlink(Path("gone").c_str(), Path("dangling").c_str()));
   EXPECT_EQ(0, File_Unlink(Path("dangling").c_str()));
   struct stat st;
   // lstat is needed here: a call that follows links would fail for a dangling link even if it
   // were still there.
   EXPECT_NE(0, lstat(Path("dangling").c_str(), &st));

   // Cleared first, so that ENOENT can only come from the call below.
   errno = 0;
   EXPECT_EQ(-1, File_Unlink(Path("never").c_str()));
   EXPECT_EQ(ENOENT, errno);
   EXPECT_EQ(0, File_UnlinkIfExists(Path("never").c_str()));
}

TEST_F(FileTest, DeleteDirectoryTreeStaysInsideTheTree)
{
   // Outside the tree: a folder and a file that links inside point at.
   ASSERT_EQ(0, mkdir(Path("outside").c_str(), 0755));
   WriteFile(Path("outside/keep"), "keep");
   WriteFile(Path("outsideFile"), "keep");

   ASSERT_EQ(0, mkdir(Path("tree").c_str(), 0755));
   ASSERT_EQ(0, mkdir(Path("tree/sub").c_str(), 0755));
   ASSERT_EQ(0, mkdir(Path("tree/sub/deeper").c_str(), 0700));
   WriteFile(Path("tree/a"), "a");
   WriteFile(Path("tree/sub/deeper/b"), "b");
   // Both links must be removed as links. If the deletion followed them, outside/keep or
   // outsideFile would be lost.
   ASSERT_EQ(0, symlink(Path("outside").c_str(), Path("tree/sub/dirLink").c_str()));
   ASSERT_EQ(0, symlink(Path("outsideFile").c_str(), Path("tree/fileLink").c_str()));

   EXPECT_TRUE(File_DeleteDirectoryTree(Path("tree").c_str()));
   EXPECT_FALSE(File_Exists(Path("tree").c_str()));
   EXPECT_EQ("keep", ReadFile(Path("outside/keep")));
   EXPECT_EQ("keep", ReadFile(Path("outsideFile")));

   EXPECT_TRUE(File_DeleteDirectoryTree(Path("tree").c_str())) << "a missing tree is deleted";
}

TEST_F(FileTest, ListDirectoryLeavesOutDots)
{
   WriteFile(Path("one"), "");
   ASSERT_EQ(0, mkdir(Path("two").c_str(), 0755));
   char **names = NULL;
   ASSERT_EQ(2, File_ListDirectory(dir.c_str(), &names));
   std::string both = std::string(names[0]) + "," + names[1];
   // The order of directory entries is not fixed, so both are accepted.
   EXPECT_TRUE(both == "one,two" || both == "two,one") << both;
   free(names[0]);
   free(names[1]);
   free(names);
   EXPECT_EQ(-1, File_ListDirectory(Path("missing").c_str(), &names));
}

TEST_F(FileTest, FindFileInSearchPath)
{
   ASSERT_EQ(0, mkdir(Path("cwd").c_str(), 0755));
   ASSERT_EQ(0, mkdir(Path("second").c_str(), 0755));
   ASSERT_EQ(0, mkdir(Path("cwd/rel").c_str(), 0755));
   WriteFile(Path("second/tool"), "");
   WriteFile(Path("cwd/rel/other"), "");

   // "." stands for the directory passed as the third argument, not for the working directory of
   // the process. It has no "tool", so the search goes on to the second entry.
   std::string search = ".;" + Path("second");
   char *found = NULL;
   ASSERT_TRUE(File_FindFileInSearchPath("tool", search.c_str(), Path("cwd").c_str(), &found));
   EXPECT_EQ(Path("second/tool"), Take(found));

   // The "x/" of the name is dropped and only "other" is looked for. The relative entry "rel" is
   // taken from the passed directory, which gives cwd/rel/other.
   ASSERT_TRUE(File_FindFileInSearchPath("x/other", ".;rel", Path("cwd").c_str(), &found));
   EXPECT_EQ(Path("cwd/rel/other"), Take(found));

   EXPECT_FALSE(File_FindFileInSearchPath("nothing", search.c_str(), Path("cwd").c_str(), NULL));
}

TEST_F(FileTest, CopyAskRenameAndReplace)
{
   WriteFile(Path("src"), std::string(5000, 'x'));
   WriteFile(Path("dst"), "old");

   EXPECT_FALSE(File_CopyFromNameToName(Path("src").c_str(), Path("dst").c_str(),
                                        FILE_PROMPT_CANCEL));
   EXPECT_EQ("old", ReadFile(Path("dst"))) << "cancel leaves the file";
   // Must come before the failing copy below, which adds to the same recorded messages.
   EXPECT_EQ("", filetest::gMessages) << "cancel fails silently";

   EXPECT_TRUE(File_CopyFromNameToName(Path("src").c_str(), Path("dst").c_str(),
                                       FILE_PROMPT_OVERWRITE));
   EXPECT_EQ(std::string(5000, 'x'), ReadFile(Path("dst")));

   EXPECT_FALSE(File_CopyFromNameToName(Path("none").c_str(), Path("dst2").c_str(),
                                        FILE_PROMPT_OVERWRITE));
   EXPECT_NE(std::string::npos, filetest::gMessages.find("for read access: "));

   // Replace: the new file takes the old one's place and permission bits.
   WriteFile(Path("cfg"), "v1", 0640);
   // The two modes differ on purpose: 0640 at the end shows that the bits came from the old file
   // and not from the new one.
   WriteFile(Path("cfg.new"), "v2", 0600);
   ASSERT_TRUE(File_Replace(Path("cfg").c_str(), Path("cfg.new").c_str()));
   EXPECT_EQ("v2", ReadFile(Path("cfg")));
   struct stat st;
   ASSERT_EQ(0, stat(Path("cfg").c_str(), &st));
   EXPECT_EQ(0640u, st.st_mode & 0777);
   EXPECT_FALSE(File_Exists(Path("cfg.new").c_str()));
}

TEST_F(FileTest, RenameAcrossFileSystemsCopiesThenRemoves)
{
   // A plain rename cannot cross file systems, so the copying path needs a second real one;
   // /dev/shm is usually a tmpfs of its own.
   char tmpl[] = "/dev/shm/fileTest.XXXXXX";
   if (mkdtemp(tmpl) == NULL) {
      GTEST_SKIP() << "no /dev/shm";
   }
   std::string other = tmpl;
   struct stat a, b;
   ASSERT_EQ(0, stat(dir.c_str(), &a));
   ASSERT_EQ(0, stat(other.c_str(), &b));
   // On one device a plain rename would succeed and the test would prove nothing about copying.
   // The directory is removed first because GTEST_SKIP returns from the test.
   if (a.st_dev == b.st_dev) {
      rmdir(tmpl);
      GTEST_SKIP() << "/dev/shm and /tmp are one file system here";
   }
   WriteFile(Path("moving"), "contents");
   std::string target = other + "/moved";
   EXPECT_TRUE(File_Rename(Path("moving").c_str(), target.c_str()));
   EXPECT_EQ("contents", ReadFile(target));
   EXPECT_FALSE(File_Exists(Path("moving").c_str()));
   // This directory lies outside the scratch directory, so TearDown would not remove it.
   unlink(target.c_str());
   rmdir(tmpl);
}

TEST_F(FileTest, SizesTimesAndSameFile)
{
   WriteFile(Path("f"), "12345");
   EXPECT_EQ(5, File_GetSize(Path("f").c_str()));
   EXPECT_EQ(-1, File_GetSize(Path("none").c_str()));
   EXPECT_GT(File_GetModTime(Path("f").c_str()), 0);
   std::string when = Take(File_GetModTimeString(Path("f").c_str()));
   // The text must not carry the newline that ctime puts at the end of its result.
   EXPECT_EQ(std::string::npos, when.find('\n'));
   EXPECT_GT(when.size(), 10u);

   // A path that does not exist yet is measured on its nearest folder.
   EXPECT_GT(File_GetFreeSpace(Path("not/yet/there").c_str()), 0);
   EXPECT_GE(File_GetCapacity(dir.c_str()), File_GetFreeSpace(dir.c_str()));

   // A hard link is a second name for one file. "g" has the same bytes but is a file of its own,
   // so equal contents are not enough.
   ASSERT_EQ(0, link(Path("f").c_str(), Path("hard").c_str()));
   WriteFile(Path("g"), "12345");
   EXPECT_TRUE(File_IsSameFile(Path("f").c_str(), Path("hard").c_str()));
   EXPECT_FALSE(File_IsSameFile(Path("f").c_str(), Path("g").c_str()));
   EXPECT_FALSE(File_IsSameFile(Path("f").c_str(), Path("none").c_str()));
}

TEST_F(FileTest, KindsAndFullPaths)
{
   WriteFile(Path("f"), "");
   ASSERT_EQ(0, symlink(Path("f").c_str(), Path("l").c_str()));
   EXPECT_TRUE(File_IsFile(Path("l").c_str())) << "links are followed";
   EXPECT_FALSE(File_IsDirectory(Path("f").c_str()));
   EXPECT_TRUE(File_IsDirectory(dir.c_str()));
   EXPECT_FALSE(File_IsFile(Path("none").c_str()));

   // The working directory belongs to the whole process, so it is saved here and restored before
   // TearDown deletes the directory the test moves into.
   char *cwd = File_Cwd(NULL);
   ASSERT_EQ(0, chdir(dir.c_str()));
   // "sub" has to exist for the "./sub/../f" case, since a path that cannot be resolved is only
   // joined to the working directory, as "missing/x" shows.
   ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0755));
   EXPECT_EQ(Path("f"), Take(File_FullPath("./sub/../f"))) << "relative paths are resolved";
   EXPECT_EQ(Path("f"), Take(File_FullPath("f")));
   EXPECT_EQ(Path("missing/x"), Take(File_FullPath("missing/x"))) << "unresolvable joins stay";
   EXPECT_EQ("/x/../y", Take(File_FullPath("/x/../y"))) << "full paths are not normalized";
   EXPECT_EQ(dir, Take(File_FullPath(NULL)));
   ASSERT_EQ(0, chdir(cwd));
   free(cwd);
}

TEST_F(FileTest, TmpDirSkipsWhatTheUserCannotWriteTo)
{
   // Root may write anywhere; an ordinary user may not write to 0555.
   ASSERT_EQ(0, mkdir(Path("readonly").c_str(), 0555));
   // mkdir applies the umask, chmod does not. With a mask of 022 the "open" directory would end up
   // 0755 and be closed to the unprivileged user.
   chmod(Path("readonly").c_str(), 0555);
   ASSERT_EQ(0, mkdir(Path("open").c_str(), 0777));
   chmod(Path("open").c_str(), 0777);
   std::string readonly = Path("readonly"), open = Path("open");

   // A child is used because the dropped privileges cannot be regained, and its changes to TMPDIR
   // end with it.
   ChildResult r = RunInChild([&] {
      // Must come first, as root passes the permission checks this test relies on.
      filetest::DropToNobody();
      setenv("TMPDIR", readonly.c_str(), 1);
      char *tmp = File_GetTmpDir(false);
      bool fellThrough = tmp != NULL && strcmp(tmp, "/tmp") == 0;
      free(tmp);
      setenv("TMPDIR", open.c_str(), 1);
      tmp = File_GetTmpDir(false);
      bool tookOpen = tmp != NULL && tmp == open;
      free(tmp);
      // The status tells which step failed: 4 when the read-only directory was not passed over for
      // /tmp, 5 when the writable one was not taken, and 3 from the drop itself.
      _exit(fellThrough ? (tookOpen ? 0 : 5) : 4);
   });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(0, r.status) << r.err;
}

TEST_F(FileTest, LargeFileProbe)
{
   EXPECT_TRUE(File_SupportsLargeFiles(dir.c_str()));
   char **names = NULL;
   EXPECT_EQ(0, File_ListDirectory(dir.c_str(), &names)) << "the probe is removed";
   free(names);
   // "x" is never created, so the answer has to come for a path that does not exist yet.
   EXPECT_TRUE(File_VolumeSupportsLargeFiles(Path("x").c_str()));
}

namespace {

// Answers still to be given, as button indexes, oldest first. A test must queue one for each
// question it expects, because taking from an empty vector is undefined.
std::vector<int> gAnswers;
std::string gQuestion;
std::vector<std::string> gButtons;

// Plays the user: keeps the formatted question and its buttons for the test to inspect, then
// removes and returns the next queued answer.
int AnswerInTurn(const char *const *buttons, int defaultIndex, const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gQuestion = buf;
   gButtons.clear();
   for (int i = 0; buttons[i] != NULL; i++) {
      gButtons.push_back(buttons[i]);
   }
   // The default index is stored as a last entry, so one comparison covers both the buttons and
   // the default.
   gButtons.push_back(std::to_string(defaultIndex));
   int answer = gAnswers.front();
   gAnswers.erase(gAnswers.begin());
   return answer;
}

} // namespace

TEST_F(FileTest, CreatePromptAsksUntilTheUserDecides)
{
   // Replaces the recording hooks that SetUp installed, for this test only; TearDown resets them.
   RuntimeHooks hooks = {};
   hooks.msgQuestionV = AnswerInTurn;
   RuntimeHooks_Install(&hooks);
   WriteFile(Path("exists"), "old contents");

   FileIODescriptor f;
   FileIO_Invalidate(&f);
   // The first answer leads to another try, which finds the file still there and asks again. The
   // second one opens it emptied, and by then the queue is used up.
   gAnswers = {0, 1};   // Retry (still there), then Overwrite
   ASSERT_EQ(FILEIO_SUCCESS, File_CreatePrompt(&f, Path("exists").c_str(), 0, FILE_PROMPT_ASK));
   EXPECT_TRUE(gAnswers.empty()) << "asked twice";
   EXPECT_EQ(0, FileIO_GetSize(&f)) << "overwriting empties the file";
   FileIO_Close(&f);
   EXPECT_NE(std::string::npos, gQuestion.find("The '" + Path("exists") + "' file that "));
   EXPECT_EQ((std::vector<std::string>{"@&!*@*@(button.file.create.retry)Retry",
                                        "@&!*@*@(button.file.create.overwrite)Overwrite",
                                        "@&!*@*@(button.cancel)Cancel", "2"}),
             gButtons);

   // Index 2 is the Cancel button: the call reports the cancellation and leaves the descriptor
   // invalid, so there is nothing to close.
   gAnswers = {2};
   EXPECT_EQ(FILEIO_CANCELLED, File_CreatePrompt(&f, Path("exists").c_str(), 0, FILE_PROMPT_ASK));
   EXPECT_FALSE(FileIO_IsValid(&f));
}
