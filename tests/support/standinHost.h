/*
 * standinHost.h --
 *
 *    The stand-in host for tests that need a whole host: a fresh data
 *    directory, the daemon stand-in ("tamric-hostd-standin --data DATA",
 *    ready when it prints "ready") and the authentication stand-in on a
 *    loopback port the system chooses ("listening PORT"), both children of
 *    the test, stopped by process id.  The daemon registers DATA's machines
 *    on its first run and starts a machine process for each one powered on;
 *    TAMRIC_RUK_STANDIN_SWITCHES and TAMRIC_STANDIN_RECORD reach those
 *    processes through the daemon's environment.
 *
 *    Run as root, the test starts the host's programs as an unprivileged uid
 *    (HostUid) and gives them DATA; AsHost lets the test itself act as that
 *    uid for the daemon's peer checks.  Both programs get a hand-over secret
 *    made for the start in a file of their own (MakeSecret).
 *
 *    Prepare() gives DATA the user alice only; PrepareDemo() fills it as the
 *    demo host has it (alice with her password file, the certificate, and
 *    Alpha, Beta with its snapshot and Gamma, each with a sparse disk).  A
 *    test adds machines of its own with AddMachine.  A console trusts the
 *    host through CaFile() (SSL_AddTrustedCAFile).
 *
 *    The programs are named by HOSTD_STANDIN and AUTHD_STANDIN, which the
 *    test target defines.
 */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../../lib/vmhostsvcs/tests/vmhsTestEnv.h"
#include "childProcess.h"
#include "demoData.h"
#include "standinUsers.h"

namespace standintest {

const int kWaitMs = 60000;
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
   /* The demo host's data; `password` gets alice's password. */
   bool PrepareDemo(std::string *password, std::string *error)
   {
      std::vector<std::string> made;
      if (!demostandin::SetupData(data.path, &made, error) ||
          !demostandin::ReadPassword(data.path, password, error)) {
         return false;
      }
      GiveToHost(data.path);
      return MakeSecret();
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

} // namespace standintest
