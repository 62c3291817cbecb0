/*
 * Local connections: the local service program (the stand-in, started
 * through Cnx_SetAuthdPath), the server daemon's socket and machine
 * sockets under a private run directory, descriptor passing, socket pairs
 * and the configuration locks.
 */

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "childProcess.h"
#include "hostinfo.h"
#include "longPath.h"
#include "unixSocket.h"
#include "cnxTestSupport.h"

using namespace authdstandin;
using cnxtest::CnxTest;

namespace {

// Returns the whole file. One that cannot be opened gives an empty string, so a record that was
// not written shows up as a failed comparison.
std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

class LocalTest : public CnxTest {
protected:
   void SetUp() override
   {
      CnxTest::SetUp();
      // Static because a new fixture object is made for each test: the first test gets local1, the
      // next local2.
      static int serial;
      dir = cnxtest::gDir + "/local" + std::to_string(++serial);
      // The mode matters: a run directory that others may write to is refused when connecting to
      // the server daemon.
      ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
      record = dir + "/record";
      // The started service reads its settings from the environment it inherits, so these have to
      // be set before a test connects.
      setenv("AUTHD_STANDIN_RECORD", record.c_str(), 1);
      setenv("AUTHD_STANDIN_USERS", "alice:pw", 1);
      Cnx_SetAuthdPath(AUTHD_STANDIN_PATH);
      cnxtest::SetPref("authd.runDirectory", dir);
      // Makes the account running the tests the expected owner of the sockets, since that is who
      // creates them here.
      cnxtest::SetPref("authd.socketOwnerUid", std::to_string(getuid()));
      cnxtest::SetPref("authd.lockPrefix", dir + "/authd_");
   }

   // The path override and the environment belong to the whole process and would reach later
   // tests. They are undone before the base class cleans up, the reverse of SetUp().
   void TearDown() override
   {
      Cnx_SetAuthdPath(NULL);
      unsetenv("AUTHD_STANDIN_RECORD");
      unsetenv("AUTHD_STANDIN_USERS");
      CnxTest::TearDown();
   }

   /* Sends a line through fd and reads the echo back. */
   std::string Echo(int fd, const std::string &text)
   {
      EXPECT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
      // Waits for as many bytes as were sent, so it needs a peer that returns the text unchanged.
      return cnxtest::ReadFor(fd, text.size());
   }

   std::string dir, record;
};

// Without a user the program is started with -n, and the conversation goes straight to GLOBAL with
// no USER or XPAS line.
TEST_F(LocalTest, ServiceStartedWithoutUserTakesNoLogin)
{
   params = Cnx_CreateParams(NULL, 0, NULL, NULL, NULL, NULL);
   ASSERT_TRUE(Cnx_Connect(params, cnx)) << Error();
   // With false the descriptor stays the property of cnx, so the test must not close it.
   int fd = Cnx_GetFd(cnx, false);
   EXPECT_EQ("ping\n", Echo(fd, "ping\n"));
   // Close-on-exec keeps programs started later from inheriting the connection.
   EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
   EXPECT_EQ("ARGS: tamric-authd -n -p\nGLOBAL server-vmdb\n", ReadFile(record));
   EXPECT_EQ(nullptr, cnx->host) << "a local connection keeps no host name";
}

// With a user the -n is left out and the full login takes place, as the record's USER and XPAS
// lines show.
TEST_F(LocalTest, ServiceStartedForAUserLogsIn)
{
   params = Cnx_CreateParams(NULL, 0, "alice", "pw", NULL, NULL);
   ASSERT_TRUE(Cnx_Connect(params, cnx)) << Error();
   EXPECT_EQ("pong\n", Echo(Cnx_GetFd(cnx, false), "pong\n"));
   EXPECT_EQ("ARGS: tamric-authd -p\nUSER alice\nXPAS ***\nGLOBAL server-vmdb\n",
             ReadFile(record));

   // The stand-in unscrambles with the same key: a wrong password is refused.
   CnxParams *wrong = Cnx_CreateParams(NULL, 0, "alice", "nope", NULL, NULL);
   CnxConnection *conn = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_Connect(wrong, conn));
   EXPECT_EQ(4, conn->error);
   Cnx_FreeConnection(conn);
   Cnx_FreeParams(wrong);
}

// Called without waiting, Cnx_StartVM returns with the start noted in pendingStart.
// Cnx_CompleteStartVM collects the outcome and clears the field.
TEST_F(LocalTest, StartWithoutWaitingIsCompletedLater)
{
   params = Cnx_CreateParams(NULL, 0, NULL, NULL, "/vm/a.ruk", NULL);
   ASSERT_TRUE(Cnx_StartVM(params, false, cnx)) << Error();
   ASSERT_NE(nullptr, cnx->pendingStart);
   EXPECT_TRUE(Cnx_CompleteStartVM(cnx, NULL)) << Error();
   EXPECT_EQ(nullptr, cnx->pendingStart);
   EXPECT_EQ("ARGS: tamric-authd -n -p\nSTART /vm/a.ruk\n", ReadFile(record));

   Cnx_FreeConnection(cnx);
   cnx = Cnx_NewConnection();
   // With debug set the same parameters send STARTDEBUG instead of START. This time the call waits
   // for the outcome itself, on a new connection.
   params->debug = 1;
   EXPECT_TRUE(Cnx_StartVM(params, true, cnx)) << Error();
   EXPECT_NE(std::string::npos, ReadFile(record).find("STARTDEBUG /vm/a.ruk\n"));
}

// Looks at the sources of the program's path one at a time: the built-in default, an override that
// does not exist and falls back to the default, and the preference.
TEST_F(LocalTest, ServiceProgramIsFound)
{
   char path[4096];
   // SetUp() has set an override, which must go before the default can be seen.
   Cnx_SetAuthdPath(NULL);
   EXPECT_TRUE(CnxFindAuthd(path, sizeof path));
   EXPECT_STREQ("/usr/sbin/tamric-authd", path) << "no preference, no override";

   Cnx_SetAuthdPath((dir + "/missing").c_str());
   EXPECT_TRUE(CnxFindAuthd(path, sizeof path));
   EXPECT_STREQ("/usr/sbin/tamric-authd", path) << "an unusable override falls back";

   Cnx_SetAuthdPath(NULL);
   cnxtest::SetPref("authd.fullpath", AUTHD_STANDIN_PATH);
   EXPECT_TRUE(CnxFindAuthd(path, sizeof path));
   EXPECT_STREQ(AUTHD_STANDIN_PATH, path);

   std::string notExec = dir + "/notexec";
   // A file made through a stream has no execute permission, so starting it must fail with error 8
   // although the file is there.
   std::ofstream(notExec) << "#!/bin/sh\n";
   // NULL ends the variable list of arguments; the cast is needed because a bare NULL need not be
   // passed as a pointer there.
   EXPECT_FALSE(CnxStartAuthd(cnx, notExec.c_str(), "tamric-authd", "-p", (const char *)NULL));
   EXPECT_EQ(8, cnx->error);
   EXPECT_EQ(notExec + " (tamric-authd) does not exist or is not executable", Error());
}

// The server daemon is reached through its socket, without a started program: the client passes it
// a descriptor together with a record, and then talks over the connection it has kept.
TEST_F(LocalTest, ServerDaemonGetsTheSocketAndTheRecord)
{
   ServerdStandin serverd;
   // The socket's name is the service name given to Cnx_CreateServerdParams with "-fd" added.
   ASSERT_TRUE(serverd.Setup(dir, "tamric-serverd", "server-vmdb-fd"));
   serverd.Start();
   params = Cnx_CreateServerdParams("server-vmdb");
   ASSERT_TRUE(Cnx_Connect(params, cnx)) << Error();
   EXPECT_EQ(CNX_DISPLAY_VNC, cnx->displayProtocols);
   int fd = Cnx_GetFd(cnx, false);
   EXPECT_EQ("hello from serverd\n", cnxtest::ReadFor(fd, 19));
   serverd.Join();
   char *user = Hostinfo_GetUserName();
   ASSERT_NE(nullptr, user);
   ASSERT_EQ(1u, serverd.Records().size());
   // The explicit length keeps the NULs inside the literal. The 10 bytes are the NUL ending the
   // user name, "local" with its NUL, and three empty fields; PassedRecordCarriesItsFields shows
   // them filled.
   EXPECT_EQ(std::string(user) + std::string("\0local\0\0\0\0", 10), serverd.Records()[0]);
   EXPECT_EQ(1, serverd.DescriptorsReceived());
   free(user);
   EXPECT_NE(std::string::npos, cnxtest::LogText().find("remote end sent pid: "));
}

/* A run directory deep in a data folder: the socket's path passes what an
 * address holds, and the hand-over still reaches it; a socket name that
 * cannot fit at all is refused with the path and the limit in the log. */
TEST_F(LocalTest, ServerDaemonBelowALongRunDirectory)
{
   // Replaces the run directory from SetUp() with one whose path alone is far longer than a socket
   // address can hold.
   std::string run = MakeLongDir(dir, 200);
   cnxtest::SetPref("authd.runDirectory", run);
   ServerdStandin serverd;
   ASSERT_TRUE(serverd.Setup(run, "tamric-serverd", "server-vmdb-fd"));
   // Makes sure the case is a real one: a Linux socket address has 108 bytes for the path, which
   // leaves 107 characters and the NUL.
   ASSERT_GT(serverd.SocketDir().size() + strlen("/server-vmdb-fd"), 107u);
   serverd.Start();
   params = Cnx_CreateServerdParams("server-vmdb");
   ASSERT_TRUE(Cnx_Connect(params, cnx)) << Error();
   EXPECT_EQ("hello from serverd\n", cnxtest::ReadFor(Cnx_GetFd(cnx, false), 19));
   serverd.Join();
   EXPECT_EQ(1, serverd.DescriptorsReceived());

   std::string name(100, 'n');
   EXPECT_LT(CnxUnix_ConnectCfgSocket("tamric-serverd", name.c_str()), 0);
   std::string log = cnxtest::LogText();
   EXPECT_NE(std::string::npos, log.find("Pathname too long " + serverd.SocketDir() + "/" + name))
      << log;
   EXPECT_NE(std::string::npos, log.find("holds at most 107")) << log;
}

// Three conditions are broken one at a time: the socket's owner, the permissions of its directory,
// and those of the run directory above. Each is put right before the next, so a refusal has only
// one cause. The daemon is not started, as each attempt has to fail.
TEST_F(LocalTest, ServerDaemonSocketMustBelongToTheExpectedUser)
{
   ServerdStandin serverd;
   ASSERT_TRUE(serverd.Setup(dir, "tamric-serverd", "server-vmdb-fd"));
   params = Cnx_CreateServerdParams("server-vmdb");

   // The socket belongs to the current user, so expecting the next uid makes its owner the wrong
   // one.
   cnxtest::SetPref("authd.socketOwnerUid", std::to_string(getuid() + 1));
   EXPECT_FALSE(Cnx_Connect(params, cnx));
   EXPECT_EQ(2, cnx->error);
   EXPECT_EQ("Failed to connect to serverd's socket.", Error());
   EXPECT_NE(std::string::npos, cnxtest::LogText().find("Problems connecting to serverd.\n"));

   cnxtest::SetPref("authd.socketOwnerUid", std::to_string(getuid()));
   ASSERT_EQ(0, chmod(serverd.SocketDir().c_str(), 0777));
   CnxConnection *conn = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_Connect(params, conn));
   EXPECT_EQ(2, conn->error);
   EXPECT_NE(std::string::npos, cnxtest::LogText().find("is writable by others"));
   Cnx_FreeConnection(conn);
   ASSERT_EQ(0, chmod(serverd.SocketDir().c_str(), 0755));

   // Mode 0703 lets others write to the run directory, where they could exchange the socket's
   // directory even though that one has proper permissions again.
   ASSERT_EQ(0, chmod(dir.c_str(), 0703));
   conn = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_Connect(params, conn));
   Cnx_FreeConnection(conn);
   ASSERT_EQ(0, chmod(dir.c_str(), 0700));
}

TEST_F(LocalTest, PeerRunningAsAnotherUserIsRefused)
{
   if (getuid() != 0) {
      GTEST_SKIP() << "needs root to play a daemon of another user";
   }
   // A daemon whose socket sits in our trusted directory but whose process
   // runs as nobody: the peer's credentials are what gives it away.
   ServerdStandin layout;
   // Sets up the directories with a socket under another name, which leaves server-vmdb-fd free
   // for the child to bind.
   ASSERT_TRUE(layout.Setup(dir, "tamric-serverd", "unused"));
   std::string path = layout.SocketDir() + "/server-vmdb-fd";
   // The child sends a byte once it is listening, and the parent waits for it, so the connection
   // is not tried too early.
   int ready[2];
   ASSERT_EQ(0, pipe(ready));
   pid_t pid = fork();
   if (pid == 0) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      // The order matters. Binding as root gives the socket file the expected owner. The group is
      // changed before the user, since afterwards the right to do so is gone. listen() comes last
      // because Linux reports to the client the credentials the listener had at that call.
      if (UnixSocket_Bind(fd, path.c_str()) != 0 || setresgid(65534, 65534, 65534) ||
          setresuid(65534, 65534, 65534) || listen(fd, 1) != 0) {
         _exit(1);
      }
      (void)!write(ready[1], "r", 1);
      // Bounded waits here and below let the child end by itself if the client does not come or
      // stays silent.
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, 10000) == 1) {
         int c = accept(fd, NULL, NULL);
         // The child greets with its process id as a daemon does, then keeps the connection open
         // until the client sends something or closes.
         int32_t me = getpid();
         (void)!write(c, &me, sizeof me);
         char buf[16];
         struct pollfd cp = {c, POLLIN, 0};
         poll(&cp, 1, 10000);
         (void)!read(c, buf, sizeof buf);
      }
      _exit(0);
   }
   // With the parent's copy of the write end closed, a child that fails early makes the read
   // return 0 and the test fail, instead of leaving it waiting.
   close(ready[1]);
   char c;
   ASSERT_EQ(1, read(ready[0], &c, 1));
   close(ready[0]);
   params = Cnx_CreateServerdParams("server-vmdb");
   EXPECT_FALSE(Cnx_Connect(params, cnx));
   EXPECT_EQ(2, cnx->error);
   EXPECT_NE(std::string::npos, cnxtest::LogText().find("runs as uid 65534, expected 0"));
   int status;
   // Collects the child so that it does not remain as a zombie.
   waitpid(pid, &status, 0);
}

// Cnx_SetRawParams turns the request into one that the server daemon's parameters do not allow.
// Cnx_Connect then returns false and leaves error at 0 without a text, so the return value is what
// tells of the failure.
TEST_F(LocalTest, ServerdParametersAllowOnlyTheGlobalService)
{
   params = Cnx_CreateServerdParams("server-vmdb");
   Cnx_SetRawParams(params);
   EXPECT_FALSE(Cnx_Connect(params, cnx));
   EXPECT_EQ(0, cnx->error);
   EXPECT_EQ(nullptr, cnx->errorText);

   CnxConnection *conn = Cnx_NewConnection();
   SSLSock sock = NULL;
   // Cnx_ConnectSocket returns an error code, not a bool, and there 0 would mean success; it
   // therefore reports CNXERR_PARAMS for the same refusal.
   EXPECT_EQ(CNXERR_PARAMS, Cnx_ConnectSocket(params, conn, &sock)) << "never 0 on failure";
   EXPECT_EQ(nullptr, sock);
   Cnx_FreeConnection(conn);
}

TEST_F(LocalTest, MachineSockets)
{
   std::string cfg = dir + "/vm.ruk";
   std::ofstream(cfg) << "config.version = \"8\"\n";
   ServerdStandin ruk;
   ASSERT_TRUE(ruk.Setup(dir, cfg, "testAutomation-fd"));
   // Two connections are served: the first passes a descriptor, the second is only opened and
   // closed. That is why one descriptor is counted at the end.
   ruk.Start(2);

   int fd = CnxUnix_ConnectVMSocket(cfg.c_str(), "testAutomation-fd", 10);
   ASSERT_GE(fd, 0);
   // Passes standard input, simply because it is a descriptor at hand, with neither a name nor the
   // two flags.
   EXPECT_EQ(0, CnxUnix_PassFd(fd, 0, NULL, false, false, NULL));
   close(fd);
   fd = CnxUnix_TryVMSocket(cfg.c_str(), "testAutomation-fd");
   EXPECT_GE(fd, 0);
   close(fd);
   ruk.Join();
   EXPECT_EQ(1, ruk.DescriptorsReceived());

   // The machine is known here but has no socket of this name. Below, the configuration file
   // itself is unknown, so the lookup already fails at readlink.
   EXPECT_LT(CnxUnix_TryVMSocket(cfg.c_str(), "other-fd"), 0);
   EXPECT_NE(std::string::npos, cnxtest::LogText().find("File not found\n"));

   std::string unknown = dir + "/unknown.ruk";
   EXPECT_EQ(-1, CnxUnix_ConnectCfgSocket(unknown.c_str(), "testAutomation-fd"));
   EXPECT_NE(std::string::npos, cnxtest::LogText().find("readlink "));
   EXPECT_LT(CnxUnix_ConnectVMSocket(unknown.c_str(), "testAutomation-fd", 1), 0);
   EXPECT_NE(std::string::npos, cnxtest::LogText().find("Failed to connect to path " + unknown +
                                                        ":testAutomation-fd.\n"));
}

// Takes apart by hand what CnxUnix_PassFd sends: one byte that carries the descriptor, then the
// record as plain bytes.
TEST_F(LocalTest, PassedRecordCarriesItsFields)
{
   int pair[2];
   ASSERT_TRUE(CnxUnix_SocketPairCloexec(&pair[0], &pair[1]));
   ASSERT_EQ(0, CnxUnix_PassFd(pair[0], pair[0], "vm1", true, true, "extra"));
   char data;
   // Room for a single byte, so that recvmsg takes just the one the descriptor travels with and
   // leaves the record for ReadFor below.
   struct iovec iov = {&data, 1};
   char control[CMSG_SPACE(sizeof(int))];
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control;
   msg.msg_controllen = sizeof control;
   ASSERT_EQ(1, recvmsg(pair[1], &msg, MSG_CMSG_CLOEXEC));
   struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
   ASSERT_NE(nullptr, cmsg);
   EXPECT_EQ(SCM_RIGHTS, cmsg->cmsg_type);
   int got;
   memcpy(&got, CMSG_DATA(cmsg), sizeof got);
   // What arrives is a new descriptor in this process, apart from the one that was sent, and has
   // to be closed on its own.
   close(got);
   char *user = Hostinfo_GetUserName();
   // 21 bytes after the user name: its NUL, then vm1, SSL, PROXY and extra, each with a NUL. The
   // length is given because the literal would otherwise end at its first byte.
   std::string want = std::string(user) + std::string("\0vm1\0SSL\0PROXY\0extra\0", 21);
   free(user);
   EXPECT_EQ(want, cnxtest::ReadFor(pair[1], want.size()));

   std::string tooLong(1100, 'x');
   // A name of 1100 characters does not fit the record, and the call fails instead of sending a
   // shortened one.
   EXPECT_EQ(-1, CnxUnix_PassFd(pair[0], pair[0], tooLong.c_str(), false, false, NULL));
   close(pair[0]);
   close(pair[1]);
}

// Both variants set close-on-exec on both ends; only CnxUnix_SocketPair makes them non-blocking
// too.
TEST_F(LocalTest, SocketPairs)
{
   struct Case {
      bool (*make)(int *, int *);
      bool nonBlocking;
   } cases[] = {{CnxUnix_SocketPair, true}, {CnxUnix_SocketPairCloexec, false}};
   for (const Case &c : cases) {
      int a, b;
      ASSERT_TRUE(c.make(&a, &b));
      for (int fd : {a, b}) {
         EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
         EXPECT_EQ(c.nonBlocking, (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
      }
      EXPECT_EQ(1, write(a, "x", 1));
      char ch;
      EXPECT_EQ(1, read(b, &ch, 1));
      close(a);
      close(b);
   }
}

TEST_F(LocalTest, ConfigurationLocks)
{
   char *path = VMAuthdConfigLockPath("/vm/a.ruk");
   // The configuration path becomes a single file name: "/" turns into %2F and "." into %2E, so
   // /vm/a.ruk gives %2Fvm%2Fa%2Eruk after the prefix.
   EXPECT_EQ(dir + "/authd_%2Fvm%2Fa%2Eruk", path);
   free(path);

   ASSERT_TRUE(VMAuthdLockConfig("/vm/a.ruk", 0));
   EXPECT_NE(std::string::npos, cnxtest::LogText().find("Acquired lock for "));
   // Held: with no time to wait the second attempt gives up at once.
   EXPECT_FALSE(VMAuthdLockConfig("/vm/a.ruk", 0));
   EXPECT_NE(std::string::npos, cnxtest::LogText().find("Unable to acquire lock for "));

   // The holder lets go while the second caller is retrying.
   cnxtest::gLogTap = [](const std::string &line) {
      // Called for each line logged. At the first retry it takes itself out, so that the lock is
      // released only once, and then unlocks on behalf of the first holder.
      if (line.rfind("Retrying to get lock for ", 0) == 0) {
         cnxtest::gLogTap = NULL;
         VMAuthdUnlockConfig("/vm/a.ruk");
      }
   };
   EXPECT_TRUE(VMAuthdLockConfig("/vm/a.ruk", 5));
   std::string log = cnxtest::LogText();
   EXPECT_NE(std::string::npos, log.find("Retrying to get lock for "));
   EXPECT_NE(std::string::npos, log.find("released lock for "));
   // Unlocking succeeds because the retrying caller did get the lock; the next two lines show that
   // it can be taken and released afresh.
   EXPECT_TRUE(VMAuthdUnlockConfig("/vm/a.ruk"));
   EXPECT_TRUE(VMAuthdLockConfig("/vm/a.ruk", 0));
   EXPECT_TRUE(VMAuthdUnlockConfig("/vm/a.ruk"));
}

} // namespace
