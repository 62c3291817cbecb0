/*
 * The helper programs: the compatibility program's and the remote-display
 * program's command lines, the descriptor handed to the display program,
 * and how their processes end.
 */

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "childProcess.h"
#include "vmclientTestEnv.h"

namespace {

using vmctest::ClientEnv;

/* True when `fd` reads end-of-stream within the bound: every process that
 * held the other end has gone. */
bool
PeerGone(int fd, int ms = 10000)
{
   struct pollfd p = {fd, POLLIN, 0};
   char buf[64];
   while (poll(&p, 1, ms) > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
         return n == 0;
      }
   }
   return false;
}

bool
StartsWith(const std::string &s, const std::string &prefix)
{
   return s.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(ClientEnv, CompatProgramCommandLines)
{
   struct {
      uint32_t flags;
      bool ssl;
      const char *vmKey;
      std::vector<std::string> tail;   // after the option string and "-H" N
   } cases[] = {
      {VMCLIENT_FLAG_COMPAT_U, false, "a1", {"-I", "-U", "-c", "/vms/alpha/alpha.cfg"}},
      {0, true, "a1", {"", "", "-c", "/vms/alpha/alpha.cfg"}},
      {0, false, nullptr, {"-I", ""}},
   };
   for (auto &c : cases) {
      MakeClient(c.flags);
      unlink(mRecord.c_str());
      std::string program;
      ASSERT_TRUE(VMClientCompatProgramPath(mClient, &program));
      EXPECT_EQ(program, std::string(VMC_PEER_DIR) + "/tamric-compat");
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      fcntl(sv[1], F_SETFD, FD_CLOEXEC);
      VMClientService svc;
      svc.fd = sv[0];
      svc.ssl = c.ssl;
      VmdbPipe *pipe = nullptr;
      ASSERT_EQ(VMClientExecDUZClient(mClient, program.c_str(), "d7fa384fa1941c5a",
                                      "host2.example", c.vmKey, "/vms/alpha/alpha.cfg", &svc,
                                      &pipe),
                0);
      ASSERT_NE(pipe, nullptr);
      close(sv[0]);
      // The program ends when its pipe closes.
      VmdbPipe_Release(pipe);
      EXPECT_TRUE(PeerGone(sv[1]));
      close(sv[1]);

      std::vector<std::string> rec = Records();
      size_t argc = 5 + c.tail.size();
      ASSERT_EQ(rec.size(), argc + 1);
      EXPECT_EQ(rec[0], "argc " + std::to_string(argc));
      EXPECT_EQ(rec[1], "argv[0]=" + program);
      EXPECT_EQ(rec[2], "argv[1]=-@");
      std::string opts = rec[3].substr(strlen("argv[2]="));
      std::string want = std::string("; hostUUID=d7fa384fa1941c5a; hostName=host2.example") +
                         (c.vmKey != nullptr ? "; vm=a1" : "");
      ASSERT_TRUE(StartsWith(opts, "vmdbPipeHandle=")) << opts;
      size_t semi = opts.find(';');
      EXPECT_GT(atoi(opts.c_str() + strlen("vmdbPipeHandle=")), 2) << opts;
      EXPECT_EQ(opts.substr(semi), want);
      EXPECT_EQ(rec[4], "argv[3]=-H");
      EXPECT_EQ(rec[5], "argv[4]=" + std::to_string(sv[0]));
      for (size_t i = 0; i < c.tail.size(); i++) {
         EXPECT_EQ(rec[6 + i], "argv[" + std::to_string(5 + i) + "]=" + c.tail[i]);
      }
      VMClient_FreeVMClient(mClient);
      mClient = nullptr;
   }
}

TEST_F(ClientEnv, CompatProgramRefusesSeparatorsInValues)
{
   MakeClient();
   unlink(mRecord.c_str());
   VMClientService svc;
   svc.fd = 0;
   VmdbPipe *pipe = nullptr;
   struct {
      const char *host, *vm;
   } cases[] = {{"host1; vm=evil", "a1"}, {"host1", "a1; hostName=evil"}, {"host1\nx", nullptr}};
   for (auto &c : cases) {
      EXPECT_EQ(VMClientExecDUZClient(mClient, VMC_PEER_DIR "/tamric-compat", "0", c.host, c.vm,
                                      "/x.cfg", &svc, &pipe),
                VMDB_E_INVALID_ARG)
         << c.host;
      EXPECT_EQ(pipe, nullptr);
      EXPECT_NE(VMClient_GetLastError(mClient), nullptr);
   }
   EXPECT_TRUE(Records().empty());   // nothing was started
}

TEST_F(ClientEnv, DisplayProgramGetsItsArgumentsAndTheDescriptor)
{
   struct {
      bool ssl, m;
      int protocols;
      const char *sslArg, *mArg;
   } cases[] = {{false, true, 3, "-I", "-M"}, {true, false, 1, "", ""}};
   for (auto &c : cases) {
      unlink(mRecord.c_str());
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      const char greeting[] = "duz /vms/alpha/alpha.cfg\n";
      ASSERT_EQ(write(sv[1], greeting, sizeof greeting - 1), (ssize_t)sizeof greeting - 1);
      VmdbPipe *pipe = nullptr;
      pid_t pid = 0;
      int ctl = -1;
      char *err = nullptr;
      ASSERT_EQ(VMClientExecDUZClientEx(VMC_DUZ_STANDIN, "/vm/#a1/", sv[0], c.ssl, c.protocols,
                                        c.m, &pipe, &pid, &ctl, &err),
                0)
         << (err ? err : "");
      close(sv[0]);
      ASSERT_GT(pid, 0);
      ASSERT_GE(ctl, 0);
      // The display program has read the greeting through the descriptor
      // it was handed; its record says so once it is written.
      ASSERT_TRUE(RunUntil([&] { return Records().size() >= 12; }));
      VmdbPipe_Release(pipe);
      close(ctl);
      EXPECT_TRUE(VMClientReapChild(pid, 10000));
      close(sv[1]);

      std::vector<std::string> rec = Records();
      // Released at once, the pipe may go before the program has published
      // on it; then it leaves without its exit line (never killed: the reap
      // above found it gone on its own).
      ASSERT_GE(rec.size(), 12u);
      ASSERT_LE(rec.size(), 13u);
      EXPECT_EQ(rec[0], "argc 10");
      EXPECT_EQ(rec[1], std::string("argv[0]=") + VMC_DUZ_STANDIN);
      EXPECT_EQ(rec[2], "argv[1]=-@");
      std::string opts = rec[3].substr(strlen("argv[2]="));
      ASSERT_TRUE(StartsWith(opts, "vmdbPipeHandle=")) << opts;
      EXPECT_EQ(opts.substr(opts.find(';')), "; vm=a1; gui=true");
      EXPECT_EQ(rec[4], "argv[3]=-H");
      EXPECT_GT(atoi(rec[5].c_str() + strlen("argv[4]=")), 2);
      EXPECT_EQ(rec[6], "argv[5]=-R");
      EXPECT_EQ(rec[7], std::string("argv[6]=") + c.sslArg);
      EXPECT_EQ(rec[8], std::string("argv[7]=") + c.mArg);
      EXPECT_EQ(rec[9], "argv[8]=-P");
      EXPECT_EQ(rec[10], "argv[9]=" + std::to_string(c.protocols));
      EXPECT_EQ(rec[11], "greeting=duz /vms/alpha/alpha.cfg");
      if (rec.size() == 13u) {
         EXPECT_EQ(rec[12], "exit=pipe-closed") << "it leaves on its own once the pipe goes";
      }
   }
}

TEST_F(ClientEnv, DisplayProgramFailures)
{
   VmdbPipe *pipe = nullptr;
   pid_t pid = 1;
   int ctl = 5;
   char *err = nullptr;
   EXPECT_EQ(VMClientExecDUZClientEx("/nonexistent/duz", "/vm/#a1/", 0, false, 1, false, &pipe,
                                     &pid, &ctl, &err),
             VMDB_E_MESSAGE);
   ASSERT_NE(err, nullptr);
   EXPECT_STREQ(err, "Cannot find executable file \"/nonexistent/duz\"");
   free(err);
   EXPECT_EQ(pid, 0);
   EXPECT_EQ(ctl, -1);
   err = nullptr;
   EXPECT_EQ(VMClientExecDUZClientEx(VMC_DUZ_STANDIN, "/vm/#a1;x=y/", 0, false, 1, false, &pipe,
                                     &pid, &ctl, &err),
             VMDB_E_INVALID_ARG);
   free(err);
}

/* Standard error of this process (and its children) into a file, for a while. */
class StderrToFile {
public:
   explicit StderrToFile(const std::string &path)
   {
      fflush(stderr);
      saved_ = dup(STDERR_FILENO);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDERR_FILENO);
      close(fd);
   }
   ~StderrToFile()
   {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
   }

private:
   int saved_;
};

/* A helper program that cannot be run ends its child at once, through no log. */
TEST_F(ClientEnv, ProgramsThatCannotRunEndTheirChild)
{
   std::string bogus = mRecordDir + "/notAProgram";
   std::string errFile = mRecordDir + "/child.err";
   {
      std::ofstream(bogus) << "neither an image nor a script\n";
   }
   ASSERT_EQ(0, chmod(bogus.c_str(), 0755));
   gLogOwner = getpid();
   RuntimeHooks saved = *RuntimeHooks_Get();
   RuntimeHooks hooks = {};
   hooks.warningV = LogLockedInForkedChildren;
   hooks.logV = LogLockedInForkedChildren;
   RuntimeHooks_Install(&hooks);

   MakeClient();
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
   VMClientService svc;
   svc.fd = sv[0];
   svc.ssl = false;
   VmdbPipe *pipe = nullptr;
   {
      StderrToFile redirect(errFile);
      ASSERT_EQ(VMClientExecDUZClient(mClient, bogus.c_str(), "0", "host1", nullptr, "/x.ruk",
                                      &svc, &pipe),
                0);
   }
   close(sv[0]);
   EXPECT_TRUE(PeerGone(sv[1])) << "the compatibility child did not end";
   close(sv[1]);
   VmdbPipe_Release(pipe);

   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
   pipe = nullptr;
   pid_t pid = 0;
   int ctl = -1;
   char *err = nullptr;
   VmdbResult res;
   {
      StderrToFile redirect(errFile + "2");
      res = VMClientExecDUZClientEx(bogus.c_str(), "/vm/#a1/", sv[0], false, 1, false, &pipe,
                                    &pid, &ctl, &err);
   }
   free(err);
   close(sv[0]);
   if (res == 0) {
      /* Else the child was gone before its descriptor could be handed over.
       * The descriptor it never took makes its end reset rather than close. */
      struct pollfd p = {ctl, POLLIN, 0};
      char byte;
      EXPECT_TRUE(poll(&p, 1, 10000) == 1 && read(ctl, &byte, 1) <= 0)
         << "the display child did not end";
      close(ctl);
      VmdbPipe_Release(pipe);
      EXPECT_TRUE(VMClientReapChild(pid, 10000));
   }
   close(sv[1]);
   RuntimeHooks_Install(&saved);

   std::string line;
   std::getline(std::ifstream(errFile), line);
   EXPECT_EQ("VMClientExecDUZClient: execv(\"" + bogus + "\") failed: Exec format error", line);
   for (const std::string &f : {bogus, errFile, errFile + "2"}) {
      unlink(f.c_str());
   }
}

TEST(VMClientReap, OnlyUnreapedChildrenAreKilled)
{
   // A child that ends at once is reaped without force.
   pid_t quick = fork();
   if (quick == 0) {
      _exit(0);
   }
   EXPECT_TRUE(VMClientReapChild(quick, 3000));
   // One that someone else reaped already is never signalled.
   pid_t gone = fork();
   if (gone == 0) {
      _exit(0);
   }
   int status;
   ASSERT_EQ(waitpid(gone, &status, 0), gone);
   EXPECT_TRUE(VMClientReapChild(gone, 3000));
   // One that hangs on is killed and reaped.
   pid_t stuck = fork();
   if (stuck == 0) {
      for (;;) {
         pause();
      }
   }
   EXPECT_FALSE(VMClientReapChild(stuck, 50));
   EXPECT_EQ(waitpid(stuck, &status, WNOHANG), -1);
   EXPECT_EQ(errno, ECHILD);
}

} // namespace
