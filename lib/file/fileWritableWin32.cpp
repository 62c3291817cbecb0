/*
 * fileWritableWin32.cpp --
 *
 *    Whether the current user may write a directory: an access check of the
 *    directory's security descriptor against the thread's (or, failing
 *    that, the process's) token, with the generic rights of files.
 */

#include <stdlib.h>
#include <windows.h>

#include "file.h"
#include "runtimeHooks.h"
#include "w32util.h"

/* The calling thread's token; a thread without one impersonates itself for
 * the moment it takes to open it.  NULL on failure (logged). */
static HANDLE
AccessToken(void)
{
   const DWORD rights = TOKEN_QUERY | TOKEN_DUPLICATE;
   HANDLE token = NULL;
   if (OpenThreadToken(GetCurrentThread(), rights, TRUE, &token)) {
      return token;
   }
   if (GetLastError() != ERROR_NO_TOKEN) {
      Warning("File_IsWritableDir: Unable to get the thread access token (error %lu).\n",
              GetLastError());
      return NULL;
   }
   if (!ImpersonateSelf(SecurityImpersonation)) {
      Warning("File_IsWritableDir: Unable to impersonate self (error %lu).\n", GetLastError());
      return NULL;
   }
   if (!OpenThreadToken(GetCurrentThread(), rights, TRUE, &token)) {
      Warning("File_IsWritableDir: Unable to get the process access token (error %lu).\n",
              GetLastError());
      token = NULL;
   }
   RevertToSelf();
   return token;
}

int
File_IsWritableDir(const char *path)
{
   DWORD attributes = path != NULL ? GetFileAttributesA(path) : INVALID_FILE_ATTRIBUTES;
   if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return 0;
   }
   HANDLE token = AccessToken();
   if (token == NULL) {
      return 0;
   }
   PSECURITY_DESCRIPTOR descriptor = W32Util_ReadSecurity(path);
   if (descriptor == NULL) {
      Warning("File_IsWritableDir: Unable to get the directory's security descriptor.\n");
      CloseHandle(token);
      return 0;
   }
   PSID owner = NULL, group = NULL;
   BOOL defaulted = FALSE;
   GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
   GetSecurityDescriptorGroup(descriptor, &group, &defaulted);
   int writable = 0;
   if (owner == NULL && group == NULL) {
      // A file system without security: anyone may write.
      writable = 1;
   } else {
      GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                 FILE_ALL_ACCESS};
      DWORD wanted = GENERIC_WRITE;
      MapGenericMask(&wanted, &mapping);
      PRIVILEGE_SET privileges;
      DWORD privilegesSize = sizeof privileges;
      DWORD granted = 0;
      BOOL allowed = FALSE;
      if (AccessCheck(descriptor, token, wanted, &mapping, &privileges, &privilegesSize, &granted,
                      &allowed)) {
         writable = allowed ? 1 : 0;
      } else {
         Warning("File_IsWritableDir: Unable to check access rights (error %lu).\n",
                 GetLastError());
      }
   }
   free(descriptor);
   CloseHandle(token);
   return writable;
}
