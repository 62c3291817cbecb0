/*
 * The request layer and the connection layout across real pipes to other
 * processes: a command answered by a serving database in a forked process,
 * and a Cnx connected through a socket pair to the stand-in host publisher
 * (mounts, the host query, unmounting and the loss of the peer).
 */

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sigc++/sigc++.h>

#include "rpcTestDb.h"
#include "vmdbCnx.h"
#include "vmdbLayout/cnx.h"
#include "vmdbPipe.h"

using namespace rpcTest;
using vmdbLayout::Cnx;
using vmdbLayout::rpc::Cmd;

namespace {

const int kBoundMs = 10000;   // bound of every wait for the other process

VmdbPoll *gPoll;

void
WaitStep(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gPoll, 20);
}

int64_t
NowMs()
{
   struct timespec t;
   clock_gettime(CLOCK_MONOTONIC, &t);
   return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

VmdbPipe *
PipeOn(int fd)
{
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   fcntl(fd, F_SETFD, FD_CLOEXEC);
   VmdbPipe *p = VmdbPipe_AllocOnFd(fd);
   if (p != nullptr) {
      VmdbPipe_AddRef(p);
   }
   return p;
}

std::string
GetText(VmdbCtx *ctx, const std::string &path)
{
   char buf[VMDB_PATH_SIZE] = "";
   VmdbResult r = Vmdb_Get(ctx, path.c_str(), buf, sizeof buf);
   return r < 0 ? "<" + std::to_string(r) + ">" : buf;
}

/* The client side: an empty database whose context waits by running a
 * plain loop, the request manager on it, and the processes it started. */
class Remote : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *base = nullptr;
   vmdb::Ref<vmdb::Context> root;
   vmdbLayout::rpc::Mgr *mgr = nullptr;
   std::vector<pid_t> children;
   std::vector<VmdbPipe *> pipes;

   void SetUp() override
   {
      RuntimeHooks hooks = {};
      hooks.logV = CaptureLog;
      hooks.warningV = CaptureLog;
      RuntimeHooks_Install(&hooks);
      logText.clear();
      gPoll = VmdbPollPlain_Alloc();
      ASSERT_NE(nullptr, gPoll);
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &base));
      Vmdb_SetCtxParam(base, VMDB_P_WAIT_FN, (uintptr_t)WaitStep);
      ASSERT_EQ(VMDB_S_OK, Vmdb_PollRegister(base, gPoll));
      root = vmdb::Ref<vmdb::Context>(base, 9);
      mgr = new vmdbLayout::rpc::Mgr(root);
   }

   void TearDown() override
   {
      delete mgr;
      root = nullptr;
      Vmdb_Disconnect(db, nullptr);
      for (VmdbPipe *p : pipes) {
         VmdbPipe_Release(p);
      }
      Vmdb_PollUnregister(base);
      Vmdb_FreeCtx(base);
      VmdbDb_Release(db);
      for (pid_t pid : children) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
      VmdbPoll_Release(gPoll);
      RuntimeHooks_Reset();
   }

   bool RunUntil(const std::function<bool()> &done)
   {
      int64_t end = NowMs() + kBoundMs;
      while (!done()) {
         if (NowMs() > end) {
            return false;
         }
         VmdbPollPlain_RunOnce(gPoll, 20);
      }
      return true;
   }

   /* Attaches our end of a socket pair as a subscriber. */
   VmdbResult Subscribe(int fd, char *nodePath)
   {
      VmdbPipe *pipe = PipeOn(fd);
      if (pipe == nullptr) {
         return VMDB_E_FAIL;
      }
      pipes.push_back(pipe);
      return Vmdb_ConnectSimple(db, VMDB_CNX_SUB, pipe, gPoll, nodePath);
   }
};

/*
 * The serving process: publishes the command tree on `fd` and answers the
 * first "echo" command it finds with three progress reports, each in its
 * own commit and each only after the client has sent a byte on `ctl` (so
 * the client's loop has run in between), then the output and done.  Ends
 * when `ctl` closes or after the bound.
 */
[[noreturn]] void
ServeCommands(int fd, int ctl)
{
   VmdbDb *sdb;
   VmdbCtx *ctx;
   if (Vmdb_AllocDb(&sdb) < 0) {
      _exit(2);
   }
   VmdbSchemaDeclCtx decl;
   VmdbSchemaDecl_InitCtx(&decl, sdb, "/");
   DeclareTree(&decl);
   VmdbPoll *p = VmdbPollPlain_Alloc();
   Vmdb_AllocCtx(sdb, &ctx);
   Vmdb_PollRegister(ctx, p);
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   VmdbPipe *pipe = VmdbPipe_AllocOnFd(fd);
   char node[VMDB_PATH_SIZE];
   if (pipe == nullptr || Vmdb_ConnectSimple(sdb, VMDB_CNX_PUB, pipe, p, node) < 0) {
      _exit(3);
   }
   fcntl(ctl, F_SETFL, fcntl(ctl, F_GETFL) | O_NONBLOCK);

   auto commit = [&](std::initializer_list<std::pair<std::string, std::string>> writes) {
      Vmdb_BeginTransaction(ctx);
      for (const auto &w : writes) {
         Vmdb_Set(ctx, w.first.c_str(), w.second.c_str());
      }
      if (Vmdb_EndTransaction(ctx, true) < 0) {
         _exit(4);
      }
   };
   /* Runs the loop until the client's byte; false when ctl closed. */
   auto awaitClient = [&]() {
      for (;;) {
         char c;
         ssize_t n = read(ctl, &c, 1);
         if (n == 1) {
            return true;
         }
         if (n == 0) {
            return false;
         }
         VmdbPollPlain_RunOnce(p, 20);
      }
   };

   std::string cmd;
   int64_t end = NowMs() + 3 * kBoundMs;
   while (cmd.empty() && NowMs() < end) {
      VmdbPollPlain_RunOnce(p, 20);
      char child[VMDB_PATH_SIZE];
      for (VmdbResult r = Vmdb_GetFirstChild(ctx, "/host/cmd/", child); r == VMDB_S_OK;
           r = Vmdb_GetNextSibling(ctx, child, child)) {
         std::string e = std::string("/") + child;
         if (e.back() != '/') {
            e += "/";
         }
         if (e != "/host/cmd/##/" && GetText(ctx, e + "op") == "echo") {
            cmd = e;
            break;
         }
      }
   }
   if (cmd.empty()) {
      _exit(5);
   }
   std::string in = GetText(ctx, cmd + "op/echo/in/a");
   for (const char *pct : {"10", "55", "100"}) {
      commit({{cmd + "status", "inProgress"}, {cmd + "status/inProgress/percentDone", pct}});
      if (!awaitClient()) {
         _exit(6);
      }
   }
   commit({{cmd + "op/echo/out/r", "pong " + in}, {cmd + "status", "done"}});
   while (awaitClient()) {
   }
   _exit(0);
}

TEST_F(Remote, CommandAcrossAPipeToAnotherProcess)
{
   int sv[2], ctl[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ctl));
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(60);
      close(sv[0]);
      close(ctl[0]);
      ServeCommands(sv[1], ctl[1]);
   }
   children.push_back(pid);
   close(sv[1]);
   close(ctl[1]);
   char node[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, Subscribe(sv[0], node));
   ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(base, node, "/host/", "/host/", kBoundMs));
   logText.clear();   // what mounting said is not the request layer's

   Outcome o;
   bool dead = false;
   std::string path;
   {
      Cmd cmd = mgr->NewCmd("/host/cmd/##/", "echo");
      cmd.In("a/") = vmdb::Value("ping");
      cmd->progressSignal.connect([&o](Cmd, int p) { o.progress.push_back(p); });
      cmd->doneSignal.connect([&o](Cmd c) {
         o.done++;
         o.out = std::string(c.Out("r/"));
      });
      cmd->errorSignal.connect(sigc::mem_fun(o, &Outcome::OnError));
      cmd->add_destroy_notify_callback(&dead, MarkDead);
      path = cmd->GetPath();
      cmd->Invoke();
   }
   for (size_t want = 1; want <= 3; want++) {
      ASSERT_TRUE(RunUntil([&] { return o.progress.size() >= want || o.errors > 0; }))
         << "progress report " << want;
      ASSERT_EQ(0, o.errors) << o.errText;
      ASSERT_EQ(1, write(ctl[0], "g", 1));
   }
   ASSERT_TRUE(RunUntil([&] { return o.done > 0 || o.errors > 0; }));
   ASSERT_TRUE(RunUntil([&] { return dead; }));

   EXPECT_EQ((std::vector<int>{10, 55, 100}), o.progress);
   EXPECT_EQ(1, o.done);
   EXPECT_EQ(0, o.errors) << o.errText;
   EXPECT_EQ("pong ping", o.out);
   EXPECT_NE(0, Vmdb_IsSet(base, path.c_str())) << path;
   delete mgr;   // nothing left in flight: the manager has nothing to say
   mgr = nullptr;
   EXPECT_EQ("", logText);

   close(ctl[0]);
   int status = -1;
   ASSERT_TRUE(RunUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
   children.clear();
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

/* A Cnx whose connector starts the stand-in host publisher on a socket
 * pair and attaches our end. */
class RemoteCnx : public Remote {
protected:
   pid_t host = -1;

   void SetUp() override
   {
      Remote::SetUp();
      // Host elements are mounted into the console's own host array.
      ASSERT_GE(VmdbSchema_DeclareNode(db, "/", "host2", 7, 0, 0, VMDB_TYPE_NONE, NULL), 0);
      ASSERT_GE(VmdbSchema_DeclareNode(db, "/host2/", "#", 7, 0, 0, VMDB_TYPE_NONE, NULL), 0);
   }

   Cnx::Connector StartHost()
   {
      return [this](VmdbCtx *, VmdbPoll *, const char *, const char *, const char *,
                    char *cnxPath, bool *useSSL, char **) -> VmdbResult {
         int sv[2];
         if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            return VMDB_E_FAIL;
         }
         pid_t pid = fork();
         if (pid < 0) {
            return VMDB_E_FAIL;
         }
         if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(sv[1], 10);
            const char *argv[] = {LAYOUT_HOST_STANDIN, "--fd", "10", "--fixture",
                                  LAYOUT_FIXTURE_DIR "/host.fixture", nullptr};
            execv(argv[0], (char **)argv);
            _exit(127);
         }
         close(sv[1]);
         host = pid;
         children.push_back(pid);
         *useSSL = false;
         return Subscribe(sv[0], cnxPath);
      };
   }
};

TEST_F(RemoteCnx, MountsQueriesUnmountsAndGoesWithItsPeer)
{
   Cnx *cnx = new Cnx(mgr, root);
   cnx->SetRemote("standin", "root", "secret");
   cnx->SetConnector(StartHost());
   int destroyed = 0;
   cnx->destroyedSignal.connect([&destroyed] { destroyed++; });

   Outcome o, oq, om, ou;   // one per step: a late error names its step
   int connected = 0;
   cnx->Connect([&connected] { connected++; }, sigc::mem_fun(o, &Outcome::OnError));
   ASSERT_TRUE(RunUntil([&] { return connected > 0 || o.errors > 0; }));
   ASSERT_EQ(0, o.errors) << o.errCode << " " << o.errText;
   std::string rmt = cnx->GetRmtDbPath();
   EXPECT_EQ(0u, rmt.find("/rmtDb/#")) << rmt;
   // The host's command module announced itself in the mounted copy.
   ASSERT_TRUE(RunUntil([&] { return GetText(base, rmt + "info/cmdEnabled") == "1"; }))
      << GetText(base, rmt + "info/cmdEnabled");

   std::list<std::string> matches;
   int answered = 0;
   cnx->Query(
      [&](const std::list<std::string> &m) {
         matches = m;
         answered++;
      },
      sigc::mem_fun(oq, &Outcome::OnError));
   ASSERT_TRUE(RunUntil([&] { return answered > 0 || oq.errors > 0; }));
   EXPECT_EQ(0, oq.errors) << oq.errCode << " " << oq.errText;
   EXPECT_EQ((std::list<std::string>{"/host2/#1/"}), matches);

   int mounted = 0;
   cnx->MountHost("/host2/#1/", [&mounted] { mounted++; }, sigc::mem_fun(om, &Outcome::OnError));
   ASSERT_TRUE(RunUntil([&] { return mounted > 0 || om.errors > 0; }));
   ASSERT_EQ(0, om.errors) << om.errCode << " " << om.errText;
   ASSERT_TRUE(RunUntil(
      [&] { return GetText(base, "/host2/#1/info/hostname") == "host1-standin"; }));

   int unmounted = 0;
   cnx->Unmount({"/host2/#1/"}, [&unmounted] { unmounted++; },
                sigc::mem_fun(ou, &Outcome::OnError));
   ASSERT_TRUE(RunUntil([&] { return unmounted > 0 || ou.errors > 0; }));
   ASSERT_EQ(0, ou.errors) << ou.errCode << " " << ou.errText;
   EXPECT_TRUE(RunUntil([&] { return Vmdb_IsSet(base, "/host2/#1/info/hostname") != 0; }));
   EXPECT_EQ("", cnx->FindMount("/host2/#1/"));
   EXPECT_EQ("1", GetText(base, rmt + "info/cmdEnabled"));   // the other mount stays

   // The peer dies: the Cnx goes once and takes its remaining mounts along.
   ASSERT_EQ(0, kill(host, SIGKILL));
   ASSERT_TRUE(RunUntil([&] { return destroyed > 0; }));
   for (int i = 0; i < 10; i++) {
      VmdbPollPlain_RunOnce(gPoll, 0);
   }
   EXPECT_EQ(1, destroyed);
   EXPECT_EQ(0, o.errors + oq.errors + om.errors + ou.errors) << o.errText;
   EXPECT_NE(0, Vmdb_IsSet(base, (rmt + "info/cmdEnabled").c_str()));
   EXPECT_NE(0, Vmdb_IsSet(base, (rmt + "info").c_str()));
}

} // namespace
