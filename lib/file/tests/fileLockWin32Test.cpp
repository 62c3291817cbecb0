/*
 * fileLockWin32Test.cpp --
 *
 *    Lock files between two processes: this program holds a lock in a child
 *    of its own while the test asks for one.
 */

#include <gtest/gtest.h>
#include <string>
#include <windows.h>

#include "fileIO.h"
#include "fileLock.h"
#include "w32util.h"

namespace {

// Tests the file locks between two real processes by having the test program start a copy of
// itself. The global object below is constructed before main runs, so a copy started with this
// option takes its lock there and never gets as far as a test. Holder is the parent's side: it
// starts the copy, waits for its word and keeps the outcome in a flag the tests check first. The
// lock lasts as long as the child, so a test frees it by ending that process.
const char kHoldOption[] = "--hold-lock=";
const DWORD kGenerousMs = 60 * 1000;

/* The child's role: "--hold-lock=<s|x><ready event>|<path>" takes the lock,
 * signals the event and waits to be ended. */
struct HoldWhenAsked {
   // Without the option this returns at once and the tests run as usual. With it, no path returns:
   // the child either exits or sleeps.
   HoldWhenAsked()
   {
      std::string line = GetCommandLineA();
      size_t at = line.find(kHoldOption);
      if (at == std::string::npos) {
         return;
      }
      // sizeof counts the closing null, so the 12 characters of the option are skipped, not 13.
      std::string arg = line.substr(at + sizeof kHoldOption - 1);
      size_t bar = arg.find('|');
      if (bar == std::string::npos) {
         ExitProcess(2);
      }
      bool shared = arg[0] == 's';
      // For "xready|C:\a.ruk" the bar is at 6, which gives the event "ready" and the path from 7
      // on. The path runs to the end of the command line, so it may hold spaces but must come
      // last.
      std::string ready = arg.substr(1, bar - 1), path = arg.substr(bar + 1);
      HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready.c_str());
      // The event is opened first, so a child that could not report never takes the lock.
      if (event == NULL || FileLock_Lock(path.c_str(), shared) != 1) {
         ExitProcess(1);
      }
      SetEvent(event);
      Sleep(INFINITE);
   }
} holdWhenAsked;

/* A child of this program holding the lock on a path, ended by handle. */
class Holder {
public:
   Holder(const std::string &path, bool shared)
   {
      char ready[64];
      // The counter keeps two Holders of one process apart. With a shared name, the second would
      // get the event the first child had already signalled and seem to hold at once.
      snprintf(ready, sizeof ready, "tamric-lock-ready-%lu-%d", GetCurrentProcessId(), ++count);
      // Created before the child starts, because the child only opens it. It is a manual-reset
      // event that begins unsignalled.
      HANDLE event = CreateEventA(NULL, TRUE, FALSE, ready);
      char self[MAX_PATH + 1];
      GetModuleFileNameA(NULL, self, sizeof self);
      std::string command = std::string("\"") + self + "\" " + kHoldOption + (shared ? "s" : "x") +
                            ready + "|" + path;
      STARTUPINFOA startup = {};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info = {};
      if (CreateProcessA(NULL, command.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info)) {
         CloseHandle(info.hThread);
         process = info.hProcess;
         // The event stands first, so WAIT_OBJECT_0 means the lock is held. A child that exits
         // gives the next index, and holding stays false.
         HANDLE both[] = {event, process};
         // The child either signals or ends (lock refused): never a stall.
         holding = WaitForMultipleObjects(2, both, FALSE, kGenerousMs) == WAIT_OBJECT_0;
      }
      CloseHandle(event);
   }
   ~Holder() { Kill(); }
   void Kill()
   {
      if (process != NULL) {
         TerminateProcess(process, 0);
         // TerminateProcess only starts the ending. Without this wait the next lock call could
         // still meet the child's lock.
         WaitForSingleObject(process, kGenerousMs);
         CloseHandle(process);
         // Lets the destructor run after an explicit Kill without using a closed handle.
         process = NULL;
      }
   }
   // Settled in the constructor and not cleared by Kill, so it tells whether the child got the
   // lock, not whether it still has it.
   bool holding = false;

private:
   HANDLE process = NULL;
   static inline int count = 0;
};

std::string
TempPath(const char *name)
{
   char dir[MAX_PATH + 1];
   GetTempPathA(sizeof dir, dir);
   char unique[64];
   snprintf(unique, sizeof unique, "%lu-%s", GetCurrentProcessId(), name);
   // GetTempPathA ends its result with a backslash, so no separator is added.
   return std::string(dir) + unique;
}

TEST(FileLockWin32Test, SharedLocksMeetAndExclusiveIsRefused)
{
   std::string path = TempPath("shared.ruk");
   Holder other(path, true);
   ASSERT_TRUE(other.holding);
   EXPECT_EQ(1, FileLock_Lock(path.c_str(), true));
   EXPECT_EQ(1, FileLock_Unlock(path.c_str(), true));
   // This process has given back its own shared lock, so the refusal comes from the child's.
   EXPECT_EQ(0, FileLock_Lock(path.c_str(), false));
   // Refused: nothing recorded, so nothing to release.
   EXPECT_EQ(0, FileLock_Unlock(path.c_str(), false));
}

TEST(FileLockWin32Test, AnExclusiveHolderRefusesOthersUntilItDies)
{
   std::string path = TempPath("exclusive.ruk");
   Holder other(path, false);
   ASSERT_TRUE(other.holding);
   EXPECT_EQ(0, FileLock_Lock(path.c_str(), true));
   Holder second(path, false);
   EXPECT_FALSE(second.holding);

   // The system drops a byte-range lock with the handles of its process.
   other.Kill();
   EXPECT_EQ(1, FileLock_Lock(path.c_str(), false));
   EXPECT_EQ(1, FileLock_Unlock(path.c_str(), false));
   EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((path + ".lck").c_str()));
}

TEST(FileLockWin32Test, AnOpenWithTheLockFlagHoldsTheLockUntilTheClose)
{
   std::string path = TempPath("locked.rkdk");
   const int kAccess = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCKED;
   FileIODescriptor f;
   FileIO_Invalidate(&f);
   {
      Holder other(path, false);
      ASSERT_TRUE(other.holding);
      // The create action would make the file, so its absence below shows that the lock is asked
      // for before the file is opened.
      EXPECT_EQ(FILEIO_LOCK_FAILED, FileIO_Open(&f, path.c_str(), kAccess, FILEIO_OPEN_CREATE));
      EXPECT_FALSE(FileIO_IsValid(&f));
      EXPECT_FALSE(f.locked);
      EXPECT_EQ(nullptr, f.fileName);
      EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(path.c_str())) << "nothing opened";
   }
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&f, path.c_str(), kAccess, FILEIO_OPEN_CREATE));
   EXPECT_TRUE(f.locked);
   {
      Holder refused(path, false);
      EXPECT_FALSE(refused.holding);
   }
   EXPECT_EQ(0, FileIO_Close(&f));
   Holder after(path, false);
   EXPECT_TRUE(after.holding) << "the close gave the lock back";
   after.Kill();
   DeleteFileA(path.c_str());
}

TEST(FileLockWin32Test, APhysicalDriveLocksInTheTemporaryDirectory)
{
   std::string lockFile = TempPath("x");
   // Only the directory of the made-up name is used: C:\T\41-x becomes C:\T\pd1.lck.
   lockFile = lockFile.substr(0, lockFile.rfind('\\')) + "\\pd1.lck";
   ASSERT_EQ(1, FileLock_Lock("PhysicalDrive1", false));
   EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(lockFile.c_str()));
   Holder other("PhysicalDrive1", true);
   EXPECT_FALSE(other.holding);
   EXPECT_EQ(1, FileLock_Unlock("PhysicalDrive1", false));
   EXPECT_EQ(0, FileLock_Unlock("PhysicalDrive1", false));
}

/* A directory whose descriptor lets everyone read and nobody write. */
PSECURITY_DESCRIPTOR
ReadOnlyDescriptor(const char *)
{
   SECURITY_DESCRIPTOR built;
   InitializeSecurityDescriptor(&built, SECURITY_DESCRIPTOR_REVISION);
   static SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
   PSID everyone = NULL;
   AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
   char aclBuffer[256];
   PACL acl = (PACL)aclBuffer;
   InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION);
   AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, everyone);
   SetSecurityDescriptorOwner(&built, everyone, FALSE);
   SetSecurityDescriptorGroup(&built, everyone, FALSE);
   SetSecurityDescriptorDacl(&built, TRUE, acl, FALSE);
   DWORD size = 0;
   // The first call has no buffer and only yields the size. The second copies everything into one
   // block, which is needed because the list is on the stack and the SID is freed below.
   MakeSelfRelativeSD(&built, NULL, &size);
   PSECURITY_DESCRIPTOR relative = malloc(size);
   MakeSelfRelativeSD(&built, relative, &size);
   FreeSid(everyone);
   return relative;
}

TEST(FileLockWin32Test, AReaderOnAReadOnlyDirectoryLocksImplicitly)
{
   std::string path = TempPath("readonly.ruk");
   W32Util_SetSecurityReaderForTest(ReadOnlyDescriptor);
   EXPECT_EQ(1, FileLock_Lock(path.c_str(), true));
   EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((path + ".lck").c_str()));
   EXPECT_EQ(1, FileLock_Unlock(path.c_str(), true));
   W32Util_SetSecurityReaderForTest(NULL);
   // Nothing was recorded for it.
   EXPECT_EQ(0, FileLock_Unlock(path.c_str(), true));
}

} // namespace
