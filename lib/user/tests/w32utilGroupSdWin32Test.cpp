/*
 * w32utilGroupSdWin32Test.cpp --
 *
 *    The descriptor for the maker's user group: Wine has no such group, so
 *    its missing-group text comes from the real lookup, and the granted
 *    descriptor from a lookup that finds the group (as Everyone's SID).
 */

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <windows.h>

#include "w32util.h"

namespace {

SID_NAME_USE gUse = SidTypeAlias;

BOOL WINAPI
FoundAsEveryone(LPCWSTR, LPCWSTR, PSID sid, LPDWORD sidSize, LPWSTR, LPDWORD, PSID_NAME_USE use)
{
   SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
   PSID everyone = NULL;
   AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
   BOOL ok = CopySid(*sidSize, sid, everyone);
   FreeSid(everyone);
   *use = gUse;
   return ok;
}

TEST(GroupSdWin32Test, AMissingGroupIsNamedInTheText)
{
   SECURITY_DESCRIPTOR descriptor;
   PACL acl = (PACL)1;
   char text[256] = "";
   EXPECT_FALSE(W32Util_SetSDWithVmGroupPriv(&descriptor, GENERIC_READ, &acl, text, sizeof text));
   EXPECT_EQ(nullptr, acl);
   EXPECT_EQ(0, strncmp(text, "Can't look up Tamric User Group group. ", 39)) << text;
   EXPECT_EQ(1332u, GetLastError());
   // Without a text buffer the failure is still reported.
   EXPECT_FALSE(W32Util_SetSDWithVmGroupPriv(&descriptor, GENERIC_READ, &acl, NULL, 0));
}

TEST(GroupSdWin32Test, TheGroupAndTheAdministratorsAreGranted)
{
   W32Util_SetAccountLookupForTest(FoundAsEveryone);
   SECURITY_DESCRIPTOR descriptor;
   PACL acl = NULL;
   char text[256] = "";
   gUse = SidTypeUser;
   EXPECT_FALSE(W32Util_SetSDWithVmGroupPriv(&descriptor, GENERIC_READ, &acl, text, sizeof text));
   EXPECT_STREQ("Bad account type for Tamric User Group group.\n", text);

   gUse = SidTypeAlias;
   ASSERT_TRUE(W32Util_SetSDWithVmGroupPriv(&descriptor, FILE_GENERIC_READ, &acl, text,
                                            sizeof text));
   ASSERT_NE(nullptr, acl);
   EXPECT_EQ(2, acl->AceCount);
   BOOL present = FALSE, defaulted = TRUE;
   PACL set = NULL;
   ASSERT_TRUE(GetSecurityDescriptorDacl(&descriptor, &present, &set, &defaulted));
   EXPECT_TRUE(present);
   EXPECT_FALSE(defaulted);
   EXPECT_EQ(acl, set);
   ACCESS_ALLOWED_ACE *first = NULL;
   ASSERT_TRUE(GetAce(acl, 0, (void **)&first));
   EXPECT_EQ((DWORD)FILE_GENERIC_READ, first->Mask);
   free(acl);
   W32Util_SetAccountLookupForTest(NULL);
}

} // namespace
