/*
 * w32utilSafeDirWin32.cpp --
 *
 *    Account SIDs and directories that only the current user and the
 *    administrators can use (the home of private temporary files).
 */

#include <aclapi.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <windows.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "w32util.h"

/* What each grant of a safe directory allows: generic all plus all the
 * standard rights. */
static const DWORD kSafeAccess = 0x101F0000;

// Copies the SID into malloc memory, so that a SID obtained through the functions here is released
// with free, whatever first produced it. The source must be a valid SID, because its length is
// read from its own header. NULL means that malloc failed.
static PSID
DupSid(PSID sid)
{
   DWORD length = GetLengthSid(sid);
   PSID copy = malloc(length);
   if (copy != NULL) {
      CopySid(length, copy, sid);
   }
   return copy;
}

// Asks for the thread's token first, so a thread that is impersonating gets the impersonated
// account. The process token is used only when the thread has no token; other errors end the
// lookup. On success the caller frees *sid with free; on failure *sid is NULL.
bool
W32Util_GetCurrentUserSid(PSID *sid)
{
   *sid = NULL;
   HANDLE token = NULL;
   // TRUE makes the access check run against the process's own security context, as the
   // impersonated account may lack the right to open the token.
   if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      if (GetLastError() != ERROR_NO_TOKEN) {
         Warning("W32Util_GetCurrentUserSid: OpenThreadToken: %lu\n", GetLastError());
         return false;
      }
      if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
         Warning("W32Util_GetCurrentUserSid: OpenProcessToken: %lu\n", GetLastError());
         return false;
      }
   }
   DWORD size = 0;
   // With no buffer this call can only fail; it is made for the size it stores.
   GetTokenInformation(token, TokenUser, NULL, 0, &size);
   // The TOKEN_USER and the SID it points to both lie in this buffer, so the SID has to be
   // duplicated before the string goes out of scope.
   std::string buffer(size, '\0');
   if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      Warning("W32Util_GetCurrentUserSid: GetTokenInformation: %lu\n", GetLastError());
   } else if ((*sid = DupSid(((TOKEN_USER *)buffer.data())->User.Sid)) == NULL) {
      Warning("W32Util_GetCurrentUserSid: malloc failure\n");
   }
   CloseHandle(token);
   return *sid != NULL;
}

// Builds the well-known SID S-1-5-32-544 from its parts instead of looking up a name, so the
// result does not depend on how the group is called in the system's language. The caller frees
// *sid with free.
bool
W32Util_GetLocalAdminGroupSid(PSID *sid)
{
   *sid = NULL;
   SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
   PSID admins = NULL;
   if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                 0, 0, 0, 0, 0, &admins)) {
      Warning("W32Util_GetLocalAdminGroupSid: AllocateAndInitializeSid: %lu\n", GetLastError());
      return false;
   }
   *sid = DupSid(admins);
   // Memory from AllocateAndInitializeSid must go back through FreeSid, hence the copy that
   // callers can pass to free.
   FreeSid(admins);
   if (*sid == NULL) {
      Warning("W32Util_GetLocalAdminGroupSid: malloc failure\n");
   }
   return *sid != NULL;
}

// Looks the account up twice: once without buffers to learn the sizes, once to fill them. Returns
// a SID that the caller frees, or NULL after a warning that holds the system's text for the error.
PSID
W32Util_GetAccountSid(const char *accountName)
{
   DWORD sidSize = 0, domainSize = 0;
   SID_NAME_USE use;
   LookupAccountNameA(NULL, accountName, NULL, &sidSize, NULL, &domainSize, &use);
   PSID sid = sidSize > 0 ? malloc(sidSize) : NULL;
   // At least one byte is requested, so that NULL here means a failed allocation and not an empty
   // request. The domain name is not used, but the lookup wants room for it.
   char *domain = (char *)malloc(domainSize > 0 ? domainSize : 1);
   const char *failed = NULL;
   if (sidSize == 0) {
      failed = "LookupAccountName";
   } else if (sid == NULL || domain == NULL) {
      failed = "alloc in LookupAccountName";
   } else if (!LookupAccountNameA(NULL, accountName, sid, &sidSize, domain, &domainSize, &use)) {
      failed = "LookupAccountName";
   }
   // Taken before free and FormatMessageA, as later calls may replace the thread's last error.
   DWORD error = GetLastError();
   free(domain);
   if (failed != NULL) {
      char text[256];
      if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error,
                         0, text, sizeof text, NULL) == 0) {
         snprintf(text, sizeof text, "error %lu", error);
      }
      Warning("%s: %s\n", failed, text);
      free(sid);
      return NULL;
   }
   return sid;
}

// Reads owner, group and DACL into one malloc block, starting at 256 bytes and growing to the size
// the system asks for. If 400 bytes are needed, the first pass fails with needed at 400 and the
// second one fits.
static PSECURITY_DESCRIPTOR
ReadFileSecurity(const char *path)
{
   const SECURITY_INFORMATION wanted =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
   DWORD size = 256;
   for (;;) {
      PSECURITY_DESCRIPTOR descriptor = malloc(size);
      if (descriptor == NULL) {
         return NULL;
      }
      DWORD needed = 0;
      if (GetFileSecurityA(path, wanted, descriptor, size, &needed)) {
         return descriptor;
      }
      free(descriptor);
      // Another pass is made only when more room is asked for than was offered, so the loop cannot
      // repeat at the same size.
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= size) {
         return NULL;
      }
      size = needed;
   }
}

// Not NULL at any time: it starts at the real reader, and the setter turns NULL back into that
// reader.
static W32UtilSecurityReader gReadSecurity = ReadFileSecurity;

PSECURITY_DESCRIPTOR
W32Util_ReadSecurity(const char *path)
{
   return gReadSecurity(path);
}

// A replacement reader must return malloc memory, because W32Util_IsDirectorySafe passes the
// descriptor to free. NULL restores the real reader.
void
W32Util_SetSecurityReaderForTest(W32UtilSecurityReader reader)
{
   gReadSecurity = reader != NULL ? reader : ReadFileSecurity;
}

/* Both SIDs, or false (and nothing to free). */
static bool
UserAndAdmins(PSID *user, PSID *admins)
{
   if (W32Util_GetCurrentUserSid(user) && W32Util_GetLocalAdminGroupSid(admins)) {
      return true;
   }
   // When the user lookup fails, the administrators lookup is not run and *admins still has the
   // caller's value. Callers must therefore set both pointers to NULL beforehand.
   free(*user);
   free(*admins);
   *user = *admins = NULL;
   return false;
}

/* The checks of a safe directory's descriptor, in order; the first that
 * fails is named in the log. */
static bool
DescriptorIsSafe(PSECURITY_DESCRIPTOR descriptor, PSID user, PSID admins, const char *path)
{
   static const char kFailed[] = "W32Util_IsDirectorySafe: Failed %s, \"%s\"\n";
   BOOL present = FALSE, defaulted = FALSE;
   PACL dacl = NULL;
   // An absent or NULL DACL gives everyone full access, so it is refused before the entries are
   // looked at.
   if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present ||
       dacl == NULL) {
      Log(kFailed, "DACL presence check", path);
      return false;
   }
   PSID owner = NULL;
   GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
   // An owner can rewrite the DACL whatever its entries say. An owner other than the user fails
   // here, even the administrators group.
   if (owner != NULL && !EqualSid(owner, user)) {
      Log(kFailed, "owner SID match", path);
      return false;
   }
   SECURITY_DESCRIPTOR_CONTROL control = 0;
   DWORD revision = 0;
   if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) {
      Log("W32Util_IsDirectorySafe: GetSecurityDescriptorControl failed: %lu\n", GetLastError());
      return false;
   }
   // Without the protected flag, inheritable entries of the parent directory could be merged into
   // this list.
   if ((control & SE_DACL_PROTECTED) == 0) {
      Log(kFailed, "DACL inherit check", path);
      return false;
   }
   // The wide form: Wine's ANSI form of this call is a stub.
   ULONG count = 0;
   EXPLICIT_ACCESS_W *entries = NULL;
   DWORD error = GetExplicitEntriesFromAclW(dacl, &count, &entries);
   if (error != ERROR_SUCCESS) {
      Log("W32Util_IsDirectorySafe: GetExplicitEntriesFromAcl failed: %lu\n", error);
      return false;
   }
   bool safe = false;
   // One entry for the user and one for the administrators; a third would concern somebody else.
   if (count != 2) {
      Log(kFailed, "DACL num entries check", path);
   } else if (entries[0].Trustee.TrusteeForm != TRUSTEE_IS_SID ||
              entries[1].Trustee.TrusteeForm != TRUSTEE_IS_SID) {
      Log(kFailed, "trustee SID identity check", path);
   } else {
      bool userGranted = false, adminsGranted = false;
      for (ULONG i = 0; i < count; i++) {
         bool grants = entries[i].grfAccessMode == GRANT_ACCESS &&
                       (entries[i].grfAccessPermissions & READ_CONTROL) != 0;
         // For a trustee in SID form this field holds a SID pointer and not a name, which is why
         // the form was checked above.
         PSID sid = (PSID)entries[i].Trustee.ptstrName;
         userGranted = userGranted || (grants && EqualSid(sid, user));
         adminsGranted = adminsGranted || (grants && EqualSid(sid, admins));
      }
      // Two grants to the same account do not pass: both entries would set one flag and leave the
      // other false.
      safe = userGranted && adminsGranted;
      if (!safe) {
         Log(kFailed, "DACL grant check", path);
      }
   }
   // GetExplicitEntriesFromAclW allocates the array for LocalFree. The SID pointers taken from the
   // entries must not be used after this.
   LocalFree(entries);
   return safe;
}

// Removes one backslash at most: "C:\tmp\" becomes "C:\tmp". A forward slash at the end stays.
static std::string
WithoutTrailingBackslash(const char *path)
{
   std::string copy = path;
   if (!copy.empty() && copy.back() == '\\') {
      copy.pop_back();
   }
   return copy;
}

bool
W32Util_IsDirectorySafe(const char *path)
{
   VERIFY(path != NULL);
   std::string dir = WithoutTrailingBackslash(path);
   DWORD attributes = GetFileAttributesA(dir.c_str());
   // A junction or symbolic link is refused, because its target can be changed apart from the
   // directory that is checked here.
   if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
       (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      Log("W32Util_IsDirectorySafe: Failed directory attributes check, \"%s\"\n", dir.c_str());
      return false;
   }
   PSID user = NULL, admins = NULL;
   if (!UserAndAdmins(&user, &admins)) {
      Log("W32Util_IsDirectorySafe: Couldn't get local admin or user SID\n");
      return false;
   }
   bool safe = false;
   PSECURITY_DESCRIPTOR descriptor = W32Util_ReadSecurity(dir.c_str());
   if (descriptor == NULL) {
      Log("W32Util_IsDirectorySafe: GetNamedSecurityInfo failed: %lu\n", GetLastError());
   } else {
      safe = DescriptorIsSafe(descriptor, user, admins, dir.c_str());
      free(descriptor);
   }
   free(user);
   free(admins);
   return safe;
}

// On success the descriptor points into the block returned in *acl, so the caller keeps that block
// as long as the descriptor is in use and then frees it. On failure *acl is NULL.
bool
W32Util_BuildSafeDescriptor(SECURITY_DESCRIPTOR *descriptor, PACL *acl)
{
   *acl = NULL;
   PSID user = NULL, admins = NULL;
   if (!UserAndAdmins(&user, &admins)) {
      Log("W32Util_MakeSafeDirectory: Couldn't get local admin or user SID\n");
      return false;
   }
   // Each ACE struct already contains the first DWORD of its SID, which is subtracted to avoid
   // counting it twice. With a 28-byte user SID and the 16-byte group SID this gives 28 + 16 + 24
   // + 16 = 84 bytes; the 8-byte ACL header and the two entries take 68 of them.
   DWORD size = GetLengthSid(user) + GetLengthSid(admins) + 24 +
                2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD));
   // The owner's SID rides behind the list, so that both live as long as
   // the caller keeps the list.
   DWORD userLength = GetLengthSid(user);
   PACL list = (PACL)malloc(size + userLength);
   bool built = false;
   if (list == NULL) {
      Log("W32Util_MakeSafeDirectory: malloc failure\n");
   } else if (!InitializeAcl(list, size, ACL_REVISION)) {
      Log("W32Util_MakeSafeDirectory: Couldn't init ACL\n");
   } else if (!AddAccessAllowedAce(list, ACL_REVISION, kSafeAccess, admins) ||
              !AddAccessAllowedAce(list, ACL_REVISION, kSafeAccess, user)) {
      Log("W32Util_MakeFileSafe: Couldn't add SID to DACL\n");
   } else if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
              !SetSecurityDescriptorDacl(descriptor, TRUE, list, FALSE)) {
      Log("W32Util_MakeSafeDirectory: InitializeSecurityDescriptor failed: %lu\n",
          GetLastError());
   } else {
      // InitializeAcl was told only about the first size bytes, so the entries cannot run into the
      // owner's SID behind them.
      PSID owner = (PSID)((char *)list + size);
      if (!CopySid(userLength, owner, user) ||
          !SetSecurityDescriptorOwner(descriptor, owner, FALSE)) {
         Log("W32Util_MakeSafeDirectory: SetSecurityDescriptorOwner failed: %lu\n",
             GetLastError());
      }
      // Keeps the parent's inheritable entries out; DescriptorIsSafe later looks for this same
      // flag.
      if (!SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
         Log("W32Util_MakeSafeDirectory: SetSecurityDescriptorControl failed: %lu\n",
             GetLastError());
      }
      built = true;
   }
   if (!built) {
      free(list);
      list = NULL;
   }
   free(user);
   free(admins);
   *acl = list;
   return built;
}

// Creates the last component only, so the parent must exist. A directory that is already there
// counts as a failure, and its rights are left alone.
bool
W32Util_MakeSafeDirectory(const char *path)
{
   VERIFY(path != NULL);
   std::string dir = WithoutTrailingBackslash(path);
   SECURITY_DESCRIPTOR descriptor;
   PACL acl = NULL;
   if (!W32Util_BuildSafeDescriptor(&descriptor, &acl)) {
      return false;
   }
   // Passing the descriptor at creation leaves no moment at which the directory exists with wider,
   // inherited rights.
   SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
   bool created = CreateDirectoryA(dir.c_str(), &attributes);
   if (!created) {
      Log("W32Util_CreateDirectory: CreateDirectory failed: %lu\n", GetLastError());
   }
   // The descriptor points into this block, so it can be freed only after CreateDirectoryA has
   // returned.
   free(acl);
   return created;
}
