/*
 * fileWritableWin32Test.cpp --
 *
 *    Whether a directory is writable, decided on security descriptors built
 *    in memory: Wine keeps no descriptor given to a directory, but its
 *    access check works on any descriptor the test hands it.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <windows.h>
#include <sddl.h>

#include "file.h"
#include "w32util.h"

namespace {

const char *gSddl;

PSECURITY_DESCRIPTOR
FromSddl(const char *)
{
   PSECURITY_DESCRIPTOR built = NULL;
   if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(gSddl, SDDL_REVISION_1, &built,
                                                             NULL)) {
      return NULL;
   }
   DWORD size = GetSecurityDescriptorLength(built);
   PSECURITY_DESCRIPTOR copy = malloc(size);
   memcpy(copy, built, size);
   LocalFree(built);
   return copy;
}

std::string
TempDirectory()
{
   char dir[MAX_PATH + 1];
   GetTempPathA(sizeof dir, dir);
   return dir;
}

TEST(FileWritableWin32Test, TheDescriptorDecides)
{
   std::string dir = TempDirectory();
   struct {
      const char *sddl;
      int expected;
   } cases[] = {
      {"O:WDG:WDD:(A;;GA;;;WD)", 1},                 // everyone may do anything
      {"O:WDG:WDD:(A;;GR;;;WD)", 0},                 // read only, owner or not
      {"O:WDG:WDD:(D;;GW;;;WD)(A;;GA;;;WD)", 0},     // write denied first
      {"O:WDG:WDD:", 0},                             // an empty list allows nothing
      {"D:(A;;GR;;;WD)", 1},                         // no owner, no group: no security
   };
   for (const auto &c : cases) {
      gSddl = c.sddl;
      W32Util_SetSecurityReaderForTest(FromSddl);
      EXPECT_EQ(c.expected, File_IsWritableDir(dir.c_str())) << c.sddl;
   }
   W32Util_SetSecurityReaderForTest(NULL);
}

TEST(FileWritableWin32Test, OnlyAnExistingDirectoryCanBeWritable)
{
   std::string dir = TempDirectory();
   EXPECT_EQ(1, File_IsWritableDir(dir.c_str()));
   std::string file = dir + "writable-check.ruk";
   HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
   ASSERT_NE(INVALID_HANDLE_VALUE, h);
   CloseHandle(h);
   EXPECT_EQ(0, File_IsWritableDir(file.c_str()));
   DeleteFileA(file.c_str());
   EXPECT_EQ(0, File_IsWritableDir((dir + "missing-dir").c_str()));
   EXPECT_EQ(0, File_IsWritableDir(NULL));
}

} // namespace
