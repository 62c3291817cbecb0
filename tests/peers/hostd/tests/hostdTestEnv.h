/*
 * hostdTestEnv.h --
 *
 *    What the daemon stand-in's end-to-end tests share: a stand-in host (a
 *    data directory with a user and a sample machine, the daemon and the
 *    authentication stand-in as child programs on a loopback port chosen by
 *    the system) and a console side (a database on a plain poll loop with a
 *    VM client that trusts the host's certificate through its CA file).
 */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../../../lib/vmhostsvcs/tests/vmhsTestEnv.h"
#include "childProcess.h"
#include "fileBytes.h"
#include "ssl.h"
#include "standinUsers.h"
#include "vmclient.h"
#include "unixSocket.h"

namespace hostdtest {

const int kWaitMs = 20000;
const char kUser[] = "alice";
const char kPassword[] = "alice-test-pass";

/* The host's programs never run as root: a test run as root starts them
 * as "nobody", which then owns the host's data directory. */
const uid_t kUnprivileged = 65534;

inline uid_t
HostUid()
{
   return geteuid() == 0 ? kUnprivileged : geteuid();
}

/* Hands `path` and everything below it to `uid` (the host's by default)
 * when this process may. */
inline void
GiveToHost(const std::string &path, uid_t uid = HostUid())
{
   static uid_t sTo;
   if (geteuid() != 0) {
      return;
   }
   sTo = uid;
   nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
      (void)!lchown(p, sTo, sTo);
      return 0;
   }, 16, FTW_PHYS);
}

/* While it lives, this process acts as the host's uid (for the peer
 * checks of the host's sockets). */
class AsHost {
public:
   AsHost()
   {
      if (geteuid() == 0) {
         mSwitched = setegid(HostUid()) == 0 && seteuid(HostUid()) == 0;
      }
   }
   ~AsHost()
   {
      if (mSwitched) {
         (void)!seteuid(0);
         (void)!setegid(0);
      }
   }

private:
   bool mSwitched = false;
};

/* A program run as a child with its standard output on a pipe. */
class Program {
public:
   ~Program() { Kill(SIGKILL); }
   /* Started as `uid` (with the group of the same number) when given. */
   bool Start(const std::vector<std::string> &args, uid_t uid = (uid_t)-1,
              bool withStderr = false)
   {
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) {
         return false;
      }
      std::vector<char *> argv;
      for (const std::string &a : args) {
         argv.push_back(const_cast<char *>(a.c_str()));
      }
      argv.push_back(nullptr);
      mPid = fork();
      if (mPid == 0) {
         if (uid != (uid_t)-1 && uid != geteuid() &&
             (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
            _exit(126);
         }
         prctl(PR_SET_PDEATHSIG, SIGKILL);   // cleared by the change of ids
         dup2(out[1], STDOUT_FILENO);
         if (withStderr) {
            dup2(out[1], STDERR_FILENO);
         }
         execv(argv[0], argv.data());
         _exit(127);
      }
      close(out[1]);
      mOut = out[0];
      return mPid > 0;
   }
   /* The first line of output that begins with `prefix`, within the bound. */
   bool WaitLine(const std::string &prefix, std::string *line = nullptr)
   {
      int64_t deadline = MonotonicMs() + kWaitMs;
      std::string text;
      while (MonotonicMs() < deadline) {
         size_t nl;
         while ((nl = text.find('\n')) != std::string::npos) {
            std::string l = text.substr(0, nl);
            text.erase(0, nl + 1);
            if (l.compare(0, prefix.size(), prefix) == 0) {
               if (line != nullptr) {
                  *line = l;
               }
               return true;
            }
         }
         struct pollfd pfd = {mOut, POLLIN, 0};
         if (poll(&pfd, 1, 100) == 1) {
            char buf[256];
            ssize_t n = read(mOut, buf, sizeof buf);
            if (n <= 0) {
               return false;
            }
            text.append(buf, n);
         }
      }
      return false;
   }
   /* Signals the program and waits (bounded) for its end; its exit status. */
   int Kill(int sig)
   {
      if (mPid <= 0) {
         return -1;
      }
      kill(mPid, sig);
      int status = WaitChild(mPid, kWaitMs);
      mPid = -1;
      close(mOut);
      mOut = -1;
      return status;
   }
   pid_t Pid() const { return mPid; }

private:
   pid_t mPid = -1;
   int mOut = -1;
};

/* The stand-in host: its data directory, daemon and authentication service. */
class StandinHost {
public:
   /* As deep as a checkout puts it: every socket, link and lock of the
    * host lies beneath it. */
   vmhstest::TempDir data{200};
   Program daemon, authd;
   int port = 0;
   uid_t uid = HostUid();   // what the daemon and the service run as
   /* Options added to the daemon's and the authentication service's own. */
   std::vector<std::string> daemonOptions, authdOptions;

   std::string Path(const std::string &name) const { return data / name; }
   std::string Machine(const std::string &name) const
   {
      return data / ("vms/" + name + "/" + name + ".ruk");
   }
   /* A small machine file of its own under DATA/vms. */
   std::string AddMachine(const std::string &name)
   {
      mkdir((data / "vms").c_str(), 0755);
      mkdir((data / ("vms/" + name)).c_str(), 0755);
      std::ofstream(Machine(name)) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                                      "displayName = \"" << name << "\"\nmemsize = \"64\"\n";
      GiveToHost(data / "vms");
      return Machine(name);
   }
   std::string SecretFile() const { return data / "handover-secret"; }
   bool Prepare()
   {
      std::string error;
      bool ok = standinusers::AddUser(Path("users"), kUser, kPassword, &error);
      GiveToHost(data.path);
      return ok && MakeSecret();
   }
   /* A new hand-over secret, as a launcher makes one per start. */
   bool MakeSecret()
   {
      std::random_device random;
      std::string secret;
      for (int i = 0; i < 64; i++) {
         secret += "0123456789abcdef"[random() % 16];
      }
      int fd = open(SecretFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      bool ok = fd >= 0 && write(fd, (secret + "\n").data(), secret.size() + 1) ==
                              (ssize_t)secret.size() + 1;
      return close(fd) == 0 && ok;
   }
   bool StartDaemon()
   {
      /* Both programs take the secret only from a file of their own. */
      if (geteuid() == 0 && chown(SecretFile().c_str(), uid, uid) != 0) {
         return false;
      }
      std::vector<std::string> args = {HOSTD_STANDIN, "--data", data.path, "--handover-secret",
                                       SecretFile()};
      if (uid == 0) {
         args.push_back("--allow-root");
      }
      args.insert(args.end(), daemonOptions.begin(), daemonOptions.end());
      return daemon.Start(args, uid) && daemon.WaitLine("ready");
   }
   bool StartAuthd()
   {
      std::string line;
      std::vector<std::string> args = {AUTHD_STANDIN, "--listen", "0", "--users", Path("users"),
                                       "--ssl-make", Path("certs"), "--serverd", Path("run"),
                                       "--handover-secret", SecretFile()};
      args.insert(args.end(), authdOptions.begin(), authdOptions.end());
      if (!authd.Start(args, uid) || !authd.WaitLine("listening ", &line)) {
         return false;
      }
      port = atoi(line.c_str() + strlen("listening "));
      return port > 0;
   }
   bool Start() { return StartDaemon() && StartAuthd(); }
   std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
   std::string CaFile() const { return data / "certs/standin-ca.crt"; }
};

/* Connects to the daemon's socket at `path` and reads its process id: the
 * socket, or -1. */
inline int
ConnectDaemonSocket(const std::string &path)
{
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct pollfd pfd = {fd, POLLIN, 0};
   int32_t daemonPid = 0;
   if (UnixSocket_Connect(fd, path.c_str()) != 0 || poll(&pfd, 1, kWaitMs) != 1 ||
       read(fd, &daemonPid, sizeof daemonPid) != (ssize_t)sizeof daemonPid) {
      close(fd);
      return -1;
   }
   return fd;
}

/* Sends one byte with `passed` attached, as a hand-over begins. */
inline bool
SendDescriptor(int sock, int passed)
{
   char byte = 0;
   struct iovec iov = {&byte, 1};
   union {
      struct cmsghdr align;
      char buf[CMSG_SPACE(sizeof(int))];
   } control = {};
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
   cmsg->cmsg_level = SOL_SOCKET;
   cmsg->cmsg_type = SCM_RIGHTS;
   cmsg->cmsg_len = CMSG_LEN(sizeof(int));
   memcpy(CMSG_DATA(cmsg), &passed, sizeof(int));
   return sendmsg(sock, &msg, MSG_NOSIGNAL) == 1;
}

/* True when the peer of `fd` closes it (or resets it) within the bound. */
inline bool
PeerCloses(int fd, int ms = kWaitMs)
{
   int64_t deadline = MonotonicMs() + ms;
   for (int64_t left; (left = deadline - MonotonicMs()) > 0;) {
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, (int)left) != 1) {
         continue;
      }
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
         return true;
      }
   }
   return false;
}

inline VmdbPoll *gLoop = nullptr;

inline void
WaitStep(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gLoop, 20);
}

/* One console: a database, its loop and a VM client. */
class Console {
public:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VMClient *client = nullptr;
   char cnx[VMDB_PATH_SIZE] = "";

   bool Create()
   {
      if (Vmdb_AllocDb(&db) < 0 || Vmdb_AllocCtx(db, &ctx) < 0) {
         return false;
      }
      Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)WaitStep);
      char *err = nullptr;
      VmdbResult res = VMClient_AllocVMClient(ctx, gLoop, 0, &err, &client);
      free(err);
      return res == VMDB_S_OK;
   }
   ~Console()
   {
      if (client != nullptr) {
         VMClient_FreeVMClient(client);
      }
      for (int i = 0; i < 10; i++) {
         VmdbPollPlain_RunOnce(gLoop, 0);
      }
      Vmdb_FreeCtx(ctx);
      if (db != nullptr) {
         VmdbDb_Release(db);
      }
   }
   VmdbResult Connect(const StandinHost &host, const char *password = kPassword,
                      const char *user = kUser)
   {
      return VMClient_ConnectHost(client, host.Address().c_str(), user, password, cnx);
   }
   std::string Error() const
   {
      const char *e = VMClient_GetLastError(client);
      return e != nullptr ? e : "";
   }
   /* The host's path (its one host). */
   std::string HostPath()
   {
      VMClientHost *list = nullptr;
      size_t count = 0;
      std::string path;
      if (VMClient_GetHostList(client, cnx, &list, &count) == VMDB_S_OK && count == 1) {
         path = list[0].hostPath;
      }
      VMClient_FreeHostList(list, count);
      return path;
   }
   /* "name execState" of every registered machine, by configuration path. */
   std::map<std::string, std::string> Machines()
   {
      VMClientVM *list = nullptr;
      size_t count = 0;
      std::map<std::string, std::string> out;
      if (VMClient_GetVMList(client, cnx, &list, &count) == VMDB_S_OK) {
         for (size_t i = 0; i < count; i++) {
            out[list[i].cfgPath != nullptr ? list[i].cfgPath : ""] =
               std::string(list[i].displayName != nullptr ? list[i].displayName : "") + " " +
               (list[i].execState != nullptr ? list[i].execState : "");
         }
      }
      VMClient_FreeVMList(list, count);
      return out;
   }
   std::string VmPath(const std::string &cfg)
   {
      VMClientVM *list = nullptr;
      size_t count = 0;
      std::string path;
      if (VMClient_GetVMList(client, cnx, &list, &count) == VMDB_S_OK) {
         for (size_t i = 0; i < count; i++) {
            if (list[i].cfgPath != nullptr && cfg == list[i].cfgPath) {
               path = list[i].vmPath;
            }
         }
      }
      VMClient_FreeVMList(list, count);
      return path;
   }
   std::string Get(const std::string &path) { return vmhstest::Get(ctx, path); }
   /* Issues a command and runs the loop until its final status: its outcome. */
   std::string Run(const std::string &area, const std::string &op, const vmhstest::Args &in,
                   std::string *inst = nullptr)
   {
      std::string path = vmhstest::IssueCmd(ctx, area, op, in);
      if (inst != nullptr) {
         *inst = path;
      }
      if (path.empty()) {
         return "<not issued>";
      }
      vmhstest::RunUntil(gLoop, [&] {
         std::string s = Get(path + "status");
         return s == "done" || s == "error";
      }, kWaitMs);
      return vmhstest::Outcome(ctx, path);
   }
};

/* A started stand-in host with one machine ("first"), and consoles for it. */
class HostTest : public vmhstest::HomeTest {
protected:
   StandinHost host;
   std::string first;

   void SetUp() override
   {
      vmhstest::HomeTest::SetUp();
      gLoop = VmdbPollPlain_Alloc();
      first = host.AddMachine("first");
      setenv("TAMRIC_STANDIN_RECORD", (home / "ruk-record").c_str(), 1);
      ASSERT_TRUE(host.Prepare());
      ASSERT_TRUE(host.Start());
   }
   void TearDown() override
   {
      host.authd.Kill(SIGTERM);
      EXPECT_EQ(0, host.daemon.Kill(SIGTERM));
      VmdbPoll_Release(gLoop);
      gLoop = nullptr;
      unsetenv("TAMRIC_STANDIN_RECORD");
      vmhstest::HomeTest::TearDown();
   }
   /* A console connected to the host and trusting its certificate. */
   std::unique_ptr<Console> Connected(const char *user = kUser, const char *password = kPassword)
   {
      auto c = std::make_unique<Console>();
      if (!c->Create()) {
         ADD_FAILURE() << "no client";
         return c;
      }
      SSL_AddTrustedCAFile(host.CaFile().c_str());
      EXPECT_EQ(VMDB_S_OK, c->Connect(host, password, user)) << c->Error();
      std::string hostPath = c->HostPath();
      EXPECT_NE("", hostPath);
      EXPECT_EQ(VMDB_S_OK, VMClient_MountHost(c->client, c->cnx, hostPath.c_str()));
      return c;
   }
   /* Ended: no such process, or one that only waits to be reaped. */
   static bool Gone(pid_t pid)
   {
      if (kill(pid, 0) != 0) {
         return true;
      }
      std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
      size_t paren = stat.rfind(')');
      return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
   }
   /* A running machine's process id, as the machine program records it. */
   pid_t RukPid()
   {
      std::string record = ReadFileText(home / "ruk-record");
      size_t at = record.rfind("pid=");
      return at == std::string::npos ? -1 : (pid_t)atoi(record.c_str() + at + 4);
   }
};

} // namespace hostdtest
