/*
 * w32utilGroupSdWin32.cpp --
 *
 *    The security descriptor that grants a right to the maker's user group
 *    and to the administrators (for objects that the group's members share
 *    with the services).
 */

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <windows.h>

#include "panic.h"
#include "w32util.h"

// The account name is the one looked up in the system; the other string appears only in error
// texts.
static const wchar_t kGroupAccount[] = L"__tamric__";
static const char kGroupShown[] = "Tamric User Group";

// BuildList looks the group up through this pointer, so a test can run without the account
// existing on the machine.
static W32UtilAccountLookup gLookup = LookupAccountNameW;

// NULL restores the system's lookup.
void
W32Util_SetAccountLookupForTest(W32UtilAccountLookup lookup)
{
   gLookup = lookup != NULL ? lookup : LookupAccountNameW;
}

/* The system's text for `error`, without its line end. */
static std::string
ErrorText(DWORD error)
{
   char text[1024];
   DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                            error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text,
                            NULL);
   if (n == 0) {
      // Used when the system has no text: error 5 becomes "Error 00000005".
      snprintf(text, sizeof text, "Error %08lx", error);
      return text;
   }
   std::string result(text, n);
   // The full stop goes as well as the line end, because callers append their own punctuation.
   while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                              result.back() == '.' || result.back() == ' ')) {
      result.pop_back();
   }
   return result;
}

/* The list, or NULL with *why set. */
static PACL
BuildList(DWORD accessMask, std::string *why)
{
   // Large enough for any SID, which takes at most 68 bytes, so the group is looked up in one call
   // without asking for the size first.
   BYTE group[128];
   DWORD groupSize = sizeof group;
   wchar_t domain[260];
   DWORD domainSize = ARRAYSIZE(domain);
   SID_NAME_USE use;
   if (!gLookup(NULL, kGroupAccount, group, &groupSize, domain, &domainSize, &use)) {
      *why = std::string("Can't look up ") + kGroupShown + " group. " + ErrorText(GetLastError()) +
             ".\n";
      return NULL;
   }
   // An alias is a local group. A user or domain group that happens to have the name is refused,
   // so it is not granted the right.
   if (use != SidTypeAlias) {
      *why = std::string("Bad account type for ") + kGroupShown + " group.\n";
      return NULL;
   }
   PSID admins = NULL;
   if (!W32Util_GetLocalAdminGroupSid(&admins)) {
      *why = "Can't look up Administrators group. " + ErrorText(GetLastError()) + "\n";
      return NULL;
   }
   // Each entry holds its SID in place of the structure's SidStart DWORD, so that DWORD is taken
   // off. With SIDs of 28 and 16 bytes this gives 28 + 16 + 24 + 16 = 84, where the list header
   // and both entries need 68.
   DWORD size = GetLengthSid(group) + GetLengthSid(admins) + 24 +
                2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD));
   PACL list = (PACL)malloc(size);
   if (list == NULL || !InitializeAcl(list, size, ACL_REVISION)) {
      *why = "Can't initialize ACL: " + ErrorText(GetLastError()) + ".\n";
   } else if (!AddAccessAllowedAce(list, ACL_REVISION, accessMask, group)) {
      *why = std::string("Can't add the ") + kGroupShown + " entry: " +
             ErrorText(GetLastError()) + ".\n";
   } else if (!AddAccessAllowedAce(list, ACL_REVISION, accessMask, admins)) {
      *why = "Can't add the Administrators entry: " + ErrorText(GetLastError()) + ".\n";
   } else {
      free(admins);
      return list;
   }
   free(admins);
   free(list);
   return NULL;
}

// On success the caller owns *acl and must free it only when done with the descriptor, which
// points at the list and does not copy it. On failure *acl is NULL and the reason is written to
// errorText, cut to fit, if a buffer was given.
bool
W32Util_SetSDWithVmGroupPriv(SECURITY_DESCRIPTOR *descriptor, DWORD accessMask, PACL *acl,
                             char *errorText, size_t errorTextSize)
{
   std::string why;
   PACL list = BuildList(accessMask, &why);
   if (list != NULL && !InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) {
      why = "Can't initialize security descriptor: " + ErrorText(GetLastError()) + ".\n";
   } else if (list != NULL && !SetSecurityDescriptorDacl(descriptor, TRUE, list, FALSE)) {
      why = "Can't set dacl: " + ErrorText(GetLastError()) + ".\n";
   } else if (list != NULL) {
      VERIFY(IsValidAcl(list));
      *acl = list;
      return true;
   }
   // Covers a list that was built but could not be attached; after a failed BuildList it is NULL
   // and free does nothing.
   free(list);
   *acl = NULL;
   if (errorText != NULL && errorTextSize > 0) {
      snprintf(errorText, errorTextSize, "%s", why.c_str());
   }
   return false;
}
