/*
 * quillanUtilWin32Test.cpp --
 *
 *    The utilities of the VM control library's build: canonical paths, the
 *    debug marker, security descriptors, the default VM folder and the
 *    event-log registration.
 */

#include <windows.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

#include "msgCaptureWin32.h"
#include "w32util.h"

namespace {

// Takes over a malloc'ed string and frees it. NULL becomes "(null)", so failures fit in the same
// table as results.
std::string
Take(char *s)
{
   std::string copy = s == NULL ? "(null)" : s;
   free(s);
   return copy;
}

TEST(QuillanUtilWin32Test, CanonicalPaths)
{
   struct Case {
      const char *path;
      const char *expected;
   } cases[] = {
      {"", "(null)"},
      {"\\\\Server\\Share\\X", "\\\\server\\share\\x"},   // remote: only lower-cased
      {"C:\\WINDOWS", "c:\\windows"},
      {"c:x", "(null)"},
   };
   for (const Case &c : cases) {
      MsgCapture capture;
      EXPECT_EQ(c.expected, Take(Util_GetCanonicalPath(c.path))) << c.path;
      EXPECT_EQ("", MsgCapture::text());   // a failure's reason goes to the log only
   }
   EXPECT_EQ(NULL, Util_GetCanonicalPath(NULL));
}

TEST(QuillanUtilWin32Test, DebugMarkerInTheSystemDriveRoot)
{
   const char *marker = "tamric-quillan-debug-marker.txt";
   char system[MAX_PATH + 1];
   ASSERT_GT(GetSystemDirectoryA(system, sizeof system), 3u);
   // The first three characters of the system directory are the drive's root:
   // "C:\\Windows\\system32" gives "C:\\". The length check above makes sure that they exist.
   std::string path = std::string(system, 3) + marker;
   // A marker left by an interrupted run would make the check for its absence fail.
   DeleteFileA(path.c_str());
   EXPECT_FALSE(W32Util_DebugService(NULL));
   EXPECT_FALSE(W32Util_DebugService(marker));
   HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
   ASSERT_NE(INVALID_HANDLE_VALUE, file);
   // The file was opened without sharing, so while this handle is open any other attempt to open
   // it would fail.
   CloseHandle(file);
   EXPECT_TRUE(W32Util_DebugService(marker));
   DeleteFileA(path.c_str());
}

TEST(QuillanUtilWin32Test, SecurityDescriptors)
{
   SECURITY_DESCRIPTOR descriptor;
   BOOL present = FALSE, defaulted = FALSE;
   // Starts as a bogus non-null value, so the null found below must have been written by the call.
   ACL *acl = (ACL *)1;
   ASSERT_TRUE(W32Util_SetSecurityDescriptorW(&descriptor, NULL));
   ASSERT_TRUE(GetSecurityDescriptorDacl(&descriptor, &present, &acl, &defaulted));
   EXPECT_TRUE(present);
   EXPECT_EQ(nullptr, acl);   // a null DACL: everyone

   EXPECT_FALSE(W32Util_SetSecurityDescriptorW(&descriptor, L"tamric-no-such-account"));

   wchar_t user[256];
   // GetUserNameW counts in characters, not bytes, so this is the array's length and not its
   // sizeof.
   DWORD size = 256;
   ASSERT_TRUE(GetUserNameW(user, &size));
   ASSERT_TRUE(W32Util_SetSecurityDescriptorW(&descriptor, user));
   ASSERT_TRUE(GetSecurityDescriptorDacl(&descriptor, &present, &acl, &defaulted));
   ASSERT_NE(nullptr, acl);
   EXPECT_EQ(1, acl->AceCount);
   ACCESS_ALLOWED_ACE *ace = NULL;
   // The entry lies inside the ACL, which belongs to the descriptor. It may be read only until the
   // descriptor's DACL is freed below.
   ASSERT_TRUE(GetAce(acl, 0, (void **)&ace));
   EXPECT_EQ((DWORD)GENERIC_ALL, ace->Mask);
   W32Util_FreeSecurityDescriptorDacl(&descriptor);
}

TEST(QuillanUtilWin32Test, DefaultVMFolder)
{
   char given[] = "C:\\tamric-vm-folder-test";
   char *kept = (char *)malloc(sizeof given);
   memcpy(kept, given, sizeof given);
   // Compares pointers, not text: a given path comes back as the same string, so the one free
   // below is enough. The folder itself must exist afterwards.
   EXPECT_EQ(kept, W32Util_GetDefaultVMPath(kept));
   EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(given));
   RemoveDirectoryA(given);
   free(kept);

   std::string made = Take(W32Util_GetDefaultVMPath(NULL));
   const std::string tail = "\\My Virtual Machines";
   // Must hold before the subtraction below, which would wrap around for a shorter path and make
   // substr throw.
   ASSERT_GT(made.size(), tail.size());
   EXPECT_EQ(tail, made.substr(made.size() - tail.size()));
}

TEST(QuillanUtilWin32Test, EventLogRegistration)
{
   const char *source = "TamricQuillanTest";
   // Writes below HKEY_LOCAL_MACHINE, so the test needs an account that may change that part of
   // the registry.
   ASSERT_TRUE(W32Util_RegisterEventLog(source, 7, "C:\\msg.dll", NULL, 3, "C:\\param.dll"));
   HKEY key;
   ASSERT_EQ(ERROR_SUCCESS,
             RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                           "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
                           "TamricQuillanTest", 0, KEY_READ, &key));
   DWORD value = 0, size = sizeof value, type = 0;
   EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "CategoryCount", NULL, &type, (BYTE *)&value,
                                            &size));
   EXPECT_EQ(3u, value);
   char text[64];
   // The size is both input and output. The previous query left 4 in it, the size of a DWORD,
   // which would be too small for the path.
   size = sizeof text;
   EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "EventMessageFile", NULL, &type, (BYTE *)text,
                                            &size));
   EXPECT_EQ((DWORD)REG_EXPAND_SZ, type);
   EXPECT_STREQ("C:\\msg.dll", text);
   // The category file was passed as NULL, so no such value may exist, not even an empty one.
   EXPECT_NE(ERROR_SUCCESS, RegQueryValueExA(key, "CategoryMessageFile", NULL, NULL, NULL, NULL));
   RegCloseKey(key);

   EXPECT_TRUE(W32Util_UnregisterEventLog(source));
   // The first call removed the registration, so a second one has nothing to remove and must
   // report failure.
   EXPECT_FALSE(W32Util_UnregisterEventLog(source));
   // A registry key name holds at most 255 characters, so a source name of 300 cannot become a
   // key.
   EXPECT_FALSE(W32Util_RegisterEventLog(std::string(300, 's').c_str(), 7, NULL, NULL, 0, NULL));
}

} // namespace
