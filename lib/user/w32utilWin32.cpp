/*
 * w32utilWin32.cpp --
 *
 *    Windows utilities: folders, console, command line, paths, and the
 *    extras of the VM control library (see w32util.h).
 */

#include <windows.h>
#include <shlobj.h>

#include <ctype.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "panic.h"
#include "w32util.h"
#include "winCompat.h"

namespace {

// Both sizes are byte limits for ConsoleValue. A longer registry value makes the query fail and is
// then treated as missing.
constexpr DWORD kInstallPathSize = 1024;
constexpr DWORD kAppDataPathSize = 260;
constexpr char kVendorFolder[] = "\\Tamric";
constexpr char kProductFolder[] = "\\Tamric Server Console";
constexpr char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s";
// Limits the whole key name, not just the source. The fixed part takes 55 characters, which leaves
// 204 for the source.
constexpr size_t kMaxEventLogKey = 259;

bool
IsSeparator(char c)
{
   return c == '\\' || c == '/';
}

// Turns a result into malloc memory, which is why callers of the path functions release what they
// get with free.
char *
Dup(const std::string &text)
{
   char *copy = _strdup(text.c_str());
   ASSERT_MEM_ALLOC(copy);
   return copy;
}

/* A string value of the console's key, or "" when it cannot be read. */
std::string
ConsoleValue(const char *name, DWORD size)
{
   HKEY key;
   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, W32UTIL_CONSOLE_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return "";
   }
   // Registry strings may be stored without a terminator. The query is told about size bytes only,
   // so the extra zero byte always ends the text.
   std::vector<char> value(size + 1, '\0');
   DWORD type = 0, bytes = size;
   LONG status = RegQueryValueExA(key, name, NULL, &type, (BYTE *)value.data(), &bytes);
   RegCloseKey(key);
   // A REG_EXPAND_SZ value is accepted but not expanded; variables such as %SystemRoot% stay in
   // the text.
   if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
      return "";
   }
   return std::string(value.data());
}

// Writes *path only on success, so after a failure the caller's string still has its earlier
// content.
HRESULT
GetFolderPath(int folder, std::string *path)
{
   // Looked up on the first call and then kept. The library is not unloaded, so the pointer stays
   // valid.
   static SHGetFolderPathAFn getFolderPath;
   if (getFolderPath == NULL) {
      HMODULE library = LoadLibraryA("shfolder.dll");
      ASSERT(library != NULL);
      getFolderPath = (SHGetFolderPathAFn)GetProcAddress(library, "SHGetFolderPathA");
      ASSERT(getFolderPath != NULL);
   }
   char buf[MAX_PATH + 1] = "";
   HRESULT hr = getFolderPath(NULL, folder, NULL, 0, buf);
   if (SUCCEEDED(hr)) {
      ASSERT(buf[0] != '\0');
      *path = buf;
   }
   return hr;
}

/* Creates `path` unless it is there; true when it is a directory then. */
bool
EnsureDirectory(const std::string &path)
{
   DWORD attributes = GetFileAttributesA(path.c_str());
   if (attributes == INVALID_FILE_ATTRIBUTES) {
      CreateDirectoryA(path.c_str(), NULL);
      // The attributes are read again instead of relying on the result of CreateDirectoryA. A
      // directory that another process made in the meantime is thus accepted, while a plain file
      // of that name is not.
      attributes = GetFileAttributesA(path.c_str());
   }
   return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool
EventLogKey(const char *source, std::string *name)
{
   char buf[512];
   // snprintf returns the length the full text would have had, so the one comparison also catches
   // a source that was cut to fit buf.
   int n = snprintf(buf, sizeof buf, kEventLogKey, source);
   if (n < 0 || (size_t)n > kMaxEventLogKey) {
      Warning("Could not create registry key because key would be too long.\n");
      return false;
   }
   *name = buf;
   return true;
}

} // namespace

// Puts a backslash between the parts only when neither side has one: "C:\a" and "b" give "C:\a\b".
// A NULL name gives a copy of the folder. A NULL folder gives NULL, which lets the file path
// functions pass on a failed folder lookup without a test of their own.
char *
W32Util_JoinPath(const char *folder, const char *name)
{
   if (folder == NULL) {
      return NULL;
   }
   std::string path = folder;
   if (name != NULL) {
      if (!(!path.empty() && path.back() == '\\') && name[0] != '\\') {
         path += '\\';
      }
      path += name;
   }
   return Dup(path);
}

// When the registry value cannot be read the result is an empty string and not NULL, so callers
// have to test for both.
char *
W32Util_GetInstallPath(void)
{
   return Dup(ConsoleValue("InstallPath", kInstallPathSize));
}

char *
W32Util_GetInstalledFilePath(const char *name)
{
   char *folder = W32Util_GetInstallPath();
   char *path = W32Util_JoinPath(folder, name);
   free(folder);
   return path;
}

char *
W32Util_GetAppDataPath(void)
{
   std::string path;
   if (FAILED(GetFolderPath(CSIDL_APPDATA, &path))) {
      return NULL;
   }
   path += kVendorFolder;
   // The result is ignored because the folder normally exists already; if it could not be made,
   // the path is returned all the same.
   CreateDirectoryA(path.c_str(), NULL);
   return Dup(path);
}

char *
W32Util_GetAppDataFilePath(const char *name)
{
   char *folder = W32Util_GetAppDataPath();
   char *path = W32Util_JoinPath(folder, name);
   free(folder);
   return path;
}

char *
W32Util_GetCommonAppDataPath(void)
{
   std::string path = ConsoleValue("AppDataPath", kAppDataPathSize);
   // A path in the registry takes precedence over the shell's common folder. The vendor and
   // product folders are added below in either case.
   if (path.empty() && FAILED(GetFolderPath(CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, &path))) {
      return NULL;
   }
   // The order matters: CreateDirectoryA makes one level at a time, so the vendor folder must be
   // there before the product folder.
   for (const char *level : {kVendorFolder, kProductFolder}) {
      path += level;
      if (!EnsureDirectory(path)) {
         return NULL;
      }
   }
   return Dup(path);
}

char *
W32Util_GetCommonAppDataFilePath(const char *name)
{
   char *folder = W32Util_GetCommonAppDataPath();
   char *path = W32Util_JoinPath(folder, name);
   free(folder);
   return path;
}

// Tries the documents folder, then application data, then the install path. The last step may give
// an empty string, but a failed shell lookup does not make the result NULL.
char *
W32Util_GetMyDocumentsPath(void)
{
   std::string path;
   HRESULT hr = GetFolderPath(CSIDL_PERSONAL, &path);
   if (SUCCEEDED(hr)) {
      return Dup(path);
   }
   Log("UTIL: Failed to get 'My Documents' folder. hr = 0x%lx. Trying 'App Data'.\n", hr);
   hr = GetFolderPath(CSIDL_APPDATA, &path);
   if (SUCCEEDED(hr)) {
      return Dup(path);
   }
   Log("UTIL: Failed to get 'My Documents' and 'App Data' folders. hr = 0x%lx\n", hr);
   return W32Util_GetInstallPath();
}

// useDocuments matters only when there is no videos folder; it selects which fallback is returned.
char *
W32Util_GetMyVideosPath(bool useDocuments)
{
   std::string path;
   if (SUCCEEDED(GetFolderPath(CSIDL_MYVIDEO, &path))) {
      return Dup(path);
   }
   return useDocuments ? W32Util_GetMyDocumentsPath() : W32Util_GetInstallPath();
}

void
W32Util_AllocConsole(void)
{
   static const struct {
      DWORD id;
      const char *error;
      FILE *stream;
      const char *mode;
   } streams[] = {
      {STD_INPUT_HANDLE, "Error  in GetStdHandle(STD_INPUT_HANDLE). %lu\n", stdin, "r"},
      {STD_OUTPUT_HANDLE, "Error in GetStdHandle(STD_OUTPUT_HANDLE). %lu\n", stdout, "w"},
      {STD_ERROR_HANDLE, "Error in GetStdHandle(STD_ERROR_HANDLE). %lu\n", stderr, "w"},
   };
   // A failure is not final. The process may already have a console, so the standard streams are
   // still set up below.
   if (!AllocConsole()) {
      Warning("Error in AllocConsole(). %lu\n", GetLastError());
   }
   for (const auto &s : streams) {
      HANDLE handle = GetStdHandle(s.id);
      if (handle == INVALID_HANDLE_VALUE || handle == NULL) {
         Warning(s.error, GetLastError());
         continue;
      }
      // From here on the C runtime descriptor owns the handle, and closing the descriptor closes
      // the handle too.
      int fd = _open_osfhandle((intptr_t)handle, _O_TEXT);
      ASSERT(fd >= 0);
      fclose(s.stream);
      FILE *reopened = _fdopen(fd, s.mode);
      ASSERT(reopened != NULL);
      *s.stream = *reopened;
   }
}

void
W32Util_FreeConsole(void)
{
   if (!FreeConsole()) {
      Warning("Error in FreeConsole(): %lu.\n", GetLastError());
   }
}

// Splits cmdLine in place: the arguments point into it, so it must be writable and outlive argv.
// argv needs maxArgs + 1 slots for the closing NULL, and maxArgs must be at least 1 for the
// program name. The text a "b c" d gives the program name, a, b c and d, with *argc at 4; if
// maxArgs is 3, d is dropped.
void
W32Util_SplitCommandLine(char *cmdLine, int maxArgs, const char *programName,
                         int *argc, char **argv)
{
   int n = 0;
   argv[n++] = (char *)programName;
   char *p = cmdLine;
   while (n < maxArgs) {
      while (*p == ' ' || *p == '\t') {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      char *token = p;
      if (*p == '"') {
         // Quoted: runs to the next quote, blanks included; an unbalanced
         // quote runs to the end of the line.
         token = ++p;
         while (*p != '\0' && *p != '"') {
            p++;
         }
      } else {
         // A quote in the middle of a word has no special meaning: a"b c" splits at the blank into
         // a"b and c".
         while (*p != '\0' && *p != ' ' && *p != '\t') {
            p++;
         }
      }
      argv[n++] = token;
      // The blank or closing quote becomes the terminator and is stepped over. At the end of the
      // line p stays put, so that the outer loop sees the end.
      if (*p != '\0') {
         *p++ = '\0';
      }
   }
   argv[n] = NULL;
   *argc = n;
}

// Replaces each component by the name the file system reports for it, working from left to right;
// components that are not found stay as typed. Returns malloc memory, or NULL after appending a
// message. The path must start with a separator or have one right after its first colon.
char *
W32Util_GetLongPathName(const char *path)
{
   std::string result;
   const char *rest;
   const char *colon = strchr(path, ':');
   if (colon != NULL) {
      if (!IsSeparator(colon[1])) {
         Msg_Append("@&!*@*@(msg.w32util.getLongPathName.invalidPath)Path \"%s\" is not valid.\n",
                    path);
         return NULL;
      }
      size_t prefix = (size_t)(colon - path) + 1;
      if (prefix > W32UTIL_MAX_PATH) {
         Msg_Append("@&!*@*@(msg.w32util.getLongPathName.driveSpecTooLong)Path \"%s\" prefix "
                    "too long to expand to long path name.\n", path);
         return NULL;
      }
      result.assign(path, prefix);
      // A prefix of two characters is a drive letter with its colon, so "c:" becomes "C:". Longer
      // prefixes are kept as they are.
      if (prefix == 2) {
         result[0] = (char)toupper((unsigned char)result[0]);
      }
      rest = colon + 1;
   } else {
      if (!IsSeparator(path[0])) {
         Msg_Append("@&!*@*@(msg.w32util.getLongPathName.invalidPath)Path \"%s\" is not valid.\n",
                    path);
         return NULL;
      }
      rest = path;
   }

   while (*rest != '\0') {
      const char *nameStart = rest;
      while (IsSeparator(*nameStart)) {
         nameStart++;
      }
      const char *nameEnd = nameStart;
      while (*nameEnd != '\0' && !IsSeparator(*nameEnd)) {
         nameEnd++;
      }
      // The length to go back to before the reported name is added, separators included. For
      // "C:\PROGRA~1" kept is 3: the result is cut back to "C:\" and then becomes "C:\Program
      // Files".
      size_t kept = result.size() + (size_t)(nameStart - rest);
      result.append(rest, (size_t)(nameEnd - rest));
      rest = nameEnd;
      if (result.size() > W32UTIL_MAX_PATH) {
         Msg_Append("@&!*@*@(msg.w32util.getLongPathName.tooLong)Path \"%s\" too long to "
                    "expand to long path name.\n", path);
         return NULL;
      }
      std::string name(nameStart, nameEnd);
      // A wildcard would match some other file; "." and ".." stay as typed.
      if (name.empty() || name == "." || name == ".." ||
          name.find_first_of("*?") != std::string::npos) {
         continue;
      }
      WIN32_FIND_DATAA found;
      HANDLE search = FindFirstFileA(result.c_str(), &found);
      if (search == INVALID_HANDLE_VALUE) {
         continue;
      }
      FindClose(search);
      result.resize(kept);
      result += found.cFileName;
      // Checked a second time, because a reported name can be longer than the short form it
      // replaces.
      if (result.size() > W32UTIL_MAX_PATH) {
         Msg_Append("@&!*@*@(msg.w32util.getLongPathName.expandedTooLong)Expanded path \"%s\" "
                    "(from \"%s\") too long.\n", result.c_str(), path);
         return NULL;
      }
   }
   char *copy = _strdup(result.c_str());
   if (copy == NULL) {
      Msg_Append("@&!*@*@(msg.w32util.getLongPathName.noMem)Cannot allocate memory for path "
                 "name \"%s\"\n", path);
   }
   return copy;
}

// Makes the path absolute, resolves "." and "..", and expands components of the form %NAME%. The
// result must exist and fit the buffer with its terminator; otherwise NULL is returned and the
// buffer is left untouched.
char *
W32Util_ResolvePath(const char *path, char *buffer, size_t bufferSize)
{
   std::string full;
   bool unc = path[0] == '\\' && path[1] == '\\';
   // A leading % counts as absolute, since the variable's value is expected to bring its own root.
   if (unc || (path[0] != '\0' && path[1] == ':') || path[0] == '%') {
      full = path;
   } else {
      char cwd[MAX_PATH + 1];
      DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
      // When the buffer is too small, GetCurrentDirectoryA returns the size it needs, so a large
      // value is a failure as well.
      if (n == 0 || n >= sizeof cwd) {
         return NULL;
      }
      full = std::string(cwd) + "\\" + path;
   }

   // Components; the first one of a drive or UNC path is its root, which
   // ".." cannot remove.
   std::vector<std::string> parts;
   // The number of leading parts that ".." must not remove, 0 or 1. In "C:\a\..\.." the first ".."
   // removes a; the second finds only "C:" left and the function returns NULL.
   size_t fixed = 0;
   // Running estimate of the joined length, one separator per part included. It lets an oversized
   // variable value be refused before it is added.
   size_t length = unc ? 2 : 0;
   // Parts from a variable's value go through here too, so a path that starts with a variable
   // holding "C:\Users" gets "C:" as its fixed root.
   auto push = [&](const std::string &part) {
      parts.push_back(part);
      length += part.size() + 1;
      if (parts.size() == 1 && (unc || (part.size() == 2 && part[1] == ':'))) {
         fixed = 1;
      }
   };
   size_t i = 0;
   while (i < full.size()) {
      while (i < full.size() && IsSeparator(full[i])) {
         i++;
      }
      size_t end = i;
      while (end < full.size() && !IsSeparator(full[end])) {
         end++;
      }
      std::string part = full.substr(i, end - i);
      i = end;
      if (part.empty() || part == ".") {
         continue;
      }
      if (part == "..") {
         if (parts.size() <= fixed) {
            return NULL;
         }
         length -= parts.back().size() + 1;
         parts.pop_back();
         continue;
      }
      // Only a component that is entirely %NAME% is expanded. "a%X%" and "%%" are taken literally.
      if (part.size() > 2 && part.front() == '%' && part.back() == '%') {
         std::string variable = part.substr(1, part.size() - 2);
         char value[MAX_PATH + 1];
         DWORD n = GetEnvironmentVariableA(variable.c_str(), value, sizeof value);
         // 0 stands for an unset or empty variable, and a count that reaches the buffer size for a
         // value that did not fit.
         if (n == 0 || n >= sizeof value || length + n >= W32UTIL_MAX_PATH) {
            return NULL;
         }
         // The value's own components join the path.
         std::string expanded = value;
         size_t j = 0;
         while (j < expanded.size()) {
            while (j < expanded.size() && IsSeparator(expanded[j])) {
               j++;
            }
            size_t e = j;
            while (e < expanded.size() && !IsSeparator(expanded[e])) {
               e++;
            }
            if (e > j) {
               push(expanded.substr(j, e - j));
            }
            j = e;
         }
         continue;
      }
      push(part);
   }
   std::string result = unc ? "\\\\" : "";
   for (size_t k = 0; k < parts.size(); k++) {
      result += (k == 0 ? "" : "\\") + parts[k];
   }
   if (parts.size() == 1 && fixed == 1 && !unc) {
      result += "\\";   // "C:" alone names the drive's current folder
   }
   if (result.size() >= W32UTIL_MAX_PATH || result.size() >= bufferSize) {
      return NULL;
   }
   WIN32_FILE_ATTRIBUTE_DATA data;
   // Only the success of the call counts, as proof that the path exists; the attributes themselves
   // are not used.
   if (!GetFileAttributesExA(result.c_str(), GetFileExInfoStandard, &data)) {
      return NULL;
   }
   memcpy(buffer, result.c_str(), result.size() + 1);
   return buffer;
}

// Calls itself for the parent before making the last level, because CreateDirectoryA makes only
// one. With "C:\a" present, "C:\a\b\c" first leads to a call for "C:\a\b", which creates b, and
// then c is created. Levels are separated by backslashes only.
bool
W32Util_CreateDirectoryPath(const char *path)
{
   if (strlen(path) > W32UTIL_MAX_PATH) {
      return false;
   }
   if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
      return true;
   }
   DWORD error = GetLastError();
   // Only "not found" errors mean that the path is missing. After others, such as denied access,
   // nothing is created.
   if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return false;
   }
   const char *last = strrchr(path, '\\');
   if (last == NULL) {
      return true;
   }
   std::string parent(path, (size_t)(last - path));
   // The parent is empty for a path such as "\x", which lies directly in the root and needs no
   // parent made.
   if (!parent.empty() && !W32Util_CreateDirectoryPath(parent.c_str())) {
      return false;
   }
   return CreateDirectoryA(path, NULL) != 0;
}

wchar_t *
W32Util_AnsiToWide(const char *text)
{
   // The length -1 makes the count include the terminator: "abc" gives 4. The second call must
   // return the same count, or the buffer is dropped.
   int n = MultiByteToWideChar(CP_ACP, 0, text, -1, NULL, 0);
   if (n <= 0) {
      return NULL;
   }
   wchar_t *wide = (wchar_t *)malloc((size_t)n * sizeof *wide);
   if (wide != NULL && MultiByteToWideChar(CP_ACP, 0, text, -1, wide, n) != n) {
      free(wide);
      wide = NULL;
   }
   return wide;
}

// Tells whether fileName can be opened for reading in the root of the system drive. Sharing for
// read and write lets this work while another program has the file open.
bool
W32Util_DebugService(const char *fileName)
{
   if (fileName == NULL) {
      return false;
   }
   char root[MAX_PATH + 1] = "C:\\";
   char system[MAX_PATH + 1];
   UINT n = GetSystemDirectoryA(system, sizeof system);
   // The root is taken from the system directory only if that has the form "X:\"; otherwise "C:\"
   // stays.
   if (n >= 3 && n < sizeof system && isalpha((unsigned char)system[0]) && system[1] == ':' &&
       system[2] == '\\') {
      memcpy(root, system, 3);
      root[3] = '\0';
   }
   std::string path = std::string(root) + fileName;
   HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
   if (file == INVALID_HANDLE_VALUE) {
      return false;
   }
   CloseHandle(file);
   return true;
}

// For a named account the descriptor refers to an ACL allocated here, which the caller releases
// with W32Util_FreeSecurityDescriptorDacl. After a failure there is nothing to release.
bool
W32Util_SetSecurityDescriptorW(SECURITY_DESCRIPTOR *descriptor, const wchar_t *accountName)
{
   if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) {
      return false;
   }
   // A DACL that is present but NULL grants access to everyone, unlike an empty one, which grants
   // it to nobody.
   if (accountName == NULL) {
      return SetSecurityDescriptorDacl(descriptor, TRUE, NULL, FALSE) != 0;
   }
   BYTE sid[SECURITY_MAX_SID_SIZE];
   DWORD sidSize = sizeof sid;
   wchar_t domain[256];
   DWORD domainSize = sizeof domain / sizeof domain[0];
   SID_NAME_USE use;
   if (!LookupAccountNameW(NULL, accountName, sid, &sidSize, domain, &domainSize, &use)) {
      return false;
   }
   // The ACL header takes 8 bytes and the fixed part of the entry another 8. For a 28-byte SID 52
   // bytes are allocated and 44 are used.
   DWORD aclSize = GetLengthSid(sid) + 16 + sizeof(ACL);
   ACL *acl = (ACL *)calloc(1, aclSize);
   if (acl == NULL) {
      return false;
   }
   if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
       !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
       !SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) {
      free(acl);
      return false;
   }
   return true;
}

// Only for descriptors whose DACL came from malloc or calloc, or is NULL. The descriptor still
// points to the list afterwards, so it must not be used or passed here again.
void
W32Util_FreeSecurityDescriptorDacl(SECURITY_DESCRIPTOR *descriptor)
{
   BOOL present = FALSE, defaulted = FALSE;
   ACL *acl = NULL;
   if (GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) && present) {
      free(acl);
   }
}

// Takes ownership of path, which must be malloc memory or NULL: it is either returned or freed. In
// both cases the caller frees only the result.
char *
W32Util_GetDefaultVMPath(char *path)
{
   if (path != NULL && path[0] != '\0') {
      CreateDirectoryA(path, NULL);
      return path;
   }
   free(path);
   std::string documents;
   HRESULT hr = GetFolderPath(CSIDL_PERSONAL, &documents);
   if (FAILED(hr)) {
      Log("UTIL: Failed to get 'My Documents' folder. hr = 0x%lx. Will attempt 'App data..'\n",
          hr);
      hr = GetFolderPath(CSIDL_APPDATA, &documents);
   }
   if (FAILED(hr)) {
      Log("UTIL: Failed to get 'My Documents' and 'App Data' folder. hr = 0x%lx\n", hr);
      char *install = W32Util_GetInstallPath();
      documents = install;
      free(install);
   }
   std::string vmPath = documents + "\\My Virtual Machines";
   CreateDirectoryA(vmPath.c_str(), NULL);
   return Dup(vmPath);
}

namespace {

// Where CaptureMessage adds its text, since the hook's signature has no room for a context
// pointer. Set only while Util_GetCanonicalPath has the hook installed.
std::string *canonicalReason;

void
CaptureMessage(const char *fmt, va_list args)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, Msg_StripMSGID(fmt), args);
   *canonicalReason += buf;
}

} // namespace

// Gives the long form in lower case, so that different spellings of one local path compare equal.
// Returns NULL for a NULL or empty path and when the long name lookup fails; otherwise the caller
// frees the result.
char *
Util_GetCanonicalPath(const char *path)
{
   if (path == NULL || path[0] == '\0') {
      return NULL;
   }
   std::string result;
   char drive[4] = {path[0], path[1], path[2], '\0'};
   // UNC paths and remote drives skip the lookup of each component and are only lowered.
   if ((IsSeparator(path[0]) && IsSeparator(path[1])) ||
       (strlen(path) >= 3 && GetDriveTypeA(drive) == DRIVE_REMOTE)) {
      result = path;
   } else {
      // The long-name lookup's reason is kept for the log line, not left
      // pending for the caller.
      std::string reason;
      RuntimeHooks saved = *RuntimeHooks_Get();
      RuntimeHooks capture = saved;
      capture.msgAppendV = CaptureMessage;
      // Must be set before the hook is installed and cleared only after the old hooks are back,
      // because CaptureMessage uses it without a check.
      canonicalReason = &reason;
      RuntimeHooks_Install(&capture);
      char *longPath = W32Util_GetLongPathName(path);
      RuntimeHooks_Install(&saved);
      canonicalReason = NULL;
      if (longPath == NULL) {
         Log("Could not get long path name for \"%s\". Reason: %s.\n", path, reason.c_str());
         return NULL;
      }
      result = longPath;
      free(longPath);
   }
   for (char &c : result) {
      c = (char)tolower((unsigned char)c);
   }
   return Dup(result);
}

// Creates the source's key, or opens it if it exists, and writes the values given. A NULL file
// name or a category count of 0 leaves that value unwritten. If a write fails the whole key is
// removed, so no half-written registration remains.
bool
W32Util_RegisterEventLog(const char *source, DWORD typesSupported,
                         const char *eventMessageFile, const char *categoryMessageFile,
                         DWORD categoryCount, const char *parameterMessageFile)
{
   ASSERT(source != NULL);
   std::string keyName;
   if (!EventLogKey(source, &keyName)) {
      return false;
   }
   HKEY key;
   LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, NULL, 0, KEY_WRITE,
                                 NULL, &key, NULL);
   if (status != ERROR_SUCCESS) {
      Warning("Could not open registry key.  Error %ld.\n", status);
      return false;
   }
   auto setDword = [&](const char *name, DWORD value) {
      return RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&value, sizeof value);
   };
   auto setText = [&](const char *name, const char *value) {
      // The length includes the terminator, as the registry expects for string values.
      return RegSetValueExA(key, name, 0, REG_EXPAND_SZ, (const BYTE *)value,
                            (DWORD)strlen(value) + 1);
   };
   const struct {
      const char *name;
      const char *text;       // REG_EXPAND_SZ when given
      bool isDword;
      DWORD dword;
      const char *failure;
   } values[] = {
      {"TypesSupported", NULL, true, typesSupported,
       "Could not set TypesSupported key.  Error %ld.\n"},
      {"EventMessageFile", eventMessageFile, false, 0,
       "Could not set EventMessageFile key.  Error %ld.\n"},
      {"CategoryMessageFile", categoryMessageFile, false, 0,
       "Could not set CategoryMessageFile key.  Error %ld.\n"},
      {"ParameterMessageFile", parameterMessageFile, false, 0,
       "Could not set ParameterMessageFile key.  Error %ld.\n"},
      {"CategoryCount", NULL, categoryCount != 0, categoryCount,
       "Could not set CategoryCount key.  Error %ld.\n"},
   };
   for (const auto &v : values) {
      // A zero categoryCount makes isDword false with no text, so that entry is skipped like a
      // missing file name. TypesSupported is written even when it is 0.
      if (!v.isDword && v.text == NULL) {
         continue;
      }
      status = v.isDword ? setDword(v.name, v.dword) : setText(v.name, v.text);
      if (status != ERROR_SUCCESS) {
         Warning(v.failure, status);
         // Closed first, so that no handle is open on the key while it is deleted.
         RegCloseKey(key);
         W32Util_UnregisterEventLog(source);
         return false;
      }
   }
   RegCloseKey(key);
   return true;
}

bool
W32Util_UnregisterEventLog(const char *source)
{
   ASSERT(source != NULL);
   std::string keyName;
   if (!EventLogKey(source, &keyName)) {
      return false;
   }
   // Removes the key together with its values. The call fails when the key has subkeys or does not
   // exist, and false is then returned.
   LONG status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, keyName.c_str());
   if (status != ERROR_SUCCESS) {
      Warning("Could not delete registry key.  Error %ld.\n", status);
      return false;
   }
   return true;
}
