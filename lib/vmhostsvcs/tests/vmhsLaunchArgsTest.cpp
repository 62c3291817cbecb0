/*
 * What a machine's process is started with: the executable the host setup
 * names, and the argument vector with its rendezvous socket.
 */

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "childProcess.h"
#include "longPath.h"
#include "str.h"
#include "unixSocket.h"
#include "util.h"
#include "vmhsLaunch.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Host;

class VMHSLaunchArgsTest : public vmhstest::HomeTest {};

// Copies the strings up to the closing null, so a vector can be compared as a whole. A null argv,
// as left by a failed build, gives an empty list.
std::vector<std::string>
Vector(char **argv)
{
   std::vector<std::string> v;
   for (char **a = argv; a != nullptr && *a != nullptr; a++) {
      v.push_back(*a);
   }
   return v;
}

TEST_F(VMHSLaunchArgsTest, VectorHoldsTheExtraArgumentsAndThePipe)
{
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   const std::string cfg = home / "a.ruk";
   std::ofstream(cfg) << "config.version = \"8\"\n";
   std::vector<std::string> extra;
   std::vector<const char *> extraPtrs;
   for (int i = 0; i < 10; i++) {
      extra.push_back("-x" + std::to_string(i));
   }
   // A second loop, since the pointers may be taken only when extra has stopped growing: push_back
   // can move the strings, and the characters of short ones move with them.
   for (const std::string &s : extra) {
      extraPtrs.push_back(s.c_str());
   }
   // The host takes no count, so the list has to end in a null pointer.
   extraPtrs.push_back(nullptr);
   ASSERT_EQ(VMDB_S_OK, VMHS_SetRukArgs(host.hs, extraPtrs.data()));
   char vmRoot[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VMHS_GetVMKey(host.hs, cfg.c_str(), vmRoot));

   // The flag governs a single argument: "-G" is present when it is false and left out when it is
   // true.
   for (bool noDuz : {false, true}) {
      VMHSLaunchArgs args;
      ASSERT_EQ(VMDB_S_OK, VMHSLaunchArgsBuild(host.hs, "/opt/ruk", cfg.c_str(), "/tmp/t",
                                               noDuz, &args));
      // The key is the part of the machine's database path between "/vm/#" and the closing slash,
      // so the process and the database name the machine alike.
      EXPECT_EQ("/vm/#" + std::string(args.key) + "/", vmRoot);
      const std::string sock = "/tmp/t/ruk" + std::string(args.key);
      EXPECT_EQ(sock, args.sockName);
      std::vector<std::string> want = {"/opt/ruk"};
      want.insert(want.end(), extra.begin(), extra.end());
      if (!noDuz) {
         want.push_back("-G");
      }
      // For a key K the vector ends in "-@", "pipe=/tmp/t/rukK;vm=K" and the machine's file; the
      // executable and the extra arguments stand before these.
      want.insert(want.end(), {"-@", "pipe=" + sock + ";vm=" + args.key, cfg});
      EXPECT_EQ(want, Vector(args.argv)) << noDuz;
      VMHSLaunchArgsFree(&args);
   }

   /* Directories that cannot carry the socket. */
   struct Case {
      // A semicolon separates the fields of the "pipe=...;vm=..." argument, so a directory that
      // contains one would bring in a second pipe field. The two long names test the limit of a
      // Unix socket address, which on Linux has 108 bytes including the closing null: 107
      // characters fit and 108 do not.
      std::string tmpDir;
      VmdbResult res;
   } cases[] = {
      {"/tmp/a;pipe=/tmp/other", VMDB_E_MEMORY},
      /* "/tmp/", the name, "/ruk" and 16 key digits: 108 and 107 characters. */
      {"/tmp/" + std::string(83, 'd'), VMDB_E_CANNOT_CONNECT_TO_PEER},
      {"/tmp/" + std::string(82, 'd'), VMDB_S_OK},
   };
   for (const Case &c : cases) {
      VMHSLaunchArgs args;
      EXPECT_EQ(c.res, VMHSLaunchArgsBuild(host.hs, "/opt/ruk", cfg.c_str(), c.tmpDir.c_str(),
                                           false, &args))
         << c.tmpDir;
      EXPECT_EQ(c.res == VMDB_S_OK, args.argv != nullptr) << c.tmpDir;
      // Also called after a failed build, so the builder has to leave args in a state that can be
      // freed.
      VMHSLaunchArgsFree(&args);
   }
}

/* A temporary directory deep in a build tree (TMPDIR 200 or 300
 * characters long) would make the socket's name too long for the process
 * to bind: the socket goes to a short private folder, linked from the deep
 * one.  In a child each time, since a process settles on its temporary
 * directory once. */
TEST_F(VMHSLaunchArgsTest, DeepTemporaryDirectoryGivesWayToAShortFolder)
{
   const std::string cfg = home / "a.ruk";
   std::ofstream(cfg) << "config.version = \"8\"\n";
   const struct Case {
      size_t length;
      uint32_t flags;
   } cases[] = {
      {200, VMHS_SINGLE_USER},
      {200, VMHS_SINGLE_USER | VMHS_DAEMON},
      {300, VMHS_SINGLE_USER | VMHS_DAEMON},   // past the database's path size
   };
   for (const Case &c : cases) {
      const uint32_t flags = c.flags;
      SCOPED_TRACE(std::to_string(c.length) + " " + std::to_string(flags));
      const std::string deep = MakeLongDir(home / std::to_string(c.length), c.length);
      ChildResult r = RunInChild([&] {
         // Must be set before anything in the child asks for the temporary directory, since the
         // first answer is kept.
         setenv("TMPDIR", deep.c_str(), 1);
         Host host;
         char *safe = Util_GetSafeTmpDir(true);
         char *tmp = host.Start(flags) == VMDB_S_OK ? VMHSLaunchTmpDir(host.hs) : nullptr;
         VMHSLaunchArgs args;
         if (safe == nullptr || tmp == nullptr ||
             VMHSLaunchArgsBuild(host.hs, "/opt/ruk", cfg.c_str(), tmp, false, &args) !=
                VMDB_S_OK) {
            // _exit ends the child without running the test program's own cleanup, which belongs
            // to the parent. Status 2 tells a failed setup from the 0 of success.
            _exit(2);
         }
         printf("%s\n%s\n%s\n", safe, tmp, args.sockName);
         // _exit does not flush stdio, so without this the three lines could be lost on their way
         // to the parent.
         fflush(stdout);
         _exit(0);
      });
      ASSERT_EQ(0, r.status) << r.err;
      std::istringstream out(r.out);
      std::string safe, tmp, sock;
      std::getline(out, safe);
      std::getline(out, tmp);
      std::getline(out, sock);
      // rfind with position 0 looks only at the start of the string, so this is a prefix test: the
      // ordinary temporary directory still lies in the deep tree, and only the socket's folder
      // moves.
      EXPECT_EQ(0u, safe.rfind(deep + "/", 0)) << safe;
      EXPECT_LE(tmp.size(), (size_t)UNIXSOCKET_SHORT_DIR_MAX) << tmp;
      EXPECT_EQ(0u, sock.rfind(tmp + "/ruk", 0)) << sock;
      EXPECT_TRUE(UnixSocket_Fits(sock.c_str())) << sock;
      struct stat st;
      // lstat looks at the name itself, so a link in the folder's place would not pass for what it
      // points to. The mask includes the set-id and sticky bits.
      ASSERT_EQ(0, lstat(tmp.c_str(), &st));
      EXPECT_EQ(0700u, st.st_mode & 07777);
      std::string link = safe;
      // A daemon has a directory of its own, named after the effective user, below the temporary
      // one, and the link is placed there.
      if (flags & VMHS_DAEMON) {
         link += "/vmhsdaemon-" + std::to_string(geteuid());
      }
      link += "/ruk-sockets";
      char target[4096];
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      ASSERT_GT(n, 0) << link;
      // readlink adds no closing null, so the length it returned marks the end of the target.
      EXPECT_EQ(tmp, std::string(target, n));
      UnixSocket_RemoveShortDir(link.c_str());
   }
}

TEST_F(VMHSLaunchArgsTest, ExecutableFollowsTheMachinesDebugOption)
{
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   const std::string cfg = home / "a.ruk";
   std::ofstream(cfg) << "config.version = \"8\"\n";
   char vmRoot[VMDB_PATH_SIZE], root[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VMHS_GetVMKey(host.hs, cfg.c_str(), vmRoot));
   ASSERT_EQ(VMDB_S_OK, VMHS_GetRootPath(host.hs, root));
   const std::string setup = std::string(root) + "setup/rukFilePath/";
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (setup + "release").c_str(), "/opt/ruk"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (setup + "debug").c_str(), ""));
   const std::string opt = std::string(vmRoot) + "ruk/cfgState/val/opt/runWithDebugInfo";
   // Rows build on each other: the first runs while the option has never been set, and nothing
   // unsets it later. With the option on and the debug path empty the lookup fails; it does not
   // fall back to the release path.
   struct Case {
      bool set, debugOpt;
      VmdbResult res;
      const char *path;
   } cases[] = {
      {false, false, VMDB_S_OK, "/opt/ruk"},
      {true, false, VMDB_S_OK, "/opt/ruk"},
      {true, true, VMDB_E_FAIL, NULL},   // the debug path is empty
   };
   for (const Case &c : cases) {
      if (c.set) {
         ASSERT_EQ(VMDB_S_OK, Vmdb_SetBool(host.ctx, opt.c_str(), c.debugOpt));
      }
      bool debug = false;
      // Any pointer that is not null will do; the call must reset it, whether it succeeds or
      // fails.
      void *reserved = this;
      char *path = nullptr;
      EXPECT_EQ(c.res, VMHSGetRUK(host.hs, cfg.c_str(), &debug, &reserved, &path));
      EXPECT_EQ(nullptr, reserved);
      EXPECT_STREQ(c.path, path);
      free(path);
   }
}

}  // namespace

namespace {

/* A process that dies at once, one that never listens, and one whose
 * socket is already listening (the test's own). */
TEST_F(VMHSLaunchArgsTest, ExecReachesTheSocketOrSaysWhyNot)
{
   const std::string sleeper = home / "sleeper";
   // The script replaces itself with sleep, so the process id the test gets is that of the
   // sleeper, and killing it leaves no child behind. It runs long enough to outlast the 300 ms
   // deadline.
   std::ofstream(sleeper) << "#!/bin/sh\nexec sleep 30\n";
   chmod(sleeper.c_str(), 0755);
   const std::string sock = home / "rukabc";
   struct Case {
      std::string exe;
      bool listen;
      int32_t deadlineMs;   // long where the deadline must not decide
      VmdbResult res;
   } cases[] = {
      {"/bin/false", false, 20000, VMDB_E_LAUNCH_PEER_FAILED},
      {home / "missing", false, 20000, VMDB_E_LAUNCH_PEER_FAILED},
      {sleeper, false, 300, VMDB_E_CANNOT_CONNECT_TO_PEER},
      {sleeper, true, 20000, VMDB_S_OK},
   };
   for (const Case &c : cases) {
      int listener = -1;
      if (c.listen) {
         listener = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_EQ(0, UnixSocket_Bind(listener, sock.c_str()));
         // The test never accepts: connecting to a Unix stream socket succeeds as soon as it
         // listens with room in its queue.
         ASSERT_EQ(0, listen(listener, 1));
      }
      // Copies, because argv takes writable strings. They are freed one by one at the end of the
      // round, as the array itself is local and was not made by the builder.
      char *argv[] = {strdup(c.exe.c_str()), strdup("-@"), nullptr};
      VMHSLaunchArgs args = {};
      Str_Strcpy(args.sockName, sock.c_str(), sizeof args.sockName);
      args.argv = argv;
      int pumped = 0;
      // The lambda captures nothing, so it reaches this round's counter through a static pointer,
      // set anew each time.
      static int *pumpCount;
      pumpCount = &pumped;
      int fd = -1;
      pid_t pid = -1;
      EXPECT_EQ(c.res, VMHSExecRuk(&args, c.deadlineMs, [] { ++*pumpCount; }, &fd, &pid)) << c.exe;
      EXPECT_EQ(c.res == VMDB_S_OK, fd >= 0) << c.exe;
      if (c.res == VMDB_E_CANNOT_CONNECT_TO_PEER) {
         // While waiting for the socket the launcher must keep calling the pump, so that the
         // caller's other work goes on.
         EXPECT_GT(pumped, 0);
      }
      if (c.res == VMDB_E_LAUNCH_PEER_FAILED) {
         EXPECT_EQ(-1, pid) << c.exe;   // already reaped
      }
      if (pid > 0) {
         // A sleeper that timed out or was connected to is still running; it is killed and then
         // reaped so that no zombie stays.
         kill(pid, SIGKILL);
         WaitChild(pid, 20000);
      }
      if (fd >= 0) {
         close(fd);
      }
      if (listener >= 0) {
         close(listener);
         // Closing a bound Unix socket leaves its file behind, so the name is removed separately.
         unlink(sock.c_str());
      }
      free(argv[0]);
      free(argv[1]);
   }
}

}  // namespace

namespace {

TEST_F(VMHSLaunchArgsTest, DaemonDirectoryIsTheUsersAlone)
{
   const std::string base = home / "tmp";
   // The parent directory is made here and empty, so the first call has to create the user's
   // directory and the second must find the same one.
   ASSERT_EQ(0, mkdir(base.c_str(), 0700));
   const std::string own = base + "/vmhsdaemon-" + std::to_string(geteuid());
   char *dir = VMHSGetSafeTmpDirDaemon(base.c_str());
   EXPECT_STREQ(own.c_str(), dir);   // made now
   free(dir);
   dir = VMHSGetSafeTmpDirDaemon(base.c_str());
   EXPECT_STREQ(own.c_str(), dir);   // found again
   free(dir);
   /* Open to others, or a link: the next candidate. */
   ASSERT_EQ(0, chmod(own.c_str(), 0755));
   dir = VMHSGetSafeTmpDirDaemon(base.c_str());
   // The candidates are the plain name, then the name with "-0", "-1" and so on. One that exists
   // with mode 0755 is passed over and not repaired. A null result becomes "" so that it fails the
   // comparison instead of crashing it.
   EXPECT_EQ(own + "-0", dir != nullptr ? dir : "");
   free(dir);
   ASSERT_EQ(0, rmdir((own + "-0").c_str()));
   // The first name is still open to others, so the search reaches "-0" again. That is now a link
   // to an existing directory, and it must be passed over although its target exists.
   ASSERT_EQ(0, symlink(home.path.c_str(), (own + "-0").c_str()));
   dir = VMHSGetSafeTmpDirDaemon(base.c_str());
   EXPECT_EQ(own + "-1", dir != nullptr ? dir : "");
   free(dir);
}

}  // namespace
