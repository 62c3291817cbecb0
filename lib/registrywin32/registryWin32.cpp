/*
 * registryWin32.cpp --
 *
 *    Copies of registry keys under HKEY_LOCAL_MACHINE.
 */

#include <stdlib.h>
#include <string.h>
#include <string>

#include "panic.h"
#include "registryWin32.h"
#include "runtimeHooks.h"

// Room for a value's name, terminator included, so 79 characters fit. RegEnumValueA reports a
// longer name, or data over the 512 bytes below, as an error, and that ends the copy.
#define REGISTRYWIN32_NAME_ROOM 80
#define REGISTRYWIN32_DATA_ROOM 512

// The result is a temporary at each call, and its c_str() stays valid until the Msg_Append call
// that uses it has returned.
static std::string
ErrorText(LONG code)
{
   char text[512];
   DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                            (DWORD)code, 0, text, sizeof text, NULL);
   // System texts end in a period and a line break, while the messages here bring their own:
   // "Access is denied.\r\n" shrinks from 19 characters to 16.
   while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) {
      n--;
   }
   // Reached when the system has no text for the code, or when trimming left nothing; code 5 would
   // then read "error 5".
   if (n == 0) {
      return "error " + std::to_string(code);
   }
   return std::string(text, n);
}

// The path keeps its own copy of subkey, so the caller's string may be a temporary. A null subkey
// takes the same exit as a failed strdup. The registry is not touched, so the key need not exist.
bool
RegistryWin32_PathInit(RegistryWin32Path *path, HKEY root, const char *subkey)
{
   path->root = root;
   path->subkey = subkey != NULL ? strdup(subkey) : NULL;
   if (path->subkey == NULL) {
      Msg_Append("@&!*@*@(msg.registryWin32.nem)Not enough memory\n\n");
      return false;
   }
   return true;
}

void
RegistryWin32_PathDestroy(RegistryWin32Path *path)
{
   // Clearing the pointer makes a second call harmless, as free accepts null.
   free(path->subkey);
   path->subkey = NULL;
}

const char *
RegistryWin32_RootName(const RegistryWin32Path *path)
{
   if (path->root != HKEY_LOCAL_MACHINE) {
      NOT_IMPLEMENTED();
   }
   return "HKEY_LOCAL_MACHINE";
}

/* Copies every value of `from` into `to`; 0 or -1 (with a message). */
static int
CopyValues(HKEY from, HKEY to)
{
   for (DWORD index = 0;; index++) {
      char name[REGISTRYWIN32_NAME_ROOM];
      BYTE data[REGISTRYWIN32_DATA_ROOM];
      // RegEnumValueA overwrites both sizes with the lengths it found, so they must be reset to
      // the full room on each pass.
      DWORD nameSize = sizeof name, dataSize = sizeof data, type;
      LONG rc = RegEnumValueA(from, index, name, &nameSize, NULL, &type, data, &dataSize);
      // The one successful way out; a key without values gets here at index 0.
      if (rc == ERROR_NO_MORE_ITEMS) {
         return REGISTRYWIN32_OK;
      }
      if (rc != ERROR_SUCCESS) {
         Msg_Append("@&!*@*@(msg.registryWin32.CopyFromKeyToKey.value.enum.failure)Unable to "
                    "enumerate the values of a registry key: %s.\n", ErrorText(rc).c_str());
         return REGISTRYWIN32_FAILED;
      }
      // Type and byte count go through unchanged. A value of the same name is replaced, other
      // values in the target stay, and subkeys are not visited.
      rc = RegSetValueExA(to, name, 0, type, data, dataSize);
      if (rc != ERROR_SUCCESS) {
         Msg_Append("@&!*@*@(msg.registryWin32.CopyFromKeyToKey.value.set.failure)Unable to set "
                    "registry value \"%s\": %s.\n", name, ErrorText(rc).c_str());
         return REGISTRYWIN32_FAILED;
      }
   }
}

static int
CloseKey(HKEY key, const RegistryWin32Path *path, int result)
{
   // A failed close turns any earlier result into a failure; otherwise the result passes through,
   // which lets the caller chain its closes.
   LONG rc = RegCloseKey(key);
   if (rc != ERROR_SUCCESS) {
      Msg_Append("@&!*@*@(msg.registryWin32.close.failure)Unable to close registry key "
                 "\"%s\\%s\": %s.\n", RegistryWin32_RootName(path), path->subkey,
                 ErrorText(rc).c_str());
      return REGISTRYWIN32_FAILED;
   }
   return result;
}

int
RegistryWin32_CopyPathToPath(const RegistryWin32Path *from, const RegistryWin32Path *to,
                             bool overwrite)
{
   HKEY source, target;
   // The source is opened before the target is created, so a missing source leaves no empty target
   // behind.
   LONG rc = RegOpenKeyExA(from->root, from->subkey, 0, KEY_READ, &source);
   if (rc != ERROR_SUCCESS) {
      Msg_Append("@&!*@*@(msg.registryWin32.CopyFromPathToPath.open.failure)Unable to open "
                 "registry key \"%s\\%s\": %s.\n", RegistryWin32_RootName(from), from->subkey,
                 ErrorText(rc).c_str());
      return REGISTRYWIN32_FAILED;
   }
   DWORD disposition = 0;
   // This call opens an existing key as well as making a new one; disposition tells which
   // happened.
   rc = RegCreateKeyExA(to->root, to->subkey, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_WRITE, NULL,
                        &target, &disposition);
   if (rc != ERROR_SUCCESS) {
      Msg_Append("@&!*@*@(msg.registryWin32.CopyFromKeyToPath.create.failure)Unable to create a "
                 "new \"%s\\%s\" registry key: %s.\n", RegistryWin32_RootName(to), to->subkey,
                 ErrorText(rc).c_str());
      if (rc == ERROR_ACCESS_DENIED) {
         Msg_Append("@&!*@*@(msg.registryWin32.CopyFromKeyToPath.create.failure.access)Please "
                    "log in as Administrator and try again.\n");
      }
      return CloseKey(source, from, REGISTRYWIN32_FAILED);
   }
   int result;
   if (disposition == REG_OPENED_EXISTING_KEY && !overwrite) {
      Msg_Append("@&!*@*@(msg.registryWin32.create.already.exists)Registry key \"%s\\%s\" that "
                 "%s was about to create already exists.\n", RegistryWin32_RootName(to),
                 to->subkey, "Tamric Server Console");
      result = REGISTRYWIN32_EXISTS;
   } else {
      result = CopyValues(source, target);
   }
   // Both keys are closed on every path from here, and a refusal still comes out as
   // REGISTRYWIN32_EXISTS if both closes succeed.
   result = CloseKey(target, to, result);
   return CloseKey(source, from, result);
}
