/*
 * w32utilSafeDirWin32Test.cpp --
 *
 *    Safe directories, decided on security descriptors built in memory:
 *    Wine gives a new directory its own default list whatever the creator
 *    asked for, so the descriptors are handed to the check through its seam.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <windows.h>
#include <sddl.h>

#include "w32util.h"

namespace {

PSECURITY_DESCRIPTOR gDescriptor;   // what the seam hands out (copied)

PSECURITY_DESCRIPTOR
HandOut(const char *)
{
   DWORD size = GetSecurityDescriptorLength(gDescriptor);
   PSECURITY_DESCRIPTOR copy = malloc(size);
   memcpy(copy, gDescriptor, size);
   return copy;
}

class SafeDirTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char base[MAX_PATH + 1];
      GetTempPathA(sizeof base, base);
      dir = std::string(base) + "safe-dir-test-" + std::to_string(GetCurrentProcessId());
      PSID sid = NULL;
      ASSERT_TRUE(W32Util_GetCurrentUserSid(&sid));
      char *text = NULL;
      ConvertSidToStringSidA(sid, &text);
      user = text;
      LocalFree(text);
      free(sid);
   }
   void TearDown() override
   {
      W32Util_SetSecurityReaderForTest(NULL);
      RemoveDirectoryA(dir.c_str());
   }
   /* `sddl` with every "%u" standing for the current user. */
   bool SafeWith(std::string sddl)
   {
      for (size_t at; (at = sddl.find("%u")) != std::string::npos;) {
         sddl.replace(at, 2, user);
      }
      PSECURITY_DESCRIPTOR built = NULL;
      EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
         sddl.c_str(), SDDL_REVISION_1, &built, NULL)) << sddl;
      gDescriptor = built;
      W32Util_SetSecurityReaderForTest(HandOut);
      bool safe = W32Util_IsDirectorySafe(dir.c_str());
      LocalFree(built);
      return safe;
   }
   std::string dir, user;
};

TEST_F(SafeDirTest, TheDescriptorOfAMadeDirectoryIsSafe)
{
   ASSERT_TRUE(W32Util_MakeSafeDirectory((dir + "\\").c_str()));
   EXPECT_FALSE(W32Util_MakeSafeDirectory(dir.c_str()));   // it exists now

   SECURITY_DESCRIPTOR absolute;
   PACL acl = NULL;
   ASSERT_TRUE(W32Util_BuildSafeDescriptor(&absolute, &acl));
   DWORD size = 0;
   MakeSelfRelativeSD(&absolute, NULL, &size);
   std::string relative(size, '\0');
   ASSERT_TRUE(MakeSelfRelativeSD(&absolute, relative.data(), &size));
   free(acl);
   gDescriptor = relative.data();
   W32Util_SetSecurityReaderForTest(HandOut);
   EXPECT_TRUE(W32Util_IsDirectorySafe(dir.c_str()));
}

TEST_F(SafeDirTest, EveryCheckFailsClosed)
{
   ASSERT_TRUE(CreateDirectoryA(dir.c_str(), NULL));
   const std::string grants = "(A;;0x101F0000;;;BA)(A;;0x101F0000;;;%u)";
   struct {
      std::string sddl;
      bool safe;
   } cases[] = {
      {"O:%uD:P" + grants, true},
      {"D:P" + grants, true},                          // no owner named
      {"O:%uD:P" + grants + "(A;;GR;;;WD)", false},    // a third entry
      {"O:%uD:" + grants, false},                      // inherits
      {"O:WDD:P" + grants, false},                     // another owner
      {"O:%uD:P(A;;0x101F0000;;;BA)(A;;GR;;;WD)", false},   // the user not granted
      {"O:%uD:P(A;;0x101F0000;;;BA)(D;;0x101F0000;;;%u)", false},  // denied, not granted
      {"O:%uD:P(A;;0x10000000;;;BA)(A;;0x10000000;;;%u)", false},  // without READ_CONTROL
      {"O:%u", false},                                 // no list at all
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.safe, SafeWith(c.sddl)) << c.sddl;
   }
}

TEST_F(SafeDirTest, OnlyAnExistingDirectoryCanBeSafe)
{
   EXPECT_FALSE(W32Util_IsDirectorySafe(dir.c_str()));
   HANDLE file = CreateFileA(dir.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
   ASSERT_NE(INVALID_HANDLE_VALUE, file);
   CloseHandle(file);
   EXPECT_FALSE(W32Util_IsDirectorySafe(dir.c_str()));
   DeleteFileA(dir.c_str());
}

} // namespace
