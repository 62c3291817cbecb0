/*
 * w32utilWin32Test.cpp --
 *
 *    The Windows utilities as tables: command-line splitting, folder
 *    joining, long path names, path resolution, directory paths and the
 *    time-limited reads and writes on a real pipe.
 */

#include <windows.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "msgCaptureWin32.h"
#include "w32util.h"

namespace {

// Copies a string the caller has to free into a std::string and frees the original. NULL becomes
// "(null)", so the tables below can list a failure as just another expected text; free accepts
// NULL, so both cases share one path.
std::string
Take(char *s)
{
   std::string copy = s == NULL ? "(null)" : s;
   free(s);
   return copy;
}

std::string
Lower(std::string s)
{
   // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
   // char above 0x7F can be.
   for (char &c : s) {
      c = (char)tolower((unsigned char)c);
   }
   return s;
}

/* A fresh folder under the temporary folder, removed with its contents. */
class TempFolder {
public:
   TempFolder()
   {
      char base[MAX_PATH + 1];
      GetTempPathA(sizeof base, base);
      char name[MAX_PATH + 1];
      GetTempFileNameA(base, "tam", 0, name);
      // GetTempFileNameA with a zero number creates an empty file to reserve the name. The file
      // has to go before a directory can take its place.
      DeleteFileA(name);
      CreateDirectoryA(name, NULL);
      path = name;
   }
   // RemoveDirectoryA removes only empty directories, so the list is walked backwards, children
   // before parents, and the root goes last. Files are not deleted here; a test that creates one
   // has to delete it first.
   ~TempFolder()
   {
      for (auto it = made.rbegin(); it != made.rend(); ++it) {
         RemoveDirectoryA(it->c_str());
      }
      RemoveDirectoryA(path.c_str());
   }
   // CreateDirectoryA makes just the last level, so the parents of a nested relative path must
   // have been made by earlier calls. That order is also the one the destructor relies on.
   std::string Make(const std::string &relative)
   {
      std::string full = path + "\\" + relative;
      CreateDirectoryA(full.c_str(), NULL);
      made.push_back(full);
      return full;
   }
   std::string path;
   // Full paths, parents before children. Tests also assign it directly when the function under
   // test made the folders.
   std::vector<std::string> made;
};

TEST(W32UtilTest, SplitCommandLine)
{
   struct Case {
      const char *line;
      int maxArgs;
      std::vector<std::string> args;   // after the program name
   } cases[] = {
      {"a \"b c\" d", 8, {"a", "b c", "d"}},
      {"  a\t b  ", 8, {"a", "b"}},
      {"a \"b c\" d", 2, {"a"}},            // argv holds maxArgs + 1 entries
      {"\"x\"", 8, {"x"}},
      {"a \"unbalanced quote", 8, {"a", "unbalanced quote"}},
      {"", 8, {}},
      {"\"\"", 8, {""}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      std::string line = c.line;
      // Slots 0 to maxArgs belong to the splitter and the guard sits right behind them. With
      // maxArgs 2 the slots are 0, 1 and 2, filled by "prog", "a" and the closing NULL, and the
      // guard at index 3 must survive.
      std::vector<char *> argv(c.maxArgs + 1, (char *)"untouched");
      argv.push_back((char *)"guard");
      int argc = -1;
      W32Util_SplitCommandLine(line.data(), c.maxArgs, "prog", &argc, argv.data());
      // An assertion that stops the test, because the checks below index argv by these counts.
      ASSERT_EQ((int)c.args.size() + 1, argc);
      EXPECT_STREQ("prog", argv[0]);
      for (size_t i = 0; i < c.args.size(); i++) {
         EXPECT_EQ(c.args[i], argv[i + 1]);
      }
      EXPECT_EQ(NULL, argv[argc]);
      EXPECT_STREQ("guard", argv[c.maxArgs + 1]);
   }
}

TEST(W32UtilTest, JoinPathPutsOneBackslashBetween)
{
   struct Case {
      const char *folder, *name, *joined;
   } cases[] = {
      {"C:\\P\\", "x", "C:\\P\\x"},
      {"C:\\P", "x", "C:\\P\\x"},
      {"C:\\P", "\\x", "C:\\P\\x"},
      {"C:\\P", NULL, "C:\\P"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.joined, Take(W32Util_JoinPath(c.folder, c.name))) << c.folder;
   }
   EXPECT_EQ(NULL, W32Util_JoinPath(NULL, "x"));
}

/* The console's machine key with the given values, removed afterwards. */
class ConsoleKey {
public:
   // A NULL argument leaves that value unset. The key is opened if it already exists, and the
   // handle stays open until the destructor.
   ConsoleKey(const char *installPath, const char *appDataPath)
   {
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, W32UTIL_CONSOLE_KEY, 0, NULL, 0, KEY_WRITE, NULL, &key,
                      NULL);
      Set("InstallPath", installPath);
      Set("AppDataPath", appDataPath);
   }
   ~ConsoleKey()
   {
      RegCloseKey(key);
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, W32UTIL_CONSOLE_KEY);
   }

private:
   void Set(const char *name, const char *value)
   {
      if (value != NULL) {
         // The size of a REG_SZ value includes the terminating zero: "C:\P\" has 5 characters and
         // is stored as 6 bytes.
         RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)value, (DWORD)strlen(value) + 1);
      }
   }
   HKEY key = NULL;
};

TEST(W32UtilTest, FoldersFromTheConsoleKeyAndTheSystem)
{
   {
      // Not installed: an empty install path, never a failure.
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, W32UTIL_CONSOLE_KEY);
      EXPECT_EQ("", Take(W32Util_GetInstallPath()));
      EXPECT_EQ("\\x", Take(W32Util_GetInstalledFilePath("x")));
   }
   TempFolder temp;
   {
      // The enclosing braces end this key's life before the next block writes different values
      // under the same key name.
      ConsoleKey key("C:\\P\\", temp.path.c_str());
      EXPECT_EQ("C:\\P\\", Take(W32Util_GetInstallPath()));
      EXPECT_EQ("C:\\P\\x", Take(W32Util_GetInstalledFilePath("x")));
      std::string common = temp.path + "\\Tamric\\Tamric Server Console";
      EXPECT_EQ(common, Take(W32Util_GetCommonAppDataPath()));
      // Asking for the path is expected to create the folders too, not merely to compose their
      // name.
      EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(common.c_str()));
      EXPECT_EQ(common + "\\f.cfg", Take(W32Util_GetCommonAppDataFilePath("f.cfg")));
      // Hands the folders created by the call to the destructor, parent first; otherwise the
      // temporary folder would not be empty and would stay behind.
      temp.made = {temp.path + "\\Tamric", common};
   }
   {
      // A file where a level's folder should be: no folder.
      TempFolder blocked;
      std::string file = blocked.path + "\\Tamric";
      HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
      CloseHandle(h);
      ConsoleKey key("C:\\P", blocked.path.c_str());
      EXPECT_EQ(NULL, W32Util_GetCommonAppDataPath());
      // Has to happen before blocked is destroyed, since its destructor removes directories only.
      DeleteFileA(file.c_str());
   }
   std::string appData = Take(W32Util_GetAppDataPath());
   // "\Tamric" is 7 characters long, so this compares the last component together with its
   // backslash.
   EXPECT_EQ("\\Tamric", appData.substr(appData.size() - 7));
   EXPECT_EQ(appData + "\\n", Take(W32Util_GetAppDataFilePath("n")));
   EXPECT_NE("(null)", Take(W32Util_GetMyDocumentsPath()));
   EXPECT_NE("(null)", Take(W32Util_GetMyVideosPath(true)));
}

TEST(W32UtilTest, LongPathNames)
{
   TempFolder temp;
   std::string longFolder = temp.Make("Long Folder Name");
   char shortName[MAX_PATH + 1];
   ASSERT_NE(0u, GetShortPathNameA(longFolder.c_str(), shortName, sizeof shortName));
   // The temporary folder's own path may contain short names, so the expected text starts from its
   // long form rather than from temp.path.
   std::string longTemp = Take(W32Util_GetLongPathName(temp.path.c_str()));
   std::string tooLong = "C:\\" + std::string(300, 'a');
   // Both this path and tooLong are 303 characters long, yet they expect different messages: here
   // the excess lies before the colon.
   std::string longPrefix = std::string(300, 'd') + ":\\x";

   struct Case {
      std::string path;
      std::string expected;   // "(null)" for a failure
      const char *message;    // the failure's identifier
   } cases[] = {
      // the short form of an existing folder turns long; the rest stays
      {std::string(shortName) + "\\missing", longTemp + "\\Long Folder Name\\missing", ""},
      {"c:\\", "C:\\", ""},
      {"c:x", "(null)", "getLongPathName.invalidPath"},
      {"relative\\path", "(null)", "getLongPathName.invalidPath"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x", ""},
      {"C:\\*", "C:\\*", ""},   // a wildcard is never matched against files
      {tooLong, "(null)", "getLongPathName.tooLong"},
      {longPrefix, "(null)", "getLongPathName.driveSpecTooLong"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      MsgCapture capture;
      EXPECT_EQ(c.expected, Take(W32Util_GetLongPathName(c.path.c_str())));
      // An empty identifier marks a success, which must leave no message at all; a failure must
      // mention its identifier somewhere in the text.
      if (c.message[0] == '\0') {
         EXPECT_EQ("", MsgCapture::text());
      } else {
         EXPECT_NE(std::string::npos, MsgCapture::text().find(c.message)) << MsgCapture::text();
      }
   }
}

TEST(W32UtilTest, ResolvePath)
{
   char windir[MAX_PATH + 1];
   ASSERT_NE(0u, GetEnvironmentVariableA("WINDIR", windir, sizeof windir));
   char saved[MAX_PATH + 1];
   GetCurrentDirectoryA(sizeof saved, saved);
   // The relative cases resolve against the current directory, and the Windows directory is sure
   // to have a system32. The setting belongs to the whole process, so the old one is restored at
   // the end.
   ASSERT_TRUE(SetCurrentDirectoryA(windir));
   std::string system32 = Lower(std::string(windir) + "\\system32");
   // Each name alone fits the usual limit of 255 for a component, but two joined by a backslash
   // make 501 characters, well over MAX_PATH.
   std::string longName(250, 'n');

   struct Case {
      std::string path;
      size_t bufferSize;
      std::string expected;   // lower case; "(null)" for a failure
   } cases[] = {
      {"system32\\..\\system32", MAX_PATH, system32},
      {".\\system32\\.", MAX_PATH, system32},
      {"%WINDIR%\\system32", MAX_PATH, system32},
      {"..\\..\\..\\..\\..\\..\\..\\..\\system32", MAX_PATH, "(null)"},   // above the root
      {"%TAMRIC_NOT_SET_ANYWHERE%\\x", MAX_PATH, "(null)"},
      {"system32\\no such file", MAX_PATH, "(null)"},   // must exist
      {"system32", 4, "(null)"},                       // does not fit the buffer
      {longName + "\\" + longName, MAX_PATH, "(null)"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path.substr(0, 40));
      // One byte more than the function is told about. For size 4 the buffer has 5 bytes, and the
      // 'G' at index 4 shows whether the limit was kept.
      std::vector<char> buffer(c.bufferSize + 1, 'G');
      char *result = W32Util_ResolvePath(c.path.c_str(), buffer.data(), c.bufferSize);
      EXPECT_EQ(c.expected, result == NULL ? "(null)" : Lower(result));
      EXPECT_EQ('G', buffer[c.bufferSize]);   // never written past its size
   }
   SetCurrentDirectoryA(saved);
}

TEST(W32UtilTest, CreateDirectoryPathMakesTheMissingParents)
{
   TempFolder temp;
   std::string deep = temp.path + "\\a\\b\\c";
   EXPECT_TRUE(W32Util_CreateDirectoryPath(deep.c_str()));
   EXPECT_TRUE(W32Util_CreateDirectoryPath(deep.c_str()));   // already there
   EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(deep.c_str()));
   // Registers the three levels created by the call, outermost first, for removal in reverse.
   temp.made = {temp.path + "\\a", temp.path + "\\a\\b", deep};
   EXPECT_FALSE(W32Util_CreateDirectoryPath((temp.path + "\\" + std::string(300, 'x')).c_str()));
}

/* Both ends of an overlapped named pipe. */
struct Pipe {
   HANDLE server, client;
   Pipe()
   {
      char name[64];
      // The process id keeps test programs running at the same time from meeting on one pipe name.
      snprintf(name, sizeof name, "\\\\.\\pipe\\tamric-w32util-%lu", GetCurrentProcessId());
      server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, NULL);
      // The server end must exist first, as OPEN_EXISTING fails without it. A client that opens
      // the pipe after its creation is already connected, so no ConnectNamedPipe call is needed.
      client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, NULL);
   }
   ~Pipe()
   {
      CloseHandle(client);
      CloseHandle(server);
   }
};

TEST(W32UtilTest, TimeLimitedIoOnAPipe)
{
   Pipe pipe;
   ASSERT_NE(INVALID_HANDLE_VALUE, pipe.server);
   ASSERT_NE(INVALID_HANDLE_VALUE, pipe.client);
   char buf[16];
   DWORD n = 99;

   // Silent: the read is cancelled and reported as a time-out.
   EXPECT_FALSE(W32Util_ReadFileTimeout(pipe.server, buf, sizeof buf, &n, 50));
   EXPECT_EQ((DWORD)WAIT_TIMEOUT, GetLastError());

   // The pipe still works after the cancelled read.
   ASSERT_TRUE(W32Util_WriteFileTimeout(pipe.client, "hello", 5, &n, 10000));
   EXPECT_EQ(5u, n);
   // Were the earlier read still pending, it could swallow these bytes. The generous limit of 10
   // seconds keeps a slow machine from failing the test.
   ASSERT_TRUE(W32Util_ReadFileTimeout(pipe.server, buf, sizeof buf, &n, 10000));
   // The bytes arrive without a terminating zero, so the string is built from the count.
   EXPECT_EQ("hello", std::string(buf, n));
}

} // namespace
