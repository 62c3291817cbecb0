/*
 * utilTmpWin32Test.cpp --
 *
 *    The safe temporary directory and private temporary files on Windows.
 *    The temporary directory is one of this test's own (through the
 *    "tmpDirectory" preference), and the directories' descriptors come
 *    through the security seam: Wine keeps no list a creator asks for.
 */

#include <gtest/gtest.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <windows.h>
#include <sddl.h>

#include "logCapture.h"
#include "runtimeHooks.h"
#include "util.h"
#include "w32util.h"

namespace {

std::string gTmp;          // the preference's temporary directory
std::string gUnsafe;       // the one directory the seam calls unsafe

char *
TmpPreference(const char *defaultValue, const char *name)
{
   if (strcmp(name, "tmpDirectory") == 0) {
      return strdup(gTmp.c_str());
   }
   return defaultValue != NULL ? strdup(defaultValue) : NULL;
}

PSECURITY_DESCRIPTOR
Copy(PSECURITY_DESCRIPTOR descriptor)
{
   DWORD size = GetSecurityDescriptorLength(descriptor);
   PSECURITY_DESCRIPTOR copy = malloc(size);
   memcpy(copy, descriptor, size);
   return copy;
}

/* Under the test's directory: a made directory's descriptor for every
 * path but the unsafe one, which gets a descriptor without any list.
 * Elsewhere (the temporary directories themselves): everyone may write. */
PSECURITY_DESCRIPTOR
Descriptors(const char *path)
{
   SECURITY_DESCRIPTOR absolute;
   PACL acl = NULL;
   if (strncmp(path, (gTmp + "\\").c_str(), gTmp.size() + 1) != 0) {
      PSECURITY_DESCRIPTOR open = NULL;
      ConvertStringSecurityDescriptorToSecurityDescriptorA("O:BAG:BAD:(A;;FA;;;WD)",
                                                           SDDL_REVISION_1, &open, NULL);
      PSECURITY_DESCRIPTOR copy = Copy(open);
      LocalFree(open);
      return copy;
   }
   if (path == gUnsafe) {
      InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
   } else if (!W32Util_BuildSafeDescriptor(&absolute, &acl)) {
      return NULL;
   }
   DWORD size = 0;
   MakeSelfRelativeSD(&absolute, NULL, &size);
   PSECURITY_DESCRIPTOR relative = malloc(size);
   MakeSelfRelativeSD(&absolute, relative, &size);
   free(acl);
   return relative;
}

/* The volume questions: one without access lists, and one whose
 * temporary directory is gone by the time candidates are tried. */
bool
NoAcls(const char *)
{
   return false;
}

bool
DirectoryVanishes(const char *path)
{
   RemoveDirectoryA(path);
   return true;
}

class SafeTmpTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char base[MAX_PATH + 1];
      GetTempPathA(sizeof base, base);
      gTmp = std::string(base) + "safe-tmp-test-" + std::to_string(GetCurrentProcessId());
      ASSERT_TRUE(CreateDirectoryA(gTmp.c_str(), NULL));
      char user[257];
      DWORD size = sizeof user;
      ASSERT_TRUE(GetUserNameA(user, &size));
      first = gTmp + "\\tamric-" + user;
      RuntimeHooks hooks = {};
      hooks.prefGetString = TmpPreference;
      RuntimeHooks_Install(&hooks);
      W32Util_SetSecurityReaderForTest(Descriptors);
      Util_ForgetSafeTmpDirForTest();
   }
   void TearDown() override
   {
      Util_ForgetSafeTmpDirForTest();
      W32Util_SetVolumeAclCheckForTest(NULL);
      W32Util_SetSecurityReaderForTest(NULL);
      RuntimeHooks_Reset();
      // Everything under the test's directory, two levels deep at most.
      for (const std::string &dir : made) {
         WIN32_FIND_DATAA entry;
         HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &entry);
         if (search != INVALID_HANDLE_VALUE) {
            do {
               DeleteFileA((dir + "\\" + entry.cFileName).c_str());
            } while (FindNextFileA(search, &entry));
            FindClose(search);
         }
         RemoveDirectoryA(dir.c_str());
      }
      RemoveDirectoryA(gTmp.c_str());
   }
   std::string first;
   std::vector<std::string> made;
};

std::string
Take(char *text)
{
   std::string s = text != NULL ? text : "(null)";
   free(text);
   return s;
}

TEST_F(SafeTmpTest, AFreeFirstNameIsMadeAndKept)
{
   ASSERT_TRUE(W32Util_DoesVolumeSupportAcls(gTmp.c_str()));
   std::string dir = Take(Util_GetSafeTmpDir(true));
   made.push_back(dir);
   EXPECT_EQ(first, dir);
   EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(dir.c_str()));
   EXPECT_EQ(dir, Take(Util_GetSafeTmpDir(true)));
}

TEST_F(SafeTmpTest, AnUnsafeFirstNameGivesWayToARandomSuffix)
{
   ASSERT_TRUE(CreateDirectoryA(first.c_str(), NULL));
   made.push_back(first);
   gUnsafe = first;
   std::string dir = Take(Util_GetSafeTmpDir(true));
   made.push_back(dir);
   ASSERT_EQ(first + "-", dir.substr(0, first.size() + 1));
   std::string suffix = dir.substr(first.size() + 1);
   EXPECT_FALSE(suffix.empty());
   EXPECT_EQ(std::string::npos, suffix.find_first_not_of("0123456789")) << dir;
   // Chosen once for the process, whatever the file system says later.
   gUnsafe = dir;
   EXPECT_EQ(dir, Take(Util_GetSafeTmpDir(true)));
   gUnsafe.clear();
}

TEST_F(SafeTmpTest, WithoutAccessListsAnExistingDirectoryIsTakenAsItIs)
{
   W32Util_SetVolumeAclCheckForTest(NoAcls);
   ASSERT_TRUE(CreateDirectoryA(first.c_str(), NULL));
   made.push_back(first);
   gUnsafe = first;   // refused on a volume with lists
   EXPECT_EQ(first, Take(Util_GetSafeTmpDir(true)));
   gUnsafe.clear();
}

TEST_F(SafeTmpTest, WithoutAccessListsAFileOfTheNameGivesWayToARandomSuffix)
{
   W32Util_SetVolumeAclCheckForTest(NoAcls);
   HANDLE file = CreateFileA(first.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
   ASSERT_NE(INVALID_HANDLE_VALUE, file);
   CloseHandle(file);
   std::string dir = Take(Util_GetSafeTmpDir(true));
   made.push_back(dir);
   DeleteFileA(first.c_str());
   ASSERT_EQ(first + "-", dir.substr(0, first.size() + 1)) << dir;
   DWORD attributes = GetFileAttributesA(dir.c_str());
   EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(SafeTmpTest, TheSearchEndsAfter251NamesAndKeepsNothing)
{
   LogCapture capture;
   W32Util_SetVolumeAclCheckForTest(DirectoryVanishes);
   EXPECT_EQ(nullptr, Util_GetSafeTmpDir(true));
   const std::string failed = "W32Util_CreateDirectory: CreateDirectory failed";
   size_t tries = 0;
   for (size_t at = capture.Log().find(failed); at != std::string::npos;
        at = capture.Log().find(failed, at + 1)) {
      tries++;
   }
   EXPECT_EQ(251u, tries);
   EXPECT_NE(std::string::npos,
             capture.Warnings().find("Util_GetSafeTmpDir: Failed to create a safe temporary "
                                     "directory, path \"" + first + "-"))
      << capture.Warnings();
   EXPECT_NE(std::string::npos,
             capture.Warnings().find("The maximum number of attempts was exceeded.\n"));

   // Nothing was kept: with the directory back the first name is made.
   ASSERT_TRUE(CreateDirectoryA(gTmp.c_str(), NULL));
   W32Util_SetVolumeAclCheckForTest(NULL);
   std::string dir = Take(Util_GetSafeTmpDir(true));
   made.push_back(dir);
   EXPECT_EQ(first, dir);
}

TEST_F(SafeTmpTest, PrivateFilesAreNumberedInTheSafeDirectory)
{
   std::string dir = Take(Util_GetSafeTmpDir(true));
   made.push_back(dir);
   for (int n = 0; n < 2; n++) {
      char *path = NULL;
      int fd = Util_MakeSafeTemp(NULL, &path);
      ASSERT_GE(fd, 0);
      _close(fd);
      EXPECT_EQ(dir + "\\tamric" + std::to_string(n), Take(path));
   }
   // A full path names its own directory and base.
   char *path = NULL;
   int fd = Util_MakeSafeTemp((gTmp + "\\log.ruk").c_str(), &path);
   ASSERT_GE(fd, 0);
   _close(fd);
   EXPECT_EQ(gTmp + "\\log.ruk0", Take(path));
   DeleteFileA((gTmp + "\\log.ruk0").c_str());
}

TEST(AccountSidWin32Test, UnknownAccountsHaveNoSid)
{
   EXPECT_EQ(nullptr, W32Util_GetAccountSid("no-such-account-alice"));
}

}  // namespace
