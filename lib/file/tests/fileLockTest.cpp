/*
 * Lock files between real processes: each holder is a forked process that
 * takes a lock, reports, and then unlocks or dies on command.  Lock lines
 * are compared byte for byte with lines written here from the format.
 */

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "childProcess.h"
#include "file.h"
#include "fileInt.h"
#include "fileLock.h"
#include "fileTestUtil.h"
#include "hostinfo.h"

using filetest::Boot;
using filetest::Line;
using filetest::LineWithStart;
using filetest::ReadFile;
using filetest::Ticks;
using filetest::ScratchDir;
using filetest::WriteFile;

namespace {

// Given to FileSetFsTypeForTest by the tests that need the lock code to treat the scratch
// directory as a shared file system.
const int64_t kCifs = 0xFF534D42;

/* A process id that belonged to a process that has ended. */
pid_t
DeadPid()
{
   pid_t pid = fork();
   if (pid == 0) {
      _exit(0);
   }
   // Until it is waited for, an ended child remains a zombie whose id still answers a probe. Only
   // after this call does the id name no process.
   waitpid(pid, NULL, 0);
   return pid;
}

/* A forked process holding a lock until told to unlock ('u') or to die
 * without unlocking ('x').  Every wait is bounded. */
class Holder {
public:
   // Returns only once the child has reported its lock result or the wait has run out. Two holders
   // declared in a row therefore take their locks in that order.
   Holder(const std::string &path, bool readOnly)
   {
      int up[2], down[2];
      if (pipe(up) != 0 || pipe(down) != 0) {
         // pid stays -1 and lockResult -100, so the test's check of lockResult fails.
         return;
      }
      pid = fork();
      if (pid == 0) {
         // Ends the child after 30 seconds if no command ever comes, for instance because the test
         // process hangs.
         alarm(30);
         close(up[0]);
         // If the child kept its own copy of the write end, its read below could not see end of
         // file when the parent goes away.
         close(down[1]);
         Send(up[1], FileLock_Lock(path.c_str(), readOnly));
         char cmd = 0;
         // Any other byte, or end of file, skips the unlock and leaves the lock files behind, as a
         // crashed process would.
         if (read(down[0], &cmd, 1) == 1 && cmd == 'u') {
            Send(up[1], FileLock_Unlock(path.c_str(), readOnly));
         }
         // Leaves without running the destructors, exit handlers and test teardown inherited
         // through the fork, which belong to the parent.
         _exit(0);
      }
      close(up[1]);
      close(down[0]);
      fromChild = up[0];
      toChild = down[1];
      lockResult = Receive();
   }

   ~Holder()
   {
      // Reap sets pid to -1, and a failed fork gives -1 too. The check is essential: kill(-1,
      // SIGKILL) would signal every process this user may signal.
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, NULL, 0);
      }
      close(fromChild);
      close(toChild);
   }

   // Asks for the unlock, reads its result and waits for the child to end. pid is -1 afterwards,
   // so a test must build any Line(pid) it needs before calling this.
   int Unlock()
   {
      Command('u');
      int r = Receive();
      Reap();
      return r;
   }

   // Returns after the child has been waited for, so its id no longer names a process and the lock
   // it leaves can be judged stale at once.
   void Die()
   {
      Command('x');
      Reap();
   }

   pid_t pid = -1;
   int lockResult = -100;

private:
   // Runs only in the child, which is why a failed write ends the process. The parent then finds
   // no value and Receive returns -100.
   static void Send(int fd, int value)
   {
      if (write(fd, &value, sizeof value) != sizeof value) {
         _exit(2);
      }
   }

   // Waits up to 20 seconds, less than the child's 30-second alarm. A timeout and a child that
   // ended without answering both give -100, which no test expects as a lock result.
   int Receive()
   {
      struct pollfd p = {fromChild, POLLIN, 0};
      int value = -100;
      if (poll(&p, 1, 20000) == 1 && read(fromChild, &value, sizeof value) == sizeof value) {
         return value;
      }
      return -100;
   }

   void Command(char c)
   {
      if (write(toChild, &c, 1) != 1) {
         ADD_FAILURE() << "holder is gone";
      }
   }

   void Reap()
   {
      waitpid(pid, NULL, 0);
      pid = -1;
   }

   int fromChild = -1, toChild = -1;
};

// Each test gets a scratch directory with one file to lock, disk.rkdk. The path is built after
// ScratchDir::SetUp, and the file system type is reset afterwards so that a kCifs setting does not
// reach the next test.
class FileLockTest : public ScratchDir {
protected:
   void SetUp() override
   {
      ScratchDir::SetUp();
      file = Path("disk.rkdk");
      WriteFile(file, "data");
   }
   void TearDown() override
   {
      FileSetFsTypeForTest(0);
      ScratchDir::TearDown();
   }

   /* Only the locked file itself is left: no guard, temporary or lock. */
   void ExpectNoLockFiles()
   {
      char **names = NULL;
      int n = File_ListDirectory(dir.c_str(), &names);
      // Joining the names makes a failure show which file was left over. If the listing fails with
      // -1 the loop does not run, and the empty string fails the comparison as well.
      std::string all;
      for (int i = 0; i < n; i++) {
         all += std::string(names[i]) + " ";
         free(names[i]);
      }
      free(names);
      EXPECT_EQ("disk.rkdk ", all);
   }

   std::string file;
};

} // namespace

TEST_F(FileLockTest, TwoReadersShareAndTheLastUnlockRemovesTheList)
{
   Holder first(file, true), second(file, true);
   ASSERT_EQ(1, first.lockResult);
   ASSERT_EQ(1, second.lockResult);
   // Lines stand in the order the locks were taken, and first has its lock before second is
   // forked.
   EXPECT_EQ(Line(first.pid) + Line(second.pid), ReadFile(file + ".READLOCK"));

   EXPECT_EQ(1, first.Unlock());
   EXPECT_EQ(Line(second.pid), ReadFile(file + ".READLOCK"));
   EXPECT_EQ(1, second.Unlock());
   ExpectNoLockFiles();
}

TEST_F(FileLockTest, WriterAndReadersExcludeEachOther)
{
   {
      Holder reader(file, true);
      ASSERT_EQ(1, reader.lockResult);
      // A result of 1 means the lock was taken and 0 that someone else holds it; other tests here
      // expect -1 when locking itself is impossible. The refused attempt must also leave no writer
      // file behind.
      EXPECT_EQ(0, FileLock_Lock(file.c_str(), false)) << "a live reader holds the file";
      EXPECT_EQ("<missing>", ReadFile(file + ".WRITELOCK"));
      EXPECT_EQ(1, reader.Unlock());
   }

   ASSERT_EQ(1, FileLock_Lock(file.c_str(), false));
   EXPECT_EQ(Line(getpid()), ReadFile(file + ".WRITELOCK"));

   Holder reader(file, true);
   EXPECT_EQ(0, reader.lockResult) << "a live writer holds the file";
   EXPECT_EQ(0, FileLock_Lock(file.c_str(), false)) << "one writer at a time, even the same one";

   // The writer may also read; no reader line is added for it.
   EXPECT_EQ(1, FileLock_Lock(file.c_str(), true));
   EXPECT_EQ("<missing>", ReadFile(file + ".READLOCK"));

   EXPECT_EQ(1, FileLock_Unlock(file.c_str(), false));
   // This holder was refused its lock, so ending it without an unlock leaves nothing to clean up.
   reader.Die();
   ExpectNoLockFiles();
}

TEST_F(FileLockTest, LocksLeftByDeadProcessesAreBroken)
{
   {
      Holder writer(file, false);
      ASSERT_EQ(1, writer.lockResult);
      writer.Die();
   }
   EXPECT_EQ(1, FileLock_Lock(file.c_str(), false)) << "the dead writer's lock is stale";
   EXPECT_EQ(Line(getpid()), ReadFile(file + ".WRITELOCK"));
   EXPECT_NE(std::string::npos, filetest::gLog.find("It will be removed automatically."));
   ASSERT_EQ(1, FileLock_Unlock(file.c_str(), false));

   {
      Holder first(file, true), second(file, true);
      ASSERT_EQ(1, first.lockResult);
      ASSERT_EQ(1, second.lockResult);
      first.Die();
      second.Die();
   }
   // A new writer drops a reader list that names only dead processes, and the list file goes with
   // it.
   EXPECT_EQ(1, FileLock_Lock(file.c_str(), false)) << "only dead readers are listed";
   EXPECT_EQ("<missing>", ReadFile(file + ".READLOCK"));
   ASSERT_EQ(1, FileLock_Unlock(file.c_str(), false));

   // A guard left behind by a process that died while changing the list.
   WriteFile(file + ".MULTILOCK", Line(DeadPid()));
   EXPECT_EQ(1, FileLock_Lock(file.c_str(), true));
   EXPECT_EQ(1, FileLock_Unlock(file.c_str(), true));
   ExpectNoLockFiles();
}

TEST_F(FileLockTest, LockFilesWithoutAProcessIdAreStale)
{
   // In turn: text without a number, an empty file, the id 0 and a negative id. For kill, 0 and
   // -17 would name process groups, so such values must not pass for a live holder.
   for (const char *garbage : {"garbage\n", "", "         0\n", "  -17 host\n"}) {
      WriteFile(file + ".WRITELOCK", garbage);
      EXPECT_EQ(1, FileLock_Lock(file.c_str(), false)) << "'" << garbage << "'";
      EXPECT_EQ(Line(getpid()), ReadFile(file + ".WRITELOCK")) << "'" << garbage << "'";
      ASSERT_EQ(1, FileLock_Unlock(file.c_str(), false));
   }
   ExpectNoLockFiles();
}

TEST_F(FileLockTest, UnlockKeepsLiveReadersAndDropsDeadOnes)
{
   Holder live(file, true);
   ASSERT_EQ(1, live.lockResult);
   pid_t dead = DeadPid();
   // The list now holds a live reader, a dead one and an unreadable line. Taking a read lock only
   // appends to it; it is the unlock that rewrites the list and keeps the live reader alone.
   WriteFile(file + ".READLOCK", ReadFile(file + ".READLOCK") + Line(dead) + "not a line\n");

   ASSERT_EQ(1, FileLock_Lock(file.c_str(), true));
   EXPECT_EQ(Line(live.pid) + Line(dead) + "not a line\n" + Line(getpid()),
             ReadFile(file + ".READLOCK"));
   EXPECT_EQ(1, FileLock_Unlock(file.c_str(), true));
   EXPECT_EQ(Line(live.pid), ReadFile(file + ".READLOCK"));
   EXPECT_NE(std::string::npos,
             filetest::gLog.find("lists process " + std::to_string(dead) + " as a reader"));

   // The process's line is already gone, so a second unlock returns 0 and must not take another
   // reader's line instead.
   EXPECT_EQ(0, FileLock_Unlock(file.c_str(), true)) << "no longer a registered reader";
   EXPECT_EQ(Line(live.pid), ReadFile(file + ".READLOCK"));
   EXPECT_EQ(1, live.Unlock());
   ExpectNoLockFiles();
}

TEST_F(FileLockTest, TwoLocksOfOneProcessAreTwoRegistrations)
{
   ASSERT_EQ(1, FileLock_Lock(file.c_str(), true));
   ASSERT_EQ(1, FileLock_Lock(file.c_str(), true));
   // Two locks put the same line in the list twice, and one unlock removes just one of them.
   EXPECT_EQ(1, FileLock_Unlock(file.c_str(), true));
   EXPECT_EQ(Line(getpid()), ReadFile(file + ".READLOCK")) << "the second open still reads";
   EXPECT_EQ(0, FileLock_Lock(file.c_str(), false)) << "so no writer may come in";
   EXPECT_EQ(1, FileLock_Unlock(file.c_str(), true));
   ExpectNoLockFiles();
}

TEST_F(FileLockTest, SharedFileSystemsNameTheHostAndNeverBreakAnotherHostsLock)
{
   const char *host = Hostinfo_NameGet();
   if (host == NULL) {
      GTEST_SKIP() << "this host's name does not resolve";
   }
   FileSetFsTypeForTest(kCifs);

   ASSERT_EQ(1, FileLock_Lock(file.c_str(), false));
   EXPECT_EQ(Line(getpid(), host), ReadFile(file + ".WRITELOCK"));
   ASSERT_EQ(1, FileLock_Unlock(file.c_str(), false));

   // Another host's process cannot be probed from here: its id means
   // nothing on this host, even when no process here has it.
   std::string foreign = Line(DeadPid(), "other-host.example");
   WriteFile(file + ".WRITELOCK", foreign);
   EXPECT_EQ(0, FileLock_Lock(file.c_str(), false));
   EXPECT_EQ(0, FileLock_Lock(file.c_str(), true));
   EXPECT_EQ(foreign, ReadFile(file + ".WRITELOCK"));
   // Removed by hand, since no lock call here may break a lock that names another host.
   unlink((file + ".WRITELOCK").c_str());

   WriteFile(file + ".READLOCK", foreign);
   EXPECT_EQ(0, FileLock_Lock(file.c_str(), false)) << "another host's reader";
   EXPECT_EQ(foreign, ReadFile(file + ".READLOCK"));

   // A dead reader of this host is still recognised and dropped.
   WriteFile(file + ".READLOCK", Line(DeadPid(), host));
   EXPECT_EQ(1, FileLock_Lock(file.c_str(), false));
   ASSERT_EQ(1, FileLock_Unlock(file.c_str(), false));
   ExpectNoLockFiles();
}

TEST_F(FileLockTest, SharedFileSystemsNeedAResolvableHostName)
{
   std::string path = file;
   // Runs in a child because the new host name, the file system type and the hooks would otherwise
   // stay changed for the tests that follow.
   ChildResult r = RunInChild([&] {
      // A separate UTS namespace keeps the new name from the rest of the machine. Creating one
      // needs privileges, so status 77 tells the parent to skip the test.
      if (unshare(CLONE_NEWUTS) != 0) {
         _exit(77);
      }
      const char name[] = "tamric-unresolvable-host-name";
      if (sethostname(name, sizeof name - 1) != 0) {
         _exit(77);
      }
      HostinfoForgetNameForTest();
      FileSetFsTypeForTest(kCifs);
      RuntimeHooks_Reset();   // warnings to standard error, for the parent
      // An exit status cannot be negative, so the result is shifted by 10: -1 becomes 9, 0 becomes
      // 10 and 1 becomes 11.
      _exit(10 + FileLock_Lock(path.c_str(), false));
   });
   if (r.exited && r.status == 77) {
      GTEST_SKIP() << "cannot give the test its own host name here";
   }
   EXPECT_EQ(9, r.status) << "-1: no lock without a host name";
   EXPECT_NE(std::string::npos, r.err.find("does not have a valid host name")) << r.err;
   ExpectNoLockFiles();
}

TEST_F(FileLockTest, ReadOnlyDirectoryGivesReadersAnImplicitLock)
{
   // Mode 0555 takes away the right to create files here, but root is not bound by it. The child
   // therefore drops its privileges before it tries to lock.
   ASSERT_EQ(0, chmod(dir.c_str(), 0555));
   std::string path = file;
   ChildResult r = RunInChild([&] {
      filetest::DropToNobody();
      RuntimeHooks_Reset();
      int reader = FileLock_Lock(path.c_str(), true);
      int unlock = FileLock_Unlock(path.c_str(), true);
      int writer = FileLock_Lock(path.c_str(), false);
      // A reader can do without a lock file, so lock and unlock both give 1. A writer cannot, and
      // gets -1.
      _exit(reader == 1 && unlock == 1 && writer == -1 ? 0 : 1);
   });
   EXPECT_EQ(0, r.status);
   EXPECT_NE(std::string::npos, r.err.find("Implicit lock succeeded for file")) << r.err;
   EXPECT_NE(std::string::npos, r.err.find("Implicit unlock succeeded for file")) << r.err;
}

TEST_F(FileLockTest, RedoFilesOfDeadProcessesAreCleanedUp)
{
   // A temporary redo file: ".TMPREDO_" and six characters before the lock's
   // ending.
   std::string dead = Path("disk.rkdk.TMPREDO_a1b2c3"), live = Path("disk.rkdk.TMPREDO_zzzzzz");
   WriteFile(dead, "redo");
   WriteFile(dead + ".WRITELOCK", Line(DeadPid()));
   WriteFile(live, "redo");
   WriteFile(live + ".WRITELOCK", Line(getpid()));
   // "short" has five characters instead of six, so this file must stay although its process is
   // dead.
   WriteFile(Path("disk.rkdk.TMPREDO_short.WRITELOCK"), Line(DeadPid()));

   FileLock_CleanupRedoFiles(dir.c_str());
   EXPECT_EQ("<missing>", ReadFile(dead));
   EXPECT_EQ("<missing>", ReadFile(dead + ".WRITELOCK"));
   EXPECT_EQ("redo", ReadFile(live)) << "its owner is alive";
   EXPECT_EQ(Line(getpid()), ReadFile(live + ".WRITELOCK"));
   EXPECT_NE("<missing>", ReadFile(Path("disk.rkdk.TMPREDO_short.WRITELOCK")))
      << "not a redo file's name";
}

/* A live process whose start is not the one a lock line records has only inherited the id. */
TEST_F(FileLockTest, ALockOfAReusedProcessIdIsStaleAndAnOldLineStillHolds)
{
   // The child sleeps in pause, so its id belongs to a live process throughout the test. Only the
   // recorded start can then make a lock line stale.
   pid_t other = StartChild([] {
      pause();
      return 0;
   });
   ASSERT_GT(other, 0);
   std::string ticks = Ticks(other);   // set by the fork, before it returns
   ASSERT_FALSE(ticks.empty());
   std::string otherBoot = Boot();
   // Changes one character to get a boot id that surely differs: '0' becomes '1', and anything
   // else becomes '0'.
   otherBoot[0] = otherBoot[0] == '0' ? '1' : '0';
   struct Case {
      const char *name;
      std::string start;
   } stale[] = {
      {"the id of a later process", Boot() + ":" + std::to_string(std::stoull(ticks) + 1)},
      {"a process of an earlier boot", otherBoot + ":" + ticks},
   };
   for (const Case &c : stale) {
      std::string line = LineWithStart(other, "", c.start);
      WriteFile(file + ".WRITELOCK", line);
      EXPECT_EQ(1, FileLock_Lock(file.c_str(), false)) << c.name;
      EXPECT_EQ(Line(getpid()), ReadFile(file + ".WRITELOCK")) << c.name;
      ASSERT_EQ(1, FileLock_Unlock(file.c_str(), false));

      WriteFile(file + ".READLOCK", line);
      EXPECT_EQ(1, FileLock_Lock(file.c_str(), false)) << c.name << ": reader";
      EXPECT_EQ("<missing>", ReadFile(file + ".READLOCK")) << c.name;
      ASSERT_EQ(1, FileLock_Unlock(file.c_str(), false));
   }

   // The process itself, named with its start or (an older line) by its id alone.
   for (const std::string &line : {Line(other), LineWithStart(other, "", "")}) {
      WriteFile(file + ".WRITELOCK", line);
      EXPECT_EQ(0, FileLock_Lock(file.c_str(), false)) << line;
      EXPECT_EQ(line, ReadFile(file + ".WRITELOCK"));
      // The process named in the line never unlocks, so the file is removed by hand before the
      // reader case.
      unlink((file + ".WRITELOCK").c_str());

      WriteFile(file + ".READLOCK", line);
      EXPECT_EQ(0, FileLock_Lock(file.c_str(), false)) << line << ": reader";
      ASSERT_EQ(1, FileLock_Lock(file.c_str(), true));
      EXPECT_EQ(line + Line(getpid()), ReadFile(file + ".READLOCK"));
      ASSERT_EQ(1, FileLock_Unlock(file.c_str(), true));
      // Unlocking rewrites the list, yet a line that holds only an id must not gain a start on the
      // way.
      EXPECT_EQ(line, ReadFile(file + ".READLOCK")) << "its line is kept as it was";
      unlink((file + ".READLOCK").c_str());
   }
   kill(other, SIGKILL);
   WaitChild(other, 20000);
   ExpectNoLockFiles();
}
