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
#include "standinHost.h"
#include "standinUsers.h"
#include "vmclient.h"
#include "unixSocket.h"

namespace hostdtest {

using standintest::AsHost;
using standintest::GiveToHost;
using standintest::HostUid;
using standintest::kPassword;
using standintest::kUnprivileged;
using standintest::kUser;
using standintest::kWaitMs;
using standintest::Program;
using standintest::StandinHost;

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
