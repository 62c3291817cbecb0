/*
 * fileTmpWin32Test.cpp --
 *
 *    Path parts, the temporary directory, numbered temporary files and the
 *    volume queries on Windows.
 */

#include <gtest/gtest.h>
#include <io.h>
#include <string>
#include <windows.h>

#include "file.h"
#include "fileIO.h"

namespace {

// Checks the path, temporary-file and volume functions against the running Windows system. Take
// turns each returned C string into a std::string and frees it, writing NULL as "(null)", so a
// failed call compares like text. SystemTemp supplies the directory that the expected values are
// built on.
std::string
Take(char *text)
{
   std::string s = text != NULL ? text : "(null)";
   free(text);
   return s;
}

// GetTempPathA returns the length and ends the path with a backslash; the functions under test
// answer without one, so "C:\Temp\" is cut to "C:\Temp".
std::string
SystemTemp(void)
{
   char dir[MAX_PATH + 1];
   DWORD n = GetTempPathA(sizeof dir, dir);
   std::string s(dir, n);
   if (s.size() > 1 && s.back() == '\\') {
      s.pop_back();
   }
   return s;
}

TEST(FileTmpWin32Test, PathParts)
{
   // `directory` keeps its closing separator and `pathName` drops it, except at a drive's root:
   // "C:\vms\a.ruk" gives "\vms\" and "C:\vms", but "C:\a.ruk" gives "\" and "C:\".
   struct Case {
      const char *path, *volume, *directory, *base, *pathName;
   } cases[] = {
      {"C:\\vms\\a.ruk", "C:", "\\vms\\", "a.ruk", "C:\\vms"},
      {"C:\\a.ruk", "C:", "\\", "a.ruk", "C:\\"},
      {"\\\\host1\\share\\d\\x.rkdk", "\\\\host1\\share", "\\d\\", "x.rkdk", "\\\\host1\\share\\d"},
      {"x.ruk", "", "", "x.ruk", ""},
      {"d/x.ruk", "", "d/", "x.ruk", "d"},
   };
   for (const Case &c : cases) {
      char *volume, *directory, *base;
      File_SplitName(c.path, &volume, &directory, &base);
      EXPECT_EQ(c.volume, Take(volume)) << c.path;
      EXPECT_EQ(c.directory, Take(directory)) << c.path;
      EXPECT_EQ(c.base, Take(base)) << c.path;
      File_GetPathName(c.path, &directory, NULL);
      EXPECT_EQ(c.pathName, Take(directory)) << c.path;
   }
   // A leading backslash is enough without a drive, while "C:x" is relative to that drive's
   // current directory.
   EXPECT_TRUE(File_IsFullPath("C:\\x"));
   EXPECT_TRUE(File_IsFullPath("\\x"));
   EXPECT_FALSE(File_IsFullPath("C:x"));
   EXPECT_FALSE(File_IsFullPath("x\\y"));
}

TEST(FileTmpWin32Test, TheTemporaryDirectoryMustBeWritable)
{
   std::string temp = SystemTemp();
   EXPECT_EQ(temp, Take(File_GetTmpDir(true)));
   // Holds only while TEMP names the directory GetTempPathA reports, which looks at TMP first.
   EXPECT_EQ(temp, Take(File_GetTmpCandidate("%TEMP%\\")));
   EXPECT_EQ("(null)", Take(File_GetTmpCandidate("%TEMP%\\no-such-dir")));
   EXPECT_EQ("(null)", Take(File_GetTmpCandidate(NULL)));
}

TEST(FileTmpWin32Test, TemporaryFilesTakeTheFirstFreeNumber)
{
   std::string dir = SystemTemp() + "\\tmpnum-" + std::to_string(GetCurrentProcessId());
   ASSERT_TRUE(CreateDirectoryA(dir.c_str(), NULL));
   // Occupies number 1 beforehand, so the calls below must skip from t0 to t2.
   CloseHandle(CreateFileA((dir + "\\t1").c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
   const char *expected[] = {"\\t0", "\\t2", "\\t3"};
   for (const char *suffix : expected) {
      char *name = NULL;
      int fd = File_CreateTempIn(dir.c_str(), "t", &name);
      ASSERT_GE(fd, 0);
      _close(fd);
      // The file stays on disk after the close, which is what pushes the next call to a higher
      // number.
      EXPECT_EQ(dir + suffix, Take(name));
   }
   char *name = NULL;
   EXPECT_EQ(-1, File_CreateTempIn((dir + "\\missing").c_str(), "t", &name));
   EXPECT_EQ(NULL, name);
   // RemoveDirectoryA removes only an empty directory, so the files go first.
   for (const char *n : {"\\t0", "\\t1", "\\t2", "\\t3"}) {
      DeleteFileA((dir + n).c_str());
   }
   RemoveDirectoryA(dir.c_str());
}

TEST(FileTmpWin32Test, VolumeQueries)
{
   std::string temp = SystemTemp();
   std::string root = Take(File_GetVolumeRoot(temp.c_str()));
   // Takes the drive, colon and backslash, so the temporary directory must be on a lettered drive.
   EXPECT_EQ(temp.substr(0, 3), root);
   // A network path's volume ends with its share.
   EXPECT_EQ("\\\\host1\\share\\", Take(File_GetVolumeRoot("\\\\host1\\share\\d\\x.rkdk")));

   uint64_t caller, total, totalFree;
   EXPECT_TRUE(File_GetFreeSpaceEx(temp.c_str(), &caller, &total, &totalFree));
   EXPECT_GT(total, 0u);
   EXPECT_LE(caller, total);
   // The plain query answers the caller's free space; other programs write
   // to the same disk between the two readings, so they agree only roughly.
   int64_t plain = File_GetFreeSpace(temp.c_str());
   const int64_t slack = 1LL << 30;
   EXPECT_GE(plain, (int64_t)caller - slack);
   EXPECT_LE(plain, (int64_t)caller + slack);

   std::string id = Take(File_GetVolumeId(temp.c_str()));
   EXPECT_NE("(null)", id);
   EXPECT_EQ(std::string::npos, id.find_first_not_of("-0123456789")) << id;

   uint32_t sector = 0;
   EXPECT_TRUE(FileIO_GetSectorSize(temp.c_str(), &sector));
   EXPECT_GE(sector, 512u);
   // A power of two shares no bit with the number below it: 512 & 511 is 0, while 768 & 767 is
   // 512.
   EXPECT_EQ(0u, sector & (sector - 1)) << sector;
   // A network path needs its server's backslash.
   EXPECT_FALSE(FileIO_GetSectorSize("\\\\host1", &sector));
}

}  // namespace
